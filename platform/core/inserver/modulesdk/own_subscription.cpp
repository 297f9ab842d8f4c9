/*
 * Keeps the ID of the subscription made for a resource in that resource's metadata and compares
 * other subscriptions with it. RecordOwnSubscription writes the entry, RecordedOwnSubscription
 * reads it, and IsOwnSubscription builds on that read. Writer and reader must pass the same key
 * and owner, or the record is not found.
 */
#include "platform/core/inserver/modulesdk/own_subscription.h"

#include "platform/db/codec.h"
#include "platform/interfaces/ikv/ikv.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::core::inserver::modulesdk {
namespace {

db::Encoded encodedKey(std::string_view key) {
  return db::Encoded(db::ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

}  // namespace

kxerr::Error RecordOwnSubscription(interfaces::itx::Tx& tx, std::string_view key,
                                   model::ResourceID owner, model::SubscriptionID sub) {
  auto md = tx.ResourceMetadata(owner, {.ResolveDuplicates = false});
  if (!md) return md.error();
  // The record lasts only if the caller commits the transaction.
  return (*md)->SetValue(encodedKey(key), db::UInt64(sub.ResourceID().Uint64()));
}

kx::Result<std::optional<model::SubscriptionID>> RecordedOwnSubscription(
    interfaces::itx::Tx& tx, std::string_view key, model::ResourceID owner) {
  auto md = tx.ResourceMetadata(owner, {.ResolveDuplicates = false});
  if (!md) return kx::Err(md.error());
  db::UInt64 recorded;
  auto found = (*md)->GetValueIfExists(encodedKey(key),
                                       [&](db::ByteView b) { return recorded.UnmarshalBinary(b); });
  if (!found) return kx::Err(found.error());
  // A missing record is a normal answer, kept apart from a failed read: an empty optional, not an
  // error.
  if (!*found) return std::optional<model::SubscriptionID>();
  return std::optional<model::SubscriptionID>(model::SubscriptionID(recorded.value));
}

kx::Result<bool> IsOwnSubscription(interfaces::itx::Tx& tx, std::string_view key,
                                   model::ResourceID owner, model::SubscriptionID sub) {
  auto recorded = RecordedOwnSubscription(tx, key, owner);
  if (!recorded) return kx::Err(recorded.error());
  // An empty optional equals no ID, not even a zero one, so a missing record gives false without a
  // case of its own.
  return *recorded == sub;
}

std::string NotOwnSubscriptionMessage(model::SubscriptionID sub, model::ResourceID owner) {
  return "subscription " + kxfmt::Quote(sub.String()) + " was not made for resource " +
         kxfmt::Quote(owner.String());
}

}  // namespace orvane::core::inserver::modulesdk
