// The notification loop's counting rules, on a queue that the test keeps:
// like the core's, a notification stays first until its handler
// acknowledges it.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>

#include "platform/core/inserver/modulesdk/modulesdk.h"
#include "platform/db/storage.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "util/kxlog/capture.h"
#include "util/kxlog/core.h"
#include "util/kxlog/encoder.h"
#include "util/kxlog/sink.h"
#include "util/signalbroker/signalbroker.h"

namespace orvane::core::inserver::modulesdk {
namespace {

const model::SubscriptionID kSub(77);

model::Notification Note(uint64_t event) {
  auto summary = std::make_shared<model::ResourceChangeSummary>();
  summary->ResourceType = model::ResourceType("test/loop", "1");
  summary->ResourceID = model::ResourceID(100 + event);
  return model::NewNotification(model::NotificationID(kSub, event), summary, true, {}, {}, false);
}

// A queue of notifications: reads give the first one until it is acked;
// an empty queue gives the end (the subscription is gone, or the read was
// evicted by another reader) unless empty answers are scripted first.
class Queue {
 public:
  explicit Queue(std::vector<uint64_t> events) {
    for (uint64_t e : events) q_.push_back(Note(e));
  }
  ReadNotificationsFunc Reader() {
    return [this](const kxctx::Context&, model::SubscriptionID id,
                  int max) -> kx::Result<std::vector<model::Notification>> {
      EXPECT_EQ(id, kSub);
      EXPECT_EQ(max, 1);
      ++reads;
      if (empty_answers > 0) {
        --empty_answers;
        return std::vector<model::Notification>{};
      }
      if (q_.empty() && evicted) {
        return kx::Err(kxerr::Wrap(signalbroker::ErrWaiterEvicted,
                                   "cannot read new notifications for subscriber"));
      }
      if (q_.empty()) return kx::Err(modules::notify::notifyread::ErrSubscriptionDoesNotExists);
      return std::vector<model::Notification>{q_.front()};
    };
  }
  void Ack() { q_.pop_front(); }
  int reads = 0;
  int empty_answers = 0;
  bool evicted = false;

 private:
  std::deque<model::Notification> q_;
};

kxlog::Logger StderrLogger() {
  kxlog::EncoderConfig cfg;
  cfg.message_key = "msg";
  cfg.level_key = "level";
  return kxlog::Logger(
      kxlog::NewCore(kxlog::NewJSONEncoder(cfg), kxlog::Stderr(), kxlog::Level::kDebug));
}

// Handles each notification: conflicts[event] conflicts first, then success
// with acknowledgement (or without when ack is false).
struct Script {
  Queue* queue;
  std::map<uint64_t, int> conflicts;
  bool ack = true;
  std::map<uint64_t, int> calls;
  std::vector<kxtime::Duration> sleeps;

