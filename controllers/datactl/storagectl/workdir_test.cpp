// Working directories through a running storage controller on the real core:
// creation of both versions, a restart between a creation's acknowledgement
// and its outcome, a fill that places and holds blobs, and saves whose files
// are archived as copies and whose paths a command's plants cannot lead out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "controllers/datactl/shared/schemas.h"
#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/fs_storage_testing.h"
#include "controllers/datactl/storagectl/workdir_test_support.h"
#include "controllers/datactl/storagectl/workdirs.h"
#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/kinds/workdir_fill.h"
#include "qxapi/kinds/workdir_save.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::storagectl {
namespace {

using kxfs::testing::ReadFile;
using kxfs::testing::WriteFile;
using qxapi::ResourceID;

using testing::Seen;
using testing::Sha256Hex;

// A fixture that talks to the storage controller directly: the tests write the storage's own
// requests, with no main manager in between, and wait on the output fields. Start and Stop bracket
// one run of the controller over the same core and root, so a test can stop it halfway and start a
// second one on what the first left behind.
class Workdirs : protected ctltesting::InProcessCore, public testing::GraphTest {
 protected:
  // srv_ belongs to a base class, so it is already built when the client is taken from it here.
  Workdirs() { qx_ = srv_.Client(); }
  // The client goes before the core it talks to.
  ~Workdirs() override { qx_.reset(); }
  void SetUp() override {
    ASSERT_NE(qx_, nullptr);
    // The working directory's own schema comes with the main manager.
    auto schemas = shared::StorageSchemas("main");
    schemas.push_back(*kinds::WorkdirV1Schema);
    // Registered ahead of any controller, because the tests create resources of these types
    // themselves, in one case without a controller running.
    auto reg = qx_->ControllerRegister(kxctx::Context::Background(), "workdir-test", {}, schemas);
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
    ASSERT_FALSE(kxfs::MkdirAll(tmp_ / "root", 0755));
    ASSERT_FALSE(kxfs::MkdirAll(tmp_ / "outside", 0755));
  }
  std::string Root(const std::string& rel) const { return tmp_ / ("root/" + rel); }

  // The controller of storage "main", the working-directory manager, with
  // workers queue workers.
  void Start(int workers = 4) {
    Config c = testing::FSStorageConfig("main", tmp_ / "root", testing::WorkdirManagerMain("main"));
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry);
    // With 0, requests are still received but no queued work runs; the restart test depends on
    // that.
    c.common.MaxConcurrency = workers;
    c.service.WorkdirCacheOnFailure = std::chrono::hours(1);
    // A new capture for each start, so records found after a restart come from the second run.
    capture_ = kxlog::NewCaptureLogger();
    // Kept in impl_ as well as given to the running loop.
    impl_ = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_}, c);
    RunController(impl_);
  }
  void Stop() {
    StopController();
    impl_.reset();
  }

  // Falls back to a default record after a failed read, which the EXPECT has already reported.
  kinds::WorkdirV1 Workdir(ResourceID id) {
    return Read<kinds::WorkdirV1>([&](qxapi::Tx& tx) {
      auto wd = kinds::GetWorkdirV1(tx, id);
      EXPECT_TRUE(wd) << wd.error().Text();
      return wd ? wd->record : kinds::WorkdirV1{};
    });
  }
  // Makes the storage's creation request in either version and returns its id, or an empty id if
  // it could not be made. It does not wait, so it can be used while no controller runs.
  ResourceID CreateRequest(bool v2) {
    return Make([&](qxapi::Tx& tx) {
      if (!v2) {
        auto made = kinds::CreateWorkdirCreateStorageV1(tx, "main");
        return std::vector<ResourceID>{made ? made->id : ResourceID()};
      }
      // Version 2 also refers to an allocation. An ordinary test value does for it, since the
      // tests check just that the new directory holds something under "allocation".
      const ResourceID alloc = tx.CreateValue({"test/allocation", "1"}, {.Data = "{}"});
      auto made = kinds::CreateWorkdirCreateStorageV2(tx, "main", qxapi::Reference{alloc, {}});
      return std::vector<ResourceID>{made ? made->id : ResourceID()};
    })[0];
  }
  // A new working directory through a creation request.
  kinds::WorkdirV1 NewWorkdir() {
    // Needs a controller with at least one worker, as nothing else answers the request.
    const ResourceID req = CreateRequest(false);
    Seen s = WaitField(req.FieldID("workdir"));
    EXPECT_EQ(s.error, "");
    return Workdir(s.value);
  }
  // A storage blob of the file at rel (below the root) with content.
  kinds::StorageBlobV1 StoredBlob(const std::string& rel, const std::string& content) {
    // rel may name directories that do not exist yet, such as archive/b, so they are made first.
    EXPECT_FALSE(kxfs::MkdirAll(kxfs::Dir(Root(rel)), 0755));
    WriteFile(Root(rel), content, 0644);
    kinds::StorageBlobV1 out;
    const ResourceID id = Make([&](qxapi::Tx& tx) {
      auto b = kinds::CreateStorageBlobV1(tx, "main", false, {"Content/SHA256", kxjson::Hex(Sha256Hex(content))},
                                          {rel, kxjson::BigUInt<uint64_t>(content.size()), ""});
      EXPECT_TRUE(b) << b.error().Text();
      return std::vector<ResourceID>{b->id};
    })[0];
    // Only the id and the path are carried over, which is what the tests use; the other fields
    // keep their defaults.
    out.id = id;
    out.path = rel;
    return out;
  }

  kxfs::testing::TempDir tmp_;
  std::shared_ptr<Controller> impl_;
};

