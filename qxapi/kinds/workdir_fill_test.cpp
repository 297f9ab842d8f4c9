/*
 * Checks working directory fill requests in two stages: rule checks and the JSON form on plain
 * values, then creating and reading requests in a transaction from KindsFixture. The table test
 * sends the same rules through both request kinds, so the two must report the same text. The
 * server tests first make a working directory, a rules resource and value resources, then build a
 * request from their ids and read it back by id in the same transaction. Creation lets bad rules
 * through and reading refuses them, while a missing location already stops creation.
 */
#include "qxapi/kinds/workdir_fill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "qxapi/kinds/maps.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;

// Permissions left at 0 count as not given: a "dir" rule is then reported for lacking them, and
// the JSON form leaves the key out.
WorkdirFillRule Rule(std::string path, std::string type, uint32_t perms = 0) {
  WorkdirFillRule r;
  r.Path = std::move(path);
  r.Type = std::move(type);
  r.Permissions = perms;
  return r;
}

// Gives a rule whose path, blob key and absent permissions already satisfy the archive checks, so
// a case fails only through the archive type, the extract rules or what it changes afterwards.
WorkdirFillRule Archive(std::string archiveType, std::vector<ArchiveExtractRule> extract = {}) {
  WorkdirFillRule r = Rule("x", "archive");
  r.BlobKey = "b";
  r.ArchiveType = std::move(archiveType);
  // With no extract rules the field stays unset instead of holding an empty list; the JSON form
  // writes the unset field as null.
  if (!extract.empty()) r.ExtractRules = std::move(extract);
  return r;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

TEST(WorkdirFillRulesTest, ValidationNamesEveryProblemInOrder) {
  // Breaks three archive checks at once: permissions are set, and both the blob key and the
  // archive type are empty. One rule must yield all three problems in a fixed order.
  WorkdirFillRule archiveWithPerms = Archive("");
  archiveWithPerms.Permissions = 0644;
  archiveWithPerms.BlobKey = "";
  WorkdirFillRule content = Rule("c", "content", 0600);
  WorkdirFillRule value = Rule("v", "value", 0600);
  WorkdirFillRule file = Rule("f", "file", 0600);
  WorkdirFillRule keyed = Rule("k", "file", 0600);
  keyed.BlobKey = "blob";
  // Has an id and a location, so the cases that use it report problems of the rules alone.
  const StorageWorkdirV1 placed{ResourceID(5), "fs1", "/wd"};

  struct Case {
    std::string name;
    StorageWorkdirV1 storage;
    std::vector<WorkdirFillRule> rules;
    std::vector<std::string> want;  // the problems in order; none: valid
  };
  // All problems of one rule come before those of the next: "Dir" is reported for missing
  // permissions, then as an unknown type, and only then follows the empty type. Type names are
  // case sensitive. Extract rules are counted from 0, so in the source paths s, s2, s the repeated
  // one is rule 2. A wholly empty storage place passes, but one that names fs1 without a location
  // fails even when there are no rules to apply.
  const std::vector<Case> cases = {
      {"a duplicate target path",
       placed,
       {Rule("a", "dir", 0755), Rule("a", "dir", 0755)},
       {R"(duplicate target path "a" in workdir rules)"}},
      {"a dir without permissions",
       placed,
       {Rule("d", "dir")},
       {R"('Permissions' is required for workdir "dir" rule)"}},
      {"Dir and the empty type",
       placed,
       {Rule("p1", "Dir"), Rule("p2", "")},
       {R"('Permissions' is required for workdir "Dir" rule)", R"(unknown workdir rule type "Dir")",
        R"('Permissions' is required for workdir "" rule)", R"(unknown workdir rule type "")"}},
      {"an archive with permissions and no blob key",
       placed,
       {archiveWithPerms},
       {R"('Permissions' option cannot be used in "archive" rule)",
        R"('blobKey' cannot be empty for "archive" rule)",
        "'archiveType' cannot be empty for 'archive' rule"}},
      {"ZIP", placed, {Archive("ZIP")}, {R"(archive type "ZIP" is not supported)"}},
      {"zip without extract rules", placed, {Archive("zip")}, {}},
      {"extract rules 0 and 2 with one srcPath",
       placed,
       {Archive("zip", {{"s", "d1"}, {"s2", "d2"}, {"s", "d3"}, {"", ""}})},
       {R"(duplicate src path "s" (rule 2))", "extract rule 3 has empty 'srcPath'",
        "extract rule 3 has empty 'dstPath'"}},
      {"a repeated dstPath", placed, {Archive("zip", {{"a", "d"}, {"b", "d"}})},
       {R"(duplicate dst path "d" (rule 1))"}},
      {"empty content with permissions", placed, {content}, {}},
      {"a path that climbs out is left to the storage controller", placed,
       {Rule("../up", "dir", 0755)}, {}},
      {"absolute and empty paths",
       placed,
       {Rule("/abs", "dir", 0755), Rule("", "dir", 0755)},
       {"'path' should be relative to working directory root", "'path' is required for workdir rule"}},
      {"value and file rules without keys",
       placed,
       {value, file, keyed},
       {"'valueKey' cannot be empty for value rules", R"('blobKey' cannot be empty for "file" rule)"}},
      {"an entirely empty storage place", StorageWorkdirV1{}, {}, {}},
      {"a storage place without location and no rules",
       StorageWorkdirV1{ResourceID(), "fs1", ""},
       {},
       {"workdir location is empty. Cannot create files in nowhere"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkdirFillStorageV1 req;
    req.Workdir.Storage = c.storage;
    req.Rules.Rules = c.rules;
    WorkdirFillV1 plain;
    plain.Workdir = req.Workdir;
    plain.Rules = req.Rules;
    // A valid request gives no error, which is compared as an empty string with the empty list of
    // wanted lines.
    const kxerr::Error err = req.Validate();
    EXPECT_EQ(err ? std::string(err.Text()) : "", Lines(c.want));
    const kxerr::Error same = plain.Validate();
    EXPECT_EQ(same ? std::string(same.Text()) : "", Lines(c.want));
  }
}

TEST(WorkdirFillRulesTest, RulesInTheirJSONForm) {
  // File modes appear in JSON as decimal numbers: 0644 becomes 420 here and 0755 becomes 493 in
  // the second rule. The extract rule's last member is 0 and its key is left out, as is
  // "permissions" for the archive rule.
  WorkdirFillRule r = Archive("zip", {{"a", "b", 0644, 0}});
  r.PathKey = "out";
  // Bytes are coded as base64, so the two letters become "aGk=", while unset content becomes null.
  r.Content = std::vector<uint8_t>{'h', 'i'};
  const std::string json = marshalJSON(std::vector<WorkdirFillRule>{r, Rule("d", "dir", 0755)}).value();
  EXPECT_EQ(json,
            R"([{"path":"x","type":"archive","pathKey":"out","blobKey":"b","archiveType":"zip",)"
            R"("extractRules":[{"srcPath":"a","dstPath":"b","filePerms":420}],"content":"aGk=",)"
            R"("copyOptional":false,"fileExtension":"","valueKey":""},)"
            R"({"path":"d","type":"dir","permissions":493,"blobKey":"","archiveType":"",)"
            R"("extractRules":null,"content":null,"copyOptional":false,"fileExtension":"","valueKey":""}])");
  // Nulls and left-out keys must come back as the same unset or zero fields, or the comparison
  // with the original rules fails. The id stays empty because the JSON array carries none.
  auto back = UnmarshalWorkdirFillRulesV1(json);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Rules, (std::vector<WorkdirFillRule>{r, Rule("d", "dir", 0755)}));
  EXPECT_TRUE(back->ID().IsEmpty());
  auto bad = UnmarshalWorkdirFillRulesV1("{");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(kxerr::Is(bad.error(), qxapi::ErrPermanent)) << "a JSON error is returned unchanged";
}

class WorkdirFillServerTest : public testing::KindsFixture {
 protected:
  // The per-storage request type contains the storage name, so it needs a schema of its own for
  // fs1, the storage these tests use.
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {*WorkdirV1Schema, *WorkdirFillV1Schema, WorkdirFillStorageV1Schema("fs1")};
  }

  // A working directory in storage fs1 with the location given.
  WorkdirV1 Workdir(qxapi::Tx& tx, const std::string& location) {
    // The checks here are EXPECT because gtest's ASSERT macros return without a value and so
    // cannot stand in a function that returns a record.
    auto wds = CreateStorageWorkdirV1(tx, "fs1", location);
    EXPECT_TRUE(wds.has_value()) << wds.error().Text();
    auto wd = CreateWorkdirV1(tx, {}, *wds, ResourceID(), ResourceID());
    EXPECT_TRUE(wd.has_value()) << wd.error().Text();
    return *wd;
  }

  // Stores the rules as JSON data and returns them with the resource's persistent id, so that a
  // test can compare both the id and the rules with what a reader gives back.
  WorkdirFillRulesV1 Rules(qxapi::Tx& tx, const std::vector<WorkdirFillRule>& rules) {
    auto local = qxapi::CreateValue(tx, WorkdirFillRulesV1Type, defaultMarshaler(rules));
    return WorkdirFillRulesV1{tx.ToPersistentID(local.value()).value(), rules};
  }

  ResourceID Value(qxapi::Tx& tx, const std::string& s) {
    return tx.ToPersistentID(qxapi::CreateValue(tx, JsonV1Type, MarshalStringV1(s)).value()).value();
  }
};

TEST_F(WorkdirFillServerTest, PerStorageRequestsAreReadBackWithTheirMaps) {
  auto tx = NewTx();
  const WorkdirV1 wd = Workdir(*tx, "/wd");
  WorkdirFillRule file = Rule("in.txt", "file", 0644);
  file.BlobKey = "blob";
  const WorkdirFillRulesV1 rules = Rules(*tx, {file});
  const std::map<std::string, ResourceID> blobs{{"blob", Value(*tx, "b")}};
  const std::map<std::string, ResourceID> data{{"v", Value(*tx, "v")}};
  auto made = CreateWorkdirFillStorageV1(*tx, "fs1", wd, blobs, data, rules);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->Type().String(), "WorkdirFill/fs1:1");

  // No loaded resource is passed, so the reader has to fetch the fields by id itself.
  auto [read0, gerr] = GetWorkdirFillStorageV1(*tx, made->ID(), std::nullopt);
  ASSERT_FALSE(gerr) << gerr.Text();
  const WorkdirFillStorageV1& got = read0.record;
  // The fill reader keeps the resource's type, unlike the save request's readers, whose record
  // comes back with an empty one.
  EXPECT_EQ(got.Type().String(), "WorkdirFill/fs1:1");
  EXPECT_EQ(got.Workdir.ID(), wd.ID());
  EXPECT_EQ(got.Rules.ID(), rules.ID());
  EXPECT_EQ(got.Rules.Rules, rules.Rules);
  EXPECT_EQ(got.Blobs, blobs);
  EXPECT_EQ(got.Data, data);

  // Invalid rules are taken on creation and refused on reading.
  const WorkdirFillRulesV1 bad = Rules(*tx, {Rule("a", "dir"), Archive("ZIP")});
  auto badReq = CreateWorkdirFillStorageV1(*tx, "fs1", wd, blobs, data, bad);
  ASSERT_TRUE(badReq) << badReq.error().Text();
  auto [badRead, rerr] = GetWorkdirFillStorageV1(*tx, badReq->ID(), std::nullopt);
  const WorkdirFillStorageV1& read = badRead.record;
  EXPECT_TRUE(kxerr::Is(rerr, qxapi::ErrPermanent));
  // One prefix with the request's id stands before the whole list, and the two rules' problems
  // follow on separate lines in rule order.
  EXPECT_EQ(rerr.Text(), "failed to read workdir fill settings from " +
                             kxfmt::Quote(badReq->ID().String()) + ": " +
                             Lines({R"('Permissions' is required for workdir "dir" rule)",
                                    R"(archive type "ZIP" is not supported)"}));
  EXPECT_EQ(read.Rules.Rules, bad.Rules) << "the record comes back filled";
  EXPECT_EQ(read.Blobs, blobs);

  // Without a blob map there is no "blobsIn".
  auto noBlobs = CreateWorkdirFillStorageV1(*tx, "fs1", wd, std::nullopt, data, rules);
  ASSERT_TRUE(noBlobs) << noBlobs.error().Text();
  auto [n, nrerr] = GetWorkdirFillStorageV1(*tx, noBlobs->ID(), std::nullopt);
  // An absent map leaves the field unset on creation, which succeeds. Only the reader treats the
  // field as required.
  EXPECT_TRUE(kxerr::Is(nrerr, qxapi::ErrFieldIsEmpty)) << nrerr.Text();
  EXPECT_TRUE(std::string(nrerr.Text()).ends_with(": field \"blobsIn\" is empty")) << nrerr.Text();
  tx->Discard();
}

