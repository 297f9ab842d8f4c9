/*
 * Checks the text, JSON and binary forms of the identifier types and the values they refuse.
 * Expected strings are written as literals, so a change of letter case or of error wording shows
 * up here. Refusals come in two ways: functions that return an error are checked through its text,
 * while broken preconditions are checked by passing the call as a lambda to FaultText. The tests
 * share no state and can run in any order.
 */
#include "qxapi/qxapi/ids.h"

#include <gtest/gtest.h>

#include <thread>

#include "qxapi/qxapi/test_support.h"
#include "qxapiproto/base_types.pb.h"

namespace orvane::qxapi {
namespace {

using testing::FaultText;

TEST(ResourceIDTest, TextForms) {
  struct Case {
    uint64_t v;
    std::string text;
    std::string path;
  };
  // The rows set the local and root flags separately, together and not at all. String shows the
  // flags in its prefix, while PathString leaves them out, so 26 and a local root 26 both give
  // 0x1A there. Plain 0 reads NotSet, but the local flag with number 0 still gets a prefix.
  const Case cases[] = {
      {0, "NotSet", "0x0"},
      {resourceIDLocalMask, "NL:0x0", "0x0"},
      {26, "NG:0x1A", "0x1A"},
      {newLocalRootID(3).Uint64(), "RL:0x3", "0x3"},
      {newLocalRootID(26).Uint64(), "RL:0x1A", "0x1A"},
      {resourceIDRootMask | 0xABC, "RG:0xABC", "0xABC"},
      {newLocalID(resourceIDIDMask).Uint64(), "NL:0x3FFFFFFFFFFFFFFF", "0x3FFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ResourceID(c.v).String(), c.text);
    EXPECT_EQ(ResourceID(c.v).PathString(), c.path);
  }
}

TEST(ResourceIDTest, ZeroIsRefusedWhereAnAnswerMustNameAResource) {
  auto id = NewResourceID(0);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "resource ID '0x0' can't be equal to zero");
  EXPECT_EQ(NewResourceID(5)->Uint64(), 5u);
}

TEST(ResourceIDTest, LocalIdentifiersKeepTheirBounds) {
  // The largest number is the mask itself, 2^62 - 1. It fills all the number bits, so these checks
  // show that it does not spill into the root flag.
  ResourceID top = newLocalID(resourceIDIDMask);
  EXPECT_TRUE(top.IsLocal());
  EXPECT_FALSE(top.IsRoot());
  EXPECT_EQ(top.ID(), resourceIDIDMask);
  ResourceID root = newLocalRootID(1);
  EXPECT_TRUE(root.IsLocal() && root.IsRoot());
  EXPECT_EQ(root.ID(), 1u);

  // The mask plus one, 2^62, no longer fits in the number bits and would run into the flags, so it
  // must fault.
  EXPECT_EQ(FaultText([] { (void)newLocalID(resourceIDIDMask + 1); }),
            "id 4611686018427387904 should be less than 4611686018427387903");
  EXPECT_EQ(FaultText([] { (void)newLocalRootID(0); }), "id should be more than 0");
}

TEST(FieldIDTest, MadeOnlyForAResource) {
  EXPECT_EQ(FaultText([] { (void)NewFieldID(ResourceID(), "in"); }),
            "assertion error: Resource ID can't be zero, name: \"in\"");
  EXPECT_EQ(FaultText([] { (void)ResourceID().FieldID("in"); }),
            "attempt to create field ID from empty resource ID");
  // The prefix and the name are joined before the resource is checked, which is why the text
  // quotes p/x.
  EXPECT_EQ(FaultText([] { (void)ResourceID().FieldIDWithPrefix("p", "x"); }),
            "assertion error: Resource ID can't be zero, name: \"p/x\"");

  FieldID f = ResourceID(26).FieldIDWithPrefix("out", "x");
  EXPECT_EQ(f.String(), "NG:0x1A/out/x");
  EXPECT_TRUE(f.HasPrefix("out"));
  // A prefix matches whole path segments: the name is out/x, so "ou" is no prefix of it.
  EXPECT_FALSE(f.HasPrefix("ou"));
  EXPECT_EQ(f.TrimPrefix("out").Name, "x");
  EXPECT_EQ(f.AddPrefix("a").Name, "a/out/x");
  EXPECT_TRUE(f.IsEqual(NewFieldID(ResourceID(26), "out/x")));
  EXPECT_FALSE(f.IsEqual(NewFieldID(ResourceID(27), "out/x")));
}

TEST(FieldIDTest, EmptinessAndReferences) {
  // Only the resource decides whether a field id is empty; a reference looks
  // at both parts.
  FieldID unnamed{"", ResourceID(5)};
  FieldID orphan{"x", ResourceID()};
  EXPECT_FALSE(unnamed.IsEmpty());
  EXPECT_TRUE(orphan.IsEmpty());

  // The orphan has a name but no resource. Its reference still counts as a field reference because
  // the name alone is enough for that.
  EXPECT_TRUE(orphan.Ref().IsFieldRef());
  EXPECT_FALSE(orphan.Ref().IsEmpty());
  EXPECT_FALSE(orphan.Ref().IsResourceRef());
  Reference r = ResourceID(7).Ref();
  EXPECT_TRUE(r.IsResourceRef());
  EXPECT_FALSE(r.IsFieldRef());
  EXPECT_TRUE(Reference{}.IsEmpty());
  static_assert(Referable<ResourceID> && Referable<FieldID>);
}

TEST(FieldNameTest, Prefixes) {
  struct Case {
    std::string name, prefix, want;
  };
  // TrimPrefix drops the first segment, with its slash, when it equals the prefix or the prefix is
  // "*". A name without a slash stays whole, even when it equals the prefix, as in the last row.
  const Case trim[] = {
      {"a/b/c", "a", "b/c"}, {"a/b/c", "*", "b/c"}, {"a/b/c", "b", "a/b/c"}, {"abc", "*", "abc"},
      {"/x", "", "x"},       {"x", "", "x"},        {"ab/c", "a", "ab/c"},   {"a", "a", "a"},
  };
  for (const Case& c : trim) {
    SCOPED_TRACE(c.name + " - " + c.prefix);
    EXPECT_EQ(TrimPrefix(c.name, c.prefix), c.want);
  }
  EXPECT_EQ(TrimPrefixAndSuffix("out/x.json", "out", ".json"), "x");
  EXPECT_EQ(TrimPrefixAndSuffix("x.json", "out", ".json"), "x");
  // Here "*" is not a wildcard: the segment "a" stays and just the suffix goes, unlike in
  // TrimPrefix above.
  EXPECT_EQ(TrimPrefixAndSuffix("a/x.json", "*", ".json"), "a/x");
}

TEST(FieldTypeTest, TextAndJSONForms) {
  struct Case {
    int32_t v;
    std::string text, json;
  };
  const Case cases[] = {
      {0, "INVALID", "\"Invalid\""},
      {1, "INPUT", "\"Input\""},
      {2, "OUTPUT", "\"Output\""},
      {3, "DYNAMIC", "\"Dynamic\""},
      {4, "ONE_TIME_WRITABLE", "\"One_time_writable\""},
      {5, "MULTIPLE_TIMES_WRITABLE", "\"Multiple_times_writable\""},
      {6, "SERVICE", "\"Service\""},
      {7, "", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(FieldType(c.v).String(), c.text);
    EXPECT_EQ(FieldType(c.v).MarshalJSON(), c.json);
    // The unknown value 7 is written as an empty name, which UnmarshalJSON refuses, so it has no
    // way back to check.
    if (c.text.empty()) continue;
    FieldType back;
    ASSERT_FALSE(back.UnmarshalJSON(c.json));
    EXPECT_EQ(back.Value(), c.v);
  }
}

TEST(FieldTypeTest, ReadingJSON) {
  struct Case {
    std::string json;
    int32_t want;     // when err is empty
    std::string err;  // the text, or a part of the JSON reader's text
  };
  const Case cases[] = {
      {"\"output\"", 2, ""},
      {"\"INPUT\"", 1, ""},
      {"\"one_time_writable\"", 4, ""},
      {"\"Unknown\"", 0, "unknown field type Unknown"},
      {"\"\"", 0, "unknown field type "},
      {"null", 0, "unknown field type "},
      {"5", 0, "type must be string"},
      {"\"Inp", 0, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Starts from a value that no row expects, so a successful read must have changed it and a
    // failed read can be seen to have left it alone.
    FieldType t = FieldTypeService;
    kxerr::Error err = t.UnmarshalJSON(c.json);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(t.Value(), c.want);
      continue;
    }
    ASSERT_TRUE(err);
    // Texts of the field type itself are compared whole. A search for a part would let "unknown
    // field type " also match a text with some name after it.
    if (c.err.starts_with("unknown")) {
      EXPECT_EQ(err.Text(), c.err);
    } else {
      EXPECT_NE(err.Text().find(c.err), std::string_view::npos) << err.Text();
    }
    EXPECT_EQ(t, FieldTypeService) << "a failed read keeps the value";
  }
}

TEST(TxIDTest, StringWaitsForTheServerNumber) {
  TxID id(1);
  // The copy is made before the number is set, so the test passes only if copies share the state
  // that SetGlobal fills in.
  TxID copy = id;
  std::string text;
  std::jthread reader([&] { text = copy.String(); });
  id.SetGlobal(0x2A);
  // The join must come before text is read, since the reader thread writes it. Whether String
  // starts before or after SetGlobal does not matter to the result.
  reader.join();
  EXPECT_EQ(text, "0x2A");
  EXPECT_EQ(id.String(), "0x2A");
}

TEST(TxIDTest, ComparesLocalNumbersOnly) {
  EXPECT_TRUE(TxID(3).IsEqual(TxID(3)));
  EXPECT_FALSE(TxID(3).IsEqual(TxID(4)));
  EXPECT_EQ(FaultText([] { (void)TxID(0).IsEqual(TxID(1)); }),
            "assertion error: attempt to compare empty transaction IDs");
}

TEST(SmallValuesTest, LeaseAndCanonicalIdentities) {
  EXPECT_TRUE(NewLeaseID(std::string(16, 'x')));
  EXPECT_EQ(NewLeaseID(std::string(15, 'x')).error().Text(), "lease ID must be 16 bytes long");

  auto none = NewCanonicalID(std::string(16, '\0'));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, CanonicalID());
  EXPECT_EQ(none->ToBinary(), "");
  EXPECT_EQ(NewCanonicalID("")->ToBinary(), "");

  // One non-zero byte, in the last place, is enough for the binary form to keep all 16 bytes,
  // leading zeros included.
  std::string raw(16, '\0');
  raw[15] = 7;
  EXPECT_EQ(NewCanonicalID(raw)->ToBinary(), raw);

  auto bad = NewCanonicalID(std::string(15, 'x'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Text(),
      "convert to CanonicalID: can't create new Hash128Value. Slice's len: 15, expected len: 16");
}

TEST(SmallValuesTest, KindsTypesAndFilters) {
  EXPECT_EQ(ResourceKindInvalid.String(), "Invalid");
  EXPECT_EQ(ResourceKindStructural.String(), "Structural");
  EXPECT_EQ(ResourceKindValue.String(), "Value");
  EXPECT_EQ(ResourceKind(3).String(), "ResourceKind(3)");
  // The kind is a signed 8-bit number, so 200 wraps to 200 - 256 = -56, and an unknown kind is
  // shown by that number.
  EXPECT_EQ(ResourceKind(static_cast<int8_t>(200)).String(), "ResourceKind(-56)");

  ResourceType t{"json/object", "1"};
  EXPECT_EQ(t.String(), "json/object:1");
  auto wire = t.ToProto();
  EXPECT_EQ(wire.name(), "json/object");
  EXPECT_EQ(wire.version(), "1");
  EXPECT_EQ(ResourceTypeFromAPI(&wire), t);
  EXPECT_EQ(ResourceTypeFromAPI(nullptr), ResourceType{});

  EXPECT_EQ(t.Filter().String(), "json/object:1");
  EXPECT_TRUE(t.Filter().ResourceID().IsEmpty());
  // A filter holds a type or an ID and its text follows the one that is set; the other part stays
  // empty.
  ResourceFilter byID = ResourceID(26).Filter();
  EXPECT_EQ(byID.String(), "NG:0x1A");
  EXPECT_EQ(byID.ResourceType(), ResourceType{});
}

}  // namespace
}  // namespace orvane::qxapi
