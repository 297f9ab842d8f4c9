// The controller calls of Qx: one unary call each, with the caller's
// context and no retry; the call's error is wrapped with the operation's
// text (the gRPC status stays testable inside it). The reads among them are
// retryable when the core cannot be reached, so that a caller's retry runner
// rides through a restart of the core.
#include "qxapi/qxapi/controller_calls.h"

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/conn.h"
#include "qxapi/qxapi/wire.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/status.h"

namespace orvane::qxapi {

namespace api = qxapiproto::api;

namespace {

using FilterMap = std::map<std::string, NotificationFilter>;

// The filters and schemas of a registration or an update, in the request.
template <class Req>
void fillFiltersAndSchemas(Req& req, const FilterMap& filters, const std::vector<ResourceSchema>& schemas) {
  // This points at the map inside the request, so the entries are written in place. Filter names
  // are unique in FilterMap, so each filter gets its own entry, and an empty map leaves the field
  // empty.
  auto* out = req.mutable_filters();
  for (const auto& [name, f] : filters) (*out)[name] = notificationFilterToAPI(f);
  // Schemas and their fields are appended in the order given. A second call on the same request
  // would append the schemas again, while filters of the same name would only be overwritten; the
  // callers here pass a fresh request.
  for (const ResourceSchema& s : schemas) {
    auto* ws = req.add_resource_schemas();
    *ws->mutable_type() = s.Type.ToProto();
    for (const FieldSchema& f : s.Fields) {
      auto* wf = ws->add_fields();
      // FieldType already holds the wire's number, so the cast changes nothing: FieldTypeService
      // goes out as 6. The number is not checked here, so one without a wire name is passed on as
      // well.
      wf->set_type(static_cast<::Velmorin::QX::Base::FieldType>(f.Type.Value()));
      wf->set_name(f.Name);
    }
  }
}

}  // namespace

// Sends the type, filters and schemas in one request and hands back both identifiers from the
// answer. They are the server's raw numbers and are not tested for 0 here.
kx::Result<ControllerRegistration> Qx::ControllerRegister(const kxctx::Context& ctx, const std::string& controllerType,
                                                         const FilterMap& filters,
                                                         const std::vector<ResourceSchema>& schemas) {
  api::ControllerAPI::Register::Request req;
  req.set_controller_type(controllerType);
  fillFiltersAndSchemas(req, filters, schemas);
  api::ControllerAPI::Register::Response resp;
  // Passes no Resend::IfUnavailable, unlike the reads below, because a registration changes state
  // on the server.
  if (auto err = detail::unary(*conn_, ctx, &api::Platform::Stub::ControllerRegister, req, &resp)) {
    return kx::Err(kxerr::Wrapf(err, "cannot register controller"));
  }
  return ControllerRegistration{resp.controller_id(), resp.subscription_id()};
}

// Sends only the type, without filters or schemas, and returns the controller's identifier alone;
// the answer to ControllerRegister also yields a subscription.
kx::Result<uint64_t> Qx::ControllerCreate(const kxctx::Context& ctx, const std::string& controllerType) {
  api::ControllerAPI::Create::Request req;
  req.set_controller_type(controllerType);
  api::ControllerAPI::Create::Response resp;
  if (auto err = detail::unary(*conn_, ctx, &api::Platform::Stub::ControllerCreate, req, &resp)) {
    return kx::Err(kxerr::Wrapf(err, "cannot create controller"));
  }
  return resp.controller_id();
}

// The result has three outcomes: true, false, or an error when the question could not be answered.
// Callers must test for the error first, since a failed call says nothing about whether the
// controller exists.
kx::Result<bool> Qx::ControllerExists(const kxctx::Context& ctx, const std::string& controllerType) {
  api::ControllerAPI::Exists::Request req;
  req.set_controller_type(controllerType);
  api::ControllerAPI::Exists::Response resp;
  if (auto err = detail::unary(*conn_, ctx, &api::Platform::Stub::ControllerExists, req, &resp,
                               detail::Resend::IfUnavailable)) {
    return kx::Err(kxerr::Wrapf(err, "cannot check controller existence"));
  }
  return resp.exists();
}

// Builds the same payload as ControllerRegister through the shared helper, so a new schema or
// filter property added there reaches both calls. The answer's content is not read.
kxerr::Error Qx::ControllerUpdate(const kxctx::Context& ctx, const std::string& controllerType,
                                  const FilterMap& filters, const std::vector<ResourceSchema>& schemas) {
  api::ControllerAPI::Update::Request req;
  req.set_controller_type(controllerType);
  fillFiltersAndSchemas(req, filters, schemas);
  api::ControllerAPI::Update::Response resp;
  // The call's result is wrapped without a test, so success depends on Wrapf giving nil for a nil
  // error.
  return kxerr::Wrapf(detail::unary(*conn_, ctx, &api::Platform::Stub::ControllerUpdate, req, &resp),
                      "cannot update controller filters and schemas");
}

kxerr::Error Qx::ControllerDeregister(const kxctx::Context& ctx, const std::string& controllerType) {
  api::ControllerAPI::Deregister::Request req;
  req.set_controller_type(controllerType);
  api::ControllerAPI::Deregister::Response resp;
  return kxerr::Wrapf(detail::unary(*conn_, ctx, &api::Platform::Stub::ControllerDeregister, req, &resp),
                      "cannot deregister controller");
}

// Looks the controller up by its type. The type is quoted in the error text, so an empty one or
// one with spaces stays visible there.
kx::Result<ControllerInfo> Qx::GetControllerInfo(const kxctx::Context& ctx, const std::string& controllerType) {
  api::ControllerAPI::Get::Request req;
  req.set_controller_type(controllerType);
  api::ControllerAPI::Get::Response resp;
  if (auto err = detail::unary(*conn_, ctx, &api::Platform::Stub::ControllerGet, req, &resp,
                               detail::Resend::IfUnavailable)) {
    return kx::Err(kxerr::Wrapf(err, "cannot get controller {} info", kxfmt::Quote(controllerType)));
  }
  const auto& c = resp.controller();  // the default record when the answer has none
  // Without a controller in the answer this returns success with an empty Type and both numbers 0.
  // A caller that needs an existing controller has to look at ID as well as at the error.
  return ControllerInfo{c.type(), c.id(), c.subscriptionid()};
}

// The request carries the features alone and names no controller type, unlike
// ControllerClearFeatures. The call's error is returned as it is, without text for the operation.
kxerr::Error Qx::ControllerSetFeatures(const kxctx::Context& ctx,
                                       const std::vector<::Velmorin::QX::API::ResourceAPIFeature>& features) {
  api::ControllerAPI::SetFeatures::Request req;
  // Copies the features into the request in their order and leaves the caller's vector untouched;
  // an empty vector sends an empty list.
  req.mutable_features()->Add(features.begin(), features.end());
  api::ControllerAPI::SetFeatures::Response resp;
  return detail::unary(*conn_, ctx, &api::Platform::Stub::ControllerSetFeatures, req, &resp);
}

// Names the controller by type, and like ControllerSetFeatures returns the call's error without
// adding text to it.
kxerr::Error Qx::ControllerClearFeatures(const kxctx::Context& ctx, const std::string& controllerType) {
  api::ControllerAPI::ClearFeatures::Request req;
  req.set_controller_type(controllerType);
  api::ControllerAPI::ClearFeatures::Response resp;
  return detail::unary(*conn_, ctx, &api::Platform::Stub::ControllerClearFeatures, req, &resp);
}

// maxCount goes to the server unchanged, 0 included. An empty vector can mean that nothing was
// waiting or that the caller's context was stopped, so a polling loop must test its context itself
// to know when to end.
kx::Result<std::vector<Notification>> Qx::GetControllerNotifications(const kxctx::Context& ctx,
                                                                     const std::string& controllerType,
                                                                     uint32_t maxCount) {
  api::ControllerAPI::GetNotifications::Request req;
  req.set_controller_type(controllerType);
  req.set_max_notifications(maxCount);
  api::ControllerAPI::GetNotifications::Response resp;
  // With ctx done, a CANCELLED status gives an empty success. CANCELLED while ctx is still live is
  // an error, and so is DEADLINE_EXCEEDED even when ctx is done, because both conditions must
  // hold.
  if (auto err = detail::unary(*conn_, ctx, &api::Platform::Stub::GetControllerNotifications, req,
                               &resp, detail::Resend::IfUnavailable)) {
    // Only the caller's own stop reads as "nothing to hand over"; a call
    // that the server or a proxy cancelled is a failure like any other.
    if (kxgrpc::Code(err) == grpc::StatusCode::CANCELLED && ctx.Done()) return std::vector<Notification>{};
    return kx::Err(kxerr::Wrapf(err, "cannot get controller notifications"));
  }
  return notificationsFromAPI(resp.notifications());
}

kxerr::Error Qx::WriteControllerAliasesAndURLs(const kxctx::Context& ctx, const std::string& controllerType,
                                               const std::map<std::string, std::string>& aliasesToURLs) {
  api::ControllerAPI::WriteAliasesAndUrls::Request req;
  req.set_controller_type(controllerType);
  // Copies every pair into the request. Map insertion keeps an existing key's value, which has no
  // effect here because the request starts empty.
  req.mutable_aliases_to_urls()->insert(aliasesToURLs.begin(), aliasesToURLs.end());
  api::ControllerAPI::WriteAliasesAndUrls::Response resp;
  return kxerr::Wrapf(detail::unary(*conn_, ctx, &api::Platform::Stub::WriteControllerAliasesAndUrls, req, &resp),
                      "cannot write controller aliases and URLs");
}

// Takes only the controller type, so single aliases cannot be chosen for removal through this
// call.
kxerr::Error Qx::RemoveControllerAliasesAndURLs(const kxctx::Context& ctx, const std::string& controllerType) {
  api::ControllerAPI::RemoveAliasesAndUrls::Request req;
  req.set_controller_type(controllerType);
  api::ControllerAPI::RemoveAliasesAndUrls::Response resp;
  return kxerr::Wrapf(detail::unary(*conn_, ctx, &api::Platform::Stub::RemoveControllerAliasesAndUrls, req, &resp),
                      "cannot remove controller aliases and URLs");
}

// Resolves the URL for one resource under a controller alias. A missing resource is reported as
// ErrResourceDoesNotExist, and so also matches ErrNotExist and counts as not fatal.
kx::Result<std::string> Qx::GetControllerURL(const kxctx::Context& ctx, const std::string& controllerAlias,
                                             ResourceID resourceID) {
  api::ControllerAPI::GetUrl::Request req;
  req.set_controller_alias(controllerAlias);
  // Sends the full 64 bits with the root and local marks, not just ID(). A global root numbered
  // 0x1A goes out as 0x800000000000001A.
  req.set_resource_id(resourceID.Uint64());
  api::ControllerAPI::GetUrl::Response resp;
  // A read, but not repeated: the core answers it UNAVAILABLE for good.
  kxerr::Error err = detail::unary(*conn_, ctx, &api::Platform::Stub::GetControllerUrl, req, &resp);
  if (!err) return resp.controller_url();
  if (kxgrpc::Code(err) == grpc::StatusCode::NOT_FOUND) {
    // The new error replaces the call's error instead of wrapping it, so the NOT_FOUND status and
    // the server's text are no longer in the chain. Callers must test for ErrResourceDoesNotExist,
    // not for the code.
    err = kxerr::Wrapf(ErrResourceDoesNotExist, "cannot get ResourceInfo {}", kxfmt::Quote(resourceID.String()));
  }
  // Both kinds of failure get this outer text. For resource NG:0x1A and alias web, a missing
  // resource reads: cannot get controller url for ResourceInfo "NG:0x1A" by alias "web": cannot
  // get ResourceInfo "NG:0x1A": resource does not exist.
  return kx::Err(kxerr::Wrapf(err, "cannot get controller url for ResourceInfo {} by alias {}",
                              kxfmt::Quote(resourceID.String()), kxfmt::Quote(controllerAlias)));
}

}  // namespace orvane::qxapi
