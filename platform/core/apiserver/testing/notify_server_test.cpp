// The notification operations and the loop against the real API server on a
// real core. Until the server serves subscriptions these cases skip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/core/apiserver/server.h"
#include "platform/core/apiserver/staging.h"
#include "platform/core/apiserver/testing/real_core.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/notify_loop.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxgrpc/server.h"
#include "util/kxgrpc/status.h"
#include "util/kxlog/capture.h"
#include "util/kxnet/kxnet.h"
#include "util/kxtesting/wait.h"

namespace orvane::qxapi {
namespace {

const ResourceType kLoopType{"test/loop", "1"};

class NotifyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(real_.Open());
    // One transaction stages at most 1 MiB: a few hundred operations.
    core::apiserver::Options options;
    options.staged_bytes =
        std::make_shared<core::apiserver::StagedBytes>(core::apiserver::StagingLimits{.per_tx = 1 << 20});
    api_ = std::make_unique<core::apiserver::Server>(kxlog::Nop(), real_.core.get(), std::move(options));
    grpc_ = kxgrpc::NewServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"),
                              {kxgrpc::Options{{qxapiproto::WithPlatformServer(api_.get())}}});
    if (kxerr::Error err = grpc_->Start()) FAIL() << err.Text();
    Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = "notify-server-test";
    qx_ = NewQx(logger_, cfg, grpc_->InProcessChannel());
  }

  void TearDown() override {
    qx_.reset();
    if (grpc_) {
      grpc_->Stop({});
      (void)grpc_->Wait(kxctx::Context::Background());
    }
    if (api_) api_->Wait();
    real_.Close();
  }

  // A subscription with a filter on kLoopType's creations; skips the test
  // while the server answers subscription requests as unimplemented.
  uint64_t Subscribe() {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "subscribe", .writable = true});
    EXPECT_TRUE(tx.has_value());
    if (!tx) return 0;
    ResourceID sub = (*tx)->CreateSubscription({});
    NotificationFilter f;
    static_cast<ResourceFilter&>(f) = kLoopType.Filter();
    f.ResourceCreated = true;
    ResourceID flt = (*tx)->CreateNotificationFilter(f);
    (*tx)->AttachFilter(sub, "loop", flt);
    kxerr::Error err = (*tx)->Commit();
    if (kxgrpc::Code(err) == grpc::StatusCode::UNIMPLEMENTED) {
      unimplemented_ = true;
      return 0;
    }
    EXPECT_FALSE(err) << err.Text();
    auto id = (*tx)->localRecord(sub)->wait();
    EXPECT_TRUE(id);
    return id.value_or(ResourceID()).Uint64();
  }

  // Commits n structural resources of kLoopType; their ids in order.
  std::vector<uint64_t> CreateResources(int n) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "create", .writable = true});
    EXPECT_TRUE(tx.has_value());
    std::vector<std::shared_ptr<asyncResult<ResourceID>>> slots;
    for (int i = 0; i < n; ++i) {
      auto slot = std::make_shared<asyncResult<ResourceID>>(
          [](const ServerMessage* m, kxerr::Error err) -> kx::Result<ResourceID> {
            if (err) return kx::Err(err);
            if (m == nullptr) return ResourceID();
            return ResourceID(m->resource_create_struct().resource_id());
          });
      ClientMessage req;
      auto* c = req.mutable_resource_create_struct();
      c->set_id((*tx)->setAsyncRecord(false, slot).Uint64());
      *c->mutable_type() = kLoopType.ToProto();
      (*tx)->sendWithSettable(std::move(req), slot);
      slots.push_back(slot);
    }
    EXPECT_FALSE((*tx)->Commit());
    std::vector<uint64_t> ids;
    for (auto& s : slots) ids.push_back(s->wait().value_or(ResourceID()).Uint64());
    return ids;
  }

  // A committed root of kLoopType: a structural resource that nothing
  // holds would be gone after its commit.
  ResourceID CreateRoot() {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "create", .writable = true});
    EXPECT_TRUE(tx.has_value());
    if (!tx) return ResourceID();
    const ResourceID local = (*tx)->CreateRoot(kLoopType);
    EXPECT_FALSE((*tx)->Commit());
    auto id = (*tx)->localRecord(local)->wait();
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(ResourceID());
  }

  // The resource as committed once it carries an error; else none.
  std::optional<StructuralResource> Errored(ResourceID rid) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "check"});
    if (!tx) return std::nullopt;
    auto r = (*tx)->GetStruct(rid, true);
    if (!r || !r->HasErrors()) return std::nullopt;
    return std::move(*r);
  }

  // Runs the loop of cfg until rid carries an error (or the wait ends),
  // then stops it: the resource as it was then, and the loop's result.
  struct LoopRun {
    std::optional<StructuralResource> errored;
    kxerr::Error result = kxerr::New("not run");
  };
  LoopRun RunUntilErrored(const NotificationsLoopConfig& cfg, ResourceID rid) {
    auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
    LoopRun out;
    std::jthread runner([&] { out.result = qx_->ListenForNotificationsSimple(ctx, cfg)(); });
    (void)kxtesting::WaitUntil("the resource's error", [&] { return (out.errored = Errored(rid)).has_value(); });
    cancel();
    runner.join();
    return out;
  }

  core::apiserver::testing::RealCore real_;
  std::unique_ptr<core::apiserver::Server> api_;
  std::shared_ptr<kxgrpc::Server> grpc_;
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> capture_ = kxlog::NewCaptureLogger();
  kxlog::Logger logger_ = capture_.first;
  std::unique_ptr<Qx> qx_;
  bool unimplemented_ = false;
};

