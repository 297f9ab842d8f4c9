// Init of a test controller on the real core: registration or
// update, the numbered migrations with their record, and the restore.
#include <gtest/gtest.h>

#include <map>

#include "platform/core/inserver/modulesdk/modulesdk.h"
#include "platform/core/qx/qx.h"
#include "platform/db/codec.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/db/storage.h"
#include "platform/interfaces/ikv/ikv.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxlog/capture.h"
#include "util/kxlog/core.h"
#include "util/kxlog/encoder.h"
#include "util/kxlog/sink.h"

namespace orvane::core::inserver::modulesdk {
namespace {

namespace itx = interfaces::itx;

const model::ResourceType kRestored("test/restored", "1");

db::Encoded keyOf(std::string_view k) {
  return db::Encoded(db::ByteView(reinterpret_cast<const uint8_t*>(k.data()), k.size()));
}

// Errors-only records on stderr: what a stopped process said last.
kxlog::Logger stderrLogger() {
  kxlog::EncoderConfig cfg;
  cfg.message_key = "msg";
  cfg.level_key = "level";
  return kxlog::Logger(
      kxlog::NewCore(kxlog::NewJSONEncoder(cfg), kxlog::Stderr(), kxlog::Level::kError));
}

// A controller and migrator in one, steered through its public fields. A test sets logger,
// restore_result and migrations before Init, and reads restored afterwards.
class TestController final : public IModuleController, public IModuleMigrator {
 public:
  RestoreStateConfig Bootstrap() override {
    RestoreResourceConfig r;
    r.Type = kRestored;
    // The callback holds a plain pointer to this object, so the controller must outlive each
    // restore that uses the config.
    r.process = [this](const kxctx::Context&, itx::Tx&, bool first, model::ResourceID,
                       const model::ResourceInfo&) {
      restored.push_back(first);
      return restore_result;
    };
    return RestoreStateConfig{{r}};
  }
  interfaces::iplatform::Filters Filters() override { return {}; }
  ProcessNotificationsConfig Handlers() override { return {}; }
  kxlog::Logger Logger() override { return logger; }
  interfaces::iplatform::Schemas Schemas() override { return {}; }
  void SetModuleController(ModuleController* m) override { mc = m; }
  model::ControllerType Type() override { return model::ControllerType("test-module"); }
  std::vector<ModuleMigration> Migrations() override { return migrations; }

