// The instance identifier, the reads of a subscription's notifications and
// the named filters of a subscription, outside any client transaction.
#include <uuid/uuid.h>

#include <algorithm>
#include <array>

#include "platform/core/qx/discard_guard.h"
#include "platform/core/qx/qx.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/tables.h"
#include "platform/modules/notify/module.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::core::qx {

namespace {

// The record lives outside every module's tables: table 0x0001, then the
// name as a String16; the value is the identifier as a String16.
db::TableKey<db::String16> instanceIDKey() { return db::TableKey(model::TableInstanceMetadata, db::String16("instanceID")); }

std::string newUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // The text form is 32 hex digits and 4 hyphens, 36 characters; uuid_unparse_lower adds a
  // terminating NUL, hence 37 here and 36 in the returned string.
  std::array<char, 37> text{};
  uuid_unparse_lower(id, text.data());
  return std::string(text.data(), 36);
}

}  // namespace

// Reads the record and creates it when absent, in one writable transaction, so that the check and
// the write belong to the same commit. The inner lambda lets every failure, from opening the
// transaction to committing it, pass through the one wrap at the end.
kx::Result<std::string> Qx::GetOrSetInstanceID(const kxctx::Context& ctx) {
  auto get = [&]() -> kx::Result<std::string> {
    auto tx = NewTx(ctx, {.name = "GetOrSetInstanceID", .writable = true});
    if (!tx) return kx::Err(tx.error());
    interfaces::itx::Tx& t = **tx;
    // Declared after tx so that it is destroyed first: the guard holds only a reference and must
    // discard while the transaction object still exists.
    DiscardOnReturn guard{t};
    db::LLTx& ll = t.LLTx();
    const auto key = instanceIDKey();
    db::String16 stored;
    auto found = ll.GetValueIfExists(key, [&](db::ByteView v) { return stored.UnmarshalBinary(v); });
    if (!found) return kx::Err(found.error());
    if (*found) {
      if (auto err = t.Commit()) return kx::Err(err);
      return std::string(stored.String());
    }
    // A new identifier is returned only after its commit succeeded, so a caller never receives one
    // that was not stored.
    const db::String16 id(newUUID());
    if (auto err = ll.SetNewValue(key, &id)) return kx::Err(err);
    if (auto err = t.Commit()) return kx::Err(err);
    return std::string(id.String());
  }();
  if (!get) return kx::Err(kxerr::Wrap(get.error(), "cannot get or set instance ID"));
  return get;
}

kx::Result<std::vector<model::Notification>> Qx::GetNotifications(const kxctx::Context& ctx,
                                                                   model::SubscriptionID subscriptionID, int max) {
  auto read = Notifications().Reader().NotificationsForSubscriber(ctx, subscriptionID, max);
  // The reader reports its error beside the list; this turns the pair into a Result, and on an
  // error the list is dropped.
  if (read.err) {
    return kx::Err(kxerr::Wrapf(read.err, "failed to read notifications for subscription {}",
                                kxfmt::Q{subscriptionID.String()}));
  }
  return std::move(read.notifications);
}

void Qx::GetNotificationsAsync(const kxctx::Context& ctx, model::SubscriptionID subscriptionID,
                               int max, modules::notify::notifyread::PollOwner owner,
                               NotificationsDone done) {
  // The callback may outlive this call, so it owns what it needs: the identifier by copy and done
  // by move. It gives done the same result or wrapped error that GetNotifications would return.
  Notifications().Reader().NotificationsForSubscriberAsync(
      ctx, subscriptionID, max, owner,
      [subscriptionID, done = std::move(done)](modules::notify::notifyread::ReadResult r) {
        if (r.err) {
          done(kx::Err(kxerr::Wrapf(r.err, "failed to read notifications for subscription {}",
                                    kxfmt::Q{subscriptionID.String()})));
        } else {
          done(std::move(r.notifications));
        }
      });
}

// One transaction for one change: an error from the change returns before the commit, and the
// guard then discards the transaction. Errors reach the caller without a wrap.
kxerr::Error Qx::AttachFilter(const kxctx::Context& ctx, model::SubscriptionID subscriptionID,
                              const model::NotificationFilterName& name, model::NotificationFilterID filterID) {
  auto tx = NewTx(ctx, {.name = "AttachFilter", .writable = true});
  if (!tx) return tx.error();
  DiscardOnReturn guard{**tx};
  if (auto err = (*tx)->AttachFilter(subscriptionID, name, filterID)) return err;
  return (*tx)->Commit();
}

kxerr::Error Qx::DetachFilter(const kxctx::Context& ctx, model::SubscriptionID subscriptionID,
                              const model::NotificationFilterName& name) {
  auto tx = NewTx(ctx, {.name = "DetachFilter", .writable = true});
  if (!tx) return tx.error();
  DiscardOnReturn guard{**tx};
  if (auto err = (*tx)->DetachFilter(subscriptionID, name)) return err;
  return (*tx)->Commit();
}

model::SubscriptionID Qx::ServerSubscription() { return Notifications().Background().SubscriptionID(); }

void Qx::KeepFromClients(model::SubscriptionID sub) {
  // The search and the append share one lock; with separate ones, two callers could both miss the
  // subscription and both append it.
  std::lock_guard l(kept_mu_);
  if (std::find(kept_from_clients_.begin(), kept_from_clients_.end(), sub) == kept_from_clients_.end()) {
    kept_from_clients_.push_back(sub);
  }
}

// Returns a copy made under the lock, so the caller can walk it while KeepFromClients adds to the
// list.
std::vector<model::SubscriptionID> Qx::KeptFromClients() const {
  std::lock_guard l(kept_mu_);
  return kept_from_clients_;
}

}  // namespace orvane::core::qx
