/*
 * Carries out subscription, filter and notification operations as edits of resources, fields and
 * stored notifications inside the caller's transaction; the registry is not touched here. The
 * operations that take a precondition run it first, inside an inner lambda, so that a refusal and
 * a later failure leave through the same wrapping with the operation's context. Filters hang on a
 * subscription as fields whose names start with the filter prefix, and attaching, detaching and
 * clearing agree on that prefix. Steps already made are not undone on failure, so what becomes of
 * the transaction is up to the caller.
 */
#include "platform/modules/notify/subscription_ops.h"

#include <random>

#include "platform/modules/notify/module.h"
#include "platform/modules/notify/notify_control.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::modules::notify {

namespace itx = interfaces::itx;

namespace {

// The generator is per thread and seeded once on first use, so concurrent transactions draw
// numbers without a lock.
uint64_t randomizer() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

db::Bytes bytesOf(const std::string& s) { return db::Bytes(s.begin(), s.end()); }

}  // namespace

kx::Result<model::SubscriptionID> CreateSubscription(itx::Tx& tx, const Precondition& check,
                                                     model::SubscriptionOptions options) {
  auto created = [&]() -> kx::Result<model::SubscriptionID> {
    if (auto err = check()) return kx::Err(err);
    auto rid = options.gc ? tx.CreateServiceResource(notifyread::SubscriptionType, {})
                          : tx.CreateRoot(notifyread::SubscriptionType);
    if (!rid) return kx::Err(rid.error());
    Velmorin::QX::RTypes::SubscriptionSettings settings;
    settings.set_blocking(options.blocking);
    settings.set_randomizer(randomizer());
    itx::CreateSingletonResourceOptions opts;
    opts.Data = bytesOf(settings.SerializeAsString());
    // The subscription already exists at this point, so a failure from here on leaves it in the
    // transaction without assigned settings.
    auto sid = tx.CreateValueResource(notifyread::SubscriptionSettingsType, opts);
    if (!sid) return kx::Err(sid.error());
    // The subscription type's schema made the field with the resource.
    if (auto err = tx.AssignFieldResourceRef(rid->Field("settings"), *sid)) return kx::Err(err);
    return model::SubscriptionID(rid->Uint64());
  }();
  if (!created) return kx::Err(kxerr::Wrap(created.error(), "cannot create subscription"));
  return created;
}

kx::Result<model::NotificationFilterID> CreateNotificationFilter(itx::Tx& tx, const Precondition& check,
                                                                 const db::Bytes& message) {
  auto created = [&]() -> kx::Result<model::ResourceID> {
    if (auto err = check()) return kx::Err(err);
    itx::CreateSingletonResourceOptions opts;
    opts.Data = message;
    return tx.CreateValueResource(notifyread::NotificationFilterType, opts);
  }();
  if (!created) return kx::Err(kxerr::Wrap(created.error(), "cannot create notification filter"));
  return model::NotificationFilterID(*created);
}

kxerr::Error AttachFilter(itx::Tx& tx, const Precondition& check, model::SubscriptionID sub,
                          const model::NotificationFilterName& name, model::NotificationFilterID filter) {
  auto err = [&]() -> kxerr::Error {
    if (auto err = check()) return err;
    const auto field = sub.ResourceID().Field(FilterFieldNamePrefix + name.String());
    // The field is created before the filter is looked up, so a missing or undecodable filter
    // fails with the new field already in the transaction.
    if (auto err = tx.CreateField(field, model::FieldTypeDynamic)) return err;
    auto info = tx.GetResourceInfo(filter.ResourceID(), {});
    if (!info) return info.error();
    static const db::Bytes kEmpty;
    // A filter resource without data is decoded from zero bytes, so it takes the same path as a
    // stored message instead of dereferencing an absent value.
    auto f = DecodeFilter(info->Data() ? *info->Data() : kEmpty);
    if (!f) return f.error();
    // A message that names neither a type nor a resource makes a filter of
    // resource 0, which matches nothing; touching it would put a change
    // without identifier into the working set and stop the commit.
    if (f->IsIDFilter() && f->ResourceID().IsSet()) {
      if (auto err = tx.TouchResource(f->ResourceID())) return err;
    }
    // Assigned last, so the field only ever refers to a filter that was found and decoded.
    return tx.AssignFieldResourceRef(field, filter.ResourceID());
  }();
  // Success passes through here too, so this relies on Wrapf leaving an unset error unset.
  return kxerr::Wrapf(err, "cannot attach filter {} ({}) to subscription {}", kxfmt::Q{name.String()},
                      filter.String(), kxfmt::Q{sub.String()});
}

