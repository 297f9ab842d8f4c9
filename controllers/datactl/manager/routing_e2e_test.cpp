// The main manager alone on the core as it ships (the API test server as a
// process of its own, with its field-link module): working directories,
// fills, saves with file rules, storage-space requests and streams become
// per-storage requests, and what the storage controller answers reaches the
// request through the links the manager made. The test plays the storage
// controller's part itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "controllers/datactl/manager/routing_test_support.h"
#include "controllers/datactl/shared/core_test_support.h"
#include "platform/core/testserver/server_process.h"
#include "qxapi/kinds/blob_copy.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/compute.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/maps.h"
#include "qxapi/kinds/streams.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/kinds/workdir_fill.h"
#include "qxapi/kinds/workdir_save.h"
#include "qxapi/qxapi/client.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::manager {
namespace {

using qxapi::ResourceID;
using namespace testing;

class RoutingOnServerProcess : public RoutingManagerFixture {
 protected:
  RoutingOnServerProcess() { qx_ = shared::testing::ConnectCore(core_.Address(), "manager-e2e"); }
  void SetUp() override { ASSERT_NE(qx_, nullptr); }
  void TearDown() override {
    RoutingManagerFixture::TearDown();
    shared::testing::RetireCore(qx_);
  }

  // The primary "main", the active "scratch", and the working-directory
  // manager named.
  cfg::MainConfig twoStorages(const std::string& workdirManager,
                              std::vector<std::string> transfers = {}) {
    cfg::MainConfig m = layout({{"main", 'P'}, {"scratch", 'A'}}, transfers);
    m.WorkdirManager = workdirManager;
    return m;
  }

