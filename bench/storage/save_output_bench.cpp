// A command's output of 64 MiB saved as a blob, beside what every save must
// do at the least, the output's SHA-256. Each run writes the output anew
// into the working directory, as a command does (outside the timing), then
// ours is the file-system driver's index of it into the archive, as a save's
// blob index request asks for it (a working directory's file is never
// linked: a clone where the file system shares extents, else a copy), and
// the floor hashes it with OpenSSL's EVP SHA-256 and the same buffer. The
// counter `written/byte` is what the process wrote to the file system (its
// write_bytes in /proc/self/io, the output's own write included) a byte of
// output: 1 where the output is all that is written. Run it with TMPDIR on a
// file system that shares extents (xfs with reflink=1) to see the clone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bench/sha256_floor.h"
#include "controllers/datactl/storagectl/fs_driver.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"

namespace orvane::datactl::storagectl {
namespace {

constexpr size_t kOutputSize = size_t{64} << 20;

// What this process has had written to the file system so far.
double WrittenBytes() {
  std::ifstream f("/proc/self/io");
  std::string key;
  double value = 0;
  while (f >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

struct SaveFixture {
  kxfs::testing::TempDir dir;
  std::string output;
  std::string data;
  std::shared_ptr<drvFS> driver;

  SaveFixture() : output(dir / "workdirs/w/out.bin"), data(kOutputSize, '\0') {
    kxerr::Must(kxfs::MkdirAll(dir / "workdirs/w", 0755), "workdir");
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 24);
    FsDriverOptions o;
    o.storage_id = "bench";
    o.fs.RootPath = dir.Path();
    o.fs.UseHardlinks.value = "auto";
    driver = kxerr::MustV(newFSDriver(std::move(o)));
  }
  // The command's write of its output, a new file each time, on the disk.
  bool Produce() const {
    ::unlink(output.c_str());
    auto f = kxfs::OpenFile(output, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (!f) return false;
    const bool ok = !(*f)->Write(data).err && !(*f)->Sync();
    return !(*f)->Close() && ok;
  }
};

SaveFixture& Saved() {
  static SaveFixture f;
  return f;
}

// Runs save once a run after a fresh output; the written bytes a byte of
// output over all the runs.
template <class Save>
void saveRuns(benchmark::State& state, Save save) {
  auto& f = Saved();
  double written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = WrittenBytes();
    if (!f.Produce()) {
      state.SkipWithError("writing the output failed");
      break;  // the timer may not be resumed after an error
    }
    state.ResumeTiming();
    if (kxerr::Error err = save(f)) {
      state.SkipWithError(err.String().c_str());
      break;
    }
    state.PauseTiming();
    written += WrittenBytes() - before;
    (void)kxfs::RemoveAll(f.dir / "archive");
    state.ResumeTiming();
  }
  state.counters["written/byte"] =
      state.iterations() ? written / static_cast<double>(state.iterations() * kOutputSize) : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputSize));
}

void BM_SaveOutput64MiB_Ours(benchmark::State& state) {
  kinds::BlobIndexV1 request;
  request.path = "workdirs/w/out.bin";
  request.archive = true;
  kxctx::Context ctx;
  saveRuns(state, [&](SaveFixture& f) {
    indexResult r =
        f.driver->Index(ctx, kxio::NewProgressWriter(0, 0), request, "archive/a/b/c/out.bin");
    return r.Err;
  });
}

void BM_SaveOutput64MiB_Floor(benchmark::State& state) {
  // The copy's default buffer, which the driver above uses.
  constexpr size_t kBuffer = 32 * 1024;
  unsigned char digest[EVP_MAX_MD_SIZE];
  saveRuns(state, [&](SaveFixture& f) {
    if (!bench::Sha256File(f.output, kBuffer, digest)) return kxerr::New("hashing failed");
    benchmark::DoNotOptimize(digest);
    return kxerr::Error();
  });
}

BENCHMARK(BM_SaveOutput64MiB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveOutput64MiB_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::datactl::storagectl