kxerr::Error DetachFilter(itx::Tx& tx, const Precondition& check, model::SubscriptionID sub,
                          const model::NotificationFilterName& name) {
  auto err = [&]() -> kxerr::Error {
    if (auto err = check()) return err;
    return tx.DeleteField(sub.ResourceID().Field(FilterFieldNamePrefix + name.String()));
  }();
  return kxerr::Wrapf(err, "cannot detach filter {} from subscription {}", kxfmt::Q{name.String()},
                      kxfmt::Q{sub.String()});
}

// The precondition runs once here and again in each DetachFilter call, so three filters mean four
// checks. The first failure stops the loop, and filters detached before it stay detached in the
// transaction.
kxerr::Error ClearFilters(itx::Tx& tx, const Precondition& check, model::SubscriptionID sub) {
  auto err = [&]() -> kxerr::Error {
    if (auto err = check()) return err;
    auto fields = tx.GetFields(sub.ResourceID());
    if (!fields) return fields.error();
    for (const auto& f : *fields) {
      const auto& n = f.ID().Name();
      // Other fields, such as settings, must survive the clearing.
      if (!n.starts_with(FilterFieldNamePrefix)) continue;
      // DetachFilter puts the prefix back, so it has to be cut off here: filter/a is passed on as
      // a.
      const std::string name = n.substr(FilterFieldNamePrefix.size());
      if (auto err = DetachFilter(tx, check, sub, name)) {
        return kxerr::Wrapf(err, "failed to detach filter {}", kxfmt::Q{name});
      }
    }
    return {};
  }();
  return kxerr::Wrapf(err, "cannot clear subscription {} filters", kxfmt::Q{sub.String()});
}

kx::Result<model::TxEventId> AckNotification(itx::Tx& tx, const Precondition& check, const kxlog::Logger& logger,
                                             const model::NotificationID& id, bool discard) {
  auto n = [&]() -> kx::Result<model::Notification> {
    if (auto err = check()) return kx::Err(err);
    // Notifications are not resources, so this works on the underlying storage transaction.
    return NotifyControl::AckNotification(tx.LLTx(), id);
  }();
  if (!n) {
    return kx::Err(kxerr::Wrapf(n.error(), "cannot {} notification {}", discard ? "discard" : "ack",
                                kxfmt::Q{id.String()}));
  }
  const std::string_view message = discard ? "notification discarded" : "notification acknowledged";
  // Only a bound notification has an event to report; otherwise the unset identifier below tells
  // the caller that no event waits for this one.
  if (n->HasSystemEvent()) {
    logger.Debug(message, kxlog::String("notificationID", id.String()),
                 kxlog::String("eventID", n->SystemEventID().String()));
    return n->SystemEventID();
  }
  logger.Debug(message, kxlog::String("notificationID", id.String()));
  return model::TxEventId{};
}

void RegisterNotifications(std::vector<model::Notification>& notifications, const FireWaitForNotification& fire) {
  for (auto& n : notifications) {
    if (!n.IsBlocking()) continue;
    // The event is fired before the binding is attempted, so for an already bound notification
    // fire has run by the time the binding stops the process. The list is changed in place.
    n.BindToSystemEvent(fire(n));
  }
}

}  // namespace orvane::modules::notify
