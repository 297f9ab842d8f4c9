/*
 * Tests the debug routes over real HTTP, and the raw dump writer, the section switches and the
 * command-line masking by direct calls. The fixture gives each test a database; a test first
 * commits its records, then calls Serve, which assembles the routes, starts the server and
 * connects client_. Tables of RouteCase go through Check, while tests that need to look inside a
 * JSON or multi-line body parse it themselves. TearDown stops the server before the database goes
 * away, since the handlers read from it.
 */
#include "cmd/orvane/debug.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "cmd/orvane/metrics/metrics.h"
#include "cmd/orvane/raw_dump.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/model/field_state.h"
#include "platform/model/notifications.h"
#include "platform/model/resource_state.h"
#include "platform/model/tables.h"
#include "platform/model/tx_info.h"
#include "platform/modeldb/driver.h"

namespace orvane::server {
namespace {

const model::ResourceType kType("t", "1");

// A debug server on a free loopback port over a fresh database.
class DebugServerTest : public db::rocksdrv::testing::DBTest {
 protected:
  // Calls the route functions directly instead of initDebugging, so no configuration is needed and
  // the port can be left to the system. withCore decides whether the "/db" routes exist at all.
  void Serve(bool withCore, const DebugHandlers& handlers = {}) {
    Router router;
    initPProfHandlers(router);
    if (withCore) {
      // The driver is made anew at each call from the fixture's db_, so the fixture has to outlive
      // the server's request threads.
      initDBDumpHandlers(router, kxctx::Context::Background(),
                         [this] { return modeldb::New(*db_); });
    }
    initControllerHandlers(router, handlers);
    // Port 0 lets the system pick a free port, so tests can run side by side. The real port is
    // known only after Start, which is why Addr() is read below it.
    kxhttp::HTTPServer config{"127.0.0.1:0", std::move(router), {}};
    server_ = kxhttp::NewServer("debug", kxlog::Nop(), std::move(config), std::chrono::seconds(1));
    // Start returns an error that converts to true on failure, hence ASSERT_FALSE. Wait, SetValue
    // and Commit are checked the same way.
    ASSERT_FALSE(server_->Start());
    client_ = std::make_unique<httplib::Client>("http://" + server_->Addr());
  }
  void TearDown() override {
    // server_ is null in a test that never called Serve, such as the one that calls the dump
    // writer directly.
    if (server_) {
      // Stop and then Wait come before the base TearDown: a handler still running would otherwise
      // read a database that is being taken down.
      server_->Stop({});
      EXPECT_FALSE(server_->Wait(kxctx::Context::Background()));
    }
    DBTest::TearDown();
  }
  // Commits a resource and the name "root" pointing at it in one transaction, so that the tree
  // route finds it by id or by name. A second call with another id would move the name to that id.
  void PutResource(uint64_t id, std::string data) {
    auto tx = Tx();
    auto state =
        model::NewStructuralResourceState(kType, db::Bytes(data.begin(), data.end()), db::Time());
    ASSERT_FALSE(tx->SetValue(model::ResourceStateKey(model::ResourceID(id)), state));
    ASSERT_FALSE(tx->SetValue(model::ResourceName("root").Key(), db::UInt64(id)));
    ASSERT_FALSE(tx->Commit());
  }

  std::shared_ptr<kxhttp::Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

struct RouteCase {
  std::string name;
  std::string path;
  int status;
  // With both this and body_contains empty, the response body itself must be empty.
  std::string body;  // exact, unless body_contains is set
  std::string body_contains;
  std::string content_type;  // prefix; empty: not checked
};

// A failed request ends only this call, not the calling test, so the remaining cases still run;
// the trace names the case that failed.
void Check(httplib::Client& client, const RouteCase& c) {
  SCOPED_TRACE(c.name);
  auto res = client.Get(c.path);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, c.status);
  if (c.body_contains.empty()) {
    EXPECT_EQ(res->body, c.body);
  } else {
    EXPECT_NE(res->body.find(c.body_contains), std::string::npos) << res->body;
  }
  if (!c.content_type.empty()) {
    // rfind with position 0 can match only at the start, which makes it a prefix test:
    // "text/plain; charset=utf-8" passes for "text/plain".
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.content_type, 0), 0u);
  }
}

