// migrate as a process on a database an older build wrote, then again on the
// migrated one; the transaction records and notifications it converted, as
// txs and notifications print them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/qx-db-cli/command/shared/test_support.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/migrations/test_support.h"
#include "util/kxlog/kxlog.h"

namespace orvane::qxdbcli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// Parses each line as one JSON value. For a text of {} and a newline, nl is 2 and pos becomes 3,
// the size, so the final newline adds no empty record; a last line without one still counts. A
// line that is not JSON makes parse throw and fails the test, so callers also check that nothing
// else was printed on that stream.
std::vector<Json> JsonLines(const std::string& s) {
  std::vector<Json> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(Json::parse(s.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return out;
}

// Each test gets its own schema 0 database in a fresh directory. Tool runs share state only
// through that directory, since each is a separate process.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.Sub("db");
    // Opened here only to be filled, and closed before SetUp ends because the tool opens the same
    // directory from another process.
    auto db = db::rocksdrv::New(kxlog::Nop(), db_);
    ASSERT_TRUE(db) << db.error().Text();
    migrations::testing::WriteSchema0Database(**db, kTransactions, kNotifications);
    (*db)->Close();
  }
  testing::RunResult Tool(std::vector<std::string> args) {
    // The global option has to stand before the subcommand; args is a copy, so the caller's list
    // is untouched.
    args.insert(args.begin(), {"--db-dir", db_});
    return testing::RunTool(QX_DB_CLI_BIN, args);
  }

  static constexpr int kTransactions = 40;
  static constexpr int kNotifications = 3;
  testing::TempDir dir_;
  std::string db_;
};

TEST_F(MigrateTest, MigratesOnceThenFindsNothingToDo) {
  const testing::RunResult first = Tool({"migrate"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  // The records of the migrator itself, in order; each step logs its own
  // between them.
  std::vector<std::string> msgs;
  std::vector<int> steps;
  // The level is checked on every record, but only the migrator's own messages are kept; what the
  // steps log falls through to the continue.
  for (const Json& rec : JsonLines(first.err)) {
    EXPECT_EQ(rec["level"], "info") << rec.dump();
    const std::string msg = rec["msg"].get<std::string>();
    if (msg == "found new migrations, starting DB migration process") {
      EXPECT_EQ(rec["latestMigrationApplied"], 0);
      EXPECT_EQ(rec["migrationsToApply"], 2);
    } else if (msg == "applying migration") {
      steps.push_back(rec["migrationID"].get<int>());
    } else if (msg.rfind("DB schema migration from ", 0) != 0) {
      continue;
    }
    msgs.push_back(msg);
  }
  EXPECT_THAT(msgs, ::testing::ElementsAre("found new migrations, starting DB migration process",
                                           "applying migration", "DB schema migration from 0 to 1 is done",
                                           "applying migration", "DB schema migration from 1 to 2 is done"));
  // A step's ID is the version it starts from: 0 goes with "from 0 to 1", 1 with "from 1 to 2".
  EXPECT_EQ(steps, (std::vector<int>{0, 1}));

  const testing::RunResult again = Tool({"migrate"});
  EXPECT_EQ(again.status, 0) << again.err;
  auto recs = JsonLines(again.err);
  // A single record means no step ran, so the first process had stored the new version in the
  // database.
  ASSERT_EQ(recs.size(), 1u) << again.err;
  EXPECT_EQ(recs[0]["msg"], "all migrations are already applied, DB is in the fresh state");
}

TEST_F(MigrateTest, TransactionRecordsAndNotificationsOfTheMigratedDatabase) {
  ASSERT_EQ(Tool({"migrate"}).status, 0);
  // 0x1F is 16 + 15 = 31, so the decimal form further down must print the very same bytes.
  const testing::RunResult hex = Tool({"txs", "get", "0x1F"});
  EXPECT_EQ(hex.status, 0) << hex.err;
  auto recs = JsonLines(hex.out);
  ASSERT_EQ(recs.size(), 1u) << hex.out << hex.err;
  EXPECT_EQ(recs[0]["txID"], "0x1F");
  // ordered_json keeps the keys as they were printed, so this checks their order too; a sorting
  // type would put info first.
  std::vector<std::string> keys;
  for (auto it = recs[0].begin(); it != recs[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"txID", "info"}));
  EXPECT_TRUE(recs[0]["info"].contains("FieldsAffected"));
  EXPECT_EQ(Tool({"txs", "get", "31"}).out, hex.out);

  EXPECT_THAT(Tool({"txs", "get", "5"}).out, StartsWith("{\"txID\":\"0x5\",\"info\":"));

  // A failed lookup still exits with 0 and shows only on standard error. 1000 is 3 * 256 + 14 * 16
  // + 8, hence 0x3E8.
  const testing::RunResult missing = Tool({"txs", "get", "1000"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, StartsWith("Failed to get transaction infofailed to read transaction '0x3E8' from DB"));

  // The prefix is case-sensitive: 0X is refused where 0x was accepted.
  const testing::RunResult bad = Tool({"txs", "get", "0X1F"});
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, StartsWith("Failed to parse txID argument"));

  const testing::RunResult list = Tool({"txs", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  auto all = JsonLines(list.out);
  ASSERT_EQ(all.size(), static_cast<size_t>(kTransactions));
  EXPECT_EQ(all.front()["txID"], "0x1");
  // The IDs run from 1 to kTransactions, and 40 is 2 * 16 + 8, printed as 0x28.
  EXPECT_EQ(all.back()["txID"], "0x28");

  // A wrong number of arguments exits with 1, unlike the failures above.
  EXPECT_EQ(Tool({"txs", "list", "x"}).status, 1);
  EXPECT_EQ(Tool({"txs", "get"}).status, 1);

  const testing::RunResult notes = Tool({"notifications", "list"});
  EXPECT_EQ(notes.status, 0);
  EXPECT_EQ(notes.out, "");
  // This list is printed on standard error, so the records are parsed from there.
  auto ns = JsonLines(notes.err);
  ASSERT_EQ(ns.size(), static_cast<size_t>(kNotifications)) << notes.err;
  for (const Json& n : ns) {
    ASSERT_TRUE(n.contains("ID") && n.contains("Notification")) << n.dump();
    EXPECT_THAT(n["ID"].get<std::string>(), StartsWith("S:0x7,Ev:"));
  }
}

// The directory exists, so the failure comes from opening the database in it; migrate then returns
// without an exit code of its own, hence status 0. RocksDB writes CURRENT when it creates a
// database, so its absence shows that none was made.
TEST(MigrateCommand, ADirectoryWithoutADatabaseIsReportedAndLeftAlone) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.Sub("empty"));
  const testing::RunResult r = testing::RunTool(QX_DB_CLI_BIN, {"--db-dir", dir.Sub("empty"), "migrate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, StartsWith("Failed to initialize DB driver: cannot open rocksdrv: "));
  // The engine leaves its lock and log there, but no database.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("empty/CURRENT")));
}

}  // namespace
}  // namespace orvane::qxdbcli
