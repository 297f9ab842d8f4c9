/*
 * Drives the reader against a test database: transactions commit resource changes, the registry
 * decides who is notified and numbers the events, and reads or long polls have to deliver what was
 * stored. A NotifyControl ties the pieces together; it is given the transaction, the registry and
 * the reader, and is hooked on before the commit. Reading leaves a notification in the queue, and
 * acknowledging it in a further transaction takes it out. Where a poll has to be waiting first,
 * the tests check for that through the captured log or the reader itself, so that the next step
 * cannot overtake it.
 */
#include "platform/modules/notify/notifyread/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/modules/notify/notify_control.h"
#include "platform/modules/notify/test_support.h"
#include "util/kxlog/capture.h"

namespace orvane::modules::notify::notifyread {
namespace {

using namespace testing;
using namespace std::string_literals;
using namespace std::chrono_literals;

const model::SubscriptionID kSubscriber{0x8000000000000001ULL};
const model::NotificationFilterID kFilter{model::ResourceID(0x100)};

class ReaderTest : public db::rocksdrv::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    auto [logger, capture] = kxlog::NewCaptureLogger();
    logs_ = capture;
    // Numbered as the module numbers them: in flight until their commit ends.
    registry_ = std::make_unique<Registry>(logger, [this](const kxctx::Context&) {
      // reader_ is looked up when a number is asked for, not when this lambda is made. That breaks
      // the circle between the two objects: the reader's constructor takes the registry, so the
      // registry has to be built first. Counting up before returning makes the first number of a
      // test 1.
      return reader_->Starts().Take([this]() -> kx::Result<uint64_t> { return ++event_ids_; });
    });
    reader_ = std::make_unique<Reader>(
        ctx_, logger,
        [this](const kxctx::Context& ctx, std::string_view name,
               bool writable) -> kx::Result<std::unique_ptr<ReadTx>> {
          return std::make_unique<StorageReadTx>(db_->NewTransaction(ctx, name, writable),
                                                 &resources_);
        },
        *registry_);
  }
  void TearDown() override {
    // The reader opens its transactions on db_, so it has to be gone before the base class tears
    // down.
    reader_.reset();
    DBTest::TearDown();
  }

  // Both registrations leave a known ID as it is, so several subscriptions can share one filter by
  // calling this again; the settings given first stay in force. They come before the attachment
  // because AttachFilter panics on an unregistered subscription or filter.
  void Subscribe(model::SubscriptionID sub, const std::string& name,
                 model::NotificationFilterID filter, const model::NotificationFilter& f) {
    std::lock_guard lk(*registry_);
    registry_->RegisterSubscription(sub, false);
    registry_->RegisterFilter(filter, f);
    registry_->AttachFilter(sub, name, filter);
  }

  // Commits one transaction with changes of the given resources; the error
  // of the storage commit.
  kxerr::Error CommitChanges(std::vector<uint64_t> resources, uint32_t ev = kCreated) {
    auto tx = Tx();
    auto control = std::make_shared<NotifyControl>(*tx, *registry_, *reader_);
    tx->AddHook(control);
    std::map<uint64_t, std::unique_ptr<FakeChange>> changes;
    for (auto r : resources)
      changes[r] = std::make_unique<FakeChange>(FakeChange{Summary(r, kBlob, ev)});
    if (auto err = control->GenerateNotifications(kxctx::Context::Background(), changes))
      return err;
    return tx->Commit();
  }

  std::vector<uint64_t> EventNumbers(const ReadResult& r) {
    std::vector<uint64_t> out;
    for (const auto& n : r.notifications) out.push_back(n.ID().EventID());
    return out;
  }