TEST_F(Workdirs, CreationMakesPrivateEmptyDirectoriesForBothVersions) {
  Start();
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "version 2" : "version 1");
    const ResourceID req = CreateRequest(v2);
    Seen s = WaitField(req.FieldID("workdir"));
    ASSERT_EQ(s.error, "");
    const kinds::WorkdirV1 wd = Workdir(s.value);
    // The location follows from the request's id alone, so it is known before the directory
    // exists. The restart test uses this to prepare directories in advance.
    EXPECT_EQ(wd.Storage.Location, "workdirs/" + req.PathString());
    struct stat st{};
    ASSERT_EQ(::stat(Root(wd.Storage.Location).c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so the mode must be 0700 exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(kxfs::ReadDir(Root(wd.Storage.Location))->empty());
    // The system hold of version 2 has the allocation as its single entry; that of version 1 is
    // empty.
    const auto hold = MapOf(wd.SystemHoldID());
    EXPECT_EQ(hold.size(), v2 ? 1u : 0u);
    if (v2) {
      EXPECT_EQ(hold.count("allocation"), 1u);
    }
  }
}

// A notification that reports a request deleted, whatever else it carries,
// is acknowledged and nothing else: no creation, no fill, no save.
TEST_F(Workdirs, ADeletedRequestIsOnlyAcknowledged) {
  // The handlers alone, with no loop that would handle the request's own
  // ready notification meanwhile.
  const Config c =
      testing::FSStorageConfig("main", tmp_ / "root", testing::WorkdirManagerMain("main"));
  // Built but never run: notifications reach it only through the direct calls below.
  auto ctl = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_}, c);
  // Called by hand before Types and Handlers are used, since no start of the controller does it
  // here.
  ASSERT_FALSE(ctl->BeforeRegister(kxctx::Context::Background()));
  // One request serves all four rounds, as the type written into the notification is what changes
  // between them.
  const ResourceID req = CreateRequest(false);
  for (const qxapi::ResourceType& type : {ctl->Types().wdCreateV1RType, ctl->Types().wdCreateV2RType,
                                          ctl->Types().wdFillRType, ctl->Types().wdSaveRType}) {
    SCOPED_TRACE(type.String());
    qxapi::Notification n;
    n.ResourceID = req;
    n.ResourceType = type;
    // Ready is set together with deleted, so a handler that looked at readiness first would begin
    // the work and fail the checks below.
    n.ResourceReady = n.ResourceDeleted = true;
    kxerr::Error err = ctl->Handlers().ProcessNotificationFn(kxctx::Context::Background(), n);
    EXPECT_FALSE(err) << err.Text();
  }
  // The lack of an effect is checked from three sides: no log record of a new request, no queue
  // worker and no value in the output field.
  for (const auto& r : capture_.second->Records()) EXPECT_EQ(r.message.find("new workdir"), std::string::npos);
  EXPECT_EQ(ctl->Queue().WorkerCount(), 0);
  EXPECT_TRUE(Field(req.FieldID("workdir")).value.IsEmpty());
}

// The first controller acknowledges but has no worker to run the creation,
// as a process stopped between the two would; the next start answers it,
// reusing the empty directory the first run may have made, and a request
// whose directory already holds something fails.
TEST_F(Workdirs, RestartBetweenAcknowledgementAndOutcomeStillAnswers) {
  // Without workers the controller can take note of the request but not carry it out.
  Start(0);
  const ResourceID req = CreateRequest(true);
  // This record shows that the notification has arrived. Stopping earlier could leave the request
  // to the second run as an entirely new one.
  EXPECT_TRUE(kxtesting::WaitUntil(
      "the record of the request", [&] { return !capture_.second->WithMessage("new workdir create request").empty(); },
      std::chrono::seconds(10)));
  Stop();
  // Confirms that the first run left the request open, so the answer further down can only come
  // from the second.
  EXPECT_TRUE(Field(req.FieldID("workdir")).value.IsEmpty());
  // An empty directory stands in for one made just before the stop; creation must accept it.
  ASSERT_FALSE(kxfs::MkdirAll(Root("workdirs/" + req.PathString()), 0755));
  // Created while no controller runs. Its directory gets a file in it, the one difference from the
  // directory above, and that has to turn acceptance into an error.
  const ResourceID used = CreateRequest(false);
  ASSERT_FALSE(kxfs::MkdirAll(Root("workdirs/" + used.PathString()), 0755));
  WriteFile(Root("workdirs/" + used.PathString() + "/left"), "x");

  Start();
  Seen s = WaitField(req.FieldID("workdir"));
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(Workdir(s.value).Storage.Location, "workdirs/" + req.PathString());
  // The allocation named in the request must still reach the hold when the creation is finished by
  // a later run.
  EXPECT_EQ(MapOf(Workdir(s.value).SystemHoldID()).count("allocation"), 1u);
  // Tells a resumed creation from a fresh one; the capture is that of the second start.
  EXPECT_FALSE(capture_.second->WithMessage("workdir creation was resumed").empty());
  Seen failed = WaitField(used.FieldID("workdir"));
  EXPECT_NE(failed.error.find("directory exists and is already used by some process (is not empty)"),
            std::string::npos)
      << failed.error;
}

