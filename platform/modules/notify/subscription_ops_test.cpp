#include "platform/modules/notify/subscription_ops.h"

#include <gtest/gtest.h>

#include "platform/modules/notify/test_support.h"

namespace orvane::modules::notify {
namespace {

using namespace testing;

TEST(RegisterNotificationsTest, OnlyBlockingNotificationsAreBoundOnce) {
  auto summary = std::make_shared<const model::ResourceChangeSummary>(Summary(5, kBlob, kCreated));
  const model::SubscriptionID sub(0x8000000000000001ULL);
  const model::NotificationFilterID fid(model::ResourceID(0x100));
  std::vector<model::Notification> list = {
      model::NewNotification(model::NotificationID(sub, 1), summary, true, std::string("a"), fid, false),
      model::NewNotification(model::NotificationID(sub, 2), summary, false, std::string("b"), fid, false),
  };
  int fired = 0;
  RegisterNotifications(list, [&](const model::Notification& n) {
    // The returned event reuses the notification's own event number, so the expected {7, 1} shows
    // that the callback was given the first notification, and the count of one shows that the
    // second was passed over.
    ++fired;
    return model::TxEventId{7, static_cast<uint32_t>(n.ID().EventID())};
  });
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(list[0].SystemEventID(), (model::TxEventId{7, 1}));
  EXPECT_FALSE(list[1].HasSystemEvent());
  // A second binding of the same notification is a broken invariant.
  EXPECT_THROW(RegisterNotifications(list, [](const model::Notification&) { return model::TxEventId{8, 0}; }),
               kxerr::Fault);
}

}  // namespace
}  // namespace orvane::modules::notify