  // Tests that check records replace this with a capture logger before Init.
  kxlog::Logger logger = stderrLogger();
  ModuleController* mc = nullptr;
  // The first flag of each restore call, in call order; with the one resource that SetUp creates,
  // one Init adds one entry.
  std::vector<bool> restored;
  kxerr::Error restore_result;
  std::vector<ModuleMigration> migrations;
};

// Gives each test its own database and core with one resource of type kRestored. Calling Init
// again on the same core plays a restart of the server. Store and Stored find the controller
// through info_, so an Init must have filled it before either is called.
class ModuleControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    auto core =
        core::qx::NewQx(kxctx::Context::Background(), *db_, {});
    ASSERT_TRUE(core.has_value()) << core.error().Text();
    core_ = std::move(*core);
    // One resource for the restore to find.
    auto tx = core_->NewTx(kxctx::Context::Background(), {.name = "test.seed", .writable = true});
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->CreateRoot(kRestored).has_value());
    // An error object tests true when it holds an error, so ASSERT_FALSE asserts success here and
    // in the tests below.
    ASSERT_FALSE((*tx)->Commit());
  }
  void TearDown() override {
    // The core works on the database, so it is closed and released first. The null checks cover a
    // SetUp that stopped at a failed assertion.
    if (core_) core_->Close();
    core_.reset();
    if (db_) db_->Close();
  }

  // Init of a fresh kit object over c; sleeps are skipped.
  kxerr::Error Init(const std::shared_ptr<TestController>& c) {
    auto mc = NewModuleController(c, *core_, [](kxtime::Duration) {});
    // The kit object must have passed itself to the controller during construction, before Init
    // runs.
    EXPECT_EQ(c->mc, mc.get());
    kxerr::Error err = mc->Init(kxctx::Context::Background());
    // Taken after a failed Init too, so that a test can still look up the stored number.
    info_ = mc->ControllerInfo();
    return err;
  }

  // The migration number stored for the registered controller; -1 when
  // none is stored.
  int32_t Stored() {
    auto tx = core_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    auto md = (*tx)->ResourceMetadata(info_.ID.ResourceID(), {.ResolveDuplicates = true});
    EXPECT_TRUE(md.has_value());
    db::Int32 v;
    auto found = (*md)->GetValueIfExists(keyOf(kMigrationKey),
                                         [&](db::ByteView b) { return v.UnmarshalBinary(b); });
    (*tx)->Discard();
    // An absent key and a failed read both give -1.
    return found.value_or(false) ? v.value : -1;
  }
  // Writes the number directly, without running a migration, to stand for a controller that has
  // already applied n of them. Commits in a transaction of its own, so the next Init sees it.
  void Store(int32_t n) {
    auto tx = core_->NewTx(kxctx::Context::Background(), {.name = "test.write", .writable = true});
    auto md = (*tx)->ResourceMetadata(info_.ID.ResourceID(), {.ResolveDuplicates = true});
    ASSERT_TRUE(md.has_value());
    db::Int32 v;
    v.value = n;
    ASSERT_FALSE((*md)->SetValue(keyOf(kMigrationKey), v));
    ASSERT_FALSE((*tx)->Commit());
  }

  // Members are destroyed in reverse order, so the directory outlives the database in it, and the
  // database outlives the core.
  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  std::unique_ptr<core::qx::Qx> core_;
  model::ControllerInfo info_;
};

TEST_F(ModuleControllerTest, FirstStartRegistersAndARestartUpdates) {
  auto c = std::make_shared<TestController>();
  ASSERT_FALSE(Init(c));
  // The flag tells a resource's first restore from a later one: true here, and false below once
  // the same resource has been restored by an earlier Init.
  EXPECT_EQ(c->restored, std::vector<bool>{true});
  const model::ControllerInfo first = info_;
  EXPECT_NE(first.ID.Uint64(), 0u);

  auto again = std::make_shared<TestController>();
  ASSERT_FALSE(Init(again));
  EXPECT_EQ(again->restored, std::vector<bool>{false});
  // A new controller object of the same type gets the identity and subscription already
  // registered, not a second registration.
  EXPECT_EQ(info_.ID, first.ID);
  EXPECT_EQ(info_.SubscriptionID, first.SubscriptionID);
}

