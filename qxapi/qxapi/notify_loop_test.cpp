/*
 * Tests the notification loop and the client calls around it over a real gRPC connection to an
 * in-process server. NotifyPlatform stands in for the platform and keeps one queue: reads copy
 * from its front, and an acknowledgement arriving in a transaction is what removes an entry, so a
 * notification that fails comes back with the next read. NotifyTest connects a client to it,
 * captures the client's log records and replaces the loop's pauses by a list. A test queues
 * notifications, runs the loop with a handler that acknowledges, fails or cancels, and then checks
 * the order of handling, the remaining queue, the records and the returned error. A loop that does
 * not end by itself has to be cancelled, from the handler or, once a read is held, from the test
 * thread.
 */
#include "qxapi/qxapi/notify_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapiproto/testing/scripted_platform.h"
#include "util/kxgrpc/server.h"
#include "util/kxgrpc/status.h"
#include "util/kxlog/capture.h"

namespace orvane::qxapi {
namespace {

namespace pt = qxapiproto::testing;
namespace api = qxapiproto::api;

// Expected texts below spell this id in hexadecimal, so event 1 of this subscription reads
// '0x5:0x1' there.
constexpr uint64_t kSubscription = 5;
// An upper bound, reached when the awaited read does not come; a passing test continues as soon as
// the read is held.
constexpr auto kHeldWait = std::chrono::seconds(20);

// A read that waits on the server until the caller gives up, as a long
// poll on an empty queue does.
class HeldRead final : public grpc::ServerUnaryReactor {
 public:
  // Finishing here is what completes the call. Without it OnDone would not follow and the reactor
  // would stay allocated.
  void OnCancel() override { Finish(grpc::Status(grpc::StatusCode::CANCELLED, "read cancelled")); }
  // The reactor owns itself: read() creates it with new and keeps no pointer, and gRPC touches it
  // no more after OnDone.
  void OnDone() override { delete this; }
};

// The scripted platform with a notification queue: reads answer what is
// queued (and wait while nothing is), acknowledgements sent in transactions
// take notifications out of the queue.
class NotifyPlatform final : public pt::ScriptedPlatform {
 public:
  // The base is constructed before mu_ and queue_, so the lambda may be stored at this point but
  // must not run until construction is complete.
  NotifyPlatform() : pt::ScriptedPlatform([this](const pt::ClientMessage& m) { return step(m); }) {}

