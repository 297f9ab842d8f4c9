// The canonical JSON reader: a canonical text is its own canonical form, and
// every string the writer spells reads back as that same spelling.
#include "fuzz/fuzz_support.h"
#include "util/kxjson/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kxjson::IsJsonLike(in);
  if (auto once = kxjson::Canonize(in)) {
    auto twice = kxjson::Canonize(*once);
    FUZZ_CHECK(twice.has_value());
    FUZZ_CHECK(*twice == *once);
  }
  if (auto r = kxjson::CanonizeIfJSON(in); r && !r->was_remarshaled) {
    FUZZ_CHECK(r->data == in);
  }
  std::string s;
  kxjson::AppendString(s, in);
  auto back = kxjson::Canonize(s);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == s);
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  return {R"({"b":[1,2.5,-0,1e21,true,false,null],"a":{"x":"\u003c\u2028"}})", "[1.0, 1e2, -0]", "\"\\ud83d\\ude00\"",
          "{\"a\xff\":\"\xfe\"}", "12", "  {\"k\" : [ ] }\n"};
}
