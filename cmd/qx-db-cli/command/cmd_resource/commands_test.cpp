// The resource, cache and reference commands of the database tool as
// processes, over a small database written through a running server by an
// independent client (Debian's Python gRPC) and left by the server's stop on
// SIGINT: their standard output line by line, their messages and their exit
// statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/qx-db-cli/command/cmd_resource/server_process.h"
#include "qxapi/qxapiproto/python_peer.h"

namespace orvane::qxdbcli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// Two holders keep a map whose input is a value, and a mapping whose two
// inputs are one other value; the map has two key-value records and a name.
// A calculation's one-time-writable result is cached and the calculation
// left to the collector, so that the cache alone holds the result. Prints
// the IDs.
constexpr const char* kFixture = R"PY(
import json, sys, time
import grpc
from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2

channel = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(channel).result(timeout=30)
stub = api_pb2_grpc.PlatformStub(channel)
API, B = api_pb2, base_types_pb2
ROOT, LOCAL = 1 << 63, 1 << 62

def tx(ops):
    """One whole transaction; every answer is checked, and the whole
    transaction is written again while its commit loses to another one."""
    for _ in range(50):
        def gen():
            m = API.TxAPI.ClientMessage(request_id=0)
            m.tx_open.name = "fixture"
            m.tx_open.writable = API.TxAPI.Open.Request.WRITABLE
            yield m
            for i, op in enumerate(ops + [lambda m: m.tx_commit.SetInParent()]):
                m = API.TxAPI.ClientMessage(request_id=i + 1)
                op(m)
                yield m
        answers = list(stub.Tx(gen(), timeout=60))[1:]
        bad = [(i, a.error.message) for i, a in enumerate(answers) if a.error.code]
        if bad:
            raise SystemExit("error answers: %r" % bad)
        if len(answers) != len(ops) + 1:
            raise SystemExit("%d answers to %d requests" % (len(answers), len(ops) + 1))
        if answers[-1].tx_commit.success:
            return answers
        time.sleep(0.05)
    raise SystemExit("the commit lost 50 times in a row")

class G:
    def __init__(self):
        self.ops, self.ids = [], {}
    def add(self, op, name=None, kind=None):
        self.ops.append(op)
        if name:
            self.ids[name] = (len(self.ops) - 1, kind)
    def create(self, kind, name, lid, tname, data=None):
        def op(m):
            r = getattr(m, kind)
            r.id = lid
            r.type.name, r.type.version = tname, "1"
            if data is not None:
                r.data = data
        self.add(op, name, kind)
        return lid
    def field(self, rid, fname, ftype, value=None):
        def c(m):
            m.field_create.type = ftype
            m.field_create.id.resource_id, m.field_create.id.field_name = rid, fname
        self.add(c)
        if value is not None:
            def s(m):
                m.field_set.field.resource_id, m.field_set.field.field_name = rid, fname
                m.field_set.value.resource_id = value
            self.add(s)
    def lock(self, rid):
        def b(m): m.resource_lock_inputs.resource_id = rid
        self.add(b)
    def commit(self):
        answers = tx(self.ops)
        return {k: getattr(answers[i], kind).resource_id for k, (i, kind) in self.ids.items()}

g = G()
h = g.create("resource_create_root", "holder", ROOT | LOCAL | 1, "test/holder")
h2 = g.create("resource_create_root", "holder2", ROOT | LOCAL | 2, "test/holder2")
v1 = g.create("resource_create_value", "v1", LOCAL | 3, "json/object", b'{"a":1}')
s = g.create("resource_create_struct", "map", LOCAL | 4, "std/map")
g.field(s, "in", B.INPUT, v1)
g.field(s, "out", B.OUTPUT)
v2 = g.create("resource_create_value", "v2", LOCAL | 5, "json/string", b'"x"')
m2 = g.create("resource_create_struct", "mapping", LOCAL | 6, "test/mapping")
g.field(m2, "a", B.INPUT, v2)
g.field(m2, "b", B.INPUT, v2)
g.field(h, "keep", B.DYNAMIC, s)
g.field(h, "keep2", B.DYNAMIC, m2)
g.field(h2, "keep", B.DYNAMIC, s)
g.lock(s)
g.lock(m2)
def name(rid, n):
    def b(m): m.resource_name_set.resource_id, m.resource_name_set.name = rid, n
    g.add(b)
name(h, "holder")
name(s, "the-map")
def kv(rid, k, v):
    def b(m):
        r = m.resource_key_value_set
        r.resource_id, r.key, r.value = rid, k, v
    g.add(b)
kv(s, "k1", b"v1")
kv(s, "k2", b"v2")
ids = g.commit()

g = G()
v4 = g.create("resource_create_value", "v4", LOCAL | 1, "json/string", b'"input"')
c = g.create("resource_create_struct", "calc", LOCAL | 2, "test/calc")
g.field(c, "in", B.INPUT, v4)
g.lock(c)
v3 = g.create("resource_create_value", "v3", LOCAL | 3, "json/string", b'"cached"')
g.field(c, "result", B.ONE_TIME_WRITABLE, v3)
def cache(m):
    m.cache_set_to_field.id.resource_id, m.cache_set_to_field.id.field_name = c, "result"
    m.cache_set_to_field.period.seconds = 36000
g.add(cache)
ids.update(g.commit())
# Nothing holds the calculation: the collector removes it, and its result
# goes to the cache.
def exists(rid):
    def gen():
        m = API.TxAPI.ClientMessage(request_id=0)
        m.tx_open.name = "wait"
        m.tx_open.writable = API.TxAPI.Open.Request.NOT_WRITABLE
        yield m
        m = API.TxAPI.ClientMessage(request_id=1)
        m.resource_exists.resource_id = rid
        yield m
    answers = list(stub.Tx(gen(), timeout=60))
    if answers[-1].error.code:
        raise SystemExit("resource_exists: %s" % answers[-1].error.message)
    return answers[-1].resource_exists.exists
deadline = time.time() + 60
while exists(ids["calc"]):
    if time.time() > deadline:
        raise SystemExit("the calculation was never collected")
    time.sleep(0.05)
print(json.dumps(ids))
)PY";

// Writes a numeric ID the way the tool prints it, so that the server's numbers can be compared
// with the tool's text. Bit 63 selects R or N, bit 62 selects L or G, and the mask keeps the low
// 62 bits as upper-case hexadecimal without leading zeros. For example, 0x800000000000001A becomes
// RG:0x1A and 0x1A becomes NG:0x1A.
std::string IDText(uint64_t v) {
  // The longest text takes 21 characters and a terminator: two letters, a colon, 0x and 16 digits.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%s:0x%llX", (v >> 63) & 1 ? "R" : "N", (v >> 62) & 1 ? "L" : "G",
                static_cast<unsigned long long>(v & 0x3FFFFFFFFFFFFFFFULL));
  return buf;
}

// Splits at newlines. A final newline adds no empty last line, and a last line without one is
// still kept: "a\nb\n" and "a\nb" both give a and b. Empty lines in between are kept, and empty
// text gives no lines.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Each line must be one whole JSON document. Anything else, an empty line included, makes parse
// throw, which fails the running test.
std::vector<Json> Records(const std::string& out) {
  std::vector<Json> r;
  for (const auto& l : Lines(out)) r.push_back(Json::parse(l));
  return r;
}

// The ordered JSON type keeps members as they were printed, so comparing this list with an
// expected one checks the printed order as well as the names. With the default sorted type the
// order checks would prove nothing.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// Usable only on output whose records each hold a string under "ID"; the cache listings and the
// by-resource counters have no such member. The order and the duplicates of the output are kept.
std::vector<std::string> IDs(const std::string& out) {
  std::vector<std::string> ids;
  for (const auto& r : Records(out)) ids.push_back(r["ID"].get<std::string>());
  return ids;
}

// Lowers the prefix letters too, so NG:0x1A becomes ng:0x1a and the text of an ID changes even
// when its digits hold no letters. The lambda takes an unsigned char because tolower is undefined
// for negative values other than EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Holds one database for the whole suite: it is written once before the first test, and each test
// then runs the tool on it as a separate process. The tests share the directory and the IDs, so a
// case that changed the database would alter what the later ones see.
class ToolCommands : public ::testing::Test {
 protected:
  // The order matters: the Python client needs a serving server, the IDs come from that client's
  // output, and the server is stopped before a test runs the tool on the same directory.
  static void SetUpTestSuite() {
    // Allocated by hand because the directory has to outlive this function and go away in
    // TearDownTestSuite, not at program exit.
    dir_ = new testing::TempDir();
    db_ = dir_->Sub("db");
    qxapiproto::testing::PythonPeer peer;
    // A fatal failure inside Setup returns only from Setup itself; the wrapper makes this function
    // return too instead of going on without a working client.
    ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
    testing::Server server(*dir_, db_);
    ASSERT_TRUE(server.Serving()) << server.Err();
    auto [rc, out] = peer.Python(kFixture, server.Address());
    ASSERT_EQ(rc, 0) << out;
    // Other text may come before the IDs, so parsing starts at the last opening brace. This works
    // because the script prints one flat object as its last output; a nested object would be cut
    // in the middle.
    const Json ids = Json::parse(out.substr(out.rfind('{')));
    // The numbers are read as unsigned 64-bit values because root IDs have bit 63 set and do not
    // fit a signed one.
    for (const auto& [k, v] : ids.items()) ids_[k] = IDText(v.get<uint64_t>());
    // The exit status is checked as well, so a server that ends with an error is reported here and
    // not as puzzling differences in the tool's output.
    ASSERT_EQ(server.Stop(), 0) << server.Err();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs the tool and returns its status and both streams. The database option is put ahead of the
  // given arguments, so it comes before the group name. The time zone is set to UTC because the
  // time pattern in the tests expects a closing Z.
  static testing::RunResult Tool(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--db-dir", db_});
    return testing::RunTool(QX_DB_CLI_BIN, args, {.stdin_data = input, .env = {{"TZ", "UTC"}}});
  }
  // The names are those given in the fixture script; at() throws for a name that the script did
  // not report.
  static const std::string& ID(const std::string& name) { return ids_.at(name); }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite.
  static testing::TempDir* dir_;
  static std::string db_;
  // Maps a fixture name such as "map" or "v3" to the text form of the ID that the server gave it.
  static std::map<std::string, std::string> ids_;
};

testing::TempDir* ToolCommands::dir_ = nullptr;
std::string ToolCommands::db_;
std::map<std::string, std::string> ToolCommands::ids_;

// One run of the tool and what is expected of it. The lambdas capture locals of the test by
// reference, so a case must not outlive the test body that builds it.
struct Case {
  std::string name;
  // Called only when the case runs, not when the table is built.
  std::function<std::vector<std::string>()> args;
  // Passed to the tool as its standard input.
  std::string input;
  // The tool reports many failures on standard error and still exits with 0, so a status of 0
  // alone does not show that a command worked; the check has to look at the output too.
  int status;
  std::function<void(const testing::RunResult&)> check;
};

// Runs the cases in order and names the current one in each failure. The runner is a parameter
// because Tool is a protected member of the fixture, which a free function cannot reach. The
// function type drops Tool's default argument, so the input is passed every time.
void RunCases(const std::vector<Case>& cases, const std::function<testing::RunResult(std::vector<std::string>,
                                                                                   const std::string&)>& tool) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::RunResult r = tool(c.args(), c.input);
    // Not fatal, so the check still runs and shows what the tool printed.
    EXPECT_EQ(r.status, c.status) << r.err;
    // A failed ASSERT inside a check returns from that lambda only, so the remaining cases still
    // run.
    c.check(r);
  }
}

