// The server and the tool on a database directory damaged as an operator
// may find one: its CURRENT file gone, its log overwritten in the middle.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qx-db-cli/command/cmd_dump/server_testing.h"
#include "cmd/qx-db-cli/command/shared/test_support.h"
#include "util/kxtesting/wait.h"

namespace orvane::qxdbcli::damaged_db {
namespace {

using testing::ReadFile;
using testing::RunResult;
using testing::Server;
using testing::TempDir;

// Three records: the keys "a", "b" and "c".
const std::string kDump = "YQ==\tMQ==\nYg==\t\nYw==\tMw==\n";

RunResult Tool(const std::vector<std::string>& args, const std::string& in = "") {
  return testing::RunTool(QX_DB_CLI, args, {.stdin_data = in});
}

// The server started on dir as Server starts it, run until it ends by
// itself; one still running after a minute (it opened the directory) is
// stopped and reported with status -2.
RunResult StartToTheEnd(const TempDir& dir) {
  int debug = 0;
  auto child = kxproc::testing::Child::Start({.args = Server::Args(dir, &debug),
                                              .env = kxproc::testing::ChildEnv(dir.Sub("")),
                                              .out = dir.Sub("start.out"),
                                              .err = dir.Sub("start.err")});
  EXPECT_TRUE(child) << child.error().Text();
  if (!child) return {};
  RunResult r;
  (void)kxtesting::WaitUntil(  // one that still runs is stopped and reported below
      "the server to end by itself", [&] { return !(*child)->Running(); }, std::chrono::minutes(1));
  if ((*child)->Running()) {
    (void)(*child)->Stop(SIGINT);
    r.status = -2;
  } else {
    const kxproc::ExitState st = (*child)->Wait();
    r.status = st.exited ? st.exit_code : -1;
  }
  r.out = ReadFile(dir.Sub("start.out"));
  r.err = ReadFile(dir.Sub("start.err"));
  return r;
}

// Every file of dir by name, with its bytes.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files[e.path().filename().string()] = ReadFile(e.path());
  return files;
}

std::string Names(const std::map<std::string, std::string>& files) {
  std::string names;
  for (const auto& [name, bytes] : files) names += name + " ";
  return names;
}

TEST(DamagedDBTest, DirectoryWithoutCurrentIsRefusedByServerAndToolAndKept) {
  TempDir dir;
  const std::string db = dir.Sub("server-db");
  ASSERT_EQ(Tool({"dump", "restore", "--db-dir", db}, kDump).status, 0);
  {
    // Its open compacts the records into an SST file, and it adds its own.
    Server server(dir);
    ASSERT_TRUE(server.WaitReady()) << ReadFile(dir.Sub("orvane.log"));
  }
  const std::string before = testing::RawDump(db);
  ASSERT_NE(before.find(kDump), std::string::npos);
  const std::string current = ReadFile(db + "/CURRENT");
  std::filesystem::remove(db + "/CURRENT");
  const auto files = Files(db);
  ASSERT_NE(Names(files).find(".sst "), std::string::npos) << Names(files);

  const std::string refusal = "no CURRENT file names the MANIFEST that describes the database";
  // A second start is what a supervisor does after the first failed.
  for (const char* start : {"first start", "second start"}) {
    SCOPED_TRACE(start);
    RunResult r = StartToTheEnd(dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(refusal), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(Files(db) == files) << Names(Files(db));
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"a reading command", {"resource", "list", "--db-dir", db}},
      {"a forced restore", {"dump", "restore", "--force", "--db-dir", db}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Tool(c.args, kDump);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Failed to initialize DB driver: cannot open rocksdrv: cannot open optimistic tx "
                                  "db: database directory " +
                                  db))
        << r.err;
    EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    EXPECT_TRUE(Files(db) == files) << Names(Files(db));
  }

  std::ofstream(db + "/CURRENT", std::ios::binary) << current;
  EXPECT_EQ(testing::RawDump(db), before) << "every record is there again";
}

// Two restores make two commits; garbage over the log of the second leaves
// the first. The open that recovers says so, in the server's log and on the
// tool's standard error, and keeps what came before the damage.
TEST(DamagedDBTest, LogCutAtADamagedRecordIsReportedByServerAndTool) {
  TempDir dir;
  const std::string made = dir.Sub("made");
  ASSERT_EQ(Tool({"dump", "restore", "--db-dir", made}, kDump).status, 0);
  // The second open moves the first commit into an SST file; the log then
  // holds the second alone.
  ASSERT_EQ(Tool({"dump", "restore", "--force", "--db-dir", made}, "eA==\teQ==\n").status, 0);
  std::string log;
  for (const auto& [name, bytes] : Files(made)) {
    if (name.ends_with(".log") && !bytes.empty()) log = name;
  }
  ASSERT_FALSE(log.empty()) << Names(Files(made));
  {
    std::fstream f(made + "/" + log, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20);
    f << std::string(8, '\xa5');
  }
  const std::string db = dir.Sub("server-db");
  std::filesystem::copy(made, db);

  const std::string cut = "database log cut at a damaged record: the commits after it were not recovered";
  RunResult r = Tool({"resource", "list", "--db-dir", made});
  EXPECT_NE(r.err.find(cut), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(made + "/" + log), std::string::npos) << r.err;
  EXPECT_EQ(testing::RawDump(made), kDump) << "the first commit stays, the damaged one is gone";

  {
    Server server(dir);
    ASSERT_TRUE(server.WaitReady()) << ReadFile(dir.Sub("orvane.log"));
  }
  const std::string serviceLog = ReadFile(dir.Sub("orvane.log"));
  const size_t at = serviceLog.find(cut);
  ASSERT_NE(at, std::string::npos) << serviceLog;
  const std::string line = serviceLog.substr(serviceLog.rfind('\n', at) + 1,
                                             serviceLog.find('\n', at) - serviceLog.rfind('\n', at) - 1);
  EXPECT_NE(line.find(R"("level":"error")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("droppedBytes":)"), std::string::npos) << line;
  EXPECT_NE(line.find(db + "/" + log), std::string::npos) << line;
}

}  // namespace
}  // namespace orvane::qxdbcli::damaged_db
