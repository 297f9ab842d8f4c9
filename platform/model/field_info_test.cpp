/*
 * Pins the stored bytes, text forms and change rules of FieldInfo and FieldChange, and the results
 * of HeldResources and CalculateOutputFieldTopologicalInfo. Info builds the samples that the first
 * four tests encode, print or compare; the last two tests build their states through the setters.
 * The expected layout is written out as literal bytes, so a changed record format fails here even
 * when encoding and decoding still agree with each other.
 */
#include "platform/model/field_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/model/field_state.h"
#include "platform/model/resource_state.h"
#include "platform/model/state_test_support.h"
#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;
using testing::Ms;

// Builds the info of output field "ab" on resource 3, with child and final set, so its flags start
// at 0x12. A zero value gives status Empty, and a zero deleted leaves the deletion time unset.
FieldInfo Info(uint64_t value, uint64_t error = 0, int64_t deleted = 0, int64_t cacheMs = 0) {
  return NewFieldInfo(FieldID("ab", ResourceID(3)), FieldTypeOutput, StructuralCoreFeatures,
                      ResourceID(value), value ? ValueStatusResolved : ValueStatusEmpty, true, true,
                      Ms(0x10), deleted ? Ms(deleted) : db::Time(), ResourceID(error),
                      std::chrono::milliseconds(cacheMs));
}

TEST(FieldInfoTest, LayoutAndOptionalParts) {
  Bytes b = Encode(Info(7));
  ASSERT_EQ(b.size(), 32u);  // 30 + name
  // Flags 0x12 are IsChild 0x02 plus IsFinal 0x10. The owner's ID 3 follows with its low byte
  // last, then the name length, the name and the type; the creation time 0x10 ends the record.
  Bytes want = {0x12, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 'a', 'b', 2, 0, 0,
                0,    0, 0, 0, 0, 7, 0, 2, 0, 0, 0, 0,   0,   0, 0, 0x10};
  EXPECT_EQ(b, want);
  struct Case {
    const char* name;
    FieldInfo info;
    uint8_t flag;
    size_t size;
  };
  // Each optional part adds one flag bit and 8 bytes to the 32-byte base: an error gives 0x12 |
  // 0x01 = 0x13 and 40 bytes, and all three parts give 0x1F and 32 + 24 = 56.
  const Case cases[] = {
      {"error", Info(7, 9), 0x13, 40},
      {"deleted", Info(7, 0, 0x20), 0x16, 40},
      {"cached", Info(7, 0, 0, 1500), 0x1A, 40},
      {"all", Info(7, 9, 0x20, 1), 0x1F, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes e = Encode(c.info);
    ASSERT_EQ(e.size(), c.size);
    EXPECT_EQ(e[0], c.flag);
    FieldInfo got;
    ASSERT_FALSE(got.UnmarshalBinary(e));
    // Features are not stored, so they come back as 0 although Info passed StructuralCoreFeatures.
    EXPECT_EQ(got.Features(), ResourceCoreFeatures());
    EXPECT_EQ(Encode(got), e);
    EXPECT_EQ(got.Error(), c.info.Error());
    EXPECT_EQ(got.DeletedTime(), c.info.DeletedTime());
    EXPECT_EQ(got.CachePeriod(), c.info.CachePeriod());
  }
  // The fullest record has 56 bytes, so each shorter prefix, the empty one included, must fail
  // with ErrSmallBuffer as the cause.
  for (size_t n = 0; n < 56; ++n) {
    Bytes all = Encode(Info(7, 9, 0x20, 1));
    FieldInfo got;
    kxerr::Error err = got.UnmarshalBinary(Bytes(all.begin(), all.begin() + n));
    ASSERT_TRUE(err) << n;
    EXPECT_TRUE(kxerr::Is(err, db::ErrSmallBuffer));
    EXPECT_TRUE(err.Text().starts_with("can't deserialize 'FieldInfo' type: ")) << err.Text();
  }
  FieldInfo got;
  EXPECT_EQ(
      got.UnmarshalBinary(Bytes{}).Text(),
      "can't deserialize 'FieldInfo' type: can't deserialize 'UInt8' type: a buffer is too small");
}

TEST(FieldInfoTest, TextForms) {
  EXPECT_EQ(Info(7, 9).String(),
            "FieldInfo:id=NG:0x3/"
            "ab,type=Output,value=NG:0x7(status=\"Resolved\"),isChild=true,isFinal=true,"
            "error=NG:0x9");
  FieldChange c{std::nullopt, Info(0)};
  EXPECT_EQ(c.String(), "FieldChange:old=<nil>,new=" + Info(0).String());
}

TEST(FieldChangeTest, StoredForm) {
  // With both sides absent only the flag byte is stored; a present side follows it as a plain
  // FieldInfo record.
  EXPECT_EQ(Encode(FieldChange{}), Bytes{0x00});
  Bytes onlyNew = Encode(FieldChange{std::nullopt, Info(7)});
  Bytes info = Encode(Info(7));
  ASSERT_EQ(onlyNew.size(), 1 + info.size());
  EXPECT_EQ(onlyNew[0], 0x02);
  EXPECT_EQ(Bytes(onlyNew.begin() + 1, onlyNew.end()), info);

  FieldChange both{Info(7, 1), Info(8, 0, 0x40, 5)};
  Bytes b = Encode(both);
  // Two changes back to back: each ends where its flags say.
  Bytes two = b;
  two.insert(two.end(), onlyNew.begin(), onlyNew.end());
  db::FieldEncoder dec{db::ByteView(two)};
  FieldChange first = UnmarshalFieldChange(dec);
  FieldChange second = UnmarshalFieldChange(dec);
  ASSERT_FALSE(dec.Error());
  EXPECT_EQ(dec.Size(), two.size());
  EXPECT_EQ(Encode(first), b);
  EXPECT_FALSE(second.Old);
  EXPECT_EQ(Encode(*second.New), info);

  FieldChange got;
  kxerr::Error err = got.UnmarshalBinary(Bytes(b.begin(), b.end() - 1));
  EXPECT_TRUE(err.Text().starts_with("can't deserialize 'FieldChange' type: ")) << err.Text();
  EXPECT_TRUE(kxerr::Is(err, db::ErrSmallBuffer));
}

TEST(FieldChangeTest, Classification) {
  struct Case {
    const char* name;
    FieldChange c;
    // created, deleted, value, error, cleared
    std::vector<bool> want;
  };
  // An info deleted by time counts like an absent one for IsCreated and IsDeleted. In "created
  // from deleted" the old value 1 gives no value change, while in "deleted by time" the kept error
  // 4 does give an error change. Cleared is expected only where both sides are undeleted and the
  // new one has neither value nor error.
  const Case cases[] = {
      {"created without error", {std::nullopt, Info(0)}, {1, 0, 0, 0, 0}},
      {"created with value", {std::nullopt, Info(5)}, {1, 0, 1, 0, 0}},
      {"created from deleted", {Info(1, 0, 9), Info(0, 3)}, {1, 0, 0, 1, 0}},
      {"deleted with value", {Info(5), std::nullopt}, {0, 1, 1, 0, 0}},
      {"deleted by time", {Info(0, 4), Info(0, 4, 9)}, {0, 1, 0, 1, 0}},
      {"value cleared", {Info(7), Info(0)}, {0, 0, 1, 0, 1}},
      {"error cleared", {Info(0, 2), Info(0)}, {0, 0, 0, 1, 1}},
      {"value changed", {Info(7), Info(8)}, {0, 0, 1, 0, 0}},
      {"unchanged", {Info(7), Info(7)}, {0, 0, 0, 0, 0}},
      {"both absent", {}, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> got = {c.c.IsCreated(), c.c.IsDeleted(), c.c.IsValueChanged(),
                             c.c.IsErrorChanged(), c.c.IsCleared()};
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(c.c.IsSetChanged(), c.want[2] || c.want[3]);
  }
  EXPECT_EQ(ValueStatusOf(std::nullopt), ValueStatusEmpty);
}

TEST(HeldResourcesTest, Order) {
  FieldState a = NewEmptyFieldState(FieldTypeInput, Ms(1));
  a.AssignResourceRef(ResourceID(9));
  // The value repeats the assigned resource 9, so 9 is listed once, ahead of the error.
  a.SetResolvedValue(ResourceID(9)).SetError(ResourceID(11));
  EXPECT_EQ(HeldResources(a), (std::vector<ResourceID>{ResourceID(9), ResourceID(11)}));
  FieldState f = NewEmptyFieldState(FieldTypeInput, Ms(1));
  f.AssignFieldRef(FieldID("x", ResourceID(12)));
  EXPECT_EQ(HeldResources(f), (std::vector<ResourceID>{ResourceID(12)}));
  // The field reference holds its owner 12, so the error 12 adds nothing and only the value 13 is
  // new.
  f.SetResolvedValue(ResourceID(13)).SetError(ResourceID(12));
  EXPECT_EQ(HeldResources(f), (std::vector<ResourceID>{ResourceID(12), ResourceID(13)}));
  EXPECT_TRUE(HeldResources(FieldState()).empty());
  // The references are still in the state, but a deleted field no longer holds them.
  a.SetDeleted(Ms(2));
  EXPECT_TRUE(HeldResources(a).empty());
}

TEST(OutputTopologyTest, LinksAndErrors) {
  TopologicalID::Array t{};
  t[15] = 1;
  TopologicalID fieldTID(t);
  CanonicalID::Array c{};
  c[15] = 2;
  ResourceState res = NewStructuralResourceState(ResourceType("t", "1"), std::nullopt, Ms(1));
  // Changing byte 0 gives the parent a TID that differs from fieldTID, so a mix-up of the two
  // would show.
  t[0] = 1;
  res.SetTopologicalID(TopologicalID(t));
  ResourceState noTID = NewStructuralResourceState(ResourceType("t", "1"), std::nullopt, Ms(1));

  FieldState input = NewEmptyFieldState(FieldTypeInput, Ms(1));
  EXPECT_EQ(CalculateOutputFieldTopologicalInfo(input, res).error().Text(), "not an output field");

  // Without a TID or AID the field yields no links, and the parent's missing TID is then no error.
  FieldState bare = NewEmptyFieldState(FieldTypeOutput, Ms(1));
  auto r = CalculateOutputFieldTopologicalInfo(bare, noTID);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->parent || r->aid || r->cid || r->assigned);
  auto absent = CalculateOutputFieldTopologicalInfo(FieldState(), ResourceState());
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->parent || absent->aid || absent->cid || absent->assigned);

  FieldState out = NewEmptyFieldState(FieldTypeOutput, Ms(1));
  out.SetTopologicalID(fieldTID);
  EXPECT_EQ(CalculateOutputFieldTopologicalInfo(out, noTID).error().Text(),
            "field's parent resource has no TID");
  EXPECT_EQ(CalculateOutputFieldTopologicalInfo(out, ResourceState()).error().Text(),
            "field's parent resource has no TID");

  out.SetTIDofAssigned(TopologicalID(t));
  // Works only because out already has its TID; SetAlternativeID raises otherwise.
  out.SetAlternativeID(AlternativeID(c));
  out.SetCanonicalID(false, CanonicalID(c));
  r = CalculateOutputFieldTopologicalInfo(out, res);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->parent && r->aid && r->cid && r->assigned);
  EXPECT_EQ(r->parent->ParentResourceTID, res.TopologicalID());
  EXPECT_EQ(r->assigned->AssignedTID, TopologicalID(t));
  EXPECT_EQ(r->aid->FieldAID, AlternativeID(c));
  EXPECT_EQ(r->cid->FieldCID, CanonicalID(c));

  // An AID without TID cannot be made through the setters; a stored record
  // can carry one.
  Bytes stored = Encode(out);
  FieldState decoded;
  ASSERT_FALSE(decoded.UnmarshalBinary(stored));
  // SetTopologicalID writes only its own member, so the decoded AID stays in place without a TID.
  decoded.SetTopologicalID(TopologicalID());
  EXPECT_EQ(CalculateOutputFieldTopologicalInfo(decoded, res).error().Text(),
            "field has alternative ID but no TID");
}

}  // namespace
}  // namespace orvane::model
