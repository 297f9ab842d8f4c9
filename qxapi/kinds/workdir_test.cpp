// Working directory kinds through the client library against the real API
// server: what the creators send, what the readers make of stored resources,
// and the type rules of the per-storage kinds.
#include "qxapi/kinds/workdir.h"

#include <gtest/gtest.h>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;

// A type outside the working directory kinds: one reader must refuse it and another must accept
// it.
const qxapi::ResourceType kOther{"test/kinds", "1"};

class WorkdirTest : public testing::KindsFixture {
 protected:
  // The per-storage schemas are built for one storage name, "s1", which is the name
  // CreateRequestsPerStorage passes to the creators. A test that creates requests for another name
  // would find no matching schema in this list.
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {*WorkdirV1Schema, WorkdirCreateStorageV1Schema("s1"),
            WorkdirCreateStorageV2Schema("s1")};
  }
};

// Pins the stored JSON text, which differs in style between levels: the lists are under lower-case
// keys, while the entries of "paths" use "Key" and "Path". A list that was not set is written as
// null, not left out, and the id 7 of the storage place does not reach its data.
TEST_F(WorkdirTest, DataIsWrittenUnderTheFixedKeys) {
  WorkdirV1Data full;
  full.Files = std::vector<std::string>{"a.txt", "b"};
  full.Paths = std::vector<WorkdirFilePath>{{"in", "data/in.csv"}};
  testing::ExpectBytes({
      {"storage place without its id",
       marshalJSON(StorageWorkdirV1{ResourceID(7), "local", "/work dirs"}),
       R"({"StorageID":"local","Location":"/work dirs"})"},
      {"working directory without lists", marshalJSON(WorkdirV1Data{}),
       R"({"files":null,"paths":null})"},
      {"working directory with lists", marshalJSON(full),
       R"({"files":["a.txt","b"],"paths":[{"Key":"in","Path":"data/in.csv"}]})"},
  });
}

// The storage id is the part of the type name after the slash, while the location comes from the
// data.
TEST_F(WorkdirTest, StoragePlaceTakesItsStorageFromTheTypeName) {
  auto tx = NewTx();
  auto wds = CreateStorageWorkdirV1(*tx, "local", "/wd");
  ASSERT_TRUE(wds.has_value()) << wds.error().Text();
  EXPECT_FALSE(wds->id.IsEmpty());
  EXPECT_FALSE(wds->id.IsLocal());
  EXPECT_EQ(wds->Type(), (qxapi::ResourceType{"WorkingDirectory/local", "1"}));

  struct Case {
    std::string name;
    ResourceID id;
    std::string want_storage;
    std::string want_location;
    std::string want_err;  // with %s for the type
  };
  // The data claims storage "other" while the type below is "WorkingDirectory/local". The expected
  // "local" with location "/x" proves that the type name wins for the storage and that the data is
  // still read.
  const std::string lying = R"({"StorageID":"other","Location":"/x"})";
  // The version is not part of the check, so version "2" reads as well. The name needs both the
  // right kind and a slash: "WorkingDirectory" fails for want of the slash, "WorkdirCreate/local"
  // for its prefix.
  const Case cases[] = {
      {"as created", wds->id, "local", "/wd", ""},
      {"another version, data naming another storage",
       RawValue(*tx, {"WorkingDirectory/local", "2"}, lying), "local", "/x", ""},
      {"no slash", RawValue(*tx, {"WorkingDirectory", "1"}, lying), "", "",
       "\"WorkingDirectory:1\" is not a StorageWorkdir resource"},
      {"another kind", RawValue(*tx, {"WorkdirCreate/local", "1"}, lying), "", "",
       "\"WorkdirCreate/local:1\" is not a StorageWorkdir resource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = GetStorageWorkdirV1(*tx, c.id);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(read) << read.error().Text();
    const auto& [got, res] = *read;
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.StorageID, c.want_storage);
    EXPECT_EQ(got.Location, c.want_location);
    // The reader returns the resource next to the decoded value, so a caller can look at its type
    // and fields without a second read.
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->ID(), c.id);
  }
  tx->Discard();
}