// Covers the listings of the cache and of the reference counters. The facts behind the expected
// values are that v3 is the only cached value, and that the mapping holds v2 through two fields.
TEST_F(ToolCommands, CacheAndReferenceListings) {
  const std::string v2 = ID("v2"), v3 = ID("v3"), m = ID("mapping");
  // The pattern has to match the whole text. The fraction of a second is optional, because a time
  // that falls on a whole second may be printed without one.
  const std::string ts = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z";
  std::vector<Case> cases = {
      {"by tid of the cached value",
       [&] { return std::vector<std::string>{"cache", "list-by-tid", "--resource", v3}; }, "", 0,
       [&](const testing::RunResult& r) {
         auto recs = Records(r.out);
         ASSERT_EQ(recs.size(), 1u) << r.out;
         // Upper-case names sort before lower-case ones, hence ExpirationTime ahead of key.
         EXPECT_EQ(Keys(recs[0]), (std::vector<std::string>{"ExpirationTime", "key"}));
         EXPECT_EQ(Keys(recs[0]["key"]), (std::vector<std::string>{"FieldTID", "ResourceID"}));
         EXPECT_EQ(recs[0]["key"]["ResourceID"], v3);
         EXPECT_THAT(recs[0]["key"]["FieldTID"].get<std::string>(), StartsWith("Res:"));
         EXPECT_THAT(recs[0]["ExpirationTime"].get<std::string>(), ::testing::MatchesRegex(ts));
         EXPECT_EQ(r.err, "");
       }},
      {"by expiration under its alias, filtered on the resource",
       [&] { return std::vector<std::string>{"cache", "lbe", "--filter", "r.resourceID == \"" + v3 + "\""}; }, "",
       0,
       [&](const testing::RunResult& r) {
         auto recs = Records(r.out);
         ASSERT_EQ(recs.size(), 1u) << r.out;
         // This listing prints a flat record with lower-case names, unlike the nested key of the
         // listing by tid, and the filter of this case uses the printed spelling, r.resourceID.
         EXPECT_EQ(Keys(recs[0]), (std::vector<std::string>{"fieldTID", "resourceID", "ts"}));
         EXPECT_EQ(recs[0]["resourceID"], v3);
         EXPECT_THAT(recs[0]["ts"].get<std::string>(), ::testing::MatchesRegex(ts));
       }},
      {"lower-case digits match nothing, and the filter is never run",
       [&] { return std::vector<std::string>{"cache", "lbt", "--resource", Lower(v3), "--filter", "("}; }, "", 0,
       [&](const testing::RunResult& r) {
         EXPECT_EQ(r.out, "");
         // The filter is a lone parenthesis, which could not compile. Silence here shows that the
         // resource check drops each record before the expression is looked at.
         EXPECT_EQ(r.err, "");
       }},
      {"a filter that gives a record",
       [&] { return std::vector<std::string>{"cache", "lbt", "--filter", "r.key"}; }, "", 0,
       [&](const testing::RunResult& r) {
         EXPECT_EQ(r.out, "");
         // The expression gives the inner key object instead of true or false. The message shows
         // the record and the result as brace-delimited text, while the reference listings below
         // show theirs as map[...].
         EXPECT_THAT(r.err, StartsWith("Failed to apply filter to item: filter r.key returned non-boolean value "
                                       "for record:\n  record: {ExpirationTime:"));
         EXPECT_THAT(r.err, HasSubstr(" key:{FieldTID:Res:"));
         EXPECT_THAT(r.err, HasSubstr("ResourceID:" + v3 + "}}\n  result: {FieldTID:"));
       }},
      {"counters of one target by filter",
       [&] { return std::vector<std::string>{"refs", "list-by-resource-counters", "--filter",
                                             "r.targetID == \"" + v2 + "\""}; },
       "", 0,
       [&](const testing::RunResult& r) {
         // One record with a count of 2, not two records: both inputs of the mapping refer to v2,
         // and the counter is kept per pair of holder and target.
         EXPECT_EQ(r.out, "{\"count\":2,\"sourceID\":\"" + m + "\",\"targetID\":\"" + v2 + "\"}\n");
       }},
      {"counters of one target by option",
       [&] { return std::vector<std::string>{"refs", "lbrc", "--resource", v2}; }, "", 0,
       [&](const testing::RunResult& r) {
         // The same record as with the filter, which shows that --resource is compared with the
         // target of a counter and not with its holder.
         EXPECT_EQ(r.out, "{\"count\":2,\"sourceID\":\"" + m + "\",\"targetID\":\"" + v2 + "\"}\n");
       }},
      {"a filter that gives a text stops at the first record",
       [&] { return std::vector<std::string>{"refs", "lbrc", "--filter", "r.targetID"}; }, "", 0,
       [&](const testing::RunResult& r) {
         EXPECT_EQ(r.out, "");
         // Which record comes first depends on the IDs that the server handed out, so it is read
         // from a second run without a filter instead of being written into the test.
         auto first = Records(Tool({"refs", "lbrc"}).out);
         ASSERT_FALSE(first.empty());
         const Json& f = first[0];
         // The whole message is compared, and it ends without a newline. The count is dumped as a
         // number, whereas the two IDs are taken as plain strings so that they appear without
         // quotes.
         EXPECT_EQ(r.err, "Failed to apply filter to item: filter r.targetID returned non-boolean value for "
                          "record:\n  record: map[count:" + f["count"].dump() + " sourceID:" +
                              f["sourceID"].get<std::string>() + " targetID:" + f["targetID"].get<std::string>() +
                              "]\n  result: " + f["targetID"].get<std::string>());
       }},
      {"a filter that does not compile",
       [&] { return std::vector<std::string>{"refs", "ltc", "--filter", "r.count >"}; }, "", 0,
       [&](const testing::RunResult& r) {
         EXPECT_EQ(r.out, "");
         // The expression is reported together with a record, because it is first tried when a
         // record reaches it; with an empty table there would be no message.
         EXPECT_THAT(r.err, StartsWith("Failed to apply filter to item: failed to apply filter to record map[ID:"));
       }},
      {"the total of a value two fields of one resource hold",
       [&] { return std::vector<std::string>{"refs", "ltc", "--resource", v2}; }, "", 0,
       [&](const testing::RunResult& r) { EXPECT_EQ(r.out, "{\"ID\":\"" + v2 + "\",\"count\":2}\n"); }},
      {"a held value by its cache counter from the null holder",
       [&] { return std::vector<std::string>{"refs", "lbrc", "--filter", "r.sourceID == \"NotSet\""}; }, "", 0,
       [&](const testing::RunResult& r) {
         // Only the cache holds v3 once the calculation has been collected, and the cache counts
         // as a holder whose ID prints as NotSet. The comparison covers the whole output, so no
         // other target may have such a counter.
         EXPECT_EQ(r.out, "{\"count\":1,\"sourceID\":\"NotSet\",\"targetID\":\"" + v3 + "\"}\n");
       }},
  };
  RunCases(cases, Tool);
}

// Covers the commands that look at single resources: get, kv, metadata and names. Apart from wrong
// argument counts, the failures here leave the exit status at 0 and are seen only on standard
// error.
TEST_F(ToolCommands, ResourceInspection) {
  const std::string s = ID("map"), h = ID("holder"), v1 = ID("v1");
  std::vector<Case> cases = {
      {"get prints the state by default",
       [&] { return std::vector<std::string>{"resource", "get", s}; }, "", 0,
       [&](const testing::RunResult& r) {
         auto recs = Records(r.out);
         ASSERT_EQ(recs.size(), 1u) << r.out;
         const Json& j = recs[0];
         EXPECT_EQ(Keys(j), (std::vector<std::string>{"Fields", "ID", "RefCount", "State"}));
         EXPECT_EQ(j["ID"], s);
         // The map is kept by both holders, one reference from each.
         EXPECT_EQ(j["RefCount"], 2);
         EXPECT_EQ(Keys(j["State"]), (std::vector<std::string>{"data", "resourceStateBody"}));
         const Json& body = j["State"]["resourceStateBody"];
         auto keys = Keys(body);
         // The JSON type keeps the printed order, so this checks that the tool itself wrote the
         // members sorted.
         EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
         EXPECT_EQ(body["kind"], "Structural");
         EXPECT_EQ(body["rType"], Json::parse(R"({"name":"std/map","version":"1"})"));
         // Collected into a set, so the order in which the fields are printed is not part of the
         // check. A field ID is the resource ID, a slash and the field name.
         std::set<std::string> fields;
         for (const auto& f : j["Fields"]) {
           EXPECT_EQ(Keys(f), (std::vector<std::string>{"ID", "State"}));
           fields.insert(f["ID"].get<std::string>());
         }
         EXPECT_EQ(fields, (std::set<std::string>{s + "/in", s + "/out"}));
       }},
      {"get --info alone leaves the states out",
       [&] { return std::vector<std::string>{"resource", "get", "--info", s}; }, "", 0,
       [&](const testing::RunResult& r) {
         auto recs = Records(r.out);
         ASSERT_EQ(recs.size(), 1u) << r.out;
         // Asking for the info alone turns off the state that is printed when neither option is
         // given; the fields follow the same choice.
         EXPECT_EQ(Keys(recs[0]), (std::vector<std::string>{"Fields", "ID", "Info", "RefCount"}));
         for (const auto& f : recs[0]["Fields"]) EXPECT_EQ(Keys(f), (std::vector<std::string>{"ID", "Info"}));
       }},
      {"get by name ignores the argument; a root has no counter",
       [&] { return std::vector<std::string>{"resource", "get", "--name", "holder", "--info", "--state", s}; }, "",
       0,
       [&](const testing::RunResult& r) {
         auto recs = Records(r.out);
         ASSERT_EQ(recs.size(), 1u) << r.out;
         // The name leads to the holder although the argument names the map, so the name wins and
         // the argument brings no error.
         EXPECT_EQ(recs[0]["ID"], h);
         // RefCount is absent altogether, not zero, since a root has no counter. Info and State
         // both appear because both were asked for.
         EXPECT_EQ(Keys(recs[0]), (std::vector<std::string>{"Fields", "ID", "Info", "State"}));
         EXPECT_EQ(recs[0]["State"]["resourceStateBody"]["kind"], "Root");
       }},
      {"get of a missing ID",
       [&] { return std::vector<std::string>{"resource", "get", "NG:0x7FFFFFFF"}; }, "", 0,
       [&](const testing::RunResult& r) {
         EXPECT_EQ(r.out, "");
         // The ID is well formed but belongs to no resource, so the failure comes from the lookup
         // and not from parsing.
         EXPECT_THAT(r.err, StartsWith("Failed to get resource state: "));
         EXPECT_THAT(r.err, HasSubstr("a key is not found"));
       }},
      {"get of a value: no fields",
       [&] { return std::vector<std::string>{"resource", "get", v1}; }, "", 0,
       [&](const testing::RunResult& r) {
         auto recs = Records(r.out);
         ASSERT_EQ(recs.size(), 1u) << r.out;
         // A resource without fields prints an empty array, not null and not a missing member.
         EXPECT_EQ(recs[0]["Fields"], Json::array());
         // The data is a string that holds the JSON text. The flat tree output prints the same
         // bytes as a nested object instead.
         EXPECT_EQ(recs[0]["State"]["data"], "{\"a\":1}");
         EXPECT_EQ(recs[0]["State"]["resourceStateBody"]["kind"], "Value");
       }},
      {"kv - of an empty input", [&] { return std::vector<std::string>{"resource", "kv", "-"}; }, "", 0,
       [&](const testing::RunResult& r) {
         // Empty input has no lines at all, so there is no ID to parse; an input of one empty
         // line, tested below, is an error.
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.err, "");
       }},
      {"kv - stops at a bad line before printing",
       [&] { return std::vector<std::string>{"resource", "kv", "-"}; }, s + "\nbad\n", 0,
       [&](const testing::RunResult& r) {
         // The first input line is the map, which has two records, yet nothing is printed: the
         // lines are all parsed before the first record is written.
         EXPECT_EQ(r.out, "");
         EXPECT_THAT(r.err, StartsWith("Failed to parse rID bad: failed to parse resource ID: "));
         EXPECT_THAT(r.err, ::testing::EndsWith("\n"));
       }},
      {"kv - of an empty line", [&] { return std::vector<std::string>{"resource", "kv", "-"}; }, "\n", 0,
       [&](const testing::RunResult& r) {
         EXPECT_EQ(r.out, "");
         // The empty line counts as an ID with empty text, hence the blank between "rID" and the
         // colon.
         EXPECT_THAT(r.err, StartsWith("Failed to parse rID : failed to parse resource ID: "));
       }},
      {"kv - of two resources, one after the other",
       [&] { return std::vector<std::string>{"resource", "kv", "-"}; }, s + "\n" + v1 + "\n" + s, 0,
       [&](const testing::RunResult& r) { EXPECT_EQ(r.out, "k1: v1\nk2: v2\nk1: v1\nk2: v2\n"); }},
      {"kv by name", [&] { return std::vector<std::string>{"resource", "kv", "--name", "the-map"}; }, "", 0,
       [&](const testing::RunResult& r) { EXPECT_EQ(r.out, "k1: v1\nk2: v2\n"); }},
      {"kv without a resource", [&] { return std::vector<std::string>{"resource", "kv"}; }, "", 0,
       [&](const testing::RunResult& r) {
         // The missing resource is reported by the command itself with status 0, unlike the
         // missing argument of metadata below, which ends with 1.
         EXPECT_EQ(r.err,
                   "Resource name or ID is required. If you want to provide resource IDs via stdin, use '-'\n");
       }},
      {"metadata on standard error", [&] { return std::vector<std::string>{"resource", "metadata", s}; }, "", 0,
       [&](const testing::RunResult& r) {
         // These are the two records that kv writes to standard output; metadata writes them to
         // standard error, so a script reading its standard output gets nothing.
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.err, "k1: v1\nk2: v2\n");
       }},
      {"metadata without records", [&] { return std::vector<std::string>{"resource", "metadata", v1}; }, "", 0,
       [&](const testing::RunResult& r) {
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.err, "No metadata records found for resource " + v1 + "\n");
       }},
      {"metadata needs its argument", [&] { return std::vector<std::string>{"resource", "metadata"}; }, "", 1,
       [&](const testing::RunResult& r) { EXPECT_THAT(r.err, HasSubstr("accepts 1 arg(s), received 0")); }},
      {"names: name, then rID", [&] { return std::vector<std::string>{"resource", "names"}; }, "", 0,
       [&](const testing::RunResult& r) {
         // Looks for the two lines without fixing their order or forbidding other names. The
         // member order within a line is fixed, because whole lines are compared.
         auto lines = Lines(r.out);
         EXPECT_THAT(lines, ::testing::Contains("{\"name\":\"holder\",\"rID\":\"" + h + "\"}"));
         EXPECT_THAT(lines, ::testing::Contains("{\"name\":\"the-map\",\"rID\":\"" + s + "\"}"));
       }},
      {"names takes no argument", [&] { return std::vector<std::string>{"resource", "names", "x"}; }, "", 1,
       [&](const testing::RunResult& r) { EXPECT_EQ(r.out, ""); }},
  };
  RunCases(cases, Tool);
}

// Covers tree, back-tree, paths and refs. The graph under test has holder over map and mapping,
// holder2 over map, map over v1, and mapping over v2 twice.
TEST_F(ToolCommands, GraphWalks) {
  const std::string s = ID("map"), h = ID("holder"), h2 = ID("holder2"), v1 = ID("v1"), v2 = ID("v2"),
                    v3 = ID("v3"), m = ID("mapping");
  std::vector<Case> cases = {
      {"tree --flat-output paths",
       [&] { return std::vector<std::string>{"resource", "tree", "--flat-output", "--name", "holder"}; }, "", 0,
       [&](const testing::RunResult& r) {
         auto lines = Lines(r.out);
         // Fatal, because the next line reads the first element.
         ASSERT_FALSE(lines.empty());
         // The start of the walk has an empty path. Comparing the raw line fixes the order of its
         // members as well.
         EXPECT_EQ(lines[0], "{\"ItemType\":\"resource\",\"Path\":[],\"ID\":\"" + h + "\",\"Type\":\"test/holder:1\"}");
         // A path element for a resource passed on the way: its type, then its ID in parentheses.
         // The quotes belong to it because it is pasted into raw JSON text.
         const std::string hp = "\"test/holder:1 (" + h + ")\"";
         // A field is listed under the path of its owner, so the path ends with the holder and has
         // one element.
         EXPECT_THAT(lines, ::testing::Contains("{\"ItemType\":\"field\",\"Path\":[" + hp + "],\"ID\":\"" + h +
                                                "/keep\",\"Type\":\"Dynamic\",\"IsFinal\":true,\"ResourceRef\":\"" +
                                                s + "\"}"));
         // Each step down adds two elements, the text of the resource left behind and the bare ID
         // of the one reached. The map, one step down, has two elements.
         EXPECT_THAT(lines, ::testing::Contains("{\"ItemType\":\"resource\",\"Path\":[" + hp + ",\"" + s +
                                                "\"],\"ID\":\"" + s + "\",\"Type\":\"std/map:1\"}"));
         // Two steps below the holder, so the path has four elements: holder, map ID, map text,
         // value ID. Being a value with JSON content, it also has its data printed as an object.
         EXPECT_THAT(lines, ::testing::Contains("{\"ItemType\":\"resource\",\"Path\":[" + hp + ",\"" + s +
                                                "\",\"std/map:1 (" + s + ")\",\"" + v1 + "\"],\"ID\":\"" + v1 +
                                                "\",\"Type\":\"json/object:1\",\"Data\":{\"a\":1}}"));
         // The mapping's two inputs lead to one value: it is printed under each.
         EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find("\"ID\":\"" + v2 + "\"") != l.npos; }),
                   2);
       }},
      {"tree --flat-output of a resource without fields",
       [&] { return std::vector<std::string>{"resource", "tree", "--flat-output", v1}; }, "", 0,
       [&](const testing::RunResult& r) {
         // The whole output is compared, so a value yields one line for itself and none for
         // fields.
         EXPECT_EQ(r.out, "{\"ItemType\":\"resource\",\"Path\":[],\"ID\":\"" + v1 +
                              "\",\"Type\":\"json/object:1\",\"Data\":{\"a\":1}}\n");
       }},
      {"tree as one document", [&] { return std::vector<std::string>{"resource", "tree", "--max-depth", "0", s}; },
       "", 0,
       [&](const testing::RunResult& r) {
         auto recs = Records(r.out);
         // Without --flat-output the tree is a single document on one line.
         ASSERT_EQ(recs.size(), 1u) << r.out;
         EXPECT_EQ(recs[0]["ID"], s);
         // A depth of 0 still shows the starting resource with its fields. They form an object
         // keyed by the bare field name here, not an array as in the output of get.
         EXPECT_EQ(Keys(recs[0]["Fields"]), (std::vector<std::string>{"in", "out"}));
       }},
      {"tree without a resource shows the help",
       [&] { return std::vector<std::string>{"resource", "tree"}; }, "", 0,
       [&](const testing::RunResult& r) {
         // The hint goes to standard error without a newline and the help to standard output, so
         // the two streams have to be checked apart.
         EXPECT_EQ(r.err, "Specify --name or provide resource ID as 1st arg");
         EXPECT_THAT(r.out, HasSubstr("--flat-output"));
       }},
      {"tree that cannot be built", [&] { return std::vector<std::string>{"resource", "tree", "NG:0x7FFFFFFF"}; },
       "", 1,
       [&](const testing::RunResult& r) {
         // The status is 1 here, while get ends with 0 for the same missing ID.
         EXPECT_EQ(r.out, "");
         EXPECT_THAT(r.err, StartsWith("Failed to build resource tree: "));
       }},
      {"back-tree that cannot be built",
       [&] { return std::vector<std::string>{"resource", "back-tree", "NG:0x7FFFFFFF"}; }, "", 1,
       [&](const testing::RunResult& r) { EXPECT_THAT(r.err, StartsWith("Failed to build resource tree: ")); }},
      {"back-tree of the value", [&] { return std::vector<std::string>{"resource", "back-tree", v1}; }, "", 0,
       [&](const testing::RunResult& r) {
         auto recs = Records(r.out);
         ASSERT_EQ(recs.size(), 1u) << r.out;
         // Fatal, because the lines below index the first parent.
         ASSERT_EQ(recs[0]["Parents"].size(), 1u);
         EXPECT_EQ(recs[0]["Parents"][0]["ID"], s);
         // The walk goes from v1 to the map and then to its two holders, so the second level has
         // two parents.
         EXPECT_EQ(recs[0]["Parents"][0]["Parents"].size(), 2u);
       }},
      {"paths --max-depth 0", [&] { return std::vector<std::string>{"resource", "paths", "--max-depth", "0", v1}; },
       "", 0, [&](const testing::RunResult& r) { EXPECT_EQ(r.out, v1 + " <- ...\n"); }},
      {"paths --max-depth 1",
       [&] { return std::vector<std::string>{"resource", "paths", "--max-depth", "1", v1}; }, "", 0,
       [&](const testing::RunResult& r) { EXPECT_EQ(r.out, v1 + " <- " + s + " <- ...\n"); }},
      {"paths of a resource nobody refers to", [&] { return std::vector<std::string>{"resource", "paths", h}; },
       "", 0, [&](const testing::RunResult& r) { EXPECT_EQ(r.out, h + "\n"); }},
      {"paths --cut-prefix keeps the columns",
       [&] { return std::vector<std::string>{"resource", "paths", "--cut-prefix", v1}; }, "", 0,
       [&](const testing::RunResult& r) {
         // The part that both paths share: the value, the map and the arrows after them.
         const std::string first = v1 + " <- " + s + " <- ";
         // The second path repeats that part as blanks of equal width, so the holders line up.
         // With one-letter IDs, "A <- B <- " would become ten blanks. The holder created first is
         // expected first.
         EXPECT_EQ(r.out, first + h + "\n" + std::string(first.size(), ' ') + h2 + "\n");
       }},
      {"paths --show-types", [&] { return std::vector<std::string>{"resource", "paths", "--show-types", v2}; }, "",
       0,
       [&](const testing::RunResult& r) {
         // One path, although the mapping refers to v2 through two fields: paths follow holders,
         // not single fields. The flat tree, by contrast, prints v2 once under each field.
         EXPECT_EQ(r.out, v2 + " (json/string:1) <- " + m + " (test/mapping:1) <- " + h + " (test/holder:1)\n");
       }},
      {"refs of a cache-held resource", [&] { return std::vector<std::string>{"resource", "refs", v3}; }, "", 0,
       [&](const testing::RunResult& r) {
         // The cache is not a resource and cannot be listed as a holder, so it is reported in
         // words on standard error.
         EXPECT_THAT(r.err, HasSubstr("Resource \"" + v3 + "\" is referenced by cache\n"));
         // The value must not be named as its own holder. The loop also passes when no ID is
         // printed.
         for (const auto& id : IDs(r.out)) EXPECT_NE(id, v3);
       }},
      {"refs by counters: one holder", [&] { return std::vector<std::string>{"resource", "refs", v2}; }, "", 0,
       [&](const testing::RunResult& r) { EXPECT_EQ(IDs(r.out), std::vector<std::string>{m}); }},
      {"refs --scan-fields: once per field",
       [&] { return std::vector<std::string>{"resource", "refs", "--scan-fields", v2}; }, "", 0,
       [&](const testing::RunResult& r) { EXPECT_EQ(IDs(r.out), (std::vector<std::string>{m, m})); }},
  };
  RunCases(cases, Tool);
}

