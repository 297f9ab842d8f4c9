// A client's request to the storage's streaming service, as its bytes come
// off the wire: the request message read, its resource id checked, its
// search expression compiled, and an item name it could lead to resolved
// below a storage root that holds a link out of it. Whatever the request,
// each step ends with a result or an error, and a name that resolves to an
// existing item lies below the root.

#include <filesystem>
#include <fstream>

#include "controllers/datactl/storagectl/streaming.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvane::datactl::storagectl;
namespace fs = std::filesystem;

// root/{a/f, workdirs/w1/g, out -> ..}, made once per process and removed
// at its exit.
const fs::path& Root() {
  static const orvane::fuzz::ScratchDir kDir("orvane-fuzz-stream");
  static const fs::path kRoot = [] {
    const fs::path r = kDir.Path() / "root";
    fs::create_directories(r / "a");
    fs::create_directories(r / "workdirs" / "w1");
    { std::ofstream(r / "a" / "f") << "f"; }
    { std::ofstream(r / "workdirs" / "w1" / "g") << "g"; }
    fs::create_symlink("..", r / "out");
    return r;
  }();
  return kRoot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  spb::StreamingAPI::StreamText req;
  if (!req.ParseFromArray(data, static_cast<int>(size))) return 0;
  (void)checkStreamResourceID(req.resource_id());
  if (!req.search_re().empty()) (void)compileSearch(req.search_re());
  const std::string& name = req.search();
  auto got = resolveInsideRoot(Root().string(), name, "workdirs/w1");
  if (!got) return 0;
  std::error_code ec;
  const fs::path real = fs::canonical(Root() / *got, ec);
  if (ec) return 0;  // a missing item: its opening reports it
  const fs::path rel = real.lexically_relative(fs::canonical(Root()));
  FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  std::vector<std::string> out;
  for (const char* name : {"a/f", "out/root/a/f", "workdirs/w1/g", "../x", "a/../../root/a/f"}) {
    spb::StreamingAPI::StreamText req;
    req.set_resource_id(7);
    req.set_offset(3);
    req.set_search(name);
    req.set_search_re("(a|b)+[0-9]{2,}");
    out.push_back(req.SerializeAsString());
  }
  return out;
}
