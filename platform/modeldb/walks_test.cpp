/*
 * Checks how Driver walks resource graphs in a test database: down through field references as
 * trees, and up through referrers as back trees and paths. The fixture keeps one open transaction,
 * tx_, into which small helpers write resources, fields and reference counters. Driver is handed
 * the database, not that transaction, so records must be committed before a walk. Tree and
 * BackTree do this themselves; a test that calls Driver directly needs Commit or an earlier Tree
 * or BackTree call.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/modeldb/driver.h"

namespace orvane::modeldb {
namespace {

using model::FieldID;
using model::ResourceID;
using Json = nlohmann::json;

const model::ResourceType kNodeType("t", "1");
ResourceID R(uint64_t n) { return ResourceID(n); }

class WalksTest : public db::rocksdrv::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    tx_ = Tx();
  }
  void TearDown() override {
    if (tx_) tx_->Discard();
    tx_.reset();
    DBTest::TearDown();
  }

  // Leaving data out is not the same as passing empty bytes: DataRule expects no Data member for
  // the first and an empty string for the second.
  void Resource(uint64_t id, std::optional<db::Bytes> data = std::nullopt) {
    ASSERT_FALSE(tx_->SetValue(model::ResourceStateKey(R(id)),
                               model::NewStructuralResourceState(kNodeType, std::move(data), db::Time())));
  }
  model::FieldState NewField() { return model::NewEmptyFieldState(model::FieldTypeInput, db::Time()); }
  void Field(uint64_t owner, const std::string& name, const model::FieldState& st) {
    ASSERT_FALSE(tx_->SetValue(model::FieldStateKey(FieldID(name, R(owner))), st));
  }
  // owner.name assigned to resource target; the counter records it.
  void Link(uint64_t owner, const std::string& name, uint64_t target) {
    model::FieldState st = NewField();
    st.AssignResourceRef(R(target));
    Field(owner, name, st);
    // The counter is keyed by owner and target, not by field, so a second field of the same owner
    // with the same target raises the same counter.
    ASSERT_FALSE(tx_->IncrementCounter(model::ResourceRefCounterByResource(R(owner), R(target))).err);
  }
  void FieldLink(uint64_t owner, const std::string& name, uint64_t toOwner, const std::string& toName) {
    model::FieldState st = NewField();
    st.AssignFieldRef(FieldID(toName, R(toOwner)));
    Field(owner, name, st);
  }
  void Commit() {
    ASSERT_FALSE(tx_->Commit());
    tx_ = Tx();
  }

  // The defaults of -1 set no limit. Fatal assertions need a void function, so a failed dump is
  // reported with EXPECT and yields a null Json, on which the caller's checks still run.
  Json Tree(uint64_t root, int maxDepth = -1, int maxResources = -1, int truncateData = -1, bool loadFields = false) {
    Commit();
    auto t = Driver(*db_).DumpTree(kxctx::Context::Background(), R(root), maxDepth, maxResources, false, false,
                                   truncateData, loadFields);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? Json::parse(t->JSON()) : Json();
  }
  Json BackTree(uint64_t root, int maxDepth) {
    Commit();
    auto t = Driver(*db_).DumpBackTree(kxctx::Context::Background(), R(root), maxDepth, -1, false, -1);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? Json::parse(t->JSON()) : Json();
  }

  std::unique_ptr<db::LLTx> tx_;
};

TEST_F(WalksTest, DepthLimitMarksFieldsThatPointAnywhere) {
  Resource(1);
  Resource(2);
  Resource(3);
  Link(1, "f", 2);
  Link(2, "g", 3);
  Field(2, "empty", NewField());

  // At depth 0 the root still shows its fields, but f is marked instead of followed. At depth 1
  // the mark moves to g, while the field named empty has no target to cut and stays unmarked.
  Json d0 = Tree(1, 0);
  EXPECT_EQ(d0["ID"], "NG:0x1");
  EXPECT_EQ(d0["Fields"]["f"]["TreeTruncated"], true);
  EXPECT_FALSE(d0["Fields"]["f"].contains("ResourceRef"));

  Json d1 = Tree(1, 1);
  const Json& b = d1["Fields"]["f"]["ResourceRef"];
  EXPECT_EQ(b["ID"], "NG:0x2");
  EXPECT_EQ(b["Fields"]["g"]["TreeTruncated"], true);
  EXPECT_FALSE(b["Fields"]["empty"].contains("TreeTruncated"));
  EXPECT_FALSE(d1["Fields"]["f"].contains("TreeTruncated"));
}

TEST_F(WalksTest, RecordBudgetCountsFieldsBeforeFollowing) {
  Resource(1);
  Resource(2);
  Resource(3);
  Link(1, "a", 2);
  Link(1, "b", 3);
  Link(2, "c", 3);

  Json b0 = Tree(1, -1, 0);
  EXPECT_EQ(b0["Fields"]["a"]["TreeTruncated"], true);
  EXPECT_EQ(b0["Fields"]["b"]["TreeTruncated"], true);

  // The root is not charged to the budget, as the dump with 0 shows. Here the single unit goes to
  // a, so 2 appears and nothing is left for its field c or for b.
  Json b1 = Tree(1, -1, 1);
  const Json& two = b1["Fields"]["a"]["ResourceRef"];
  EXPECT_EQ(two["ID"], "NG:0x2");
  EXPECT_EQ(two["Fields"]["c"]["TreeTruncated"], true);
  EXPECT_EQ(b1["Fields"]["b"]["TreeTruncated"], true);
  EXPECT_FALSE(b1["Fields"]["b"].contains("ResourceRef"));
}

TEST_F(WalksTest, DataRule) {
  struct Case {
    std::string name;
    std::optional<db::Bytes> data;
    int truncate;
    std::optional<Json> want;  // nullopt: no Data member
  };
  db::Bytes obj = {'{', '"', 'a', '"', ':', '1', '}'};
  // With -1, valid JSON is embedded as a value; the other limits turn it into text, even 524288,
  // which its 7 characters never reach. A limit of 5 keeps two characters plus three dots, while 2
  // has no room for dots. Bytes that are not JSON come out as base64, so FF FE gives four
  // characters, and a limit of 3 leaves only the dots.
  std::vector<Case> cases = {
      {"json embedded", obj, -1, Json::parse("{\"a\":1}")},
      {"json as text", obj, 524288, Json("{\"a\":1}")},
      {"json cut", obj, 5, Json("{\"...")},
      {"json cut short", obj, 2, Json("{\"")},
      {"not json", db::Bytes{0xFF, 0xFE}, -1, Json("//4=")},
      {"not json cut", db::Bytes{0xFF, 0xFE}, 3, Json("...")},
      {"empty data", db::Bytes{}, -1, Json("")},
      {"no data", std::nullopt, -1, std::nullopt},
  };
  uint64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resource(++id, c.data);
    Json t = Tree(id, -1, -1, c.truncate);
    if (c.want) {
      EXPECT_EQ(t["Data"], *c.want);
    } else {
      EXPECT_FALSE(t.contains("Data"));
    }
  }
  EXPECT_EQ(truncateStr("abc", 3), "...");
  EXPECT_EQ(truncateStr("ab", 3), "...");
  EXPECT_EQ(truncateStr("abcd", 0), "");
  EXPECT_EQ(truncateStr("abcd", -1), "abcd");
}

TEST_F(WalksTest, FieldReferencesAndErrors) {
  Resource(1);
  Resource(2);
  Resource(3);
  Resource(9);
  FieldLink(1, "f", 2, "x");
  Link(2, "x", 3);
  model::FieldState broken = NewField();
  broken.SetError(R(9));
  Field(1, "broken", broken);

  // With loadFields set, the referred field shows its ID and parent resource but its own reference
  // to 3 is not followed; the plain dump below does follow it.
  Json t = Tree(1, -1, -1, -1, true);
  const Json& ref = t["Fields"]["f"]["FieldRef"];
  EXPECT_EQ(ref["ID"], "NG:0x2/x");
  EXPECT_EQ(ref["ParentResource"]["ID"], "NG:0x2");
  EXPECT_FALSE(ref.contains("ResourceRef"));
  EXPECT_EQ(t["Fields"]["broken"]["Error"]["ID"], "NG:0x9");

  Json plain = Tree(1);
  EXPECT_EQ(plain["Fields"]["f"]["FieldRef"]["ResourceRef"]["ID"], "NG:0x3");
}

// A node is cut when it is already on the path from the root, not when it was merely seen before.
// Loops therefore end, while 6 still appears under both 4 and 5.
TEST_F(WalksTest, CyclesAreCutAndDiamondsRepeated) {
  // 1 -> 2 -> 1, and a diamond 3 -> 4 -> 6, 3 -> 5 -> 6.
  Resource(1);
  Resource(2);
  Link(1, "f", 2);
  Link(2, "g", 1);
  for (uint64_t id : {3, 4, 5, 6}) Resource(id);
  Link(3, "a", 4);
  Link(3, "b", 5);
  Link(4, "c", 6);
  Link(5, "d", 6);
  // Two fields referring to each other, and a field referring to itself.
  Resource(7);
  Resource(8);
  FieldLink(7, "x", 8, "y");
  FieldLink(8, "y", 7, "x");
  FieldLink(7, "self", 7, "self");

  Json cycle = Tree(1);
  const Json& g = cycle["Fields"]["f"]["ResourceRef"]["Fields"]["g"];
  EXPECT_EQ(g["TreeTruncated"], true);
  EXPECT_FALSE(g.contains("ResourceRef"));

  Json diamond = Tree(3);
  EXPECT_EQ(diamond["Fields"]["a"]["ResourceRef"]["Fields"]["c"]["ResourceRef"]["ID"], "NG:0x6");
  EXPECT_EQ(diamond["Fields"]["b"]["ResourceRef"]["Fields"]["d"]["ResourceRef"]["ID"], "NG:0x6");

  // Field loops are cut the same way: 8.y is shown but not followed back to 7.x, and 7.self is
  // marked at once.
  Json fields = Tree(7);
  const Json& y = fields["Fields"]["x"]["FieldRef"];
  EXPECT_EQ(y["ID"], "NG:0x8/y");
  EXPECT_EQ(y["TreeTruncated"], true);
  EXPECT_FALSE(y.contains("FieldRef"));
  EXPECT_EQ(fields["Fields"]["self"]["TreeTruncated"], true);

  Json back = BackTree(1, -1);
  ASSERT_EQ(back["Parents"].size(), 1u);
  EXPECT_EQ(back["Parents"][0]["ID"], "NG:0x2");
  EXPECT_EQ(back["Parents"][0]["TreeTruncated"], true);
  EXPECT_FALSE(back["Parents"][0].contains("Parents"));

  auto paths = Driver(*db_).ResourcePaths(kxctx::Context::Background(), R(1), -1);
  ASSERT_TRUE(paths.has_value());
  const ResourcePathItem* top = paths->Items().at(0);
  ASSERT_EQ(top->Next.size(), 1u);
  EXPECT_EQ(top->Next[0]->ID, R(2));
  EXPECT_TRUE(top->Next[0]->PathTruncated);
  EXPECT_TRUE(top->Next[0]->Next.empty());
}

TEST_F(WalksTest, BackTreesAndPathsFollowReferrers) {
  Resource(1);
  Resource(2);
  Resource(3);
  Resource(4);
  // 3 is linked before 2, yet the checks expect 2 first: referrers come in ID order, not in the
  // order written.
  Link(3, "f", 1);
  Link(2, "f", 1);
  Link(4, "f", 2);

  Json none = BackTree(4, -1);
  EXPECT_FALSE(none.contains("Parents"));
  EXPECT_FALSE(none.contains("TreeTruncated"));

  Json d0 = BackTree(1, 0);
  ASSERT_EQ(d0["Parents"].size(), 2u);
  EXPECT_EQ(d0["Parents"][0]["ID"], "NG:0x2");
  EXPECT_EQ(d0["Parents"][1]["ID"], "NG:0x3");
  EXPECT_EQ(d0["Parents"][0]["TreeTruncated"], true);
  EXPECT_EQ(d0["Parents"][1]["TreeTruncated"], true);

  Driver d(*db_);
  // Depth 0 cuts paths one step earlier than back trees: the starting item itself is marked,
  // whereas the back tree above still lists the direct parents.
  auto p0 = d.ResourcePaths(kxctx::Context::Background(), R(1), 0);
  ASSERT_TRUE(p0.has_value());
  ASSERT_EQ(p0->Items().size(), 1u);
  EXPECT_TRUE(p0->Items()[0]->PathTruncated);
  EXPECT_TRUE(p0->Items()[0]->Next.empty());
  auto p1 = d.ResourcePaths(kxctx::Context::Background(), R(1), 1);
  ASSERT_TRUE(p1.has_value());
  const auto& next = p1->Items()[0]->Next;
  ASSERT_EQ(next.size(), 2u);
  // 3 is marked although nothing refers to it, so a mark at the depth limit does not prove that
  // more referrers exist.
  EXPECT_TRUE(next[0]->PathTruncated && next[1]->PathTruncated);
  EXPECT_EQ(next[0]->Type, kNodeType);

  // Two fields of one resource referring to 1: handed over twice.
  Link(3, "g", 1);
  Commit();
  std::vector<ResourceID> found;
  d.ResourceReferencesFullScan(R(1)).Walk([&](const ResourceID& id, const kxerr::Error& err) {
    EXPECT_FALSE(err);
    found.push_back(id);
    return true;
  });
  // The scan yields an entry for each referring field, so 3 comes twice, for f and g.
  EXPECT_EQ(found, (std::vector<ResourceID>{R(2), R(3), R(3)}));
}

TEST_F(WalksTest, StatesAndInfosShowRecordFields) {
  Resource(1, db::Bytes{'x'});
  Resource(2);
  Link(1, "f", 2);
  Commit();
  Driver d(*db_);
  // Depth 0 leaves f unfollowed but still gives its State and Info. The limit of 10 drops data
  // from the records although it is one byte long; the second dump shows that -1 keeps it in
  // State.
  auto t = d.DumpTree(kxctx::Context::Background(), R(1), 0, -1, true, true, 10, false);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  Json j = Json::parse(t->JSON());
  EXPECT_EQ(j["State"]["resourceStateBody"]["kind"], "Structural");
  EXPECT_EQ(j["State"]["resourceStateBody"]["rType"]["name"], "t");
  EXPECT_EQ(j["State"]["resourceStateBody"]["createdTime"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j["State"].contains("data"));
  EXPECT_FALSE(j["Info"].contains("data"));
  EXPECT_EQ(j["Info"]["resourceID"], "NG:0x1");
  const Json& f = j["Fields"]["f"];
  EXPECT_EQ(f["State"]["reference"]["resource"], "NG:0x2");
  EXPECT_EQ(f["State"]["fieldType"], "Input");
  EXPECT_EQ(f["Info"]["fieldID"]["name"], "f");

  auto raw = d.DumpTree(kxctx::Context::Background(), R(1), 0, -1, true, false, -1, false);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(Json::parse(raw->JSON())["State"]["data"], "x");
}

TEST_F(WalksTest, MissingRootNamesEveryLevel) {
  Commit();
  Driver d(*db_);
  auto t = d.DumpTree(kxctx::Context::Background(), R(5), -1, -1, false, false, -1, false);
  ASSERT_FALSE(t.has_value());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(t.error().Text().rfind("failed to build resource tree: failed to get resource state: ", 0), 0u);
  EXPECT_TRUE(kxerr::Is(t.error(), db::ErrKeyNotFound));
  // The longer prefix shows that the back tree gets its root by building a resource tree, whose
  // messages end up nested inside its own.
  auto b = d.DumpBackTree(kxctx::Context::Background(), R(5), -1, -1, false, -1);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text().rfind("failed to build resource tree: failed to get resource tree: failed to build "
                                   "resource tree: failed to get resource state: ",
                                   0),
            0u);
}

// Depth equals the number of resources here, so a walk that recursed for each resource would nest
// 100000 calls.
TEST_F(WalksTest, ChainOf100000Resources) {
  constexpr uint64_t kDepth = 100000;
  for (uint64_t i = 1; i <= kDepth; ++i) {
    Resource(i);
    // The target i + 1 is stored only on the next turn, but everything is committed together after
    // the loop. The last resource gets no link, which ends the chain.
    if (i < kDepth) Link(i, "next", i + 1);
  }
  Commit();
  Driver d(*db_);
  {
    auto t = d.DumpTree(kxctx::Context::Background(), R(1), -1, -1, false, false, -1, false);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    // node points into t and must not outlive it. No resource has more than one field, so index 0
    // follows the whole chain; depth starts at 1 to count the root.
    const TreeResource* node = &t->Root();
    uint64_t depth = 1;
    while (!node->Fields.empty() && node->Fields[0].second->ResourceRef) {
      node = node->Fields[0].second->ResourceRef;
      ++depth;
    }
    EXPECT_EQ(depth, kDepth);
    std::string json = t->JSON();
    EXPECT_EQ(json.rfind("{\"ID\":\"NG:0x1\"", 0), 0u);
    // IDs are printed in hexadecimal and 100000 is 0x186A0, so finding it shows that the output
    // reaches the last resource.
    EXPECT_NE(json.find("\"ID\":\"NG:0x186A0\""), std::string::npos);
  }
  auto paths = d.ResourcePaths(kxctx::Context::Background(), R(kDepth), -1);
  ASSERT_TRUE(paths.has_value()) << paths.error().Text();
  const ResourcePathItem* item = paths->Items().at(0);
  uint64_t depth = 1;
  while (!item->Next.empty()) {
    item = item->Next[0];
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(item->ID, R(1));
}

}  // namespace
}  // namespace orvane::modeldb