TEST_F(WorkdirTest, WorkingDirectoryReadsBackAsCreated) {
  auto tx = NewTx();
  auto wds = CreateStorageWorkdirV1(*tx, "local", "/wd");
  ASSERT_TRUE(wds.has_value()) << wds.error().Text();
  // The holds are plain JSON values because only their ids matter here.
  const ResourceID hold = RawValue(*tx, JsonV1Type, R"("hold")");
  const ResourceID systemHold = RawValue(*tx, JsonV1Type, R"("system")");
  WorkdirV1Data full;
  full.Files = std::vector<std::string>{"a.txt"};
  // The key "in" appears twice on purpose: paths are a list, not a map, so both entries must
  // survive the round trip in their order.
  full.Paths = std::vector<WorkdirFilePath>{{"in", "in.csv"}, {"in", "second.csv"}};

  struct Case {
    std::string name;
    WorkdirV1Data data;
    ResourceID hold, system_hold;
  };
  // An empty id stands for no hold and must read back as empty. The case with only a system hold
  // would catch a reader that mixes up the two holds or needs the first to find the second.
  const Case cases[] = {
      {"no holds, no lists", WorkdirV1Data{}, ResourceID(), ResourceID()},
      {"both holds and both lists", full, hold, systemHold},
      {"system hold only", full, ResourceID(), systemHold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = CreateWorkdirV1(*tx, c.data, *wds, c.hold, c.system_hold);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    EXPECT_FALSE(made->id.IsLocal());
    auto read = GetWorkdirV1(*tx, made->id);
    ASSERT_TRUE(read) << read.error().Text();
    const auto& [got, res] = *read;
    // Equality with the creator's result alone would pass if creator and reader lost the same
    // value, so the holds and the storage are also compared with the inputs.
    EXPECT_EQ(got, *made);
    EXPECT_EQ(got.HoldID(), c.hold);
    EXPECT_EQ(got.SystemHoldID(), c.system_hold);
    EXPECT_EQ(got.Storage, *wds);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->Type(), WorkdirV1Type);
  }
  tx->Discard();
}

TEST_F(WorkdirTest, WorkingDirectoryErrors) {
  // A storage place without id: nothing is sent.
  const int empty = MessagesOf([](qxapi::Tx&) {});
  const int refused = MessagesOf([](qxapi::Tx& tx) {
    auto made = CreateWorkdirV1(tx, WorkdirV1Data{}, StorageWorkdirV1{ResourceID(), "local", "/wd"},
                                ResourceID(), ResourceID());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(),
              "failed to create resource \"WorkingDirectory:1\": unknown WorkingDirectory/Storage");
  });
  // The baseline is a transaction whose action does nothing. An equal message count shows that the
  // creator refuses the storage place before it adds any request.
  EXPECT_EQ(refused, empty);

  auto tx = NewTx();
  const ResourceID other = tx->ToPersistentID(tx->CreateEphemeral(kOther, {})).value();
  auto read = GetWorkdirV1(*tx, other);
  ASSERT_FALSE(read);
  // Callers test for the sentinel, so it must stay reachable through the wrapping; the text is
  // compared separately.
  EXPECT_TRUE(kxerr::Is(read.error(), qxapi::ErrWrongResourceType));
  const std::string id = kxfmt::Quote(other.String());
  EXPECT_EQ(read.error().Text(), "failed to get \"WorkingDirectory:1\" " + id + ": resource " + id +
                            " has wrong resource type \"test/kinds:1\" (\"WorkingDirectory:1\" "
                            "expected)");

  // A working directory whose storage is not set yet.
  const ResourceID bare =
      tx->ToPersistentID(tx->CreateEphemeral(WorkdirV1Type, {.Data = "{}"})).value();
  // The type is right here, so the read gets past the type check and fails one step later, on the
  // unset storage field, with a different sentinel.
  auto read2 = GetWorkdirV1(*tx, bare);
  ASSERT_FALSE(read2);
  EXPECT_TRUE(kxerr::Is(read2.error(), qxapi::ErrFieldIsEmpty));
  EXPECT_EQ(read2.error().Text(), "failed to get \"WorkingDirectory:1\" " + kxfmt::Quote(bare.String()) +
                             ": cannot read workdir storage info: field \"storage\" is empty");
  tx->Discard();
}

