/*
 * Checks the stored layout, the order and the texts of the cache keys, then the lease ID and the
 * lease settings. Expected bytes are written out by hand, so a matching mistake in encoder and
 * decoder can't hide in a round trip. Buffers one byte too short, filled with 0xEE where it
 * matters, show that a refused write changes nothing. One test switches the time zone of the
 * process and puts it back at its end.
 */
#include "platform/model/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;
using namespace std::chrono_literals;

// Sets the first and the last byte, so that a TID shifted or cut at either end is noticed. Tid(4)
// prints as 04, then 29 zeros and a 1.
TopologicalID Tid(uint8_t first) {
  detail::Identity16Base::Array a{};
  a[0] = first;
  a[15] = 1;
  return TopologicalID(a);
}

db::Time::Point At(int64_t ms) { return db::Time::Point(std::chrono::milliseconds(ms)); }

TEST(CacheTest, KeysRoundTripBetweenTheTwoTables) {
  CacheByTID entry(db::Time(At(1999)), CacheByTIDKey(Tid(0x04), ResourceID(9)));
  Bytes byTid = Encode(entry.Key());
  // Two bytes of table number, 16 of TID and 8 of resource ID. The last byte is 9 because integers
  // are stored high byte first.
  ASSERT_EQ(byTid.size(), 26u);
  EXPECT_EQ((Bytes{byTid[0], byTid[1], byTid[2]}), (Bytes{0x81, 0x01, 0x04}));
  EXPECT_EQ(byTid[25], 9);
  EXPECT_EQ(entry.Key().String(), "CacheByTIDKey|Field:04" + std::string(29, '0') + "1|NG:0x9");

  CacheByExpirationTimeKey byTime = entry.ToByExpirationTimeKey();
  Bytes k = Encode(byTime);
  ASSERT_EQ(k.size(), 34u);
  // 1999 ms is 0x07CF, stored in eight bytes right after the table number. The TID then starts at
  // byte 10.
  EXPECT_EQ((Bytes(k.begin(), k.begin() + 10)), (Bytes{0x82, 0x01, 0, 0, 0, 0, 0, 0, 0x07, 0xCF}));
  EXPECT_EQ(k[10], 0x04);
  EXPECT_EQ(k[33], 9);

  CacheByExpirationTimeKey back;
  ASSERT_FALSE(back.UnmarshalBinary(k));
  EXPECT_EQ(back.ExpirationTime(), entry.ExpirationTime);
  CacheByTIDKey again = back.ToByTIDKey();
  EXPECT_EQ(Encode(again), byTid);

  CacheByTID read;
  ASSERT_FALSE(read.UnmarshalKey(byTid));
  EXPECT_EQ(read.FieldTID(), entry.FieldTID());
  EXPECT_EQ(read.ResourceID(), entry.ResourceID());

  // The expiration key is longer than the 26 bytes needed, so the table number is what gets it
  // refused.
  EXPECT_EQ(read.UnmarshalKey(k).Text(),
            "can't deserialize 'CacheByTIDKey' type: wrong table '0x8201', expected '0x8101'");
  // Twenty bytes hold the table number, the time and ten bytes of the TID, so the input ends
  // inside a field.
  k.resize(20);
  EXPECT_TRUE(kxerr::Is(back.UnmarshalBinary(k), db::ErrSmallBuffer));
  Bytes small(25, 0xEE);
  EXPECT_EQ(entry.Key().MarshalTo(small).err.Text(), "can't serialize 'CacheByTIDKey' type: a buffer is too small");
  EXPECT_EQ(small, Bytes(25, 0xEE));
  Bytes small33(33);
  EXPECT_EQ(byTime.MarshalTo(small33).err.Text(),
            "can't serialize 'CacheByExpirationTimeKey' type: a buffer is too small");
}

TEST(CacheTest, ExpirationKeysSortByTimeWhateverTheirTIDs) {
  // The earlier key gets the larger TID and the larger resource ID. It can sort first only if the
  // time is compared before them: 1000 and 1001 differ in the last time byte, 0xE8 against 0xE9.
  Bytes early = Encode(CacheByExpirationTimeKey(db::Time(At(1000)), Tid(0xFC), ResourceID(9)));
  Bytes late = Encode(CacheByExpirationTimeKey(db::Time(At(1001)), Tid(0x00), ResourceID(1)));
  EXPECT_LT(early, late);
}

TEST(CacheTest, ValueIsTruncatedToTheMillisecond) {
  // The stored value counts whole milliseconds, so 5.999 ms comes back as 5 ms.
  CacheByTID entry(db::Time(At(5) + 999us), CacheByTIDKey(Tid(4), ResourceID(1)));
  CacheByTID read;
  ASSERT_FALSE(read.UnmarshalValue(Encode(entry.Value())));
  EXPECT_EQ(read.ExpirationTime, db::Time(At(5)));
}

TEST(CacheTest, ExpirationKeyTextShowsTheLocalTime) {
  const char* old = std::getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned. Afterwards the old
  // pointer only tells whether TZ was set at all.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ again by itself, so tzset is called after the change and once
  // more after the restoring below.
  tzset();
  CacheByExpirationTimeKey k(db::Time(At(1500)), Tid(4), ResourceID(2));
  EXPECT_EQ(k.String(),
            "CacheByExpirationTimeKey|1970-01-01 00:00:01.5 +0000 UTC|Field:04" + std::string(29, '0') + "1|NG:0x2");
  // Exactly one day after the epoch: with no fraction, the seconds must be followed by the zone
  // without a point.
  CacheByExpirationTimeKey whole(db::Time(At(86400000)), Tid(4), ResourceID(2));
  EXPECT_NE(whole.String().find("|1970-01-02 00:00:00 +0000 UTC|"), std::string::npos);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LeaseTest, Identifiers) {
  Bytes sixteen;
  for (uint8_t i = 0; i < 16; ++i) sixteen.push_back(i);
  auto id = NewLeaseID(sixteen);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->MarshalCLI(), "LeaseID:000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(LeaseID().MarshalCLI(), "LeaseID:NotSet");
  // No bytes at all, one too few and one too many.
  for (size_t n : {0, 15, 17}) {
    SCOPED_TRACE(n);
    auto bad = NewLeaseID(Bytes(n, 1));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), "lease ID must be 16 bytes long");
  }
  Bytes small(15);
  EXPECT_EQ(id->MarshalTo(small).err.Text(), "can't serialize 'LeaseID' type: a buffer is too small");
  LeaseID back;
  EXPECT_EQ(back.UnmarshalBinary(small).Text(), "can't deserialize 'LeaseID' type: a buffer is too small");
}

TEST(LeaseTest, SettingsLayoutAndDeadline) {
  auto id = NewLeaseID(Bytes(16, 0xAB));
  ASSERT_TRUE(id.has_value());
  LeaseSettings s(*id);
  // The extra 999 microseconds must be gone at once, before anything is encoded.
  s.SetName("ctl").SetDeadline(At(1999) + 999us);
  EXPECT_EQ(s.Deadline(), db::Time(At(1999)));
  Bytes v = Encode(s);
  // 16 bytes of ID, 8 of deadline, 2 of name length and 3 of name. The comparison below starts at
  // byte 16, after the ID.
  ASSERT_EQ(v.size(), 29u);
  EXPECT_EQ(v[0], 0xAB);
  EXPECT_EQ((Bytes(v.begin() + 16, v.end())),
            (Bytes{0, 0, 0, 0, 0, 0, 0x07, 0xCF, 0x00, 0x03, 'c', 't', 'l'}));

  LeaseSettings back;
  ASSERT_FALSE(back.UnmarshalBinary(v));
  EXPECT_EQ(back.ID(), s.ID());
  EXPECT_EQ(back.Deadline(), s.Deadline());
  EXPECT_EQ(back.Name(), "ctl");

  // At the deadline itself the lease is still active; one millisecond later it is not.
  EXPECT_TRUE(s.IsActive(At(1999)));
  EXPECT_FALSE(s.IsExpired(At(1999)));
  EXPECT_TRUE(s.IsExpired(At(2000)));
  EXPECT_FALSE(s.IsActive(At(2000)));

  Bytes small(28, 0xEE);
  db::MarshalResult r = s.MarshalTo(small);
  EXPECT_EQ(r.err.Text(), "can't serialize 'LeaseSettings' type: a buffer is too small");
  EXPECT_EQ(small, Bytes(28, 0xEE));
  LeaseSettings longName;
  // One byte beyond what the two-byte length can express, with a buffer large enough to rule out
  // lack of space.
  longName.SetName(std::string(65536, 'n'));
  Bytes big(70000);
  EXPECT_TRUE(kxerr::Is(longName.MarshalTo(big).err, db::ErrStringTooLong));
  // The stored name length still says three, but two letters remain.
  v.pop_back();
  kxerr::Error err = back.UnmarshalBinary(v);
  EXPECT_TRUE(kxerr::Is(err, db::ErrSmallBuffer));
  EXPECT_EQ(err.Text().substr(0, 40), "can't deserialize 'LeaseSettings' type: ");

  // Read before SetTimeout reads the clock, so the deadline can't be earlier than this time plus
  // ten seconds, cut to the millisecond. That holds as long as the system clock is not set back in
  // between.
  auto before = std::chrono::system_clock::now();
  LeaseSettings timed;
  timed.SetTimeout(10s);
  EXPECT_GE(timed.Deadline().point(), std::chrono::floor<std::chrono::milliseconds>(before + 10s));
  EXPECT_EQ(timed.Deadline().point().time_since_epoch().count() % 1000000, 0);
}

}  // namespace
}  // namespace orvane::model