// Covers the options of the resource listing. Expected results are mostly taken from a plain
// listing of the same database, since the server chooses the IDs and may hold resources that the
// fixture did not create.
TEST_F(ToolCommands, ResourceListing) {
  const std::string s = ID("map"), v3 = ID("v3"), m = ID("mapping");
  // Run without fields, type, filter or limit, this is the reference that the cases compare with.
  const testing::RunResult all = Tool({"resource", "list", "--no-fields"});
  ASSERT_EQ(all.status, 0) << all.err;
  // Kept in the order printed: the cases use the last entry as the end of the listing and the
  // first as the one a failing filter meets first.
  const std::vector<std::string> every = IDs(all.out);
  // Also guarantees that back() and the first element exist, which the cases below rely on.
  ASSERT_GT(every.size(), 3u);
  std::vector<Case> cases = {
      {"list --after the last ID", [&] { return std::vector<std::string>{"resource", "list", "--after",
                                                                         every.back()}; },
       "", 0, [&](const testing::RunResult& r) { EXPECT_EQ(r.out, ""); }},
      {"list --after an ID before the first",
       [&] { return std::vector<std::string>{"resource", "list", "--no-fields", "--after", "NG:0x0"}; }, "", 0,
       [&](const testing::RunResult& r) { EXPECT_EQ(IDs(r.out), every); }},
      {"list --type map: an unanchored search",
       [&] { return std::vector<std::string>{"resource", "list", "--no-fields", "--type", "map"}; }, "", 0,
       [&](const testing::RunResult& r) {
         auto ids = IDs(r.out);
         // The pattern may match anywhere in the type, so it finds both std/map and test/mapping.
         // Other resources may match too, hence the superset and the check of each record that
         // follows.
         EXPECT_THAT(ids, ::testing::IsSupersetOf({s, m}));
         for (const auto& rec : Records(r.out)) {
           const Json& t = rec["State"]["resourceStateBody"]["rType"];
           // Type names are compared in the form name:version, such as std/map:1.
           EXPECT_THAT(t["name"].get<std::string>() + ":" + t["version"].get<std::string>(), HasSubstr("map"));
           // The listing leaves the counter out, whereas get prints it for the map.
           EXPECT_FALSE(rec.contains("RefCount"));
         }
       }},
      {"list --type anchored at the start",
       [&] { return std::vector<std::string>{"resource", "list", "--no-fields", "--type", "^test/m"}; }, "", 0,
       [&](const testing::RunResult& r) { EXPECT_EQ(IDs(r.out), std::vector<std::string>{m}); }},
      {"list --limit 2 with the filter ready",
       [&] { return std::vector<std::string>{"resource", "list", "--filter", "ready", "--limit", "2"}; }, "", 0,
       [&](const testing::RunResult& r) {
         // The same filter without a limit gives the expected order. The first two matches must
         // agree, which shows that the limit counts the resources that pass the filter and not
         // those examined before them.
         const testing::RunResult ready = Tool({"resource", "list", "--filter", "ready"}, "");
         auto want = IDs(ready.out);
         // Guards the resize, which would otherwise fill a shorter list with empty strings and
         // hide the real cause.
         ASSERT_GE(want.size(), 2u) << ready.out << ready.err;
         want.resize(2);
         EXPECT_EQ(IDs(r.out), want);
       }},
      {"list --limit 0 lists everything",
       [&] { return std::vector<std::string>{"resource", "list", "--no-fields", "--limit", "0"}; }, "", 0,
       [&](const testing::RunResult& r) { EXPECT_EQ(IDs(r.out), every); }},
      {"cached: the value the cache holds",
       [&] { return std::vector<std::string>{"resource", "list", "--no-fields", "--filter", "cached"}; }, "", 0,
       [&](const testing::RunResult& r) { EXPECT_EQ(IDs(r.out), std::vector<std::string>{v3}); }},
      {"r.ID and the other names",
       [&] { return std::vector<std::string>{"resource", "list", "--filter",
                                             "r.ID == \"" + s + "\" && !cached && !deleted && allInputsSet && "
                                             "!hasEmptyInputs && r.State.resourceStateBody.kind == \"Structural\""};
       },
       "", 0, [&](const testing::RunResult& r) { EXPECT_EQ(IDs(r.out), std::vector<std::string>{s}); }},
      {"done without fields lists nothing",
       [&] { return std::vector<std::string>{"resource", "list", "--no-fields", "--filter", "done"}; }, "", 0,
       [&](const testing::RunResult& r) {
         // With the fields left out no resource passes this filter, and that is an empty result
         // and not an error.
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.err, "");
       }},
      {"a non-boolean filter fails the whole listing",
       [&] { return std::vector<std::string>{"resource", "list", "--filter", "r.ID"}; }, "", 0,
       [&](const testing::RunResult& r) {
         EXPECT_EQ(r.out, "");
         // Both lines show the same ID: the resource is named by its ID, and r.ID evaluates to
         // that ID. It is the first one of the listing because the first evaluation already fails
         // and stops the command.
         EXPECT_EQ(r.err, "Resource filtartion failed: filter r.ID returned non-boolean value for resource:\n"
                          "  resource: " + every[0] + "\n    result: " + every[0]);
       }},
      {"a filter that does not compile",
       [&] { return std::vector<std::string>{"resource", "list", "--filter", "r.ID =="}; }, "", 0,
       [&](const testing::RunResult& r) {
         EXPECT_EQ(r.out, "");
         // As above, the first resource is named, since the expression is reported on its first
         // use.
         EXPECT_THAT(r.err, StartsWith("Resource filtartion failed: failed to apply filter to resource " +
                                       every[0] + ": "));
       }},
      {"a bad --after", [&] { return std::vector<std::string>{"resource", "list", "--after", "x"}; }, "", 0,
       [&](const testing::RunResult& r) {
         EXPECT_EQ(r.out, "");
         // Only the start is compared; the words after it come from the ID parser.
         EXPECT_THAT(r.err, StartsWith("Failed to parse after resource ID: failed to parse resource ID from string "
                                       "representation: "));
       }},
  };
  RunCases(cases, Tool);
}

}  // namespace
}  // namespace orvane::qxdbcli
