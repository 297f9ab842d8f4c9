// A package's installation and its download through a registry, beside the
// plain tools that do the same work on the same bytes: `tar xzf` of a
// 100 MiB tar.gz and OpenSSL's SHA-256 of it for the installation (which
// unpacks and takes the digest in one pass), one curl GET into a file for the download
// from a local HTTP registry (which also takes the digest on the way).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench/sha256_floor.h"
#include "controllers/packagectl/softctl/registry.h"
#include "qxapi/kinds/packages.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/kxlog.h"

namespace orvane::packagectl::softctl {
namespace {

constexpr int64_t kArchiveMiB = 100;
const kxctx::Context kBg;

// One shared fixture for every benchmark: the archive, its bytes for the
// HTTP registry, the registry and a packages root.
struct Fixture {
  kxfs::testing::TempDir dir;
  std::string archive;  // the tar.gz file
  std::string bytes;    // its content
  httplib::Server http;
  std::thread serving;
  int port = 0;
  std::shared_ptr<registry> reg;

  Fixture() {
    // Files of random bytes: gzip cannot shrink them, so the archive is
    // about as large as its content.
    const std::string src = dir.Path() + "/src";
    (void)kxfs::MkdirAll(src + "/bin", 0755);
    std::mt19937_64 rnd(7);
    std::string chunk(1 << 20, '\0');
    for (int f = 0; f < 10; ++f) {
      std::ofstream out(src + "/bin/part" + std::to_string(f), std::ios::binary);
      for (int64_t i = 0; i < kArchiveMiB / 10; ++i) {
        for (size_t j = 0; j < chunk.size(); j += 8) {
          const uint64_t v = rnd();
          std::memcpy(chunk.data() + j, &v, 8);
        }
        out << chunk;
      }
    }
    std::ofstream(src + "/package.sw.json") << "{}";
    archive = dir.Path() + "/tool.tar.gz";
    const std::string cmd = "tar -czf '" + archive + "' -C '" + src + "' .";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ifstream in(archive, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

    http.Get("/repo/tool.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes, "application/gzip");
    });
    port = http.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::yield();

    cfg::SoftwareRegistry settings{"web", false, {{"url", {}, {BaseURL()}}}};
    auto built = newPackagesRegistry(kxlog::Logger(), Root(), settings);
    if (!built) std::abort();
    reg = *built;
  }
  ~Fixture() {
    http.stop();
    serving.join();
  }
  std::string Root() const { return dir.Path() + "/packages"; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port) + "/repo/"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void removeAll(const std::string& p) { (void)kxfs::RemoveAll(p); }

void BM_PackageInstall_Ours(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto file = kxfs::OpenFile(f.archive, O_RDONLY, 0);
    if (!file) {
      state.SkipWithError(file.error().String().c_str());
      break;
    }
    auto got = f.reg->PackageInstall(kBg, "tool.tar.gz", *file, std::nullopt, "installed/web/tool");
    if (!got) {
      state.SkipWithError(got.error().String().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->Sum);
    state.PauseTiming();
    removeAll(f.Root() + "/installed");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}

void BM_PackageInstall_Floor(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string to = f.dir.Path() + "/floor-installed";
  const std::string cmd = "mkdir -p '" + to + "' && tar -xzf '" + f.archive + "' -C '" + to + "'";
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("tar failed");
      break;
    }
    if (!bench::Sha256File(f.archive, 32 * 1024, digest)) {
      state.SkipWithError("hashing failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
    state.PauseTiming();
    removeAll(to);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}

void BM_PackageGet_Ours(benchmark::State& state) {
  Fixture& f = fixture();
  kinds::PackageGetV1 req;
  req.registry = "web";
  req.package_name = "tool.tar.gz";
  for (auto _ : state) {
    auto got = f.reg->PackageGet(kBg, req, "tool.tar.gz", "archives/web/tool.tar.gz");
    if (!got) {
      state.SkipWithError(got.error().String().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->Sum);
    state.PauseTiming();
    removeAll(f.Root() + "/archives");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}

void BM_PackageGet_Floor(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string out = f.dir.Path() + "/floor.tar.gz";
  const std::string cmd = "curl -sf -o '" + out + "' '" + f.BaseURL() + "tool.tar.gz'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    state.PauseTiming();
    removeAll(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}

BENCHMARK(BM_PackageInstall_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackageInstall_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackageGet_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackageGet_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::packagectl::softctl
