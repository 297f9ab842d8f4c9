/*
 * Pins the resource-graph enumerations to literal numbers, texts and error wording, because stored
 * records and engine comparisons depend on them. Table-driven cases run each value through its
 * conversions: bits to kind and text, number to name, JSON both ways, and the one-byte binary
 * form. Along the way they fix where checking happens: decoding a byte accepts any number, while a
 * separate Validate call does the refusing.
 */
#include "platform/model/kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::model {
namespace {

using Bytes = std::vector<uint8_t>;

// The bits are written by hand beside the named constant, so a change in a flag's value or in a
// set's description shows up as a mismatch.
TEST(CoreFeaturesTest, SixSetsDecideTheKind) {
  struct Case {
    uint8_t bits;
    ResourceCoreFeatures named;
    ResourceKind kind;
    std::string text;
  };
  // For example 0x17 is 0x10 + 0x04 + 0x02 + 0x01: Fields, Metadata, Dedup and GC are set and IO
  // (0x08) is clear, hence "!IO". The text lists the flags in its own order, not in bit order.
  const Case cases[] = {
      {0x1F, StructuralCoreFeatures, ResourceKindStructural, "Metadata,GC,Fields,IO,Dedup"},
      {0x07, ValueCoreFeatures, ResourceKindValue, "Metadata,GC,!Fields,!IO,Dedup"},
      {0x14, RootCoreFeatures, ResourceKindRoot, "Metadata,!GC,Fields,!IO,!Dedup"},
      {0x1D, EphemeralCoreFeatures, ResourceKindEphemeral, "Metadata,GC,Fields,IO,!Dedup"},
      {0x15, ServiceCoreFeatures, ResourceKindService, "Metadata,GC,Fields,!IO,!Dedup"},
      {0x17, SingletonCoreFeatures, ResourceKindSingleton, "Metadata,GC,Fields,!IO,Dedup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceCoreFeatures f(c.bits);
    EXPECT_EQ(c.named, f);
    EXPECT_EQ(f.ToResourceKind(), c.kind);
    EXPECT_EQ(f.String(), c.text);
    // An Error is true when it holds a failure, so false means the set was accepted.
    EXPECT_FALSE(f.Validate());
  }
}

TEST(CoreFeaturesTest, OtherSetsAreUnknownAndRefused) {
  // The match must be exact: 0x1E is the structural set without GC, 0x20 sets a bit that has no
  // flag, and 0xFF has all five flags plus three bits beyond them.
  for (uint8_t bits : {0x00, 0x1E, 0x20, 0x01, 0xFF}) {
    SCOPED_TRACE(bits);
    ResourceCoreFeatures f(bits);
    EXPECT_EQ(f.ToResourceKind(), ResourceKindUnknown);
    kxerr::Error err = f.Validate();
    // Callers match the shared error value, although the text differs from set to set.
    EXPECT_TRUE(kxerr::Is(err, ErrWrongResourceFeatureFlags));
    EXPECT_EQ(err.Text(), "this resource feature flags combination is not supported by platform: " + f.String());
  }
  EXPECT_EQ(ResourceCoreFeatures(0).String(), "!Metadata,!GC,!Fields,!IO,!Dedup");
}

TEST(EnumTextTest, NamesAndFallbackForms) {
  struct Case {
    std::string got, want;
  };
  // The numbers 7, 9, 3, 5 and 3 lie past the end of their tables and must print with the type
  // name rather than fail.
  const Case cases[] = {
      {ResourceKindUnknown.String(), "Unknown"},
      {ResourceKindSingleton.String(), "Singleton"},
      {ResourceKind(7).String(), "ResourceKind(7)"},
      {FieldTypeGenericOTW.String(), "GenericOTW"},
      {FieldType(9).String(), "FieldType(9)"},
      {ValueStatusResolved.String(), "Resolved"},
      {ValueStatus(3).String(), "ValueStatus(3)"},
      {resourceStatusDuplicate.String(), "Duplicate"},
      {ResourceStatus(5).String(), "ResourceStatus(5)"},
      {ResourceFilterModeByID.String(), "ByID"},
      {ResourceFilterMode(3).String(), "ResourceFilterMode(3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FieldTypeTest, PredicatesShortNamesAndValidation) {
  struct Case {
    uint8_t v;
    std::string_view short_text;
    bool otw, mtw, io;
  };
  // Service (6) is one-time writable without being an input or output, so IsOTW is wider than
  // IsIO. The numbers 0 and 9 belong to no group.
  const Case cases[] = {
      {0, "U", false, false, false},  {1, "I", true, false, true},   {2, "O", true, false, true},
      {3, "OTW", true, false, false}, {4, "D", false, true, false},  {5, "MTW", false, true, false},
      {6, "S", true, false, false},   {9, "U", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    FieldType t(c.v);
    EXPECT_EQ(t.StringShort(), c.short_text);
    EXPECT_EQ(t.IsOTW(), c.otw);
    EXPECT_EQ(t.IsMTW(), c.mtw);
    EXPECT_EQ(t.IsIO(), c.io);
    // Only the unknown type is refused: numbers past the table pass.
    EXPECT_EQ(static_cast<bool>(t.Validate()), c.v == 0);
  }
  EXPECT_EQ(FieldTypeUnknown.Validate().Text(), "wrong field type: \"Unknown\"");
}

TEST(FieldTypeTest, JSONUsesTheTextNames) {
  EXPECT_EQ(FieldTypeService.MarshalJSON(), "\"Service\"");
  // Encoding a number past the table succeeds, but the resulting text is refused on the way back,
  // as a case below shows.
  EXPECT_EQ(FieldType(9).MarshalJSON(), "\"FieldType(9)\"");

  FieldType t = FieldTypeInput;
  ASSERT_FALSE(t.UnmarshalJSON("\"Service\""));
  EXPECT_EQ(t, FieldTypeService);
  // "Unknown" is a proper name for decoding, even though Validate refuses that type.
  ASSERT_FALSE(t.UnmarshalJSON("\"Unknown\""));
  EXPECT_EQ(t, FieldTypeUnknown);

  struct Case {
    std::string data;
    std::string err;  // prefix of the error text
  };
  // The first two are valid JSON strings that name no type; the last two fail before a name is
  // looked up, so just the start of their error text is compared.
  const Case cases[] = {
      {"\"input\"", "unknown FieldType \"input\""},
      {"\"FieldType(9)\"", "unknown FieldType \"FieldType(9)\""},
      {"3", "failed to unmarshal FieldType: "},
      {"{", "failed to unmarshal FieldType: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // No case names Dynamic, so a decoder that wrote to the value before failing would be caught.
    FieldType keep = FieldTypeDynamic;
    kxerr::Error err = keep.UnmarshalJSON(c.data);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().substr(0, c.err.size()), c.err);
    EXPECT_EQ(keep, FieldTypeDynamic);
  }
}

TEST(EnumBinaryTest, OneByteNotValidatedAndWrappedByType) {
  // 0xFE is outside both enumeration tables and is no valid feature set, yet all three decoders
  // must keep it unchanged.
  Bytes b = {0xFE};
  ResourceKind k;
  FieldType t;
  ResourceCoreFeatures f;
  ASSERT_FALSE(k.UnmarshalBinary(b));
  ASSERT_FALSE(t.UnmarshalBinary(b));
  ASSERT_FALSE(f.UnmarshalBinary(b));
  EXPECT_EQ(k.Value(), 0xFE);
  EXPECT_EQ(t.Value(), 0xFE);
  EXPECT_EQ(f.Bits(), 0xFE);

  // An empty buffer fails in the UInt8 codec. Kinds and field types put their own context in
  // front; feature sets pass an empty context, so the codec's error stands alone.
  Bytes none;
  EXPECT_EQ(k.UnmarshalBinary(none).Text(),
            "can't deserialize 'ResourceKind' type: can't deserialize 'UInt8' type: a buffer is too small");
  EXPECT_EQ(t.UnmarshalBinary(none).Text(),
            "can't deserialize 'FieldType' type: can't deserialize 'UInt8' type: a buffer is too small");
  EXPECT_EQ(f.UnmarshalBinary(none).Text(), "can't deserialize 'UInt8' type: a buffer is too small");
  EXPECT_EQ(FieldTypeOutput.MarshalTo(none).err.Text(),
            "can't serialize 'FieldType' type: can't serialize 'UInt8' type: a buffer is too small");
  EXPECT_EQ(ValueCoreFeatures.MarshalTo(none).err.Text(), "can't serialize 'UInt8' type: a buffer is too small");

  Bytes out(1);
  ASSERT_FALSE(ResourceKindService.MarshalTo(out).err);
  EXPECT_EQ(out[0], 5);
}

}  // namespace
}  // namespace orvane::model
