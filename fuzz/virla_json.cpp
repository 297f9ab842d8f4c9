// The scripting language's JSON codec: any input decodes to a value or a
// syntax error with an offset inside the input, re-indenting accepts exactly
// what decoding accepts, and what the encoder writes decodes again and
// after one more round keeps its length (map order may differ).
#include <string>

#include "fuzz/fuzz_support.h"
#include "virla/stdlib/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::virla;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto value = stdlib::json::Decode(in);
  auto indented = stdlib::json::Indent(in, ">", " ");
  FUZZ_CHECK(value.has_value() == indented.has_value());
  (void)stdlib::json::HTMLEscape(in);
  if (!value) {
    const auto* syntax = orvane::kxerr::As<stdlib::json::SyntaxError>(value.error());
    FUZZ_CHECK(syntax != nullptr);
    FUZZ_CHECK(syntax->Offset() >= 0 && static_cast<size_t>(syntax->Offset()) <= size);
    FUZZ_CHECK(indented.error().Text() == value.error().Text());
    return 0;
  }
  auto once = stdlib::json::Encode(*value);
  if (!once) return 0;  // a number beyond the doubles decodes to an infinity
  // One pass turns whole-number floats into Ints (clamped, -0 as 0); from
  // then on the text keeps its length.
  auto again = stdlib::json::Decode(*once);
  FUZZ_CHECK(again.has_value());
  auto twice = stdlib::json::Encode(*again);
  FUZZ_CHECK(twice.has_value());
  auto third = stdlib::json::Decode(*twice);
  FUZZ_CHECK(third.has_value());
  auto thrice = stdlib::json::Encode(*third);
  FUZZ_CHECK(thrice.has_value());
  FUZZ_CHECK(thrice->size() == twice->size());
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  return {R"({"b":[1,2.5,-0,1e21,true,false,null],"a":{"x":"\u003c\u2028"}})",
          "[1.0, 1e2, -0, 99999999999999999999, 1e400]",
          R"("\ud83d\ude00\ud800\u0000")",
          "{\"a\xff\":\"\xfe\"}",
          "  {\"k\" : [ ] }\n",
          "[[[[[[[[[[]]]]]]]]]]",
          "[1,]",
          "nul"};
}
