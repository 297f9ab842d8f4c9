// Fill and save end to end through the API, as clients ask for them: the core
// as it ships (its field-link module resolves what a save links), the main
// data manager, and the storage controller of the working-directory manager.
// A table of rule sets meets hostile zips, zip entries over placed blobs and
// a directory with planted links and a FIFO; afterwards every stored file
// still has its hash and the controllers still answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "controllers/datactl/manager/controller.h"
#include "controllers/datactl/storagectl/controller.h"
#include "controllers/datactl/storagectl/fs_storage_testing.h"
#include "controllers/datactl/storagectl/workdir_test_support.h"
#include "controllers/datactl/storagectl/workdirs.h"
#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "platform/core/testserver/server_process.h"
#include "platform/db/rocksdrv/test_support.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/maps.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/kinds/workdir_fill.h"
#include "qxapi/kinds/workdir_save.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/kxlog.h"
#include "util/kxtesting/wait.h"
#include "util/tracing/tracing.h"

namespace orvane::datactl::storagectl {
namespace {

using kxfs::testing::ReadFile;
using kxfs::testing::WriteFile;
using qxapi::ResourceID;

using testing::Seen;
using testing::Sha256Hex;
using testing::ZipOf;

// A fixture with a core in a server process, one client and two controllers. SetUp starts the main
// manager for the whole test, while the tests start the storage controller themselves through
// StartStorage, because the hard-link setting differs between runs. The helpers act as the client:
// they create an ephemeral request in one transaction, then wait on its output field.
class WorkdirsThroughTheAPI : public testing::GraphTest {
 public:
  // The client goes before the core it talks to.
  ~WorkdirsThroughTheAPI() override { qx_.reset(); }
  // A failed ASSERT ends SetUp and skips the test body, but TearDown still runs, so it must cope
  // with controllers that were never made.
  void SetUp() override {
    ASSERT_FALSE(core.Address().empty());
    qxapi::Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = "workdir-e2e";
    cfg.Endpoint = core.Address();
    auto qx = qxapi::Connect(kxlog::Nop(), cfg);
    ASSERT_TRUE(qx.has_value()) << qx.error().Text();
    // The connection becomes shared because the fixture and both controllers hold it at the same
    // time.
    qx_ = std::shared_ptr<qxapi::Qx>(std::move(*qx));
    // StoredBlob writes straight into root/archive without making directories, so the directory
    // has to exist first.
    ASSERT_FALSE(kxfs::MkdirAll(tmp / "root/archive", 0755));
    ASSERT_FALSE(kxfs::MkdirAll(tmp / "outside", 0755));
    // This is the one entry of outside. The table test later checks both its bytes and that
    // nothing has joined it.
    WriteFile(tmp / "outside/secret", "secret", 0600);
    // The managers are named by storage, so the name "main" has to match the key here and the one
    // StartStorage passes. This must be filled in before mc.service copies it below.
    main.Storages["main"] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, false};
    main.WorkdirManager = main.UploadManager = "main";

    manager::Config mc;
    mc.common.LoadDefaults();
    // Applied after LoadDefaults so that the test values are the ones that stay.
    ctltesting::UseFastSettings(mc.common.Timeouts, mc.common.Retry);
    mc.service = main;
    // Before "::" only namespaces and types are looked up, so manager::New names the namespace
    // although the member manager is in scope.
    manager = ctlsdk::NewController(qx_, *manager::New({kxlog::Nop(), nullptr, qx_}, mc));
    kxerr::Error err = manager->Run(kxctx::Context::Background());
    ASSERT_FALSE(err) << err.Text();
  }
  // The storage controller ends before the manager, and both end before the fixture's members, the
  // core among them, are destroyed.
  void TearDown() override {
    StopStorage();
    if (manager) {
      manager->Stop(kxerr::New("test over"));
      (void)manager->Wait(kxctx::Context::Background());
    }
  }

