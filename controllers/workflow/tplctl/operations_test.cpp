// The controller's own operations on a real core: the compiled-template
// cache (unit level and through renders), render-template requests with a
// working and a failing template, ephemeral templates with their listener,
// and template packs from a directory and an HTTP registry of the test's own.
#include "controllers/workflow/tplctl/operations.h"

#include <gmock/gmock.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "qxapiproto/api.pb.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxhttp/loopback_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxmonitoring/kxmonitoring.h"
#include "util/kxnet/kxnet.h"
#include "util/kxtesting/wait.h"

namespace orvane::workflow::tplctl {
namespace {

using qxapi::ResourceID;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kEventuallyLimit = std::chrono::seconds(30);

double metricValue(const std::string& series) {
  std::istringstream in(kxmonitoring::ExpositionText());
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return 0;
}
double misses() { return metricValue("controllers_workflow_virla_template_cache_misses"); }
double hits() { return metricValue("controllers_workflow_virla_template_cache_hits"); }
double faults() { return metricValue("controllers_workflow_virla_template_cache_faults"); }

::testing::AssertionResult eventually(const std::function<bool()>& done, std::chrono::seconds limit = kEventuallyLimit) {
  return kxtesting::WaitUntil("the template operation to get there", done, limit);
}

std::string gzipText(const std::string& text, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The template writes "done" into its render template's output
// "outputs/result" and locks the outputs.
constexpr const char* kWritesResult = R"(
qxapi := import("qxapi")
tx := import("tx")
out := qxapi.templateGetOutput("result")
tx.setFieldToResource(out.ID, tx.createValue("test/value", "1", "done"))
tx.lockOutputs(qxapi.getTemplate().ID)
)";

// The same, with the value "v" of the library "mylib".
constexpr const char* kWritesLibraryValue = R"(
qxapi := import("qxapi")
tx := import("tx")
lib := import("mylib")
out := qxapi.templateGetOutput("result")
tx.setFieldToResource(out.ID, tx.createValue("test/value", "1", lib.v))
tx.lockOutputs(qxapi.getTemplate().ID)
)";

// ---------------------------------------------------------------------------
// The cache alone, over scripts compiled without a transaction.

std::shared_ptr<const virlaCacheRecord> compiledRecord(const std::string& code) {
  auto in = lang::NewInterpreter(lang::Settings{});
  auto runtime = in.CreateRuntime(std::nullopt, lang::RuntimeContext{});
  auto compiled = in.CompileScript(in.CreateScript(runtime, code));
  EXPECT_TRUE(compiled) << compiled.error().Text();
  return std::make_shared<const virlaCacheRecord>(virlaCacheRecord{{}, *compiled});
}

qxapi::CanonicalID key(uint8_t b) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = b;
  return qxapi::CanonicalID(kxhash::Hash128Value(bytes));
}

TEST(VirlaCacheTest, CountsTheBytesOfWhatItHolds) {
  EXPECT_EQ(newVirlaCache(0), nullptr);
  EXPECT_EQ(newVirlaCache(-1), nullptr);
  auto cache = newVirlaCache(2);
  ASSERT_NE(cache, nullptr);
  auto small = compiledRecord("a := 1");
  auto big =
      compiledRecord("a := [1, 2, 3, 4, 5, 6, 7, 8]\nb := \"" + std::string(200, 'x') + "\"");
  const int64_t smallSize = small->script->Size(), bigSize = big->script->Size();
  ASSERT_GT(smallSize, 0);
  ASSERT_NE(smallSize, bigSize);

  // An unset key is never stored or looked up.
  EXPECT_FALSE(cache->Add(qxapi::CanonicalID(), small));
  EXPECT_FALSE(cache->Get(qxapi::CanonicalID()).second);
  EXPECT_EQ(cache->Size(), 0);

  EXPECT_FALSE(cache->Add(key(1), small));
  EXPECT_FALSE(cache->Add(key(2), big));
  EXPECT_EQ(cache->Size(), smallSize + bigSize);
  // Storing again under a present key replaces the record and its size.
  EXPECT_FALSE(cache->Add(key(1), big));
  EXPECT_EQ(cache->Size(), 2 * bigSize);
  // Key 2 is the least recently used now: a third key evicts it.
  EXPECT_TRUE(cache->Get(key(1)).second);
  EXPECT_TRUE(cache->Add(key(3), small));
  EXPECT_FALSE(cache->Get(key(2)).second);
  EXPECT_EQ(cache->Len(), 2);
  EXPECT_EQ(cache->Size(), bigSize + smallSize);
  EXPECT_TRUE(cache->Remove(key(1)));
  EXPECT_FALSE(cache->Remove(key(1)));
  EXPECT_EQ(cache->Size(), smallSize);
}

// ---------------------------------------------------------------------------
// The controller on a real core.

