/*
 * Runs small YAML documents through the section's conversions and compares the resulting records,
 * validation texts and patches with expected values. Load only decodes, so the IsEmpty and Patch
 * tests see just what a document sets, while LoadChecked goes on to the defaults and then
 * validation. The larger tests are tables whose loop names the current row with SCOPED_TRACE.
 * Tests share no state, but some rows resolve host names or name a certificate file, and one
 * default depends on the machine's memory.
 */
#include "platform/pkg/cfg/core.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/pkg/cfg/core_codec.h"

namespace orvane::pkg::cfg {
namespace {

using std::chrono::seconds;

// Decodes without applying defaults or validating. A value that cannot be converted throws, which
// googletest reports as a failure of the running test.
Service Load(const std::string& doc) {
  YAML::Node n = YAML::Load(doc);
  Service s;
  // An empty document parses to a null node, and the default-constructed record is then returned
  // as it is.
  if (n.IsDefined() && !n.IsNull()) s = n.as<Service>();
  return s;
}

// The section after defaults and validation, as the server program runs it.
struct Loaded {
  Service s;
  // What IsEmpty said of the decoded record, before any default was filled in.
  bool empty_before = false;
  // The validation text, empty when Validate found nothing.
  std::string problems;
};
// The order matters: IsEmpty is asked first because LoadDefaults fills grpc.listen and other
// values it counts, and Validate comes last so that it judges the completed record.
Loaded LoadChecked(const std::string& doc) {
  Loaded out;
  out.s = Load(doc);
  out.empty_before = out.s.IsEmpty();
  out.s.LoadDefaults();
  // The text is copied into a string of its own, as err lives only as long as the if statement.
  if (kxerr::Error err = out.s.Validate()) out.problems = std::string(err.Text());
  return out;
}

// Covers the values an operator gets by writing nothing, and that such a section is both valid and
// empty.
TEST(CoreSectionTest, EmptySectionGetsTheDefaults) {
  Loaded l = LoadChecked("");
  EXPECT_EQ(l.s.grpc.listen, "0.0.0.0:6345");
  EXPECT_EQ(l.s.grpc.compression, "gzip");
  EXPECT_EQ(l.s.stop_timeout, seconds(60));
  // This value comes from the section's own stop timeout, since the document sets neither of them.
  EXPECT_EQ(l.s.grpc.stop_timeout, seconds(60));
  EXPECT_EQ(l.s.cache_cleanup_interval, std::optional<std::chrono::nanoseconds>(seconds(60)));
  EXPECT_EQ(l.s.log_sync_interval, std::optional<std::chrono::nanoseconds>(std::chrono::milliseconds(200)));
  EXPECT_EQ(l.s.logging.extended_info, std::optional<bool>(true));
  // Unlike extended_info, this switch gets no default and stays absent, which leaves it open for a
  // patch to fill even with false.
  EXPECT_FALSE(l.s.logging.dump_resource_data.has_value());
  EXPECT_FALSE(l.s.IsTLSEnabled());
  EXPECT_FALSE(l.s.IsAuthEnabled());
  // 1 GiB, that is 1073741824 bytes.
  EXPECT_EQ(l.s.tx_staged_limit, std::optional(kxjson::SizeUnit(int64_t{1} << 30)));
  ASSERT_TRUE(l.s.open_tx_staged_limit.has_value());
  // The expected value is computed, not written down, because it follows the physical memory of
  // the machine running the test.
  EXPECT_EQ(l.s.open_tx_staged_limit->Int64(), DefaultOpenTxStagedLimit());
  EXPECT_GT(DefaultOpenTxStagedLimit(), 0);
  EXPECT_EQ(l.problems, "");
  EXPECT_TRUE(l.empty_before);
}

// Each row is loaded with defaults and validation, then its problem text and, where given, single
// fields are compared. A row with an empty problems text demands a valid section.
TEST(CoreSectionTest, DefaultsAndProblemsOfDocuments) {
  struct Case {
    std::string name;
    std::string doc;
    std::string problems;  // the whole validation text
    // Looks at the record after defaults. It may be null, and it also runs for rows that expect
    // problems.
    std::function<void(const Service&)> check;
  };
  const std::vector<Case> cases = {
      {"host without port gets 6345", "grpc: {listen: localhost}", "",
       [](const Service& s) { EXPECT_EQ(s.grpc.listen, "localhost:6345"); }},
      {"port alone kept", "grpc: {listen: ':7000'}", "",
       [](const Service& s) { EXPECT_EQ(s.grpc.listen, ":7000"); }},
      {"unknown compression", "grpc: {compression: brotli}",
       "'grpc': 'listen-compression': algorithm \"brotli\" isn't supported. Possible values: none, "
       "gzip or be empty",
       nullptr},
      {"empty compression passes", "grpc: {compression: ''}", "",
       [](const Service& s) { EXPECT_EQ(s.grpc.compression, "gzip"); }},
      {"unresolvable listen", "grpc: {listen: 'localhost:notaport'}",
       "'grpc': listen: lookup localhost", nullptr},
      {"http listen without colon: four problems", "http: {listen: nocolon}",
       "'http': invalid listen address format, expected host:port: address nocolon: missing port "
       "in address\n"
       "listen address host cannot be empty\nlisten address port cannot be empty\n"
       "listen address port must be a valid number",
       nullptr},
      {"http with only a stop timeout", "http: {stopTimeout: 5s}",
       "'http': listen: address is required", nullptr},
      {"http port not a number", "http: {listen: 'host:http'}",
       "'http': listen address port must be a valid number", nullptr},
      {"http valid", "http: {listen: '127.0.0.1:8080'}", "", nullptr},
      {"certificates alone enable TLS and are checked",
       "tls: {certificates: [{certFile: /nonexistent/c.pem}]}",
       "'tls': config: ", [](const Service& s) { EXPECT_TRUE(s.IsTLSEnabled()); }},
      {"TLS switched off explicitly is not checked",
       "tlsEnabled: false\ntls: {certificates: [{certFile: /nonexistent/c.pem}]}", "",
       [](const Service& s) { EXPECT_FALSE(s.IsTLSEnabled()); }},
      {"section stop timeout carries to grpc", "stopTimeout: 10s", "",
       [](const Service& s) {
         // One key sets both: the gRPC timeout is still 0 after decoding, so it takes the
         // section's 10s. The next row shows a value of its own, 3s, being kept.
         EXPECT_EQ(s.stop_timeout, seconds(10));
         EXPECT_EQ(s.grpc.stop_timeout, seconds(10));
       }},
      {"grpc stop timeout of its own", "stopTimeout: 10s\ngrpc: {stopTimeout: 3s}", "",
       [](const Service& s) { EXPECT_EQ(s.grpc.stop_timeout, seconds(3)); }},
      {"explicit extended info off kept", "logging: {extendedInfo: false, dumpResourceData: true}",
       "",
       [](const Service& s) {
         // The default applies only to an absent value, so an explicit false survives
         // LoadDefaults.
         EXPECT_EQ(s.logging.extended_info, std::optional<bool>(false));
         EXPECT_EQ(s.logging.dump_resource_data, std::optional<bool>(true));
       }},
      {"auth enabled with no users", "authEnabled: true",
       "'auth': authentication is enabled but no auth drivers provide users",
       [](const Service& s) {
         // ASSERT_EQ returns from the lambda on a mismatch, so auth[0] is not read from an empty
         // list, and the loop still goes on to the next row. The entry is there although the
         // document lists no source.
         ASSERT_EQ(s.auth.size(), 1u);  // the generated JWT source
         EXPECT_EQ(s.auth[0].driver, "jwt");
       }},
      {"levels by name", "logging: {defaultLevel: warn, apiLevel: debug, dbLevel: error}", "",
       [](const Service& s) {
         // Three different levels, so that a key decoded into the wrong field would show.
         EXPECT_EQ(s.logging.default_level, kxlog::Level::kWarn);
         EXPECT_EQ(s.logging.api_level, std::optional<kxlog::Level>(kxlog::Level::kDebug));
         EXPECT_EQ(s.logging.db_level, std::optional<kxlog::Level>(kxlog::Level::kError));
       }},
      {"staging limits as sizes, 0 kept as no limit", "txStagedLimit: 64MiB\nopenTxStagedLimit: 0",
       "",
       [](const Service& s) {
         // 64 << 20 is 67108864 bytes, the binary reading of MiB.
         EXPECT_EQ(s.tx_staged_limit, std::optional(kxjson::SizeUnit(64 << 20)));
         // The explicit 0 must survive LoadDefaults; if it were treated as absent, the
         // memory-based default would appear here.
         EXPECT_EQ(s.open_tx_staged_limit, std::optional(kxjson::SizeUnit(0)));
       }},
      {"completion queues of the API's streams", "grpc: {completionQueues: 3}", "",
       [](const Service& s) { EXPECT_EQ(s.grpc.completion_queues, 3); }},
      {"completion queues absent: from the CPUs", "grpc: {listen: ':1'}", "",
       [](const Service& s) { EXPECT_EQ(s.grpc.completion_queues, 0); }},
      {"negative completion queues", "grpc: {completionQueues: -1}",
       "'grpc': completionQueues: -1 is negative", nullptr},
      {"log synced before each commit", "logSyncInterval: 0s", "",
       [](const Service& s) { EXPECT_EQ(s.log_sync_interval, std::optional<std::chrono::nanoseconds>(seconds(0))); }},
      {"log synced every second", "logSyncInterval: 1s", "",
       [](const Service& s) { EXPECT_EQ(s.log_sync_interval, std::optional<std::chrono::nanoseconds>(seconds(1))); }},
      {"negative log sync interval", "logSyncInterval: -1s",
       "'logSyncInterval': an interval cannot be negative, 0 syncs every commit", nullptr},
      {"database keys in lower case", "db: {path: /var/lib/x, logkeys: true}", "",
       [](const Service& s) {
         // The keys are matched as written, so logkeys in lower case has to reach the field.
         EXPECT_EQ(s.db.path, "/var/lib/x");
         EXPECT_TRUE(s.db.logkeys);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = LoadChecked(c.doc);
    if (c.problems.empty()) {
      EXPECT_EQ(l.problems, "");
    } else {
      // Compares only as many characters as the row gives, so a row can stop before text that
      // depends on the system, such as the reason a lookup or a file read failed. The full text is
      // printed on a mismatch.
      EXPECT_EQ(l.problems.substr(0, c.problems.size()), c.problems) << l.problems;
    }
    if (c.check) c.check(l.s);
  }
}

// Sets the limits on the record directly, after LoadDefaults, so validation is tested without the
// YAML conversions. The exact comparison also shows that the defaulted rest of the section adds no
// problem, and that the two messages come in this order on separate lines.
TEST(CoreSectionTest, NegativeStagingLimitsAreProblems) {
  Service s;
  s.LoadDefaults();
  s.tx_staged_limit = kxjson::SizeUnit(-1);
  s.open_tx_staged_limit = kxjson::SizeUnit(-2);
  kxerr::Error err = s.Validate();
  // Stops the test here when there is no error, before its text is read.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "'txStagedLimit': a limit cannot be negative, 0 means no limit\n"
            "'openTxStagedLimit': a limit cannot be negative, 0 means no limit");
}

// Pins which keys count. Some rows are easy to get wrong: a cacheCleanupInterval of 0s counts
// because it is present, authEnabled counts only when true, and the http, tls, compression,
// reflection and completion queue settings do not count at all.
TEST(CoreSectionTest, IsEmptyCountsOnlyItsKeys) {
  struct Case {
    std::string doc;
    bool empty;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"logging: {defaultLevel: info}", true},
      {"logging: {defaultLevel: debug}", false},
      {"logging: {extendedInfo: false}", false},
      {"tls: {clientAuthMode: RequireAnyCert}", true},
      {"grpc: {compression: none, enableReflection: true}", true},
      {"http: {listen: ':80'}", true},
      {"grpc: {listen: ':1'}", false},
      {"grpc: {stopTimeout: 1s}", false},
      {"grpc: {completionQueues: 2}", true},
      {"db: {path: /x}", false},
      {"db: {logkeys: true}", false},
      {"transactionStatistics: true", false},
      {"expensiveAssertions: true", false},
      {"cacheCleanupInterval: 0s", false},
      {"stopTimeout: 1s", false},
      {"authEnabled: false", true},
      {"authEnabled: true", false},
      {"auth: [{driver: token}]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // Uses Load and not LoadChecked, since defaults would make every row non-empty.
    EXPECT_EQ(Load(c.doc).IsEmpty(), c.empty);
  }
  // The same answer for a record that never went through YAML.
  EXPECT_TRUE(Service().IsEmpty());
}

// Patches records straight from Load, without defaults, so a field the patch leaves out is still
// empty, zero or absent and the base's value can show through.
TEST(CoreSectionTest, PatchRules) {
  // dumpResourceData and authEnabled are left out on purpose of the rules below: the patch fills
  // both absent values with false.
  Service base = Load(
      "logging: {defaultLevel: warn, apiLevel: debug, extendedInfo: true}\n"
      "grpc: {listen: ':1', compression: none, enableReflection: true, stopTimeout: 2s,\n"
      "       completionQueues: 4}\n"
      "http: {listen: ':80', stopTimeout: 3s}\n"
      "db: {path: /base, logkeys: true}\n"
      "auth: [{driver: token}]\n"
      "cacheCleanupInterval: 5s\nstopTimeout: 7s\n");

  // An empty patch keeps everything but the default level, which is always
  // the patch's.
  Service same = base.Patch(Service());
  EXPECT_TRUE(same.grpc.enable_reflection);
  EXPECT_EQ(same.grpc.listen, ":1");
  // The patch's 0 stands for "not set", so the base's 4 stays.
  EXPECT_EQ(same.grpc.completion_queues, 4);
  EXPECT_EQ(same.http.listen, ":80");
  EXPECT_EQ(same.http.stop_timeout, seconds(3));
  EXPECT_EQ(same.db.path, "/base");
  EXPECT_TRUE(same.db.logkeys);
  EXPECT_EQ(same.auth.size(), 1u);
  EXPECT_EQ(same.cache_cleanup_interval, std::optional<std::chrono::nanoseconds>(seconds(5)));
  EXPECT_EQ(same.stop_timeout, seconds(7));
  EXPECT_EQ(same.logging.default_level, kxlog::Level::kInfo);
  EXPECT_EQ(same.logging.api_level, std::optional<kxlog::Level>(kxlog::Level::kDebug));

  Service patch = Load(
      "logging: {defaultLevel: error, extendedInfo: false, dumpResourceData: false}\n"
      "grpc: {listen: ':2'}\ndb: {path: /patch}\nauthEnabled: false\n"
      "auth: [{driver: jwt}, {driver: token}]\ntransactionStatistics: true\nstopTimeout: 9s\n");
  Service out = base.Patch(patch);
  EXPECT_EQ(out.logging.default_level, kxlog::Level::kError);
  // Off cannot override a value the base sets; it may fill an absent one.
  EXPECT_EQ(out.logging.extended_info, std::optional<bool>(true));
  EXPECT_EQ(out.logging.dump_resource_data, std::optional<bool>(false));
  EXPECT_EQ(out.grpc.listen, ":2");
  // The patch names no compression, so its field is empty and the base's value stays. After
  // LoadDefaults the field would hold gzip instead.
  EXPECT_EQ(out.grpc.compression, "none");
  // Still the base's 2s although the patch sets the section's stopTimeout to 9s: Patch does not
  // carry the section's value over to grpc, as LoadDefaults does for a zero.
  EXPECT_EQ(out.grpc.stop_timeout, seconds(2));
  EXPECT_EQ(out.db.path, "/patch");
  // logkeys is a plain bool, so a patch without the key holds false, and that does not switch off
  // the base's true.
  EXPECT_TRUE(out.db.logkeys);
  EXPECT_EQ(out.auth_enabled, std::optional<bool>(false));
  // Two entries as in the patch, not the three that appending to the base's one would give.
  EXPECT_EQ(out.auth.size(), 2u);
  EXPECT_TRUE(out.transaction_statistics);
  EXPECT_EQ(out.stop_timeout, seconds(9));

  // A count other than zero replaces the base's 4.
  EXPECT_EQ(base.Patch(Load("grpc: {completionQueues: 2}")).grpc.completion_queues, 2);

  // A patch turns a switch on over an explicit off.
  Service off = Load("logging: {dumpResourceData: false}");
  Service on = Load("logging: {dumpResourceData: true}");
  EXPECT_EQ(off.Patch(on).logging.dump_resource_data, std::optional<bool>(true));

  // The staging limits: the patch's when present, an explicit 0 included.
  Service limited = Load("txStagedLimit: 1MB\nopenTxStagedLimit: 2MB");
  Service unlimited = Load("openTxStagedLimit: 0");
  Service both = limited.Patch(unlimited);
  // The patch has no txStagedLimit, so the base's stays. MB is decimal: 1MB is 1000000 bytes,
  // where 1MiB would be 1048576.
  EXPECT_EQ(both.tx_staged_limit, std::optional(kxjson::SizeUnit(1000000)));
  EXPECT_EQ(both.open_tx_staged_limit, std::optional(kxjson::SizeUnit(0)));

  // The free function accepts null on either side: two nulls give no section, and one null gives
  // the other side's values.
  EXPECT_FALSE(Patch(nullptr, nullptr).has_value());
  EXPECT_EQ(Patch(&base, nullptr)->grpc.listen, ":1");
  EXPECT_EQ(Patch(nullptr, &patch)->grpc.listen, ":2");
}

// Separates a list left out from a list given as empty. The patch sets neither the mode nor
// tlsEnabled, so both stay the base's, but its empty allowedCACerts is present and replaces [/a].
TEST(CoreSectionTest, TLSPatchTakesListsAndModeOfThePatch) {
  Service base = Load("tlsEnabled: true\ntls: {clientAuthMode: RequireAnyCert, allowedCACerts: [/a]}");
  Service patch = Load("tls: {allowedCACerts: []}");
  Service out = base.Patch(patch);
  EXPECT_EQ(out.tls_config.tls_enabled, std::optional<bool>(true));
  EXPECT_EQ(out.tls_config.tls.clientAuthMode.value, "RequireAnyCert");
  // Presence is asserted before the dereference below. An absent list here would mean that the
  // empty list was lost in decoding or in the patch.
  ASSERT_TRUE(out.tls_config.tls.allowedCACerts.has_value());
  EXPECT_TRUE(out.tls_config.tls.allowedCACerts->empty());
}

}  // namespace
}  // namespace orvane::pkg::cfg
