/*
 * Pins the stored bytes and texts of the sixteen-byte identifiers, their link records and their
 * reference counters to literal values. Most identifiers are built by setting just the first and
 * last byte, because the two low bits of the first byte carry the kind of a topological
 * identifier. Expected keys and values are written out as bytes, so a change of table prefix,
 * field order or count width fails here. Misuse of an identifier's kind is expected to raise a
 * fault, while short buffers and wrong tables come back as errors. No state is shared between the
 * tests.
 */
#include "platform/model/identities.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/model/indexes.h"
#include "platform/model/state_test_support.h"
#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;
using testing::ExpectFault;
using Array = detail::Identity16Base::Array;

// The fourteen bytes between stay zero, so a text or key that drops, swaps or truncates bytes
// shows at one end or the other.
Array WithBytes(uint8_t first, uint8_t last) {
  Array a{};
  a[0] = first;
  a[15] = last;
  return a;
}

TEST(IdentityTest, TextForms) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Each full text has 32 digits: for the field case, "10", 29 zeros and "1". For a topological
  // identifier the prefix comes from the two low bits of the first byte, and they are cleared
  // before the digits are written, so 0x03 prints as 00. With 0x01 and a zero last byte nothing is
  // left after clearing, hence "Res:NotSet".
  const Case cases[] = {
      {"unset CID", CanonicalID().String(), "NotSet"},
      {"CID last byte", CanonicalID(WithBytes(0, 0x0A)).String(), std::string(30, '0') + "0A"},
      {"AID upper case", AlternativeID(WithBytes(0xAB, 0xCD)).String(), "AB" + std::string(28, '0') + "CD"},
      {"unset TID", TopologicalID().String(), "NotSet"},
      {"field TID", TopologicalID(WithBytes(0x10, 1)).String(), "Field:10" + std::string(29, '0') + "1"},
      {"both tags read as resource", TopologicalID(WithBytes(0x03, 1)).String(),
       "Res:" + std::string(31, '0') + "1"},
      {"placeholder digits have the tags cleared", TopologicalID(WithBytes(0x02, 1)).String(),
       "Placeholder:" + std::string(31, '0') + "1"},
      {"only the resource tag", TopologicalID(WithBytes(0x01, 0)).String(), "Res:NotSet"},
      {"CLI form", CanonicalID(WithBytes(1, 0)).MarshalCLI(), "01" + std::string(30, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(IdentityTest, TopologicalTagsFromAHash) {
  Array h{};
  // With every bit set, the bytes show exactly which ones the constructors touch: 0xFF becomes
  // 0xFC for a field (both low bits cleared) and 0xFD for a resource (bit 0 set again).
  h.fill(0xFF);
  kxhash::Hash128Value hash(h);
  TopologicalID field = NewFieldTopologicalID(hash);
  TopologicalID res = NewResourceTopologicalID(hash);
  EXPECT_EQ(field.Raw()[0], 0xFC);
  EXPECT_EQ(res.Raw()[0], 0xFD);
  EXPECT_EQ(field.Raw()[15], 0xFF);
  EXPECT_FALSE(field.IsResource());
  EXPECT_TRUE(res.IsResource());
  EXPECT_FALSE(res.IsPlaceholder());
  EXPECT_TRUE(TopologicalID(WithBytes(2, 0)).IsPlaceholder());
  // The hash handed back still includes the tag bits; it is not the hash the identifier was made
  // from.
  EXPECT_EQ(res.Hash().Array(), res.Raw());
}

TEST(IdentityTest, ShortInputIsAnErrorAndChangesNothing) {
  Bytes seventeen(17, 0x11);
  // The odd seventeenth byte must not reach the result: a longer buffer is accepted and its first
  // sixteen bytes are read.
  seventeen[16] = 0x99;
  Bytes fifteen(15, 0x22);
  // Must equal the value decodeAs seeds its identifier with, since the failed decode is compared
  // with it.
  const Array before = WithBytes(7, 7);

  struct Case {
    const char* type;
    std::function<kxerr::Error(db::ByteView, Array&)> decode;
    std::function<db::MarshalResult(db::MutableBytes)> encode;
    std::string read_err, write_err;
  };
  auto decodeAs = [](auto id) {
    return [id](db::ByteView data, Array& out) mutable {
      // The identifier is seeded afresh on each call; otherwise the short decode would start from
      // the 0x11 bytes left by the successful one.
      id = decltype(id)(WithBytes(7, 7));
      kxerr::Error err = id.UnmarshalBinary(data);
      // Copied out after a failure too, so that the caller can see whether the identifier changed.
      out = id.Raw();
      return err;
    };
  };
  auto encodeAs = [](auto id) { return [id](db::MutableBytes b) { return id.MarshalTo(b); }; };
  const Case cases[] = {
      {"CanonicalID", decodeAs(CanonicalID()), encodeAs(CanonicalID(before)),
       "can't deserialize 'CanonicalID' type: can't deserialize 'Hash128Value' type: small buffer",
       "can't serialize 'CanonicalID' type: can't serialize 'Hash128Value' type: small buffer"},
      {"TopologicalID", decodeAs(TopologicalID()), encodeAs(TopologicalID(before)),
       "can't deserialize 'TopologicalID' type: can't deserialize 'Hash128Value' type: small buffer",
       "can't serialize 'TopologicalID' type: can't serialize 'Hash128Value' type: small buffer"},
      {"AlternativeID", decodeAs(AlternativeID()), encodeAs(AlternativeID(before)),
       "can't deserialize 'AlternativeID' type: a buffer is too small",
       "can't serialize 'AlternativeID' type: a buffer is too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Array got;
    ASSERT_FALSE(c.decode(seventeen, got));
    Array elevens;
    elevens.fill(0x11);
    EXPECT_EQ(got, elevens);

    kxerr::Error err = c.decode(fifteen, got);
    EXPECT_EQ(err.Text(), c.read_err);
    EXPECT_TRUE(kxerr::Is(err, db::ErrSmallBuffer));
    EXPECT_EQ(got, before);

    // The 0xEE filling reveals a partial write: a failed encode must report zero bytes and leave
    // all fifteen as they were.
    Bytes out(15, 0xEE);
    db::MarshalResult r = c.encode(out);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Text(), c.write_err);
    EXPECT_EQ(out, Bytes(15, 0xEE));
  }
}

TEST(IdentityTest, LinkKeysCheckTheTagOfTheTID) {
  // 0x04 has both tag bits clear and so is a field; 0x05 differs just in bit 0, which makes it a
  // resource.
  TopologicalID field(WithBytes(0x04, 1));
  TopologicalID res(WithBytes(0x05, 1));
  EXPECT_EQ(Encode(field.ToAlternativeIdKey()).size(), 18u);
  EXPECT_EQ(Encode(field.ToParentKey())[0], 0x42);
  EXPECT_EQ(Encode(res.ToInputsKey())[0], 0x44);
  // The assigned link takes either kind.
  EXPECT_EQ(Encode(FieldTIDtoAssignedTID(res, field).Key())[0], 0x43);

  ExpectFault([&] { (void)res.ToAlternativeIdKey(); }, "illegal argument: field Topological ID is required");
  ExpectFault([&] { (void)res.ToParentKey(); }, "illegal argument: field Topological ID is required");
  // A link built directly from its members goes through the same check when its key is made, not
  // just one obtained from the identifier's methods.
  ExpectFault([&] { (void)FieldTIDtoAID{res, AlternativeID()}.Key(); },
              "illegal argument: field Topological ID is required");
  ExpectFault([&] { (void)field.ToInputsKey(); }, "illegal argument: resource Topological ID is required");
  ExpectFault([&] { (void)TopologicalID().RefCounter(); }, "illegal argument: Topological ID is not set");
}

TEST(IdentityTest, RecordsStoreTheirValues) {
  TopologicalID res(WithBytes(0x01, 2));
  TopologicalID in1(WithBytes(0x04, 3));
  TopologicalID in2(WithBytes(0x08, 4));

  ResourceTIDtoInputTIDs none = res.ToInputsBind({});
  EXPECT_EQ(Encode(none.Value()), (Bytes{0, 0, 0, 0}));
  ResourceTIDtoInputTIDs back = res.ToInputsBind({in1});
  // The record already holds one input, so this proves that decoding replaces the list rather than
  // adding to it.
  ASSERT_FALSE(back.UnmarshalValue(Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(back.Inputs.empty());

  ResourceTIDtoInputTIDs two = res.ToInputsBind({in1, in2});
  Bytes v = Encode(two.Value());
  // A four-byte big-endian count and two identifiers of sixteen bytes: 4 + 2 * 16 = 36. The second
  // one therefore starts at byte 20.
  ASSERT_EQ(v.size(), 36u);
  EXPECT_EQ(v[3], 2);
  EXPECT_EQ(v[4], 0x04);
  EXPECT_EQ(v[20], 0x08);
  ASSERT_FALSE(back.UnmarshalValue(v));
  EXPECT_EQ(back.Inputs, two.Inputs);
  // At 35 bytes the count still promises two identifiers, but the second is one byte short.
  v.pop_back();
  EXPECT_TRUE(kxerr::Is(back.UnmarshalValue(v), db::ErrSmallBuffer));

  FieldAIDtoCID link{AlternativeID(WithBytes(9, 9)), CanonicalID(WithBytes(8, 8))};
  Bytes key = Encode(link.Key());
  EXPECT_EQ(key.size(), 18u);
  EXPECT_EQ(key[0], 0x31);
  EXPECT_EQ(key[1], 0x01);
  // The alternative identifier belongs to the key, so the reader is given it up front and takes
  // just the canonical one from the value.
  FieldAIDtoCID read{link.FieldAID, CanonicalID()};
  ASSERT_FALSE(read.UnmarshalValue(Encode(link.Value())));
  EXPECT_EQ(read.FieldCID, link.FieldCID);

  CanonicalID cid(WithBytes(1, 1));
  ResourceIndex<CanonicalID> index = cid.ToOriginalsIndex();
  // The index is made without a resource, and its key is 18 bytes: a two-byte prefix and the
  // sixteen of the identifier, with no room for a resource's eight.
  EXPECT_EQ(index.ResourceID(), ResourceID());
  EXPECT_EQ(Encode(index.Key()).size(), 18u);
  EXPECT_EQ(Encode(index.Key())[0], 0x21);
}

TEST(IdentityTest, LinkEquality) {
  TopologicalID a(WithBytes(4, 1)), b(WithBytes(4, 2)), p(WithBytes(1, 3));
  FieldTIDtoParentTID ap(a, p), ap2(a, p), bp(b, p);
  FieldTIDtoAssignedTID aa(a, p);
  // Two null links are equal, and a null never equals a real link, whichever side it is on.
  EXPECT_TRUE(TIdToTIdLinkEquals(nullptr, nullptr));
  EXPECT_FALSE(TIdToTIdLinkEquals(nullptr, &ap));
  EXPECT_FALSE(TIdToTIdLinkEquals(&ap, nullptr));
  EXPECT_TRUE(TIdToTIdLinkEquals(&ap, &ap2));
  EXPECT_FALSE(TIdToTIdLinkEquals(&ap, &bp));
  // Only the ends count, not the kind of link.
  EXPECT_TRUE(TIdToTIdLinkEquals(&ap, &aa));
}

TEST(IdentityTest, CounterKeys) {
  AlternativeID aid(WithBytes(0xA0, 1));
  TopologicalID tid(WithBytes(0x01, 2));
  Bytes aidKey = Encode(aid.RefCounter());
  Bytes tidKey = Encode(tid.RefCounter());
  ASSERT_EQ(aidKey.size(), 18u);
  EXPECT_EQ((Bytes{aidKey[0], aidKey[1], aidKey[2]}), (Bytes{0x32, 0x01, 0xA0}));
  // The key keeps the resource tag in its third byte, 0x01, whereas the text below shows that byte
  // as 00 behind "Res:".
  EXPECT_EQ((Bytes{tidKey[0], tidKey[1], tidKey[2]}), (Bytes{0x45, 0x01, 0x01}));
  EXPECT_EQ(aid.RefCounter().String(), "AIDRefCounter|A0" + std::string(29, '0') + "1");
  EXPECT_EQ(tid.RefCounter().String(), "TIDRefCounter|Res:" + std::string(31, '0') + "2");

  TIDRefCounter t;
  ASSERT_FALSE(t.UnmarshalBinary(tidKey));
  EXPECT_EQ(t.TopologicalId(), tid);
  AIDRefCounter a;
  // Both counters' keys are 18 bytes long, so the length cannot tell them apart; the two-byte
  // table prefix has to.
  EXPECT_EQ(a.UnmarshalBinary(tidKey).Text(),
            "can't deserialize 'AIDRefCounter' type: wrong table '0x4501', expected '0x3201'");
  // One byte less than the key needs.
  Bytes small(17);
  EXPECT_EQ(aid.RefCounter().MarshalTo(small).err.Text(),
            "can't serialize 'AIDRefCounter' type: a buffer is too small");
}

}  // namespace
}  // namespace orvane::model