class OperationsOnCore : public ctltesting::ControllerTest {
 protected:
  cfg::Config Settings(std::optional<int64_t> cacheSize = std::nullopt) {
    cfg::Config c;
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry,
                                {.request = std::chrono::seconds(2), .retry_limit = 2});
    cfg::TemplateEndpoint local;
    local.Type = std::string(cfg::kEndpointTypeLocal);
    local.LocalPath = packs_.Path();
    c.service.TemplateRegistries = {{"main", {local}}};
    c.service.Runners = {"executor"};
    c.service.CompiledTemplatesCacheSize = cacheSize;
    return c;
  }

  void Start(cfg::Config settings) {
    settings.LoadDefaults();
    ops_ = std::make_shared<TemplateOperationsImpl>(
        settings.service.CompiledTemplatesCacheSize.value_or(0));
    auto qx = ctl_qx_ ? ctl_qx_ : qx_;
    impl_ = NewController({log_.first, nullptr, qx}, settings, ops_);
    ctlsdk::ControllerOptions opts;
    opts.GRPCNetwork = kxnet::NamedInProc("main.workflow.ctl");
    RunController(impl_, std::move(opts), qx);
  }

  // Commits what fill makes, held by a root of its own; the persistent ids
  // of what fill returns.
  std::vector<ResourceID> Seed(const std::function<std::vector<ResourceID>(qxapi::Tx&)>& fill,
                               ResourceID* rootOut = nullptr) {
    std::vector<ResourceID> out;
    kxerr::Error err = qxapi::TryTx(
        kxctx::Context::Background(), *qx_, {}, "seed", [&](qxapi::Tx& tx, uint64_t, int) {
          out.clear();
          auto made = fill(tx);
          ResourceID root = tx.CreateRoot({"test/workflowRoot", "1"});
          for (size_t i = 0; i < made.size(); ++i) {
            tx.CreateField(root.FieldID(fmt::format("keep{}", i)), qxapi::FieldTypeDynamic);
            tx.SetFieldToResource(root.FieldID(fmt::format("keep{}", i)), made[i]);
          }
          for (auto id : made) {
            auto p = tx.ToPersistentID(id);
            if (!p) return p.error();
            out.push_back(*p);
          }
          auto r = tx.ToPersistentID(root);
          if (!r) return r.error();
          if (rootOut) *rootOut = *r;
          return kxerr::Error();
        });
    EXPECT_FALSE(err) << err.Text();
    return out;
  }

  void Remove(ResourceID root) {
    kxerr::Error err = qxapi::TryTx(kxctx::Context::Background(), *qx_, {}, "drop",
                                    [&](qxapi::Tx& tx, uint64_t, int) {
                                      tx.RemoveResource(root);
                                      return kxerr::Error();
                                    });
    EXPECT_FALSE(err) << err.Text();
  }

  static ResourceID Template(qxapi::Tx& tx, const std::string& name, const std::string& code) {
    auto [tpl, err] = kinds::CreateVirlaTemplateV1(
        tx, {name, "1.0.0", std::vector<uint8_t>(code.begin(), code.end())}, {}, {}, {});
    EXPECT_FALSE(err) << err.Text();
    return tpl->id;
  }

  // n tells renders of one template apart, which the core would otherwise
  // take for duplicates.
  static ResourceID Render(qxapi::Tx& tx, ResourceID tpl, int n = 0) {
    ResourceID id =
        tx.CreateStruct(kinds::RenderTemplateV1Type, {.Data = fmt::format("{{\"n\":{}}}", n)});
    tx.CreateField(id.FieldID("template"), qxapi::FieldTypeInput);
    tx.SetFieldToResource(id.FieldID("template"), tpl);
    tx.CreateField(id.FieldID("outputs/result"), qxapi::FieldTypeOutput);
    tx.LockInputs(id);
    return id;
  }

  // An ephemeral render template whose script, at its initialisation,
  // subscribes to the dynamic changes of watched, and that writes one value
  // on every run; its input "other" stays free for later input events.
  ResourceID SeedEphemeralWatching(ResourceID watched, ResourceID* rootOut = nullptr) {
    const std::string code = fmt::format(R"(
qxapi := import("qxapi")
tx := import("tx")
if qxapi.isInit {{
  tx.subscribeTo({}, "watch", {{dynamicchanged: true}})
}}
tx.createValue("test/v", "1", "run")
)",
                                         static_cast<int64_t>(watched.Uint64()));
    return Seed(
        [&](qxapi::Tx& tx) {
          ResourceID tpl = Template(tx, "eph", code);
          ResourceID id = tx.CreateEphemeral(kinds::EphRenderTemplateV1Type, {});
          tx.CreateField(id.FieldID("template"), qxapi::FieldTypeInput);
          tx.SetFieldToResource(id.FieldID("template"), tpl);
          tx.CreateField(id.FieldID("other"), qxapi::FieldTypeInput);
          return std::vector{id};
        },
        rootOut)[0];
  }

  std::optional<qxapi::StructuralResource> Read(ResourceID id) {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "look", false);
    EXPECT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    auto r = tx->GetStruct(id, true);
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

  // The field once it holds a value or an error.
  qxapi::FieldValuePtr WaitSet(ResourceID id, const std::string& field) {
    qxapi::FieldValuePtr got;
    eventually([&] {
      auto r = Read(id);
      if (!r) return false;
      auto f = r->GetField(field);
      if (!f || !*f || !(*f)->IsSet()) return false;
      got = *f;
      return true;
    });
    EXPECT_NE(got, nullptr) << field << " of " << id.String() << " never set";
    return got;
  }

  // Renders tpl count times (told apart by n from first on), each to a value.
  void RenderToValues(ResourceID tpl, int first, int count) {
    for (int i = first; i < first + count; ++i) {
      ResourceID r = Seed([&](qxapi::Tx& tx) { return std::vector{Render(tx, tpl, i)}; })[0];
      auto out = WaitSet(r, "outputs/result");
      ASSERT_NE(out, nullptr);
      EXPECT_TRUE(out->HasValue()) << ErrorText(out->Error);
    }
  }

  // Returns once the controller has handled everything committed before:
  // it handles its notifications in order, so when a marker render has its
  // answer, what came before it was handled. The marker's template fails,
  // so that it adds no successful write to what a test counts.
  void Barrier() {
    const int n = ++barriers_;
    ResourceID marker = Seed([&](qxapi::Tx& tx) {
      return std::vector{Render(tx, Template(tx, "barrier", "f := undefined\nf()\n"), n)};
    })[0];
    ASSERT_NE(WaitSet(marker, "outputs/result"), nullptr) << "the marker was never handled";
  }

  size_t Runs(ResourceID renderID) {
    size_t n = 0;
    for (const auto& r : log_.second->WithMessage("template execution done")) {
      if (r.Text("resource_id") == renderID.String()) ++n;
    }
    return n;
  }

  kxfs::testing::TempDir packs_;
  // The controller's connection when set, else qx_.
  std::shared_ptr<qxapi::Qx> ctl_qx_;
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>>& log_ = capture_;
  std::shared_ptr<TemplateOperationsImpl> ops_;
  std::shared_ptr<TemplateController> impl_;
  int barriers_ = 0;
};

TEST_F(OperationsOnCore, RendersCompileOnceThenHitTheCacheUntilTheTemplateGoes) {
  Start(Settings());
  const double misses0 = misses(), hits0 = hits();
  ResourceID tpl =
      Seed([](qxapi::Tx& tx) { return std::vector{Template(tx, "t", kWritesResult)}; })[0];
  // Its "ready" event compiles it ahead of use.
  ASSERT_TRUE(eventually([&] { return ops_->Cache()->Len() == 1; }));
  EXPECT_EQ(misses() - misses0, 1);
  EXPECT_GT(impl_->GetDebugInfo().virla_cache.Size, 0);

  std::vector<ResourceID> renders;
  for (int i = 0; i < 3; ++i) {
    ResourceID r = Seed([&](qxapi::Tx& tx) { return std::vector{Render(tx, tpl, i)}; })[0];
    auto out = WaitSet(r, "outputs/result");
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(out->HasValue()) << out->String();
    renders.push_back(r);
  }
  EXPECT_EQ(misses() - misses0, 1) << "every render after the first compilation is a hit";
  EXPECT_EQ(hits() - hits0, 3);
  for (auto r : renders) EXPECT_EQ(Runs(r), 1u) << "a render with all outputs set runs once";

  // An old-style template (its data one JSON string of code) compiles with
  // the legacy libraries and is never kept: every render misses.
  {
    const double m0 = misses(), h0 = hits();
    const auto len0 = ops_->Cache()->Len();
    ResourceID old = Seed([](qxapi::Tx& tx) {
      ResourceID id = tx.CreateStruct({"test/oldStyleTemplate", "1"},
                                      {.Data = nlohmann::json(std::string(kWritesResult)).dump()});
      tx.LockInputs(id);
      return std::vector{id};
    })[0];
    RenderToValues(old, 10, 2);
    EXPECT_EQ(misses() - m0, 2);
    EXPECT_EQ(hits() - h0, 0);
    EXPECT_EQ(ops_->Cache()->Len(), len0);
  }

  // A template's deletion takes its entry and its bytes away, and only its.
  const int64_t held = ops_->Cache()->Size();
  ResourceID otherRoot;
  Seed([](qxapi::Tx& tx) { return std::vector{Template(tx, "other", "a := 2")}; }, &otherRoot);
  ASSERT_TRUE(eventually([&] { return ops_->Cache()->Len() == 2; }));
  EXPECT_GT(ops_->Cache()->Size(), held);
  Remove(otherRoot);
  ASSERT_TRUE(eventually([&] { return ops_->Cache()->Len() == 1; }));
  EXPECT_EQ(ops_->Cache()->Size(), held);
}

TEST_F(OperationsOnCore, CacheEvictsAtCapacityAndCapacityZeroStoresNothing) {
  {
    SCOPED_TRACE("capacity 2");
    Start(Settings(2));
    const double misses0 = misses();
    for (int i = 0; i < 3; ++i) {
      Seed([&](qxapi::Tx& tx) {
        return std::vector{Template(tx, fmt::format("t{}", i), fmt::format("a := {}", i))};
      });
    }
    ASSERT_TRUE(eventually([&] { return misses() - misses0 == 3; }));
    EXPECT_EQ(impl_->GetDebugInfo().virla_cache.items, 2);
    StopController();
  }
  {
    // Without a cache nothing is compiled ahead and every render compiles.
    SCOPED_TRACE("capacity 0");
    Start(Settings(0));
    EXPECT_EQ(ops_->Cache(), nullptr);
    const double misses0 = misses(), hits0 = hits();
    ResourceID tpl =
        Seed([](qxapi::Tx& tx) { return std::vector{Template(tx, "t", kWritesResult)}; })[0];
    for (int i = 0; i < 2; ++i) {
      ResourceID r = Seed([&](qxapi::Tx& tx) { return std::vector{Render(tx, tpl, i)}; })[0];
      ASSERT_NE(WaitSet(r, "outputs/result"), nullptr);
    }
    // A render whose commit conflicted runs again, and compiles again.
    EXPECT_GE(misses() - misses0, 2);
    EXPECT_EQ(hits() - hits0, 0);
    EXPECT_EQ(impl_->GetDebugInfo().virla_cache.items, 0);
    EXPECT_EQ(impl_->GetDebugInfo().virla_cache.Size, 0);
  }
}

