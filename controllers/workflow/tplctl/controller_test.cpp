// The template controller on a real core: set-up, registration, restore,
// stop, the debug snapshot, the dispatch of the main loop, the execution
// queue and the settlement of failed render templates. The operations that
// compile templates, run listeners and handle each kind are stand-ins that
// record what reached them.
#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/workflow/tplctl/controller_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "util/kxhttp/message.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxmonitoring/kxmonitoring.h"
#include "util/kxnet/kxnet.h"

namespace orvane::workflow::tplctl {
namespace {

using qxapi::ResourceID;
using ::testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(20);

// Records every call; compileTemplate fails for the identifiers in failCompile.
class StandIn final : public TemplateOperations {
 public:
  std::mutex mu;
  std::vector<std::pair<ResourceID, ResourceID>> listeners;  // (subscription, render template)
  std::vector<ResourceID> compiled;
  std::vector<std::pair<ResourceID, std::string>> cancelled;
  std::vector<std::string> reached;
  std::set<uint64_t> fail_compile;

  kxerr::Error compileTemplate(TemplateController&, ResourceID id, const qxapi::ResourceInfo*,
                               const lang::RuntimeContext& rctx) override {
    std::lock_guard lk(mu);
    EXPECT_NE(rctx.Tx, nullptr) << "compiled in the restore transaction";
    compiled.push_back(id);
    return fail_compile.count(id.Uint64()) ? kxerr::New("does not compile") : kxerr::Error();
  }
  void startListenTemplate(TemplateController&, ResourceID sub, ResourceID id) override {
    std::lock_guard lk(mu);
    listeners.emplace_back(sub, id);
  }
  void cancelListenTemplate(TemplateController&, ResourceID id,
                            const kxerr::Error& cause) override {
    std::lock_guard lk(mu);
    cancelled.emplace_back(id, std::string(cause.Text()));
  }
  DebugInfoVirlaCache cacheInfo(const TemplateController&) const override { return {3, 4096}; }

  kxerr::Error reach(std::string name) {
    std::lock_guard lk(mu);
    reached.push_back(std::move(name));
    return {};
  }
#define STAND_IN(name)                                                                \
  kxerr::Error name(TemplateController&, const kxctx::Context&, const kxlog::Logger&, \
                    const qxapi::Notification&) override {                            \
    return reach(#name);                                                              \
  }
  STAND_IN(handleInitSimpleTemplate)
  STAND_IN(initAndStartToListenEphTemplate)
  STAND_IN(handleDeleteEphTemplate)
  STAND_IN(handleVirlaTemplateGetReady)
  STAND_IN(handleVirlaTemplatePackGetReady)
  STAND_IN(handleVirlaTemplatePackGetDeleted)
  STAND_IN(handleVirlaTemplatePackConvert)
  STAND_IN(handleVirlaTemplateReady)
  STAND_IN(handleVirlaTemplateDeleted)
#undef STAND_IN
  kxerr::Error handleEvalTemplate(TemplateController&, const kxctx::Context&,
                                  const qxapi::Notification&) override {
    return reach("handleEvalTemplate");
  }
};

double seriesValue(const std::string& series) {
  std::istringstream in(kxmonitoring::ExpositionText());
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return 0;
}

double runsTotal() {
  return seriesValue("controllers_workflow_virla_template_runs_total{status=\"success\"}") +
         seriesValue("controllers_workflow_virla_template_runs_total{status=\"error\"}");
}
double handlingCount() {
  return seriesValue("controllers_workflow_virla_template_total_handling_time_seconds_count");
}
double queueAdded() { return seriesValue("controllers_workflow_execution_queue_added"); }
double queueFinished() {
  return seriesValue("controllers_workflow_execution_queue_finished{status=\"success\"}") +
         seriesValue("controllers_workflow_execution_queue_finished{status=\"error\"}");
}

class TemplateControllerOnCore : public ctltesting::ControllerTest {
 protected:
  cfg::Config Settings(uint64_t maxConcurrency = 0) {
    cfg::Config c;
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry, {.retry_limit = 2});
    cfg::TemplateEndpoint local;
    local.Type = std::string(cfg::kEndpointTypeLocal);
    local.LocalPath = packs_.Path();
    cfg::TemplateEndpoint remote;
    remote.Type = std::string(cfg::kEndpointTypeURL);
    remote.URL = "https://reader:s3cret@packs.example.test/base?token=abc";
    c.service.TemplateRegistries = {{"main", {local, remote}}};
    c.service.Runners = {"executor"};
    c.service.ScriptContextMetadataKey = "ctx/<&>";
    c.service.MaxConcurrency = maxConcurrency;
    c.LoadDefaults();
    return c;
  }

  // The controller as the framework runs it.
  std::shared_ptr<ctlsdk::Controller> Wrap(const std::shared_ptr<TemplateController>& impl) {
    ctlsdk::ControllerOptions opts;
    opts.GRPCNetwork = kxnet::NamedInProc("main.workflow.ctl");
    return ctlsdk::NewController(qx_, impl, std::move(opts));
  }