  // Pushing does not wake a read that is already held. Queue the notifications before the loop
  // reads, or they wait for a later read.
  void Push(uint64_t eventID, uint64_t resourceID) {
    api::Notification n;
    n.set_subscription_id(kSubscription);
    n.set_event_id(eventID);
    n.set_resource_id(resourceID);
    n.mutable_resource_type()->set_name("t");
    n.mutable_events()->set_resource_created(true);
    n.mutable_tx_span()->set_path("//parent");
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(n));
  }
  // Every later read and controller read answers st.
  void AnswerReads(grpc::Status st) {
    // The status stays set for the rest of the test and takes precedence over the queue, so reads
    // no longer deliver or wait after this.
    std::lock_guard lk(mu_);
    read_status_ = std::move(st);
  }
  // Waits until n reads in total have been held. The count is not lowered when a held read ends,
  // so a second wait in one test needs a higher n. False means that the time ran out.
  bool WaitHeld(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kHeldWait, [&] { return held_ >= n; });
  }
  // A notification whose resource id is 0, which no conversion accepts.
  void PushBroken() {
    api::Notification n;
    n.set_subscription_id(kSubscription);
    n.set_event_id(99);
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(n));
  }
  std::vector<uint32_t> MaxAsked() {
    std::lock_guard lk(mu_);
    return max_asked_;
  }
  size_t Queued() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }
  std::vector<std::string> TxNames() {
    std::lock_guard lk(mu_);
    return tx_names_;
  }
  std::vector<pt::ClientMessage> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  api::ControllerAPI::Register::Request LastRegister() {
    std::lock_guard lk(mu_);
    return last_register_;
  }
  void ZeroIDs() {
    std::lock_guard lk(mu_);
    zero_ids_ = true;
  }

  // Both kinds of read share read(), so the loop's call and the controller call see the same
  // queue, status and held count.
  grpc::ServerUnaryReactor* NotificationsGet(grpc::CallbackServerContext* ctx, const api::NotificationAPI::Get::Request* req,
                                             api::NotificationAPI::Get::Response* resp) override {
    return read(ctx, req->max_notifications(), resp->mutable_notifications());
  }
  grpc::ServerUnaryReactor* GetControllerNotifications(grpc::CallbackServerContext* ctx,
                                                       const api::ControllerAPI::GetNotifications::Request* req,
                                                       api::ControllerAPI::GetNotifications::Response* resp) override {
    return read(ctx, req->max_notifications(), resp->mutable_notifications());
  }
  grpc::ServerUnaryReactor* ControllerRegister(grpc::CallbackServerContext* ctx,
                                               const api::ControllerAPI::Register::Request* req,
                                               api::ControllerAPI::Register::Response* resp) override {
    {
      // The scope releases the lock before the call is finished. Each registration overwrites the
      // one before, so a test must look at LastRegister() before it registers again.
      std::lock_guard lk(mu_);
      last_register_ = *req;
    }
    resp->set_controller_id(11);
    resp->set_subscription_id(12);
    return finish(ctx, grpc::Status::OK);
  }
  grpc::ServerUnaryReactor* ControllerGet(grpc::CallbackServerContext* ctx, const api::ControllerAPI::Get::Request*,
                                          api::ControllerAPI::Get::Response*) override {
    // The response is left untouched, so the client receives the defaults: an empty type and zero
    // ids.
    return finish(ctx, grpc::Status::OK);
  }
  grpc::ServerUnaryReactor* GetControllerUrl(grpc::CallbackServerContext* ctx, const api::ControllerAPI::GetUrl::Request*,
                                             api::ControllerAPI::GetUrl::Response*) override {
    return finish(ctx, grpc::Status(grpc::StatusCode::NOT_FOUND, "no such resource"));
  }

 private:
  static grpc::ServerUnaryReactor* finish(grpc::CallbackServerContext* ctx, const grpc::Status& st) {
    auto* r = ctx->DefaultReactor();
    r->Finish(st);
    return r;
  }

  // Answers a read in one of three ways: with the status set by AnswerReads, by holding the call
  // while the queue is empty, or with up to max notifications. Entries are copied and stay queued,
  // so the same one is delivered again until it is acknowledged. With three queued, max 1 gives
  // the first each time and max 0 gives all three.
  grpc::ServerUnaryReactor* read(grpc::CallbackServerContext* ctx, uint32_t max,
                                 google::protobuf::RepeatedPtrField<api::Notification>* out) {
    std::unique_lock lk(mu_);
    // Recorded ahead of the branches, so reads that fail or are held are listed too.
    max_asked_.push_back(max);
    if (read_status_) return finish(ctx, *read_status_);
    if (queue_.empty()) {
      // Raised under the lock and announced before the reactor exists. A test that wakes up and
      // cancels at once is still served, since gRPC reports a cancellation to a reactor that is
      // returned after it.
      ++held_;
      cv_.notify_all();
      return new HeldRead();
    }
    const size_t n = max == 0 ? queue_.size() : std::min<size_t>(max, queue_.size());
    for (size_t i = 0; i < n; ++i) *out->Add() = queue_[i];
    lk.unlock();
    return finish(ctx, grpc::Status::OK);
  }

  // Records each transaction message and answers it. Acknowledgements and subscription operations
  // are answered here; the rest, opening and committing included, goes to the default script. The
  // returned step holds the answers and no closing status.
  pt::ScriptStep step(const pt::ClientMessage& m) {
    std::lock_guard lk(mu_);
    requests_.push_back(m);
    pt::ServerMessage answer;
    // Carries the request's own id back, so that the answer can be matched to its request.
    answer.set_request_id(m.request_id());
    switch (m.request_case()) {
      case pt::ClientMessage::kTxOpen:
        // Notes the name and then falls through to the default script, which supplies the answer
        // to the opening.
        tx_names_.push_back(m.tx_open().name());
        break;
      case pt::ClientMessage::kNotificationAck:
        // Takes effect when the message arrives, not at the commit, so a transaction that fails
        // later has still emptied the queue. The match is by event id alone; event ids must
        // therefore differ between the notifications queued together.
        std::erase_if(queue_, [&](const api::Notification& n) { return n.event_id() == m.notification_ack().event_id(); });
        answer.mutable_notification_ack();
        return {{answer}, std::nullopt};
      case pt::ClientMessage::kSubscriptionCreate:
        // Built from the request id, so that two creations in one transaction get different ids.
        // Filters start from 200 instead of 100 and ignore ZeroIDs().
        answer.mutable_subscription_create()->set_subscription_id(zero_ids_ ? 0 : 100 + m.request_id());
        return {{answer}, std::nullopt};
      case pt::ClientMessage::kSubscriptionCreateFilter:
        answer.mutable_subscription_create_filter()->set_filter_id(200 + m.request_id());
        return {{answer}, std::nullopt};
      case pt::ClientMessage::kSubscriptionAttachFilter:
        answer.mutable_subscription_attach_filter();
        return {{answer}, std::nullopt};
      case pt::ClientMessage::kSubscriptionDetachFilter:
        answer.mutable_subscription_detach_filter();
        return {{answer}, std::nullopt};
      default:
        break;
    }
    return pt::DefaultScript(m);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<api::Notification> queue_;            // guarded by mu_
  std::optional<grpc::Status> read_status_;        // guarded by mu_
  int held_ = 0;                                   // guarded by mu_
  std::vector<uint32_t> max_asked_;                // guarded by mu_
  bool zero_ids_ = false;                          // guarded by mu_
  std::vector<std::string> tx_names_;              // guarded by mu_
  std::vector<pt::ClientMessage> requests_;        // guarded by mu_
  api::ControllerAPI::Register::Request last_register_;  // guarded by mu_
};