// Works on values in memory only, without a transaction.
TEST_F(WorkdirTest, NamedFilesAndCopies) {
  WorkdirV1 wd;
  wd.id = ResourceID(qxapi::resourceIDRootMask | 5);
  wd.hold_id = ResourceID(6);
  wd.system_hold_id = ResourceID(7);
  wd.Storage = StorageWorkdirV1{ResourceID(8), "local", "/wd"};
  wd.Files = std::vector<std::string>{"x"};
  // The first entry wins for a repeated key and keys are case-sensitive: "k" gives "first", "K"
  // gives "case", and "second" cannot be reached through Path.
  wd.Paths = std::vector<WorkdirFilePath>{{"k", "first"}, {"K", "case"}, {"k", "second"}};

  EXPECT_EQ(wd.Path("k"), (std::pair<std::string, bool>{"first", true}));
  EXPECT_EQ(wd.Path("K"), (std::pair<std::string, bool>{"case", true}));
  // The flag tells a missing key from an empty path. A directory without any lists gives the same
  // answer as an unknown key.
  EXPECT_EQ(wd.Path("none"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(WorkdirV1{}.Path("k"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(wd.HoldFieldID(), wd.id.FieldID("resourcesToHold"));

  WorkdirV1 c = wd.Copy();
  // A copy drops the id, since it stands for a resource not created yet. Once the id is put back
  // the two are equal, so the holds, storage and lists were all carried over.
  EXPECT_TRUE(c.id.IsEmpty());
  c.id = wd.id;
  EXPECT_EQ(c, wd);
}

TEST_F(WorkdirTest, CreateRequestsPerStorage) {
  EXPECT_EQ(
      WorkdirCreateStorageV2Schema("s1"),
      qxapi::NewResourceSchema({"WorkdirCreate/s1", "2"}, {{"allocation", qxapi::FieldTypeInput},
                                                           {"workdir", qxapi::FieldTypeOutput}}));
  auto tx = NewTx();
  const ResourceID allocation = RawValue(*tx, JsonV1Type, R"("alloc")");
  auto made1 = CreateWorkdirCreateStorageV1(*tx, "s1");
  ASSERT_TRUE(made1) << made1.error().Text();
  const WorkdirCreateStorageV1& v1 = *made1;
  EXPECT_EQ(v1.rType, (qxapi::ResourceType{"WorkdirCreate/s1", "1"}));
  EXPECT_EQ(v1.WorkdirFieldID(), v1.id.FieldID("workdir"));

  struct Case {
    std::string name;
    // Version 2 takes the allocation as an optional reference; the version 1 creator has no such
    // parameter.
    std::optional<qxapi::Reference> allocation;
    ResourceID want;
  };
  const Case cases[] = {
      {"without allocation", std::nullopt, ResourceID()},
      {"with allocation", allocation.Ref(), allocation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = CreateWorkdirCreateStorageV2(*tx, "s1", c.allocation);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(made->rType, (qxapi::ResourceType{"WorkdirCreate/s1", "2"}));
    auto read = GetWorkdirCreateStorageV2(*tx, made->id, std::nullopt);
    ASSERT_TRUE(read) << read.error().Text();
    const auto& [got, res] = *read;
    EXPECT_EQ(got.id, made->id);
    EXPECT_EQ(got.rType, made->rType);
    // The input is present in both cases. Without an allocation its Value is the empty id, so
    // readers test the value and not whether the field exists.
    auto field = res->GetInput("allocation");
    ASSERT_TRUE(field.has_value()) << field.error().Text();
    EXPECT_EQ((*field)->Value, c.want);
  }

  // Any type is taken, and the version 1 request reads as well.
  for (ResourceID id : {v1.id, tx->ToPersistentID(tx->CreateEphemeral(kOther, {})).value()}) {
    auto read = GetWorkdirCreateStorageV2(*tx, id, std::nullopt);
    ASSERT_TRUE(read) << read.error().Text();
    const auto& [got, res] = *read;
    // The type is taken from the resource itself, giving "WorkdirCreate/s1:1" and then
    // "test/kinds:1". A caller that needs a certain kind has to check rType.
    EXPECT_EQ(got.rType, res->Type());
  }
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds
