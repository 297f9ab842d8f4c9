// Lexical path cleaning, which confines the names of archive records and
// view paths: cleaning is idempotent, a name joined below "." never climbs
// to the root, and an absolute path never climbs above it.
#include "fuzz/fuzz_support.h"
#include "util/kxfs/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string c = kxfs::Clean(in);
  FUZZ_CHECK(!c.empty());
  FUZZ_CHECK(kxfs::Clean(c) == c);
  if (kxfs::IsAbs(in)) {
    FUZZ_CHECK(kxfs::IsAbs(c));
    FUZZ_CHECK(c != "/.." && !c.starts_with("/../"));
  }
  const std::string rel = kxfs::Join(".", in);
  FUZZ_CHECK(!kxfs::IsAbs(rel));
  FUZZ_CHECK(kxfs::Clean(rel) == rel);
  const std::string dir = kxfs::Dir(in), base = kxfs::Base(in);
  FUZZ_CHECK(kxfs::Clean(dir) == dir);
  FUZZ_CHECK(base.find('/') == std::string::npos || base == "/");
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  return {"a/b/../c", "/../x", "./a//b/", "..", "", "/", "a/./b/.", "../../etc/passwd"};
}