// Cancels on every way out of a test, so that a failed assertion never
// leaves a loop thread waiting in a read. Declare it after the thread.
struct CancelOnExit {
  kxctx::CancelFunc cancel;
  // Also runs after a test has cancelled by itself, so cancelling twice must be harmless. Locals
  // are destroyed in reverse order: declared after the thread, the guard cancels first and the
  // thread's joining destructor then finds a loop that can end.
  ~CancelOnExit() { cancel(); }
};

// Keeps the text as it is and adds ErrRetryable for kxerr::Is to find. The loop reads again after
// such an error instead of ending with it.
kxerr::Error Retryable(std::string text) { return kxerr::Mixin(kxerr::New(std::move(text)), ErrRetryable); }

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server logs to Nop, so capture_ holds the client's and the loop's records alone and the
    // tests can count them.
    srv_ = kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("notify"),
                             {kxgrpc::Options{{qxapiproto::WithPlatformServer(&platform_)}}});
    // A kxerr::Error is true when it holds an error, so EXPECT_FALSE and ASSERT_FALSE on one are
    // checks for success throughout these tests.
    ASSERT_FALSE(srv_->Start());
    Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = "notify-test";
    auto qx = ConnectDialer(logger_, cfg, srv_->Dialer());
    ASSERT_TRUE(qx.has_value()) << qx.error().Text();
    qx_ = std::move(*qx);
    // Pauses are counted, not taken.
    previous_pause_ = detail::setPauseForTest([this](std::chrono::nanoseconds d) {
      // The hook is called from whichever thread runs the loop, which in some tests is not the
      // test's own, hence the lock.
      std::lock_guard lk(pauses_mu_);
      pauses_.push_back(d);
    });
  }

  void TearDown() override {
    // The hook captures this fixture, so it has to be replaced before the fixture goes away. The
    // client is then released before the server it is connected to stops.
    detail::setPauseForTest(previous_pause_);
    qx_.reset();
    srv_->Stop({});
    EXPECT_FALSE(srv_->Wait(kxctx::Context::Background()));
    // Kept: gRPC's callback threads may still finish a last call on them.
    static auto* stopped = new std::vector<std::shared_ptr<kxgrpc::Server>>;
    stopped->push_back(std::move(srv_));
  }

  // Leaves the limits and the batch size at 0, so the loop runs with its defaults: batches of 1,
  // 10 retries and 1000 conflicts. Tests change single fields afterwards.
  NotificationsLoopConfig LoopConfig(processNotificationFn fn) {
    NotificationsLoopConfig cfg;
    cfg.Logger = logger_;
    cfg.SubscriptionID = kSubscription;
    cfg.ProcessNotificationFn = std::move(fn);
    return cfg;
  }

  // The give-up body of these tests: records the message and acknowledges.
  detail::failResourceActionFn RecordingGiveUp() {
    return [this](Tx& tx, const Notification& n, const std::string& message) {
      // One entry is added per attempt of the transaction, so a size of 1 in a test also shows
      // that the body ran once.
      give_ups_.push_back(message);
      // Takes the notification out of the platform's queue. Without it the next read would return
      // the same notification and TriesUntilGivenUp would not see a held read.
      tx.AckNotification(n.SubscriptionID, n.EventID);
      return kxerr::Error();
    };
  }

  // Acknowledges in a transaction of its own, under the background context. A handler can
  // therefore cancel the loop first and still acknowledge.
  kxerr::Error Ack(const Notification& n) { return qx_->AckNotification(kxctx::Context::Background(), n, "handle"); }

  // Runs the loop over one notification whose handling fails on every try
  // with what fail(try) returns, until the queue is empty and the next read
  // waits (the notification given up); how many tries there were.
  int TriesUntilGivenUp(const std::function<kxerr::Error(int)>& fail) {
    platform_.Push(1, 0x21);
    auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
    int calls = 0;
    auto cfg =
        LoopConfig([&](const kxctx::Context&, const Notification&) { return fail(++calls); });
    std::jthread loop([&, cfg] {
      EXPECT_FALSE(detail::listenForNotifications(*qx_, ctx, cfg, RecordingGiveUp())());
    });
    CancelOnExit guard{cancel};
    // A read is held when the queue is empty, and here the give-up body is what empties it. The
    // wait therefore ends after the last try, not between two tries.
    EXPECT_TRUE(platform_.WaitHeld(1));
    cancel();
    // The join comes before calls is returned: the loop's thread writes the counter without a
    // lock.
    loop.join();
    return calls;
  }

  // Declared ahead of logger_, which is initialized from it. The order of the members below
  // matters as well: they are destroyed in reverse, so platform_, which the server holds by
  // pointer, outlives srv_ and qx_.
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> capture_ = kxlog::NewCaptureLogger();
  kxlog::Logger logger_ = capture_.first;
  NotifyPlatform platform_;
  std::shared_ptr<kxgrpc::Server> srv_;
  std::unique_ptr<Qx> qx_;
  detail::PauseFn previous_pause_;
  std::mutex pauses_mu_;
  std::vector<std::chrono::nanoseconds> pauses_;  // guarded by pauses_mu_
  // Has no lock: the loop's thread writes it, and the tests read it once the loop has returned or
  // its thread has been joined.
  std::vector<std::string> give_ups_;
};