  // Until count long polls have gone to wait (each logs once per wait).
  void WaitUntilBlocked(size_t count) {
    // The capture is not emptied between calls, so count covers the waits of the whole test so
    // far, not those since the last call. The deadline turns a poll that does not get to wait into
    // a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logs_->WithMessage("NotificationsForSubscriber blocked on long-poll").size() < count) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no long poll went to wait";
      std::this_thread::yield();
    }
  }

  kxctx::Context ctx_ = kxctx::Context::Background();
  std::shared_ptr<kxlog::Capture> logs_;
  std::atomic<uint64_t> event_ids_{0};
  MemDriver resources_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Reader> reader_;
};

// A maximum of 2 cuts the queue after its first two events and 0 sets no limit. The second read
// returns 1 and 2 again because nothing acknowledged them.
TEST_F(ReaderTest, ReadsInEventOrderUpToMaxAndSkipsDetachedNames) {
  Subscribe(kSubscriber, "a", kFilter, WildcardFilter(kCreated));
  ASSERT_FALSE(CommitChanges({1, 2, 3}));
  auto two = reader_->NotificationsForSubscriber(ctx_, kSubscriber, 2);
  ASSERT_FALSE(two.err) << two.err.Text();
  EXPECT_EQ(EventNumbers(two), (std::vector<uint64_t>{1, 2}));
  auto all = reader_->NotificationsForSubscriber(ctx_, kSubscriber, 0);
  EXPECT_EQ(EventNumbers(all), (std::vector<uint64_t>{1, 2, 3}));

  // With the name detached the stored notifications are not deliverable:
  // the read waits as on an empty queue, here until its caller gives up.
  // The wait is seen before the call is cancelled, so that a slow start of
  // the read cannot end it before it looked at the queue.
  {
    // The block releases the exclusive lock before the poll starts. The poll runs on another
    // thread and needs the shared lock to read the queue, so it could not get as far as waiting
    // while this one was held.
    std::lock_guard lk(*registry_);
    registry_->DetachFilter(kSubscriber, "a"s);
  }
  auto [ctx, cancel] = kxctx::WithCancel(ctx_);
  auto poll = std::async(std::launch::async, [&, c = ctx] {
    return reader_->NotificationsForSubscriber(c, kSubscriber, 0);
  });
  WaitUntilBlocked(1);
  EXPECT_FALSE(logs_->WithMessage("notification was skipped due to detached filter").empty());
  cancel();
  auto none = poll.get();
  EXPECT_TRUE(kxerr::Is(none.err, kxctx::Canceled)) << none.err.Text();
  EXPECT_EQ(none.err.Text(),
            "cannot read new notifications for subscriber: waiter stopped waiting for signal: "
            "context canceled");
}

// Without a call to Subscribe the registry is empty. The read has to fail at once rather than
// wait, as ctx_ has no deadline that could end it.
TEST_F(ReaderTest, UnknownSubscriptionFails) {
  auto r = reader_->NotificationsForSubscriber(ctx_, kSubscriber, 0);
  EXPECT_TRUE(kxerr::Is(r.err, ErrSubscriptionDoesNotExists));
  EXPECT_EQ(r.err.Text(),
            "cannot read new notifications for subscriber: subscription \"RG:0x1\" does not exist: "
            "subscription does not exists");
}

TEST_F(ReaderTest, LongPollWakesWhenMatchingCommitLands) {
  Subscribe(kSubscriber, "a", kFilter, TypeFilter("blob", "1", kCreated));
  auto poll = std::async(std::launch::async,
                         [&] { return reader_->NotificationsForSubscriber(ctx_, kSubscriber, 0); });
  WaitUntilBlocked(1);
  // A change the filter does not accept wakes nobody (no key is written).
  ASSERT_FALSE(CommitChanges({7}, kDeleted));
  // Resources 8 and 9 share a transaction, so their notifications become visible together and the
  // woken read returns two, not one now and one later.
  ASSERT_FALSE(CommitChanges({8, 9}));
  auto r = poll.get();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.notifications.size(), 2u);
}

