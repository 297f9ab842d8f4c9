// The fill of a working directory with a 1 GiB blob beside `cp
// --reflink=auto` of the same stored file into the same directory: a placed
// blob is a file of its own (a clone where the file system shares extents,
// else a copy in the kernel), and placing it must cost no more than the
// plain copy. Both read from the page cache and write on the same file
// system; the placed file is removed between runs, outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "controllers/datactl/storagectl/workdirs.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"

namespace orvane::datactl::storagectl {
namespace {

constexpr size_t kBlobSize = size_t{1} << 30;

struct FillFixture {
  kxfs::testing::TempDir dir;
  cfg::FSStorageConfig fs;

  FillFixture() {
    kxerr::Must(kxfs::MkdirAll(dir / "root/archive", 0700), "archive");
    kxerr::Must(kxfs::MkdirAll(dir / "root/workdirs/w", 0700), "workdir");
    std::string block(size_t{1} << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 24);
    auto f = kxerr::MustV(kxfs::OpenFile(dir / "root/archive/big.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    for (size_t n = 0; n < kBlobSize; n += block.size()) {
      block[0] = static_cast<char>(n >> 20);  // no two blocks alike
      kxerr::Must(f->Write(block).err, "write");
    }
    kxerr::Must(f->Close(), "close");
    fs.RootPath = dir / "root";
    fs.UseHardlinks.value = "auto";
  }
  std::string Placed() const { return dir / "root/workdirs/w/big.bin"; }
  std::string Stored() const { return dir / "root/archive/big.bin"; }
};

FillFixture& Filled() {
  static FillFixture f;
  return f;
}

void BM_WorkdirFill1GiB_Ours(benchmark::State& state) {
  auto& f = Filled();
  kinds::WorkdirFillRule rule;
  rule.Type = "file";
  rule.Path = "big.bin";
  rule.Permissions = 0644;
  rule.BlobKey = "big";
  kinds::WorkdirFillStorageV1 req;
  req.Workdir.Storage.Location = "workdirs/w";
  req.Rules.Rules = {rule};
  req.Blobs = {{"big", qxapi::ResourceID(0x10)}};
  std::map<std::string, kinds::StorageBlobV1> blobs;
  blobs["big"].id = qxapi::ResourceID(0x10);
  blobs["big"].path = "archive/big.bin";
  blobs["big"].size_bytes = kxjson::BigUInt<uint64_t>(kBlobSize);  // a fill checks the item against it
  FillEnv env;
  env.fs = &f.fs;
  env.report_broken = [](qxapi::ResourceID, const kxerr::Error&) {};
  for (auto _ : state) {
    kx::Result<FillResult> r = fillWorkdir(env, blobs, {}, req);
    if (!r) {
      state.SkipWithError(r.error().String().c_str());
      break;  // the timer may not be paused after an error
    }
    state.PauseTiming();
    ::unlink(f.Placed().c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}

void BM_WorkdirFill1GiB_Floor(benchmark::State& state) {
  auto& f = Filled();
  const std::string cmd = "cp --reflink=auto " + f.Stored() + " " + f.Placed();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.PauseTiming();
    ::unlink(f.Placed().c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}

BENCHMARK(BM_WorkdirFill1GiB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkdirFill1GiB_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::datactl::storagectl
