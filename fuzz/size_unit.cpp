// Size texts of the configuration: a size that reads writes a text that
// reads back as the same count, and so does every count of the input.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "util/kxjson/values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kxjson::SizeUnit s;
  if (!s.UnmarshalText(in)) {
    (void)s.ApproxString();
    (void)s.Unit().String();
    if (s.Int64() >= 0) {
      kxjson::SizeUnit back;
      FUZZ_CHECK(!back.UnmarshalText(s.MarshalText()));
      FUZZ_CHECK(back == s);
    }
  }
  if (size >= 8) {
    int64_t n;
    std::memcpy(&n, data, 8);
    if (n < 0) n = -(n + 1);
    kxjson::SizeUnit count(n);
    kxjson::SizeUnit back;
    FUZZ_CHECK(!back.UnmarshalText(count.MarshalText()));
    FUZZ_CHECK(back == count);
    (void)count.ApproxString();
  }
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  using orvane::kxjson::SizeUnit;
  std::vector<std::string> out = {"1.5GiB", "1kb", "-5MB", "512", ".5KiB", "1KB500B", "0"};
  for (int64_t n : {int64_t{20000000}, int64_t{1} << 53, int64_t{9007199254740993}}) {
    out.push_back(SizeUnit(n).MarshalText());
  }
  return out;
}
