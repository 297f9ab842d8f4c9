// Template packs from registries and from clients' resources: a pack as
// gzip-compressed JSON or as plain JSON (the first byte picks), parsed and
// validated. Whatever a pack holds, parsing ends with the record or an
// error within the pack's bounds.
#include <zlib.h>

#include "controllers/workflow/tplloader/pack.h"
#include "fuzz/fuzz_support.h"
#include "util/kxio/stream.h"

namespace {

using namespace orvane;

std::string Gzip(std::string_view text) {
  z_stream z{};
  FUZZ_CHECK(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kxio::StringReader r{std::string(reinterpret_cast<const char*>(data) + 1, size - 1)};
  auto pack =
      data[0] % 2 ? workflow::tplloader::ParsePackJson(r) : workflow::tplloader::ParsePackGz(r);
  if (pack) (void)pack->Validate();
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  using orvane::fuzz::Tagged;
  const std::string pack =
      R"({"type":"qx.virla-template.v2","name":"t","version":"1","src":"x := 1","hashOverride":"h",)"
      R"("libs":{"l":{"name":"l","version":"2","src":"y"}},"software":{"s":{"name":"s","version":"3","src":"{}"}},)"
      R"("templates":{"sub":{"type":"qx.virla-template.v2","name":"sub","version":"4","src":"z"}}})";
  return {Tagged(1, pack), Tagged(0, Gzip(pack)), Tagged(1, R"({"type":"other","libs":{"l":{}}})")};
}