  ResourceID CreateWith(const std::function<ResourceID(qxapi::Tx&)>& fill) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "seed", .writable = true});
    EXPECT_TRUE(tx) << tx.error().Text();
    ResourceID id = fill(**tx);
    // Held by a root of its own, or the commit collects it.
    ResourceID root = (*tx)->CreateRoot({"test/workflowRoot", "1"});
    (*tx)->CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
    (*tx)->SetFieldToResource(root.FieldID("keep"), id);
    auto persistentRoot = (*tx)->ToPersistentID(root);
    EXPECT_TRUE(persistentRoot);
    last_root_ = *persistentRoot;
    auto persistent = (*tx)->ToPersistentID(id);
    EXPECT_TRUE(persistent) << persistent.error().Text();
    // With a watching subscription of the test's own, waiting for the
    // commit's events to be taken would wait for the test itself.
    kxerr::Error err = watching_ ? (*tx)->Commit() : srv_.Finish(*qx_, **tx).first;
    EXPECT_FALSE(err) << err.Text();
    return *persistent;
  }

  // A template with no fields, its inputs and outputs locked: ready.
  ResourceID ReadyTemplate(bool withError) {
    return CreateWith([&](qxapi::Tx& tx) {
      ResourceID id = tx.CreateStruct(kinds::VirlaTemplateV1Type,
                                      {.Data = fmt::format("{{\"n\":{}}}", ++seeded_)});
      if (withError) {
        tx.CreateField(id.FieldID("tpl"), qxapi::FieldTypeOutput);
        EXPECT_FALSE(tx.SetFieldToErrorMessage(id.FieldID("tpl"), "broken template"));
      }
      tx.LockInputs(id);
      tx.LockOutputs(id);
      return id;
    });
  }

  std::optional<qxapi::StructuralResource> Read(ResourceID id) {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "look", false);
    EXPECT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    auto r = tx->GetStruct(id, true);
    EXPECT_TRUE(r) << r.error().Text();
    tx->Discard();
    if (!r) return std::nullopt;
    return *r;
  }

  std::string ErrorText(ResourceID errID) {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "look", false);
    EXPECT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    auto text = std::string(tx->GetError(errID).Text());
    tx->Discard();
    return text;
  }

  // A subscription of the test's own that sees every render template (and
  // the look-alikes) created; made after the seeding it must not see.
  uint64_t Watch() {
    std::map<std::string, qxapi::NotificationFilter> filters;
    const std::vector<qxapi::ResourceType> types = {kinds::RenderTemplateV1Type,
                                                    kinds::EphRenderTemplateV1Type,
                                                    kinds::VirlaTemplateV1Type,
                                                    {"RenderTemplate", "2"}};
    for (size_t i = 0; i < types.size(); ++i) {
      qxapi::NotificationFilter f;
      static_cast<qxapi::ResourceFilter&>(f) = types[i].Filter();
      f.ResourceCreated = true;
      filters[fmt::format("t{}", i)] = f;
    }
    auto watcher =
        qx_->ControllerRegister(kxctx::Context::Background(), "workflow-test-watch", filters, {});
    EXPECT_TRUE(watcher.has_value()) << watcher.error().Text();
    watching_ = true;
    return watcher ? watcher->subscription_id : 0;
  }

  // What the subscription has pending; the server holds the call until
  // there are some, so a short wait that ends with nothing means none.
  std::vector<qxapi::Notification> Pending(uint64_t subscription) {
    auto [ctx, cancel] =
        kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::milliseconds(300));
    auto got = qx_->NotificationsGet(ctx, subscription, 100);
    cancel();
    if (!got) {
      EXPECT_TRUE(kxerr::Is(got.error(), kxctx::DeadlineExceeded)) << got.error().Text();
    }
    return got ? *got : std::vector<qxapi::Notification>{};
  }

  bool watching_ = false;
  ResourceID last_root_;
  int seeded_ = 0;
  kxfs::testing::TempDir packs_;
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>>& log_ = capture_;
  std::shared_ptr<StandIn> ops_ = std::make_shared<StandIn>();
};