// Two libraries of one name behind one template: the program keeps one of
// them, so a stored program never fits the runtime of its own template. Each
// render counts the fault and compiles in full, and still renders.
TEST_F(OperationsOnCore, CachedProgramThatDoesNotFitItsRuntimeIsCompiledAgain) {
  Start(Settings());
  const double misses0 = misses(), hits0 = hits(), faults0 = faults();
  ResourceID tpl = Seed([](qxapi::Tx& tx) {
    kinds::TemplateDeps libs;
    for (const auto& [key, version] : {std::pair{"first", "1"}, {"second", "2"}}) {
      const std::string code = fmt::format("export {{ v: \"{}\" }}", version);
      auto lib = kinds::CreateVirlaTemplateLibVirlaV1(
          tx, {"mylib", version, std::vector<uint8_t>(code.begin(), code.end())});
      EXPECT_TRUE(lib) << lib.error().Text();
      if (lib) libs[key] = (*lib)->id;
    }
    const std::string code = kWritesLibraryValue;
    auto [t, err] = kinds::CreateVirlaTemplateV1(
        tx, {"twice", "1.0.0", std::vector<uint8_t>(code.begin(), code.end())}, libs, {}, {});
    EXPECT_FALSE(err) << err.Text();
    return std::vector{t->id};
  })[0];
  ASSERT_TRUE(eventually([&] { return ops_->Cache()->Len() == 1; }));

  RenderToValues(tpl, 0, 2);
  EXPECT_EQ(faults() - faults0, 2);
  EXPECT_EQ(hits() - hits0, 0);
  EXPECT_EQ(misses() - misses0, 1) << "a fault is not a miss";
  EXPECT_EQ(log_.second
                ->WithMessage("failed to set runtime for precompiled template. Falling back to "
                              "full compilation")
                .size(),
            2u);
}

TEST_F(OperationsOnCore, FailingTemplateLeavesItsErrorOnTheRenderAndItsOpenOutputs) {
  Start(Settings());
  const double success0 = metricValue("controllers_workflow_virla_resource_writes_success");
  const double total0 = metricValue("controllers_workflow_virla_resource_writes_total");
  ResourceID r = Seed([](qxapi::Tx& tx) {
    ResourceID tpl = Template(tx, "bad", R"(
tx := import("tx")
tx.createValue("test/value", "1", "x")
f := undefined
f()
)");
    return std::vector{Render(tx, tpl)};
  })[0];
  auto out = WaitSet(r, "outputs/result");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(out->HasError());
  EXPECT_THAT(ErrorText(out->Error), HasSubstr("cannot eval code: cannot eval template"));
  auto res = Read(r);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Info().HasErrors);
  EXPECT_TRUE(res->OutputsLocked());
  // The failed run counts in the totals, never in the successes.
  EXPECT_EQ(metricValue("controllers_workflow_virla_resource_writes_total") - total0, 1);
  EXPECT_EQ(metricValue("controllers_workflow_virla_resource_writes_success") - success0, 0);
}

TEST_F(OperationsOnCore, EphemeralTemplateListensUntilItIsDeleted) {
  Start(Settings());
  // A run whose commit conflicts is run again, so runs are counted by what
  // they committed: one write each.
  const double writes0 = metricValue("controllers_workflow_virla_resource_writes_success");
  auto committedRuns = [&] {
    return metricValue("controllers_workflow_virla_resource_writes_success") - writes0;
  };
  ResourceID watchedRoot, ephRoot;
  ResourceID watched = Seed(
      [](qxapi::Tx& tx) {
        return std::vector{tx.CreateStruct({"test/watched", "1"}, {})};
      },
      &watchedRoot)[0];
  ResourceID eph = SeedEphemeralWatching(watched, &ephRoot);
  auto sub = WaitSet(eph, "subscription");
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(sub->HasValue());
  ASSERT_TRUE(eventually([&] { return impl_->GetDebugInfo().active_listeners == 1; }));
  ASSERT_TRUE(eventually([&] { return committedRuns() == 1; })) << committedRuns();

  // Each change of the watched resource evaluates the template once more.
  for (int i = 1; i <= 2; ++i) {
    Seed([&](qxapi::Tx& tx) {
      tx.CreateField(watched.FieldID(fmt::format("d{}", i)), qxapi::FieldTypeDynamic);
      tx.SetFieldToResource(watched.FieldID(fmt::format("d{}", i)),
                            tx.CreateValue({"test/v", "1"}, {fmt::format("{}", i), false}));
      return std::vector<ResourceID>{};
    });
    ASSERT_TRUE(eventually([&] { return committedRuns() == 1 + i; })) << committedRuns();
  }
  // A later input of the template itself is too late: no new subscription,
  // no run.
  Seed([&](qxapi::Tx& tx) {
    tx.SetFieldToResource(eph.FieldID("other"), tx.CreateValue({"test/v", "1"}, {"late", false}));
    return std::vector<ResourceID>{};
  });
  ASSERT_NO_FATAL_FAILURE(Barrier());
  auto after = Read(eph);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Info().HasErrors);
  EXPECT_EQ((*after->GetField("subscription"))->Value, sub->Value);
  EXPECT_EQ(committedRuns(), 3);

  Remove(ephRoot);
  ASSERT_TRUE(eventually([&] { return impl_->GetDebugInfo().active_listeners == 0; }));
  EXPECT_TRUE(impl_->GetDebugInfo().notify_loops_errors.empty());
}