TEST_F(ReaderTest, FailedCommitStoresNothingAndWakesNobody) {
  Subscribe(kSubscriber, "a", kFilter, WildcardFilter(kCreated));
  auto tx = Tx();
  auto control = std::make_shared<NotifyControl>(*tx, *registry_, *reader_);
  tx->AddHook(control);
  std::map<uint64_t, std::unique_ptr<FakeChange>> changes;
  changes[1] = std::make_unique<FakeChange>(FakeChange{Summary(1, kBlob, kCreated)});
  ASSERT_FALSE(control->GenerateNotifications(ctx_, changes));
  // Another transaction writes a key this one read: the commit conflicts.
  ASSERT_TRUE(tx->KeyExists(db::rocksdrv::testing::K(0x10, 1)).has_value());
  // Order matters: tx has to have read the key before this write lands, or its commit would have
  // nothing to conflict with.
  Put(db::rocksdrv::testing::K(0x10, 1), 1);
  EXPECT_TRUE(kxerr::Is(tx->Commit(), db::ErrConflict));

  // A stored notification would be returned at once, so running into the deadline shows that the
  // queue is empty.
  auto [ctx, cancel] = kxctx::WithTimeout(ctx_, 50ms);
  auto r = reader_->NotificationsForSubscriber(ctx, kSubscriber, 0);
  EXPECT_TRUE(kxerr::Is(r.err, kxctx::DeadlineExceeded)) << r.err.Text();
  EXPECT_TRUE(r.notifications.empty());
}

// A subscription has room for one waiting poll, and the latest wins. The steps are blocking
// replaced by callback, callback by callback, and callback by blocking.
TEST_F(ReaderTest, NewerPollEvictsTheWaitingOne) {
  Subscribe(kSubscriber, "a", kFilter, WildcardFilter(kCreated));
  auto first = std::async(std::launch::async, [&] {
    return reader_->NotificationsForSubscriber(ctx_, kSubscriber, 0);
  });
  WaitUntilBlocked(1);
  std::promise<ReadResult> second;
  reader_->NotificationsForSubscriberAsync(ctx_, kSubscriber, 0,
                                           [&](ReadResult r) { second.set_value(std::move(r)); });
  // Every way of being evicted ends in the same chain, whichever kind of poll
  // was waiting and whichever replaced it.
  constexpr std::string_view kEvicted =
      "cannot read new notifications for subscriber: signal channel was evicted by another waiter";
  auto evicted = first.get();
  EXPECT_TRUE(kxerr::Is(evicted.err, signalbroker::ErrWaiterEvicted)) << evicted.err.Text();
  EXPECT_EQ(evicted.err.Text(), kEvicted);

  // A callback poll evicts a waiting callback one.
  ASSERT_TRUE(reader_->WaitForPollForTest(kSubscriber, 5s));
  // The check above matters: had the earlier callback poll not been waiting yet, there would be
  // nobody for this one to evict.
  std::promise<ReadResult> replacing;
  reader_->NotificationsForSubscriberAsync(
      ctx_, kSubscriber, 0, [&](ReadResult r) { replacing.set_value(std::move(r)); });
  auto r1 = second.get_future().get();
  EXPECT_TRUE(kxerr::Is(r1.err, signalbroker::ErrWaiterEvicted)) << r1.err.Text();
  EXPECT_EQ(r1.err.Text(), kEvicted);

  // And a blocking poll evicts a waiting callback one.
  ASSERT_TRUE(reader_->WaitForPollForTest(kSubscriber, 5s));
  auto third = std::async(std::launch::async, [&] {
    return reader_->NotificationsForSubscriber(ctx_, kSubscriber, 0);
  });
  auto r2 = replacing.get_future().get();
  EXPECT_TRUE(kxerr::Is(r2.err, signalbroker::ErrWaiterEvicted)) << r2.err.Text();
  EXPECT_EQ(r2.err.Text(), kEvicted);
  // Four waits belong to this test: first, second, replacing and third. The fourth record
  // therefore means that the last poll is waiting too, with its predecessors already evicted.
  WaitUntilBlocked(4);
  ASSERT_FALSE(CommitChanges({1}));
  EXPECT_EQ(third.get().notifications.size(), 1u);
}