TEST_F(TemplateControllerOnCore, RegistersRestoresAndReportsLoopErrorsAtStop) {
  // An ephemeral template listening on a subscription, one that is not.
  ResourceID sub;
  ResourceID listening = CreateWith([&](qxapi::Tx& tx) {
    ResourceID id = tx.CreateEphemeral(kinds::EphRenderTemplateV1Type, {});
    ResourceID s = tx.CreateSubscription({.gc = true});
    tx.CreateField(id.FieldID("subscription"), qxapi::FieldTypeDynamic);
    tx.SetFieldToResource(id.FieldID("subscription"), s);
    auto ps = tx.ToPersistentID(s);
    EXPECT_TRUE(ps);
    sub = *ps;
    return id;
  });
  ResourceID idle = CreateWith(
      [](qxapi::Tx& tx) { return tx.CreateEphemeral(kinds::EphRenderTemplateV1Type, {}); });
  ResourceID ready = ReadyTemplate(false);
  ResourceID broken = ReadyTemplate(false);
  ResourceID withErrors = ReadyTemplate(true);
  ResourceID notReady = CreateWith([](qxapi::Tx& tx) {
    ResourceID id = tx.CreateStruct(kinds::VirlaTemplateV1Type, {.Data = std::string("{}")});
    tx.CreateField(id.FieldID("in"), qxapi::FieldTypeInput);
    return id;
  });
  ops_->fail_compile = {broken.Uint64()};

  auto impl = NewController({log_.first, nullptr, qx_}, Settings(), ops_);
  auto ctl = Wrap(impl);
  EXPECT_FALSE(ctl->HasGRPC()) << "no gRPC services, so no server on the network";
  ASSERT_FALSE(ctl->Run(kxctx::Context::Background()));

  // The controller record, read back through the client.
  const auto info = impl->Info();
  EXPECT_EQ(info.Type, "templateController");
  EXPECT_NE(info.SubscriptionID, 0u);
  {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "look", false);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    auto r = tx->GetResource(ResourceID(info.ID), true);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->IsDeleted());
    tx->Discard();
  }
  EXPECT_EQ(impl->Handlers().SubscriptionID, info.SubscriptionID);

  {
    std::lock_guard lk(ops_->mu);
    EXPECT_EQ(ops_->listeners, (std::vector<std::pair<ResourceID, ResourceID>>{{sub, listening}}));
    std::set<uint64_t> compiled;
    for (auto id : ops_->compiled) compiled.insert(id.Uint64());
    EXPECT_EQ(compiled, (std::set<uint64_t>{ready.Uint64(), broken.Uint64()}));
  }
  auto skipped = log_.second->WithMessage("ephemeral template resource was skipped in init");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Text("resource_id"), idle.String());
  auto failed = log_.second->WithMessage("virla template resource bootstap failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Text("resource_id"), broken.String());
  EXPECT_EQ(failed[0].Text("error"), "does not compile");
  auto notReadyLog =
      log_.second->WithMessage("virla template resource bootstap skipped (not ready)");
  ASSERT_EQ(notReadyLog.size(), 1u);
  EXPECT_EQ(notReadyLog[0].Text("resource_id"), notReady.String());
  auto errorsLog =
      log_.second->WithMessage("virla template resource bootstap skipped (has errors)");
  ASSERT_EQ(errorsLog.size(), 1u);
  EXPECT_EQ(errorsLog[0].Text("resource_id"), withErrors.String());
  ASSERT_EQ(log_.second->WithMessage("Workflow Controller info").size(), 1u);
  EXPECT_EQ(log_.second->WithMessage("Workflow Controller info")[0].Text("Runners available"),
            "[\"executor\"]");

  // Eleven listener loops ended with errors: the ring keeps the last ten.
  for (int i = 1; i <= 11; ++i) impl->saveError(kxerr::Newf("loop {} failed", i));
  log_.second->TakeAll();
  ctl->Stop(kxerr::New("test over"));
  kxerr::Error err = ctl->Wait(kxctx::Context::Background());
  ASSERT_TRUE(err);
  std::set<std::string> lines, want;
  {
    std::istringstream in(
        std::string(err.Text()).substr(std::string("templateController: ").size()));
    for (std::string line; std::getline(in, line);) lines.insert(line);
  }
  for (int i = 2; i <= 11; ++i) want.insert(fmt::format("loop {} failed", i));
  EXPECT_EQ(lines, want) << err.Text();

  std::vector<std::string> watcher;
  for (const auto& r : log_.second->Records()) {
    if (r.message == "stopping template controller" ||
        r.message == "waiting for active listeners to stop" ||
        r.message == "waiting for active template getters to stop" ||
        r.message == "some of render template notification loops stopped with errors") {
      watcher.push_back(r.message);
    }
  }
  EXPECT_EQ(watcher, (std::vector<std::string>{
                         "stopping template controller", "waiting for active listeners to stop",
                         "waiting for active template getters to stop",
                         "some of render template notification loops stopped with errors"}));
}

TEST_F(TemplateControllerOnCore, DebugSnapshotHidesCredentialsAndEscapesHTML) {
  auto impl = NewController({log_.first, nullptr, qx_}, Settings(), ops_);
  auto ctl = Wrap(impl);
  ASSERT_FALSE(ctl->Run(kxctx::Context::Background()));
  impl->saveError(kxerr::New("listener <gone>"));

  auto handlers = ctl->DebugHTTPHandlers();
  ASSERT_EQ(handlers.count("/templateController/debug"), 1u);
  kxhttp::Request req;
  kxhttp::Response resp;
  handlers.at("/templateController/debug")(req, resp);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.get_header_value("Content-Type"), "application/json");
  ASSERT_FALSE(resp.body.empty());
  EXPECT_EQ(resp.body.back(), '\n');
  EXPECT_EQ(resp.body.find('<'), std::string::npos) << resp.body;
  EXPECT_THAT(resp.body, HasSubstr("\\u003cgone\\u003e"));
  EXPECT_EQ(resp.body.find("s3cret"), std::string::npos) << resp.body;
  EXPECT_EQ(resp.body.find("token=abc"), std::string::npos) << resp.body;

  auto j = nlohmann::json::parse(resp.body);
  EXPECT_EQ(j["ActiveListeners"], 0);
  EXPECT_EQ(j["ActiveGetters"], 0);
  const auto& c = j["Config"];
  EXPECT_EQ(c["Common"]["Timeouts"]["Stop"], 300000000);
  EXPECT_EQ(c["Common"]["Retry"]["Limit"], 2);
  EXPECT_EQ(c["ScriptContextMetadataKey"], "ctx/<&>");
  EXPECT_EQ(c["CompiledTemplatesCacheSize"], 2000);
  EXPECT_EQ(c["MaxConcurrency"], 1);
  ASSERT_GE(c["TemplateRegistries"].size(), 1u);
  EXPECT_EQ(c["TemplateRegistries"][0]["Name"], "main");
  EXPECT_EQ(c["TemplateRegistries"][0]["Endpoints"][1]["URL"],
            "https://***@packs.example.test/base?***");
  EXPECT_EQ(j["ExecutionQueue"]["Name"], "workflow.queue");
  EXPECT_EQ(j["ExecutionQueue"]["StopMode"], "DiscardTasksOnStop");
  EXPECT_EQ(j["ExecutionQueue"]["WorkerCount"], 1);
  EXPECT_EQ(j["VirlaCache"]["Items"], 3);
  EXPECT_EQ(j["VirlaCache"]["Size"], 4096);
  EXPECT_EQ(j["Info"]["Type"], "templateController");
  EXPECT_EQ(j["Info"]["SubscriptionID"], impl->Info().SubscriptionID);
  EXPECT_EQ(j["NotifyLoopsErrors"], nlohmann::json::array({"listener <gone>"}));

  // The start record shows the settings the same way.
  auto started = log_.second->WithMessage("controller configuration");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Text("config")->find("s3cret"), std::string::npos);

  ctl->Stop({});
  EXPECT_TRUE(ctl->Wait(kxctx::Context::Background())) << "the saved loop error is the result";
}