TEST_F(DebugServerTest, DatabaseRoutesOnAnEmptyDatabase) {
  Serve(true);
  // The database holds no resource, so the cases with id=RG:0x1 also fix the order of checks: a
  // bad truncateData or depth is reported before the root is looked up, and help wins over a given
  // id. The limit of 512KiB is 512 * 1024 = 524288, so 524289 is the smallest value refused. A
  // case with an empty body and a filled body_contains checks only the fragment.
  const std::vector<RouteCase> cases = {
      {"raw dump of nothing is empty", "/db/state_raw", 202, "", "", "text/tab-separated-values"},
      {"structured dump of every table", "/db/state", 202, "", "", "application/json"},
      {"empty table parameter dumps every table", "/db/state?table=", 202, "", "",
       "application/json"},
      {"no transaction records", "/db/state?table=Transaction", 202, "", "", "application/json"},
      {"unknown table", "/db/state?table=Nope", 404,
       "table with name \"Nope\" not found in DB dunp settings. It either not exists, or it is not "
       "possible to dump "
       "it through this method\n",
       "", ""},
      {"tree without parameters is the help", "/db/resource/tree", 418, "",
       "\nDump resource tree rooted at given resource.", "text/plain"},
      {"tree help with any value", "/db/resource/tree?help=0&id=RG:0x1", 418, "",
       "limited to 512KiB", ""},
      {"tree without a root", "/db/resource/tree?depth=1", 400,
       R"({"Error":"one of 'id' or 'name' parameters are requored for dumping tree. The tree has to have root to start from"})",
       "", ""},
      {"tree with both roots", "/db/resource/tree?id=RG:0x1&name=root", 400,
       R"({"Error":"'id' and 'name' parameters cannot be used simultaneously: only one root can be selected for tree loading"})",
       "", ""},
      {"tree with a malformed id", "/db/resource/tree?id=zz", 400, "",
       "'id' parameter has wrong format and cannot be parsed as resource ID: ", ""},
      {"truncateData one above the maximum", "/db/resource/tree?id=RG:0x1&truncateData=524289", 400,
       R"({"Error":"'truncateData' option maximum value is \"512KiB\""})", "", ""},
      {"negative truncateData would lift the bound", "/db/resource/tree?id=RG:0x1&truncateData=-1",
       400, R"({"Error":"'truncateData' option cannot be negative"})", "", ""},
      {"unparsable depth", "/db/resource/tree?id=RG:0x1&depth=x", 400, "",
       "failed to parse 'depth' option: ", ""},
      {"missing root name", "/db/resource/tree?name=none", 400, "",
       "failed to determine tree root ID by resource name: ", ""},
      {"missing root id", "/db/resource/tree?id=RG:0x9", 400, "",
       "failed to build resource tree: failed to get resource state: ", ""},
      {"statistics", "/db/stats", 200, "", "rocksdb.", "text/plain"},
      {"controllers without handlers", "/controllers", 200, "", "", ""},
  };
  for (const auto& c : cases) Check(*client_, c);
  // The set of tables is part of the route's contract; their order is not.
  auto res = client_->Get("/db/state?tables=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  // With "tables=1" the route answers with one JSON array of table names instead of a record per
  // line.
  auto names = nlohmann::json::parse(res->body).get<std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"FieldState", "Notification", "ResourceName",
                                             "ResourceState", "Transaction"}));
}

TEST_F(DebugServerTest, RawDumpIsBase64KeyTabValuePerRecordInKeyOrder) {
  {
    auto tx = Tx();
    // The record numbered 2 is set before the one numbered 1, so the expected output shows key
    // order and not the order of writing. The null value leaves nothing between the tab and the
    // line feed.
    ASSERT_FALSE(tx->SetValue(db::rocksdrv::testing::K(0x0A0A, 2), db::UInt64(7)));
    ASSERT_FALSE(tx->SetValue(db::rocksdrv::testing::K(0x0A0A, 1), nullptr));
    ASSERT_FALSE(tx->Commit());
  }
  Serve(true);
  auto res = client_->Get("/db/state_raw");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->body, "CgoAAAAAAAAAAQ==\t\nCgoAAAAAAAAAAg==\tAAAAAAAAAAc=\n");
}

