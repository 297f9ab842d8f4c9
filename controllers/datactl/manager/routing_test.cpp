// The main manager alone on the real core: storage-independent requests
// become per-storage requests with their outputs linked, blob data reaches a
// storage through chains of copies along the configured transfers, and the
// restore pass converts what was left pending.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "controllers/datactl/manager/controller_impl.h"
#include "controllers/datactl/manager/routing_test_support.h"
#include "controllers/shared/ctlsdk/group.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/blob_copy.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/maps.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxlog/capture.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::manager {
namespace {

using qxapi::ResourceID;
using namespace testing;

// The in-process core.
class RoutingOnCore : protected ctltesting::InProcessCore, public RoutingManagerFixture {
 protected:
  RoutingOnCore() { qx_ = srv_.Client(); }
};

// Materialisation into a target storage, by transfer layout. Each copy of
// the chain is finished in turn as the transfer controllers would finish
// it; the request's answer must be the last copy's storage blob.
TEST_F(RoutingOnCore, MaterializeFollowsTheChainOfCopies) {
  struct Case {
    std::string name;
    std::map<std::string, char> storages;
    std::vector<std::string> transfers;
    std::string incarnation;          // where the blob's incarnation lies
    std::vector<std::string> copies;  // storages holding its data
    std::string target;
    std::vector<std::string> chain;  // the copy types made, in order of the chain
    std::string error;               // the permanent error instead, with %s for the blob id
  };
  const std::vector<Case> cases = {
      {"direct from the incarnation", {{"main", 'P'}, {"lib", 'S'}, {"work", 'A'}}, {"lib>work", "lib>main"},
       "lib", {"lib"}, "work", {"BlobCopy/libTowork"}, ""},
      {"first found in the order of transfers", {{"main", 'P'}, {"a", 'S'}, {"b", 'S'}, {"work", 'A'}},
       {"b>work", "a>work", "a>main"}, "", {"a", "b"}, "work", {"BlobCopy/bTowork"}, ""},
      {"through the primary storage", {{"main", 'P'}, {"lib", 'S'}, {"work", 'A'}}, {"lib>main", "main>work"},
       "lib", {"lib"}, "work", {"BlobCopy/libTomain", "BlobCopy/mainTowork"}, ""},
      {"two steps into the primary storage", {{"main", 'P'}, {"x", 'S'}, {"y", 'A'}}, {"x>y", "y>main"},
       "x", {"x"}, "main", {"BlobCopy/xToy", "BlobCopy/yTomain"}, ""},
      {"already in the primary storage", {{"main", 'P'}, {"work", 'A'}}, {"main>work"}, "main", {"main"},
       "work", {"BlobCopy/mainTowork"}, ""},
      {"no transfer leads to the primary", {{"main", 'P'}, {"lib", 'S'}}, {"lib>lib"}, "lib", {"lib"}, "main", {},
       "materialize blob to primary \"main\": cannot transfer blob %s data: no transfers lead to the storage"},
      {"copies but no route", {{"main", 'P'}, {"lib", 'S'}, {"z", 'S'}, {"work", 'A'}}, {"z>main", "lib>work"},
       "", {"lib"}, "main", {},
       "materialize blob to primary \"main\": cannot transfer blob %s data: no direct or 2-step transfers found "
       "for existing incarnations (lib)"},
      {"a pair without a transfer controller", {{"main", 'P'}, {"lib", 'S'}, {"work", 'A'}}, {"lib>main"}, "lib",
       {"lib"}, "work", {},
       "cannot transfer blob %s data to storage \"work\": no transfer from the primary storage \"main\" leads "
       "there"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopManager();
    const cfg::MainConfig m = layout(c.storages, c.transfers);
    StartManager(m);
    const std::string hex = fmt::format("{:02x}", ++n);
    const ResourceID blob = Blob(hex, c.incarnation, c.copies);
    const ResourceID req = Request(kinds::BlobMaterializeV1Type(c.target), {{"blob", blob}});
    if (!c.error.empty()) {
      const Seen out = WaitField(req.FieldID("incarnation"));
      std::string want = c.error;
      want.replace(want.find("%s"), 2, Q(blob));
      EXPECT_EQ(out.error, want);
      EXPECT_EQ(ResourceError(req), want);
      for (const auto& t : m.Transfers)
        EXPECT_TRUE(List(kinds::BlobCopyV1Type(t.From, t.To)).empty()) << "a failed routing makes no copy";
      continue;
    }
    ASSERT_TRUE(WaitField(req.FieldID("incarnation"), true).status.IsAssigned());
    ResourceID last;
    for (size_t i = 0; i < c.chain.size(); ++i) {
      auto copies = List({c.chain[i], "1"});
      ASSERT_EQ(copies.size(), 1u) << c.chain[i];
      const ResourceID copy = copies[0].ID;
      const Seen source = WaitField(copy.FieldID("source"));
      EXPECT_FALSE(source.value.IsEmpty()) << c.chain[i] << ": the previous step is done, its source resolves";
      const std::string dst = c.chain[i].substr(c.chain[i].find("To") + 2);
      last = FinishCopy(copy, dst, hex);
    }
    EXPECT_EQ(WaitField(req.FieldID("incarnation")).value, last);
  }
}

// Downloads by layout: a downloadable incarnation is linked as it is, else
// a downloadable copy, else a chain into the default downloadable storage.
TEST_F(RoutingOnCore, DownloadUsesDownloadableDataOrCopiesIt) {
  struct Case {
    std::string name;
    std::map<std::string, char> storages;
    std::vector<std::string> transfers;
    std::string defaultDownloadable;
    std::string incarnation;
    std::vector<std::string> copies;
    std::string copy_type;  // the copy made, if any
    std::string error;
  };
  const std::vector<Case> cases = {
      {"incarnation downloadable", {{"main", 'P'}, {"web", 'A'}}, {}, "main", "main", {"main"}, "", ""},
      {"copy downloadable", {{"main", 'P'}, {"web", 'A'}}, {}, "web", "main", {"main", "web"}, "", ""},
      {"copied to the default", {{"main", 'P'}, {"web", 'A'}}, {"main>web"}, "web", "main", {"main"},
       "BlobCopy/mainToweb", ""},
      {"no downloadable storage", {{"main", 'P'}}, {}, "", "main", {"main"}, "",
       "no downloadable storages found. No way to make Blob downloadable"},
  };
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopManager();
    StartManager(layout(c.storages, c.transfers, c.defaultDownloadable));
    const std::string hex = fmt::format("{:02x}", ++n);
    const ResourceID blob = Blob(hex, c.incarnation, c.copies);
    const ResourceID req = Request({"BlobDownload", "2"}, {{"blob", blob}});
    if (!c.error.empty()) {
      EXPECT_EQ(WaitField(req.FieldID("downloadable")).error, c.error);
      continue;
    }
    Seen out = WaitField(req.FieldID("downloadable"), true);
    if (c.copy_type.empty()) {
      EXPECT_FALSE(out.value.IsEmpty());
      const auto held = Read<kinds::StorageBlobV1>([&](qxapi::Tx& tx) {
        auto read = kinds::GetStorageBlobV1(tx, out.value);
        return read ? read->record : kinds::StorageBlobV1{};
      });
      EXPECT_EQ(held.StorageID, c.defaultDownloadable);
      continue;
    }
    auto copies = List({c.copy_type, "1"});
    ASSERT_EQ(copies.size(), 1u);
    const ResourceID done = FinishCopy(copies[0].ID, c.defaultDownloadable, hex);
    EXPECT_EQ(WaitField(req.FieldID("downloadable")).value, done);
  }
}

// Conversion of a storage's copy by the storage's mode: whether the blob is
// made with it as incarnation and whether an existing blob takes it.
TEST_F(RoutingOnCore, ConvertFollowsTheStorageMode) {
  StartManager(layout({{"main", 'P'}, {"act", 'A'}, {"pas", 'S'}}, {"act>main", "pas>main"}));
  struct Case {
    std::string name;
    std::string from;          // the converted copy's storage
    std::string existing;      // the blob exists with its incarnation there ("-": exists without one)
    std::string incarnation;   // where the blob's incarnation lies afterwards ("" none)
  };
  const std::vector<Case> cases = {
      {"new blob from an active storage", "act", "", ""},
      {"new blob from a passive storage", "pas", "", "pas"},
      {"primary replaces another", "main", "pas", "main"},
      {"passive does not replace", "pas", "act", "act"},
      {"passive fills an empty blob", "pas", "-", "pas"},
  };
  int n = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hex = fmt::format("{:02x}", ++n);
    if (c.existing == "-") {
      Blob(hex, "", {});
    } else if (!c.existing.empty()) {
      Blob(hex, c.existing, {c.existing});
    }
    const ResourceID copy = Make<ResourceID>([&](qxapi::Tx& tx) { return StorageBlob(tx, c.from, hex).ID(); });
    const ResourceID req = Request({"StorageBlobConvert", "1"}, {{"incarnation", copy}});
    const Seen out = WaitField(req.FieldID("blob"));
    ASSERT_FALSE(out.value.IsEmpty()) << out.error;
    const auto blob = Read<kinds::BlobV1>([&](qxapi::Tx& tx) {
      auto read = kinds::GetBlobV1(tx, out.value, std::nullopt);
      return read ? read->record : kinds::BlobV1{};
    });
    EXPECT_EQ(blob.IncarnationStorage, c.incarnation);
  }
}