TEST_F(ModuleControllerTest, MigrationsRunFromTheStoredNumberAndRecordEachOne) {
  auto first = std::make_shared<TestController>();
  ASSERT_FALSE(Init(first));  // no migrations yet
  // With 3 stored and five migrations offered, only numbers 4 and 5 are left to run.
  Store(3);
  auto [logger, capture] = kxlog::NewCaptureLogger();
  auto c = std::make_shared<TestController>();
  c->logger = logger;
  std::vector<std::pair<int, int32_t>> ran;  // migration, number stored when it ran
  for (int i = 1; i <= 5; ++i) {
    // The index is captured by value, because the migration runs after the loop variable is gone;
    // the locals captured by reference outlive both Init calls.
    c->migrations.push_back(
        [&, i](const kxctx::Context&, const kxlog::Logger&, const model::ControllerInfo&) {
          // Stored looks through info_ of the earlier Init, which still fits because a restart
          // keeps the ID. It reads in its own transaction and so sees only committed numbers:
          // migration 4 finds 3 and migration 5 finds 4, which shows that each one is recorded
          // before the next starts.
          ran.emplace_back(i, Stored());
          return kxerr::Error();
        });
  }
  ASSERT_FALSE(Init(c));
  EXPECT_EQ(ran, (std::vector<std::pair<int, int32_t>>{{4, 3}, {5, 4}}));
  EXPECT_EQ(Stored(), 5);
  auto applied = capture->WithMessage("core module migrations are applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].Text("migrationsApplied"), "2");

  // Nothing new on the next start.
  auto same = std::make_shared<TestController>();
  auto [logger2, capture2] = kxlog::NewCaptureLogger();
  same->logger = logger2;
  same->migrations = c->migrations;
  // The copied migrations still append to this same vector, so it must be emptied for the check
  // below to mean anything.
  ran.clear();
  ASSERT_FALSE(Init(same));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(capture2->WithMessage("new new core module migrations found").size(), 1u);
}

TEST_F(ModuleControllerTest, ADowngradeIsRefusedBeforeAnyMigrationRuns) {
  // Registers the controller, so that Store has an ID to write under.
  ASSERT_FALSE(Init(std::make_shared<TestController>()));
  Store(3);
  auto c = std::make_shared<TestController>();
  int runs = 0;
  for (int i = 0; i < 2; ++i) {
    c->migrations.push_back(
        [&](const kxctx::Context&, const kxlog::Logger&, const model::ControllerInfo&) {
          ++runs;
          return kxerr::Error();
        });
  }
  kxerr::Error err = Init(c);
  EXPECT_EQ(err.Text(),
            "failed to initialize core module: failed to apply module migrations: module has 2 "
            "migrations, but last "
            "applied migration is 3. It seems you try to downgrade orvane version");
  EXPECT_EQ(runs, 0);
  // The refusal also comes before the restore, so no resource reaches the controller.
  EXPECT_TRUE(c->restored.empty());
}

TEST_F(ModuleControllerTest, AMigrationIsRetriedOnConflictsUpToFiveHundredAttempts) {
  ASSERT_FALSE(Init(std::make_shared<TestController>()));
  struct Case {
    int conflicts;
    bool ok;
  };
  // With 499 conflicts the 500th call succeeds; with 500 the last allowed call conflicts as well
  // and Init gives up.
  for (Case tc : {Case{499, true}, Case{500, false}}) {
    SCOPED_TRACE(tc.conflicts);
    // Puts the number back for each case: the first one leaves 1 stored, and the single migration
    // would then count as applied and not run.
    Store(0);
    auto c = std::make_shared<TestController>();
    int calls = 0;
    c->migrations.push_back(
        [&](const kxctx::Context&, const kxlog::Logger&, const model::ControllerInfo&) {
          // The call is counted before the comparison, so exactly the first tc.conflicts calls
          // conflict.
          return ++calls <= tc.conflicts ? db::ErrConflict : kxerr::Error();
        });
    kxerr::Error err = Init(c);
    if (tc.ok) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(calls, 500);
      EXPECT_EQ(Stored(), 1);
    } else {
      EXPECT_TRUE(kxerr::Is(err, db::ErrConflict));
      EXPECT_EQ(
          err.Text(),
          "failed to initialize core module: failed to apply module migrations: conflict limit in "
          "module migration: " +
              std::string(db::ErrConflict.Text()));
      EXPECT_EQ(calls, 500);
      // A migration that never succeeded leaves the number as it was, so a later start would try
      // it again.
      EXPECT_EQ(Stored(), 0);
    }
  }
}

TEST_F(ModuleControllerTest, ACancelledRestoreStepFailsInitWrappedThreeTimes) {
  auto c = std::make_shared<TestController>();
  // The restore callback returns this for the seeded resource, which makes the restore step fail.
  c->restore_result = kxctx::Canceled;
  kxerr::Error err = Init(c);
  ASSERT_TRUE(err);
  EXPECT_TRUE(kxerr::Is(err, kxctx::Canceled));
  const std::string text(err.Text());
  // Only the text before and after the parentheses is compared; what stands between them is left
  // open.
  EXPECT_TRUE(text.starts_with(
      "failed to initialize core module: failed to restore controller state: restore module "
      "state from resource \"test/restored:1\" ("))
      << text;
  EXPECT_TRUE(text.ends_with("): " + std::string(kxctx::Canceled.Text()))) << text;
}

}  // namespace
}  // namespace orvane::core::inserver::modulesdk