// A controller's link to its core that loses the transaction streams of one
// name while armed: each such stream ends UNAVAILABLE before anything of it
// was committed, as when the connection breaks under it.
class StreamDropper {
 public:
  explicit StreamDropper(std::string txName) : s_(std::make_shared<State>()) {
    s_->name = std::move(txName);
  }
  void Arm(bool on) { s_->armed = on; }
  int Dropped() const { return s_->dropped; }
  kxgrpc::DialOption Option() const {
    return [s = s_](kxgrpc::DialSettings& d) {
      d.interceptors.push_back([s] { return std::make_unique<Factory>(s); });
    };
  }

 private:
  // Shared with the connection, which may outlive the test's scope.
  struct State {
    std::string name;
    std::atomic<bool> armed{false};
    std::atomic<int> dropped{0};
  };

  class Interceptor final : public grpc::experimental::Interceptor {
   public:
    Interceptor(std::shared_ptr<State> s, grpc::experimental::ClientRpcInfo* info)
        : s_(std::move(s)),
          info_(info),
          tx_(std::string_view(info->method()) == "/Velmorin.QX.API.Platform/Tx") {}

    void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
      using H = grpc::experimental::InterceptionHookPoints;
      if (tx_ && !opened_ && m->QueryInterceptionHookPoint(H::PRE_SEND_MESSAGE)) {
        // The opening message names the transaction.
        opened_ = true;
        qxapi::ClientMessage msg;
        if (const auto* p = static_cast<const qxapi::ClientMessage*>(m->GetSendMessage())) {
          msg = *p;
        } else if (grpc::ByteBuffer* b = m->GetSerializedSendMessage()) {
          grpc::ProtoBufferReader reader(b);
          msg.ParseFromZeroCopyStream(&reader);
        }
        if (s_->armed && msg.tx_open().name() == s_->name) {
          drop_ = true;
          ++s_->dropped;
          info_->client_context()->TryCancel();
        }
      }
      if (drop_ && m->QueryInterceptionHookPoint(H::POST_RECV_STATUS)) {
        *m->GetRecvStatus() =
            grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection to the core was lost");
      }
      m->Proceed();
    }

