// Controller groups and routes: a ControllerGroup bundles controllers into
// one service group (started and stopped in parallel) and collects their
// gRPC endpoints, debug handlers and HTTP paths; RegisterRoutes puts the
// endpoints' API features into the core's route table, so that a call
// carrying the request metadata "resourceType" ("name:version") reaches the
// controller that announced that service for that type.
//
// A group whose member lost the core (ErrCoreLost, controller.h) stops all
// its members, and its Wait returns the member's error, which names the
// lost core; nothing in the group resumes when the core returns.
//
// Thread safety: groups are filled while the server is assembled, before
// any member runs; afterwards their tables are only read. The route table
// guards itself.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controllers/shared/ctlsdk/controller.h"
#include "qxapi/qxapi/client.h"
#include "util/kxgrpc/proxy.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxlog/kxlog.h"
#include "util/service/chain.h"

namespace orvane::ctlsdk {

class ControllerGroup final : public service::Group {
 public:
  explicit ControllerGroup(std::string name) : service::Group(std::move(name)) {}

  // Adds ctl's chain, its endpoint (an empty one without a gRPC server),
  // its debug handlers under "/" + group name and its HTTP paths.
  ControllerGroup& Add(const std::shared_ptr<Controller>& ctl);
  // A new group named name: this group's members and endpoints followed by
  // each other's, with empty debug and HTTP tables.
  std::shared_ptr<ControllerGroup> Join(std::string name,
                                        const std::vector<std::shared_ptr<ControllerGroup>>& others = {}) const;

  const std::vector<GRPCEndpoint>& Endpoints() const { return endpoints_; }
  // The API features of all endpoints, in endpoint order.
  std::vector<APIFeature> Features() const;
  const std::map<std::string, kxhttp::Handler>& DebugHTTPHandlers() const { return debug_http_prefixed_handlers_; }
  const std::vector<struct HTTPEndpoint>& HTTPEndpoint() const { return http_handlers_; }

  void RegisterRoutes(kxgrpc::Proxy& router, const std::vector<kxgrpc::DialOption>& opts = {}) const;
  void DeregisterRoutes(kxgrpc::Proxy& router) const;

 private:
  std::vector<GRPCEndpoint> endpoints_;
  std::map<std::string, kxhttp::Handler> debug_http_prefixed_handlers_;
  std::vector<struct HTTPEndpoint> http_handlers_;
};

std::shared_ptr<ControllerGroup> NewControllerGroup(std::string name);

// What the server gives the entry point of every controller family: what
// each of its controllers gets.
using FamilyEnv = ControllerEnv;

// What the entry point of a controller family builds, in one form whether
// the family is one controller or a group of them: the service the server
// runs and what it serves beside the core.
struct Family {
  service::ServicePtr Service;
  std::vector<GRPCEndpoint> Endpoints;
  std::map<std::string, kxhttp::Handler> DebugHTTPHandlers;
  std::vector<struct HTTPEndpoint> http_endpoints;
};
// The group's tables as they are (its debug paths under its name).
// REQUIRES: group is not null.
Family FamilyOf(const std::shared_ptr<ControllerGroup>& group);
// The controller's endpoint, debug paths and HTTP paths (if any).
// REQUIRES: ctl is not null.
Family FamilyOf(const std::shared_ptr<Controller>& ctl);

// Every feature of every endpoint, in order, as a route of ServiceName
// keyed "name:version", dialled through the endpoint's dialer with opts.
void RegisterRoutes(kxgrpc::Proxy& proxy, const std::vector<GRPCEndpoint>& endpoints,
                    const std::vector<kxgrpc::DialOption>& opts = {});
// Removes those routes; the results of the removals are ignored.
void DeregisterRoutes(kxgrpc::Proxy& proxy, const std::vector<GRPCEndpoint>& endpoints);
// Every path of every endpoint, for every method the router serves.
void RegisterControllerHTTP(const kxlog::Logger& logger, std::vector<kxhttp::Route>& mux,
                            const std::vector<struct HTTPEndpoint>& endpoints);

}  // namespace orvane::ctlsdk