TEST_F(NotifyTest, HandsNotificationsOverInQueueOrderAndEndsQuietlyOnCancel) {
  for (uint64_t e = 1; e <= 3; ++e) platform_.Push(e, 0x10 + e);
  auto cancellable = kxctx::WithCancel(kxctx::Context::Background());
  kxctx::Context ctx = cancellable.first;
  kxctx::CancelFunc cancel = cancellable.second;
  std::vector<uint64_t> handled;
  auto cfg = LoopConfig([&](const kxctx::Context&, const Notification& n) {
    handled.push_back(n.EventID);
    EXPECT_EQ(n.ResourceType.Name, "t");
    EXPECT_EQ(n.ShortString(), "RCreate");
    if (auto err = Ack(n)) return err;
    // Cancelled from inside the handler after the last acknowledgement. Otherwise the next read
    // would be held on the empty queue and this thread, which runs the loop itself, would not
    // return.
    if (handled.size() == 3) cancel();
    return kxerr::Error();
  });
  EXPECT_FALSE(detail::listenForNotifications(*qx_, ctx, cfg, RecordingGiveUp())());
  EXPECT_EQ(handled, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(platform_.Queued(), 0u);
  EXPECT_EQ(capture_.second->WithMessage("notification handled").size(), 3u);
  // Cancelled between reads, the loop writes "canceled" with one l; cancelled during a read it
  // writes "cancelled" with two, as a later test expects. The messages are matched as spelt.
  EXPECT_EQ(capture_.second->WithMessage("loop context canceled").size(), 1u);
  auto handledRecords = capture_.second->WithMessage("notification handled");
  ASSERT_FALSE(handledRecords.empty());
  // The path joins the span path of the pushed notification, "//parent" without its slashes, with
  // the short form of its events.
  EXPECT_EQ(handledRecords[0].Text("spanPath"), "parent/RCreate");
  EXPECT_EQ(handledRecords[0].Text("notification"), "Notification:sID=0x5,evID=0x1,rID=NG:0x11,events=[ResourceCreated]");
  for (uint32_t max : platform_.MaxAsked()) EXPECT_EQ(max, 1u);  // BatchSize 0 reads one at a time
}

// A handling that fails on its acknowledgement because another handling of
// the same notification acknowledged it first leaves the loop running; a
// failure while the notification is still queued ends it.
TEST_F(NotifyTest, AFailureOfANotificationAcknowledgedMeanwhilePassesItOver) {
  for (uint64_t e = 1; e <= 3; ++e) platform_.Push(e, 0x10 + e);
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  std::vector<uint64_t> handled;
  const kxerr::Error secondAck = kxerr::New("cannot ack notification: a key is not found");
  auto cfg = LoopConfig([&](const kxctx::Context&, const Notification& n) -> kxerr::Error {
    handled.push_back(n.EventID);
    if (n.EventID == 1) {
      // The first handling's commit, and then this one's failure.
      if (auto err = Ack(n)) return err;
      return secondAck;
    }
    // The same error without an acknowledgement: event 3 is still queued and the error is not
    // retryable, so the loop ends and returns it unchanged.
    if (n.EventID == 3) return secondAck;
    return Ack(n);
  });
  kxerr::Error err = detail::listenForNotifications(*qx_, ctx, cfg, RecordingGiveUp())();
  EXPECT_EQ(err, secondAck) << err.Text();
  EXPECT_EQ(handled, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(platform_.Queued(), 1u) << "the one still queued";
  EXPECT_EQ(capture_.second->WithMessage("notification was acknowledged by another handling").size(), 1u);
  cancel();
}

// A handling that outran its time limit, its notification still queued,
// goes round again: the loop, and the controller it serves, go on.
TEST_F(NotifyTest, AHandlingThatRanOutOfTimeIsTriedAgain) {
  platform_.Push(1, 0x21);
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  // Carries DeadlineExceeded but not ErrRetryable, so this checks that the time limit alone is
  // enough for another try.
  const kxerr::Error late = kxerr::Mixin(
      kxerr::New("failed to read response '10' from platform: stream was closed: rpc error: "
                 "code = DeadlineExceeded desc = Deadline Exceeded"),
      kxctx::DeadlineExceeded);
  std::vector<uint64_t> handled;
  auto cfg = LoopConfig([&](const kxctx::Context&, const Notification& n) -> kxerr::Error {
    handled.push_back(n.EventID);
    if (handled.size() == 1) return late;
    // Cancelled before the acknowledgement, which still goes through because Ack does not use the
    // loop's context. The loop then ends without error.
    cancel();
    return Ack(n);
  });
  EXPECT_FALSE(detail::listenForNotifications(*qx_, ctx, cfg, RecordingGiveUp())());
  EXPECT_EQ(handled, (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(platform_.Queued(), 0u);
  EXPECT_TRUE(give_ups_.empty());
}

TEST_F(NotifyTest, AHandlersContextOutlivesTheLoopsByTheGraceTimeout) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds grace;
    bool alive_after_stop;
  };
  std::vector<Case> cases = {
      {"no grace: ends with the loop", std::chrono::nanoseconds(0), false},
      {"grace: still running", std::chrono::seconds(30), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Push(1, 0x51);
    auto cancellable = kxctx::WithCancel(kxctx::Context::Background());
    kxctx::Context ctx = cancellable.first;
    kxctx::CancelFunc cancel = cancellable.second;
    // Stays empty if the handler is not called, and an empty optional equals neither true nor
    // false, so such a run fails the check.
    std::optional<bool> alive;
    auto cfg = LoopConfig([&](const kxctx::Context& hctx, const Notification& n) {
      cancel();
      // Looked at directly after the cancellation. With no grace the handler's context must be
      // done by the time cancel() returns; with 30 seconds it must still be running.
      alive = !hctx.Done();
      return Ack(n);
    });
    cfg.GracefulShutdownTimeout = c.grace;
    EXPECT_FALSE(detail::listenForNotifications(*qx_, ctx, cfg, RecordingGiveUp())());
    EXPECT_EQ(alive, c.alive_after_stop);
  }
}

TEST_F(NotifyTest, AnUnconvertibleNotificationFailsTheWholeRead) {
  platform_.Push(1, 0x61);
  platform_.PushBroken();
  // Asking with 0 returns the whole queue, so the good notification and the broken one arrive in
  // one answer. The good one is not handed out either: the result is an error, not a shorter list.
  auto got = qx_->NotificationsGet(kxctx::Context::Background(), kSubscription, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(std::string(got.error().Text()).rfind("cannot convert notification from API, \"", 0), 0u)
      << got.error().Text();
  EXPECT_NE(std::string(got.error().Text()).find("\": resource ID '0x0' can't be equal to zero"), std::string::npos)
      << got.error().Text();
}

TEST_F(NotifyTest, ARetryableHandlerIsCalledElevenTimesThenTheNotificationIsGivenUp) {
  // With the default limit of 10 the handler runs 11 times, while the message below reports 12
  // attempts: reads are counted, and the twelfth exceeds the limit without reaching the handler.
  EXPECT_EQ(TriesUntilGivenUp([](int) { return Retryable("try later"); }), 11);
  ASSERT_EQ(give_ups_.size(), 1u);
  EXPECT_EQ(give_ups_[0], "max attempts for notification '0x5:0x1' reached: '12' (conflicts '0'), last error: try later");
  auto names = platform_.TxNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "NotificationProcessingMaxAttempts"), names.end());
  EXPECT_EQ(platform_.Queued(), 0u);
}

// A handling that runs out of time on every try is given up on at the
// limit of tries; the tries that fail the same way again write no record
// each (their texts differ only in where the limit struck).
TEST_F(NotifyTest, ATimeoutRepeatedOnEveryTryIsReportedOnce) {
  // The texts differ from try to try ('1000', '2000' and so on), so the single record expected
  // below shows that repeats are not recognized by comparing whole texts.
  EXPECT_EQ(TriesUntilGivenUp([](int n) {
              return kxerr::Mixin(
                  kxerr::Newf("failed to read response '{}' from platform: stream was closed: rpc "
                              "error: code = DeadlineExceeded desc = Deadline Exceeded",
                              1000 * n),
                  kxctx::DeadlineExceeded);
            }),
            11);
  ASSERT_EQ(give_ups_.size(), 1u);
  EXPECT_EQ(capture_.second->WithMessage("failed to process notification").size(), 1u);
}

TEST_F(NotifyTest, WithoutFailureMarkingTheLoopEndsWithTheMaxAttemptsError) {
  platform_.Push(1, 0x21);
  int calls = 0;
  auto cfg = LoopConfig([&](const kxctx::Context&, const Notification&) {
    ++calls;
    return Retryable("try later");
  });
  cfg.FailResourceOnLimit = false;
  // Runs under a context that is not cancelled, so the loop has to end by itself at the limit. The
  // notification stays queued because no give-up transaction acknowledges it.
  kxerr::Error err = detail::listenForNotifications(*qx_, kxctx::Context::Background(), cfg, RecordingGiveUp())();
  EXPECT_EQ(err.Text(), "max attempts for notification '0x5:0x1' reached: '12' (conflicts '0'), last error: try later");
  // The final error keeps the kind of the last failure, so the caller can still see that it was
  // retryable.
  EXPECT_TRUE(kxerr::Is(err, ErrRetryable));
  EXPECT_EQ(calls, 11);
  EXPECT_TRUE(give_ups_.empty());
  EXPECT_EQ(platform_.Queued(), 1u);
  auto stopped = capture_.second->WithMessage("stopped listening for notifications");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].Text("error"), err.Text());
}

