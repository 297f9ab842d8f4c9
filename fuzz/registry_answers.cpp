// A package registry's answers and the package archives they carry: the
// first byte picks what the package controller does with them. Downloads
// and unpacking go to the packages storage from a peer on the loopback that
// gives the rest of the input as its whole HTTP answer (a redirect leads
// back to it); an install unpacks the rest as a stored archive. Whatever
// the answer or the archive, the request ends with a result or an error and
// nothing lands outside the packages storage.
#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include "controllers/packagectl/softctl/registry.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/loopback_peer.h"
#include "qxapi/kinds/packages.h"

namespace {

using namespace orvane;
using namespace orvane::packagectl;
namespace fs = std::filesystem;

struct Setup {
  fuzz::LoopbackPeer peer;
  fs::path dir;  // holds the storage "root" and nothing else
  std::shared_ptr<softctl::registry> reg;

  explicit Setup(fs::path d) : dir(std::move(d)) {
    cfg::SoftwareEndpoint ep{std::string(cfg::kEndpointURL), {}, {peer.Base() + "/repo/"}};
    auto r = softctl::newPackagesRegistry(kxlog::Nop(), (dir / "root").string(),
                                          cfg::SoftwareRegistry{"main", false, {ep}});
    FUZZ_CHECK(r.has_value());
    reg = *r;
  }
};

Setup& Shared() {
  // The directory goes at the process's end; the setup lives to it, its
  // peer thread too.
  static const fuzz::ScratchDir dir("orvane-fuzz-registry");
  static Setup* setup = new Setup(dir.Path());
  return *setup;
}

// The body bound of an error's message, with room for the rest of its text.
constexpr size_t kMessageBound = 262144 + 4096;

void Run(uint8_t op, std::string_view rest, Setup& s) {
  const kxctx::Context& ctx = kxctx::Context::Background();
  const char* names[] = {"p.tgz", "p.tar", "p.tar.gz", "p.zip"};
  const char* name = names[(op / 4) % 4];
  switch (op % 4) {
    case 0: {
      s.peer.Answer(rest);
      auto got = s.reg->PackageGet(ctx, kinds::PackageGetV1{}, name, std::string("a/") + name);
      // An error answer shows at most the head of its body.
      if (!got) FUZZ_CHECK(got.error().Text().size() < kMessageBound);
      break;
    }
    case 1: {
      s.peer.Answer(rest);
      auto got = s.reg->BinaryGet(ctx, kinds::BinaryGetV1{}, name);
      if (!got) FUZZ_CHECK(got.error().Text().size() < kMessageBound);
      break;
    }
    default: {
      const fs::path stored = s.dir / "root" / "archive";
      std::ofstream(stored, std::ios::binary | std::ios::trunc)
          .write(rest.data(), static_cast<std::streamsize>(rest.size()));
      auto f = kxfs::OpenFile(stored.string(), O_RDONLY, 0);
      FUZZ_CHECK(f.has_value());
      (void)s.reg->PackageInstall(ctx, name, std::move(*f), std::nullopt, "i");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setup& s = Shared();
  Run(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), s);
  // Nothing but the storage beside it; the storage is emptied for the next.
  for (const auto& e : fs::directory_iterator(s.dir)) FUZZ_CHECK(e.path().filename() == "root");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s.dir / "root", ec)) fs::remove_all(e.path(), ec);
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  using orvane::fuzz::Tagged;
  // A tar archive of one file "f" holding "abc", written out here.
  auto tar = [] {
    std::string h(512, '\0');
    auto put = [&](size_t at, std::string_view v) { h.replace(at, v.size(), v); };
    put(0, "f");
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    put(124, "00000000003");
    put(136, "00000000000");
    put(156, "0");
    put(257, "ustar");
    put(263, "00");
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char chk[8];
    std::snprintf(chk, sizeof chk, "%06o", sum);
    h.replace(148, 7, std::string(chk, 6) + '\0');
    std::string body = "abc" + std::string(509, '\0');
    return h + body + std::string(1024, '\0');
  }();
  auto ok = [](std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  };
  return {
      Tagged(0, ok("abc")),
      Tagged(4, ok(tar)),
      Tagged(1, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
      Tagged(5, ok(tar)),
      Tagged(0, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nboom"),
      Tagged(0, "HTTP/1.1 302 Found\r\nLocation: /repo/other.tgz\r\nContent-Length: 0\r\n\r\n"),
      Tagged(6, tar),
      Tagged(2, tar),
  };
}
