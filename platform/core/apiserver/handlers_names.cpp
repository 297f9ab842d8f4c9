// Resource names, the resource tree and its size.
#include <fmt/format.h>

#include "platform/core/apiserver/handler_answers.h"
#include "platform/core/apiserver/walks.h"
#include "qxapi/qxapiproto/validate.h"

namespace orvane::core::apiserver {

namespace {

using RAPI = api::ResourceAPI;

// The names that the server binds itself: a controller's resource, bound
// when the controller registers, and the subscription that the notification
// cleanup finds again at every start. A client that rebound either could
// block a registration, take a controller's key-value store, or stop every
// later start of the server.
constexpr std::string_view kControllerNamePrefix = "sys/controller/";
// This name is matched whole, unlike the prefix above, so a longer name that merely begins with it
// is not reserved.
constexpr std::string_view kCleanupSubscriptionName = "system/notify/background_subscription";

// With the prefix, "sys/controller/abc" is reserved, while "sys/controller" without the closing
// slash is not. The comparison is case-sensitive.
bool reservedForServer(std::string_view name) {
  return name.starts_with(kControllerNamePrefix) || name == kCleanupSubscriptionName;
}

// Builds the status from a code and a text directly, for refusals that do not start from a kxerr
// error. The message part stays empty.
template <class T>
Answer<T> refused(grpc::StatusCode code, std::string message) {
  return {std::nullopt, grpc::Status(code, std::move(message))};
}

// The changes flag tells writes from reads: set and delete pass true and are kept off the server's
// names, while get and exists pass false and may ask about them.
template <class T>
Answer<T> checkName(const std::string& name, bool changes) {
  if (name.empty()) return refused<T>(grpc::StatusCode::INVALID_ARGUMENT, "resource name is required");
  if (changes && reservedForServer(name)) {
    // The {:?} format quotes the name and escapes control characters, so a client's odd bytes
    // cannot break up the message.
    return refused<T>(grpc::StatusCode::PERMISSION_DENIED,
                      fmt::format("resource name {:?} is reserved for the server", name));
  }
  // The empty T is only a filler for the passing case. Callers look at the status, return the
  // whole answer when it is not OK, and otherwise drop it and build their own.
  return {T(), grpc::Status::OK};
}

}  // namespace

Answer<RAPI::Name::Set::Response> handleResourceNameSet(syncTx& tx, const RAPI::Name::Set::Request& req) {
  using Resp = RAPI::Name::Set::Response;
  // The resource is tested before the name, so a request with neither is told about the resource.
  if (req.resource_id() == 0) return refused<Resp>(grpc::StatusCode::INVALID_ARGUMENT, "resource ID is required");
  if (auto checked = checkName<Resp>(req.name(), true); !checked.status.ok()) return checked;
  return emptyOr<Resp>(tx.resourceNameSet(model::ResourceID(req.resource_id()), model::ResourceName(req.name())));
}

Answer<RAPI::Name::Get::Response> handleResourceNameGet(syncTx& tx, const RAPI::Name::Get::Request& req) {
  using Resp = RAPI::Name::Get::Response;
  if (auto checked = checkName<Resp>(req.name(), false); !checked.status.ok()) return checked;
  auto id = tx.t->ResourceNameGet(model::ResourceName(req.name()));
  if (!id) {
    // The wrap adds the requested name to the text, and stdErrCode then turns the wrapped error
    // into the status.
    return {std::nullopt, stdErrCode(kxerr::Wrapf(id.error(), "failed to get resource by name {:?}", req.name()))};
  }
  Resp resp;
  resp.set_resource_id(id->Uint64());
  return {std::move(resp), grpc::Status::OK};
}

Answer<RAPI::Name::Exists::Response> handleResourceNameExists(syncTx& tx, const RAPI::Name::Exists::Request& req) {
  using Resp = RAPI::Name::Exists::Response;
  if (auto checked = checkName<Resp>(req.name(), false); !checked.status.ok()) return checked;
  auto exists = tx.t->ResourceNameExists(model::ResourceName(req.name()));
  // Only a failed lookup ends here. A name that is not bound gives false in *exists and an OK
  // status.
  if (!exists) return {std::nullopt, stdErrCode(exists.error())};
  Resp resp;
  resp.set_exists(*exists);
  return {std::move(resp), grpc::Status::OK};
}

Answer<RAPI::Name::Delete::Response> handleResourceNameDelete(syncTx& tx, const RAPI::Name::Delete::Request& req) {
  using Resp = RAPI::Name::Delete::Response;
  // Deleting counts as a change, so a client can no more unbind the server's names than rebind
  // them.
  if (auto checked = checkName<Resp>(req.name(), true); !checked.status.ok()) return checked;
  return emptyOr<Resp>(tx.t->ResourceNameDel(model::ResourceName(req.name())));
}

MultiAnswer<RAPI::Tree::Response> handleResourceTree(syncTx& tx, const RAPI::Tree::Request& req) {
  // A refusal carries a null iterator beside its error status.
  if (req.resource_id() == 0) {
    return {nullptr,
            grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(qxapiproto::ErrResourceWrongID.Text()))};
  }
  // The depth arrives unsigned and is used as an int, so it is capped before the cast: 4000000000
  // becomes 2147483647 instead of a negative number. An explicit 0 stays 0 and differs from an
  // absent depth, which takes the default.
  const int maxDepth = req.has_max_depth() ? static_cast<int>(std::min<uint32_t>(req.max_depth(), INT32_MAX))
                                           : kDefaultMaxDepth;
  // The status is OK before the walk's outcome is known, because building the iterator returns no
  // error to test here.
  return {newResourceTreeIter(tx, model::ResourceID(req.resource_id()), maxDepth), grpc::Status::OK};
}

Answer<RAPI::TreeSize::Response> handleResourceTreeSize(syncTx& tx, const RAPI::TreeSize::Request& req) {
  using Resp = RAPI::TreeSize::Response;
  if (req.resource_id() == 0) {
    return refused<Resp>(grpc::StatusCode::INVALID_ARGUMENT, std::string(qxapiproto::ErrResourceWrongID.Text()));
  }
  auto size = tx.getTreeSize(model::ResourceID(req.resource_id()));
  if (!size) return {std::nullopt, stdErrCode(size.error())};
  Resp resp;
  // One walk of the tree yields both figures, so they are answered together and not by two
  // requests.
  resp.set_size(size->size);
  resp.set_resource_count(size->resource_count);
  return {std::move(resp), grpc::Status::OK};
}

}  // namespace orvane::core::apiserver
