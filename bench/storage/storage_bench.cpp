// Indexing of a file-system storage beside the plain hashing of the same
// file: reading, hashing and counting progress in one pass must cost next to
// nothing beside the hash itself. Both read the same 256 MiB file from the
// page cache.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "controllers/datactl/storagectl/fs_driver.h"
#include "util/kxfs/kxfs_testing.h"

namespace orvane::datactl::storagectl {
namespace {

constexpr int64_t kSize = 256 << 20;

struct Fixture {
  kxfs::testing::TempDir dir;
  std::shared_ptr<drvFS> driver;

  Fixture() {
    std::string data(static_cast<size_t>(kSize), '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 24);
    kxfs::testing::WriteFile(dir / "big.bin", data);
    fsDriverOptions o;
    o.storage_id = "bench";
    o.fs.RootPath = dir.Path();
    o.fs.UseHardlinks.value = "auto";
    driver = kxerr::MustV(newFSDriver(std::move(o)));
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_FsIndex_Ours(benchmark::State& state) {
  auto& f = F();
  kinds::BlobIndexV1 request;
  request.path = "big.bin";
  kxctx::Context ctx;
  for (auto _ : state) {
    indexResult r = f.driver->Index(ctx, kxio::NewProgressWriter(0, 0), request, "");
    if (r.Err) state.SkipWithError(r.Err.String().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_FsIndex_Floor(benchmark::State& state) {
  auto& f = F();
  const std::string cmd = "sha256sum " + (f.dir / "big.bin") + " >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_FsIndex_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FsIndex_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::datactl::storagectl
