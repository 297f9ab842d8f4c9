// The three copy drivers beside the plain tool that moves the same bytes:
// `cp` for a byte copy between file-system storages (hard links off), one
// `curl --aws-sigv4` PUT for an upload into a bucket, one curl GET for a
// download. The copies go through the drivers' Transfer as a task runs it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "controllers/datactl/shared/s3c/client.h"
#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "controllers/datactl/transfer/drivers_test_support.h"
#include "controllers/shared/testing/stub_s3.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"

namespace orvane::datactl::transfer {
namespace {

using s3c::testing::S3TestServer;

constexpr int64_t kFsSize = int64_t(1) << 30;
constexpr int64_t kS3Size = 64 << 20;
const kxctx::Context kBg;

void writeData(const std::string& path, int64_t size) {
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 % 251);
  auto f = kxerr::MustV(kxfs::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size())) (void)f->Write(chunk);
  (void)f->Close();
}

std::string curlSigned() {
  return "curl -sf --aws-sigv4 aws:amz:us-east-1:s3 --user " + std::string(S3TestServer::kAccessKey) + ":" +
         S3TestServer::kSecretKey + " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ";
}

// Runs Transfer into a file of a file-system destination, removed between
// runs, or a floor command whose output file is removed the same way.
void copyRuns(benchmark::State& state, const std::function<kxerr::Error()>& copy, const std::string& out,
              int64_t size) {
  for (auto _ : state) {
    if (kxerr::Error err = copy()) state.SkipWithError(err.String().c_str());
    state.PauseTiming();
    (void)kxfs::Remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
}

kxerr::Error shell(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0 ? kxerr::Error() : kxerr::New(cmd + " failed");
}

// ---- File system to file system.

struct FsFixture {
  kxfs::testing::TempDir src, dst;
  FsFixture() { writeData(src / "blob.bin", kFsSize); }
};
FsFixture& Fs() {
  static FsFixture f;
  return f;
}

void BM_CopyFsFs_Ours(benchmark::State& state) {
  auto& f = Fs();
  auto env = testing::Env(testing::FSStorage("a", f.src.Path()), testing::FSStorage("b", f.dst.Path(), "never"));
  auto drv = newFStoFSDriver(env);
  auto bc = testing::Copy("a", "blob.bin");
  copyRuns(
      state, [&] { return drv->Transfer(kBg, kxlog::Nop(), kxio::NewProgressWriter(0, 0), bc, "a/b/c/item"); },
      f.dst / "a/b/c/item", kFsSize);
}

void BM_CopyFsFs_Floor(benchmark::State& state) {
  auto& f = Fs();
  const std::string cmd = "cp " + (f.src / "blob.bin") + " " + (f.dst / "floor.bin");
  copyRuns(state, [&] { return shell(cmd); }, f.dst / "floor.bin", kFsSize);
}

// ---- File system to S3: the in-memory bucket that lists uploads, which
// multipart copies need, on the loopback.

struct ToS3Fixture {
  kxfs::testing::TempDir src;
  ctltesting::StubS3 s3;
  ToS3Fixture() {
    s3.SetPartPause(std::chrono::milliseconds(0));
    s3.DropBodies();
    writeData(src / "blob.bin", kS3Size);
  }
};
ToS3Fixture& ToS3() {
  static ToS3Fixture f;
  return f;
}

void BM_CopyFsS3_Ours(benchmark::State& state) {
  auto& f = ToS3();
  auto drv = kxerr::MustV(newFStoS3Driver(
      testing::Env(testing::FSStorage("fs", f.src.Path()), testing::S3Storage("s3", f.s3.Endpoint(), 0, state.range(0))),
      kxlog::Nop()));
  auto bc = testing::Copy("fs", "blob.bin");
  // Every run a new item: a copy to an existing object sends nothing.
  static int64_t n = 0;
  for (auto _ : state) {
    std::string key = "ours-" + std::to_string(n++);
    kxerr::Error err = drv->Transfer(kBg, kxlog::Nop(), kxio::NewProgressWriter(0, 0), bc, key);
    if (err) state.SkipWithError(err.String().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kS3Size);
}

void BM_CopyFsS3_Floor(benchmark::State& state) {
  auto& f = ToS3();
  const std::string cmd = curlSigned() + "-T " + (f.src / "blob.bin") + " " + f.s3.Endpoint() + "/bkt/floor >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kS3Size);
}

// ---- S3 to file system: the S3-compatible test server.

struct FromS3Fixture {
  S3TestServer server;
  kxfs::testing::TempDir dst;
  FromS3Fixture() {
    if (!server.Start().empty()) std::abort();
    auto client = kxerr::MustV(s3c::Client::New(
        "s3", {.S3 = testing::S3Storage("s3", server.Endpoint()).S3, .DefaultTimeout = std::chrono::seconds(60)}));
    kxerr::Must(client->CreateBucket(nullptr, "bkt"), "create bucket");
    std::string data(kS3Size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
    kxerr::MustV(client->PutObject(nullptr, {.key = "obj", .body = data}));
  }
};
FromS3Fixture& FromS3() {
  static FromS3Fixture f;
  return f;
}

void BM_CopyS3Fs_Ours(benchmark::State& state) {
  auto& f = FromS3();
  auto drv = kxerr::MustV(newS3toFSDriver(
      testing::Env(testing::S3Storage("s3", f.server.Endpoint()), testing::FSStorage("fs", f.dst.Path())),
      kxlog::Nop()));
  auto bc = testing::Copy("s3", "obj");
  copyRuns(
      state, [&] { return drv->Transfer(kBg, kxlog::Nop(), kxio::NewProgressWriter(0, 0), bc, "a/b/c/item"); },
      f.dst / "a/b/c/item", kS3Size);
}

void BM_CopyS3Fs_Floor(benchmark::State& state) {
  auto& f = FromS3();
  const std::string cmd = curlSigned() + "-o " + (f.dst / "floor.bin") + " " + f.server.Endpoint() + "/bkt/obj";
  copyRuns(state, [&] { return shell(cmd); }, f.dst / "floor.bin", kS3Size);
}

BENCHMARK(BM_CopyFsFs_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyFsFs_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyFsS3_Ours)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyFsS3_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyS3Fs_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyS3Fs_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::datactl::transfer
