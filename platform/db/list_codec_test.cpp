/*
 * Pins the stored bytes of the list and map codecs and checks that the decoders read them back.
 * EventID, String8, Raw16 and UInt8 serve as elements; the Read helpers decode one element and
 * leave any failure pending in the decoder, where the list and map loops look for it. Encoding
 * tests compare exact bytes, sizes and error texts, while decoding tests also check how far the
 * decoder advanced. Buffers prefilled with 0xAB show that a refused encoding wrote nothing.
 */
#include "platform/db/list_codec.h"

#include <gtest/gtest.h>

#include "platform/db/test_bytes.h"

#include <map>

namespace orvane::db {
namespace {

using testing::B;

// The shape of a transaction event identifier: 8 then 4 bytes.
struct EventID {
  uint64_t tx = 0;
  uint32_t index = 0;
  // Must equal what MarshalTo writes, 8 + 4 bytes, because the list sums these sizes to check its
  // buffer before encoding.
  size_t Size() const { return 12; }
  MarshalResult MarshalTo(MutableBytes buf) const {
    FieldEncoder enc(buf);
    enc.MarshalField(UInt64(tx));
    enc.MarshalField(UInt32(index));
    return {enc.Size(), enc.Error()};
  }
  friend bool operator==(const EventID&, const EventID&) = default;
};

// Reads the fields in the order MarshalTo writes them. It does not check for errors itself:
// UnmarshalSlice tests the decoder after each element and drops the one that failed.
EventID ReadEventID(FieldEncoder& dec) {
  UInt64 tx;
  UInt32 index;
  dec.UnmarshalField(tx);
  dec.UnmarshalField(index);
  return {tx.value, index.value};
}

UInt8 ReadUInt8(FieldEncoder& dec) {
  UInt8 v;
  dec.UnmarshalField(v);
  return v;
}

// The key type needs a hash to be used in an unordered_map; this one hashes the string it holds.
struct StringHash {
  size_t operator()(const String8& s) const { return std::hash<std::string>()(s.value); }
};
using Payload = std::unordered_map<String8, Raw16, StringHash>;

TEST(ListCodecTest, EmptyAndAbsentEncodeAsCountsOfZero) {
  std::vector<UInt8> none;
  EXPECT_EQ(*MarshalField(Slice16<UInt8>(none)), B({0, 0}));
  EXPECT_EQ(*MarshalField(Slice32<UInt8>(none)), B({0, 0, 0, 0}));
  // A default-built map codec holds no container at all, while the next line owns an empty one;
  // both must give a zero count.
  EXPECT_EQ(*MarshalField(Map8<String8, Raw16, Payload>()), B({0}));
  EXPECT_EQ(*MarshalField(Map32<String8, Raw16, Payload>(Payload{})), B({0, 0, 0, 0}));

  Bytes zero = B({0, 0, 0, 0});
  FieldEncoder dec(zero);
  EXPECT_TRUE(UnmarshalSlice32<UInt8>(dec, ReadUInt8).empty());
  EXPECT_FALSE(dec.Error());
  // Only the 4 count bytes are consumed; with a count of 0 the element reader is never called.
  EXPECT_EQ(dec.Size(), 4u);
}

TEST(ListCodecTest, ListRoundTripsInOrderAtItsExactSize) {
  // The second event has a different value in every byte, so a swapped or misplaced byte would
  // show.
  std::vector<EventID> events = {{1, 2}, {0x0102030405060708, 0x0A0B0C0D}};
  Slice32<EventID> s(events);
  // 4 count bytes plus two events of 12 bytes.
  EXPECT_EQ(s.Size(), 28u);
  Bytes enc = *MarshalField(s);
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 4), B({0, 0, 0, 2}));
  EXPECT_EQ(Bytes(enc.begin() + 4, enc.begin() + 16), B({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}));
  // The decoder must stop after two elements and leave this byte unread: 28 of 29 bytes are
  // consumed.
  enc.push_back(0x77);  // the next field
  FieldEncoder dec(enc);
  EXPECT_EQ(UnmarshalSlice32<EventID>(dec, ReadEventID), events);
  EXPECT_FALSE(dec.Error());
  EXPECT_EQ(dec.Size(), 28u);
}