TEST_F(NotifyServerTest, TheLoopHandsNotificationsOverInOrderAndACancelDuringAReadEndsIt) {
  const uint64_t sub = Subscribe();
  if (unimplemented_) GTEST_SKIP() << "the API server does not serve subscriptions yet";
  ASSERT_NE(sub, 0u);
  // One commit each: the events of a single commit carry no order among its
  // creations.
  std::vector<uint64_t> created;
  for (int i = 0; i < 3; i++) created.push_back(CreateResources(1).at(0));

  auto cancellable = kxctx::WithCancel(kxctx::Context::Background());
  kxctx::Context ctx = cancellable.first;
  kxctx::CancelFunc cancel = cancellable.second;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> handled;  // guarded by mu
  NotificationsLoopConfig cfg;
  cfg.Logger = logger_;
  cfg.SubscriptionID = sub;
  cfg.ProcessNotificationFn = [&](const kxctx::Context& hctx,
                                  const Notification& n) -> kxerr::Error {
    if (auto err = qx_->AckNotification(hctx, n, "handle")) return err;
    std::lock_guard lk(mu);
    handled.push_back(n.ResourceID.Uint64());
    cv.notify_all();
    return {};
  };
  kxerr::Error result = kxerr::New("not run");
  // The give-up path is not reached here; its body only acknowledges.
  auto loop = detail::listenForNotifications(*qx_, ctx, cfg,
                                             [](Tx& tx, const Notification& n, const std::string&) {
                                               tx.AckNotification(n.SubscriptionID, n.EventID);
                                               return kxerr::Error();
                                             });
  std::jthread runner([&] { result = loop(); });
  // Declared after the thread: a failed assertion still ends the loop.
  struct CancelOnExit {
    kxctx::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } guard{cancel};
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return handled.size() == 3; }));
  }
  // The queue is empty now: the loop waits in its next read.
  ASSERT_TRUE(capture_.second->WaitFor(
      [](const kxlog::CapturedRecord& r) { return r.message == "notification handled"; },
      std::chrono::seconds(20)));
  cancel();
  runner.join();
  EXPECT_FALSE(result) << result.Text();
  EXPECT_EQ(handled, created);
}

// The owner stopping the loop while its give-up transaction is under way
// ends the loop as a stop: whether that commit landed or not, the loop did
// not fail.
TEST_F(NotifyServerTest, AStopDuringTheGiveUpEndsTheLoopWithoutError) {
  const uint64_t sub = Subscribe();
  if (unimplemented_) GTEST_SKIP() << "the API server does not serve subscriptions yet";
  ASSERT_NE(sub, 0u);
  ASSERT_FALSE(CreateRoot().IsEmpty());

  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  NotificationsLoopConfig cfg;
  cfg.Logger = logger_;
  cfg.SubscriptionID = sub;
  cfg.ProcessNotificationFn = [](const kxctx::Context&, const Notification&) -> kxerr::Error {
    return kxerr::Mixin(kxerr::New("try later"), ErrRetryable);
  };
  std::atomic<bool> gave_up = false;
  auto loop = detail::listenForNotifications(*qx_, ctx, cfg, [&](Tx&, const Notification&, const std::string&) {
    gave_up = true;
    cancel();
    return kxerr::New("stopped during the give-up");
  });
  const kxerr::Error result = loop();
  EXPECT_TRUE(gave_up.load());
  EXPECT_FALSE(result) << result.Text();
}

// With the defaults a handler that keeps failing retryably is given up: the
// give-up transaction acknowledges the notification, locks the resource's
// inputs and outputs and sets the max-attempts message as its error, all in
// one commit on the real server.
TEST_F(NotifyServerTest, AGivenUpNotificationIsAcknowledgedAndItsResourceLockedWithTheError) {
  const uint64_t sub = Subscribe();
  if (unimplemented_) GTEST_SKIP() << "the API server does not serve subscriptions yet";
  ASSERT_NE(sub, 0u);
  const ResourceID rid = CreateRoot();
  ASSERT_FALSE(rid.IsEmpty());

  std::atomic<int> calls = 0;
  NotificationsLoopConfig cfg;
  cfg.Logger = logger_;
  cfg.SubscriptionID = sub;
  std::optional<uint64_t> event_id;  // written by the loop's thread, read after it joined
  cfg.ProcessNotificationFn = [&](const kxctx::Context&, const Notification& n) -> kxerr::Error {
    ++calls;
    event_id = n.EventID;
    return kxerr::Mixin(kxerr::New("try later"), ErrRetryable);
  };
  // The give-up commit is seen when the resource carries its error.
  const LoopRun run = RunUntilErrored(cfg, rid);
  ASSERT_TRUE(run.errored.has_value()) << "no error set on the resource";
  const StructuralResource* r = &*run.errored;
  EXPECT_FALSE(run.result) << run.result.Text();
  EXPECT_EQ(calls.load(), 11) << "acknowledged: the notification is not handed over again";
  ASSERT_TRUE(event_id.has_value());

  auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "check"});
  ASSERT_TRUE(tx.has_value());
  EXPECT_TRUE(r->InputsLocked());
  EXPECT_TRUE(r->OutputsLocked());
  auto errID = r->GetErrorID();
  ASSERT_TRUE(errID.has_value()) << errID.error().Text();
  ASSERT_FALSE(errID->IsEmpty());
  const kxerr::Error stored = (*tx)->GetError(*errID);
  EXPECT_EQ(stored.Text(), fmt::format("max attempts for notification '0x{:X}:0x{:X}' reached: "
                                       "'12' (conflicts '0'), last error: try later",
                                       sub, *event_id));
}

