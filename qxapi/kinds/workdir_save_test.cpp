/*
 * Checks the save rules and requests, first as plain values and then as resources in a transaction
 * from KindsFixture. Small builders make one rule of each type, and the cases bend them into
 * invalid ones. The table test calls Validate directly, while the server test stores rules,
 * creates requests and reads them back, showing that validation happens on reading and that the
 * record survives a failure. The last part fills in a client's request step by step, reading it
 * before and after its rules are set.
 */
#include "qxapi/kinds/workdir_save.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;

WorkdirSaveRule File(std::string key, std::string path) {
  WorkdirSaveRule r;
  r.Key = std::move(key);
  r.Type = "file";
  r.FilePath = std::move(path);
  return r;
}

WorkdirSaveRule Content(std::string key, std::string path) {
  WorkdirSaveRule r;
  r.Key = std::move(key);
  r.Type = "content";
  r.ContentPath = std::move(path);
  return r;
}

WorkdirSaveRule SaveArchive(std::string key, std::string type,
                        std::optional<std::vector<std::string>> paths) {
  WorkdirSaveRule r;
  r.Key = std::move(key);
  r.Type = "archive";
  r.ArchiveType = std::move(type);
  r.ArchivePaths = std::move(paths);
  return r;
}

// The separator goes before each line but the first, so the result has no trailing line feed and
// an empty list gives an empty string, the text expected for a valid request.
std::string JoinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

TEST(WorkdirSaveRulesTest, ValidationNamesEveryProblemInOrder) {
  // Has three things wrong: no key, an unknown type and an absolute path. Only the key may be
  // reported, since the rule's check stops there.
  WorkdirSaveRule nameless = File("", "/abs");
  nameless.Type = "dir";
  // Has a key, so the check gets as far as the type. The path is not examined for a type that has
  // no options.
  WorkdirSaveRule unknown = File("k", "a");
  unknown.Type = "dir";
  struct Case {
    std::string name;
    std::string location;
    std::vector<WorkdirSaveRule> rules;
    std::vector<std::string> want;  // none: valid
  };
  // Covers both key spaces: content and file rules may share "k", while two blob rules may not,
  // even if one is a file and the other an archive. In the archive case two empty paths make one
  // problem and two absolute paths one problem of three lines. Missing location and missing rules
  // are reported together, as neither check stops the other.
  const std::vector<Case> cases = {
      {"a content and a file rule share a key", "/wd", {Content("k", "c"), File("k", "f")}, {}},
      {"two file rules share a key",
       "/wd",
       {File("k", "a"), File("k", "b")},
       {R"(duplicate target key "k" in workdir save rules)"}},
      {"a file and an archive rule share a key",
       "/wd",
       {File("k", "a"), SaveArchive("k", "tar", std::vector<std::string>{"x"})},
       {R"(duplicate target key "k" in workdir save rules)"}},
      {"no key and an unknown type: the key alone",
       "/wd",
       {nameless},
       {"'blobKey' is required for workdir save rule"}},
      {"an unknown type", "/wd", {unknown}, {R"(unknown workdir save rule type "dir")"}},
      {"archive paths empty and absolute",
       "/wd",
       {SaveArchive("k", "tar", std::vector<std::string>{"a", "", "/x", "", "/y"})},
       {"empty paths in 'archivePaths' are not allowed",
        "all paths in 'archivePaths' must be relative:\n\t/x\n\t/y"}},
      {"an archive without type or paths",
       "/wd",
       {SaveArchive("k", "", std::nullopt)},
       {"'archiveType' cannot be empty in save archive rules",
        "empty 'archivePaths' makes save archive rule useless"}},
      {"file paths",
       "/wd",
       {File("a", ""), File("b", "/etc/passwd")},
       {"'filePath' cannot be empty in save file rules",
        R"('filePath' cannot be absolute in save file rules: "/etc/passwd")"}},
      {"content paths",
       "/wd",
       {Content("a", ""), Content("b", "/c")},
       {"'contentPath' cannot be empty in save content rules",
        R"('contentPath' cannot be absolute in save content rules: "/c")"}},
      {"no location and no rules",
       "",
       {},
       {"workdir location is empty, cannot save files from nowhere",
        "list of save rules is empty, WorkdirSave action is useless"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkdirSaveStorageV1 req;
    // The id plays no part in the check: it is empty in every case, and only the location decides.
    req.Workdir.Storage = {ResourceID(), "fs1", c.location};
    req.Rules.Rules = c.rules;
    const kxerr::Error err = req.Validate();
    EXPECT_EQ(err ? std::string(err.Text()) : "", JoinedLines(c.want));
    // Holds in both directions: each failure must be permanent, and a valid request must not turn
    // into an error when the result is made permanent.
    EXPECT_EQ(kxerr::Is(err, qxapi::ErrPermanent), static_cast<bool>(err));
  }
}

TEST(WorkdirSaveRulesTest, RulesInTheirJSONForm) {
  // Only the file options are set, which shows that the keys of the other types are written as
  // well: empty strings for the content path and archive type, null for the unset list of paths.
  // Reading the null back must leave the list unset for the rules to compare equal.
  WorkdirSaveRule r = File("out", "a.txt");
  r.FileMaxIndexSpeed = 1000;
  const std::string json = marshalJSON(std::vector<WorkdirSaveRule>{r}).value();
  EXPECT_EQ(json,
            R"([{"blobKey":"out","type":"file","filePath":"a.txt","fileMaxIndexSpeed":1000,)"
            R"("contentPath":"","archiveType":"","archivePaths":null}])");
  auto back = UnmarshalWorkdirSaveRulesV1(json);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Rules, std::vector<WorkdirSaveRule>{r});
  EXPECT_EQ(back->Type().String(), "WorkdirSave/rules:1");
}

class WorkdirSaveServerTest : public testing::KindsFixture {
 protected:
  // The type of a per-storage request includes the storage name, so fs1 gets its own schema beside
  // the storage-independent one.
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {*WorkdirV1Schema, *WorkdirSaveV1Schema, WorkdirSaveStorageV1Schema("fs1")};
  }

  // Writes the rules as the resource's JSON data and pairs them with its persistent id, ready to
  // be passed to the creator or compared with a read record.
  WorkdirSaveRulesV1 Rules(qxapi::Tx& tx, const std::vector<WorkdirSaveRule>& rules) {
    auto local = qxapi::CreateValue(tx, WorkdirSaveRulesV1Type, defaultMarshaler(rules));
    return WorkdirSaveRulesV1{tx.ToPersistentID(local.value()).value(), rules};
  }
};