TEST_F(ReaderTest, CallbackPollCompletesOnCommitContextOrStop) {
  Subscribe(kSubscriber, "a", kFilter, WildcardFilter(kCreated));
  std::promise<ReadResult> woken;
  reader_->NotificationsForSubscriberAsync(ctx_, kSubscriber, 0,
                                           [&](ReadResult r) { woken.set_value(std::move(r)); });
  ASSERT_FALSE(CommitChanges({1}));
  auto r = woken.get_future().get();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.notifications.size(), 1u);

  // A non-empty queue completes on the calling thread.
  bool inline_done = false;
  // The notification committed above was not acknowledged, so it is still queued. inline_done is a
  // plain bool read right after the call, which works because the callback has run on this thread
  // by then.
  reader_->NotificationsForSubscriberAsync(
      ctx_, kSubscriber, 0, [&](ReadResult r) { inline_done = r.notifications.size() == 1; });
  EXPECT_TRUE(inline_done);

  // Subscribed after the commit, so its queue is empty and its polls have to wait, although it
  // shares kFilter with the first subscription.
  const model::SubscriptionID other(0x8000000000000002ULL);
  Subscribe(other, "a", kFilter, WildcardFilter(kCreated));
  auto [ctx, cancel] = kxctx::WithCancel(ctx_);
  std::promise<ReadResult> canceled;
  reader_->NotificationsForSubscriberAsync(ctx, other, 0,
                                           [&](ReadResult r) { canceled.set_value(std::move(r)); });
  cancel();
  auto c = canceled.get_future().get();
  EXPECT_TRUE(kxerr::Is(c.err, kxctx::Canceled)) << c.err.Text();

  std::promise<ReadResult> stopped;
  reader_->NotificationsForSubscriberAsync(ctx_, other, 0,
                                           [&](ReadResult r) { stopped.set_value(std::move(r)); });
  reader_->Stop();
  auto s = stopped.get_future().get();
  EXPECT_TRUE(kxerr::Is(s.err, ErrReaderStopped)) << s.err.Text();
}

// Stop ends waiting, not reading: a filled queue is still served, while a read that would have to
// wait gets ErrReaderStopped.
TEST_F(ReaderTest, StopEndsWaitingButStoredNotificationsStillCome) {
  Subscribe(kSubscriber, "a", kFilter, WildcardFilter(kCreated));
  const model::SubscriptionID empty(0x8000000000000002ULL);
  Subscribe(empty, "a", kFilter, WildcardFilter(kCreated));
  auto waiting = std::async(std::launch::async,
                            [&] { return reader_->NotificationsForSubscriber(ctx_, empty, 0); });
  WaitUntilBlocked(1);
  ASSERT_FALSE(CommitChanges({1}));
  // The commit above reached both subscriptions; drain the waiting one.
  ASSERT_EQ(waiting.get().notifications.size(), 1u);
  reader_->Stop();
  EXPECT_EQ(reader_->NotificationsForSubscriber(ctx_, kSubscriber, 0).notifications.size(), 1u);
  {
    // The drained read acknowledged nothing, so one notification is still stored for this
    // subscription. Detaching the name makes it undeliverable, which leaves the read below nothing
    // to return but the stop error.
    std::lock_guard lk(*registry_);
    registry_->DetachFilter(empty, "a"s);
  }
  auto r = reader_->NotificationsForSubscriber(ctx_, empty, 0);
  EXPECT_TRUE(kxerr::Is(r.err, ErrReaderStopped)) << r.err.Text();
}