   private:
    std::shared_ptr<State> s_;
    grpc::experimental::ClientRpcInfo* info_;
    const bool tx_;
    bool opened_ = false;
    bool drop_ = false;
  };

  class Factory final : public grpc::experimental::ClientInterceptorFactoryInterface {
   public:
    explicit Factory(std::shared_ptr<State> s) : s_(std::move(s)) {}
    grpc::experimental::Interceptor* CreateClientInterceptor(
        grpc::experimental::ClientRpcInfo* info) override {
      return new Interceptor(s_, info);
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> s_;
};

// A listener whose handling of a watched resource's notification fails
// retryably on every attempt gives up at the retry limit and ends: the
// resource it only watches keeps no error and stays open, and the main loop
// goes on. Through the core's own interface nothing but a commit conflict
// makes an evaluation fail retryably, and the loop counts conflicts against
// a limit of their own; what is left is the connection: here the controller's
// own link loses every evaluation stream.
TEST_F(OperationsOnCore, ListenerGivesUpAtTheRetryLimitAndLeavesWhatItWatchesAlone) {
  StreamDropper dropper("evalTemplate");
  expect_clean_stop_ = false;  // the dropped streams may end its loop as a lost core
  qxapi::Config qcfg;
  qcfg.Tracer = tracing::NewNop();
  qcfg.ClientName = "workflow-test-controller";
  auto conn =
      qxapi::Connect(kxlog::Nop(), qcfg, {kxgrpc::WithDialer(front_->Dialer()), dropper.Option()});
  ASSERT_TRUE(conn) << conn.error().Text();
  ctl_qx_ = std::move(*conn);
  auto settings = Settings();
  Start(settings);
  const int64_t limit = settings.common.Retry->Limit;

  const double writes0 = metricValue("controllers_workflow_virla_resource_writes_success");
  auto committedRuns = [&] {
    return metricValue("controllers_workflow_virla_resource_writes_success") - writes0;
  };
  ResourceID watched = Seed([](qxapi::Tx& tx) {
    ResourceID id = tx.CreateStruct({"test/watched", "1"}, {});
    tx.CreateField(id.FieldID("in"), qxapi::FieldTypeInput);
    tx.CreateField(id.FieldID("out"), qxapi::FieldTypeOutput);
    return std::vector{id};
  })[0];
  ResourceID eph = SeedEphemeralWatching(watched);
  auto sub = WaitSet(eph, "subscription");
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(eventually([&] { return impl_->GetDebugInfo().active_listeners == 1; }));
  ASSERT_TRUE(eventually([&] { return committedRuns() == 1; })) << committedRuns();

  dropper.Arm(true);
  Seed([&](qxapi::Tx& tx) {
    tx.CreateField(watched.FieldID("d"), qxapi::FieldTypeDynamic);
    tx.SetFieldToResource(watched.FieldID("d"), tx.CreateValue({"test/v", "1"}, {"1", false}));
    return std::vector<ResourceID>{};
  });
  // Giving up either ends the listener or fails the watched resource.
  auto watchedFailed = [&] {
    auto w = Read(watched);
    return w && w->Info().HasErrors;
  };
  ASSERT_TRUE(
      eventually([&] { return impl_->GetDebugInfo().active_listeners == 0 || watchedFailed(); }));
  // The loop records its end after its last attempt: no stream opens after.
  ASSERT_TRUE(eventually([&] { return !impl_->GetDebugInfo().notify_loops_errors.empty(); }));
  dropper.Arm(false);
  EXPECT_EQ(dropper.Dropped(), limit + 1) << "the first attempt and each retry";
  EXPECT_EQ(committedRuns(), 1);

  auto w = Read(watched);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->Info().HasErrors);
  EXPECT_FALSE(w->InputsLocked());
  EXPECT_FALSE(w->OutputsLocked());

  EXPECT_EQ(impl_->GetDebugInfo().active_listeners, 0) << "the listener still runs";
  auto errs = impl_->GetDebugInfo().notify_loops_errors;
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0], HasSubstr("max attempts for notification"));
  EXPECT_THAT(errs[0], HasSubstr("connection to the core was lost"));
  auto e = Read(eph);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Info().HasErrors) << "the render template is not failed either";

  // The main loop still serves.
  ResourceID tpl =
      Seed([](qxapi::Tx& tx) { return std::vector{Template(tx, "after", kWritesResult)}; })[0];
  ResourceID r = Seed([&](qxapi::Tx& tx) { return std::vector{Render(tx, tpl)}; })[0];
  auto out = WaitSet(r, "outputs/result");
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->HasValue()) << ErrorText(out->Error);
}

TEST_F(OperationsOnCore, SettlingATemplateTheCoreAlreadyFailedKeepsItsFirstError) {
  Start(Settings());
  ResourceID r = Seed([](qxapi::Tx& tx) {
    ResourceID tpl = Template(tx, "bad", "f := undefined\nf()");
    ResourceID id = Render(tx, tpl);
    tx.CreateField(id.FieldID("outputsLater"), qxapi::FieldTypeOutput);
    return std::vector{id};
  })[0];
  auto first = WaitSet(r, "outputs/result");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->HasError());
  const std::string firstText = ErrorText(first->Error);
  auto failed = Read(r);
  ASSERT_TRUE(failed);
  auto own = failed->GetOneTimeWritable("resourceError");
  ASSERT_TRUE(own && *own && (*own)->HasError()) << "the core keeps the error in \"resourceError\"";

  // A notification about the failed template, from a subscription of the
  // test's own.
  qxapi::NotificationFilter f;
  static_cast<qxapi::ResourceFilter&>(f) = kinds::RenderTemplateV1Type.Filter();
  f.FieldCreated = true;
  auto watcher = qx_->ControllerRegister(kxctx::Context::Background(), "workflow-test-watch",
                                         {{"again", f}}, {});
  ASSERT_TRUE(watcher) << watcher.error().Text();
  Seed([&](qxapi::Tx& tx) {
    tx.CreateField(r.FieldID("poke"), qxapi::FieldTypeDynamic);
    return std::vector<ResourceID>{};
  });
  std::vector<qxapi::Notification> got;
  ASSERT_TRUE(eventually([&] {
    auto [ctx, cancel] =
        kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::milliseconds(300));
    auto n = qx_->NotificationsGet(ctx, watcher->subscription_id, 10);
    cancel();
    if (n && !n->empty()) got = *n;
    return !got.empty();
  }));
  const qxapi::Notification& n = got[0];

  // The standing errors are read and joined; without the transaction that
  // reads them only the fact of errors remains.
  {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "look", false);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto [tx, num] = std::move(*opened);
    auto [withErrors, readErr] = impl_->getRenderTemplate(kxctx::Context::Background(), *tx, n);
    EXPECT_TRUE(kxerr::Is(readErr, ErrRenderTemplateHasErrors));
    EXPECT_THAT(std::string(readErr.Text()), HasSubstr(firstText));
    auto [cancelled, cancel] = kxctx::WithCancel(kxctx::Context::Background());
    cancel();
    auto [alone, aloneErr] = impl_->getRenderTemplate(cancelled, *tx, n);
    ASSERT_TRUE(alone);
    EXPECT_EQ(
        std::string(aloneErr.Text()),
        fmt::format("cannot get render template {:?}: fields of template have errors", r.String()));
    tx->Discard();
  }

  kxerr::Error again = kxerr::New("second failure");
  impl_->errIsOKOrSetErrors(kxctx::Context::Background(), log_.first, &again, n);
  EXPECT_FALSE(again) << again.Text();
  auto after = Read(r);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after->GetOneTimeWritable("resourceError"))->Error, (*own)->Error)
      << "a resource error the core holds is not rewritten";
  EXPECT_EQ(ErrorText((*after->GetOutput("outputs/result"))->Error), firstText);
  EXPECT_TRUE(after->OutputsLocked());
  // Settled: nothing is pending any more.
  auto [ctx, cancel] =
      kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::milliseconds(300));
  auto rest = qx_->NotificationsGet(ctx, watcher->subscription_id, 10);
  cancel();
  EXPECT_TRUE(!rest || rest->empty());
}