  // Replaces the running storage controller, since the setting is read from the configuration
  // handed over at construction. The root stays the same, so blobs and directories of earlier runs
  // are still there. A failed ASSERT leaves only this helper and the caller goes on.
  void StartStorage(const std::string& hardlinks) {
    StopStorage();
    Config c = testing::FSStorageConfig("main", tmp / "root", main);
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry);
    c.service.FS.UseHardlinks.value = hardlinks;
    storage = ctlsdk::NewController(qx_, *New({kxlog::Nop(), nullptr, qx_}, c));
    kxerr::Error err = storage->Run(kxctx::Context::Background());
    ASSERT_FALSE(err) << err.Text();
  }
  // Does nothing without a controller. Because of the reset at the end, both StartStorage and
  // TearDown may call it in any state.
  void StopStorage() {
    if (!storage) return;
    storage->Stop(kxerr::New("test over"));
    (void)storage->Wait(kxctx::Context::Background());
    storage.reset();
  }

  // Reads the typed record in a transaction of its own. An ASSERT cannot be used in a function
  // that returns a value, so a failed read is recorded with EXPECT and yields a default record.
  kinds::WorkdirV1 Workdir(ResourceID id) {
    return Read<kinds::WorkdirV1>([&](qxapi::Tx& tx) {
      auto wd = kinds::GetWorkdirV1(tx, id);
      EXPECT_TRUE(wd) << wd.error().Text();
      return wd ? wd->record : kinds::WorkdirV1{};
    });
  }

  // A client's working directory: its "WorkdirCreate" answered.
  kinds::WorkdirV1 NewWorkdir() {
    const ResourceID req = Make([](qxapi::Tx& tx) {
      return std::vector<ResourceID>{tx.CreateEphemeral({"WorkdirCreate", "1"}, {})};
    })[0];
    Seen s = WaitField(req.FieldID("workdir"));
    EXPECT_EQ(s.error, "");
    return Workdir(s.value);
  }
  // A blob of the storage whose stored file archive/<name> holds content.
  ResourceID StoredBlob(const std::string& name, const std::string& content) {
    // One relative path serves as the file's place, the path in the storage's record and the key
    // in stored. A name used twice in a test would overwrite the earlier file, so callers number
    // their names.
    const std::string rel = "archive/" + name;
    WriteFile(tmp / ("root/" + rel), content, 0644);
    stored[rel] = Sha256Hex(content);
    return Make([&](qxapi::Tx& tx) {
      auto sb = kinds::CreateStorageBlobV1(tx, "main", false,
                                           {"Content/SHA256", kxjson::Hex(Sha256Hex(content))},
                                           {rel, kxjson::BigUInt<uint64_t>(content.size()), ""});
      EXPECT_TRUE(sb) << sb.error().Text();
      // The returned id is that of the blob built on the storage's record, which is what a client
      // passes in blobsIn, and not that of the storage record itself.
      auto [b, err] = kinds::CreateBlobV1(tx, *sb, *sb);
      EXPECT_FALSE(err) << err.Text();
      return std::vector<ResourceID>{b.id};
    })[0];
  }
  // The client's fill of wd; its output.
  Seen Fill(const kinds::WorkdirV1& wd, const std::vector<kinds::WorkdirFillRule>& rules,
            const std::map<std::string, ResourceID>& blobs) {
    // The inputs are set in the same transaction that creates the request, so no reader sees a
    // request with some of them absent. dataIn is an empty map because the rules in these tests
    // take their content from blobs.
    const ResourceID req = Make([&](qxapi::Tx& tx) {
      const ResourceID r = tx.CreateEphemeral({"WorkdirFill", "1"}, {});
      tx.SetFieldToResource(r.FieldID("workdirIn"), wd.ID());
      tx.SetFieldToResource(
          r.FieldID("rules"),
          qxapi::CreateValue(tx, kinds::WorkdirFillRulesV1Type, kinds::defaultMarshaler(rules))
              .value());
      tx.SetFieldToResource(r.FieldID("blobsIn"),
                            kinds::CreateMap(tx, kinds::BlobMapV1Type, blobs, true));
      tx.SetFieldToResource(
          r.FieldID("dataIn"),
          kinds::CreateMap(tx, kinds::BinaryMapV1Type, std::map<std::string, ResourceID>{}, true));
      return std::vector<ResourceID>{r};
    })[0];
    return WaitField(req.FieldID("workdirOut"));
  }
  // The client's save of wd; the request.
  ResourceID Save(const kinds::WorkdirV1& wd, const std::vector<kinds::WorkdirSaveRule>& rules) {
    // Rules that fail do not fail the save: workdirOut is expected without an error even when the
    // case lists rule errors, and those are looked up by key under progress. The request is
    // returned, not its outcome, so that callers can follow its other outputs.
    const ResourceID req = Make([&](qxapi::Tx& tx) {
      const ResourceID r = tx.CreateEphemeral({"WorkdirSave", "1"}, {});
      tx.SetFieldToResource(r.FieldID("workdirIn"), wd.ID());
      tx.SetFieldToResource(
          r.FieldID("rules"),
          qxapi::CreateValue(tx, kinds::WorkdirSaveRulesV1Type, kinds::defaultMarshaler(rules))
              .value());
      return std::vector<ResourceID>{r};
    })[0];
    EXPECT_EQ(WaitField(req.FieldID("workdirOut")).error, "");
    return req;
  }

