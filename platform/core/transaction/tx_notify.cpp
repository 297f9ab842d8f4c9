// The subscription, filter and notification operations of the engine
// transaction. The operations themselves live in the notification module;
// here they get the engine's refusals and the handled events of
// acknowledged blocking notifications.
#include "platform/core/transaction/tx_notify.h"

#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "platform/core/transaction/well_known_errors.h"
#include "platform/modules/notify/module.h"
#include "platform/modules/notify/subscription_ops.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/tracing/tracing.h"

namespace orvane::core::transaction {

namespace notify = modules::notify;

namespace {

class OwnedReadTx final : public notify::notifyread::ReadTx {
 public:
  explicit OwnedReadTx(std::unique_ptr<Tx> tx) : tx_(std::move(tx)), view_(*tx_) {}
  db::LLTx& LLTx() override { return view_.LLTx(); }
  kx::Result<model::ResourceInfo> GetResourceInfo(model::ResourceID id) override {
    return view_.GetResourceInfo(id);
  }
  void Discard() override { view_.Discard(); }

 private:
  std::unique_ptr<Tx> tx_;
  NotifyTxView view_;
};

// Equal filters must be one value resource, so equal messages must give
// equal bytes whatever order their payload map was filled in.
db::Bytes encodeDeterministic(const google::protobuf::MessageLite& msg) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    // Fails only for a message missing required fields, which the API's
    // messages do not have.
    static_cast<void>(msg.SerializeToCodedStream(&coded));
  }
  return db::Bytes(out.begin(), out.end());
}

}  // namespace

kx::Result<model::ResourceInfo> NotifyTxView::GetResourceInfo(model::ResourceID id) {
  return tx_.GetResourceInfo(id, {});
}

void NotifyTxView::ListResourcesByType(const model::ResourceType& type,
                                       const ResourceInfoYield& yield) {
  auto seq = tx_.ListResourcesByType(model::ResourceFilterOf(type), {});
  if (!seq) {
    yield(model::ResourceInfo(), seq.error());
    return;
  }
  (*seq)(yield);
}

std::unique_ptr<notify::notifyread::ReadTx> NewNotifyReadTx(std::unique_ptr<Tx> tx) {
  return std::make_unique<OwnedReadTx>(std::move(tx));
}

kxerr::Error Tx::refuseSubscriptionChange() const {
  if (kxerr::Error err = checkWritable("subscriptions")) return err;
  if (!settings_.notify) return ErrNotificationsNotEnabled;
  return {};
}

kx::Result<model::SubscriptionID> Tx::CreateSubscription(model::SubscriptionOptions options) {
  return notify::CreateSubscription(
      *this, [this] { return refuseSubscriptionChange(); }, options);
}

kx::Result<model::NotificationFilterID> Tx::CreateNotificationFilter(
    const Velmorin::QX::RTypes::NotificationFilter& filter) {
  return notify::CreateNotificationFilter(
      *this, [this] { return refuseSubscriptionChange(); }, encodeDeterministic(filter));
}

kxerr::Error Tx::AttachFilter(model::SubscriptionID subscriptionID,
                              const model::NotificationFilterName& filterName,
                              model::NotificationFilterID filterID) {
  return notify::AttachFilter(
      *this, [this] { return refuseSubscriptionChange(); }, subscriptionID, filterName, filterID);
}

kxerr::Error Tx::DetachFilter(model::SubscriptionID subscriptionID,
                              const model::NotificationFilterName& filterName) {
  return notify::DetachFilter(
      *this, [this] { return refuseSubscriptionChange(); }, subscriptionID, filterName);
}

kxerr::Error Tx::ClearFilters(model::SubscriptionID subscriptionID) {
  return notify::ClearFilters(
      *this, [this] { return refuseSubscriptionChange(); }, subscriptionID);
}

kxerr::Error Tx::AckNotification(const model::NotificationID& id) {
  return removeNotification(id, false);
}

kxerr::Error Tx::DiscardNotification(const model::NotificationID& id) {
  return removeNotification(id, true);
}

kxerr::Error Tx::removeNotification(const model::NotificationID& id, bool discard) {
  auto event = notify::AckNotification(
      *this, [this] { return checkWritable("AckNotification"); }, logger_.Get(), id, discard);
  if (!event) return event.error();
  // The event that stands for a blocking notification counts as carried out
  // when this transaction commits; the events waiting for it may then run.
  if (event->IsSet()) events_handled_.push_back(*event);
  return {};
}

kx::Result<model::Notification> Tx::GetNotification(const model::NotificationID& id) {
  if (!settings_.notify) return kx::Err(ErrNotificationsNotEnabled);
  auto [n, err] = settings_.notify->Reader().GetNotification(*notify_view_, id);
  if (err) return kx::Err(err);
  return std::move(*n);
}

void Tx::markEventTransaction() {
  if (subscription_control_) subscription_control_->SetEventTransaction();
}

}  // namespace orvane::core::transaction