TEST_F(Workdirs, FillPlacesAndHoldsBlobsAndLocksItsDirectory) {
  Start();
  const kinds::WorkdirV1 wd = NewWorkdir();
  const kinds::StorageBlobV1 blob = StoredBlob("archive/b/data", "stored");
  // Creates the rules as a value in the same transaction as the request and pairs that value's id
  // with the rules themselves. The blob map names the storage's own blob record directly.
  auto fill = [&](const std::vector<kinds::WorkdirFillRule>& rules) {
    return Make([&](qxapi::Tx& tx) {
      auto local = qxapi::CreateValue(tx, kinds::WorkdirFillRulesV1Type, kinds::defaultMarshaler(rules));
      kinds::WorkdirFillRulesV1 r{local.value(), rules};
      auto req = kinds::CreateWorkdirFillStorageV1(
          tx, "main", wd, std::map<std::string, ResourceID>{{"b", blob.id}}, std::map<std::string, ResourceID>{}, r);
      EXPECT_TRUE(req) << req.error().Text();
      return std::vector<ResourceID>{req ? req->id : ResourceID()};
    })[0];
  };
  kinds::WorkdirFillRule place;
  place.Type = "file";
  // "in/.." cancels out, the second ".." would climb above the working directory and is dropped,
  // and b.txt remains, as the checks on Files and Path expect.
  place.Path = "in/../../b.txt";
  place.Permissions = 0644;
  place.BlobKey = "b";
  // The key under which the resulting directory reports where the file ended up.
  place.PathKey = "input";
  const ResourceID req = fill({place});
  Seen out = WaitField(req.FieldID("workdirOut"));
  ASSERT_EQ(out.error, "");
  const kinds::WorkdirV1 filled = Workdir(out.value);
  EXPECT_EQ(*filled.Files, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(filled.Path("input").first, "b.txt");
  // The filled directory holds the blob under a field name derived from the blob's id.
  EXPECT_EQ(MapOf(filled.HoldID()).count(holdFieldName(blob.id)), 1u);
  EXPECT_EQ(ReadFile(Root(wd.Storage.Location + "/b.txt")), "stored");

  // The same rule on the same directory again: it succeeded before, so the refusal comes from the
  // lock that the first fill left.
  const ResourceID second = fill({place});
  Seen refused = WaitField(second.FieldID("workdirOut"));
  EXPECT_NE(refused.error.find("already is locked by"), std::string::npos) << refused.error;
}

TEST_F(Workdirs, SaveArchivesCopiesAndKeepsPathsInsideTheStorage) {
  Start();
  const kinds::WorkdirV1 wd = NewWorkdir();
  // A second directory in the same storage, there so that a link can lead to a neighbour without
  // leaving the root.
  const kinds::WorkdirV1 other = NewWorkdir();
  const std::string dir = Root(wd.Storage.Location);
  WriteFile(dir + "/a.txt", "result", 0644);
  WriteFile(dir + "/m.json", "{}", 0644);
  // The two sides of the size limit for content: exactly kMaxContentSize bytes must be accepted
  // and one more refused, which the error reports as "3MiB1B".
  WriteFile(dir + "/exact", std::string(kMaxContentSize, 'e'), 0644);
  WriteFile(dir + "/over", std::string(kMaxContentSize + 1, 'o'), 0644);
  WriteFile(Root(other.Storage.Location + "/theirs"), "theirs", 0644);
  WriteFile(tmp_ / "outside/secret", "secret", 0600);
  const kinds::StorageBlobV1 stored = StoredBlob("archive/s/blob", "stored");
  // Three links with different targets: outside the root, in another working directory, and at a
  // stored blob. The last is how a blob may be placed, so it alone has to be saveable.
  ASSERT_EQ(::symlink((tmp_ / "outside/secret").c_str(), (dir + "/leak").c_str()), 0);
  ASSERT_EQ(::symlink(Root(other.Storage.Location + "/theirs").c_str(), (dir + "/neighbour").c_str()), 0);
  ASSERT_EQ(::symlink(Root(stored.path).c_str(), (dir + "/placed").c_str()), 0);
  // With no writer on the FIFO, a plain open for reading would block, so both kinds of rule have
  // to turn it down without waiting on it.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  ASSERT_FALSE(kxfs::MkdirAll(dir + "/sub", 0755));

  auto file = [](std::string key, std::string path) {
    kinds::WorkdirSaveRule r;
    r.Key = std::move(key);
    r.Type = "file";
    r.FilePath = std::move(path);
    return r;
  };
  auto content = [](std::string key, std::string path) {
    kinds::WorkdirSaveRule r;
    r.Key = std::move(key);
    r.Type = "content";
    r.ContentPath = std::move(path);
    return r;
  };
  // One save carries good and bad rules together, so each failure must stay with its own key.
  // "../a.txt" is held inside the working directory and finds a.txt. The leak and the pipe are
  // tried both as file and as content, because the two kinds give their results in different maps.
  const std::vector<kinds::WorkdirSaveRule> rules{
      file("a", "../a.txt"),  content("m", "m.json"),       content("exact", "exact"),
      content("over", "over"), file("leak", "leak"),        content("leakc", "leak"),
      file("nb", "neighbour"), file("placed", "placed"),    file("pipe", "pipe"),
      content("pipec", "pipe"), file("sub", "sub"),         content("missing", "nothing")};
  const ResourceID req = Make([&](qxapi::Tx& tx) {
    auto local = qxapi::CreateValue(tx, kinds::WorkdirSaveRulesV1Type, kinds::defaultMarshaler(rules));
    auto r = kinds::CreateWorkdirSaveStorageV1(tx, "main", wd, kinds::WorkdirSaveRulesV1{local.value(), rules});
    EXPECT_TRUE(r) << r.error().Text();
    return std::vector<ResourceID>{r ? r->id : ResourceID()};
  })[0];

  Seen out = WaitField(req.FieldID("workdirOut"));
  // The save as a whole succeeds although eight of its twelve rules fail.
  ASSERT_EQ(out.error, "");
  const auto progress = MapOf(WaitField(req.FieldID("progress")).value);
  // Read without waiting, since the wait for workdirOut above has already seen the request
  // answered. File rules report in progress, content rules in dataOut.
  const auto values = MapOf(Field(req.FieldID("dataOut")).value);
  struct Want {
    std::string key;
    // Chooses the map to search: dataOut when true, progress when false.
    bool is_value;
    std::string err;  // "" for success
  };
  const Want wants[] = {
      {"a", false, ""},
      {"m", true, ""},
      {"exact", true, ""},
      {"over", true, "file \"over\" is larger than 3MiB and cannot be saved as value resource (actual size is \"3MiB1B\")"},
      {"leak", false, "target \"leak\" leads outside of the storage"},
      {"leakc", true, "target \"leak\" leads outside of the storage"},
      {"nb", false, "target \"neighbour\" leads into another working directory"},
      {"placed", false, ""},
      {"pipe", false, "target \"pipe\" is not a regular file and cannot be saved"},
      {"pipec", true, "target \"pipe\" is not a regular file and cannot be saved"},
      {"sub", false, "target \"sub\" is directory, use 'archive' rule or path globbing to save it"},
      {"missing", true, "item not found"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.key);
    const auto& m = w.is_value ? values : progress;
    auto it = m.find(w.key);
    // A failed rule must have an entry too; a missing key would leave the client without a reason.
    ASSERT_NE(it, m.end());
    if (w.err.empty()) {
      EXPECT_EQ(it->second.error, "");
      EXPECT_FALSE(it->second.value.IsEmpty());
    } else {
      EXPECT_NE(it->second.error.find(w.err), std::string::npos) << it->second.error;
    }
  }
  // The refused links must not have altered their target either.
  EXPECT_EQ(ReadFile(tmp_ / "outside/secret"), "secret");

  // The saved file reaches the archive; the directory goes on being written
  // to, and the archived copy keeps its content.
  const ResourceID index = progress.at("a").value;
  // The overwrite below must come after the copy is archived, or it could change what is being
  // archived.
  Seen inc = WaitField(index.FieldID("incarnation"));
  ASSERT_EQ(inc.error, "");
  const kinds::StorageBlobV1 archived = Read<kinds::StorageBlobV1>([&](qxapi::Tx& tx) {
    auto b = kinds::GetStorageBlobV1(tx, inc.value);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? b->record : kinds::StorageBlobV1{};
  });
  ASSERT_TRUE(archived.path.starts_with("archive/")) << archived.path;
  // Compared with the known content first, so the later comparison cannot pass on a copy that was
  // wrong from the start.
  const std::string before = Sha256Hex(ReadFile(Root(archived.path)));
  EXPECT_EQ(before, Sha256Hex("result"));
  {
    // The same inode is truncated and rewritten, so an archived file that shared it would change
    // too.
    auto f = kxfs::OpenFile(dir + "/a.txt", O_WRONLY | O_TRUNC, 0);
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE((*f)->Write(std::string_view("changed by a later command")).err);
    ASSERT_FALSE((*f)->Close());
  }
  EXPECT_EQ(Sha256Hex(ReadFile(Root(archived.path))), before);
  // Saving through the "placed" link must have left the blob it points to as it was.
  EXPECT_EQ(Sha256Hex(ReadFile(Root(stored.path))), Sha256Hex("stored"));
}

}  // namespace
}  // namespace orvane::datactl::storagectl