TEST_F(WorkdirFillServerTest, ARequestWithoutLocationIsRefusedBeforeAnythingIsQueued) {
  WorkdirV1 wd;
  wd.id = ResourceID(qxapi::resourceIDRootMask | 77);
  // The storage place has an id and a name but no location. Left wholly empty, it would pass the
  // location check, as the table test above shows.
  wd.Storage = {ResourceID(qxapi::resourceIDRootMask | 78), "fs1", ""};
  // An empty callback gives the baseline count, so the test does not depend on how many messages a
  // transaction costs by itself.
  const int nothing = MessagesOf([](qxapi::Tx&) {});
  const int refused = MessagesOf([&](qxapi::Tx& tx) {
    auto made = CreateWorkdirFillStorageV1(tx, "fs1", wd, std::nullopt, std::nullopt, {});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(),
              "cannot create workdir fill request resource: workdir location is empty. Cannot "
              "create files in nowhere");
  });
  EXPECT_EQ(refused, nothing);
}

TEST_F(WorkdirFillServerTest, StorageIndependentRequestsMadeByClients) {
  auto tx = NewTx();
  const WorkdirV1 wd = Workdir(*tx, "/wd");
  const WorkdirFillRulesV1 rules = Rules(*tx, {Rule("d", "dir", 0700)});
  // An empty map is still a resource that the field can point to, so the reader accepts it and
  // returns no blobs. Leaving "blobsIn" unset would be an error.
  const ResourceID blobs = CreateMap(*tx, BlobMapV1Type, std::map<std::string, ResourceID>{}, true);
  const ResourceID data =
      CreateMap(*tx, BinaryMapV1Type, std::map<std::string, ResourceID>{{"k", Value(*tx, "x")}}, true);
  const ResourceID req = tx->CreateEphemeral(WorkdirFillV1Type, {});
  tx->SetFieldToResource(req.FieldID("workdirIn"), wd.ID());
  tx->SetFieldToResource(req.FieldID("rules"), rules.ID());
  tx->SetFieldToResource(req.FieldID("blobsIn"), blobs);
  tx->SetFieldToResource(req.FieldID("dataIn"), data);
  // The fields are set through the local id; the persistent one is needed for reading and for
  // comparing the output field's id.
  const ResourceID id = tx->ToPersistentID(req).value();

  auto [read, err] = GetWorkdirFillV1(*tx, id, std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  const WorkdirFillV1& got = read.record;
  EXPECT_EQ(got.Rules.Rules, rules.Rules);
  EXPECT_TRUE(got.Blobs.empty());
  EXPECT_EQ(got.Data.size(), 1U);
  EXPECT_EQ(got.WorkdirOutFieldID(), id.FieldID("workdirOut"));
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds
