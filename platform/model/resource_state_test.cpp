/*
 * Checks the binary record, text form, equality and storage of ResourceState and its key.
 * FullState sets most optional parts through the mutators, and its result serves as the common
 * sample: compared with bytes built by hand in Out, decoded back, cut short, printed and stored in
 * a database. Expected layouts are written as literal numbers, so a change of field order or width
 * shows up as a failed comparison even if encoder and decoder still agree with each other. Tests
 * that print times run under a fixture that pins the process time zone and restores it afterwards.
 */
#include "platform/model/resource_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/model/state_test_support.h"
#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;
using testing::Ms;

// Big-endian appenders for the expected bytes of a layout.
struct Out {
  Bytes b;
  Out& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Writes the low width bytes of v, highest first: be(0x0204, 2) shifts by 8 and then by 0,
  // giving 02 04. The width must stay within 8, since a shift by 64 or more is undefined for a
  // 64-bit value.
  Out& be(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Out& str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Out& fill(uint8_t v, size_t n) {
    b.insert(b.end(), n, v);
    return *this;
  }
};

// Builds a 16-byte ID whose middle 14 bytes are zero, because the braces zero the array first.
// Distinct first and last bytes make a reversed or shifted ID visible in the expected bytes.
CanonicalID StateCID(uint8_t first, uint8_t last) {
  CanonicalID::Array a{};
  a[0] = first;
  a[15] = last;
  return CanonicalID(a);
}

// Encodes in 4 bytes, a length byte and one character for each of the two parts; the sizes
// expected below count on that.
const ResourceType kType("t", "1");

// Joins the first two encoded bytes, high byte first, so 02 04 becomes 0x0204. A record too short
// to hold them yields 0xFFFF, which equals none of the expected flag words, so the comparison
// fails without reading past the end.
uint16_t FlagsOf(const ResourceState& s) {
  Bytes b = Encode(s);
  return b.size() < 2 ? 0xFFFF : static_cast<uint16_t>(b[0] << 8 | b[1]);
}

TEST(ResourceStateTest, FlagWordAndSizes) {
  ResourceState child = NewChildResourceState(kType, Ms(1000), FieldID("out", ResourceID(7)));
  ResourceState deleted = NewStructuralResourceState(kType, std::nullopt, Ms(1000));
  deleted.SetDeleted(Ms(2000));
  struct Case {
    const char* name;
    ResourceState s;
    uint16_t flags;
    size_t size;
  };
  // The base of 110 bytes is 2 for flags, 1 for status, 1 for features, 4 for the type, 8 for the
  // creation time, 32 for the two IDs and 62 for the counters. Data adds a 4-byte length plus its
  // bytes, so two bytes give 116 and present but empty data gives 114. A deletion time adds 8. The
  // parent adds 8 for its ID, 2 for the name length and 3 for "out".
  const Case cases[] = {
      {"structural without data", NewStructuralResourceState(kType, std::nullopt, Ms(1)), 0x0000,
       110},
      {"root locks both", NewRootResourceState(kType, std::nullopt, Ms(1)), 0x0006, 110},
      {"root with data", NewRootResourceState(kType, Bytes{1, 2}, Ms(1)), 0x0106, 116},
      {"present empty data", NewRootResourceState(kType, Bytes{}, Ms(1)), 0x0106, 114},
      {"deleted", deleted, 0x0001, 118},
      {"child", child, 0x0204, 110 + 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FlagsOf(c.s), c.flags);
    // Size() is compared both with the literal and with the real encoding, as callers allocate
    // their buffers from it.
    EXPECT_EQ(c.s.Size(), c.size);
    EXPECT_EQ(Encode(c.s).size(), c.size);
  }
  // Dropping the parent must clear bit 0x0200 and remove its 13 bytes, while the outputs lock,
  // 0x0004, stays. The table above holds its own copy of the child, taken before this change.
  child.StopBeingChild();
  EXPECT_EQ(FlagsOf(child), 0x0004);
  EXPECT_EQ(child.Size(), 110u);
}

// A state with every optional part, against the layout written out by hand.
ResourceState FullState() {
  ResourceState s =
      NewStructuralResourceState(ResourceType("ab", "v9"), Bytes{0xDE, 0xAD}, Ms(0x1122));
  s.LockInputs();
  // These four counters reach 2 while the other field counters stay at 1, so a swap between the
  // two groups changes the encoded bytes. Each increment returns a result that tests true on
  // failure.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(s.IncrementNumberOfInputFields());
    EXPECT_FALSE(s.IncrementNumberOfInputFieldsAssigned());
    EXPECT_FALSE(s.IncrementNumberOfInputsWithTId());
    EXPECT_FALSE(s.IncrementNumberOfInputsWithCId());
  }
  EXPECT_FALSE(s.IncrementNumberOfInputFieldsSet());
  EXPECT_FALSE(s.IncrementNumberOfInputFieldsBroken());
  EXPECT_FALSE(s.IncrementNumberOfInputFieldsResolved());
  EXPECT_FALSE(s.IncrementNumberOfInputFieldsFinal());
  s.Touch();
  s.IncrementInputFieldsTIdModCount(kxlog::Nop(), ResourceID(1));
  // Called twice so that this count, 2, differs from the TID count and the touch count, both 1.
  s.IncrementInputFieldsCIdModCount();
  s.IncrementInputFieldsCIdModCount();
  EXPECT_FALSE(s.IncrementNumberOfOutputFields());
  EXPECT_FALSE(s.IncrementNumberOfOutputFieldsSet());
  EXPECT_FALSE(s.IncrementNumberOfOutputFieldsBroken());
  EXPECT_FALSE(s.IncrementNumberOfOutputFieldsResolved());
  EXPECT_FALSE(s.IncrementNumberOfServiceFields());
  EXPECT_FALSE(s.IncrementNumberOfServiceFieldsSet());
  EXPECT_FALSE(s.IncrementNumberOfServiceFieldsBroken());
  EXPECT_FALSE(s.IncrementNumberOfServiceFieldsResolved());
  // The first byte 0x01 sets this ID apart from the canonical one, whose first byte is 0; the text
  // form shows it as the prefix "Res:".
  s.SetTopologicalID(TopologicalID(StateCID(0x01, 0x0B).Raw()));
  s.SetCanonicalId(StateCID(0x00, 0x0C));
  s.SetStatusDuplicate(ResourceID(0x55));
  s.SetHasOriginalListeners();
  s.SetDeleted(Ms(0x3344));
  return s;
}

TEST(ResourceStateTest, RecordLayoutByteForByte) {
  ResourceState s = FullState();
  ResourceState child = NewChildResourceState(kType, Ms(5), FieldID("pf", ResourceID(9)));

  Out want;
  // The bits add up to 0x011B. Bit 0x0004 is missing because FullState leaves its outputs
  // unlocked.
  want.be(0x0001 | 0x0002 | 0x0008 | 0x0010 | 0x0100,
          2);           // deleted, inputs locked, listeners, original, data
  want.u8(3).u8(0x1F);  // Duplicate, structural features
  want.u8(2).str("ab").u8(2).str("v9");
  want.be(0x55, 8);                    // original
  want.be(0x1122, 8).be(0x3344, 8);    // created, deleted
  want.fill(0, 15).u8(0x0C);           // CID
  want.u8(0x01).fill(0, 14).u8(0x0B);  // TID
  // Input counters, four bytes each: fields and assigned fields come first, then four counters at
  // 1, then the two counts of inputs with a TID or a CID.
  for (uint32_t c : {2, 2, 1, 1, 1, 1, 2, 2}) want.be(c, 4);
  // Two-byte values that hold the touch count and the two modification counts; the 2 at the end is
  // the CID one.
  want.be(1, 2).be(1, 2).be(2, 2);
  // Output counters take four bytes each, while the service counters after them take two.
  for (int i = 0; i < 4; ++i) want.be(1, 4);
  for (int i = 0; i < 4; ++i) want.be(1, 2);
  // Data comes last, behind a four-byte length.
  want.be(2, 4).u8(0xDE).u8(0xAD);
  EXPECT_EQ(Encode(s), want.b);

  Bytes c = Encode(child);
  // The parent block sits between the type and the creation time.
  Out parent;
  parent.be(0x0204, 2).u8(1).u8(0x1F).u8(1).str("t").u8(1).str("1").be(9, 8).be(2, 2).str("pf").be(
      5, 8);
  // Stops the test here if the record is too short, since the next line would otherwise build a
  // range past its end.
  ASSERT_GE(c.size(), parent.b.size());
  EXPECT_EQ(Bytes(c.begin(), c.begin() + parent.b.size()), parent.b);
}

TEST(ResourceStateTest, RoundTripKeepsEveryPart) {
  ResourceState emptyData = NewRootResourceState(kType, Bytes{}, Ms(7));
  ResourceState errMark;
  Bytes withMark = Encode(NewValueResourceState(kType, std::nullopt, StateCID(0, 1), Ms(7)));
  // Sets bit 0x0080, the error mark, in the low byte of the flag word. It adds no bytes, so the
  // rest of the record stays valid.
  withMark[1] |= 0x80;
  ASSERT_FALSE(errMark.UnmarshalBinary(withMark));
  const ResourceState cases[] = {
      FullState(),
      NewChildResourceState(kType, Ms(5), FieldID("pf", ResourceID(9))),
      NewRootResourceState(kType, std::nullopt, Ms(7)),
      emptyData,
      errMark,
      NewServiceResourceState(ResourceType(std::string(255, 'n'), std::string(255, 'v')),
                              Bytes(3000, 7), Ms(9)),
  };
  for (const ResourceState& s : cases) {
    SCOPED_TRACE(s.String());
    ResourceState got;
    ASSERT_FALSE(got.UnmarshalBinary(Encode(s)));
    EXPECT_TRUE(got.Equals(s));
    // Presence of data needs its own check, as Equals treats absent and empty data alike.
    // Comparing the encodings again below covers the same gap.
    EXPECT_EQ(got.HasData(), s.HasData());
    EXPECT_EQ(got.Body(), s.Body());
    EXPECT_EQ(Encode(got), Encode(s));
  }
  // A walk over records decodes into one state again and again: each record
  // clears what the one before had and it lacks. Forwards and backwards, so
  // that every optional part is both gained and lost.
  ResourceState reused;
  const size_t n = std::size(cases);
  for (size_t i = 0; i < 2 * n; ++i) {
    // Goes up the table and back down: with 6 cases, i = 5 and i = 6 both pick index 5, and i = 11
    // picks index 0.
    const ResourceState& s = cases[i < n ? i : 2 * n - 1 - i];
    SCOPED_TRACE(s.String());
    ASSERT_FALSE(reused.UnmarshalBinary(Encode(s)));
    EXPECT_TRUE(reused.Equals(s));
    EXPECT_EQ(reused.HasData(), s.HasData());
    EXPECT_EQ(Encode(reused), Encode(s));
  }
  EXPECT_TRUE(errMark.HasErrorMark());
  ResourceState empty;
  ASSERT_FALSE(empty.UnmarshalBinary(Encode(emptyData)));
  ASSERT_TRUE(empty.HasData());
  EXPECT_TRUE(empty.Data()->empty());
  // Unknown flag bits are ignored.
  Bytes extra = Encode(NewRootResourceState(kType, std::nullopt, Ms(7)));
  // Adds 0x8400 here and 0x0060 on the next line, bits that no record in these tests sets.
  extra[0] |= 0x84;
  extra[1] |= 0x60;
  ResourceState got;
  ASSERT_FALSE(got.UnmarshalBinary(extra));
  EXPECT_TRUE(got.Equals(NewRootResourceState(kType, std::nullopt, Ms(7))));
}

TEST(ResourceStateTest, EqualsAndClone) {
  ResourceState absentData = NewRootResourceState(kType, std::nullopt, Ms(7));
  ResourceState emptyData = NewRootResourceState(kType, Bytes{}, Ms(7));
  EXPECT_TRUE(absentData.Equals(emptyData));
  // Two absent states are equal, but an absent one differs from a present one whichever side it
  // stands on.
  EXPECT_TRUE(ResourceState().Equals(ResourceState()));
  EXPECT_FALSE(ResourceState().Equals(absentData));
  EXPECT_FALSE(absentData.Equals(ResourceState()));
  EXPECT_TRUE(ResourceState().Clone().IsAbsent());

  ResourceState s = NewStructuralResourceState(kType, Bytes{1, 2, 3}, Ms(7));
  ResourceState c = s.Clone();
  EXPECT_TRUE(c.Equals(s));
  // Both sides hold the bytes 1, 2, 3, so this tests identity, not content: the clone has its own
  // buffer.
  EXPECT_NE(c.Data(), s.Data());
  // A change to the clone must not reach the state it came from.
  ASSERT_FALSE(c.IncrementNumberOfOutputFields());
  EXPECT_FALSE(s.Equals(c));
  ResourceState d = NewRootResourceState(kType, Bytes{1}, Ms(7));
  ResourceState e = NewRootResourceState(kType, Bytes{2}, Ms(7));
  EXPECT_FALSE(d.Equals(e));
  // Checked through HasData, because Equals would not notice a clone that turned empty data into
  // absent data.
  EXPECT_TRUE(emptyData.Clone().HasData());
}

TEST(ResourceStateTest, TruncatedOrCorruptRecordsFail) {
  const Bytes full = Encode(FullState());
  // Every cut of a record with every optional part but the parent, and of
  // one with a parent, whose name's length is read from the record.
  const Bytes child = Encode(NewChildResourceState(kType, Ms(5), FieldID("pf", ResourceID(9))));
  for (const Bytes* record : {&full, &child}) {
    // Runs from the empty input up to one byte short of the whole record. Whichever field the cut
    // falls in, the error must still match ErrSmallBuffer through its wrapping and carry the outer
    // prefix.
    for (size_t n = 0; n < record->size(); ++n) {
      SCOPED_TRACE(n);
      ResourceState s;
      Bytes cut(record->begin(), record->begin() + static_cast<ptrdiff_t>(n));
      kxerr::Error err = s.UnmarshalBinary(cut);
      ASSERT_TRUE(err);
      EXPECT_TRUE(kxerr::Is(err, db::ErrSmallBuffer));
      EXPECT_TRUE(err.Text().starts_with("can't deserialize 'ResourceState' type: "));
    }
  }
  // A cut in the counters fails in the codec of the counter it cuts, as when
  // they are read one by one; the fields before keep what they read.
  const size_t countersEnd = full.size() - (4 + 2);
  const size_t countersBegin = countersEnd - (8 * 4 + 3 * 2 + 4 * 4 + 4 * 2);
  struct Cut {
    size_t n;
    const char* codec;
  };
  // The first cut, at 69, leaves three of the four bytes of the first counter; the second, at 127,
  // leaves one of the two bytes of the last.
  for (const Cut& c : {Cut{countersBegin + 3, "UInt32"}, Cut{countersEnd - 1, "UInt16"}}) {
    SCOPED_TRACE(c.n);
    ResourceState s;
    kxerr::Error err =
        s.UnmarshalBinary(Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(c.n)));
    EXPECT_EQ(err.Text(),
              std::string("can't deserialize 'ResourceState' type: can't deserialize '") + c.codec +
                  "' type: a buffer is too small");
    // The topological ID ends right where the counters begin, so it was read before the failure. A
    // failed decode can thus leave the state partly filled.
    EXPECT_EQ(s.TopologicalID(), FullState().TopologicalID());
  }
  // A data length far beyond the record.
  Bytes corrupt = full;
  // Offset 128, where the data length starts; the loop turns it into 0xFFFFFFFF while two bytes
  // follow.
  size_t lenAt = full.size() - 2 - 4;
  for (size_t i = 0; i < 4; ++i) corrupt[lenAt + i] = 0xFF;
  ResourceState s;
  EXPECT_TRUE(kxerr::Is(s.UnmarshalBinary(corrupt), db::ErrSmallBuffer));
  // A type name length beyond the record.
  Bytes badType = Encode(NewRootResourceState(kType, std::nullopt, Ms(1)));
  // Offset 4 follows two flag bytes, status and features, and holds the length of the type name.
  // It now claims 255 bytes in a record of 110.
  badType[4] = 0xFF;
  EXPECT_TRUE(s.UnmarshalBinary(badType));
}