// The family's own set-up failures are its package's test.
TEST_F(TemplateControllerOnCore, SetUpFailures) {
  auto withBadRegistry = Settings();
  cfg::TemplateEndpoint empty;
  empty.Type = std::string(cfg::kEndpointTypeURL);
  withBadRegistry.service.TemplateRegistries.push_back({"bad", {empty}});
  auto impl = NewController({log_.first, nullptr, qx_}, withBadRegistry, ops_);
  kxerr::Error err = impl->BeforeRegister(kxctx::Context::Background());
  EXPECT_THAT(std::string(err.Text()),
              ::testing::StartsWith("failed to init template registry \"bad\": "));
  EXPECT_EQ(impl->Registry("main"), nullptr) << "a failure leaves the registries as they were";

  EXPECT_THAT(std::string(ErrTemplateIsTooLarge.Text()),
              ::testing::EndsWith("Current size limit for single workflow pack is 3MiB512KiB"));
  EXPECT_FALSE(qxapi::IsRetryableError(ErrTemplateIsTooLarge));
  auto cause = kxerr::New("no route");
  auto load = ErrTemplateLoadFailed(cause);
  EXPECT_TRUE(kxerr::Is(load, cause));
  EXPECT_THAT(std::string(load.Text()),
              ::testing::StartsWith("failed to load workflow pack: no route\n Try again"));
}

qxapi::Notification notification(const qxapi::ResourceType& t, ResourceID id,
                                 const std::function<void(qxapi::ResourceEvents&)>& events) {
  qxapi::Notification n;
  n.ResourceType = t;
  n.ResourceID = id;
  n.FilterName = "test";
  events(n);
  return n;
}

TEST_F(TemplateControllerOnCore, DispatchTakesTheFirstMatchingRowAndCountsEveryNotification) {
  auto impl = NewController({log_.first, nullptr, qx_}, Settings(), ops_);
  const qxapi::ResourceType renderV2{"RenderTemplate", "2"}, other{"SomethingElse", "1"};
  struct Case {
    qxapi::ResourceType type;
    std::function<void(qxapi::ResourceEvents&)> events;
    std::string handler;  // empty: unknown
  };
  const std::vector<Case> cases = {
      {kinds::RenderTemplateV1Type, [](auto& e) { e.AllInputsSet = e.ResourceReady = true; },
       "handleInitSimpleTemplate"},
      {kinds::RenderTemplateV1Type, [](auto& e) { e.ResourceReady = true; }, "handleEvalTemplate"},
      {kinds::RenderTemplateV1Type, [](auto& e) { e.ResourceDeleted = true; }, ""},
      {kinds::EphRenderTemplateV1Type, [](auto& e) { e.InputSet = true; },
       "initAndStartToListenEphTemplate"},
      {kinds::EphRenderTemplateV1Type, [](auto& e) { e.InputSet = e.ResourceDeleted = true; },
       "handleDeleteEphTemplate"},
      {kinds::EphRenderTemplateV1Type, [](auto& e) { e.AllInputsSet = true; },
       "initAndStartToListenEphTemplate"},
      {kinds::EphRenderTemplateV1Type, [](auto& e) { e.ResourceDeleted = true; },
       "handleDeleteEphTemplate"},
      {kinds::VirlaTemplateGetV1Type, [](auto& e) { e.ResourceReady = true; },
       "handleVirlaTemplateGetReady"},
      {kinds::VirlaTemplatePackGetV1Type,
       [](auto& e) { e.ResourceReady = e.ResourceDeleted = true; },
       "handleVirlaTemplatePackGetDeleted"},
      {kinds::VirlaTemplatePackGetV1Type, [](auto& e) { e.ResourceReady = true; },
       "handleVirlaTemplatePackGetReady"},
      {kinds::VirlaTemplatePackGetV1Type, [](auto& e) { e.ResourceDeleted = true; },
       "handleVirlaTemplatePackGetDeleted"},
      {kinds::VirlaTemplatePackConvertV1Type, [](auto& e) { e.ResourceReady = true; },
       "handleVirlaTemplatePackConvert"},
      {kinds::VirlaTemplateV1Type, [](auto& e) { e.ResourceReady = true; },
       "handleVirlaTemplateReady"},
      {kinds::VirlaTemplateV1Type, [](auto& e) { e.ResourceReady = e.ResourceDeleted = true; },
       "handleVirlaTemplateDeleted"},
      {kinds::VirlaTemplateV1Type, [](auto& e) { e.ResourceDeleted = true; },
       "handleVirlaTemplateDeleted"},
      {kinds::VirlaTemplateV1Type, [](auto& e) { e.InputSet = true; }, ""},
      {renderV2, [](auto& e) { e.ResourceReady = true; }, ""},
      {other, [](auto& e) { e.ResourceReady = true; }, ""},
  };
  for (const auto& c : cases) {
    ops_->reached.clear();
    log_.second->TakeAll();
    const double runs = runsTotal(), timings = handlingCount();
    // Unknown notifications name a resource that is gone: the settlement
    // only acknowledges.
    auto n = notification(c.type, ResourceID(0x7000), c.events);
    kxerr::Error err = impl->ProcessNotification(kxctx::Context::Background(), n);
    const std::string label = c.type.String() + " " + n.ShortString();
    EXPECT_EQ(runsTotal() - runs, 1) << label;
    EXPECT_EQ(handlingCount() - timings, 1) << label;
    if (c.handler.empty()) {
      EXPECT_TRUE(ops_->reached.empty()) << label;
      EXPECT_EQ(log_.second->WithMessage("unknown notification type").size(), 1u) << label;
      auto settle = log_.second->WithMessage(
          "cannot eval or init template, will set errors and ack in new tx");
      ASSERT_EQ(settle.size(), 1u) << label;
      EXPECT_EQ(settle[0].Text("error"), "unknownNotification");
    } else {
      EXPECT_FALSE(err) << label << ": " << err.Text();
      EXPECT_EQ(ops_->reached, std::vector<std::string>{c.handler}) << label;
    }
  }

  EXPECT_EQ(impl->Filters().size(), 6u);
  EXPECT_TRUE(impl->Filters().at("mainEphRenderTemplate").ResourceDeleted);
  std::vector<std::string> schemas;
  for (const auto& s : impl->Schemas()) schemas.push_back(s.Type.Name);
  EXPECT_EQ(schemas,
            (std::vector<std::string>{"VirlaTemplateGet", "VirlaTemplatePackGet",
                                      "VirlaTemplatePackConvert", "VirlaTemplateOverride"}));
}