// Per-storage requests: the request made, which outputs are linked, and
// the permanent texts of requests that cannot be routed.
TEST_F(RoutingOnCore, RequestsBecomePerStorageRequests) {
  StartManager(layout({{"main", 'P'}}, {}));
  struct Case {
    std::string name;
    qxapi::ResourceType type;
    std::string data;
    std::string made;  // the per-storage type created
    std::vector<std::string> outputs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"upload", {"BlobUpload", "1"},
       R"({"dataVersion":"v","modificationTime":"0","localPath":"a","pathSignature":"","sizeBytes":"3"})",
       "BlobUpload/main", {"handle", "blob"}, ""},
      {"external import", {"BlobImportExternal", "1"}, R"({"dataURL":"http://h/x","DataHeaders":null,"dataVersion":""})",
       "BlobImportExternal/main", {"handle", "blob"}, ""},
      {"internal import", {"BlobImportInternal", "1"},
       R"({"storageId":"main","path":"p","dataVersion":"","maxSpeedBytes":"0"})", "BlobIndex/main",
       {"handle", "blob"}, ""},
      {"internal import of another storage", {"BlobImportInternal", "1"},
       R"({"storageId":"nope","path":"p","dataVersion":"","maxSpeedBytes":"0"})", "", {"handle", "blob"},
       "storage \"nope\" is not configured in data controller. Import is not possible."},
      {"working directory", {"WorkdirCreate", "1"}, "", "WorkdirCreate/main", {"workdir"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResourceID req = Request(c.type, {}, c.data.empty() ? std::nullopt : std::optional(c.data));
    for (const auto& o : c.outputs) {
      const Seen out = WaitField(req.FieldID(o), true);
      if (!c.error.empty()) {
        EXPECT_EQ(out.error, c.error) << o;
      } else {
        EXPECT_TRUE(out.status.IsAssigned() || !out.value.IsEmpty()) << o;
        EXPECT_TRUE(out.error.empty()) << o << ": " << out.error;
      }
    }
    if (!c.made.empty()) {
      EXPECT_EQ(List({c.made, "1"}).size(), 1u);
    }
  }
  EXPECT_EQ(List({"StorageBlobConvert", "1"}).size(), 3u) << "one conversion per upload or import";
}

// A save goes to the storage that holds its working directory, not to the
// workdir manager: its outputs follow the per-storage save, and its
// "blobsOut" is a locked map without entries for content rules. A working
// directory of a storage not configured fails for good. (File rules wait
// for a field of the per-storage save through the core's field-link
// module, which this core does not run.)
TEST_F(RoutingOnCore, ASaveGoesToTheStorageOfItsWorkingDirectory) {
  StartManager(layout({{"main", 'P'}, {"scratch", 'A'}}, {}));
  auto save = [&](const std::string& storage) {
    return Make<ResourceID>([&](qxapi::Tx& tx) {
      auto place = kinds::CreateStorageWorkdirV1(tx, storage, "root");
      EXPECT_TRUE(place) << place.error().Text();
      auto wd = kinds::CreateWorkdirV1(tx, {}, place.value_or(kinds::StorageWorkdirV1{}), {}, {});
      EXPECT_TRUE(wd) << wd.error().Text();
      const ResourceID rules = tx.CreateValue(
          kinds::WorkdirSaveRulesV1Type,
          {.Data = R"([{"blobKey":"log","type":"content","contentPath":"c.txt"}])"});
      // Ephemeral, as it refers to a working directory.
      const ResourceID r = tx.CreateEphemeral({"WorkdirSave", "1"}, {});
      Keep(tx, r);
      tx.SetFieldToResource(r.FieldID("workdirIn"), wd ? wd->id : ResourceID());
      tx.SetFieldToResource(r.FieldID("rules"), rules);
      return tx.ToPersistentID(r).value_or(ResourceID());
    });
  };
  const ResourceID req = save("scratch");
  const Seen blobs = WaitField(req.FieldID("blobsOut"));
  ASSERT_FALSE(blobs.value.IsEmpty()) << blobs.error;
  for (const char* f : {"progress", "dataOut", "workdirOut"})
    EXPECT_TRUE(Field(req.FieldID(f)).status.IsAssigned()) << f;
  EXPECT_EQ(List({"WorkdirSave/scratch", "1"}).size(), 1u);
  EXPECT_TRUE(List({"WorkdirSave/main", "1"}).empty());
  EXPECT_TRUE(List({"StorageBlobConvert", "1"}).empty()) << "content rules make no blob";
  const auto map = Read<std::optional<qxapi::StructuralResource>>(
      [&](qxapi::Tx& tx) -> std::optional<qxapi::StructuralResource> {
        auto r = tx.GetStruct(blobs.value, true);
        if (!r) return std::nullopt;
        return *r;
      });
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->Type(), kinds::BlobMapV1Type);
  EXPECT_TRUE(map->InputsLocked());
  EXPECT_TRUE(map->Inputs().empty());

  const ResourceID elsewhere = save("nope");
  EXPECT_EQ(WaitField(elsewhere.FieldID("workdirOut")).error,
            "storage \"nope\" is not configured in data controller. Workdir fill is not possible");
}

