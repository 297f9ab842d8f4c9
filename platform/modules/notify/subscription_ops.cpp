#include "platform/modules/notify/subscription_ops.h"

#include <random>

#include "platform/modules/notify/module.h"
#include "platform/modules/notify/notify_control.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::modules::notify {

namespace itx = core::transaction::itx;

namespace {

uint64_t randomizer() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

db::Bytes bytesOf(const std::string& s) { return db::Bytes(s.begin(), s.end()); }

}  // namespace

kx::Result<model::SubscriptionID> CreateSubscription(itx::Tx& tx, bool blocking, bool gc) {
  constexpr std::string_view ctx = "cannot create subscription";
  auto rid = gc ? tx.CreateServiceResource(SubscriptionType, {}) : tx.CreateRoot(SubscriptionType);
  if (!rid) return kx::Err(kxerr::Wrap(rid.error(), ctx));
  Velmorin::QX::RTypes::SubscriptionSettings settings;
  settings.set_blocking(blocking);
  settings.set_randomizer(randomizer());
  itx::CreateSingletonResourceOptions opts;
  opts.Data = bytesOf(settings.SerializeAsString());
  auto sid = tx.CreateValueResource(SubscriptionSettingsType, opts);
  if (!sid) return kx::Err(kxerr::Wrap(sid.error(), ctx));
  if (auto err = tx.AssignFieldResourceRef(rid->Field("settings"), *sid)) return kx::Err(kxerr::Wrap(err, ctx));
  return model::SubscriptionID(rid->Uint64());
}

kx::Result<model::NotificationFilterID> CreateNotificationFilter(itx::Tx& tx, const db::Bytes& message) {
  itx::CreateSingletonResourceOptions opts;
  opts.Data = message;
  auto id = tx.CreateValueResource(NotificationFilterType, opts);
  if (!id) return kx::Err(kxerr::Wrap(id.error(), "cannot create notification filter"));
  return model::NotificationFilterID(*id);
}

kxerr::Error AttachFilter(itx::Tx& tx, model::SubscriptionID sub, const model::NotificationFilterName& name,
                          model::NotificationFilterID filter) {
  auto err = [&]() -> kxerr::Error {
    const auto field = sub.ResourceID().Field(FilterFieldNamePrefix + name.String());
    if (auto err = tx.CreateField(field, model::FieldTypeDynamic)) return err;
    auto info = tx.GetResourceInfo(filter.ResourceID(), {});
    if (!info) return info.error();
    static const db::Bytes empty;
    auto f = DecodeFilter(info->Data() ? *info->Data() : empty);
    if (!f) return f.error();
    if (f->IsIDFilter()) {
      if (auto err = tx.TouchResource(f->ResourceID())) return err;
    }
    return tx.AssignFieldResourceRef(field, filter.ResourceID());
  }();
  return kxerr::Wrapf(err, "cannot attach filter {} ({}) to subscription {}", kxfmt::Q{name.String()},
                      filter.String(), kxfmt::Q{sub.String()});
}

kxerr::Error DetachFilter(itx::Tx& tx, model::SubscriptionID sub, const model::NotificationFilterName& name) {
  return kxerr::Wrapf(tx.DeleteField(sub.ResourceID().Field(FilterFieldNamePrefix + name.String())),
                      "cannot detach filter {} from subscription {}", kxfmt::Q{name.String()},
                      kxfmt::Q{sub.String()});
}

kxerr::Error ClearFilters(itx::Tx& tx, model::SubscriptionID sub) {
  auto err = [&]() -> kxerr::Error {
    auto fields = tx.GetFields(sub.ResourceID());
    if (!fields) return fields.error();
    for (const auto& f : *fields) {
      const auto& n = f.ID().Name();
      if (!n.starts_with(FilterFieldNamePrefix)) continue;
      const std::string name = n.substr(FilterFieldNamePrefix.size());
      if (auto err = DetachFilter(tx, sub, name)) return kxerr::Wrapf(err, "failed to detach filter {}", kxfmt::Q{name});
    }
    return {};
  }();
  return kxerr::Wrapf(err, "cannot clear subscription {} filters", kxfmt::Q{sub.String()});
}

kx::Result<model::TxEventId> AckNotification(itx::Tx& tx, const kxlog::Logger& logger, const model::NotificationID& id,
                                             bool discard) {
  auto n = NotifyControl::AckNotification(tx.LLTx(), id);
  if (!n) {
    return kx::Err(kxerr::Wrapf(n.error(), "cannot {} notification {}", discard ? "discard" : "ack",
                                kxfmt::Q{id.String()}));
  }
  const std::string_view message = discard ? "notification discarded" : "notification acknowledged";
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
    n.BindToSystemEvent(fire(n));
  }
}

}  // namespace orvane::modules::notify
