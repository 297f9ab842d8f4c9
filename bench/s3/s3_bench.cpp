// Our S3 client beside curl's own request signing moving the same 64 MiB
// through the same S3 service of the tests on the loopback: the signer and the
// request pipeline must cost next to nothing beside the transfer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "controllers/datactl/shared/s3c/client.h"
#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "util/kxfs/kxfs_testing.h"

namespace orvane::datactl::shared::s3c {
namespace {

using testing::S3TestServer;

// 67,108,864 bytes; the get benchmark also compares the fetched body's length with it.
constexpr size_t kSize = 64 << 20;

// Members are destroyed in reverse order, so the client goes before the server it talks to. The
// initializer of data runs before the constructor's body, which writes it to disk and uploads it.
struct Fixture {
  S3TestServer server;
  std::shared_ptr<Client> client;
  kxfs::testing::TempDir dir;
  std::string data = std::string(kSize, 'x');
  std::string curl;  // the common part of every curl command

  // The order matters: the endpoint is read once the server has started, and the bucket exists
  // before the object "get" goes in. Both get benchmarks fetch that object, so its upload stays
  // outside their timing.
  Fixture() {
    if (auto err = server.Start(); !err.empty()) std::abort();
    Settings s;
    s.S3.Service.Endpoint = server.Endpoint();
    s.S3.Service.BucketName = "bench";
    s.S3.Service.Region = "us-east-1";
    s.S3.Service.Key = std::string("static:") + S3TestServer::kAccessKey;
    s.S3.Service.Secret = std::string("static:") + S3TestServer::kSecretKey;
    s.S3.LoadDefaults();
    s.DefaultTimeout = std::chrono::seconds(60);
    client = kxerr::MustV(Client::New("bench", s));
    kxerr::Must(client->CreateBucket(kxctx::Context::Background(), "bench"), "create bucket");
    kxfs::testing::WriteFile(dir / "data", data);
    // With -f curl exits non-zero on an HTTP error, which the checks of std::system rely on. The
    // trailing space lets each benchmark append its own options.
    curl = "curl -sf --aws-sigv4 aws:amz:us-east-1:s3 --user " +
           std::string(S3TestServer::kAccessKey) + ":" + S3TestServer::kSecretKey + " ";
    kxerr::MustV(client->PutObject(kxctx::Context::Background(), {.key = "get", .body = data}));
  }
};

// Built on the first call and shared by all four benchmarks, each of which calls it before its
// timed loop.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_S3Put_Ours(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto r = f.client->PutObject(kxctx::Context::Background(), {.key = "put-ours", .body = f.data});
    if (!r) state.SkipWithError(std::string(r.error().Text()).c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_S3Put_Floor(benchmark::State& state) {
  auto& f = F();
  // curl sends the body unhashed; ours hashes it once for the signature.
  const std::string cmd = f.curl + "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T " +
                          (f.dir / "data") + " " + f.server.Endpoint() +
                          "/bench/put-floor >/dev/null";
  for (auto _ : state) {
    // Each iteration starts a shell and a curl process, so their start-up counts in the floor's
    // time.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_S3Get_Ours(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto r = f.client->GetObject(kxctx::Context::Background(), {.key = "get"});
    // The test of r comes first, since a failed result has no body to measure.
    if (!r || r->body.size() != kSize) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_S3Get_Floor(benchmark::State& state) {
  auto& f = F();
  // The body goes to /dev/null, whereas our client returns it whole in memory.
  const std::string cmd = f.curl + "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -o /dev/null " +
                          f.server.Endpoint() + "/bench/get";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Wall-clock time is needed because curl works in child processes, whose CPU time the benchmark's
// own thread doesn't show.
BENCHMARK(BM_S3Put_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3Put_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3Get_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3Get_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::datactl::shared::s3c