// ---------------------------------------------------------------------------
// Template packs.

// A registry over HTTP that sends "/slow.gz" in pieces spread over delay.
class SlowRegistry {
 public:
  SlowRegistry(std::string body, std::chrono::milliseconds delay) : body_(std::move(body)), delay_(delay) {}
  std::string URL() const { return http_.URL(); }

 private:
  void Routes(httplib::Server& srv) {
    srv.Get("/slow.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/gzip", [this](size_t offset, httplib::DataSink& sink) {
            if (offset >= body_.size()) {
              sink.done();
              return true;
            }
            // The far side is slow (its pace, not a wait): a tenth of the
            // pack per tenth of the delay.
            std::this_thread::sleep_for(delay_ / 10);
            const size_t n = std::min(body_.size() - offset, body_.size() / 10 + 1);
            return sink.write(body_.data() + offset, n);
          });
    });
  }

  std::string body_;
  std::chrono::milliseconds delay_;
  kxhttp::testing::LoopbackServer http_{[this](httplib::Server& srv, const std::string&) { Routes(srv); }};
};

// The pack of a template that uses a library, names a piece of software and
// a sub-template published under a hash override.
std::string packJSON() {
  nlohmann::json sub = {{"type", "qx.virla-template.v2"},
                        {"name", "sub"},
                        {"version", "2"},
                        {"src", "a := 1"},
                        {"hashOverride", "0123-override"}};
  nlohmann::json j = {
      {"type", "qx.virla-template.v2"},
      {"name", "main"},
      {"version", "1.0.0"},
      {"src", kWritesLibraryValue},
      {"libs",
       {{"l",
         {{"name", "mylib"}, {"version", "1"}, {"src", "export { v: \"from the library\" }"}}}}},
      {"software", {{"s", {{"name", "tool"}, {"version", "3"}, {"src", "kind: tool\n"}}}}},
      {"templates", {{"t", sub}}}};
  return j.dump();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST_F(OperationsOnCore, PackIsFetchedMaterialisedAndItsTemplateRendered) {
  writeFile(packs_.Path() + "/main.gz", gzipText(packJSON()));
  Start(Settings());
  ResourceID get = Seed([](qxapi::Tx& tx) {
    ResourceID id = tx.CreateStruct(kinds::VirlaTemplateGetV1Type, {});
    for (const auto& [name, value] : {std::pair{"registry", "main"}, {"templateURI", "main.gz"}}) {
      tx.CreateField(id.FieldID(name), qxapi::FieldTypeInput);
      tx.SetFieldToResource(
          id.FieldID(name),
          tx.CreateValue({"json/string", "1"}, {fmt::format("\"{}\"", value), false}));
    }
    tx.CreateField(id.FieldID("template"), qxapi::FieldTypeOutput);
    tx.LockInputs(id);
    return std::vector{id};
  })[0];
  auto tplField = WaitSet(get, "template");
  ASSERT_NE(tplField, nullptr);
  ASSERT_TRUE(tplField->HasValue()) << ErrorText(tplField->Error);

  // The template with its library, software and the sub-template's override.
  auto tpl = Read(tplField->Value);
  ASSERT_TRUE(tpl);
  EXPECT_EQ(tpl->Type().Name, kinds::VirlaTemplateV1Type.Name);
  std::set<std::string> inputs;
  for (const auto& [name, f] : tpl->Inputs()) inputs.insert(name);
  EXPECT_EQ(inputs, (std::set<std::string>{"lib/mylib", "soft/tool", "tpl/sub"}));
  auto sub = Read((*tpl->GetInput("tpl/sub"))->Value);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Type().Name, kinds::VirlaTemplateOverrideV1Type.Name);

  ResourceID r = Seed([&](qxapi::Tx& tx) {
    ResourceID id = tx.CreateStruct(kinds::RenderTemplateV1Type, {});
    tx.CreateField(id.FieldID("template"), qxapi::FieldTypeInput);
    tx.SetFieldToField(id.FieldID("template"), get.FieldID("template"));
    tx.CreateField(id.FieldID("outputs/result"), qxapi::FieldTypeOutput);
    tx.LockInputs(id);
    return std::vector{id};
  })[0];
  auto out = WaitSet(r, "outputs/result");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(out->HasValue()) << ErrorText(out->Error);
  auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "look", false);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto [tx, n] = std::move(*opened);
  auto value = tx->GetResource(out->Value, false);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->Data, "from the library");
  tx->Discard();
}