TEST_F(TemplateControllerOnCore, DispatchWrapsHandlerErrors) {
  class Failing final : public TemplateOperations {
   public:
    kxerr::Error compileTemplate(TemplateController&, ResourceID, const qxapi::ResourceInfo*,
                                 const lang::RuntimeContext&) override {
      return {};
    }
    void startListenTemplate(TemplateController&, ResourceID, ResourceID) override {}
    void cancelListenTemplate(TemplateController&, ResourceID, const kxerr::Error&) override {}
    DebugInfoVirlaCache cacheInfo(const TemplateController&) const override { return {}; }
    kxerr::Error handleInitSimpleTemplate(TemplateController&, const kxctx::Context&,
                                          const kxlog::Logger&,
                                          const qxapi::Notification&) override {
      return qxapi::ErrCommitConflict;
    }
    kxerr::Error handleEvalTemplate(TemplateController&, const kxctx::Context&,
                                    const qxapi::Notification&) override {
      return {};
    }
#define NOP(name)                                                                     \
  kxerr::Error name(TemplateController&, const kxctx::Context&, const kxlog::Logger&, \
                    const qxapi::Notification&) override {                            \
    return {};                                                                        \
  }
    NOP(initAndStartToListenEphTemplate)
    NOP(handleDeleteEphTemplate)
    NOP(handleVirlaTemplateGetReady)
    NOP(handleVirlaTemplatePackGetReady)
    NOP(handleVirlaTemplatePackGetDeleted)
    NOP(handleVirlaTemplatePackConvert)
    NOP(handleVirlaTemplateReady)
    NOP(handleVirlaTemplateDeleted)
#undef NOP
  };
  auto impl = NewController({log_.first, nullptr, qx_}, Settings(), std::make_shared<Failing>());
  const double errors =
      seriesValue("controllers_workflow_virla_template_runs_total{status=\"error\"}");
  auto n = notification(kinds::RenderTemplateV1Type, ResourceID(0x42),
                        [](auto& e) { e.AllInputsSet = true; });
  kxerr::Error err = impl->ProcessNotification(kxctx::Context::Background(), n);
  EXPECT_TRUE(kxerr::Is(err, qxapi::ErrCommitConflict)) << "the loop retries it";
  EXPECT_THAT(std::string(err.Text()),
              ::testing::StartsWith("cannot handle notification for resource \"" +
                                    n.ResourceID.String() + "\" with type \"RenderTemplate:1\": "));
  EXPECT_EQ(
      seriesValue("controllers_workflow_virla_template_runs_total{status=\"error\"}") - errors, 1);
}

// Runs n tasks through runAndWait from their own threads, each added only
// once the previous one is in the queue; returns the order they ran in and
// the most that ran at once.
TEST_F(TemplateControllerOnCore, OneWorkerRunsTasksInArrivalOrderFourRunAtOnce) {
  {
    auto impl = NewController({log_.first, nullptr, qx_}, Settings(1), ops_);
    ASSERT_FALSE(impl->Start());
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> running{0}, most{0};
    std::latch gate(1);
    const double added = queueAdded();
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&, i] {
        EXPECT_FALSE(impl->runAndWait("evalTemplate", [&, i] {
          int now = ++running;
          most = std::max(most.load(), now);
          if (i == 0) gate.wait();
          {
            std::lock_guard lk(mu);
            order.push_back(i);
          }
          --running;
          return kxerr::Error();
        }));
      });
      // The next caller arrives after this one is counted: the first runs
      // (held at the gate), the others wait in the queue in this order.
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (queueAdded() - added < i + 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }
    gate.count_down();
    callers.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(most.load(), 1);
    impl->Stop({});
    EXPECT_FALSE(impl->Wait(kxctx::Context::Background()));
  }
  {
    auto impl = NewController({log_.first, nullptr, qx_}, Settings(4), ops_);
    ASSERT_FALSE(impl->Start());
    std::latch together(4);
    std::vector<std::jthread> callers;
    std::atomic<int> met{0};
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        EXPECT_FALSE(impl->runAndWait("evalTemplate", [&] {
          together.count_down();
          // Each task waits for the other three: only four workers at once
          // get past this.
          const auto deadline = std::chrono::steady_clock::now() + kWait;
          while (!together.try_wait() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
          if (together.try_wait()) ++met;
          return kxerr::Error();
        }));
      });
    }
    callers.clear();
    EXPECT_EQ(met.load(), 4);
    impl->Stop({});
    EXPECT_FALSE(impl->Wait(kxctx::Context::Background()));
  }
}