  // What field names once it names something; an error that the core
  // propagates into it meanwhile does not end the wait.
  ResourceID WaitValue(const qxapi::FieldID& f) {
    // Stays empty when the 20 seconds run out; the EXPECT then reports the failure and the caller
    // gets an empty id.
    ResourceID got;
    EXPECT_TRUE(kxtesting::WaitUntil(
        "something in " + f.String(),
        [&] {
          got = Field(f).value;
          return !got.IsEmpty();
        },
        std::chrono::seconds(20)));
    return got;
  }

  std::string Root(const std::string& rel) const { return tmp / ("root/" + rel); }
  // With an empty rel this is the outside directory itself, which the planted links take as their
  // target.
  std::string Outside(const std::string& rel) const { return tmp / ("outside/" + rel); }

  // Declared ahead of core because core's initializer needs it, and members are destroyed in
  // reverse, so the directory outlives the server that keeps its database there.
  db::rocksdrv::testing::TempDir db_dir;
  core::testserver::ServerProcess core{db_dir.Sub("db")};
  kxfs::testing::TempDir tmp;
  cfg::MainConfig main;
  std::shared_ptr<ctlsdk::Controller> manager, storage;
  std::map<std::string, std::string> stored;  // stored file -> its hash
};

// blob is a key of the fill's blob map, not a resource id.
kinds::WorkdirFillRule FileRule(std::string path, std::string blob) {
  kinds::WorkdirFillRule r;
  r.Type = "file";
  r.Path = std::move(path);
  r.Permissions = 0644;
  r.BlobKey = std::move(blob);
  return r;
}
kinds::WorkdirFillRule DirRule(std::string path) {
  kinds::WorkdirFillRule r;
  r.Type = "dir";
  r.Path = std::move(path);
  r.Permissions = 0755;
  return r;
}
// path is the directory the archive is unpacked into; "." stands for the working directory itself.
kinds::WorkdirFillRule ZipRule(std::string path, std::string blob) {
  kinds::WorkdirFillRule r;
  r.Type = "archive";
  r.Path = std::move(path);
  r.BlobKey = std::move(blob);
  r.ArchiveType = "zip";
  return r;
}
// The conditional expression yields the field itself, so the path is moved into ContentPath for a
// "content" rule and into FilePath for the other type.
kinds::WorkdirSaveRule SaveRule(std::string type, std::string key, std::string path) {
  kinds::WorkdirSaveRule r;
  r.Type = std::move(type);
  r.Key = std::move(key);
  (r.Type == "content" ? r.ContentPath : r.FilePath) = std::move(path);
  return r;
}

