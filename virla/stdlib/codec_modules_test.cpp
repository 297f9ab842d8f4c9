#include <gtest/gtest.h>

#include <string>

#include "virla/stdlib/testing.h"

namespace orvane::virla::stdlib {
namespace {

TEST(CodecModulesTest, Members) {
  struct Case {
    std::string src;
    std::string want;
  };
  const Case cases[] = {
      {R"(out := [base64.encode("abc"), base64.encode(bytes("ab")), base64.raw_encode("ab")])",
       R"(["YWJj", "YWI=", "YWI"])"},
      {R"(b := hex.decode("fbff"); out := [base64.encode(b), base64.url_encode(b), base64.raw_url_encode(b)])",
       R"(["+/8=", "-_8=", "-_8"])"},
      {R"(d := base64.decode("YW\nI="); out := [is_bytes(d), string(d)])", R"([true, "ab"])"},
      {R"(out := string(base64.decode("YWJ=")))", R"("ab")"},
      {R"(r := base64.decode("YWI"); out := [is_error(r), r.value])",
       R"([true, "illegal base64 data at input byte 0"])"},
      {R"(out := string(base64.raw_decode("YWI")))", R"("ab")"},
      {R"(out := is_error(base64.raw_decode("YWI=")))", "true"},
      {R"(out := string(base64.url_decode("-_8=")) == string(hex.decode("FBFF")))", "true"},
      {R"(out := base64.raw_url_decode("+/8").value)", R"("illegal base64 data at input byte 0")"},
      {"out := base64.decode(12).value", R"("illegal base64 data at input byte 0")"},
      {"out := string(base64.decode(1234))", R"("\xd7m\xf8")"},
      {"out := base64.encode(1)",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:': expected "
       "bytes(compatible), found int"},
      {"out := base64.decode()", "Runtime Error: wrong number of arguments in call to 'user-function:'"},
      {R"(out := [hex.encode(base64.decode("AKs=")), string(hex.decode("00AB")) == string(hex.decode("00ab"))])",
       R"(["00ab", true])"},
      {R"(out := hex.decode("abc").value)", R"("odd length hex string")"},
      {R"(out := hex.decode("abz").value)", R"("invalid hex byte: U+007A 'z'")"},
      {R"(out := len(hex.decode("")))", "0"},
      {"out := hex.encode(undefined)",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:': expected "
       "bytes(compatible), found undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(RunWithModules({"base64", "hex"}, c.src), c.want);
  }
}

}  // namespace
}  // namespace orvane::virla::stdlib