TEST_F(TemplateControllerOnCore, StoppedQueueRefusesAndReleasesDiscardedCallers) {
  auto impl = NewController({log_.first, nullptr, qx_}, Settings(1), ops_);
  ASSERT_FALSE(impl->Start());
  std::latch started(1), release(1);
  kxerr::Error first, second;
  const double added = queueAdded();
  std::jthread running([&] {
    first = impl->runAndWait("evalTemplate", [&] {
      started.count_down();
      release.wait();
      return kxerr::Error();
    });
  });
  started.wait();
  std::jthread waiting([&] {
    second = impl->runAndWait("initEphTemplate", [] { return kxerr::New("never runs"); });
  });
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (queueAdded() - added < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  impl->Stop(kxerr::New("test over"));
  release.count_down();
  running.join();
  waiting.join();
  EXPECT_FALSE(first) << "a task being run finishes";
  EXPECT_TRUE(kxerr::Is(second, queue::ErrQueueStopped)) << second.Text();
  EXPECT_EQ(second.Text(), "cannot execute \"initEphTemplate\" in queue: queue is stopped");
  EXPECT_EQ(queueAdded() - added, 2);

  const double addedAfter = queueAdded(), finishedAfter = queueFinished();
  kxerr::Error late = impl->runAndWait("evalTemplate", [] { return kxerr::Error(); });
  EXPECT_EQ(late.Text(), "cannot execute \"evalTemplate\" in queue: queue is stopped");
  EXPECT_EQ(queueAdded(), addedAfter);
  EXPECT_EQ(queueFinished(), finishedAfter);
  EXPECT_FALSE(impl->Wait(kxctx::Context::Background()));
}

TEST_F(TemplateControllerOnCore, ARequestReadAgainAfterItsRenderSettledItIsPassedOver) {
  // The main loop may read a request while its render is in flight and
  // reach that copy only after the render has ended. An acknowledged one
  // rendered again would find nothing to acknowledge and fail its
  // template; one left unsettled must be rendered again.
  auto impl = NewController({log_.first, nullptr, qx_}, Settings(1), ops_);
  ASSERT_FALSE(impl->Start());
  struct Case {
    const char* name;
    kxerr::Error result;
    bool passedOver;
  };
  const Case cases[] = {{"settled", kxerr::Error(), true},
                        {"left for a later read", kxerr::New("cannot settle"), false}};
  uint64_t event = 0;
  auto request = [&] {
    qxapi::Notification n;
    n.SubscriptionID = 7;
    n.EventID = ++event;
    n.ResourceID = ResourceID(0x100 + event);
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qxapi::Notification n = request();
    ASSERT_FALSE(
        impl->queueRender(n, "evalTemplate", [&](const kxctx::Context&) { return c.result; }));
    // One worker runs the next request only once the first has ended.
    std::promise<void> ran;
    ASSERT_FALSE(impl->queueRender(request(), "evalTemplate", [&](const kxctx::Context&) {
      ran.set_value();
      return kxerr::Error();
    }));
    ASSERT_EQ(ran.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(impl->renderHeld(kxctx::Context::Background(), n), c.passedOver);
  }
  impl->Stop({});
  EXPECT_FALSE(impl->Wait(kxctx::Context::Background()));
}

TEST(TemplateIDFromPayload, FallsBackOnlyWhenNoIDIsNamed) {
  qxapi::Notification n;
  n.ResourceID = ResourceID(9);
  auto none = getTemplateIDFromPayload(n);
  ASSERT_FALSE(none);
  EXPECT_TRUE(kxerr::Is(none.error(), ErrNoTemplateIDInPayload));
  EXPECT_EQ(none.error().Text(), "no payload: cannot find template ID in payload");
  n.Payload["args"] = "{}";
  auto noKey = getTemplateIDFromPayload(n);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Text(), "no tplID key: cannot find template ID in payload");
  n.Payload["templateID"] = "12345";
  auto id = getTemplateIDFromPayload(n);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Uint64(), 12345u);
  n.Payload["templateID"] = "\"x\"";
  auto bad = getTemplateIDFromPayload(n);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(kxerr::Is(bad.error(), ErrNoTemplateIDInPayload))
      << "a decoding error is no fallback";
}