TEST_F(WorkdirsThroughTheAPI, HostileRuleSetsLeaveStoredFilesAlone) {
  // One row of the table. Its steps run in a fixed order: start with hardlinks, create the
  // directory, plant, fill, save, and then the checks on stored and outside files.
  struct Case {
    std::string name;
    std::string hardlinks;
    // Entry name and content, turned into an archive by ZipOf.
    std::vector<std::pair<std::string, std::string>> zip;
    // Runs between the directory's creation and the fill, with the absolute path of the working
    // directory. May be null.
    std::function<void(WorkdirsThroughTheAPI&, const std::string& dir)> plant;
    std::vector<kinds::WorkdirFillRule> fill;
    std::string fill_err;  // a part of the fill's error; "" for success
    // Left empty when the case ends with the fill.
    std::vector<kinds::WorkdirSaveRule> save;
    std::map<std::string, std::string> save_errs;  // progress key -> a part of its error
  };
  // Climbing entries are held at the archive's destination: with "dst", the entry "../../../x" is
  // expected at dst/x, where the save rule finds it. An absolute entry is refused and fails the
  // whole fill. The two cases with in/blob differ in the hard-link setting alone: the zip entry
  // lands on the path where the blob was placed, and the stored file must keep its bytes.
  const Case cases[] = {
      {"a zip with entries that climb",
       "auto",
       {{"../../../x", "1"}, {"a/../../y", "2"}},
       nullptr,
       {ZipRule("dst", "zip")},
       "",
       {SaveRule("file", "x", "dst/x")},
       {}},
      {"a zip with an absolute entry",
       "auto",
       {{"/etc/passwd", "root"}},
       nullptr,
       {ZipRule("dst", "zip")},
       "wrong zip archive contents: found absolute file name \"/etc/passwd\"",
       {},
       {}},
      {"a zip entry over a hard-linked blob",
       "auto",
       {{"in/blob", "from zip"}},
       nullptr,
       {DirRule("in"), FileRule("in/blob", "data"), ZipRule(".", "zip")},
       "",
       {SaveRule("file", "b", "in/blob")},
       {}},
      {"a zip entry over a symbolically linked blob",
       "never",
       {{"in/blob", "from zip"}},
       nullptr,
       {DirRule("in"), FileRule("in/blob", "data"), ZipRule(".", "zip")},
       "",
       {SaveRule("file", "b", "in/blob")},
       {}},
      {"a planted link under a zip entry",
       "auto",
       {{"out/evil", "x"}},
       [](WorkdirsThroughTheAPI& t, const std::string& dir) {
         // If the fill followed this link, the entry out/evil would become outside/evil, and the
         // count of entries in outside would be 2.
         ASSERT_EQ(::symlink(t.Outside("").c_str(), (dir + "/out").c_str()), 0);
       },
       {ZipRule(".", "zip")},
       "path leads out of the working directory",
       {},
       {}},
      {"planted links and a FIFO under save rules",
       "auto",
       {{"ok", "fine"}},
       [](WorkdirsThroughTheAPI& t, const std::string& dir) {
         // Here the link is a directory in the middle of the saved path out/secret; the next one
         // is the last component of its path.
         ASSERT_EQ(::symlink(t.Outside("").c_str(), (dir + "/out").c_str()), 0);
         ASSERT_EQ(::symlink(t.Outside("secret").c_str(), (dir + "/leak").c_str()), 0);
         // Opening a FIFO for reading blocks until a writer comes, and none does here, so a save
         // that simply opened it would not finish.
         ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
       },
       {ZipRule(".", "zip")},
       "",
       {SaveRule("file", "leak", "leak"), SaveRule("content", "pipe", "pipe"),
        SaveRule("file", "pipe", "pipe"), SaveRule("file", "out", "out/secret"),
        SaveRule("file", "ok", "ok")},
       {{"leak", "leads outside of the storage"},
        {"pipe", "is not a regular file"},
        {"out", "leads outside of the storage"}}},
  };
  // Numbers the stored files over all cases, because they share one root: the third case uses
  // archive/data2 and archive/zip2.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartStorage(c.hardlinks);
    const std::string tag = std::to_string(n++);
    // Both blobs are offered to the fill in every case, also where no rule names "data".
    const ResourceID data = StoredBlob("data" + tag, "stored data " + tag);
    const ResourceID zip = StoredBlob("zip" + tag, ZipOf(c.zip));
    const kinds::WorkdirV1 wd = NewWorkdir();
    const std::string dir = Root(wd.Storage.Location);
    // Has to come before the fill, since the cases test what the fill and save do with links that
    // are already there.
    if (c.plant) c.plant(*this, dir);

    Seen filled = Fill(wd, c.fill, {{"data", data}, {"zip", zip}});
    if (!c.fill_err.empty()) {
      EXPECT_NE(filled.error.find(c.fill_err), std::string::npos) << filled.error;
    } else {
      ASSERT_EQ(filled.error, "");
    }
    if (!c.save.empty()) {
      // The save works on the directory the fill returned, and on the original one if the fill
      // returned none.
      const kinds::WorkdirV1 next = filled.value.IsEmpty() ? wd : Workdir(filled.value);
      const ResourceID req = Save(next, c.save);
      // The client's "progress" links the storage's map; when the map took
      // on its rules' errors before the link was resolved, the field holds
      // one of those errors in place of the map.
      Seen linked;
      (void)kxtesting::WaitUntil(  // what came instead is judged below
          "the save's progress link",
          [&] {
            linked = Field(req.FieldID("progress"));
            // An error ends the wait only if the case expects rule errors. Otherwise it is passed
            // over until the link has a value or the time is up.
            return !linked.value.IsEmpty() || (!linked.error.empty() && !c.save_errs.empty());
          },
          std::chrono::seconds(20));
      // Without the map the errors cannot be matched to keys, so it is enough that the one that
      // arrived contains any of the expected texts. An empty field after a timeout fails here too.
      if (linked.value.IsEmpty()) {
        bool named = false;
        for (const auto& [key, text] : c.save_errs)
          named = named || linked.error.find(text) != std::string::npos;
        EXPECT_TRUE(named) << linked.error;
      } else {
        const auto progress = MapOf(linked.value);
        // Content rules yield values and have no entry in progress. In the FIFO case five rules
        // give four entries: leak, pipe, out and ok.
        const auto files = std::count_if(c.save.begin(), c.save.end(),
                                         [](const auto& r) { return !r.IsContent(); });
        ASSERT_EQ(progress.size(), static_cast<size_t>(files));
        for (const auto& rule : c.save) {
          // The key "pipe" belongs to a content rule and a file rule in the same case; skipping
          // the first leaves one lookup for the key.
          if (rule.IsContent()) continue;
          SCOPED_TRACE(rule.Key);
          auto it = progress.find(rule.Key);
          ASSERT_NE(it, progress.end());
          auto want = c.save_errs.find(rule.Key);
          if (want == c.save_errs.end()) {
            ASSERT_EQ(it->second.error, "");
            // A rule without an expected error must also get as far as an incarnation, not just an
            // entry in the map.
            Seen inc = WaitField(it->second.value.FieldID("incarnation"));
            EXPECT_EQ(inc.error, "");
          } else {
            EXPECT_NE(it->second.error.find(want->second), std::string::npos) << it->second.error;
          }
        }
      }
      // The client's own outputs are linked to the storage's.
      EXPECT_FALSE(WaitField(req.FieldID("blobsOut")).value.IsEmpty());
    }
    // stored still holds the files of earlier cases, so damage done late to an older blob is
    // noticed as well.
    for (const auto& [rel, hash] : stored) EXPECT_EQ(Sha256Hex(ReadFile(Root(rel))), hash) << rel;
    EXPECT_EQ(ReadFile(tmp / "outside/secret"), "secret");
    auto outside = kxfs::ReadDir(tmp / "outside");
    ASSERT_TRUE(outside.has_value());
    // The secret's unchanged bytes alone would not reveal a new file written beside it.
    EXPECT_EQ(outside->size(), 1u);
  }
  // Still answering.
  EXPECT_FALSE(NewWorkdir().ID().IsEmpty());
}

