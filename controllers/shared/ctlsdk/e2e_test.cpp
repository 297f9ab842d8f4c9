// A controller in this process and the core in its own (the API test
// server): the controller registers, restores, handles notifications and
// publishes the API feature of its Probe service, which an independent
// client (Debian's Python gRPC) reaches through the core's forwarding
// proxy. When the core restarts, the controller's loop ends and it stops;
// started again, it updates its registration and restores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/shared/ctlsdk/features.h"
#include "controllers/shared/ctlsdk/group.h"
#include "controllers/shared/ctlsdk/register.h"
#include "controllers/shared/ctlsdk/test_controller_test.h"
#include "platform/core/testserver/server_process.h"
#include "platform/db/rocksdrv/test_support.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapiproto/python_peer.h"
#include "util/kxlog/capture.h"

namespace orvane::ctlsdk {
namespace {

using qxapi::ResourceID;

using CoreProcess = core::testserver::ServerProcess;

std::shared_ptr<qxapi::Qx> Connect(const std::string& addr) {
  qxapi::Config cfg;
  cfg.Tracer = tracing::NewNop();
  cfg.ClientName = "ctlsdk-e2e";
  cfg.Endpoint = addr;
  auto qx = qxapi::Connect(kxlog::Nop(), cfg);
  EXPECT_TRUE(qx.has_value()) << qx.error().Text();
  return qx ? std::shared_ptr<qxapi::Qx>(std::move(*qx)) : nullptr;
}

// A resource of the handled type, kept by a root of its own.
ResourceID CreateHandled(qxapi::Qx& qx) {
  // A commit that loses to the core's own event transactions is written
  // again, as a real client does.
  ResourceID made;
  kxerr::Error err = qxapi::TryTx(kxctx::Context::Background(), qx, {}, "e2e.create",
                                  [&](qxapi::Tx& tx, uint64_t, int) -> kxerr::Error {
                                    ResourceID root = tx.CreateRoot({"test/ctlsdkRoot", "1"});
                                    ResourceID r = tx.CreateStruct(testing::kHandledType, {});
                                    tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
                                    tx.SetFieldToResource(root.FieldID("keep"), r);
                                    tx.CreateField(r.FieldID("out"), qxapi::FieldTypeOutput);
                                    auto p = tx.ToPersistentID(r);
                                    if (!p) return p.error();
                                    made = *p;
                                    return {};
                                  });
  EXPECT_FALSE(err) << err.Text();
  return made;
}

// The controller with its feature registrator, as a controllers-only
// process assembles them.
struct Running {
  std::shared_ptr<testing::GRPCTestController> impl;
  std::shared_ptr<service::Chain> chain;
  std::shared_ptr<kxlog::Capture> capture;
};

Running Start(const std::shared_ptr<qxapi::Qx>& qx) {
  Running r;
  auto [logger, capture] = kxlog::NewCaptureLogger(kxlog::Level::kDebug);
  r.capture = capture;
  r.impl = std::make_shared<testing::GRPCTestController>("test-e2e", qx, logger);
  auto ctl = NewController(qx, r.impl, {.GRPCNetwork = kxnet::TCP("127.0.0.1:0")});
  auto features = NewFeatureRegistrator(
      logger, qx, std::chrono::seconds(5),
      {.Limit = 3, .Delay = std::chrono::milliseconds(100), .Jitter = 0.1}, {ctl->GRPCEndpoint()});
  r.chain = service::NewChain("controllers");
  r.chain->Add(std::static_pointer_cast<service::Service>(ctl),
               std::static_pointer_cast<service::Service>(features));
  auto err = r.chain->Run(kxctx::Context::Background());
  EXPECT_FALSE(err) << err.Text();
  return r;
}

std::string IsNew(const kxlog::Capture& c) {
  auto recs = c.WithMessage("controller registration done");
  return recs.size() == 1 ? recs[0].Text("isNew").value_or("")
                          : "records: " + std::to_string(recs.size());
}

constexpr const char* kAskScript = R"PY(
import sys, grpc
import probe_pb2, probe_pb2_grpc
stub = probe_pb2_grpc.ProbeStub(grpc.insecure_channel(sys.argv[1]))
resp = stub.Ask(probe_pb2.AskRequest(resource_id=5, text="hello"),
                metadata=[("resourcetype", "test/ctlsdk:1")], timeout=20)
print("%s|%s|%s" % (resp.text, resp.controller_type, resp.resource_type))
)PY";

TEST(ControllerProcessTest, RegistersRestoresServesThroughTheCoreAndStartsAgainAfterACoreRestart) {
  db::rocksdrv::testing::TempDir dir;
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true, {ORVANE_CTLSDK_TESTPROTO},
                                     {std::string(ORVANE_CTLSDK_TESTPROTO) + "/probe.proto"}));

  ResourceID first;
  ResourceID second;
  {
    CoreProcess core(dir.Sub("db"));
    ASSERT_FALSE(core.Address().empty());
    auto qx = Connect(core.Address());
    ASSERT_NE(qx, nullptr);
    first = CreateHandled(*qx);

    Running run = Start(qx);
    EXPECT_EQ(IsNew(*run.capture), "true");
    {
      std::lock_guard lk(run.impl->mu);
      EXPECT_EQ(run.impl->restored.count(first), 1u);
    }
    second = CreateHandled(*qx);
    EXPECT_TRUE(run.impl->WaitHandled(second));

    auto [rc, out] = peer.Python(kAskScript, core.Address());
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "hello|test-e2e|test/ctlsdk:1\n");

    // The core goes away: the loop ends with an error and the chain stops.
    EXPECT_EQ(core.Kill(SIGINT), 0);
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::seconds(60));
    EXPECT_TRUE(kxerr::Is(run.chain->Wait(ctx), ErrCoreLost))
        << "a lost core is a failure of the controller";
    EXPECT_TRUE(run.impl->WaitStopped());
    EXPECT_FALSE(
        run.capture->WithMessage("notification processing error, stopping controller").empty());
  }
  {
    CoreProcess core(dir.Sub("db"));
    ASSERT_FALSE(core.Address().empty());
    auto qx = Connect(core.Address());
    ASSERT_NE(qx, nullptr);
    Running run = Start(qx);
    EXPECT_EQ(IsNew(*run.capture), "false");
    {
      std::lock_guard lk(run.impl->mu);
      EXPECT_EQ(run.impl->restored.count(first), 1u);
      EXPECT_EQ(run.impl->restored.count(second), 1u);
    }
    run.chain->Stop(kxerr::New("test over"));
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::seconds(60));
    EXPECT_FALSE(run.chain->Wait(ctx));
    EXPECT_FALSE(run.capture->WithMessage("deregistering API features").empty());
    EXPECT_EQ(core.Kill(SIGINT), 0);
  }
}

// One core process for the test, and a client of it.
class OneCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(core_.Address().empty());
    qx_ = Connect(core_.Address());
    ASSERT_NE(qx_, nullptr);
  }

  db::rocksdrv::testing::TempDir dir_;
  CoreProcess core_{dir_.Sub("db")};
  std::shared_ptr<qxapi::Qx> qx_;
};

// A controller whose handler is at work when its group stops: it waits for
// the end of its context, then asks the core until the end of the context
// has cancelled its transaction. The ending thread wakes the context's
// waiters before it runs the cancellations: a question asked meanwhile may
// still be answered, and the commit after it succeed.
class Working final : public BaseController {
 public:
  Working(std::shared_ptr<qxapi::Qx> qx, kxlog::Logger logger)
      : BaseController(
            {.Type = "test-working", .Client = std::move(qx), .Logger = std::move(logger)}) {
    qxapi::NotificationFilter created;
    static_cast<qxapi::ResourceFilter&>(created) = testing::kHandledType.Filter();
    created.ResourceCreated = true;
    Dispatcher::ChangeRoute route;
    route.Options.DesiredType = testing::kHandledType;
    route.fn = [this](const HandlerEnv&, const kxctx::Context& ctx, const kxlog::Logger&,
                      qxapi::Tx& tx, const qxapi::StructuralResource& r,
                      const qxapi::Notification*) -> ProcessChangeResult {
      {
        std::lock_guard lk(mu_);
        working_ = true;
        cv_.notify_all();
      }
      ctx.Wait();
      kx::Result<bool> exists;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      do {
        exists = tx.ResourceExists(r.ID());
      } while (exists && std::chrono::steady_clock::now() < until);
      return {ProcessChangeMod{}, exists ? kxerr::Error() : exists.error()};
    };
    Routes().Filter("created", created).OnChange("created", std::move(route));
  }
  bool WaitWorking() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return working_; });
  }

 private:
  RestoreControllerStateConfig RestoreConfig(BootstrapID) override { return {}; }
  kxerr::Error OnStart() override { return {}; }
  kxerr::Error OnStop(const kxerr::Error&) override { return {}; }

  std::mutex mu_;
  std::condition_variable cv_;
  bool working_ = false;  // guarded by mu
};

// A stop asked for is no failure: the handler it cuts short and the loop it
// ends are recorded at debug level, not as errors.
TEST_F(OneCoreTest, AGroupStoppedWhileAHandlerWorksRecordsNoError) {
  auto [logger, capture] = kxlog::NewCaptureLogger(kxlog::Level::kDebug);
  auto impl = std::make_shared<Working>(qx_, logger);
  auto group = NewControllerGroup("Working");
  group->Add(NewController(qx_, impl, {}));
  ASSERT_FALSE(group->Run(kxctx::Context::Background()));
  CreateHandled(*qx_);
  ASSERT_TRUE(impl->WaitWorking());
  group->Stop(kxerr::Error());
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::seconds(60));
  EXPECT_FALSE(group->Wait(ctx));
  for (const char* msg :
       {"failed to process notification", "notification processing error, stopping controller"}) {
    SCOPED_TRACE(msg);
    for (const auto& rec : capture->WithMessage(msg))
      EXPECT_EQ(rec.level, kxlog::Level::kDebug) << rec.Text("error").value_or("");
  }
  EXPECT_FALSE(capture->WithMessage("failed to process notification").empty());
}

TEST_F(OneCoreTest, RegistrationsOfTypesWithAnIdenticalFilterNeverConflict) {
  qxapi::NotificationFilter created;
  static_cast<qxapi::ResourceFilter&>(created) = testing::kHandledType.Filter();
  created.ResourceCreated = true;

  constexpr int kTypes = 8;
  constexpr int kRounds = 20;
  // A round registers kTypes types at once; the update rounds register the
  // first round's types again, which updates them.
  const auto round = [&](int r, bool want_new) {
    std::vector<RegisterResult> results(kTypes);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kTypes; ++i) {
        threads.emplace_back([&, i] {
          ControllerSettings s{.Type = "par-" + std::to_string(r) + "-" + std::to_string(i),
                               .Filters = {{"created", created}}};
          results[i] = RegisterController(kxctx::Context::Background(), *qx_, s);
        });
      }
    }
    for (int i = 0; i < kTypes; ++i) {
      SCOPED_TRACE("round " + std::to_string(r) + " type " + std::to_string(i));
      EXPECT_FALSE(results[i].err) << results[i].err.Text();
      EXPECT_EQ(results[i].is_new, want_new);
      EXPECT_NE(results[i].info.SubscriptionID, 0u);
    }
  };
  for (int r = 0; r < kRounds; ++r) round(r, true);
  for (int r = 0; r < kRounds; ++r) round(0, false);
  EXPECT_EQ(core_.Kill(SIGINT), 0);
}

TEST_F(OneCoreTest, AGroupEndsNamingTheLostCoreWhenTheCoreStops) {
  auto [logger, capture] = kxlog::NewCaptureLogger(kxlog::Level::kInfo);
  std::vector<std::shared_ptr<testing::TestController>> impls;
  auto group = NewControllerGroup("Data");
  for (int i = 0; i < 3; ++i) {
    impls.push_back(
        std::make_shared<testing::TestController>("test-lost-" + std::to_string(i), qx_, logger));
    group->Add(NewController(qx_, impls.back()));
  }
  ASSERT_FALSE(group->Run(kxctx::Context::Background()));
  ResourceID r = CreateHandled(*qx_);
  for (auto& impl : impls) ASSERT_TRUE(impl->WaitHandled(r)) << impl->Type();

  EXPECT_EQ(core_.Kill(SIGINT), 0);
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::seconds(1));
  kxerr::Error err = group->Wait(ctx);
  EXPECT_FALSE(kxerr::Is(err, kxctx::DeadlineExceeded))
      << "the group still ran 1 s after the core stopped";
  EXPECT_TRUE(kxerr::Is(err, ErrCoreLost)) << err.Text();
  EXPECT_THAT(std::string(err.Text()), ::testing::HasSubstr("lost the connection to the core"));
  for (auto& impl : impls) EXPECT_TRUE(impl->WaitStopped()) << impl->Type();
}

}  // namespace
}  // namespace orvane::ctlsdk
