// The three copy drivers beside the plain tool that moves the same bytes:
// `cp` for a byte copy between file-system storages (hard links off),
// `aws s3 cp` for an upload into a bucket, one curl GET for a download. The copies go through the drivers' Transfer as a task runs it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "controllers/datactl/shared/s3c/client.h"
#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "controllers/datactl/transfer/drivers_test_support.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"

namespace orvane::datactl::transfer {
namespace {

using datactl::shared::s3c::testing::S3TestServer;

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
    if (kxerr::Error err = copy()) {
      state.SkipWithError(err.String().c_str());
      break;  // the timer may not be paused after an error
    }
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
  // The transfer syncs its copy before the blob is committed, so the floor
  // syncs its copy too (`sync FILE` is an fsync of that file).
  const std::string cmd = "cp " + (f.src / "blob.bin") + " " + (f.dst / "floor.bin") + " && sync " +
                          (f.dst / "floor.bin");
  copyRuns(state, [&] { return shell(cmd); }, f.dst / "floor.bin", kFsSize);
}

// ---- File system to S3: 256 MiB into a bucket of the Ceph S3 gateway of
// the tests, in parts of 5 MiB, N at once on both sides. The floor is what a
// user runs for the same copy: `aws s3 cp` with the same part size and N
// requests at once. Its start-up (the interpreter, its libraries, the
// configuration) is no part of a copy: each run also times `aws s3 cp` of a
// one-byte file, a single PUT, and the floor's time is the big copy's less
// the small one's.

constexpr int64_t kToS3Size = int64_t(256) << 20;

struct ToS3Fixture {
  S3TestServer server;
  kxfs::testing::TempDir src;
  std::shared_ptr<datactl::shared::s3c::Client> client;
  std::string bucket;
  ToS3Fixture() {
    if (!server.Start().empty()) std::abort();
    bucket = server.Bucket();
    client = kxerr::MustV(datactl::shared::s3c::Client::New(
        "s3", {.S3 = Storage(0).S3, .DefaultTimeout = std::chrono::seconds(120)}));
    kxerr::Must(client->CreateBucket(kxctx::Context::Background(), bucket), "create bucket");
    writeData(src / "blob.bin", kToS3Size);
    writeData(src / "tiny.bin", 1);
  }
  cfg::StorageConfig Storage(int64_t concurrency) const {
    return testing::S3Storage("s3", server.Endpoint(), 0, concurrency,
                              std::string("static:") + S3TestServer::kAccessKey, bucket);
  }
  // The gateway's memory store holds 2 GiB, and a deleted object's parts
  // wait hours for the collector unless it is run at once.
  void Drop(const std::string& key) const {
    kxerr::Must(client->DeleteObject(kxctx::Context::Background(), key), "delete object");
    (void)shell("/usr/bin/radosgw-admin -c " + server.Peer()->Dir() + "/ceph.conf gc process --include-all >/dev/null 2>&1");
  }
};
ToS3Fixture& ToS3() {
  static ToS3Fixture f;
  return f;
}

void BM_CopyFsS3_Ours(benchmark::State& state) {
  auto& f = ToS3();
  auto drv = kxerr::MustV(newFStoS3Driver(
      testing::Env(testing::FSStorage("fs", f.src.Path()), f.Storage(state.range(0))), kxlog::Nop()));
  auto bc = testing::Copy("fs", "blob.bin");
  for (auto _ : state) {
    kxerr::Error err = drv->Transfer(kBg, kxlog::Nop(), kxio::NewProgressWriter(0, 0), bc, "ours");
    state.PauseTiming();
    if (err) state.SkipWithError(err.String().c_str());
    // A copy to an existing object sends nothing.
    f.Drop("ours");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kToS3Size);
}

void BM_CopyFsS3_Floor(benchmark::State& state) {
  auto& f = ToS3();
  const std::string config = f.src / ("aws-" + std::to_string(state.range(0)) + ".conf");
  {
    std::ofstream c(config);
    c << "[default]\nregion = us-east-1\ns3 =\n  max_concurrent_requests = " << state.range(0)
      << "\n  multipart_chunksize = 5MB\n  multipart_threshold = 5MB\n";
  }
  const std::string aws = std::string("AWS_ACCESS_KEY_ID=") + S3TestServer::kAccessKey +
                          " AWS_SECRET_ACCESS_KEY=" + S3TestServer::kSecretKey + " AWS_CONFIG_FILE=" + config +
                          " AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_EC2_METADATA_DISABLED=true /usr/bin/aws"
                          " --endpoint-url " + f.server.Endpoint() + " s3 cp --only-show-errors --no-progress ";
  const std::string tiny = aws + (f.src / "tiny.bin") + " s3://" + f.bucket + "/floor-tiny";
  const std::string big = aws + (f.src / "blob.bin") + " s3://" + f.bucket + "/floor";
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    kxerr::Error err = shell(tiny);
    const auto t1 = Clock::now();
    if (!err) err = shell(big);
    const auto t2 = Clock::now();
    if (err) state.SkipWithError(err.String().c_str());
    state.SetIterationTime(std::chrono::duration<double>((t2 - t1) - (t1 - t0)).count());
    f.Drop("floor");
  }
  state.SetBytesProcessed(state.iterations() * kToS3Size);
}

// ---- S3 to file system: the S3-compatible test server.

struct FromS3Fixture {
  S3TestServer server;
  kxfs::testing::TempDir dst;
  FromS3Fixture() {
    if (!server.Start().empty()) std::abort();
    auto client = kxerr::MustV(datactl::shared::s3c::Client::New(
        "s3", {.S3 = testing::S3Storage("s3", server.Endpoint()).S3,
               .DefaultTimeout = std::chrono::seconds(60)}));
    kxerr::Must(client->CreateBucket(kxctx::Context::Background(), "bkt"), "create bucket");
    std::string data(kS3Size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
    kxerr::MustV(client->PutObject(kxctx::Context::Background(), {.key = "obj", .body = testing::Recorded("obj", data)}));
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
BENCHMARK(BM_CopyFsS3_Floor)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CopyS3Fs_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyS3Fs_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::datactl::transfer