// A command runs as root, so file modes keep it from nothing: after a fill
// that makes every placed file writable for all, a command that changes
// the mode of every placed file and writes into it leaves every stored
// blob with its mode, its bytes and its hash, whatever the hard-link setting.
TEST_F(WorkdirsThroughTheAPI, ACommandWritingIntoEveryPlacedFileLeavesStoredBlobsAlone) {
  // Runs on over the three settings while i restarts: the second round has keys b0 to b2 again,
  // but files placed3 to placed5.
  int n = 0;
  for (const char* hardlinks : {"auto", "force", "never"}) {
    SCOPED_TRACE(hardlinks);
    StartStorage(hardlinks);
    std::map<std::string, ResourceID> blobs;
    std::vector<kinds::WorkdirFillRule> rules;
    for (int i = 0; i < 3; ++i, ++n) {
      const std::string key = "b" + std::to_string(i);
      blobs[key] = StoredBlob("placed" + std::to_string(n), "stored bytes " + std::to_string(n));
      auto rule = FileRule("in/" + key + ".txt", key);
      // Differs from the 0644 of the stored file, so a mode that reached the blob would show in
      // the check below.
      rule.Permissions = 0666;
      rules.push_back(rule);
    }
    // The directory rule goes in front of the rules for the files inside it.
    rules.insert(rules.begin(), DirRule("in"));
    const kinds::WorkdirV1 wd = NewWorkdir();
    const std::string dir = Root(wd.Storage.Location);
    Seen filled = Fill(wd, rules, blobs);
    ASSERT_EQ(filled.error, "");
    for (const auto& [key, id] : blobs) {
      const std::string placed = dir + "/in/" + key + ".txt";
      struct stat st{};
      // lstat does not follow links, so the mode is that of the placed entry itself. A symbolic
      // link shows 0777 on Linux and would fail the next check, which therefore demands a file of
      // its own under "never" too.
      ASSERT_EQ(::lstat(placed.c_str(), &st), 0) << placed;
      EXPECT_EQ(st.st_mode & 0777, 0666u) << placed;
      // The command: its own mode on the file, then a write into it.
      ASSERT_EQ(::chmod(placed.c_str(), 0777), 0);
      // Opened without truncation, so the write starts at the first byte in place. The new text
      // has 22 bytes and the old one 14, so nothing of the old content remains.
      auto f = kxfs::OpenFile(placed, O_RDWR, 0);
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      ASSERT_FALSE((*f)->Write(std::string_view("written by the command")).err);
      ASSERT_FALSE((*f)->Close());
      EXPECT_EQ(ReadFile(placed), "written by the command");
    }
    // Modes and data belong to the inode: had a placed file shared one with its blob, the chmod
    // would turn 0644 into 0777 here and the hash would differ.
    for (const auto& [rel, hash] : stored) {
      struct stat st{};
      ASSERT_EQ(::stat(Root(rel).c_str(), &st), 0) << rel;
      EXPECT_EQ(st.st_mode & 0777, 0644u) << rel;
      EXPECT_EQ(Sha256Hex(ReadFile(Root(rel))), hash) << rel;
    }
  }
}