TEST_F(ReaderTest, PayloadsComeFromTheFilterResource) {
  const model::NotificationFilterID withPayload(model::ResourceID(0x200)),
      noData(model::ResourceID(0x201));
  resources_.AddFilter(0x200, FilterMessage({{"k", "v"}}));
  resources_.AddFilter(0x201, std::nullopt);
  Subscribe(kSubscriber, "p", withPayload, WildcardFilter(kCreated, /*payload=*/true));
  ASSERT_FALSE(CommitChanges({1}));
  auto r = reader_->NotificationsForSubscriber(ctx_, kSubscriber, 0);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.notifications.size(), 1u);
  ASSERT_TRUE(r.notifications[0].Payload());
  EXPECT_EQ(r.notifications[0].Payload()->Get("k"), (db::Bytes{'v'}));

  const model::SubscriptionID other(0x8000000000000002ULL);
  Subscribe(other, "p", noData, WildcardFilter(kCreated, /*payload=*/true));
  // The commit succeeds although filter 0x201 has no data. The gap shows when the read looks up
  // the payload, and that read fails instead of returning a notification without one.
  ASSERT_FALSE(CommitChanges({2}));
  auto bad = reader_->NotificationsForSubscriber(ctx_, other, 0);
  EXPECT_EQ(
      bad.err.Text(),
      "cannot read new notifications for subscriber: resource \"NG:0x201\" has no notifiation "
      "filter settings (data)");
}