TEST(ResourceStateTest, EncodingFailures) {
  ResourceState s = NewRootResourceState(kType, Bytes{1, 2, 3}, Ms(1));
  // One byte less than needed. The message names no inner codec, unlike the one for a record cut
  // in its counters.
  Bytes buf(s.Size() - 1);
  db::MarshalResult r = s.MarshalTo(buf);
  EXPECT_TRUE(kxerr::Is(r.err, db::ErrSmallBuffer));
  EXPECT_EQ(r.err.Text(), "can't serialize 'ResourceState' type: a buffer is too small");

  // The name length is a single byte, so 256 is the first length that does not fit; the round trip
  // test covers 255.
  ResourceState longType =
      NewRootResourceState(ResourceType(std::string(256, 'x'), "1"), std::nullopt, Ms(1));
  Bytes big(longType.Size());
  r = longType.MarshalTo(big);
  EXPECT_TRUE(kxerr::Is(r.err, db::ErrStringTooLong));
  EXPECT_TRUE(r.err.Text().starts_with("can't serialize 'ResourceState' type: "));

  ResourceState longParent =
      NewChildResourceState(kType, Ms(1), FieldID(std::string(65536, 'p'), ResourceID(1)));
  // The parent name has a two-byte length, which ends at 65535. The spare room keeps a short
  // buffer from being the cause of the failure.
  Bytes big2(longParent.Size() + 65536);
  EXPECT_TRUE(longParent.MarshalTo(big2).err);
}

// Text forms show times in the local zone; the tests fix it.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copies the value, because the pointer from getenv may stop being valid once setenv changes
    // the variable.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new zone; TearDown needs the same call after it restores the
    // variable.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, so that TearDown removes the variable instead of setting it to an
  // empty string.
  std::optional<std::string> saved_;
};

using ResourceStateTextTest = LocalZone;

TEST_F(ResourceStateTextTest, TextForms) {
  // 2021-03-04 05:06:07.089 UTC
  const int64_t created = 1614834367089;
  // Shows the short form: counters at zero are left out apart from count, and so are the data and
  // the deletion time when absent.
  ResourceState root = NewRootResourceState(ResourceType("r", "2"), std::nullopt, Ms(created));
  EXPECT_EQ(root.String(),
            "kind=Root,features=[Metadata,!GC,Fields,!IO,!Dedup],rType=r:2,dedupStatus=Original,"
            "Inputs=(Locked,count=0),Outputs=(Locked,count=0),Error=f,cidModCount=0,tidModCount=0,"
            "nTouches=0,"
            "TID=NotSet,CID=NotSet,created=2021-03-04 05:06:07.089");

  ResourceState s = FullState();
  // The times are 0x1122 = 4386 ms and 0x3344 = 13124 ms after the epoch. The first TID byte
  // appears as "Res:" and its digits print as 00, which leaves 30 zeros before 0B. Service
  // counters do not appear in the text.
  std::string want =
      "kind=Structural,features=[Metadata,GC,Fields,IO,Dedup],rType=ab:v9,dedupStatus=Duplicate,"
      "orig=NG:0x55,"
      "Inputs=(Locked,count=2,assigned=2,broken=1,resolved=1,ready=1,set=1,CID=2,TID=2),"
      "Outputs=(Unlocked,count=1,broken=1,resolved=1,set=1),Error=f,cidModCount=2,tidModCount=1,"
      "nTouches=1,"
      "TID=Res:" +
      std::string(30, '0') + "0B,CID=" + std::string(30, '0') +
      "0C,data=dead,created=1970-01-01 00:00:04.386,deleted=1970-01-01 00:00:13.124";
  EXPECT_EQ(s.String(), want);

  ResourceState child = NewChildResourceState(kType, Ms(created), FieldID("pf", ResourceID(9)));
  child.SetStatusError();
  EXPECT_NE(child.String().find(",rType=t:1,parent=NG:0x9/pf,Inputs=(Unlocked,count=0),"),
            std::string::npos);
  EXPECT_NE(child.String().find("),Error=t,"), std::string::npos);

  // Of 2000 data bytes the text shows the first 1024, as 2048 hex digits. The substring starts 6
  // characters after the match, past ",data=", and ends at the next comma.
  ResourceState big = NewRootResourceState(kType, Bytes(2000, 0xAB), Ms(created));
  std::string text = big.String();
  size_t at = text.find(",data=");
  ASSERT_NE(at, std::string::npos);
  std::string hex;
  for (int i = 0; i < 1024; ++i) hex += "ab";
  EXPECT_EQ(text.substr(at + 6, text.find(',', at + 1) - at - 6), hex);
  EXPECT_EQ(ResourceState().String(), "nil");
}

