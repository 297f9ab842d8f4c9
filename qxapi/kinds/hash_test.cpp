/*
 * Checks the Hash value type: its printed, JSON, Base64 and byte forms, what JSON it accepts, and
 * the fault raised for a value that is not hexadecimal. The tests need no server or shared state.
 */
#include "qxapi/kinds/hash.h"

#include <gtest/gtest.h>

#include "qxapi/kinds/helpers.h"
#include "qxapi/qxapi/errors.h"

namespace orvane::kinds {
namespace {

TEST(HashTest, PrintsEncodesAndDecodesItsValue) {
  // A leading zero byte must survive as "00". In Base64 the 16 bits split into 000000, 001111 and
  // 1111 padded with 00, which are A, P and 8, followed by one "=".
  const uint8_t bytes[] = {0x00, 0xff};
  Hash h = NewHash(HashAlgorithm("sha256"), bytes);
  EXPECT_EQ(h.Value(), "00ff");
  EXPECT_EQ(h.String(), R"(hash:"sha256"|"00ff")");
  EXPECT_EQ(h.MarshalJSON().value(), R"({"alg":"sha256","value":"00ff"})");
  EXPECT_EQ(h.ValueBase64(), "AP8=");
  EXPECT_EQ(h.ValueBytes(), (std::vector<uint8_t>{0x00, 0xff}));
  EXPECT_FALSE(h.IsEmpty());
  EXPECT_TRUE(Hash().IsEmpty());
  // Empty members are still written.
  EXPECT_EQ(Hash().MarshalJSON().value(), R"({"alg":"","value":""})");
}

TEST(HashTest, OriginIsTheAlgorithmInUpperCase) {
  EXPECT_EQ(HashAlgorithm("md5").ToOrigin(), "Content/MD5");
  EXPECT_EQ(HashAlgorithm("sha256").ToOrigin(), "Content/SHA256");
}

TEST(HashTest, Decoding) {
  struct Case {
    std::string name;
    std::string json;
    std::string err;  // empty: accepted
    Hash want;
  };
  // Accepted values keep their letter case, so "00FF" is not turned into "00ff". An algorithm
  // without a value is allowed; a value without an algorithm is not.
  const Case cases[] = {
      {"both", R"({"alg":"sha256","value":"00FF"})", "", Hash(HashAlgorithm("sha256"), "00FF")},
      {"keys in any case", R"({"ALG":"md5","Value":"ab"})", "", Hash(HashAlgorithm("md5"), "ab")},
      {"empty object", "{}", "", Hash()},
      {"empty value with an algorithm", R"({"alg":"sha256","value":""})", "",
       Hash(HashAlgorithm("sha256"), "")},
      {"value without algorithm",
       R"({"alg":"","value":"ab"})",
       "hash 'alg' cannot be empty when 'value' is set",
       {}},
      {"value not hexadecimal",
       R"({"alg":"sha256","value":"zz"})",
       "JSON value of Hash.Value is incorrect: hex: invalid byte: U+007A 'z'",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a filled Hash shows both outcomes: a success must replace both members, so
    // "{}" clears them, and a failure must leave "keep" and "00" in place.
    Hash h(HashAlgorithm("keep"), "00");
    auto err = h.UnmarshalJSON(c.json);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(h, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(h, Hash(HashAlgorithm("keep"), "00"));
    }
  }
}

TEST(HashTest, MalformedJsonIsPermanent) {
  Hash h;
  auto err = h.UnmarshalJSON("{\"alg\":");
  ASSERT_TRUE(err);
  EXPECT_TRUE(kxerr::Is(err, qxapi::ErrPermanent));
}

TEST(HashTest, HashInsideARecordKeepsItsForm) {
  // As a map value the Hash must be written by its own JSON form, not as a plain string.
  std::map<std::string, Hash> m{{"k", Hash(HashAlgorithm("sha256"), "00ff")}};
  EXPECT_EQ(marshalJSON(m).value(), R"({"k":{"alg":"sha256","value":"00ff"}})");
}

TEST(HashTest, ValueBytesOfNoHexadecimalIsAFault) {
  // The constructor does not check its text, so this Hash can exist; the bad digits come to light
  // when the bytes are asked for.
  Hash h(HashAlgorithm("sha256"), "zz");
  try {
    (void)h.ValueBytes();
    FAIL() << "no fault";
  } catch (const kxerr::Fault& f) {
    EXPECT_EQ(f.error().Text(),
              R"(cannot decode hash value "zz" from hex: hex: invalid byte: U+007A 'z')");
  }
}

}  // namespace
}  // namespace orvane::kinds
