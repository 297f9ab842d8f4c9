// What a client sends to the file-system storage's HTTP endpoints: the
// Range header and the "range" query parameter (rangeParts), the query of a
// presigned address, and a whole request checked by the URL signer. The
// first byte picks the decoder. Whatever a client sends is a result or an
// error; an address the signer made verifies at its own signing time.
#include "util/kxhttp/message.h"

#include <string>

#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/url_signer.h"
#include "controllers/datactl/storagectl/urls.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvane;
using namespace orvane::datactl::storagectl;

// 2026-12-17T10:20:30Z
const auto kSigned = std::chrono::system_clock::time_point(std::chrono::seconds(1797502830));

const awsV4Signer& Signer() {
  static const awsV4Signer kSigner = newURLSigner(
      [] { return staticCredsProvider{"6f1c1a5e-9a3e-4c38-8d3b-2b0c3f9b7a11"}.Retrieve(); },
      {std::chrono::hours(1)});
  return kSigner;
}

kxhttp::Request RequestFor(std::string target, std::string_view date) {
  kxhttp::Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers.emplace("Host", "h:1");
  if (!date.empty()) r.headers.emplace("X-Amz-Date", std::string(date));
  return r;
}

bool SafePath(std::string_view p) {
  for (char c : p) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t kind = in.Byte();
  switch (kind % 4) {
    case 0:
      (void)rangeParts(in.Rest());
      break;
    case 1:
      (void)parseQuery(in.Rest());
      break;
    case 2: {
      // A whole request: its date header, then its target (path and query).
      const std::string_view date = in.Part();
      (void)Signer().IsValid(RequestFor(std::string(in.Rest()), date), kSigned);
      break;
    }
    default: {
      // A path of the storage signed, extra query parameters after it as a
      // part URL has them, checked again.
      const std::string_view path = in.Part();
      if (!SafePath(path)) break;
      auto u =
          Signer().Sign("http://h:1/api/storage/main/download/" + std::string(path), {}, kSigned);
      if (!u) break;
      const std::string target = u->URL.substr(std::string("http://h:1").size());
      auto valid = Signer().IsValid(RequestFor(target, ""), kSigned);
      FUZZ_CHECK(valid.has_value() && *valid);
      (void)Signer().IsValid(RequestFor(target + "&" + std::string(in.Rest()), ""), kSigned);
      break;
    }
  }
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  using orvane::fuzz::Tagged;
  std::vector<std::string> out = {
      Tagged(0, "bytes=0-100"), Tagged(0, "5-"), Tagged(0, "bytes=-7"), Tagged(1, "a=1&b=%20x&a=2"),
      Tagged(3, std::string(1, '\x05') + "f.txt" + "range=bytes%3D0-5&chunk-id=1")};
  auto u = Signer().Sign("http://h:1/api/storage/main/upload/dir/f", {}, kSigned);
  FUZZ_CHECK(u.has_value());
  out.push_back(Tagged(2, std::string(1, '\0') + u->URL.substr(std::string("http://h:1").size()) +
                              "&range=bytes%3D0-5&chunk-id=1&upload-id=u"));
  out.push_back(Tagged(2, std::string(1, '\x10') + "20261217T102030Z" +
                              u->URL.substr(std::string("http://h:1").size())));
  return out;
}