// A handling that stages more than the core takes in one transaction would
// stage as much on every try: its resource gets the refusal as its error at
// once, and the loop goes on.
TEST_F(NotifyServerTest, AHandlingOverTheStagedLimitOfOneTransactionIsItsResourcesError) {
  NotificationsLoopConfig cfg;
  cfg.SubscriptionID = Subscribe();
  if (unimplemented_) GTEST_SKIP() << "the API server does not serve subscriptions yet";
  ASSERT_NE(cfg.SubscriptionID, 0u);
  cfg.Logger = logger_;
  const ResourceID rid = CreateRoot();
  ASSERT_FALSE(rid.IsEmpty());
  std::atomic<int> calls = 0;
  cfg.ProcessNotificationFn = [&](const kxctx::Context& hctx, const Notification& n) -> kxerr::Error {
    ++calls;
    auto tx = qx_->NewTx(hctx, {.name = "too-large", .writable = true});
    if (!tx) return tx.error();
    for (int i = 0; i < 400; ++i) (*tx)->ResourceKeyValueSet(n.ResourceID, fmt::format("k{}", i), "v");
    return (*tx)->Commit();
  };
  const LoopRun run = RunUntilErrored(cfg, rid);
  ASSERT_TRUE(run.errored.has_value()) << "no error set on the resource";
  EXPECT_FALSE(run.result) << run.result.Text();
  auto errID = run.errored->GetErrorID();
  ASSERT_TRUE(errID.has_value()) << errID.error().Text();
  auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "check"});
  ASSERT_TRUE(tx.has_value());
  const std::string stored((*tx)->GetError(*errID).Text());
  EXPECT_EQ(calls.load(), 1) << "tried again, staging as much";
  EXPECT_THAT(stored, ::testing::HasSubstr("cannot be handled in one transaction: "));
  EXPECT_THAT(stored, ::testing::HasSubstr("(setting core.txStagedLimit)"));
}

// Without failure marking the loop gives up by ending with the max-attempts
// error; the resource is left as it was.
TEST_F(NotifyServerTest, WithoutFailureMarkingTheLoopEndsWithTheMaxAttemptsError) {
  const uint64_t sub = Subscribe();
  if (unimplemented_) GTEST_SKIP() << "the API server does not serve subscriptions yet";
  ASSERT_NE(sub, 0u);
  const ResourceID rid = CreateRoot();
  ASSERT_FALSE(rid.IsEmpty());
  int calls = 0;
  uint64_t event_id = 0;
  NotificationsLoopConfig cfg;
  cfg.Logger = logger_;
  cfg.SubscriptionID = sub;
  cfg.FailResourceOnLimit = false;
  cfg.ProcessNotificationFn = [&](const kxctx::Context&, const Notification& n) -> kxerr::Error {
    ++calls;
    event_id = n.EventID;
    return kxerr::Mixin(kxerr::New("try later"), ErrRetryable);
  };
  const kxerr::Error result =
      qx_->ListenForNotificationsSimple(kxctx::Context::Background(), cfg)();
  EXPECT_EQ(result.Text(), fmt::format("max attempts for notification '0x{:X}:0x{:X}' reached: "
                                       "'12' (conflicts '0'), last error: try later",
                                       sub, event_id));
  EXPECT_EQ(calls, 11);
  auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "check"});
  ASSERT_TRUE(tx.has_value());
  auto r = (*tx)->GetStruct(rid, true);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->HasErrors());
}

TEST_F(NotifyServerTest, ReadingADeletedSubscriptionMatchesItsError) {
  auto got = qx_->NotificationsGet(kxctx::Context::Background(), 0x7777, 1);
  ASSERT_FALSE(got.has_value());
  if (kxgrpc::Code(got.error()) == grpc::StatusCode::UNIMPLEMENTED) {
    GTEST_SKIP() << "the API server does not serve notification reads yet";
  }
  EXPECT_TRUE(kxerr::Is(got.error(), ErrSubcriptionDoesNotExist)) << got.error().Text();
}

}  // namespace
}  // namespace orvane::qxapi
