// Subscriptions, filters and notification acknowledgement.
#include "platform/core/apiserver/handler_answers.h"

namespace orvane::core::apiserver {

namespace {

using SAPI = api::SubscriptionAPI;
using NAPI = api::NotificationAPI;

// The checks share these texts, so a missing part is named the same way in each request that needs
// it.
const kxerr::Error ErrNoSubscription = kxerr::New("specify subscription id");
const kxerr::Error ErrNoFilterName = kxerr::New("specify filter name");
const kxerr::Error ErrNoEventID = kxerr::New("specify event id");

// The checks of acknowledgement and discard, then the notification they name.
template <class Resp, class Req, class Op>
Answer<Resp> onNotification(const Req& req, Op&& op) {
  // Both parts are required because an event is identified within its subscription; either one
  // left out reads as 0 and is refused.
  if (req.subscription_id() == 0) return invalid<Resp>(ErrNoSubscription);
  if (req.event_id() == 0) return invalid<Resp>(ErrNoEventID);
  // The subscription comes first and the event second in the notification's identifier, and the
  // operation receives the pair as one value.
  return emptyOr<Resp>(op(model::NotificationID(model::SubscriptionID(req.subscription_id()), req.event_id())));
}

}  // namespace

// This function and checkDetachFilter stand outside the unnamed namespace and so have external
// linkage. They return a bare error, which leaves the choice of status to the caller. The first
// missing part is reported: an empty request gets the subscription text.
kxerr::Error checkAttachFilter(const SAPI::AttachFilter::Request& req) {
  if (req.subscription_id() == 0) return ErrNoSubscription;
  if (req.filter_name().empty()) return ErrNoFilterName;
  if (req.filter_id() == 0) return kxerr::New("specify filter to attach");
  return {};
}

// A filter is detached by the name it was attached under, so no filter identifier is asked for.
kxerr::Error checkDetachFilter(const SAPI::DetachFilter::Request& req) {
  if (req.subscription_id() == 0) return ErrNoSubscription;
  if (req.filter_name().empty()) return ErrNoFilterName;
  return {};
}

Answer<SAPI::CreateSubscription::Response> handleSubscriptionCreate(syncTx& tx,
                                                                   const SAPI::CreateSubscription::Request& req) {
  using Resp = SAPI::CreateSubscription::Response;
  // The blocking and gc settings are passed on as sent, and a refusal by the transaction becomes
  // the status through failed.
  auto sub = tx.createSubscription(rid(req.id()), req.blocking(), req.gc());
  if (!sub) return failed<Resp>(sub.error());
  Resp resp;
  // The identifier answered is the one on the created subscription, not a copy of the request's.
  resp.set_subscription_id(sub->Uint64());
  return {std::move(resp), grpc::Status::OK};
}

Answer<SAPI::CreateFilter::Response> handleSubscriptionCreateFilter(syncTx& tx,
                                                                   const SAPI::CreateFilter::Request& req) {
  using Resp = SAPI::CreateFilter::Response;
  auto id = tx.createNotificationFilter(rid(req.id()), req.filter());
  if (!id) return failed<Resp>(id.error());
  Resp resp;
  // The filter's identifier is a type of its own, so it is turned into a resource identifier first
  // and then into the number for the wire.
  resp.set_filter_id(id->ResourceID().Uint64());
  return {std::move(resp), grpc::Status::OK};
}

Answer<SAPI::AttachFilter::Response> handleSubscriptionAttachFilter(syncTx& tx,
                                                                   const SAPI::AttachFilter::Request& req) {
  using Resp = SAPI::AttachFilter::Response;
  if (auto err = checkAttachFilter(req)) return invalid<Resp>(err);
  // The subscription and the filter are both plain resource identifiers here, so the compiler
  // would not notice a swap: the subscription goes first, the filter last.
  return emptyOr<Resp>(tx.attachFilter(rid(req.subscription_id()), req.filter_name(), rid(req.filter_id())));
}

Answer<SAPI::DetachFilter::Response> handleSubscriptionDetachFilter(syncTx& tx,
                                                                   const SAPI::DetachFilter::Request& req) {
  using Resp = SAPI::DetachFilter::Response;
  if (auto err = checkDetachFilter(req)) return invalid<Resp>(err);
  return emptyOr<Resp>(tx.detachFilter(rid(req.subscription_id()), req.filter_name()));
}

Answer<NAPI::Ack::Response> handleNotificationAck(syncTx& tx, const NAPI::Ack::Request& req) {
  // Acknowledging and discarding share their checks through onNotification and differ only in the
  // transaction call made in the lambda.
  return onNotification<NAPI::Ack::Response>(req, [&](const model::NotificationID& id) {
    return tx.ackNotification(id);
  });
}

Answer<NAPI::Discard::Response> handleNotificationDiscard(syncTx& tx, const NAPI::Discard::Request& req) {
  // The identifier is a temporary made inside onNotification, so it is valid only for the length
  // of this call.
  return onNotification<NAPI::Discard::Response>(req, [&](const model::NotificationID& id) {
    return tx.discardNotification(id);
  });
}

}  // namespace orvane::core::apiserver