TEST(ListCodecTest, LimitsAndShortBuffers) {
  // The largest count that fits 2 bytes: 2 + 65535 gives 65537 bytes, and the count is stored as
  // 0xFF 0xFF.
  std::vector<UInt8> max16(65535, UInt8(1));
  Bytes enc = *MarshalField(Slice16<UInt8>(max16));
  EXPECT_EQ(enc.size(), 65537u);
  EXPECT_EQ(enc[0], 0xFF);

  std::vector<UInt8> over16(65536, UInt8(1));
  // Larger than the 65538 bytes the list would take, so the count limit alone can cause the
  // failure.
  Bytes big(70000, 0xAB);
  MarshalResult r = Slice16<UInt8>(over16).MarshalTo(big);
  EXPECT_EQ(r.err, ErrSliceTooLong) << "bare";
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(big, Bytes(70000, 0xAB));

  std::vector<UInt8> two = {UInt8(1), UInt8(2)};
  // One byte short of the 4 + 2 needed. The count alone would fit, yet nothing may be written,
  // because the size is checked first.
  Bytes shortBuf(5, 0xAB);
  r = Slice32<UInt8>(two).MarshalTo(shortBuf);
  EXPECT_TRUE(kxerr::Is(r.err, ErrSmallBuffer));
  EXPECT_EQ(r.err.Text(), "can't serialize 'Slice32' type: a buffer is too small");
  EXPECT_EQ(shortBuf, Bytes(5, 0xAB));

  Payload p;
  // The keys "0" to "254" are distinct, which makes exactly 255 entries, the most a 1-byte count
  // can hold.
  for (int i = 0; i < 255; ++i) p.emplace(String8(std::to_string(i)), Raw16());
  Map8<String8, Raw16, Payload> m8(p);
  EXPECT_FALSE(m8.Validate());
  EXPECT_EQ((*MarshalField(m8))[0], 0xFF);
  // m8 refers to p and does not copy it, so it sees this 256th entry without being rebuilt.
  p.emplace(String8("255"), Raw16());
  EXPECT_EQ(m8.Validate(), ErrMapTooManyKeys);
  Bytes mbuf(m8.Size());
  EXPECT_EQ(m8.MarshalTo(mbuf).err, ErrMapTooManyKeys);
  Bytes one(1);
  using PayloadMap32 = Map32<String8, Raw16, Payload>;
  // The same 256 entries are within the limit of a 4-byte count, so here the 1-byte buffer is what
  // fails.
  EXPECT_EQ(PayloadMap32(p).MarshalTo(one).err.Text(), "can't serialize 'Map32' type: a buffer is too small");
}

TEST(ListCodecTest, ElementErrorIsReturnedUnchangedAfterTheBytesBeforeIt) {
  // The second string is one character longer than a 1-byte length can express, so its own codec
  // rejects it after the first was written.
  std::vector<String8> items = {String8("ab"), String8(std::string(256, 'x'))};
  Slice16<String8> s(items);
  Bytes buf(s.Size() + 10);
  MarshalResult r = s.MarshalTo(buf);
  EXPECT_EQ(r.err.Text(), "can't serialize 'String8' type: string is too long");
  // 2 count bytes, then 3 bytes for "ab" with its length.
  EXPECT_EQ(r.n, 5u);
}

