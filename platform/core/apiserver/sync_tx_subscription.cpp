// The subscription and notification operations of a stream's transaction
// handle.
#include <fmt/format.h>

#include "platform/core/apiserver/errors.h"
#include "platform/core/apiserver/guards.h"
#include "platform/core/apiserver/sync_tx.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::core::apiserver {

namespace {

namespace pb = ::Velmorin::QX;

// A new subscription's or filter's local identifier: local, and not a root.
kxerr::Error checkNewLocal(model::ResourceID id, std::string_view what) {
  if (!id.IsLocal()) return kxerr::Newf("{}: {} is not local", ErrWrongLocalResourceID, kxfmt::Q{id.String()});
  // Reached only by local identifiers, so this refuses one that is local and root at once. Both
  // refusals start with the same ErrWrongLocalResourceID text, and only this one names the kind of
  // resource through what.
  if (id.IsRoot()) {
    return kxerr::Newf("{}: {} ID {} can't be root", ErrWrongLocalResourceID, what, kxfmt::Q{id.String()});
  }
  return {};
}

// Runs after the transaction has created the resource, because the global ID exists only then. A
// failure here therefore comes when the transaction already holds the new resource, and the caller
// gets the error instead of the ID.
kxerr::Error mapLocal(localResourceIds& lids, model::ResourceID local, model::ResourceID global) {
  if (auto err = lids.Set(local, global)) {
    return kxerr::Newf("cannot set local to global resource id mapping: {}, {}, {}", kxfmt::Q{local.String()},
                       kxfmt::Q{global.String()}, err);
  }
  return {};
}

// A persistent identifier as it is; a local one as the resource created
// under it in this stream.
kx::Result<model::ResourceID> globalOf(localResourceIds& lids, model::ResourceID id, std::string_view what) {
  auto g = lids.Get(id);
  // The lookup's own error is dropped for a message that names the kind of resource and the ID as
  // the client sent it.
  if (!g) {
    return kx::Err(kxerr::Newf("{} ID {} is local, but resource was created in another transaction", what,
                               kxfmt::Q{id.String()}));
  }
  return g;
}

}  // namespace

kx::Result<model::SubscriptionID> syncTx::createSubscription(model::ResourceID local, bool blocking, bool gc) {
  // Checked before the transaction is touched, so a refused identifier creates nothing.
  if (auto err = checkNewLocal(local, "subscription")) return kx::Err(err);
  auto sub = t->CreateSubscription({.blocking = blocking, .gc = gc});
  if (!sub) return kx::Err(sub.error());
  if (auto err = mapLocal(lids, local, sub->ResourceID())) return kx::Err(err);
  return sub;
}

// The filter is taken by value because its resource ID may be rewritten below; the caller's
// message stays as it was.
kx::Result<model::NotificationFilterID> syncTx::createNotificationFilter(model::ResourceID local,
                                                                         pb::RTypes::NotificationFilter filter) {
  if (auto err = checkNewLocal(local, "filter")) return kx::Err(err);
  // Only a filter on one resource holds an ID to translate. Any other case of the oneof, an unset
  // one included, goes to the transaction unchanged.
  if (filter.resource_filter_case() == pb::RTypes::NotificationFilter::kResourceId) {
    auto g = lids.Get(model::ResourceID(filter.resource_id()));
    if (!g) {
      return kx::Err(kxerr::Newf("cannot get global ID of resource 0x{:X} in filter: {}", filter.resource_id(),
                                 g.error()));
    }
    // Must precede the creation, so that the stored filter names the global ID and not one that
    // has meaning in this stream alone.
    filter.set_resource_id(g->Uint64());
  }
  auto id = t->CreateNotificationFilter(filter);
  if (!id) return kx::Err(id.error());
  if (auto err = mapLocal(lids, local, id->ResourceID())) return kx::Err(err);
  return id;
}

kxerr::Error syncTx::attachFilter(model::ResourceID subscription, const std::string& name, model::ResourceID filter) {
  auto sub = globalOf(lids, subscription, "subscription");
  if (!sub) return sub.error();
  // The guard gets the resolved ID, so a subscription named by its local identifier is judged by
  // the resource behind it. It also runs before the filter is looked up, so its refusal wins over
  // a bad filter ID.
  if (auto err = checkNotServerSubscription(*sub, serverSubscriptions())) return err;
  auto f = globalOf(lids, filter, "filter");
  if (!f) return f.error();
  return t->AttachFilter(model::SubscriptionID(sub->Uint64()), model::NotificationFilterName(name),
                         model::NotificationFilterID(*f));
}

// The attachment is found by subscription and name, so no filter ID has to be resolved.
kxerr::Error syncTx::detachFilter(model::ResourceID subscription, const std::string& name) {
  auto sub = globalOf(lids, subscription, "subscription");
  if (!sub) return sub.error();
  if (auto err = checkNotServerSubscription(*sub, serverSubscriptions())) return err;
  return t->DetachFilter(model::SubscriptionID(sub->Uint64()), model::NotificationFilterName(name));
}

kxerr::Error syncTx::ackNotification(const model::NotificationID& id) {
  // The subscription comes out of the notification's ID as it stands, without a lookup in lids: a
  // local identifier is not translated here, unlike in attachFilter.
  if (auto err = checkNotServerSubscription(id.SubscriptionID().ResourceID(), serverSubscriptions())) return err;
  return t->AckNotification(id);
}

kxerr::Error syncTx::discardNotification(const model::NotificationID& id) {
  // Same guard as for an acknowledgement; when it returns an error the transaction is not called.
  if (auto err = checkNotServerSubscription(id.SubscriptionID().ResourceID(), serverSubscriptions())) return err;
  return t->DiscardNotification(id);
}

}  // namespace orvane::core::apiserver