// A later command's write into a saved file reaches neither the archived
// copy nor the blob the client got.
TEST_F(WorkdirsThroughTheAPI, AWriteAfterTheSaveLeavesTheArchivedBlobUnchanged) {
  StartStorage("auto");
  const kinds::WorkdirV1 wd = NewWorkdir();
  const std::string dir = Root(wd.Storage.Location);
  // Written directly into the directory, as a command's output would be; no fill is needed.
  WriteFile(dir + "/out.txt", "first result", 0644);
  const ResourceID req = Save(wd, {SaveRule("file", "o", "out.txt")});
  // WaitValue is used because an error may pass through the field before the map is linked.
  const ResourceID index = MapOf(WaitValue(req.FieldID("progress"))).at("o").value;
  // The incarnation marks the archived copy as made. Overwriting the file before that would test a
  // race and not the finished copy.
  Seen inc = WaitField(index.FieldID("incarnation"));
  ASSERT_EQ(inc.error, "");
  const std::string archived = Read<std::string>([&](qxapi::Tx& tx) {
    auto b = kinds::GetStorageBlobV1(tx, inc.value);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? b->record.path : std::string();
  });
  {
    // Truncating keeps the inode, so an archive entry that was a hard link to out.txt would change
    // along with it. Replacing the file by a new one would not show that.
    auto f = kxfs::OpenFile(dir + "/out.txt", O_WRONLY | O_TRUNC, 0);
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE((*f)->Write(std::string_view("overwritten")).err);
    ASSERT_FALSE((*f)->Close());
  }
  EXPECT_EQ(Sha256Hex(ReadFile(Root(archived))), Sha256Hex("first result"));
}

}  // namespace
}  // namespace orvane::datactl::storagectl