// The writer is what the database tool's benchmark calls without a server.
TEST_F(DebugServerTest, RawDumpWriterWritesOneCallPerRecordAndTheTrailerLast) {
  {
    auto tx = Tx();
    ASSERT_FALSE(tx->SetValue(db::rocksdrv::testing::K(0x0A0A, 1), db::UInt64(7)));
    ASSERT_FALSE(tx->Commit());
  }
  // Each call of the writer becomes its own element, so the comparison below also checks that key,
  // tab, value and line feed arrive in one piece, and that a complete dump has no trailer.
  std::vector<std::string> writes;
  const modeldb::Driver driver = modeldb::New(*db_);
  EXPECT_FALSE(WriteRawDump(kxctx::Context::Background(), driver,
                            [&](std::string_view s) { writes.emplace_back(s); }));
  EXPECT_EQ(writes, std::vector<std::string>{"CgoAAAAAAAAAAQ==\tAAAAAAAAAAc=\n"});

  // A dump cut short (here: the process is stopping) ends with the trailer,
  // which has no line feed after it.
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  // Cancelling before the call means that not even the one stored record is written: the output is
  // the trailer alone, with its leading line feed.
  cancel();
  std::string out;
  kxerr::Error err = WriteRawDump(ctx, driver, [&](std::string_view s) { out += s; });
  // The failure is reported twice, as text in the output and as the returned error. The error is
  // compared with Is, which also accepts a wrapped cancellation.
  EXPECT_TRUE(kxerr::Is(err, kxctx::Canceled));
  EXPECT_EQ(out, "\nError happened during the DB dump process: context canceled");
}

TEST_F(DebugServerTest, TreeTruncatesDataWithinTheBound) {
  // 600000 bytes exceed the bound of 524288, so even the default has to cut. The data is plain
  // "x", one character per byte in JSON, so the length of the string equals the number of bytes
  // shown.
  PutResource(0x12, std::string(600000, 'x'));
  Serve(true);
  struct Case {
    std::string name;
    std::string query;
    size_t data_size;  // 0: no "Data"
  };
  const std::vector<Case> cases = {
      {"the default is the maximum", "id=NG:0x12", 524288},
      {"exactly the maximum is accepted", "name=root&truncateData=524288", 524288},
      {"zero shows no data", "id=NG:0x12&truncateData=0", 0},
      {"a short limit cuts and marks", "id=NG:0x12&truncateData=10", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client_->Get("/db/resource/tree?" + c.query);
    ASSERT_TRUE(res);
    // This check stands in the test body, so a wrong status ends the whole test and the parsing
    // below never sees an error text.
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto tree = nlohmann::json::parse(res->body);
    EXPECT_EQ(tree["ID"], "NG:0x12");
    if (c.data_size == 0) {
      // Passes when "Data" is missing and also when it is present but empty.
      EXPECT_FALSE(tree.contains("Data") && !tree["Data"].get<std::string>().empty());
    } else {
      ASSERT_TRUE(tree.contains("Data"));
      EXPECT_EQ(tree["Data"].get<std::string>().size(), c.data_size);
    }
  }
}

// Tables come in the order transactions, names, resource states, field
// states, notifications, one JSON object per record.
TEST_F(DebugServerTest, StructuredDumpWritesTablesInOrder) {
  // With the transaction below, each of the five tables gets exactly one record, so the list of
  // tables read back is also their order. Writing starts with the resource and puts the
  // transaction record fourth, although the dump has to show it first.
  PutResource(0x12, "{\"a\":1}");
  {
    auto tx = Tx();
    // The field belongs to the resource committed above, and its dumped key joins the two:
    // "NG:0x12/in".
    const model::FieldID field("in", model::ResourceID(0x12));
    ASSERT_FALSE(tx->SetValue(
        model::FieldStateKey(field),
        model::NewEmptyFieldState(model::FieldTypeInput, db::Time::FromUnixMilli(1000))));
    ASSERT_FALSE(tx->SetValue(model::TxInfoKey(0x1B), model::TxInfo()));
    auto summary = std::make_shared<model::ResourceChangeSummary>();
    summary->ResourceCreated = true;
    summary->ResourceType = kType;
    summary->ResourceID = model::ResourceID(0x12);
    // Subscription 0x1F and event 3 give the dumped key "S:0x1F,Ev:0x3".
    const model::NotificationID nid(model::SubscriptionID(0x1F), 3);
    auto n = model::NewNotification(nid, summary, true, model::NotificationFilterName("f"),
                                    model::NotificationFilterID(model::ResourceID(0x12)), false);
    ASSERT_FALSE(tx->SetValue(nid.Key(), n));
    ASSERT_FALSE(tx->Commit());
  }
  Serve(true);
  auto res = client_->Get("/db/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  std::vector<std::string> tables, keys;
  std::istringstream lines(res->body);
  // Each line has to be a complete JSON object, since parse throws on anything else.
  for (std::string line; std::getline(lines, line);) {
    // ordered_json keeps the members as they were written. The plain json type sorts them by name,
    // so "key" would come first and the check that "table" leads could not hold.
    auto rec = nlohmann::ordered_json::parse(line);
    ASSERT_EQ(rec.size(), 3u) << line;
    EXPECT_EQ(rec.begin().key(), "table");
    tables.push_back(rec["table"]);
    keys.push_back(rec["key"]);
    if (rec["table"] == "ResourceName") {
      EXPECT_EQ(rec["value"], "NG:0x12");
    }
    if (rec["table"] == "ResourceState") {
      EXPECT_TRUE(rec["value"].is_object()) << line;
    }
    if (rec["table"] == "Notification") {
      EXPECT_EQ(rec["value"]["summary"]["ResourceEvents"]["ResourceCreated"], true) << line;
      EXPECT_EQ(rec["value"]["summary"]["ResourceID"], "NG:0x12") << line;
      EXPECT_EQ(rec["value"]["matchedFilterName"], "f") << line;
      EXPECT_EQ(rec["value"]["flags"], 1) << line;
    }
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"Transaction", "ResourceName", "ResourceState",
                                              "FieldState", "Notification"}));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"0x1B", "root", "NG:0x12", "NG:0x12/in", "S:0x1F,Ev:0x3"}));

  auto one = client_->Get("/db/state?table=FieldState");
  ASSERT_TRUE(one);
  // Position 1 is right after the opening brace, so the object starts with "table" and has no
  // spaces between its members.
  EXPECT_EQ(one->body.find("\"table\":\"FieldState\",\"key\":\"NG:0x12/in\""), 1u) << one->body;
  // One line feed in the whole body means that a single record was dumped and that it ends its
  // line.
  EXPECT_EQ(std::count(one->body.begin(), one->body.end(), '\n'), 1);
}

