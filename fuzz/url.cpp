// The URL parser: a URL written back by String() parses to the same URL,
// and the text written then is stable.
#include "fuzz/fuzz_support.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace {

using namespace orvane;

void CheckSame(const kxnet::kxurl::URL& a, const kxnet::kxurl::URL& b) {
  FUZZ_CHECK(a.scheme == b.scheme);
  FUZZ_CHECK(a.opaque == b.opaque);
  FUZZ_CHECK(a.user.has_value() == b.user.has_value());
  if (a.user) {
    FUZZ_CHECK(a.user->username == b.user->username);
    FUZZ_CHECK(a.user->password == b.user->password);
    FUZZ_CHECK(a.user->has_password == b.user->has_password);
  }
  FUZZ_CHECK(a.host == b.host);
  FUZZ_CHECK(a.path == b.path);
  FUZZ_CHECK(a.raw_query == b.raw_query);
  FUZZ_CHECK(a.force_query == b.force_query);
  FUZZ_CHECK(a.fragment == b.fragment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kxnet::kxurl::ValidateNetworkURL(in, {"https", "http", ""}, false);
  (void)kxnet::kxurl::TrimSchema(in);
  auto u = kxnet::kxurl::Parse(in);
  if (!u) return 0;
  (void)u->Hostname();
  (void)u->Port();
  const std::string text = u->String();
  auto back = kxnet::kxurl::Parse(text);
  FUZZ_CHECK(back.has_value());
  CheckSame(*u, *back);
  FUZZ_CHECK(back->String() == text);
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  return {"https://user:pa%3Ass@h.example:8443/p%20q?x=1#frag", "http://[fe80::1%25en0]:8080/a", "localhost:8080",
          "s3://bucket/key?versionId=1", "mailto:someone@example.com", "/just/a/path", "grpc://10.0.0.1:9000"};
}