TEST_F(TemplateControllerOnCore, SettlementWritesOntoOpenOutputsLocksAndStopsTheListener) {
  auto impl = NewController({log_.first, nullptr, qx_}, Settings(), ops_);
  struct Case {
    std::string name;
    std::function<ResourceID(qxapi::Tx&)> make;  // returns the render template
    kxerr::Error task_err;
    bool settled;                           // the task ends without error
    bool written;                           // the message lands on the template
    std::set<std::string> errored_outputs;  // outputs holding the message afterwards
  };
  auto render = [](const qxapi::ResourceType& type, std::vector<std::string> outputs) {
    return [type, outputs](qxapi::Tx& tx) {
      ResourceID id = tx.CreateStruct(type, {});
      for (const auto& o : outputs) tx.CreateField(id.FieldID(o), qxapi::FieldTypeOutput);
      return id;
    };
  };
  const auto outs = std::vector<std::string>{"outputs", "outputsX", "output", "result"};
  const kxerr::Error failure = kxerr::New("evaluation failed");
  std::vector<Case> cases = {
      // The core hands the template's own error on to every output still
      // empty once the outputs are locked.
      {"outputs by name",
       render(kinds::RenderTemplateV1Type, outs),
       failure,
       true,
       true,
       {"outputs", "outputsX", "output", "result"}},
      {"ephemeral",
       render(kinds::EphRenderTemplateV1Type, {"outputs"}),
       failure,
       true,
       true,
       {"outputs"}},
      {"errors on inputs",
       [&](qxapi::Tx& tx) {
         ResourceID id = render(kinds::RenderTemplateV1Type, {"outputs"})(tx);
         tx.CreateField(id.FieldID("in"), qxapi::FieldTypeInput);
         EXPECT_FALSE(tx.SetFieldToErrorMessage(id.FieldID("in"), "bad input"));
         return id;
       },
       failure,
       true,
       true,
       {"outputs"}},
      {"another version", render({"RenderTemplate", "2"}, {"outputs"}), failure, false, false, {}},
      {"another type", render(kinds::VirlaTemplateV1Type, {"outputs"}), failure, false, false, {}},
      {"retryable",
       render(kinds::RenderTemplateV1Type, {"outputs"}),
       kxerr::Wrap(qxapi::ErrCommitConflict, "eval"),
       false,
       false,
       {}},
  };
  const uint64_t watch = Watch();
  ASSERT_NE(watch, 0u);
  for (const auto& c : cases) {
    ops_->cancelled.clear();
    ResourceID id = CreateWith(c.make);
    auto seen = Pending(watch);
    ASSERT_EQ(seen.size(), 1u) << c.name;
    const qxapi::Notification n = seen[0];
    ASSERT_EQ(n.ResourceID, id) << c.name;
    kxerr::Error err = c.task_err;
    impl->errIsOKOrSetErrors(kxctx::Context::Background(), log_.first, &err, n);
    if (c.name == "retryable") {
      EXPECT_TRUE(kxerr::Is(err, qxapi::ErrCommitConflict))
          << c.name << ": left for the loop to retry";
    }
    EXPECT_EQ(!err, c.settled) << c.name << ": " << err.Text();
    if (c.name.starts_with("another")) {
      EXPECT_THAT(std::string(err.Text()), HasSubstr("wrong Render Template type: "));
    }

    auto read = Read(id);
    ASSERT_TRUE(read.has_value()) << c.name;
    const auto& r = *read;
    // No "resourceError" field at all reads as no error of its own.
    auto ownErr = r.GetErrorID();
    const bool hasOwn = ownErr && !ownErr->IsEmpty();
    EXPECT_EQ(hasOwn, c.written) << c.name;
    if (hasOwn && c.written) {
      EXPECT_EQ(ErrorText(*ownErr), "evaluation failed") << c.name;
    }
    std::set<std::string> errored;
    for (const auto& [name, f] : r.Outputs()) {
      if (f->HasError() && ErrorText(f->Error) == "evaluation failed") errored.insert(name);
    }
    EXPECT_EQ(errored, c.errored_outputs) << c.name;
    EXPECT_EQ(r.OutputsLocked(), c.settled) << c.name;
    if (c.settled) {
      ASSERT_EQ(ops_->cancelled.size(), 1u) << c.name;
      EXPECT_EQ(ops_->cancelled[0].first, id);
      EXPECT_EQ(ops_->cancelled[0].second, "evaluation failed");
    } else {
      EXPECT_TRUE(ops_->cancelled.empty()) << c.name;
    }
    auto again = Pending(watch);
    if (c.settled) {
      EXPECT_TRUE(again.empty()) << c.name << ": acknowledged";
    } else {
      ASSERT_EQ(again.size(), 1u) << c.name << ": left unacknowledged";
      EXPECT_EQ(again[0].EventID, n.EventID);
      ASSERT_FALSE(qx_->AckNotification(kxctx::Context::Background(), n, "testAck"));
    }
  }
}