TEST_F(DebugServerTest, WithoutCoreThereAreNoDatabaseRoutes) {
  // Without the core, initDBDumpHandlers is not called, so the "/db" paths match no route and give
  // 404 with an empty body. The profiler routes are registered regardless.
  Serve(false);
  const std::vector<RouteCase> cases = {
      {"raw dump", "/db/state_raw", 404, "", "", ""},
      {"database prefix", "/db/", 404, "", "", ""},
      {"profile is not linked", "/debug/pprof/profile", 501, "", "no profiler is linked", ""},
      {"trace is not linked", "/debug/pprof/trace", 501, "", "no profiler is linked", ""},
      {"index", "/debug/pprof/", 200, "", "cmdline", "text/html"},
      {"heap report", "/debug/pprof/heap", 200, "", "<malloc", ""},
      {"threads", "/debug/pprof/threads", 200, "", "threads: ", ""},
      {"unknown profile", "/debug/pprof/nope", 404, "Unknown profile\n", "", ""},
  };
  for (const auto& c : cases) Check(*client_, c);
}

TEST_F(DebugServerTest, ControllerRoutesAndTheirListing) {
  // The keys start with a slash because they are appended directly to "/controllers".
  DebugHandlers handlers;
  // The handler sets no status, and the case below still expects 200.
  handlers["/data/storage/state"] = [](const kxhttp::Request&, kxhttp::Response& res) {
    res.set_content("storage", "text/plain");
  };
  handlers["/runner/exec/queue"] = [](const kxhttp::Request&, kxhttp::Response& res) {
    res.set_content("queue", "text/plain");
  };
  Serve(false, handlers);
  // The first case matches its own route and also the pattern "/controllers/.*". Getting "storage"
  // and not the listing shows that the controller's route is taken first.
  const std::vector<RouteCase> cases = {
      {"a controller's page", "/controllers/data/storage/state", 200, "storage", "", ""},
      {"listing at the root", "/controllers", 200, "", "/data/storage/state", ""},
      {"listing below the prefix", "/controllers/nothing/here", 200, "", "/runner/exec/queue", ""},
  };
  for (const auto& c : cases) Check(*client_, c);
  // The trailing slash is served by "/controllers/.*" with nothing after the slash, not by the
  // route for "/controllers".
  auto res = client_->Get("/controllers/");
  ASSERT_TRUE(res);
  std::vector<std::string> lines;
  // Splits at line feeds and keeps the last piece, which has none after it. Here the body is 38
  // characters long: the first piece ends at 19, the second runs from 20 to 38, and start becomes
  // 39, which ends the loop. A line feed at the end of the body would add an empty piece and fail
  // the comparison.
  for (size_t start = 0; start <= res->body.size();) {
    size_t end = res->body.find('\n', start);
    if (end == std::string::npos) end = res->body.size();
    lines.push_back(res->body.substr(start, end - start));
    start = end + 1;
  }
  // Sorting leaves the order of the listing out of what is checked.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"/data/storage/state", "/runner/exec/queue"}));
}