TEST_F(OperationsOnCore, DownloadsUpToTheSizeLimitAndSlowPacksStillArrive) {
  std::string exact(kMaxTemplatePackSize, '\0');
  for (size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>((i * 7919) >> 3);
  writeFile(packs_.Path() + "/exact.gz", exact);
  writeFile(packs_.Path() + "/over.gz", exact + "x");
  SlowRegistry slow(gzipText(packJSON()), std::chrono::milliseconds(2500));
  auto settings = Settings();
  settings.common.Timeouts->Request = std::chrono::seconds(1);
  cfg::TemplateEndpoint remote;
  remote.Type = std::string(cfg::kEndpointTypeURL);
  remote.URL = slow.URL();
  settings.service.TemplateRegistries.push_back({"slow", {remote}});
  Start(settings);

  struct Case {
    std::string registry, uri;
    bool accepted;
    std::string error;
  };
  // A pack at the limit passes the download, but the core keeps at most 3 MiB
  // of data in one resource: the request gets a permanent refusal that says
  // so, not a failure to try again.
  for (const Case& c :
       {Case{"main", "exact.gz", false,
             "workflow pack is too large for the Orvane core.\n  The pack has 3670016 bytes, but "
             "the core keeps at most 3MiB of data in one resource"},
        Case{"main", "over.gz", false, "workflow pack is too large"},
        Case{"slow", "slow.gz", true, ""},
        Case{"nowhere", "x.gz", false,
             "\"nowhere\" registry is not found in template controller configuration"}}) {
    SCOPED_TRACE(c.uri);
    ResourceID id = Seed([&](qxapi::Tx& tx) {
      auto made = kinds::CreateVirlaTemplatePackGetV1(tx, c.registry, c.uri);
      EXPECT_TRUE(made) << made.error().Text();
      auto get = made.value_or(kinds::VirlaTemplatePackGetV1{});
      tx.LockInputs(get.ID());
      return std::vector{get.ID()};
    })[0];
    auto pack = WaitSet(id, "templatePack");
    ASSERT_NE(pack, nullptr);
    if (c.accepted) {
      ASSERT_TRUE(pack->HasValue()) << ErrorText(pack->Error);
    } else {
      ASSERT_TRUE(pack->HasError());
      EXPECT_THAT(ErrorText(pack->Error), HasSubstr(c.error));
      EXPECT_THAT(ErrorText(pack->Error), Not(HasSubstr("Try again later")));
    }
  }
  EXPECT_EQ(impl_->GetDebugInfo().active_getters, 0);
}

TEST_F(OperationsOnCore, DeletingADownloadRequestCancelsItsFetch) {
  SlowRegistry stalled(std::string(1 << 20, 'x'), std::chrono::seconds(20));
  auto settings = Settings();
  cfg::TemplateEndpoint remote;
  remote.Type = std::string(cfg::kEndpointTypeURL);
  remote.URL = stalled.URL();
  settings.service.TemplateRegistries.push_back({"stalled", {remote}});
  Start(settings);
  ResourceID root;
  Seed(
      [&](qxapi::Tx& tx) {
        auto made = kinds::CreateVirlaTemplatePackGetV1(tx, "stalled", "slow.gz");
        EXPECT_TRUE(made) << made.error().Text();
        auto get = made.value_or(kinds::VirlaTemplatePackGetV1{});
        tx.LockInputs(get.ID());
        return std::vector{get.ID()};
      },
      &root);
  ASSERT_TRUE(eventually([&] { return impl_->GetDebugInfo().active_getters == 1; }));
  Remove(root);
  ASSERT_TRUE(eventually([&] { return impl_->GetDebugInfo().active_getters == 0; },
                         std::chrono::seconds(15)));
  auto cancelled = log_.second->WithMessage("template load was canceled");
  ASSERT_FALSE(cancelled.empty());
  EXPECT_THAT(cancelled[0].Text("cause").value_or(""), HasSubstr("was deleted"));
}

TEST_F(OperationsOnCore, HostilePacksFailTheirConversion) {
  Start(Settings());
  std::string deep = "{\"type\":\"qx.virla-template.v2\",\"src\":" + std::string(100000, '[');
  for (const std::string& pack : {gzipText(std::string(size_t{200} << 20, '\0'), 9), gzipText(deep),
                                  std::string("not gzip at all")}) {
    ResourceID convert = Seed([&](qxapi::Tx& tx) {
      auto made = kinds::CreateVirlaTemplatePackV1(tx, pack, {"main", "x.gz"});
      EXPECT_TRUE(made) << made.error().Text();
      auto p = made.value_or(kinds::VirlaTemplatePackV1{});
      auto convert = kinds::CreateVirlaTemplatePackConvertV1(tx, &p);
      EXPECT_TRUE(convert) << convert.error().Text();
      auto cv = convert.value_or(kinds::VirlaTemplatePackConvertV1{});
      tx.LockInputs(cv.ID());
      return std::vector{cv.ID()};
    })[0];
    auto tpl = WaitSet(convert, "template");
    ASSERT_NE(tpl, nullptr);
    ASSERT_TRUE(tpl->HasError());
    EXPECT_THAT(ErrorText(tpl->Error), HasSubstr("failed to read and parse workflow pack"));
  }
}

}  // namespace
}  // namespace orvane::workflow::tplctl