TEST(ResourceStateTest, TimesAreCutToMilliseconds) {
  // This is 1500.999999 ms, so cutting gives 1500 where rounding would give 1501. Equality right
  // after creation shows that the cut happens in memory, not just in the encoding.
  db::Time fine(db::Time::Point(std::chrono::nanoseconds(1500999999)));
  ResourceState s = NewStructuralResourceState(kType, std::nullopt, fine);
  EXPECT_EQ(s.CreatedTime(), Ms(1500));
  s.SetDeleted(fine);
  EXPECT_EQ(s.DeletedTime(), Ms(1500));
  ResourceState got;
  ASSERT_FALSE(got.UnmarshalBinary(Encode(s)));
  EXPECT_EQ(got.CreatedTime(), Ms(1500));
  // The deletion time is overwritten; an absent state stays absent.
  s.SetDeleted(Ms(9000));
  EXPECT_EQ(s.DeletedTime(), Ms(9000));
  ResourceState absent;
  // Setting a deletion time on an absent state does nothing, rather than bringing it into being.
  absent.SetDeleted(Ms(1));
  EXPECT_TRUE(absent.IsAbsent());
}

TEST(ResourceStateTest, TouchWraps) {
  ResourceState s = NewRootResourceState(kType, std::nullopt, Ms(1));
  // Fills the 16-bit touch count to its maximum; the next touch wraps to 0 instead of failing or
  // staying at 65535.
  for (int i = 0; i < 65535; ++i) s.Touch();
  EXPECT_EQ(s.Body().numberOfTouches, 65535);
  s.Touch();
  EXPECT_EQ(s.Body().numberOfTouches, 0);
}

TEST(ResourceStateTest, KeyForm) {
  // The top bit of the ID selects the prefix "RG" in the text and is left out of the number, hence
  // 0x1; IDs without it print as "NG". The encoded key keeps the bit: two bytes of table, then the
  // whole ID in eight bytes, high byte first.
  ResourceStateKey k(ResourceID(0x8000000000000001ULL));
  EXPECT_EQ(Encode(k), (Bytes{0x01, 0x01, 0x80, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(k.String(), "ResourceStateKey|RG:0x1");
  ResourceStateKey got;
  ASSERT_FALSE(got.UnmarshalBinary(Encode(k)));
  EXPECT_EQ(got.ResourceID(), k.ResourceID());
  Bytes other = Encode(k);
  // Changes the table from 0x0101 to 0x0201, which the decoder must refuse instead of reading the
  // ID of another table's key.
  other[0] = 0x02;
  kxerr::Error err = got.UnmarshalBinary(other);
  EXPECT_EQ(err.Text(),
            "can't deserialize 'ResourceStateKey' type: wrong table '0x201', expected '0x101'");
  // A key takes 10 bytes, so this is one too few.
  Bytes small(9);
  EXPECT_TRUE(kxerr::Is(k.MarshalTo(small).err, db::ErrSmallBuffer));
}

using ResourceStateStoreTest = db::rocksdrv::testing::DBTest;

TEST_F(ResourceStateStoreTest, StoredUnderItsKeyAndReadBack) {
  ResourceState s = FullState();
  ResourceState empty = NewRootResourceState(kType, Bytes{}, Ms(3));
  {
    auto tx = Tx();
    ASSERT_FALSE(tx->SetValue(ResourceStateKey(ResourceID(5)), s));
    ASSERT_FALSE(tx->SetValue(ResourceStateKey(ResourceID(6)), empty));
    // The write is committed before the second transaction opens, so the reads below go through
    // the database and not through pending writes.
    ASSERT_FALSE(tx->Commit());
  }
  auto tx = Tx(false);
  ResourceState got;
  ASSERT_FALSE(tx->GetValue(ResourceStateKey(ResourceID(5)),
                            [&](db::ByteView v) { return got.UnmarshalBinary(v); }));
  EXPECT_TRUE(got.Equals(s));
  // Builds the key from table and number instead of ResourceStateKey, which proves that both lead
  // to the same record. The raw bytes must equal the plain encoding, and empty data must still
  // count as present after storage.
  auto raw = tx->GetValueCopy(db::TableKey(TableResourceState, db::UInt64(6)));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, Encode(empty));
  ResourceState gotEmpty;
  ASSERT_FALSE(gotEmpty.UnmarshalBinary(*raw));
  EXPECT_TRUE(gotEmpty.HasData());
  tx->Discard();
}

}  // namespace
}  // namespace orvane::model