// Which servers a configuration builds; the dumper does not need the
// monitoring server to be on (it fails its first reading instead).
TEST(ServerSectionsTest, SectionsDecideWhichServersAreBuilt) {
  struct Case {
    std::string name;
    std::string yaml;
    bool monitoring, debug, dumper;
  };
  // The last case switches the server off but sets dumpTo, so only the dumper is built: the two
  // are decided separately. In the case before it, sections that give just an address count as
  // enabled.
  const std::vector<Case> cases = {
      {"no sections", "", false, false, false},
      {"both enabled", "monitoring: {enabled: true}\ndebug: {enabled: true}\n", true, true, false},
      {"switched off", "monitoring: {enabled: false}\ndebug: {enabled: false}\n", false, false,
       false},
      {"a section without enabled is on",
       "monitoring: {listen: '127.0.0.1:1'}\ndebug: {listen: '127.0.0.1:2'}\n", true, true, false},
      {"dumps without the monitoring server", "monitoring: {enabled: false, dumpTo: '{dir}'}\n",
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::rocksdrv::testing::TempDir dir;
    std::string yaml = c.yaml;
    // Replaces the five characters of the placeholder with a directory made for this case; the
    // other configurations stay as they are.
    if (auto p = yaml.find("{dir}"); p != std::string::npos) yaml.replace(p, 5, dir.Sub("dumps"));
    cfg::Config config;
    // Every case gets a core section in front, so httpStopTimeout takes the timeout from there.
    // Defaults are filled in after decoding, and the builders run on the completed configuration.
    ASSERT_FALSE(cfg::DecodeYAML("core: {grpc: {listen: '127.0.0.1:7000'}}\n" + yaml, config));
    ASSERT_FALSE(config.LoadDefaults());
    EXPECT_EQ(initMonitoring(kxlog::Nop(), config) != nullptr, c.monitoring);
    // The empty braces stand for an empty driver source and no controllers. Only whether a server
    // is built is checked; Start is not called on it.
    EXPECT_EQ(initDebugging(kxctx::Context::Background(), kxlog::Nop(), config, {}, {}) != nullptr,
              c.debug);
    auto dumper = initMetricsDumper(kxlog::Nop(), config);
    // Building nothing is a success with a null pointer, so the Result is checked for an error
    // first and the pointer after it.
    ASSERT_TRUE(dumper.has_value()) << dumper.error().Text();
    EXPECT_EQ(*dumper != nullptr, c.dumper);
  }
}

TEST(CommandLineTest, CredentialValuesAreMasked) {
  // Covers both ways of passing a value, as the next argument and after "=". For the data library
  // options the value is itself "name=value", and only the part after the name is masked:
  // "lib1=AK2" becomes "lib1=***". The region is no credential and stays readable.
  const std::vector<std::string> args = {"orvane",
                                         "--primary-storage-s3-key",
                                         "AKIA",
                                         "--primary-storage-s3-secret=shh",
                                         "--data-library-s3-key",
                                         "lib1=AK2",
                                         "--data-library-s3-secret=lib2=S2",
                                         "--primary-storage-s3-region",
                                         "eu"};
  using namespace std::string_literals;
  // The s suffix keeps the full length of the literal. Without it the string would end at the
  // first NUL and hold just "orvane". The expected text ends with "eu", so NUL bytes stand between
  // arguments and not after the last one.
  EXPECT_EQ(maskedCommandLine(args),
            "orvane\0--primary-storage-s3-key\0***\0--primary-storage-s3-secret=***\0--data-"
            "library-s3-key\0lib1=***\0"
            "--data-library-s3-secret=lib2=***\0--primary-storage-s3-region\0eu"s);
}

}  // namespace
}  // namespace orvane::server