TEST_F(TemplateControllerOnCore, RenderTemplateReadsResolveThePayloadAndCollectErrors) {
  auto impl = NewController({log_.first, nullptr, qx_}, Settings(), ops_);
  ResourceID broken = CreateWith([](qxapi::Tx& tx) {
    ResourceID id = tx.CreateStruct(kinds::RenderTemplateV1Type, {});
    tx.CreateField(id.FieldID("in"), qxapi::FieldTypeInput);
    EXPECT_FALSE(tx.SetFieldToErrorMessage(id.FieldID("in"), "bad input"));
    return id;
  });
  ResourceID plain =
      CreateWith([](qxapi::Tx& tx) { return tx.CreateStruct(kinds::RenderTemplateV1Type, {}); });

  auto read = [&](const qxapi::Notification& n) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "read", .writable = true});
    EXPECT_TRUE(tx);
    auto got = impl->getRenderTemplate(kxctx::Context::Background(), **tx, n);
    (*tx)->Discard();
    return got;
  };
  // Through the payload of a notification about another resource.
  qxapi::Notification viaPayload;
  viaPayload.ResourceID = ResourceID(0x777);
  viaPayload.Payload["templateID"] = std::to_string(broken.Uint64());
  auto [r, err] = read(viaPayload);
  ASSERT_TRUE(r.has_value()) << "returned with its errors, so that they can be written back";
  EXPECT_EQ(r->ID(), broken);
  EXPECT_TRUE(kxerr::Is(err, ErrRenderTemplateHasErrors));
  EXPECT_THAT(std::string(err.Text()), HasSubstr("bad input"));
  EXPECT_THAT(std::string(err.Text()),
              ::testing::StartsWith("cannot get render template \"" +
                                    viaPayload.ResourceID.String() + "\": "));

  qxapi::Notification own;
  own.ResourceID = plain;
  auto [p, perr] = read(own);
  EXPECT_FALSE(perr) << perr.Text();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ID(), plain);

  const uint64_t watch = Watch();
  ResourceID removed =
      CreateWith([](qxapi::Tx& tx) { return tx.CreateStruct(kinds::RenderTemplateV1Type, {}); });
  const ResourceID holder = last_root_;
  auto seen = Pending(watch);
  ASSERT_EQ(seen.size(), 1u);
  const qxapi::Notification gone = seen[0];
  ASSERT_EQ(gone.ResourceID, removed);
  ASSERT_FALSE(qxapi::TryTx(kxctx::Context::Background(), *qx_, {}, "remove",
                            [&](qxapi::Tx& tx, uint64_t, int) {
                              // Let go of it: the commit collects it.
                              tx.RemoveField(holder.FieldID("keep"));
                              return kxerr::Error();
                            }));
  // The collection runs with the events of that commit, which may lag it.
  auto [g, gerr] = read(gone);
  for (int i = 0; i < 500 && g.has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::tie(g, gerr) = read(gone);
  }
  EXPECT_FALSE(g.has_value());
  EXPECT_TRUE(kxerr::Is(gerr, ErrRenderTemplateWasAlreadyDeleted)) << gerr.Text();
  kxerr::Error taskErr = gerr;
  impl->errIsOKOrSetErrors(kxctx::Context::Background(), log_.first, &taskErr, gone);
  EXPECT_FALSE(taskErr) << "only acknowledged: " << taskErr.Text();
  EXPECT_TRUE(Pending(watch).empty());

  qxapi::Notification badPayload;
  badPayload.ResourceID = plain;
  badPayload.Payload["templateID"] = "not a number";
  auto [b, berr] = read(badPayload);
  EXPECT_FALSE(b.has_value());
  EXPECT_TRUE(berr);
  EXPECT_FALSE(kxerr::Is(berr, ErrNoTemplateIDInPayload));

  // sendError writes onto a resource that exists and nothing onto one gone.
  ASSERT_FALSE(
      impl->sendError(kxctx::Context::Background(), "sendTest", plain, kxerr::New("pack failed")));
  auto after = Read(plain);
  ASSERT_TRUE(after.has_value());
  auto ownErr = after->GetErrorID();
  ASSERT_TRUE(ownErr);
  ASSERT_FALSE(ownErr->IsEmpty());
  EXPECT_EQ(ErrorText(*ownErr), "pack failed");
  EXPECT_FALSE(impl->sendError(kxctx::Context::Background(), "sendTest", ResourceID(0x7124),
                               kxerr::New("x")));
}

TEST_F(TemplateControllerOnCore, WaitGivesUpWhenItsContextEndsBeforeTheQueueStopped) {
  auto impl = NewController({log_.first, nullptr, qx_}, Settings(1), ops_);
  ASSERT_FALSE(impl->Start());
  std::latch started(1), release(1);
  std::jthread running([&] {
    EXPECT_FALSE(impl->runAndWait("evalTemplate", [&] {
      started.count_down();
      release.wait();
      return kxerr::Error();
    }));
  });
  started.wait();
  impl->Stop({});
  auto [ctx, cancel] = kxctx::WithCancelCause(kxctx::Context::Background());
  cancel(kxerr::New("caller gave up"));
  kxerr::Error err = impl->Wait(ctx);
  EXPECT_EQ(err.Text(), "cannot wait for execution queue termination: caller gave up");
  release.count_down();
  running.join();
  EXPECT_FALSE(impl->Wait(kxctx::Context::Background()))
      << "the running task finished; nothing failed";
}

TEST_F(TemplateControllerOnCore, UnknownNotificationIsWrittenOntoItsTemplateAndAcknowledged) {
  auto impl = NewController({log_.first, nullptr, qx_}, Settings(), ops_);
  const uint64_t watch = Watch();
  ResourceID id = CreateWith([](qxapi::Tx& tx) {
    ResourceID r = tx.CreateStruct(kinds::RenderTemplateV1Type, {});
    tx.CreateField(r.FieldID("outputs"), qxapi::FieldTypeOutput);
    return r;
  });
  auto seen = Pending(watch);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].ResourceCreated);
  // Created is no event of the render template's rows.
  kxerr::Error err = impl->ProcessNotification(kxctx::Context::Background(), seen[0]);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(ops_->reached.empty());
  auto r = Read(id);
  ASSERT_TRUE(r.has_value());
  auto ownErr = r->GetErrorID();
  ASSERT_TRUE(ownErr && !ownErr->IsEmpty());
  EXPECT_EQ(ErrorText(*ownErr), "unknownNotification");
  EXPECT_TRUE(r->OutputsLocked());
  EXPECT_TRUE(Pending(watch).empty()) << "acknowledged";
}

}  // namespace
}  // namespace orvane::workflow::tplctl