TEST(ListCodecTest, ShortOrCorruptCountsFailWithoutAllocatingTheirSize) {
  struct Case {
    const char* name;
    Bytes data;
  };
  // As a list, the first case runs out at its third element. As a map, it reads the pair 7, 8 and
  // fails on the next key; the second case reads 1, 2, then key 3 without a value.
  const Case cases[] = {
      {"count 3, two elements", B({0, 0, 0, 3, 7, 8})},
      {"count 2^32-1 in a short record", B({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldEncoder dec(c.data);
    std::vector<UInt8> got = UnmarshalSlice32<UInt8>(dec, ReadUInt8);
    EXPECT_TRUE(kxerr::Is(dec.Error(), ErrSmallBuffer));
    // The reservation is the smaller of the count and the bytes left: 2 in the first case, 3 in
    // the second.
    EXPECT_LE(got.capacity(), c.data.size());

    // A fresh decoder, since the first one has consumed bytes and holds a pending error.
    FieldEncoder mdec(c.data);
    using Small = std::map<uint8_t, uint8_t>;
    // std::map has no reserve, so this takes the branch of UnmarshalMap32 that skips it; the
    // unordered_map below takes the other.
    auto m = UnmarshalMap32<uint8_t, uint8_t, Small>(
        mdec, [](FieldEncoder& d) { return ReadUInt8(d).value; }, [](FieldEncoder& d) { return ReadUInt8(d).value; });
    EXPECT_TRUE(kxerr::Is(mdec.Error(), ErrSmallBuffer));
  }
  Bytes huge = B({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3});
  FieldEncoder dec(huge);
  auto m = UnmarshalMap32<uint8_t, uint8_t, std::unordered_map<uint8_t, uint8_t>>(
      dec, [](FieldEncoder& d) { return ReadUInt8(d).value; }, [](FieldEncoder& d) { return ReadUInt8(d).value; });
  EXPECT_TRUE(kxerr::Is(dec.Error(), ErrSmallBuffer));
  // Room is reserved for 3 entries, the bytes after the count, and not for the 4294967295
  // announced.
  EXPECT_LT(m.bucket_count(), 64u);
}

TEST(ListCodecTest, MapRoundTripsWhateverTheEntryOrder) {
  Payload p;
  // Value lengths run from 0 to 19, so an empty value is covered too.
  for (int i = 0; i < 20; ++i) p.emplace(String8("k" + std::to_string(i)), Raw16(Bytes(i, 'v')));
  Bytes enc = *MarshalField(Map32<String8, Raw16, Payload>(p));
  Payload rebuilt;
  // Inserting in another order may change the iteration order, and with it the encoded bytes. The
  // two encodings are therefore not compared with each other; each is decoded and compared with p.
  for (auto it = p.begin(); it != p.end(); ++it) rebuilt.insert(*it);
  Bytes enc2 = *MarshalField(Map32<String8, Raw16, Payload>(rebuilt));
  for (const Bytes* e : {&enc, &enc2}) {
    FieldEncoder dec(*e);
    Payload got = UnmarshalMap32<String8, Raw16, Payload>(
        dec,
        [](FieldEncoder& d) {
          String8 k;
          d.UnmarshalField(k);
          return k;
        },
        [](FieldEncoder& d) {
          Raw16 v;
          d.UnmarshalField(v);
          return v;
        });
    ASSERT_FALSE(dec.Error());
    EXPECT_EQ(got, p);
  }

  // A key read twice keeps the value read last.
  Bytes dup = B({0, 0, 0, 2, 5, 1, 5, 2});
  FieldEncoder dec(dup);
  // Reads the pairs 5, 1 and 5, 2; insert_or_assign replaces the 1, where a plain insert would
  // have kept it.
  auto m = UnmarshalMap32<uint8_t, uint8_t, std::map<uint8_t, uint8_t>>(
      dec, [](FieldEncoder& d) { return ReadUInt8(d).value; }, [](FieldEncoder& d) { return ReadUInt8(d).value; });
  EXPECT_EQ(m, (std::map<uint8_t, uint8_t>{{5, 2}}));
}

TEST(ListCodecTest, OwnedAndReferredListsEncodeAlike) {
  std::vector<UInt8> items = {UInt8(4), UInt8(5)};
  Slice16<UInt8> referred(items);
  Slice16<UInt8> owned(std::vector<UInt8>{UInt8(4), UInt8(5)});
  // Copying an owning codec copies its vector, and the copy then reads its own vector, not the one
  // inside owned.
  Slice16<UInt8> copy = owned;
  EXPECT_EQ(*MarshalField(referred), B({0, 2, 4, 5}));
  EXPECT_EQ(*MarshalField(copy), B({0, 2, 4, 5}));
}

}  // namespace
}  // namespace orvane::db