TEST_F(WorkdirSaveServerTest, RequestsAreValidatedWhenRead) {
  auto tx = NewTx();
  auto wds = CreateStorageWorkdirV1(*tx, "fs1", "/wd");
  ASSERT_TRUE(wds.has_value()) << wds.error().Text();
  auto wd = CreateWorkdirV1(*tx, {}, *wds, ResourceID(), ResourceID());
  ASSERT_TRUE(wd.has_value()) << wd.error().Text();
  // The key "out" is used twice in both lists. Here it is allowed, since one rule publishes a blob
  // and the other a value; in the next list both publish blobs.
  const WorkdirSaveRulesV1 good = Rules(*tx, {File("out", "a.txt"), Content("out", "b.txt")});
  const WorkdirSaveRulesV1 bad = Rules(*tx, {File("out", "a.txt"), File("out", "b.txt")});

  auto made = CreateWorkdirSaveStorageV1(*tx, "fs1", *wd, good);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->rType.String(), "WorkdirSave/fs1:1");
  auto [read0, gerr] = GetWorkdirSaveStorageV1(*tx, made->id, std::nullopt);
  ASSERT_FALSE(gerr) << gerr.Text();
  const WorkdirSaveStorageV1& got = read0.record;
  EXPECT_EQ(got.Rules.Rules, good.Rules);
  EXPECT_EQ(got.Workdir.ID(), wd->ID());
  // A type prints as name, colon, version, so the colon alone means that both parts are empty.
  EXPECT_EQ(got.rType.String(), ":") << "the readers keep no type";
  EXPECT_EQ(got.BlobsOutFieldID(), made->id.FieldID("blobsOut"));

  // Creation succeeds although the key is repeated, as it does not validate. The same rules are
  // refused by the read that follows.
  auto badReq = CreateWorkdirSaveStorageV1(*tx, "fs1", *wd, bad);
  ASSERT_TRUE(badReq) << badReq.error().Text();
  auto [badRead, rerr] = GetWorkdirSaveStorageV1(*tx, badReq->id, std::nullopt);
  const WorkdirSaveStorageV1& read = badRead.record;
  EXPECT_TRUE(kxerr::Is(rerr, qxapi::ErrPermanent));
  EXPECT_EQ(rerr.Text(), "failed to read workdir save settings from " +
                             kxfmt::Quote(badReq->id.String()) +
                             R"(: duplicate target key "out" in workdir save rules)");
  EXPECT_EQ(read.Rules.Rules, bad.Rules) << "the record comes back filled";

  // A storage-independent request made by a client.
  const ResourceID req = tx->CreateEphemeral(WorkdirSaveV1Type, {});
  tx->SetFieldToResource(req.FieldID("workdirIn"), wd->ID());
  const ResourceID reqID = tx->ToPersistentID(req).value();
  // The reader takes "workdirIn" before "rules", so it fails on the missing rules with the working
  // directory already in the record.
  auto [plain, perr] = GetWorkdirSaveV1(*tx, reqID, std::nullopt);
  EXPECT_TRUE(kxerr::Is(perr, qxapi::ErrFieldIsEmpty)) << perr.Text();
  EXPECT_EQ(plain.record.Workdir.ID(), wd->ID());
  // The local id still names the same resource after the persistent id was taken, so the field set
  // through it is seen by the next read under the persistent id.
  tx->SetFieldToResource(req.FieldID("rules"), good.ID());
  auto [plain2, perr2] = GetWorkdirSaveV1(*tx, reqID, std::nullopt);
  EXPECT_FALSE(perr2) << perr2.Text();
  EXPECT_EQ(plain2.record.WDOutFieldID(), reqID.FieldID("workdirOut"));
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds
