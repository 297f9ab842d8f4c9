// The set-resource-error task against the real API server and against a
// core that refuses it; the queue adapter of simple tasks.
#include "controllers/shared/ctlsdk/tasks/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controllers/shared/ctlsdk/graph_fixture_test.h"
#include "controllers/shared/ctlsdk/scripted_fixture_test.h"

namespace orvane::ctlsdk::tasks {
namespace {

using ::testing::HasSubstr;
using qxapi::ResourceID;
namespace pt = qxapiproto::testing;

class SetResourceErrorTest : public ctlsdk::testing::GraphTest {
 protected:
  std::shared_ptr<SimpleTask> Task(ResourceID r) {
    SetResourceErrorSettings s;
    s.Logger = capture_.first;
    s.RequestTimeout = std::chrono::seconds(10);
    s.LoadDefaults();
    return SetResourceError(srv_->Client(), r, kxerr::New("archive is broken"), s);
  }
};

TEST_F(SetResourceErrorTest, WritesTheErrorOnceAndLeavesARemovedResourceAlone) {
  ResourceID r = Create({});
  auto task = Task(r);
  EXPECT_EQ(task->Name(), "SetResourceError(" + r.String() + ")");
  task->Start();
  task->Start();
  ASSERT_FALSE(task->Wait(kxctx::Context::Background()));
  EXPECT_THAT(ErrorOf(r), HasSubstr("archive is broken"));
  EXPECT_EQ(capture_.second->WithMessage("task execution started").size(), 1u);

  ResourceID gone = Create({});
  Remove(gone);
  auto later = Task(gone);
  later->Start();
  ASSERT_FALSE(later->Wait(kxctx::Context::Background()));
  EXPECT_EQ(capture_.second->WithMessage("resource was removed from Platform").size(), 1u);
}

TEST_F(SetResourceErrorTest, StopAndWaitWithAnEndingContext) {
  ResourceID r = Create({});
  auto task = Task(r);
  // Waiting before the start: the caller's context ends first.
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  cancel();
  EXPECT_TRUE(kxerr::Is(task->Wait(ctx), kxctx::Canceled));
  // Stopped before its start: the start gives up at once.
  task->Stop(kxerr::New("controller stops"));
  task->Start();
  ASSERT_FALSE(task->Wait(kxctx::Context::Background()));
  auto canceled = capture_.second->WithMessage("task was canceled");
  ASSERT_EQ(canceled.size(), 1u);
  EXPECT_EQ(canceled[0].Text("cause"), "controller stops");
  EXPECT_EQ(ErrorOf(r), "");

  // As a queue task: one worker is busy until the task ends, and the task
  // runs once.
  queue::Queue q({.Logger = kxlog::Nop(), .Name = "fill", .Concurrency = 1});
  ResourceID queued = Create({});
  auto wrapped = Task(queued);
  ASSERT_FALSE(q.AddTask(WrapSimple(wrapped)));
  ASSERT_FALSE(wrapped->Wait(kxctx::Context::Background()));
  EXPECT_THAT(ErrorOf(queued), HasSubstr("archive is broken"));
}

TEST(SetResourceErrorRefusedTest, ACoreThatRefusesEveryAttemptIsAnErrorRecordNotAnEnd) {
  ctlsdk::testing::ScriptedServer srv(std::make_shared<pt::ScriptedPlatform>([](const pt::ClientMessage& m) {
    if (m.has_tx_open()) {
      return pt::ScriptStep{{pt::ErrorAnswer(m.request_id(), grpc::StatusCode::UNAVAILABLE, "core is restarting")},
                            std::nullopt};
    }
    return pt::DefaultScript(m);
  }));
  auto [logger, capture] = kxlog::NewCaptureLogger();
  SetResourceErrorSettings s;
  s.Logger = logger;
  s.RequestTimeout = std::chrono::seconds(5);
  s.LoadDefaults();
  auto task = SetResourceError(srv.Client(), ResourceID(42), kxerr::New("broken"), s);
  task->Start();
  ASSERT_FALSE(task->Wait(kxctx::Context::Background()));
  auto failed = capture->WithMessage("failed to set resource error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, kxlog::Level::kError);
  // The refused open is the attempt's error itself, before any request of
  // the attempt is sent.
  EXPECT_THAT(failed[0].Text("error").value_or(""), HasSubstr("failed to open transaction"));
  EXPECT_THAT(failed[0].Text("error").value_or(""), HasSubstr("core is restarting"));
  EXPECT_TRUE(capture->WithMessage("failed to check if resource still exists in platform").empty());
}

}  // namespace
}  // namespace orvane::ctlsdk::tasks