  // Waits until n resources of type exist; them, in creation order.
  std::vector<qxapi::ResourceInfo> WaitList(const qxapi::ResourceType& type, size_t n) {
    std::vector<qxapi::ResourceInfo> got;
    EXPECT_TRUE(kxtesting::WaitUntil(
        "resources of " + type.String(),
        [&] {
          got = List(type);
          return got.size() >= n;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(got.size(), n) << type.String();
    return got;
  }

  // Waits until the field holds exactly want.
  void WaitValue(const qxapi::FieldID& f, ResourceID want) {
    Seen s;
    (void)kxtesting::WaitUntil(  // the expectation below says what came instead
        "the field's value",
        [&] {
          s = Field(f);
          return s.value == want || !s.error.empty();
        },
        std::chrono::seconds(10));
    EXPECT_EQ(s.value, want) << f.String() << (s.error.empty() ? "" : ": " + s.error);
  }

  ResourceID Value(const qxapi::FieldID& f) { return Field(f).value; }

  // A working directory placed in storage, made in tx.
  kinds::WorkdirV1 Workdir(qxapi::Tx& tx, const std::string& storage) {
    auto place = kinds::CreateStorageWorkdirV1(tx, storage, "root");
    EXPECT_TRUE(place) << place.error().Text();
    auto wd = kinds::CreateWorkdirV1(tx, {}, place.value_or(kinds::StorageWorkdirV1{}), {}, {});
    EXPECT_TRUE(wd) << wd.error().Text();
    return wd.value_or(kinds::WorkdirV1{});
  }

  // An ephemeral request (it may hold working directories), kept by a root.
  ResourceID Ephemeral(qxapi::Tx& tx, const qxapi::ResourceType& type,
                       const std::map<std::string, ResourceID>& inputs) {
    const ResourceID r = tx.CreateEphemeral(type, {});
    Keep(tx, r);
    for (const auto& [name, target] : inputs) tx.SetFieldToResource(r.FieldID(name), target);
    return r;
  }

  // Answers a per-storage request's outputs as its storage controller
  // would, with what make creates in the same transaction (a working
  // directory held by nothing else would not outlive its own), and locks
  // them; the persistent ids of the answers by output.
  std::map<std::string, ResourceID> Answer(
      ResourceID request,
      const std::function<std::map<std::string, ResourceID>(qxapi::Tx&)>& make) {
    return Make<std::map<std::string, ResourceID>>([&](qxapi::Tx& tx) {
      std::map<std::string, ResourceID> out = make(tx);
      for (auto& [name, value] : out) {
        tx.SetFieldToResource(request.FieldID(name), value);
        value = tx.ToPersistentID(value).value_or(ResourceID());
      }
      tx.LockOutputs(request);
      return out;
    });
  }

  kxfs::testing::TempDir dir_;
  core::testserver::ServerProcess core_{dir_.Path() + "/db"};

  std::optional<qxapi::StructuralResource> Struct(ResourceID id) {
    return Read<std::optional<qxapi::StructuralResource>>(
        [&](qxapi::Tx& tx) -> std::optional<qxapi::StructuralResource> {
          auto r = tx.GetStruct(id, true);
          if (!r) return std::nullopt;
          return *r;
        });
  }
};

// Creation and storage-space requests go to the working-directory manager
// storage, never to the primary; the per-storage requests get the inputs
// asked for, and what the storage answers reaches the request.
TEST_F(RoutingOnServerProcess, CreationAndSpaceRequestsGoToTheWorkdirManager) {
  StartManager(twoStorages("scratch"));
  const auto [v1, v2, space, allocationIn, quota] =
      Make<std::array<ResourceID, 5>>([&](qxapi::Tx& tx) {
        const ResourceID alloc = tx.CreateValue({"test/allocation", "1"}, {.Data = R"({"n":1})"});
        const ResourceID q = tx.CreateValue({"Quota", "1"}, {.Data = R"({"user":"ann"})"});
        std::array<ResourceID, 5> out = {
            Ephemeral(tx, {"WorkdirCreate", "1"}, {}),
            Ephemeral(tx, {"WorkdirCreate", "2"}, {{"allocation", alloc}}),
            Ephemeral(tx, kinds::StorageSpaceRequestV1Type(""), {{"request", q}}), alloc, q};
        for (auto& id : out) id = tx.ToPersistentID(id).value_or(ResourceID());
        return out;
      });

  const auto madeV1 = WaitList(kinds::WorkdirCreateStorageV1Type("scratch"), 1);
  const auto madeV2 = WaitList(kinds::WorkdirCreateStorageV2Type("scratch"), 1);
  const auto madeSpace = WaitList(kinds::StorageSpaceRequestV1Type("scratch"), 1);
  ASSERT_FALSE(madeV1.empty() || madeV2.empty() || madeSpace.empty());
  for (const auto& t :
       {kinds::WorkdirCreateStorageV1Type("main"), kinds::WorkdirCreateStorageV2Type("main"),
        kinds::StorageSpaceRequestV1Type("main")})
    EXPECT_TRUE(List(t).empty()) << t.String() << ": the primary is not the workdir manager";
  WaitValue(madeV2[0].ID.FieldID("allocation"), allocationIn);
  WaitValue(madeSpace[0].ID.FieldID("request"), quota);

  const ResourceID wd1 = Answer(madeV1[0].ID, [&](qxapi::Tx& tx) {
    return std::map<std::string, ResourceID>{{"workdir", Workdir(tx, "scratch").id}};
  })["workdir"];
  const ResourceID wd2 = Answer(madeV2[0].ID, [&](qxapi::Tx& tx) {
    return std::map<std::string, ResourceID>{{"workdir", Workdir(tx, "scratch").id}};
  })["workdir"];
  const ResourceID granted = Answer(madeSpace[0].ID, [&](qxapi::Tx& tx) {
    auto alloc = kinds::CreateStorageSpaceAllocationV1(tx, "scratch", {.User = "ann"});
    EXPECT_TRUE(alloc.has_value()) << alloc.error().Text();
    return std::map<std::string, ResourceID>{{"allocation", alloc ? alloc->id : ResourceID()}};
  })["allocation"];
  WaitValue(v1.FieldID("workdir"), wd1);
  WaitValue(v2.FieldID("workdir"), wd2);
  WaitValue(space.FieldID("allocation"), granted);
}

// A fill goes to the storage of its working directory: one materialisation
// there per blob, gathered in a locked blob map that the per-storage fill
// takes as "blobsIn"; the copies the materialisations asked for end in that
// map. A working directory of a storage not configured fails for good.
TEST_F(RoutingOnServerProcess, AFillMaterialisesItsBlobsInTheStorageOfItsWorkingDirectory) {
  StartManager(twoStorages("main", {"main>scratch"}));
  const ResourceID a = Blob("f1", "main", {"main"});
  const ResourceID b = Blob("f2", "main", {"main"});
  auto fill = [&](const std::string& storage) {
    return Make<ResourceID>([&](qxapi::Tx& tx) {
      const kinds::WorkdirV1 wd = Workdir(tx, storage);
      const ResourceID rules = tx.CreateValue(
          kinds::WorkdirFillRulesV1Type,
          {.Data = R"([{"path":"a.txt","type":"file","permissions":420,"blobKey":"a"},)"
                   R"({"path":"b.txt","type":"file","permissions":420,"blobKey":"b"}])"});
      const ResourceID blobs = kinds::CreateMap(
          tx, kinds::BlobMapV1Type, std::map<std::string, ResourceID>{{"a", a}, {"b", b}}, true);
      const ResourceID data =
          kinds::CreateMap(tx, kinds::BinaryMapV1Type, std::map<std::string, ResourceID>{}, true);
      const ResourceID r =
          Ephemeral(tx, kinds::WorkdirFillV1Type,
                    {{"workdirIn", wd.id}, {"rules", rules}, {"blobsIn", blobs}, {"dataIn", data}});
      return tx.ToPersistentID(r).value_or(ResourceID());
    });
  };
  const ResourceID req = fill("scratch");
  const auto made = WaitList(kinds::WorkdirFillStorageV1Type("scratch"), 1);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(List(kinds::WorkdirFillStorageV1Type("main")).empty()) << "not the workdir manager's";
  const auto mats = WaitList(kinds::BlobMaterializeV1Type("scratch"), 2);
  std::set<uint64_t> materialised;
  for (const auto& m : mats) materialised.insert(Value(m.ID.FieldID("blob")).Uint64());
  EXPECT_EQ(materialised, (std::set<uint64_t>{a.Uint64(), b.Uint64()}));

  const ResourceID map = Value(made[0].ID.FieldID("blobsIn"));
  const auto held = Struct(map);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->Type(), kinds::BlobMapV1Type);
  EXPECT_TRUE(held->InputsLocked());
  EXPECT_EQ(held->Inputs().size(), 2u);

  // The transfer controller's part: each copy into scratch ends, and the
  // map's entries follow the materialisations' answers.
  const auto copies = WaitList(kinds::BlobCopyV1Type("main", "scratch"), 2);
  std::set<uint64_t> copied;
  for (const auto& c : copies) {
    const auto source = Read<kinds::StorageBlobV1>([&](qxapi::Tx& tx) {
      auto read = kinds::GetStorageBlobV1(tx, Value(c.ID.FieldID("source")));
      return read ? read->record : kinds::StorageBlobV1{};
    });
    copied.insert(FinishCopy(c.ID, "scratch", source.hash_value.String()).Uint64());
  }
  std::set<uint64_t> entries;
  EXPECT_TRUE(kxtesting::WaitUntil(
      "the map's entries to name the copies",
      [&] {
        entries = {Value(map.FieldID("a")).Uint64(), Value(map.FieldID("b")).Uint64()};
        return entries == copied;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(entries, copied);

  const ResourceID out = Answer(made[0].ID, [&](qxapi::Tx& tx) {
    return std::map<std::string, ResourceID>{{"workdirOut", Workdir(tx, "scratch").id}};
  })["workdirOut"];
  WaitValue(req.FieldID("workdirOut"), out);

  const ResourceID elsewhere = fill("nope");
  EXPECT_EQ(WaitField(elsewhere.FieldID("workdirOut")).error,
            "storage \"nope\" is not configured in data controller. Workdir fill is not possible");
}

// A save's file and archive rules each get a conversion that waits for the
// entry of the rule's key in whatever map the per-storage save comes to
// answer; once the storage answers, the request's "blobsOut" holds a blob of
// each saved storage blob. Content rules make no blob.
TEST_F(RoutingOnServerProcess, ASaveWithFileRulesConvertsWhatTheStorageSaved) {
  StartManager(twoStorages("main"));
  const ResourceID req = Make<ResourceID>([&](qxapi::Tx& tx) {
    const kinds::WorkdirV1 wd = Workdir(tx, "scratch");
    const ResourceID rules = tx.CreateValue(
        kinds::WorkdirSaveRulesV1Type,
        {.Data = R"([{"blobKey":"out","type":"file","filePath":"out.txt"},)"
                 R"({"blobKey":"arc","type":"archive","archiveType":"tar","archivePaths":["d"]},)"
                 R"({"blobKey":"log","type":"content","contentPath":"log.txt"}])"});
    const ResourceID r =
        Ephemeral(tx, {"WorkdirSave", "1"}, {{"workdirIn", wd.id}, {"rules", rules}});
    return tx.ToPersistentID(r).value_or(ResourceID());
  });
  const auto made = WaitList(kinds::WorkdirSaveStorageV1Type("scratch"), 1);
  ASSERT_EQ(made.size(), 1u);
  const Seen blobs = WaitField(req.FieldID("blobsOut"));
  ASSERT_FALSE(blobs.value.IsEmpty()) << blobs.error;
  const auto map = Struct(blobs.value);
  ASSERT_TRUE(map.has_value());
  EXPECT_TRUE(map->InputsLocked());
  std::vector<std::string> keys;
  for (const auto& [name, f] : map->Inputs()) keys.push_back(name);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"arc", "out"}));
  EXPECT_EQ(List({"StorageBlobConvert", "1"}).size(), 2u);

  // The storage's part: the saved storage blobs in a map of its own.
  auto answered = Answer(made[0].ID, [&](qxapi::Tx& tx) {
    const ResourceID o = StorageBlob(tx, "scratch", "5a01").ID();
    const ResourceID c = StorageBlob(tx, "scratch", "5a02").ID();
    return std::map<std::string, ResourceID>{
        {"blobsOut",
         kinds::CreateMap(tx, kinds::BlobMapV1Type,
                          std::map<std::string, ResourceID>{{"out", o}, {"arc", c}}, true)},
        {"workdirOut", Workdir(tx, "scratch").id},
        {"progress", tx.CreateValue({"test/progress", "1"}, {.Data = "{}"})},
        {"dataOut",
         kinds::CreateMap(tx, kinds::BinaryMapV1Type, std::map<std::string, ResourceID>{}, true)}};
  });
  for (const auto& [key, hex] : {std::pair{"out", "5a01"}, std::pair{"arc", "5a02"}}) {
    SCOPED_TRACE(key);
    const Seen b = WaitField(blobs.value.FieldID(key));
    ASSERT_FALSE(b.value.IsEmpty()) << b.error;
    const auto blob = Read<kinds::BlobV1>([&](qxapi::Tx& tx) {
      auto read = kinds::GetBlobV1(tx, b.value, std::nullopt);
      return read ? read->record : kinds::BlobV1{};
    });
    EXPECT_EQ(blob.hash_value.String(), hex);
  }
  WaitValue(req.FieldID("workdirOut"), answered["workdirOut"]);
  WaitValue(req.FieldID("dataOut"), answered["dataOut"]);
  WaitValue(req.FieldID("progress"), answered["progress"]);
}

// A stream of a working directory's file lies in the working directory's
// storage; a stream manager points its stream at its downloadable resource,
// and a duplicate manager at the downloadable field of the one it
// duplicates.
TEST_F(RoutingOnServerProcess, StreamsAreMadeInTheWorkdirStorageAndSwitched) {
  StartManager(twoStorages("main"));
  auto create = [&](const std::string& storage) {
    return Make<std::pair<ResourceID, ResourceID>>([&](qxapi::Tx& tx) {
      const kinds::WorkdirV1 wd = Workdir(tx, storage);
      auto path = qxapi::CreateValue(tx, kinds::JsonV1Type, kinds::MarshalStringV1("logs/run.txt"));
      EXPECT_TRUE(path) << path.error().Text();
      const ResourceID r =
          Ephemeral(tx, {"CreateStream", "2"},
                    {{"workdir", wd.id}, {"filePath", path.value_or(ResourceID())}});
      return std::pair{tx.ToPersistentID(r).value_or(ResourceID()),
                       tx.ToPersistentID(wd.id).value_or(ResourceID())};
    });
  };
  const auto [req, wd] = create("scratch");
  const Seen stream = WaitField(req.FieldID("stream"));
  ASSERT_FALSE(stream.value.IsEmpty()) << stream.error;
  const auto got = Read<kinds::StreamWorkdirV1>([&](qxapi::Tx& tx) {
    auto s = kinds::GetStreamWorkdirV1(tx, stream.value, std::nullopt);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? s->record : kinds::StreamWorkdirV1{};
  });
  EXPECT_EQ(got.StorageID, "scratch");
  EXPECT_EQ(got.FilePath, "logs/run.txt");
  EXPECT_EQ(got.Workdir.id, wd);
  EXPECT_EQ(WaitField(create("nope").first.FieldID("stream")).error,
            "storage \"nope\" is not configured in data controller. Streaming from workdir is not "
            "possible.");

  const ResourceID downloadable = Make<ResourceID>([&](qxapi::Tx& tx) {
    const ResourceID d = tx.CreateValue({"test/downloadable", "1"}, {.Data = R"({"url":"x"})"});
    Keep(tx, d);
    return tx.ToPersistentID(d).value_or(ResourceID());
  });
  const ResourceID first = Request({"StreamManager", "2"}, {{"downloadable", downloadable}});
  WaitValue(first.FieldID("stream"), downloadable);
  const ResourceID second = Request({"StreamManager", "2"}, {{"downloadable", downloadable}});
  std::optional<qxapi::StructuralResource> dup;
  EXPECT_TRUE(kxtesting::WaitUntil(
      "the second request to be a duplicate",
      [&] {
        dup = Struct(second);
        return dup && dup->IsDuplicate();
      },
      std::chrono::seconds(10)));
  ASSERT_TRUE(dup && dup->IsDuplicate()) << "the same inputs make a duplicate";
  EXPECT_EQ(dup->OriginalResourceID(), first);
  WaitValue(second.FieldID("stream"), downloadable);
}

}  // namespace
}  // namespace orvane::datactl::manager