// The restore pass by the state of a "StorageBlobConvert": a pending one is
// converted once and stamped, so the notification that follows the start
// is not served a second time; one not ready, one with an error and one
// already answered are left alone.
TEST_F(RoutingOnCore, RestorePassConvertsOnlyPendingConversions) {
  const cfg::MainConfig m = layout({{"main", 'P'}}, {});
  // Registered once, so that the requests can be made while it is away.
  StartManager(m);
  StopManager();
  const ResourceID pending = Make<ResourceID>([&](qxapi::Tx& tx) {
    const ResourceID copy = StorageBlob(tx, "main", "a1").ID();
    const ResourceID r = tx.CreateStruct({"StorageBlobConvert", "1"}, {});
    Keep(tx, r);
    tx.SetFieldToResource(r.FieldID("incarnation"), copy);
    return tx.ToPersistentID(r).value_or(ResourceID());
  });
  const ResourceID unready = Request({"StorageBlobConvert", "1"}, {});
  const ResourceID failed = Make<ResourceID>([&](qxapi::Tx& tx) {
    const ResourceID r = tx.CreateStruct({"StorageBlobConvert", "1"}, {});
    Keep(tx, r);
    EXPECT_FALSE(tx.SetFieldToErrorMessage(r.FieldID("incarnation"), "copy lost"));
    return tx.ToPersistentID(r).value_or(ResourceID());
  });
  const ResourceID answered = Make<ResourceID>([&](qxapi::Tx& tx) {
    const ResourceID copy = StorageBlob(tx, "main", "a2").ID();
    const ResourceID r = tx.CreateStruct({"StorageBlobConvert", "1"}, {});
    Keep(tx, r);
    tx.SetFieldToResource(r.FieldID("incarnation"), copy);
    return tx.ToPersistentID(r).value_or(ResourceID());
  });
  // An output is written once the request is original, after its commit.
  Make<int>([&](qxapi::Tx& tx) {
    auto [blob, err] = kinds::CreateBlobV1(tx, dataOf("a2"), {});
    EXPECT_FALSE(err);
    Keep(tx, blob.ID());
    tx.SetFieldToResource(answered.FieldID("blob"), blob.ID());
    return 0;
  });

  StartManager(m);
  const Seen out = WaitField(pending.FieldID("blob"));
  ASSERT_FALSE(out.value.IsEmpty()) << out.error;
  EXPECT_EQ(capture_.second->WithMessage("storage blob conversion done in bootstrap").size(), 1u)
      << "only the pending conversion is restored";
  auto stamped = [&](ResourceID id) {
    return Read<bool>([&](qxapi::Tx& tx) {
      auto kv = tx.ResourceKeyValueGetIfExists(id, ctlsdk::BootstrapMarkKey("File/Manager"));
      return kv && kv->has_value();
    });
  };
  EXPECT_TRUE(stamped(pending));
  for (ResourceID id : {unready, failed, answered}) EXPECT_FALSE(stamped(id)) << id.String();
  EXPECT_EQ(capture_.second->WithMessage("resource bootstrap was skipped").size(), 3u);
  EXPECT_TRUE(Field(unready.FieldID("blob")).value.IsEmpty());
  const size_t blobs = List({"Blob", "1"}).size();
  StopManager();
  StartManager(m);
  EXPECT_EQ(capture_.second->WithMessage("storage blob conversion done in bootstrap").size(), 1u)
      << "a converted request is not converted again";
  EXPECT_EQ(List({"Blob", "1"}).size(), blobs);
}