// All cases read [1, 2, 3] first and event 1 conflicts. Strict drops 2 and 3 and reads all three
// again: 1, 1, 2, 3. Resource skips 2, handles 3 and then reads [1, 2]: 1, 3, 1, 2. Unordered
// handles 2 and 3 and then reads [1]: 1, 2, 3, 1.
TEST_F(NotifyTest, OrderingModesDecideWhatAConflictDoesToTheRestOfTheBatch) {
  struct Case {
    std::string name;
    orderingMode mode;
    std::vector<uint64_t> handled;
  };
  // Events 1 and 2 are of one resource, 3 of another; the first call of
  // event 1 conflicts.
  std::vector<Case> cases = {
      {"strict drops the rest of the batch", OrderingModeStrict, {1, 1, 2, 3}},
      {"resource skips the same resource", OrderingModeResource, {1, 3, 1, 2}},
      {"unordered handles the rest", OrderingModeUnordered, {1, 2, 3, 1}},
      {"other values act as unordered", static_cast<orderingMode>(7), {1, 2, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Push(1, 0x31);
    platform_.Push(2, 0x31);
    platform_.Push(3, 0x32);
    auto cancellable = kxctx::WithCancel(kxctx::Context::Background());
    kxctx::Context ctx = cancellable.first;
    kxctx::CancelFunc cancel = cancellable.second;
    std::vector<uint64_t> handled;
    bool conflicted = false;
    auto cfg = LoopConfig([&](const kxctx::Context&, const Notification& n) {
      handled.push_back(n.EventID);
      // The flag makes only the first call for event 1 conflict; the second handles it, so each
      // case finishes with an empty queue for the next one.
      if (n.EventID == 1 && !conflicted) {
        conflicted = true;
        return ErrCommitConflict;
      }
      if (auto err = Ack(n)) return err;
      if (platform_.Queued() == 0) cancel();
      return kxerr::Error();
    });
    cfg.OrderingMode = c.mode;
    // Needed for the modes to differ: with the default of 1 there would be no rest of the batch to
    // drop, skip or handle.
    cfg.BatchSize = 3;
    EXPECT_FALSE(detail::listenForNotifications(*qx_, ctx, cfg, RecordingGiveUp())());
    EXPECT_EQ(handled, c.handled);
  }
  std::lock_guard lk(pauses_mu_);
  ASSERT_EQ(pauses_.size(), cases.size());  // one back-off pause per conflict
  // RetryDelay is 0 here, so these pauses come from the conflicts themselves and not from the
  // configured retry delay.
  for (auto d : pauses_) EXPECT_GT(d, std::chrono::milliseconds(15));
}

TEST_F(NotifyTest, AThousandConflictsEndTheLoop) {
  platform_.Push(1, 0x41);
  int calls = 0;
  auto cfg = LoopConfig([&](const kxctx::Context&, const Notification&) {
    ++calls;
    return ErrCommitConflict;
  });
  // The thousand pauses go to the hook and take no time, which keeps this test short.
  kxerr::Error err = detail::listenForNotifications(*qx_, kxctx::Context::Background(), cfg, RecordingGiveUp())();
  EXPECT_EQ(err.Text(),
            "conflict safety limit for notification '0x5:0x1' reached: '1000' (attempts '1'), last error: "
            "conflicted commit occurred");
  EXPECT_TRUE(kxerr::Is(err, ErrCommitConflict));
  EXPECT_EQ(calls, 1000);
  // The conflict limit ends the loop even though FailResourceOnLimit is at its default of true;
  // marking the resource belongs to the retry limit.
  EXPECT_TRUE(give_ups_.empty());
}

TEST_F(NotifyTest, CancelDuringAReadEndsTheLoopWithoutError) {
  auto cancellable = kxctx::WithCancel(kxctx::Context::Background());
  kxctx::Context ctx = cancellable.first;
  kxctx::CancelFunc cancel = cancellable.second;
  auto cfg = LoopConfig([](const kxctx::Context&, const Notification&) { return kxerr::Error(); });
  // Starts as an error, so the check for success below also proves that the loop returned and
  // assigned its result. It is read after the join, as the thread writes it.
  kxerr::Error result = kxerr::New("not run");
  std::jthread loop([&, cfg] { result = detail::listenForNotifications(*qx_, ctx, cfg, RecordingGiveUp())(); });
  CancelOnExit guard{cancel};
  ASSERT_TRUE(platform_.WaitHeld(1));
  cancel();
  loop.join();
  EXPECT_FALSE(result) << result.Text();
  auto stopped = capture_.second->WithMessage("stopped listening for notifications");
  ASSERT_EQ(stopped.size(), 1u);
  // A stop by the caller is logged without an error field at all, not with an empty one.
  EXPECT_EQ(stopped[0].Find("error"), nullptr);
  EXPECT_EQ(capture_.second->WithMessage("loop context cancelled").size(), 1u);
}

TEST_F(NotifyTest, AReadCancelledByTheServerWhileTheLoopRunsIsAnError) {
  platform_.AnswerReads(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled by a proxy"));
  auto cfg = LoopConfig([](const kxctx::Context&, const Notification&) { return kxerr::Error(); });
  // The caller's context is not cancelled, so the same gRPC status that means a quiet end in the
  // test before has to come back as an error here.
  kxerr::Error err = detail::listenForNotifications(*qx_, kxctx::Context::Background(), cfg, RecordingGiveUp())();
  ASSERT_TRUE(err);
  EXPECT_EQ(std::string(err.Text()).rfind("notifications read cancelled while the loop runs: cannot get notifications "
                                          "of subscription '0x5': ",
                                          0),
            0u)
      << err.Text();
  EXPECT_FALSE(kxerr::Is(err, kxctx::Canceled)) << "not the caller's own stop";
  // The status stays: a controller tells by it that its core went away.
  EXPECT_EQ(kxgrpc::Code(err), grpc::StatusCode::CANCELLED);
  auto failed = capture_.second->WithMessage("failed to read notification from platform");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, kxlog::Level::kError);
}

TEST_F(NotifyTest, ADeletedSubscriptionEndsTheLoop) {
  platform_.AnswerReads(grpc::Status(grpc::StatusCode::NOT_FOUND, "subscription 5 not found"));
  auto cfg = LoopConfig([](const kxctx::Context&, const Notification&) { return kxerr::Error(); });
  kxerr::Error err = detail::listenForNotifications(*qx_, kxctx::Context::Background(), cfg, RecordingGiveUp())();
  // The NOT_FOUND status of the read is turned into this error, and its text does not carry the
  // server's message.
  EXPECT_TRUE(kxerr::Is(err, ErrSubcriptionDoesNotExist));
  EXPECT_EQ(err.Text(), "subscription does not exist");
  EXPECT_EQ(capture_.second->WithMessage("subscription was deleted").size(), 1u);
}

TEST_F(NotifyTest, ControllerNotificationsCancelledOnlyByTheCallerAreAnEmptyList) {
  platform_.AnswerReads(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled by a proxy"));
  auto got = qx_->GetControllerNotifications(kxctx::Context::Background(), "ctl", 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(std::string(got.error().Text()).rfind("cannot get controller notifications: ", 0), 0u)
      << got.error().Text();
  EXPECT_EQ(kxgrpc::Code(got.error()), grpc::StatusCode::CANCELLED);

  auto cancellable = kxctx::WithCancel(kxctx::Context::Background());
  kxctx::Context ctx = cancellable.first;
  kxctx::CancelFunc cancel = cancellable.second;
  cancel();
  // The platform still answers CANCELLED as before; the difference is the caller's own cancelled
  // context, which turns the failure into an empty list.
  auto empty = qx_->GetControllerNotifications(ctx, "ctl", 1);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
}

TEST_F(NotifyTest, NotificationsGetReportsTheCallersCancellation) {
  auto cancellable = kxctx::WithCancel(kxctx::Context::Background());
  kxctx::Context ctx = cancellable.first;
  kxctx::CancelFunc cancel = cancellable.second;
  cancel();
  // Unlike GetControllerNotifications, this call returns the caller's cancellation as an error,
  // which lets the loop tell a stop from an empty read.
  auto got = qx_->NotificationsGet(ctx, kSubscription, 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(kxerr::Is(got.error(), kxctx::Canceled));
}

TEST_F(NotifyTest, SubscriptionOperationsSendTheirRequestsAndCheckTheAnswers) {
  auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "subs", .writable = true});
  ASSERT_TRUE(tx.has_value());
  ResourceID sub = (*tx)->CreateSubscription({.blocking = true});
  NotificationFilter filter;
  // Assigns the ResourceFilter part alone, so the event and payload members of the notification
  // filter keep their values.
  static_cast<ResourceFilter&>(filter) = ResourceID(0x77).Filter();
  filter.Payload["k"] = "v";
  ResourceID flt = (*tx)->CreateNotificationFilter(filter);
  (*tx)->AttachFilter(sub, "f", flt);
  (*tx)->DetachFilter(sub, "f");
  (*tx)->AckNotification(kSubscription, 9);
  // The ids handed out are local ones, numbered in order of creation. The requests below carry
  // these same ids, so later operations can refer to a subscription or filter before the platform
  // has answered.
  EXPECT_EQ(sub, newLocalID(1));
  EXPECT_EQ(flt, newLocalID(2));
  EXPECT_FALSE((*tx)->Commit());

  // Taken after the commit has returned, when the platform has received the whole transaction. The
  // index follows the order of the calls, with the opening at 0.
  std::vector<pt::ClientMessage> reqs = platform_.Requests();
  ASSERT_EQ(reqs.size(), 7u);  // open, five operations, commit
  EXPECT_EQ(reqs[1].subscription_create().id(), sub.Uint64());
  EXPECT_TRUE(reqs[1].subscription_create().blocking());
  EXPECT_FALSE(reqs[1].subscription_create().gc());
  EXPECT_EQ(reqs[2].subscription_create_filter().id(), flt.Uint64());
  EXPECT_EQ(reqs[2].subscription_create_filter().filter().resource_id(), 0x77u);
  // Checks that the field is present in the message; the filter above did not set All.
  EXPECT_TRUE(reqs[2].subscription_create_filter().filter().event_filter().has_all());
  EXPECT_EQ(reqs[2].subscription_create_filter().filter().payload().values().at("k"), "v");
  EXPECT_EQ(reqs[3].subscription_attach_filter().subscription_id(), sub.Uint64());
  EXPECT_EQ(reqs[3].subscription_attach_filter().filter_name(), "f");
  EXPECT_EQ(reqs[3].subscription_attach_filter().filter_id(), flt.Uint64());
  EXPECT_EQ(reqs[4].subscription_detach_filter().filter_name(), "f");
  EXPECT_EQ(reqs[5].notification_ack().subscription_id(), kSubscription);
  EXPECT_EQ(reqs[5].notification_ack().event_id(), 9u);
}

TEST_F(NotifyTest, AZeroSubscriptionIDInTheAnswerFailsTheTransaction) {
  platform_.ZeroIDs();
  auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "subs", .writable = true});
  ASSERT_TRUE(tx.has_value());
  (*tx)->CreateSubscription({.gc = true});
  // CreateSubscription returns its local id without an error, so a bad answer from the platform
  // first shows when the transaction is committed.
  kxerr::Error err = (*tx)->Commit();
  ASSERT_TRUE(err);
  EXPECT_NE(std::string(err.Text()).find("resource ID '0x0' can't be equal to zero"), std::string::npos) << err.Text();
}

TEST_F(NotifyTest, ControllerCallsSendFiltersAndSchemasInOrderAndWrapTheirErrors) {
  NotificationFilter byType;
  static_cast<ResourceFilter&>(byType) = ResourceType{"t", "1"}.Filter();
  byType.All = true;
  // The fields are given as "z" before "a" so that sorting by name would be noticed: the request
  // must keep the order of the caller, for schemas and fields alike.
  auto reg = qx_->ControllerRegister(
      kxctx::Context::Background(), "ctl", {{"f", byType}},
      {NewResourceSchema({"a", "1"}, {NewFieldSchema(FieldTypeOutput, "z"), NewFieldSchema(FieldTypeInput, "a")}),
       NewResourceSchema({"b", "2"}, {})});
  ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  EXPECT_EQ(reg->controller_id, 11u);
  EXPECT_EQ(reg->subscription_id, 12u);
  auto req = platform_.LastRegister();
  EXPECT_EQ(req.controller_type(), "ctl");
  EXPECT_EQ(req.filters().at("f").resource_type().name(), "t");
  EXPECT_TRUE(req.filters().at("f").event_filter().all());
  ASSERT_EQ(req.resource_schemas_size(), 2);
  EXPECT_EQ(req.resource_schemas(0).type().name(), "a");
  ASSERT_EQ(req.resource_schemas(0).fields_size(), 2);
  EXPECT_EQ(req.resource_schemas(0).fields(0).name(), "z");
  EXPECT_EQ(req.resource_schemas(0).fields(0).type(), FieldTypeOutput.Value());
  EXPECT_EQ(req.resource_schemas(0).fields(1).name(), "a");
  EXPECT_EQ(req.resource_schemas(1).type().version(), "2");

  // Empty filters and schemas are accepted, and the request that arrives replaces the earlier one.
  ASSERT_TRUE(qx_->ControllerRegister(kxctx::Context::Background(), "none", {}, {}).has_value());
  EXPECT_TRUE(platform_.LastRegister().filters().empty());

  auto info = qx_->GetControllerInfo(kxctx::Context::Background(), "ctl");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Type, "");
  EXPECT_EQ(info->ID, 0u);
  EXPECT_EQ(info->SubscriptionID, 0u);

  // The platform answers NOT_FOUND, which has to surface as ErrResourceDoesNotExist under a text
  // that names both the resource and the alias.
  auto url = qx_->GetControllerURL(kxctx::Context::Background(), "alias", ResourceID(0x1A));
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().Text(),
            R"(cannot get controller url for ResourceInfo "NG:0x1A" by alias "alias": cannot get ResourceInfo )"
            R"("NG:0x1A": resource does not exist)");
  EXPECT_TRUE(kxerr::Is(url.error(), ErrResourceDoesNotExist));

  struct Case {
    std::string name;
    kxerr::Error err;
    std::string head;
  };
  auto ctx = kxctx::Context::Background();
  // NotifyPlatform does not answer these calls, and they must fail for .error() to be valid. A
  // call that the platform starts to answer has to leave this table. The two feature calls return
  // the plain gRPC text, while the others put their own prefix in front.
  std::vector<Case> cases = {
      {"create", qx_->ControllerCreate(ctx, "ctl").error(), "cannot create controller: "},
      {"exists", qx_->ControllerExists(ctx, "ctl").error(), "cannot check controller existence: "},
      {"update", qx_->ControllerUpdate(ctx, "ctl", {}, {}), "cannot update controller filters and schemas: "},
      {"deregister", qx_->ControllerDeregister(ctx, "ctl"), "cannot deregister controller: "},
      {"write aliases", qx_->WriteControllerAliasesAndURLs(ctx, "ctl", {{"a", "u"}}),
       "cannot write controller aliases and URLs: "},
      {"remove aliases", qx_->RemoveControllerAliasesAndURLs(ctx, "ctl"), "cannot remove controller aliases and URLs: "},
      {"set features", qx_->ControllerSetFeatures(ctx, {}),
       "rpc error: code = Unimplemented desc = method ControllerSetFeatures not implemented"},
      {"clear features", qx_->ControllerClearFeatures(ctx, "ctl"),
       "rpc error: code = Unimplemented desc = method ControllerClearFeatures not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(c.err.Text()).rfind(c.head, 0), 0u) << c.err.Text();
    // The prefix must not hide the status: the code is still found in the wrapped error.
    EXPECT_EQ(kxgrpc::Code(c.err), grpc::StatusCode::UNIMPLEMENTED);
  }
}

}  // namespace
}  // namespace orvane::qxapi
