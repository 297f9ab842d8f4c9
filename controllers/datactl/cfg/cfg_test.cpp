/*
 * Tests the data controller's configuration section from YAML text to validated settings. Most
 * tests go through Load, which parses, applies the defaults and validates, and returns the first
 * failing step's text. Large case tables fix the exact problem texts, the transfers derived from
 * the storages, and the queue and CPU defaults. The remaining tests cover paths, S3 endpoints,
 * masking of secrets, the JSON form of the main configuration, the enum texts and a full write and
 * read-back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "controllers/datactl/cfg/service.h"
#include "controllers/datactl/cfg/service_codec.h"
#include "controllers/shared/ctlconfig/yaml_test_support.h"
#include "util/kxafero/fs.h"
#include "util/kxfs/kxfs_testing.h"

namespace orvane::datactl::cfg {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

// What the server application does with the section: read, both defaults
// steps, validate. The reading problem, or the validation's, as text.
std::string Load(const std::string& yaml, Service* out = nullptr) {
  auto s = ParseService(yaml);
  // The "read: " prefix tells a parsing problem from a validation problem in the tables below. On
  // this path out is left untouched.
  if (!s) return "read: " + std::string(s.error().Text());
  s->common.LoadDefaults();
  s->LoadDefaults();
  // Copied before validation, so a caller can inspect the defaults of a section that does not
  // validate. Several tests below ignore the returned text for this reason.
  if (out) *out = *s;
  kxerr::Error err = s->Validate();
  return err ? std::string(err.Text()) : "";
}

// A primary and an Active file-system storage: valid as it stands.
const std::string kTwoStorages = R"(
main:
  storages:
    p: {mode: primary, downloadable: true}
    a: {mode: active}
storages:
  - {type: fs, id: p, rootPath: /d/p}
  - {type: fs, id: a, rootPath: /d/a}
)";

// Each case gives one section and the whole text of its problems. Where a case aims at one rule,
// the options around it are set so that they add no lines of their own.
TEST(ServiceTest, ProblemsOfTheSection) {
  // Expected by two cases: one where the storages give no default transfers, and one where an
  // explicit empty list keeps the defaults from being added.
  const std::string kMissingTransfers =
      "when 'data.main' module of the controller is started in separate mode (in its own "
      "processes), the list of "
      "available direct transfers ('data.main.transfers' option) is required";
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // exact text; "" is valid
  };
  // Numbers in the messages count from 0 within their list. With storages p, p, q and only p in
  // main, entry 1 is reported as a repeat of entry 0, and entry 2 as not listed. Likewise the
  // third transfer is refused because its pair a->b already belongs to transfer 1, although its
  // bucket name differs. Several problems are joined by line feeds in the order shown, so
  // reordering checks breaks these cases.
  const Case cases[] = {
      {"valid", kTwoStorages, ""},
      {"only an importer is empty", "importer: {allowRules: [{prefix: 'https://x/'}]}",
       "'data' controller configuration is empty"},
      {"no type is the type problem even without id", "storages: [{rootPath: /x}]",
       "read: 0 storage error: storage type parameter is required (empty value)"},
      {"no id", "storages: [{type: FS}]",
       "read: 0 storage error: storage ID parameter is required (empty value)"},
      {"unknown type is quoted as given", "storages: [{type: Ftp, id: x}]",
       "read: 0 storage error: unknown storage type \"Ftp\""},
      {"a bare-number duration is refused", "common: {cleanupDelay: 300}\n" + kTwoStorages,
       "read: time: missing unit in duration \"300\""},
      {"a bare-number retry delay is refused", "common: {retry: {delay: 100}}\n" + kTwoStorages,
       "read: time: missing unit in duration \"100\""},
      {"a bare-number request timeout is refused",
       "common: {timeouts: {request: 5}}\n" + kTwoStorages,
       "read: time: missing unit in duration \"5\""},
      {"duplicate and unlisted storages",
       "main: {storages: {p: {mode: primary, downloadable: true}}, transfers: [[p, q]], "
       "workdirManager: p}\n"
       "storages: [{type: fs, id: p}, {type: fs, id: p}, {type: fs, id: q}]",
       "1 storage error: storage ID \"p\" is already used by storage 0\n"
       "2 storage error: storage ID \"q\" is not listed in 'data.main' configuration"},
      {"primary and passive alone give no transfers",
       "main: {storages: {p: {mode: primary, downloadable: true}, l: {mode: passive}}, "
       "workdirManager: p}\n"
       "storages: [{type: fs, id: p}, {type: fs, id: l}]",
       kMissingTransfers},
      {"an explicit empty transfers list stays empty",
       "transfers: []\nmain: {storages: {p: {mode: primary, downloadable: true}, a: {mode: "
       "active}}}\n"
       "storages: [{type: fs, id: p}, {type: fs, id: a}]",
       kMissingTransfers},
      {"main problems in order",
       "main: {storages: {p: {mode: primary}, q: {mode: primary}, e: {downloadable: true}}, "
       "uploadManager: x, "
       "defaultDownloadable: y, transfers: [[p, q]]}",
       "storage \"e\" error: storage mode parameter is required (empty value)\n"
       "only one storage can be primary (`mode` = 'primary')\n"
       "'uploadManager': no storage with ID \"x\"\n"
       "'uploadManager': only primary storage could be upload manager in current version of Data "
       "Controller\n"
       "`workdirManager` option is required when configuration has several active storages\n"
       "'defaultDownloadable': no storage with ID \"y\"\n"
       "'defaultDownloadable': storage \"y\" is not downloadable (`downloadable` = false)"},
      {"two FS active storages choose no workdir manager",
       "main: {storages: {p: {mode: primary, downloadable: true}, a: {mode: active}, b: {mode: "
       "active}}}\n"
       "storages: [{type: fs, id: p}, {type: fs, id: a}, {type: fs, id: b}]",
       "`workdirManager` option is required when configuration has several active storages"},
      {"transfer problems",
       "transfers: [{src: {type: fs, id: a}, dst: {type: fs, id: a}}, {src: {type: fs, id: a}, "
       "dst: {type: s3, id: "
       "b}}, {src: {type: fs, id: a}, dst: {type: s3, id: b, bucketName: x}}]",
       "0 transfer error: transfer cannot copy data from itself (src and dst IDs are equal)\n"
       "1 transfer error: error in 'dst' field of transfer config: empty S3 bucket name "
       "('bucketName' option)\n"
       "2 transfer error: a->b transfers are already managed by 1"},
      {"s3 settings",
       "transfers: [{src: {type: fs, id: a}, dst: {type: S3, id: b, bucketName: x, key: plain, "
       "secret: 'env:S', "
       "logMode: [signing, loud]}}]",
       "0 transfer error: error in 'dst' field of transfer config: invalid S3 log mode: loud\n"
       "S3 'key' option has unknown format. Use one of supported prefixes in value: static:, env:, "
       "file:"},
      {"remote access without an external URL gives both problems",
       "transfers: [{src: {type: fs, id: a, allowRemoteAccess: true}, dst: {type: fs, id: b}}]",
       "0 transfer error: error in 'src' field of transfer config: externalURL is required when "
       "allowRemoteAccess "
       "is true\nexternalURL \"\": "},
      {"a list for rootPath is a reading problem", "storages: [{type: fs, id: a, rootPath: [x]}]",
       "read: "},
      {"importer rules and proxy",
       "storages: [{type: fs, id: a}]\nimporter: {allowRules: [{prefix: ' '}, {prefix: "
       "'https://a/', rewrite: 'https://b'}], "
       "proxy: {auth: {credentials: c}}}",
       "allow rule 0: empty prefix is not allowed. If you deliberately want to allow any external "
       "URL, use 'http' "
       "or 'https' as prefix\n"
       "allow rule 1: 'prefix' and 'rewrite' have different endings (one ends with '/' while other "
       "does not). This "
       "configurarion will lead to URL corruption because of rewrite\n"
       "'url' is empty in 'proxy' settings.\nEither specify URL, or remove 'proxy' key from "
       "configuration to "
       "disable proxy"},
      {"importer rules that stop inside the authority",
       "storages: [{type: fs, id: a}]\nimporter: {allowRules: [{prefix: 'http://127.0.0.1:'}, "
       "{prefix: 'https://user@'}, {prefix: 'http://127.0.0.1'}, {prefix: 'https'}]}",
       "allow rule 0: prefix \"http://127.0.0.1:\" ends inside the authority of a URL and admits nothing: allow "
       "rules are matched on whole authorities (scheme, host and port)\n"
       "allow rule 1: prefix \"https://user@\" ends inside the authority of a URL and admits nothing: allow "
       "rules are matched on whole authorities (scheme, host and port)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Load(c.yaml);
    // An expected text ending in ": " is a prefix: "read: " accepts any reading problem with text
    // after it. When the result is no longer than the expected text, the exact comparison below
    // applies, so an empty result still fails.
    if (c.want.ends_with(": ") && got.size() > c.want.size()) {
      // The tail is a library's own text.
      EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The section may be named "data" or "file". Neither is no error and leaves the result empty;
// giving the two together is an error, and the result stays empty then too.
TEST(ServiceTest, SectionIsReadUnderEitherKeyButNotBoth) {
  struct Case {
    const char* name;
    std::string yaml;
    bool present;
    bool fails;
  };
  const Case cases[] = {
      {"data", "data: {storages: [{type: fs, id: a}]}", true, false},
      {"file", "file: {storages: [{type: fs, id: a}]}", true, false},
      {"neither", "common: {}", false, false},
      {"both", "data: {}\nfile: {}", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Service> s;
    kxerr::Error err = ReadSection(c.yaml, s);
    // An error converts to true when it holds a problem, which makes it comparable with the case's
    // flag.
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.String();
    EXPECT_EQ(s.has_value(), c.present);
  }
}

// Writes each transfer as "source->destination". The set drops order and repeats, so the table can
// list pairs freely; order is compared separately where a main configuration exists.
std::set<std::string> Pairs(const std::vector<TransferConfig>& ts) {
  std::set<std::string> out;
  for (const auto& t : ts) out.insert(t.Src.ID + "->" + t.dst.ID);
  return out;
}

TEST(ServiceTest, DefaultTransfers) {
  struct Case {
    const char* name;
    std::string yaml;
    std::set<std::string> want;
  };
  // In the first case each of the two active storages exchanges data with the primary in both
  // directions and receives from the passive one, which makes 2 x 3 = 6 pairs. No pair joins the
  // primary and the passive storage directly, so without an active storage the result is empty. In
  // the third case X is not listed in main, and that removes the P and A pairs as well.
  const Case cases[] = {
      {"primary, two active and a passive",
       "main: {storages: {P: {mode: primary}, A1: {mode: active}, A2: {mode: active}, L: {mode: "
       "passive}}}\n"
       "storages: [{type: fs, id: P}, {type: fs, id: A1}, {type: fs, id: A2}, {type: fs, id: L}]",
       {"P->A1", "A1->P", "L->A1", "P->A2", "A2->P", "L->A2"}},
      {"no active storage",
       "main: {storages: {P: {mode: primary}, L: {mode: passive}}}\n"
       "storages: [{type: fs, id: P}, {type: fs, id: L}]",
       {}},
      {"a storage missing from main suppresses all",
       "main: {storages: {P: {mode: primary}, A: {mode: active}}}\n"
       "storages: [{type: fs, id: P}, {type: fs, id: A}, {type: fs, id: X}]",
       {}},
      {"switched off",
       "loadDefaultTransfers: false\nmain: {storages: {P: {mode: primary}, A: {mode: active}}}\n"
       "storages: [{type: fs, id: P}, {type: fs, id: A}]",
       {}},
      {"without main", "storages: [{type: fs, id: P}]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    // The returned text is ignored: a section without transfers can fail validation, and only the
    // defaults matter here.
    Load(c.yaml, &s);
    // An absent list and an empty one count as the same here.
    EXPECT_EQ(Pairs(s.Transfers.value_or(std::vector<TransferConfig>{})), c.want);
    // The last case has no main configuration to compare with.
    if (s.Main) {
      // The main configuration lists the same pairs, in the same order.
      ASSERT_EQ(s.Main->Transfers.size(), s.Transfers->size());
      // Compared by position, which also catches a difference in order that the sets above would
      // hide.
      for (size_t i = 0; i < s.Transfers->size(); ++i) {
        EXPECT_EQ(s.Main->Transfers[i],
                  (DirectTransfer{(*s.Transfers)[i].Src.ID, (*s.Transfers)[i].dst.ID}));
      }
    }
  }
}

TEST(ServiceTest, DefaultsOfTheSection) {
  Service s;
  // Must be valid before the defaults are looked at, since the lines below dereference optional
  // parts of the section.
  ASSERT_EQ(Load(kTwoStorages, &s), "");
  EXPECT_EQ(s.common.Timeouts->Init, std::chrono::seconds(60));
  EXPECT_EQ(s.common.Timeouts->Request, std::chrono::seconds(5));
  EXPECT_EQ(s.common.Retry->Limit, 10);
  EXPECT_EQ(s.common.Retry->Delay, std::chrono::milliseconds(100));
  EXPECT_EQ(s.common.MaxConcurrency, 10);
  EXPECT_EQ(s.common.CleanupDelay, std::chrono::minutes(5));
  // Storage p is the only primary and the only downloadable one, so it takes these two roles.
  EXPECT_EQ(s.Main->UploadManager, "p");
  EXPECT_EQ(s.Main->DefaultDownloadable, "p");
  // The single active storage becomes the workdir manager. With two of them nothing is chosen, as
  // the problems table above expects.
  EXPECT_EQ(s.Main->WorkdirManager, "a");
  EXPECT_EQ(s.Storages[0].FS.UseHardlinks.value, "auto");
  EXPECT_EQ(s.Storages[0].FS.PresignedURLExpireIn, std::chrono::hours(1));

  // An importer without storages does not pass validation, so the result of Load is not checked;
  // the settings are still copied out.
  Service imp;
  Load(
      "importer: {useGA: true, allowRules: [{prefix: 'https://packages.orvane.dev', rewrite: "
      "'https://mine'}], "
      "proxy: {url: 'http://127.0.0.1:3128', auth: {credentials: c}}}",
      &imp);
  // The bare base URL counts as the built-in rule; the mirror replaces the
  // operator's rewrite.
  ASSERT_EQ(imp.Importer->AllowRules.size(), 2u);
  EXPECT_EQ(imp.Importer->AllowRules[0].rewrite, kSoftwareRegistryGAURL);
  EXPECT_EQ(imp.Importer->AllowRules[1].Prefix, kBlockRegistryURL);
  EXPECT_EQ(imp.Importer->AllowRules[1].rewrite, kBlockRegistryGAURL);
  // Only credentials were given, so the header name comes from the defaults.
  EXPECT_EQ(imp.Importer->Proxy->Auth->Header, "Proxy-Authorization");
}

// The three periods are independent. A storage that sets none has a general period of zero and no
// success period, and setting the general period does not fill in the success period.
TEST(ServiceTest, WorkingDirectoryCachePeriodsOfAStorage) {
  Service s;
  ASSERT_EQ(Load(R"(
main:
  storages:
    p: {mode: primary, downloadable: true}
    a: {mode: active}
storages:
  - {type: fs, id: p, rootPath: /d/p}
  - {type: fs, id: a, rootPath: /d/a, workdirCache: 1h, workdirCacheOnFailure: 10m}
)",
                 &s),
            "");
  EXPECT_EQ(s.Storages[0].WorkdirCache, std::chrono::nanoseconds(0));
  EXPECT_FALSE(s.Storages[0].WorkdirCacheOnSuccess);
  EXPECT_EQ(s.Storages[1].WorkdirCache, std::chrono::hours(1));
  // Still absent although workdirCache is 1h.
  EXPECT_FALSE(s.Storages[1].WorkdirCacheOnSuccess);
  EXPECT_EQ(s.Storages[1].WorkdirCacheOnFailure, std::chrono::minutes(10));
  // A period needs its unit.
  EXPECT_NE(Load("storages:\n  - {type: fs, id: a, rootPath: /d/a, workdirCacheOnSuccess: 5}\n").find("read: "),
            std::string::npos);
}

// Keeps the order of the queues, which the test below compares as well.
std::vector<std::string> QueueNames(const FSStorageConfig& fs) {
  std::vector<std::string> out;
  for (const auto& q : fs.Queues) out.push_back(q.Name);
  return out;
}

// Calls the storage's own defaults with a fixed CPU count and 4 GiB of memory, so the results do
// not depend on the machine running the test.
TEST(FSStorageConfigTest, Defaults) {
  struct Case {
    const char* name;
    std::string yaml;
    int64_t cpus;
    std::vector<std::string> queues;
    std::string default_queue;
    int64_t want_cpu;
    bool automatic_ram;
  };
  // Without a factor the CPU count is doubled, 8 to 16. A factor of 1.5 turns 8 into 12, and 5
  // into 7 because 7.5 loses its fraction. Queues from the section keep their place at the front,
  // and the missing standard ones follow in their usual order. The default queue is "heavy" only
  // when the section names no queues.
  const Case cases[] = {
      {"no queues",
       "{type: fs, id: a}",
       8,
       {"batch", "heavy", "medium", "light", "ui-tasks"},
       "heavy",
       16,
       true},
      {"only light",
       "{type: fs, id: a, queues: [{name: light}]}",
       8,
       {"light", "batch", "heavy", "medium", "ui-tasks"},
       "",
       16,
       true},
      {"advance factor 1.5 of 8",
       "{type: fs, id: a, advanceFactor: 1.5}",
       8,
       {"batch", "heavy", "medium", "light", "ui-tasks"},
       "heavy",
       12,
       true},
      {"advance factor 1.5 of 5 drops the fraction",
       "{type: fs, id: a, advanceFactor: 1.5}",
       5,
       {"batch", "heavy", "medium", "light", "ui-tasks"},
       "heavy",
       7,
       true},
      {"a RAM limit on heavy switches automatic limits off",
       "{type: fs, id: a, queues: [{name: heavy, memoryHardLimit: 1GiB}]}",
       8,
       {"heavy", "batch", "medium", "light", "ui-tasks"},
       "",
       16,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case holds a single storage entry, so it is wrapped in a list to make a section.
    auto s = ParseService("storages: [" + c.yaml + "]");
    ASSERT_TRUE(s) << s.error().String();
    FSStorageConfig fs = s->Storages[0].FS;
    fs.LoadDefaults(c.cpus, static_cast<int64_t>(4 * kGiB));
    EXPECT_EQ(QueueNames(fs), c.queues);
    EXPECT_EQ(fs.DefaultQueueName, c.default_queue);
    EXPECT_EQ(fs.Resources.CPU, c.want_cpu);
    // The limits are computed from the memory size that the defaults stored, then compared with
    // those on the queues.
    auto auto_limits = ctlconfig::GetAutomaticRAMLimits(fs.Resources.RAM.Int64());
    for (const auto& q : fs.Queues) {
      auto it = auto_limits.find(q.Name);
      // Skips queues that have no automatic limit, and "heavy", whose limit the last case sets
      // itself.
      if (it == auto_limits.end() || q.Name == "heavy") continue;
      // Works in both directions: when automatic limits are off, the other queues must differ from
      // the automatic value, not merely be left unchecked.
      EXPECT_EQ(q.RAMHardLimit == it->second.HardLimit, c.automatic_ram) << q.Name;
    }
  }
}

// AbsPath puts the root in front and Path does not, but both join and clean their parts: "a/../b"
// with "c" becomes "b/c", and "a//b" with "./c" becomes "a/b/c".
TEST(FSStorageConfigTest, PathsAreCleanedUnderTheRoot) {
  FSStorageConfig fs;
  fs.RootPath = "/data";
  EXPECT_EQ(fs.AbsPath({"a/../b", "c"}), "/data/b/c");
  EXPECT_EQ(fs.Path({"a//b", "./c"}), "a/b/c");
  EXPECT_FALSE(fs.IsHTTPAccessEnabled());
  fs.ExternalURL = "not a url";
  // A non-empty external URL is enough to enable HTTP access, even when its text is no URL.
  EXPECT_TRUE(fs.IsHTTPAccessEnabled());
  fs.LoadDefaults(2, static_cast<int64_t>(kGiB));
  EXPECT_FALSE(fs.Validate()) << "an external URL without remote access is not checked";
}

TEST(FSStorageConfigTest, AnEmptyRootIsTheWholeFileSystem) {
  kxfs::testing::TempDir d;
  kxfs::testing::WriteFile(d / "in", "inside");
  FSStorageConfig fs;
  // A relative name too is read below "/", whatever the process's working
  // directory is.
  const std::string rel = (d / "in").substr(1);
  EXPECT_EQ(fs.AbsPath({rel}), d / "in");
  // The writable and the read-only view must resolve the name alike.
  for (const auto& view : {fs.FS(), fs.FSReadOnly()}) {
    SCOPED_TRACE(view->Name());
    auto st = view->Stat(rel);
    ASSERT_TRUE(st) << st.error().Text();
    // The file holds "inside", which is 6 bytes.
    EXPECT_EQ(st->size, 6);
  }
}

TEST(S3ServiceConfigTest, EndpointDefaults) {
  // The endpoint has no scheme, so the defaults must add one.
  auto s = ParseService("storages: [{type: s3, id: b, bucketName: x, endpoint: '127.0.0.1:9000'}]");
  ASSERT_TRUE(s) << s.error().String();
  S3StorageConfig s3 = s->Storages[0].S3;
  s3.LoadDefaults();
  EXPECT_EQ(s3.Service.Endpoint, "https://127.0.0.1:9000");
  // Not set in the section, so it follows the endpoint with its added scheme.
  EXPECT_EQ(s3.Service.PresignEndpoint, "https://127.0.0.1:9000");
  EXPECT_EQ(s3.Service.ForcePathStyle, std::optional<bool>(true));
  EXPECT_EQ(s3.Service.URLExpiration, std::chrono::minutes(1));
  EXPECT_EQ(s3.KeyNameDelimiter, "/");
  EXPECT_FALSE(s3.Validate());
  // A prefix written in the section is the text in front of every key, as
  // written: no folder is made of it.
  auto p = ParseService("storages: [{type: s3, id: b, bucketName: x, keyPrefix: pfx, uploadKeyPrefix: up}]");
  ASSERT_TRUE(p) << p.error().String();
  S3StorageConfig prefixed = p->Storages[0].S3;
  prefixed.LoadDefaults();
  // The defaults append no delimiter, although "/" is the default one: "pfx" does not become
  // "pfx/".
  EXPECT_EQ(prefixed.KeyPrefix, "pfx");
  EXPECT_EQ(prefixed.UploadKeyPrefix, "up");
}

// The marker words occur nowhere else in the section, so finding one in the printed text means
// that a setting leaked. The key ID is masked as well as the secret and the proxy credentials.
TEST(ServiceTest, SecretsPrintAsStars) {
  Service s;
  Load(
      "storages: [{type: s3, id: b, bucketName: x, key: 'static:AKIDVISIBLE', secret: "
      "'static:TOPSECRET'}]\n"
      "importer: {allowRules: [{prefix: 'https://x/'}], proxy: {url: 'http://127.0.0.1:1', auth: "
      "{credentials: "
      "'Basic SECRETCRED'}}}",
      &s);
  std::string text = s.String();
  EXPECT_EQ(text.find("AKIDVISIBLE"), std::string::npos) << text;
  EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRETCRED"), std::string::npos) << text;
  // Shows that masked settings are still printed; without this line, text that left them out
  // altogether would pass.
  EXPECT_NE(text.find("\"***\""), std::string::npos) << text;
}

TEST(MainConfigTest, JSONReadsBackAndCarriesTextForms) {
  Service s;
  // The modes are given in unusual letter case on purpose: the JSON below must carry "Primary" and
  // "Immediately".
  ASSERT_EQ(Load(R"(
main:
  storages:
    p: {mode: PRIMARY, downloadable: true, uploadMode: immediately}
    a: {mode: active}
storages:
  - {type: fs, id: p}
  - {type: fs, id: a}
)",
                 &s),
            "");
  std::string json = s.Main->MarshalJSON();
  EXPECT_NE(json.find(R"("p":{"Mode":"Primary","UploadMode":"Immediately","Downloadable":true})"),
            std::string::npos)
      << json;
  auto back = MainConfig::UnmarshalJSON(json);
  ASSERT_TRUE(back) << back.error().String();
  // Compares the whole configuration, including the managers and transfers that the defaults
  // added.
  EXPECT_EQ(*back, *s.Main);

  MainConfig empty;
  // An empty transfer list is written as null, not as [].
  EXPECT_NE(empty.MarshalJSON().find(R"("Transfers":null)"), std::string::npos);
  auto lower =
      MainConfig::UnmarshalJSON(R"({"Storages":{"x":{"Mode":"passive","UploadMode":"ondelete"}}})");
  ASSERT_TRUE(lower) << lower.error().String();
  // The reader accepts lower-case names, though the writer uses capitals; an unknown name is
  // refused.
  EXPECT_EQ(lower->Storages.at("x").Mode, StorageMode::Passive);
  EXPECT_FALSE(MainConfig::UnmarshalJSON(R"({"Storages":{"x":{"Mode":"sideways"}}})"));
}

TEST(EnumTest, TextForms) {
  EXPECT_EQ(*ParseStorageType("s3"), StorageType::S3);
  EXPECT_EQ(*ParseStorageType("S3"), StorageType::S3);
  // The empty text parses to Empty, but Empty has no text form, so MarshalText fails for it below.
  EXPECT_EQ(*ParseStorageType(""), StorageType::Empty);
  EXPECT_EQ(ParseStorageMode("x").error().Text(), "unknown storage mode \"x\"");
  EXPECT_EQ(ParseS3ChecksumMode("md5").error().Text(), "unknown s3 checksum mode \"md5\"");
  EXPECT_EQ(MarshalText(StorageType::Empty).error().Text(),
            "invalid storage type cannot be transformed into string");
  EXPECT_EQ(MarshalText(StorageMode::Empty).error().Text(),
            "invalid storage mode cannot be transformed into string");
  // String never fails: a value outside the enum is printed with its number.
  EXPECT_EQ(String(static_cast<StorageMode>(7)), "StorageMode(7)");
  EXPECT_EQ(String(S3ChecksumMode::StorageSHA256), "storage_sha256");
}

// Every key the reader reads, none at its zero value; secrets left out, as
// they are written masked.
constexpr const char* kEverySetting = R"(
common:
  orvaneAddr: 127.0.0.1:6345
  timeouts: {init: 1m0s, stop: 30s, request: 5s}
  retry: {limit: 3, delay: 100ms, jitter: 0.25}
  maxConcurrency: 7
  copyBufferSize: 65536
  maxSpeedBytes: 1000000
  cleanupDelay: 5m0s
main:
  storages:
    main: {mode: Primary, uploadMode: Immediately, downloadable: true}
    library: {mode: Passive, uploadMode: OnDelete, downloadable: false}
  uploadManager: main
  workdirManager: work
  defaultDownloadable: library
  transfers: [[library, main]]
importer:
  useGA: true
  allowRules: [{prefix: "https://a.example/", rewrite: "https://b.example/"}]
  proxy: {url: "http://proxy.example:3128", auth: {header: X-Proxy-Auth}}
storages:
  - type: FS
    id: work
    indexCachePeriod: 1m0s
    workdirCache: 2m0s
    workdirCacheOnSuccess: 3m0s
    workdirCacheOnFailure: 4m0s
    advanceFactor: 2.5
    resources: {cpu: 4, memory: 8GB}
    queues: [{name: heavy, cores: 2, maxConcurrency: 3}]
    defaultQueueName: heavy
    rootPath: /srv/work
    useHardlinks: force
    allowRemoteAccess: true
    externalURL: "http://files.example/"
    presignedURLExpireIn: 1h0m0s
    uploadKeyPrefix: up/
  - type: S3
    id: main
    indexCachePeriod: 0s
    workdirCache: 0s
    endpoint: "https://s3.example/"
    presignEndpoint: "https://presign.example/"
    region: eu-west-1
    bucketName: bucket
    forcePathStyle: false
    urlexpiration: 2m0s
    doNotSignHeaders: [x-amz-date]
    disableDataIntegrityChecks: true
    logMode: [signing]
    keyPrefix: data/
    uploadKeyPrefix: uploads/
    uploadChunkSize: 5MB
    uploadPutSizeLimit: 10MB
    uploadMultipartMaxConcurrency: 4
    createBucket: true
    checksumMode: compute_sha256
    keyNameDelimiter: "|"
transfers:
  - src: {type: FS, id: a, rootPath: /a}
    dst: {type: FS, id: b, rootPath: /b}
loadDefaultTransfers: false
)";

// A setting the writer leaves out, or writes under another key than the
// reader's, is lost on the way back.
TEST(SectionWriterTest, WhatIsWrittenReadsBackToTheSameSettings) {
  // Parses the section, writes it with EncodeService and parses the result again with the same
  // reader.
  ctlconfig::testing::ExpectWrittenReadsBack(kEverySetting, &ParseService, &EncodeService,
                                             [](const auto& read, const auto& back) {
                                               // The two sides are compared as printed text. A new
                                               // setting is therefore covered only once
                                               // kEverySetting gives it a value and String prints
                                               // it.
                                               EXPECT_EQ(back.String(), read.String());
                                             });
}

}  // namespace
}  // namespace orvane::datactl::cfg
