/*
 * Builds groups of controllers and turns what they serve into routing tables. Add collects a
 * controller's service, gRPC endpoint, debug handlers and HTTP paths, and FamilyOf copies such
 * tables into a Family, in the same form for a group as for one controller. The free functions
 * then walk the tables: RegisterRoutes and DeregisterRoutes put the gRPC features into a proxy and
 * take them out again, while RegisterControllerHTTP expands HTTP paths into a flat list of routes.
 */
#include "controllers/shared/ctlsdk/group.h"

namespace orvane::ctlsdk {

ControllerGroup& ControllerGroup::Add(const std::shared_ptr<Controller>& ctl) {
  service::Group::Add(std::static_pointer_cast<service::Service>(ctl));
  // Pushed even without a gRPC server, so Add leaves one entry per controller, in call order; code
  // that walks endpoints_ has to expect a null Endpoint.
  endpoints_.push_back(ctl->GRPCEndpoint());
  // The controller's paths already start with a slash and its name: in the group "Data",
  // "/storage/queues" becomes "/Data/storage/queues". A repeated path keeps the later handler.
  for (const auto& [path, h] : ctl->DebugHTTPHandlers()) debug_http_prefixed_handlers_["/" + name_ + path] = h;
  if (ctl->HasHTTP()) http_handlers_.push_back(ctl->HTTPEndpoint());
  return *this;
}

std::shared_ptr<ControllerGroup> ControllerGroup::Join(std::string name,
                                                       const std::vector<std::shared_ptr<ControllerGroup>>& others) const {
  auto g = std::make_shared<ControllerGroup>(std::move(name));
  g->services_ = services_;
  g->endpoints_ = endpoints_;
  for (const auto& o : others) {
    g->services_.insert(g->services_.end(), o->services_.begin(), o->services_.end());
    g->endpoints_.insert(g->endpoints_.end(), o->endpoints_.begin(), o->endpoints_.end());
  }
  return g;
}

std::vector<APIFeature> ControllerGroup::Features() const {
  std::vector<APIFeature> out;
  for (const auto& e : endpoints_) out.insert(out.end(), e.Features.begin(), e.Features.end());
  return out;
}

void ControllerGroup::RegisterRoutes(kxgrpc::Proxy& router, const std::vector<kxgrpc::DialOption>& opts) const {
  ctlsdk::RegisterRoutes(router, endpoints_, opts);
}

void ControllerGroup::DeregisterRoutes(kxgrpc::Proxy& router) const { ctlsdk::DeregisterRoutes(router, endpoints_); }

std::shared_ptr<ControllerGroup> NewControllerGroup(std::string name) {
  return std::make_shared<ControllerGroup>(std::move(name));
}

Family FamilyOf(const std::shared_ptr<ControllerGroup>& group) {
  // The tables are copied, so a later Add to the group does not reach the endpoints or paths of
  // this Family.
  return {group, group->Endpoints(), group->DebugHTTPHandlers(), group->HTTPEndpoint()};
}

Family FamilyOf(const std::shared_ptr<Controller>& ctl) {
  Family f{ctl, {ctl->GRPCEndpoint()}, ctl->DebugHTTPHandlers(), {}};
  if (ctl->HasHTTP()) f.http_endpoints.push_back(ctl->HTTPEndpoint());
  return f;
}

void RegisterRoutes(kxgrpc::Proxy& proxy, const std::vector<GRPCEndpoint>& endpoints,
                    const std::vector<kxgrpc::DialOption>& opts) {
  for (const auto& e : endpoints) {
    // An endpoint without a server has no features either.
    if (!e.Endpoint) continue;
    for (const auto& f : e.Features) {
      proxy.Register(f.ServiceName, f.ResourceType.String(), kxgrpc::DialerEndpoint(e.Endpoint, opts));
    }
  }
}

void DeregisterRoutes(kxgrpc::Proxy& proxy, const std::vector<GRPCEndpoint>& endpoints) {
  for (const auto& e : endpoints) {
    // A route that is gone already is what a deregistration wants.
    for (const auto& f : e.Features) (void)proxy.Deregister(f.ServiceName, f.ResourceType.String());
  }
}

void RegisterControllerHTTP(const kxlog::Logger& logger, std::vector<kxhttp::Route>& mux,
                            const std::vector<struct HTTPEndpoint>& endpoints) {
  // A path serves every method, as the controllers' handlers tell the
  // methods apart themselves.
  static const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  for (const auto& e : endpoints) {
    for (const auto& [path, h] : e.Paths) {
      logger.Info("registering endpoint", kxlog::String("path", path));
      // One path becomes six routes that share a handler, so two plain paths and one streaming
      // path add 18 entries to mux.
      for (const char* m : kMethods) mux.push_back({m, path, h});
    }
    for (const auto& [path, h] : e.streaming_paths) {
      logger.Info("registering endpoint", kxlog::String("path", path));
      // A streaming handler goes into the fourth member and leaves the third, used for plain
      // handlers, null.
      for (const char* m : kMethods) mux.push_back({m, path, nullptr, h});
    }
  }
}

}  // namespace orvane::ctlsdk