TEST_F(ReaderTest, AckRemovesStoredNotificationOnly) {
  Subscribe(kSubscriber, "a", kFilter, WildcardFilter(kCreated));
  ASSERT_FALSE(CommitChanges({1}));
  auto r = reader_->NotificationsForSubscriber(ctx_, kSubscriber, 0);
  ASSERT_EQ(r.notifications.size(), 1u);
  const auto id = r.notifications[0].ID();
  auto tx = Tx();
  // The first acknowledgement hands back the notification it removes. The second runs in the same
  // transaction and already sees that removal, hence ErrKeyNotFound before anything is committed.
  auto acked = NotifyControl::AckNotification(*tx, id);
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_EQ(acked->ID(), id);
  auto again = NotifyControl::AckNotification(*tx, id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(kxerr::Is(again.error(), db::ErrKeyNotFound));
  ASSERT_FALSE(tx->Commit());
}

// A read starts past the notifications consumed before it, and still
// delivers one numbered below them whose commit landed after theirs.
TEST_F(ReaderTest, AReadStartsPastConsumedNotificationsAndMissesNoneCommittedLate) {
  Subscribe(kSubscriber, "a", kFilter, WildcardFilter(kCreated));
  // Reads what is there, acknowledges it in one transaction and returns the event numbers. The 10
  // second limit turns a missing notification into a failed expectation instead of a hang.
  auto consume = [&] {
    auto [ctx, cancel] = kxctx::WithTimeout(ctx_, 10s);
    auto r = reader_->NotificationsForSubscriber(ctx, kSubscriber, 0);
    EXPECT_FALSE(r.err) << r.err.Text();
    auto tx = Tx();
    for (const auto& n : r.notifications) EXPECT_TRUE(NotifyControl::AckNotification(*tx, n.ID()));
    EXPECT_FALSE(tx->Commit());
    return EventNumbers(r);
  };
  ASSERT_FALSE(CommitChanges({1, 2, 3}));
  EXPECT_EQ(consume(), (std::vector<uint64_t>{1, 2, 3}));
  // The read after the deletions finds the queue empty from past them.
  auto [ctx, cancel] = kxctx::WithTimeout(ctx_, 50ms);
  EXPECT_TRUE(reader_->NotificationsForSubscriber(ctx, kSubscriber, 0).notifications.empty());
  EXPECT_EQ(reader_->Starts().Start(kSubscriber), 4u);

  // 4 is taken by a transaction that commits after 5's has been read and
  // consumed.
  auto late = Tx();
  auto control = std::make_shared<NotifyControl>(*late, *registry_, *reader_);
  late->AddHook(control);
  std::map<uint64_t, std::unique_ptr<FakeChange>> changes;
  changes[4] = std::make_unique<FakeChange>(FakeChange{Summary(4, kBlob, kCreated)});
  // Generating takes number 4 now, while the commit is held back until further down. The next
  // commit therefore gets 5.
  ASSERT_FALSE(control->GenerateNotifications(kxctx::Context::Background(), changes));
  ASSERT_FALSE(CommitChanges({5}));
  EXPECT_EQ(consume(), (std::vector<uint64_t>{5}));
  // Although 5 is consumed, the start stays at 4 because that number is still in flight. Moving on
  // to 6 would make later reads skip notification 4 once its transaction commits.
  EXPECT_EQ(reader_->Starts().Start(kSubscriber), 4u);
  ASSERT_FALSE(late->Commit());
  EXPECT_EQ(consume(), (std::vector<uint64_t>{4}));

  // A discarded transaction's number holds no start back.
  auto dropped = Tx();
  auto gone = std::make_shared<NotifyControl>(*dropped, *registry_, *reader_);
  dropped->AddHook(gone);
  // Takes number 6, which the discard below has to release, or the start could not move past it.
  ASSERT_FALSE(gone->GenerateNotifications(kxctx::Context::Background(), changes));
  dropped->Discard();
  auto [ctx2, cancel2] = kxctx::WithTimeout(ctx_, 50ms);
  EXPECT_TRUE(reader_->NotificationsForSubscriber(ctx2, kSubscriber, 0).notifications.empty());
  // Numbers 1 to 6 are used up and none is in flight, so the start is one past the discarded 6.
  EXPECT_EQ(reader_->Starts().Start(kSubscriber), 7u);
}

// Writers commit while readers long-poll and acknowledge: every notification
// reaches its reader exactly once.
TEST_F(ReaderTest, StressEveryNotificationDeliveredOnce) {
  // Eight writers with 15 commits each make 120 changes. Every change notifies all eight
  // subscriptions, so a reader has to collect 120 different event numbers, and 960 are handed out
  // in total.
  constexpr int kWriters = 8, kReaders = 8, kCommits = 15;
  std::vector<model::SubscriptionID> subs;
  for (int i = 0; i < kReaders; ++i) {
    subs.emplace_back(0x8000000000000010ULL + i);
    Subscribe(subs.back(), "a", kFilter, WildcardFilter(kCreated));
  }
  // Sized up front and split by index: reader i writes slot i, and writer w writes failures[8 +
  // w]. No two threads share an element, so these vectors need no lock.
  std::vector<std::set<uint64_t>> seen(kReaders);
  std::vector<int> duplicates(kReaders, 0);
  std::vector<kxerr::Error> failures(kReaders + kWriters);
  {
    // The jthreads join when this vector goes out of scope, so the checks after the block read
    // finished results.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&, i] {
        auto [ctx, cancel] = kxctx::WithTimeout(ctx_, 60s);
        while (seen[i].size() < size_t(kWriters * kCommits)) {
          auto r = reader_->NotificationsForSubscriber(ctx, subs[i], 0);
          if (r.err) {
            failures[i] = r.err;
            return;
          }
          auto tx = Tx();
          for (const auto& n : r.notifications) {
            // Acknowledgements are committed before the next read, so a number seen twice is a
            // real repeat and not one still queued.
            if (!seen[i].insert(n.ID().EventID()).second) ++duplicates[i];
            auto acked = NotifyControl::AckNotification(*tx, n.ID());
            if (!acked) failures[i] = acked.error();
          }
          if (auto err = tx->Commit()) failures[i] = err;
        }
      });
    }
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int c = 0; c < kCommits; ++c) {
          if (auto err = CommitChanges({uint64_t(1000 + w)})) failures[kReaders + w] = err;
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_FALSE(f) << f.Text();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(seen[i].size(), size_t(kWriters * kCommits));
    EXPECT_EQ(duplicates[i], 0);
  }
}

}  // namespace
}  // namespace orvane::modules::notify::notifyread
