/*
 * Checks the 16-byte hash value and the hash state it is cut from, through their public functions
 * alone. The value tests build their inputs as byte vectors, turn them into values with
 * NewHash128ValueFromBytes, and compare text, bytes, order and set membership. The state tests
 * take their expected digests from OpenSSL or a known SHA-256 vector, and a state whose writes
 * fail drives the error path. No test depends on another or on a run order.
 */
#include "util/kxhash/kxhash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <map>
#include <unordered_set>

namespace orvane::kxhash {
namespace {

// Bytes count up from 0xA0, so each position differs and a swapped or shifted copy shows: Seq(16)
// ends in 0xAF.
std::vector<uint8_t> Seq(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(0xA0 + i);
  return v;
}

TEST(Hash128ValueTest, FromBytesAndTextForms) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::string want_text;  // or the error
    bool want_err;
  } cases[] = {
      {"empty is unset", {}, "NotSet", false},
      {"sixteen bytes", Seq(16), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", false},
      {"only the last byte",
       [] {
         std::vector<uint8_t> v(16);
         v[15] = 1;
         return v;
       }(),
       "00000000000000000000000000000001", false},
      {"fifteen bytes", Seq(15), "can't create new Hash128Value. Slice's len: 15, expected len: 16",
       true},
      {"seventeen bytes", Seq(17),
       "can't create new Hash128Value. Slice's len: 17, expected len: 16", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = NewHash128ValueFromBytes(c.in);
    if (c.want_err) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Text(), c.want_text);
      continue;
    }
    ASSERT_TRUE(h);
    EXPECT_EQ(h->String(), c.want_text);
    EXPECT_EQ(fmt::format("{}", *h), c.want_text);
    // Holds because no row has sixteen zero bytes; such a row would be non-empty yet unset.
    EXPECT_EQ(h->IsSet(), !c.in.empty());
    if (!c.in.empty()) {
      EXPECT_EQ(h->Bytes(), c.in);
    }
  }
  EXPECT_FALSE(EmptyHash128.IsSet());
}

TEST(Hash128ValueTest, MarshalRoundTrip) {
  const Hash128Value h = *NewHash128ValueFromBytes(Seq(16));
  EXPECT_EQ(h.Size(), 16u);
  // The filler 0xEE lies outside Seq(16)'s range a0 to af, so a write past the value would change
  // buf[16].
  std::vector<uint8_t> buf(20, 0xEE);
  EXPECT_EQ(h.MarshalTo(buf), 16u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 16), Seq(16));
  EXPECT_EQ(buf[16], 0xEE);  // nothing past the value

  Hash128Value back;
  EXPECT_FALSE(back.UnmarshalBinary(buf));  // 20 bytes: the first 16 are taken
  EXPECT_EQ(back, h);

  std::vector<uint8_t> small(15);
  using ::testing::ThrowsMessage;
  EXPECT_THAT([&] { (void)h.MarshalTo(small); },
              ThrowsMessage<kxerr::Fault>("can't serialize 'Hash128Value' type: small buffer"));
  EXPECT_THAT([&] { (void)back.UnmarshalBinary(small); },
              ThrowsMessage<kxerr::Fault>("can't deserialize 'Hash128Value' type: small buffer"));
  // The faulting call must leave the earlier value whole, not half overwritten.
  EXPECT_EQ(back, h);
}

TEST(Hash128ValueTest, UsableAsAKey) {
  std::vector<uint8_t> lo(16), hi(16);
  // The two values differ only at opposite ends: comparing from byte 15 down would put b before a.
  lo[15] = 1;
  hi[0] = 1;
  const Hash128Value a = *NewHash128ValueFromBytes(lo), b = *NewHash128ValueFromBytes(hi);
  // Ordered as the stored bytes are: byte 0 first.
  EXPECT_LT(EmptyHash128, a);
  EXPECT_LT(a, b);
  // Listed in reverse, so a coming first shows sorting, not insertion order.
  std::map<Hash128Value, int> m{{b, 2}, {a, 1}};
  EXPECT_EQ(m.begin()->second, 1);
  std::unordered_set<Hash128Value> s{a, b, a};
  EXPECT_EQ(s.size(), 2u);
}

TEST(QxHashTest, Sha256StateAndFirstSixteenBytes) {
  auto h = NewHash();
  EXPECT_EQ(h->Size(), 32);
  EXPECT_EQ(h->BlockSize(), 64);

  uint8_t empty[SHA256_DIGEST_LENGTH];
  SHA256(nullptr, 0, empty);
  EXPECT_EQ(CalculateHash(*h).Bytes(), std::vector<uint8_t>(empty, empty + 16));

  const std::string text = "abc";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(MustWriteToHash(*h, bytes), 3u);
  EXPECT_EQ(CalculateHash(*h).String(), "ba7816bf8f01cfea414140de5dae2223");
  // Sum leaves the state open; the prefix is kept in front.
  const std::vector<uint8_t> sum = h->Sum(std::vector<uint8_t>{0x01});
  // One prefix byte plus the 32 of the full digest; Sum does not cut to 16.
  ASSERT_EQ(sum.size(), 33u);
  EXPECT_EQ(sum[0], 0x01);
  EXPECT_EQ(sum[1], 0xba);
  // The state now covers "abcabc", so its digest must differ from that of "abc".
  EXPECT_EQ(MustWriteToHash(*h, bytes), 3u);
  EXPECT_NE(CalculateHash(*h).String(), "ba7816bf8f01cfea414140de5dae2223");
  h->Reset();
  EXPECT_EQ(CalculateHash(*h).Bytes(), std::vector<uint8_t>(empty, empty + 16));
}

// Write fails on any input, which a real SHA-256 state gives no easy way to provoke.
class BrokenHash : public QxHash {
 public:
  int64_t BlockSize() const override { return 1; }
  void Reset() override {}
  int64_t Size() const override { return 16; }
  std::vector<uint8_t> Sum(std::span<const uint8_t>) const override { return {}; }
  kx::Result<size_t> Write(std::span<const uint8_t>) override {
    return kx::Err(kxerr::New("disk on fire"));
  }
};

TEST(QxHashTest, MustWriteToHashLogsThenFaults) {
  BrokenHash h;
  const std::string fault = "failed to calculate hash: disk on fire";
  ::testing::internal::CaptureStderr();
  EXPECT_THAT([&] { (void)MustWriteToHash(h, std::vector<uint8_t>{1}); },
              ::testing::ThrowsMessage<kxerr::Fault>(fault));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD HH:MM:SS " then the message.
  ASSERT_EQ(logged.size(), 20 + fault.size() + 1);
  EXPECT_EQ(logged.substr(20), fault + "\n");
  EXPECT_EQ(logged[4], '/');
  // Ten characters of date and a space put the hour at 11 and 12, its colon at 13.
  EXPECT_EQ(logged[13], ':');
}

}  // namespace
}  // namespace orvane::kxhash
