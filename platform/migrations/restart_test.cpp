// A migration killed with SIGKILL at the points where a second run could
// convert a record twice or lose one: after the first batch of either phase,
// and after the last notification batch but before the version record.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/migrations/migrator.h"
#include "platform/migrations/test_support.h"
#include "platform/migrations/v001.h"
#include "platform/modules/instancemeta/instancemeta.h"
#include "util/kxlog/capture.h"
#include "util/kxproc/child_testing.h"

namespace orvane::migrations {
namespace {

constexpr int kTxRecords = 2500;       // batches 1..3 of the first phase
constexpr int kNotifications = 1500;   // batches 4..5 of the second phase

// Runs the helper on dir; it kills itself after the n-th "MigrateFrom1"
// commit. Returns whether it died of SIGKILL.
bool RunKilled(const std::string& dir, int n) {
  auto child = kxproc::testing::Child::Start({.args = {MIGRATE_KILL_HELPER, dir, std::to_string(n)}, .err_to_test = true});
  return child && (*child)->Wait().signal == SIGKILL;
}

TEST(MigrationRestartTest, KilledRunsResumeWithoutConvertingTwice) {
  struct Case {
    std::string name;
    int kill_after;  // "MigrateFrom1" commits before the kill
  };
  const Case cases[] = {
      {"after the first transaction-record batch", 1},
      {"after the first notification batch", 4},
      {"after the last notification batch, before the version", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::rocksdrv::testing::TempDir dir;
    const std::string path = dir.Sub("db");
    {
      auto rdb = db::rocksdrv::New(kxlog::Logger(), path);
      ASSERT_TRUE(rdb.has_value());
      testing::WriteSchema0Database(**rdb, kTxRecords, kNotifications);
      (*rdb)->Close();
    }
    ASSERT_TRUE(RunKilled(path, c.kill_after));

    auto rdb = db::rocksdrv::New(kxlog::Logger(), path);
    ASSERT_TRUE(rdb.has_value());
    auto [logger, capture] = kxlog::NewCaptureLogger();
    NewMigrator(logger, **rdb)->ApplyMigrations();

    auto tx = (*rdb)->NewTransaction(kxctx::Context::Background(), "check", false);
    uint32_t version = 0;
    auto store = modules::instancemeta::New(*tx);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->GetValue(kSchemaVersionName, [&](db::ByteView b) {
      db::UInt32 v;
      kxerr::Error err = v.UnmarshalBinary(b);
      version = v.value;
      return err;
    }) == kxerr::Error());
    EXPECT_EQ(version, 2u);
    EXPECT_FALSE(store->KeyExists(kNotificationCursorName).value());

    int old = 0;
    auto oit = tx->PrefixIterator(schema0::TableTransactionInformation);
    for (; oit->Valid(); oit->Next()) ++old;
    oit->Close();
    EXPECT_EQ(old, 0);

    uint64_t expectID = 1;
    auto it = tx->PrefixIterator(schema1::TableTransactionInformation);
    for (; it->Valid(); it->Next(), ++expectID) {
      schema1::TxInfoKey k;
      ASSERT_FALSE(it->Key([&](db::ByteView b) { return k.UnmarshalBinary(b); }));
      ASSERT_EQ(k.ID(), expectID);
      schema1::TxInfo v;
      ASSERT_FALSE(it->Value([&](db::ByteView b) { return v.UnmarshalBinary(b); }));
      ASSERT_EQ(v.String(), testing::SampleTxInfo(expectID).String());
    }
    EXPECT_FALSE(it->Err());
    it->Close();
    EXPECT_EQ(expectID, kTxRecords + 1u);

    // Every notification renumbered exactly once: 1 -> 2 became 0 -> 1 and
    // 2 -> 3 became 1 -> 2.
    uint64_t ev = 1;
    auto nit = tx->PrefixIterator(schema0::TableNotificationQueue);
    for (; nit->Valid(); nit->Next(), ++ev) {
      schema0::Notification n;
      ASSERT_FALSE(nit->Value([&](db::ByteView b) { return n.UnmarshalBinary(b); }));
      ASSERT_EQ(n.ID.EventID(), ev);
      const auto& change = n.change.FieldChanges.at(0).second;
      uint16_t first = (ev - 1) % 2;
      ASSERT_EQ(change.Old->valueStatus.Value(), first) << ev;
      ASSERT_EQ(change.New->valueStatus.Value(), first + 1) << ev;
    }
    EXPECT_FALSE(nit->Err());
    nit->Close();
    EXPECT_EQ(ev, kNotifications + 1u);
    tx->Discard();
    (*rdb)->Close();
  }
}

}  // namespace
}  // namespace orvane::migrations
