/*
 * Pins SignSimple to a known HMAC-SHA256 value, then feeds VerifySimple that signature along with
 * altered signatures, data and keys, of which only the unaltered set may pass.
 */
#include "util/kxcrypto/kxcrypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::kxcrypto {
namespace {

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(SignatureTest, KnownValueAndVerification) {
  const std::string data = "The quick brown fox jumps over the lazy dog", key = "key";
  const Signature sig = SignSimple(B(data), B(key));
  // The published HMAC-SHA256 test value for this text and key.
  const Signature want{0xf7, 0xbc, 0x83, 0xf4, 0x30, 0x53, 0x84, 0x24, 0xb1, 0x32, 0x98,
                       0xe6, 0xaa, 0x6f, 0xb1, 0x43, 0xef, 0x4d, 0x59, 0xa1, 0x49, 0x46,
                       0x17, 0x59, 0x97, 0x47, 0x9d, 0xbc, 0x2d, 0x1a, 0x3c, 0xd8};
  EXPECT_EQ(sig, want);

  const std::vector<uint8_t> good(sig.begin(), sig.end());
  std::vector<uint8_t> flipped = good;
  // Flips one bit in the last byte, so a comparison that stopped early would wrongly accept it.
  flipped[31] ^= 1;
  // The 32 correct bytes followed by a zero: a matching prefix must not be enough, so the length
  // has to be checked as well.
  std::vector<uint8_t> longer(33, 0);
  std::copy(good.begin(), good.end(), longer.begin());
  struct Case {
    const char* name;
    std::string data, key;
    std::vector<uint8_t> sig;
    bool want;
  } cases[] = {
      {"matching", data, key, good, true},
      {"one byte shorter", data, key, std::vector<uint8_t>(good.begin(), good.end() - 1), false},
      {"one byte longer", data, key, longer, false},
      {"last byte differs", data, key, flipped, false},
      {"other data", data + ".", key, good, false},
      {"other key", data, "kex", good, false},
      {"empty signature", data, key, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifySimple(B(c.data), B(c.key), c.sig), c.want);
  }
}

}  // namespace
}  // namespace orvane::kxcrypto