  void Run(const kxlog::Logger& logger) {
    ProcessNotificationsConfig cfg{
        kSub, [this](const kxctx::Context&, const kxlog::Logger&, const model::Notification& n) {
          uint64_t ev = n.ID().EventID();
          if (calls[ev]++ < conflicts[ev]) return db::ErrConflict;
          if (ack) queue->Ack();
          return kxerr::Error();
        }};
    ProcessNotifications(kxctx::Context::Background(), logger, queue->Reader(), cfg,
                         [this](kxtime::Duration d) { sleeps.push_back(d); });
  }
};

TEST(NotificationLoopTest, HundredConflictsThenSuccessGoOnAndANewNotificationResetsTheCounts) {
  Queue queue({1, 2});
  Script s{&queue, {{1, 100}, {2, 100}}};
  auto [logger, capture] = kxlog::NewCaptureLogger();
  s.Run(logger);
  EXPECT_EQ(s.calls[1], 101);
  EXPECT_EQ(s.calls[2], 101);
  ASSERT_EQ(s.sleeps.size(), 200u);
  // The back-off starts again for the second notification: its first delay
  // is 10ms * 1.1 within the 0.3 jitter, and both grow to the 100ms cap.
  for (size_t first : {size_t{0}, size_t{100}}) {
    EXPECT_GE(s.sleeps[first], std::chrono::microseconds(9350));
    EXPECT_LE(s.sleeps[first], std::chrono::microseconds(12650));
    EXPECT_GE(s.sleeps[first + 99], std::chrono::milliseconds(85));
  }
  EXPECT_EQ(capture->WithMessage("module started listening for notifications").size(), 1u);
  auto stopped = capture->WithMessage("module stopped listening for notifications");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, kxlog::Level::kInfo);
  auto handled = capture->WithMessage("failed to process notification");
  EXPECT_EQ(handled.size(), 200u);
}

TEST(NotificationLoopTest, EmptyReadsAreReadAgainUpToAHundredAndOneInARow) {
  Queue queue({1});
  queue.empty_answers = 101;
  Script s{&queue, {}};
  s.Run(kxlog::Nop());
  EXPECT_EQ(s.calls[1], 1);
  EXPECT_EQ(queue.reads, 101 + 1 + 1);  // the empties, the notification, the end
}

// Two server loops on one subscription: the older one's read is evicted,
// and it ends as for a removed subscription instead of stopping the process.
TEST(NotificationLoopTest, AnEvictedReadEndsTheLoopQuietly) {
  Queue queue({1});
  queue.evicted = true;
  Script s{&queue, {}};
  auto [logger, capture] = kxlog::NewCaptureLogger();
  s.Run(logger);
  EXPECT_EQ(s.calls[1], 1);
  auto evicted =
      capture->WithMessage("module listener was evicted by another reader of its subscription");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].level, kxlog::Level::kWarn);
  EXPECT_EQ(capture->WithMessage("module stopped listening for notifications").size(), 1u);
}

// The runs that stop the process, each in a death test's child.
void RunConflicting(int conflicts) {
  Queue queue({1});
  Script s{&queue, {{1, conflicts}}};
  s.Run(StderrLogger());
}

void RunWithoutAck() {
  Queue queue({1});
  int calls = 0;
  ProcessNotificationsConfig cfg{
      kSub, [&](const kxctx::Context&, const kxlog::Logger&, const model::Notification&) {
        // Written before the stop, so that the test sees the second call.
        fprintf(stderr, "handler call %d\n", ++calls);
        return kxerr::Error();
      }};
  ProcessNotifications(kxctx::Context::Background(), StderrLogger(), queue.Reader(), cfg,
                       [](kxtime::Duration) {});
}

void RunEmpty(int empties) {
  Queue queue({1});
  queue.empty_answers = empties;
  Script s{&queue, {}};
  s.Run(StderrLogger());
}

TEST(NotificationLoopDeathTest, TheHundredAndFirstConflictStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RunConflicting(101), "conflicts limit for notification handling reached");
}

TEST(NotificationLoopDeathTest, ASuccessWithoutAcknowledgementIsCalledTwiceThenStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RunWithoutAck(), "handler call 2\n(.|\n)*max attempts for notification reached");
}

TEST(NotificationLoopDeathTest, TheHundredAndSecondEmptyReadInARowStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RunEmpty(102), "too many subsequent empty notification reads");
}

TEST(NotificationLoopTest, ACancelledHandlerEndsTheLoop) {
  Queue queue({1, 2});
  int calls = 0;
  auto [logger, capture] = kxlog::NewCaptureLogger();
  ProcessNotificationsConfig cfg{
      kSub, [&](const kxctx::Context&, const kxlog::Logger&, const model::Notification&) {
        ++calls;
        return kxerr::Wrap(kxctx::Canceled, "handler");
      }};
  ProcessNotifications(kxctx::Context::Background(), logger, queue.Reader(), cfg,
                       [](kxtime::Duration) {});
  EXPECT_EQ(calls, 1);
  auto stopped = capture->WithMessage("module stopped listening for notifications");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, kxlog::Level::kInfo);
}

}  // namespace
}  // namespace orvane::core::inserver::modulesdk
