/*
 * Checks the four Base64 encodings and the hex functions against tables of inputs and expected
 * texts. The Base64 tests pin the alphabet, padding and error offsets case by case, then send byte
 * strings through Encode and back through Decode with each encoding. Decoders return either bytes
 * or an error, and the tables fold both into one string so that a single comparison covers success
 * and failure.
 */
#include "virla/stdlib/encoding/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::virla::stdlib::encoding {
namespace {

TEST(Base64Test, Encode) {
  struct Case {
    std::string in, padded, raw, url, raw_url;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two places where the
  // standard and URL alphabets differ. Inputs with a NUL byte need the explicit length, or the
  // string would end there. The "a" is joined on separately because a hex escape takes in every
  // hex digit after it, so \xff followed by a would be read as one escape.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "+/+/", "-_-_", "-_-_"},
      {std::string("\0\xfb\xff", 3) + "a", "APv/YQ==", "APv/YQ", "APv_YQ==", "APv_YQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(kStdEncoding.Encode(c.in), c.padded);
    EXPECT_EQ(kRawStdEncoding.Encode(c.in), c.raw);
    EXPECT_EQ(kURLEncoding.Encode(c.in), c.url);
    EXPECT_EQ(kRawURLEncoding.Encode(c.in), c.raw_url);
  }
  // Append must keep what the string already holds: "x" stays in front of the encoded "Zm8=".
  std::string out = "x";
  kStdEncoding.Append(out, "fo");
  EXPECT_EQ(out, "xZm8=");
}

TEST(Base64Test, Decode) {
  struct Case {
    const Base64* enc;
    std::string in;
    std::string want;  // the bytes, or "error: " and the message
  };
  // Line breaks are skipped but still counted in error offsets: in "YWI=\nx" the x is byte 5.
  // Leftover bits in the last character are ignored, so "YR==" gives "a" just as "YQ==" does. An
  // input that stops inside a group of four without padding is reported at the start of that
  // group, 0 for "YWI" and 4 for "YWJjY".
  const Case cases[] = {
      {&kStdEncoding, "", ""},
      {&kStdEncoding, "YWJj", "abc"},
      {&kStdEncoding, "YWI=", "ab"},
      {&kStdEncoding, "YW\nI=", "ab"},
      {&kStdEncoding, "\r\nYW\r\nI=\n\n", "ab"},
      {&kStdEncoding, "YWJ=", "ab"},
      {&kStdEncoding, "YQ==", "a"},
      {&kStdEncoding, "YR==", "a"},
      {&kStdEncoding, "YQ=\n=", "a"},
      {&kStdEncoding, "+/8=", "\xfb\xff"},
      {&kStdEncoding, "YWI", "error: illegal base64 data at input byte 0"},
      {&kStdEncoding, "YWJjY", "error: illegal base64 data at input byte 4"},
      {&kStdEncoding, "YW!j", "error: illegal base64 data at input byte 2"},
      {&kStdEncoding, "YWI=YWJj", "error: illegal base64 data at input byte 4"},
      {&kStdEncoding, "YWI=\nx", "error: illegal base64 data at input byte 5"},
      {&kStdEncoding, "Y===", "error: illegal base64 data at input byte 1"},
      {&kStdEncoding, "YQ=", "error: illegal base64 data at input byte 3"},
      {&kStdEncoding, "YQ=x", "error: illegal base64 data at input byte 2"},
      {&kStdEncoding, "-_8=", "error: illegal base64 data at input byte 0"},
      {&kRawStdEncoding, "YWI", "ab"},
      {&kRawStdEncoding, "YWI=", "error: illegal base64 data at input byte 3"},
      {&kRawStdEncoding, "YWJjY", "error: illegal base64 data at input byte 4"},
      {&kRawStdEncoding, "YW\nJ", "ab"},
      {&kURLEncoding, "-_8=", "\xfb\xff"},
      {&kURLEncoding, "+/8=", "error: illegal base64 data at input byte 0"},
      {&kRawURLEncoding, "-_8", "\xfb\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = c.enc->Decode(c.in);
    EXPECT_EQ(out ? *out : "error: " + out.error().String(), c.want);
  }
  for (const Base64* enc : {&kStdEncoding, &kRawStdEncoding, &kURLEncoding, &kRawURLEncoding}) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Dropping 0 to 4 leading bytes gives lengths 256 down to 252, which leave remainders 1, 0, 2,
    // 1, 0 modulo 3, so every form of the final group is exercised.
    for (size_t n = 0; n < 5; ++n) {
      auto back = enc->Decode(enc->Encode(all.substr(n)));
      // The assertion stops the test before an error result is dereferenced below.
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, all.substr(n));
    }
  }
}

TEST(HexTest, EncodeAndDecode) {
  EXPECT_EQ(HexEncode(std::string("\0\xab", 2)), "00ab");
  EXPECT_EQ(HexEncode(""), "");
  struct Case {
    std::string in, want;
  };
  // Upper case is accepted on input, though the encoder writes lower case. "abz" has both an odd
  // length and a bad digit, and the bad digit wins.
  const Case cases[] = {
      {"", ""},
      {"00AB", std::string("\0\xab", 2)},
      {"00ab", std::string("\0\xab", 2)},
      {"abc", "error: odd length hex string"},
      {"abz", "error: invalid hex byte: U+007A 'z'"},
      {"gg", "error: invalid hex byte: U+0067 'g'"},
      {"0g", "error: invalid hex byte: U+0067 'g'"},
      {"0\n", "error: invalid hex byte: U+000A"},
      {"a\xe9", "error: invalid hex byte: U+00E9 '\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = HexDecode(c.in);
    EXPECT_EQ(out ? *out : "error: " + out.error().String(), c.want);
  }
}

}  // namespace
}  // namespace orvane::virla::stdlib::encoding