// A blob whose incarnation broke gets a copy into the primary storage from
// another storage holding its data, and that copy becomes its incarnation.
TEST_F(RoutingOnCore, ALostIncarnationIsCopiedAgainIntoThePrimary) {
  StartManager(layout({{"main", 'P'}, {"lib", 'S'}}, {"lib>main"}));
  const ResourceID blob = Blob("c1", "main", {"main", "lib"});
  Make<int>([&](qxapi::Tx& tx) {
    tx.ResetField(blob.FieldIDWithPrefix("incarnation", "main"));
    EXPECT_FALSE(tx.SetFieldToErrorMessage(blob.FieldIDWithPrefix("incarnation", "main"), "file vanished"));
    return 0;
  });
  ASSERT_TRUE(kxtesting::WaitUntil("the copy request", [&] { return !List(kinds::BlobCopyV1Type("lib", "main")).empty(); },
                                   std::chrono::seconds(10)));
  const ResourceID copy = List(kinds::BlobCopyV1Type("lib", "main"))[0].ID;
  EXPECT_FALSE(WaitField(copy.FieldID("source")).value.IsEmpty()) << "copied from the library's storage blob";
  const ResourceID again = FinishCopy(copy, "main", "c1");
  // The incarnation follows the copy's output once the core resolves it.
  kinds::BlobV1 now;
  (void)kxtesting::WaitUntil(  // the expectations below name what came instead
      "the incarnation to follow the copy",
      [&] {
        now = Read<kinds::BlobV1>([&](qxapi::Tx& tx) {
          auto read = kinds::GetBlobV1(tx, blob, std::nullopt);
          return read ? read->record : kinds::BlobV1{};
        });
        return now.Incarnation.ID() == again;
      },
      std::chrono::seconds(5));
  EXPECT_EQ(now.IncarnationStorage, "main");
  EXPECT_FALSE(now.incarnation_broken);
  EXPECT_EQ(now.Incarnation.ID(), again);
}

}  // namespace
}  // namespace orvane::datactl::manager
