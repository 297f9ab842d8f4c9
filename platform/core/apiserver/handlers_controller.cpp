// Controller key-value and feature requests.
#include "platform/core/apiserver/guards.h"
#include "platform/core/apiserver/handler_answers.h"
#include "qxapi/qxapiproto/validate.h"

namespace orvane::core::apiserver {

namespace {

using CKV = api::ControllerKVAPI;
using CAPI = api::ControllerAPI;

// The set handler and controllerKeyRefused share this value, so an empty key gets the same text on
// either path.
const kxerr::Error ErrNoControllerKey = kxerr::New("specify key");

// The type, the key, then whether the key is the server's.
template <class Resp, class Req>
std::optional<Answer<Resp>> controllerKeyRefused(const Req& req) {
  // The first failed test decides the answer. A request with a bad controller type and an empty
  // key hears about the type alone.
  if (auto err = qxapiproto::ValidateControllerType(req.controller_type())) return invalid<Resp>(err);
  if (req.key().empty()) return invalid<Resp>(ErrNoControllerKey);
  // A reserved key goes through failed, not invalid: the request is well formed but refused, so it
  // must not look like a malformed one.
  if (auto err = checkNotReservedKey(req.key())) return failed<Resp>(err);
  // An empty optional means the request passed. Callers return the held answer when there is one
  // and go on to the transaction when there is none.
  return std::nullopt;
}

}  // namespace

Answer<CKV::Set::Response> handleControllerKeyValueSet(syncTx& tx, const CKV::Set::Request& req) {
  using Resp = CKV::Set::Response;
  if (auto err = qxapiproto::ValidateControllerType(req.controller_type())) return invalid<Resp>(err);
  if (req.key().empty()) return invalid<Resp>(ErrNoControllerKey);
  // This test sits between the key test and the reserved-key test, which is why the checks are
  // spelled out here instead of going through controllerKeyRefused. A reserved key sent with an
  // empty value is answered "specify value".
  if (req.value().empty()) return invalid<Resp>(kxerr::New("specify value"));
  if (auto err = checkNotReservedKey(req.key())) return failed<Resp>(err);
  return emptyOr<Resp>(tx.controllerKeyValueSet(req.controller_type(), req.key(), req.value()));
}

Answer<CKV::Get::Response> handleControllerKeyValueGet(syncTx& tx, const CKV::Get::Request& req) {
  using Resp = CKV::Get::Response;
  if (auto r = controllerKeyRefused<Resp>(req)) return std::move(*r);
  auto v = tx.controllerKeyValueGet(req.controller_type(), req.key());
  if (!v) return failed<Resp>(v.error());
  Resp resp;
  resp.set_value(std::move(*v));
  return {std::move(resp), grpc::Status::OK};
}

Answer<CKV::GetIfExists::Response> handleControllerKeyValueGetIfExists(syncTx& tx,
                                                                      const CKV::GetIfExists::Request& req) {
  using Resp = CKV::GetIfExists::Response;
  if (auto r = controllerKeyRefused<Resp>(req)) return std::move(*r);
  auto v = tx.controllerKeyValueGetIfExists(req.controller_type(), req.key());
  if (!v) return failed<Resp>(v.error());
  Resp resp;
  resp.set_exists(v->has_value());
  // There are two layers to unpack: v itself fails when the lookup failed, while *v is empty when
  // the lookup worked and found no value. In the second case the answer is OK with exists false
  // and the value left unset.
  if (*v) resp.set_value(std::move(**v));
  return {std::move(resp), grpc::Status::OK};
}

Answer<CAPI::SetFeatures::Response> handleControllerFeaturesSet(syncTx& tx, const CAPI::SetFeatures::Request& req) {
  // The feature list is handed on whole, and a failure of the replacement becomes the status
  // through emptyOr.
  return emptyOr<CAPI::SetFeatures::Response>(tx.replaceAPIFeatures(req.features()));
}

Answer<CAPI::ClearFeatures::Response> handleControllerFeaturesClear(syncTx& tx,
                                                                   const CAPI::ClearFeatures::Request& req) {
  return emptyOr<CAPI::ClearFeatures::Response>(tx.clearAPIFeatures(req.controller_type()));
}

}  // namespace orvane::core::apiserver
