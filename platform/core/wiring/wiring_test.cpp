/*
 * Tests the start of the engine over real databases in a temporary directory. One test damages a
 * stored record before each start and checks the error text and the captured log; the other starts
 * without notifications and checks what is then absent.
 */
#include "platform/core/wiring/wiring.h"

#include <gtest/gtest.h>

#include "platform/db/codec.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/model/api_features.h"
#include "platform/model/tx_info.h"
#include "util/kxlog/capture.h"

namespace orvane::core::wiring {
namespace {

class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(logger_, capture_) = kxlog::NewCaptureLogger(kxlog::Level::kInfo);
    Open("db");
  }
  // An engine local to a test body is destroyed before this runs, so the database closes after its
  // user.
  void TearDown() override { db_->Close(); }
  void Open(const std::string& name) {
    // SetUp has already opened "db", so a test that opens another name replaces it here.
    if (db_) db_->Close();
    auto r = db::rocksdrv::New(kxlog::Nop(), dir_.Sub(name));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    db_ = std::move(*r);
    // Empties the capture so that counts start at zero for each database. Otherwise the second
    // failing case would find two "stopped" messages, its own and the first case's.
    capture_->TakeAll();
  }
  // A record whose value does not decode, as a damaged database holds.
  void StoreBroken(const db::Key& key) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "damage", true);
    // An error converts to true, so ASSERT_FALSE checks for success.
    ASSERT_FALSE(t->SetValue(key, db::UInt8(0xFF)));
    ASSERT_FALSE(t->Commit());
  }
  kx::Result<std::unique_ptr<Engine>> Start() {
    Options o;
    o.logger = logger_;
    return Engine::Start(kxctx::Context::Background(), *db_, std::move(o));
  }

  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  kxlog::Logger logger_;
  std::shared_ptr<kxlog::Capture> capture_;
};

// Each failure of the start comes back with its wrap, and what was started
// before it is stopped when Start returns.
TEST_F(WiringTest, AFailedStartNamesItsStepAndStopsWhatItStarted) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string prefix;
    bool processor_started;
  };
  // The schema record fails in initModules, before a factory exists; the transaction record fails
  // later, when bootstrap iterates the transaction table. The processor is already built in both,
  // so one stop message is expected each time.
  const std::vector<Case> cases = {
      {"resource schema records",
       [&] { StoreBroken(model::ResourceSchemaKey(model::ControllerType("ctl"), model::ResourceType{"blob", "1"})); },
       "failed to init resource schemas module: cannot get resource schema: ", true},
      {"transaction records", [&] { StoreBroken(model::TxInfoKey(7)); },
       "platform modules bootstrap failed: failed to bootstrap event processor", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.name);
    // Runs after Open, so the broken record lands in this case's own database.
    c.damage();
    auto e = Start();
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().Text().starts_with(c.prefix)) << e.error().Text();
    // A failed result holds no engine, so the message must have been logged before Start returned.
    EXPECT_EQ(capture_->WithMessage("event processor stopped").size(),
              c.processor_started ? 1u : 0u);
  }
}

TEST_F(WiringTest, WithoutNotificationsNeitherTheModuleNorTheSchemasRun) {
  Options o;
  // modules and notify_cleanup keep their default of true, so this start also covers the skipped
  // controllers bootstrap and the skipped cleanup start.
  o.notifications = false;
  auto e = Engine::Start(kxctx::Context::Background(), *db_, std::move(o));
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ((*e)->Notifications(), nullptr);
  EXPECT_EQ((*e)->ResourceSchemas(), nullptr);
  auto tx = (*e)->NewTx(kxctx::Context::Background(), {.name = "t", .writable = true});
  ASSERT_TRUE(tx.has_value());
  auto sub = (*tx)->CreateSubscription({.blocking = true, .gc = true});
  EXPECT_FALSE(sub.has_value()) << "subscriptions need the notifications module";
  (*tx)->Discard();
}

}  // namespace
}  // namespace orvane::core::wiring
