/*
 * Turns one request of an open transaction into the iterator of its answers. A request that stages
 * a change is charged first, and a refused charge answers at once; otherwise a switch generated
 * from two kind tables calls the handler and wraps its result as a single or a multi-message
 * answer. What the switch has no case for gets the Unimplemented text. The result also says
 * whether the request ended the transaction, which depends on its kind alone and not on the
 * handler's status.
 */
#include "platform/core/apiserver/dispatch.h"

#include <fmt/format.h>

#include "platform/core/apiserver/handlers.h"

namespace orvane::core::apiserver {

namespace {

// Takes the complete name to show between the quotes; a caller that has only the variant adds the
// prefix first, as notImplemented does.
grpc::Status methodNotImplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      fmt::format("method '{}' is not implemented on platform side", method));
}

// The setter is one of ServerMessage's mutable_ accessors: calling it selects the response field
// and gives the place to move the handler's body into. An answer without a body passes a null
// message on, so that only the status is left to send.
template <class T>
std::unique_ptr<responseIterator> single(const ClientMessage& request, Answer<T> a, ResponseSetter<T> setter) {
  std::unique_ptr<ServerMessage> body;
  if (a.body) {
    body = std::make_unique<ServerMessage>();
    *(body.get()->*setter)() = std::move(*a.body);
  }
  return newSingleMessageResponse(request, std::move(body), std::move(a.status));
}

// The kinds whose handlers stage something in the transaction (commit and
// discard end it instead).
bool stagesChange(ClientMessage::RequestCase kind) {
  switch (kind) {
    case ClientMessage::kResourceCreateStruct:
    case ClientMessage::kResourceCreateValue:
    case ClientMessage::kResourceLockInputs:
    case ClientMessage::kResourceLockOutputs:
    case ClientMessage::kResourceRemove:
    case ClientMessage::kResourceCreateRoot:
    case ClientMessage::kResourceSetError:
    case ClientMessage::kResourceCreateEphemeral:
    case ClientMessage::kResourceCreateSingleton:
    case ClientMessage::kResourceNameSet:
    case ClientMessage::kResourceNameDelete:
    case ClientMessage::kFieldCreate:
    case ClientMessage::kFieldSet:
    case ClientMessage::kFieldReset:
    case ClientMessage::kFieldSetError:
    case ClientMessage::kFieldRemove:
    case ClientMessage::kSubscriptionCreate:
    case ClientMessage::kSubscriptionAttachFilter:
    case ClientMessage::kSubscriptionDetachFilter:
    case ClientMessage::kSubscriptionCreateFilter:
    case ClientMessage::kNotificationAck:
    case ClientMessage::kNotificationDiscard:
    case ClientMessage::kResourceKeyValueSet:
    case ClientMessage::kResourceKeyValueSetFlag:
    case ClientMessage::kResourceKeyValueDelete:
    case ClientMessage::kControllerKeyValueSet:
    case ClientMessage::kCacheSetToField:
    case ClientMessage::kCacheDeleteExpiredRecords:
    case ClientMessage::kControllerFeaturesSet:
    case ClientMessage::kControllerFeaturesClear:
      return true;
    default:
      // A kind that is not listed runs without any charge, so a new kind whose handler stages
      // something needs a case above.
      return false;
  }
}

}  // namespace

bool keepsTransaction(int code) {
  return code == grpc::StatusCode::OK || code == grpc::StatusCode::NOT_FOUND ||
         code == grpc::StatusCode::RESOURCE_EXHAUSTED;
}

grpc::Status notImplemented(std::string_view variant) {
  return methodNotImplemented(std::string(kTxMethodPrefix) + std::string(variant));
}

Dispatched processTxRequest(syncTx& tx, const ClientMessage& request) {
  // The charge comes before the switch, so a refused request never reaches its handler. A request
  // of 100 encoded bytes is charged 100 + 8192 = 8292. The refusal leaves closed false.
  if (stagesChange(request.request_case())) {
    if (kxerr::Error err = tx.staging.Charge(request.ByteSizeLong() + kChangeRecordBytes)) {
      return {newTxError(request, grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(err.Text()))};
    }
  }
  switch (request.request_case()) {
// The handler's Answer type must match the field's message type, since single deduces T from both.
// closed is worked out from the kind, so a commit that failed still reports true.
#define ORVANE_DISPATCH_SINGLE(field, Variant, handler)                                                \
  case ClientMessage::k##Variant:                                                                     \
    return {single(request, handler(tx, request.field()), &ServerMessage::mutable_##field),           \
            request.request_case() == ClientMessage::kTxCommit ||                                     \
                request.request_case() == ClientMessage::kTxDiscard};
// The items and the status travel together, and closed keeps its default of false.
#define ORVANE_DISPATCH_MULTI(field, Variant, handler)                                                 \
  case ClientMessage::k##Variant: {                                                                   \
    auto a = handler(tx, request.field());                                                            \
    return {newMultiMessageResponse(request, std::move(a.items), std::move(a.status),                 \
                                    &ServerMessage::mutable_##field)};                                \
  }
    // Each table row becomes one case label, so a kind listed twice, or in both tables, does not
    // compile.
    ORVANE_TX_SINGLE_KINDS(ORVANE_DISPATCH_SINGLE)
    ORVANE_TX_MULTI_KINDS(ORVANE_DISPATCH_MULTI)
#undef ORVANE_DISPATCH_SINGLE
#undef ORVANE_DISPATCH_MULTI
    case ClientMessage::kResourceCreateChild:
      return {newTxError(request, grpc::StatusCode::UNAVAILABLE, "child resources API is deprecated")};
    default:
      break;
  }
  return {newSingleMessageResponse(request, nullptr, methodNotImplemented(txMethodName(request)))};
}

}  // namespace orvane::core::apiserver
