// Streaming a 1 GiB blob of a file-system storage to a gRPC client beside
// `cat` of the same file, and the last 1,000 lines of it read backwards
// beside a plain backward read of them: the lookup of the stream's resource, the messages
// and the backward scan must cost little beside reading the file. Both read
// from the page cache. The last lines' floor is no process but the same
// backward reading done by the benchmark itself.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/proc_usage.h"
#include "bench/storage/bench_storage.h"
#include "controllers/datactl/shared/schemas.h"
#include "controllers/datactl/storagectl/streaming.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxgrpc/server.h"
#include "util/kxnet/kxnet.h"

namespace orvane::datactl::storagectl {
namespace {

constexpr int64_t kSize = int64_t{1} << 30;
constexpr int64_t kLine = 128;

struct StreamFixture {
  kxfs::testing::TempDir dir;
  qxapi::testing::RealServer srv{qxapi::testing::Networks()[1]};
  std::shared_ptr<qxapi::Qx> qx = srv.Client();
  std::shared_ptr<Controller> ctl;
  ctlsdk::GRPCService svc;
  std::shared_ptr<kxgrpc::Server> server;
  std::unique_ptr<spb::Streaming::Stub> stub;
  qxapi::ResourceID blob;
  std::string path;

  StreamFixture() {
    // Lines of 128 bytes, numbered, so that a wrong answer shows.
    std::string data;
    data.reserve(static_cast<size_t>(kSize));
    for (int64_t i = 0; static_cast<int64_t>(data.size()) < kSize; ++i) {
      std::string line = std::to_string(i);
      line.resize(kLine - 1, '.');
      data += line + "\n";
    }
    path = dir / "big.log";
    kxfs::testing::WriteFile(path, data);
    kxerr::MustV(qx->ControllerRegister(kxctx::Context::Background(), "bench", {},
                                        shared::StorageSchemas("bench")));
    ctl = benchStorage(dir.Path(), qx);
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx, "bench", true);
    kxerr::Must(opened ? kxerr::Error() : opened.error(), "transaction");
    auto [tx, n] = std::move(*opened);
    auto b = kxerr::MustV(
        kinds::CreateStorageBlobV1(*tx, "bench", false, {"Content/SHA256", kxjson::Hex("beef")},
                                   {"big.log", kxjson::BigUInt<uint64_t>(kSize), ".log"}));
    const qxapi::ResourceID holder = tx->CreateRoot({"bench/holder", "1"});
    tx->CreateField(holder.FieldID("r"), qxapi::FieldTypeDynamic);
    tx->SetFieldToResource(holder.FieldID("r"), b.id);
    kxerr::Must(srv.Finish(*qx, *tx).first, "commit");
    blob = kxerr::MustV(tx->ToPersistentID(b.id));
    svc = ctl->SvcStream();
    server = kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("bench.streaming"),
                               {{.GRPC = {svc.host}}});
    kxerr::Must(server->Start(), "grpc server");
    stub = spb::Streaming::NewStub(*server->Dialer()->Channel(nullptr, {}));
  }
  ~StreamFixture() { server->Stop({}); }
};

StreamFixture& S() {
  static StreamFixture s;
  return s;
}

// Argument: the chunk size the client asks for (0: the stream's default of
// 32 KiB); a client that reads a large file asks for large pieces.
void BM_StreamBinary_Ours(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) {
    grpc::ClientContext ctx;
    spb::StreamingAPI::StreamBinary q;
    q.set_resource_id(s.blob.Uint64());
    if (state.range(0) > 0) q.set_chunk_size(static_cast<uint32_t>(state.range(0)));
    auto reader = s.stub->StreamBinary(&ctx, q);
    spb::StreamingAPI::Response r;
    int64_t got = 0;
    while (reader->Read(&r)) got += static_cast<int64_t>(r.data().size());
    grpc::Status st = reader->Finish();
    if (!st.ok() || got != kSize)
      state.SkipWithError(("stream failed: " + st.error_message()).c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

// One process of cmd a run.
void runFloor(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError((cmd + " failed").c_str());
  }
}

void BM_StreamBinary_Floor(benchmark::State& state) {
  runFloor(state, "cat " + S().path + " >/dev/null");
  state.SetBytesProcessed(state.iterations() * kSize);
}

// Counters "ctxsw/call": the benchmark's process's context switches a call,
// over all its threads (the client, the server and the core are all in it),
// and "cpu_us/call": that process's CPU (user and system) a call, which on
// few CPUs bounds the time from below.
void BM_LastLines_Ours(benchmark::State& state) {
  auto& s = S();
  const double sw0 = bench::Switches(getpid());
  const double cpu0 = bench::CPUMicros(getpid());
  for (auto _ : state) {
    grpc::ClientContext ctx;
    spb::StreamingAPI::LastLines q;
    q.set_resource_id(s.blob.Uint64());
    q.set_line_count(1000);
    spb::StreamingAPI::Response r;
    grpc::Status st = s.stub->LastLines(&ctx, q, &r);
    if (!st.ok() || r.data().size() != 1000 * kLine)
      state.SkipWithError(("last lines failed: " + st.error_message()).c_str());
  }
  const auto calls = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["ctxsw/call"] = (bench::Switches(getpid()) - sw0) / calls;
  state.counters["cpu_us/call"] = (bench::CPUMicros(getpid()) - cpu0) / calls;
}

// The last lines as a program would read them itself: chunks read backwards
// from the end until enough line feeds are seen, then the lines copied out.
std::string lastLines(int fd, int64_t size, int64_t count) {
  constexpr int64_t kChunk = 4096;
  std::string tail;
  int64_t pos = size, feeds = 0;
  std::vector<char> chunk(kChunk);
  while (pos > 0) {
    const int64_t n = std::min(kChunk, pos);
    pos -= n;
    if (pread(fd, chunk.data(), static_cast<size_t>(n), pos) != n) return {};
    tail.insert(0, chunk.data(), static_cast<size_t>(n));
    for (int64_t i = n - 1; i >= 0; --i) {
      // The file's last line feed ends the last line; count+1 feeds bound the lines.
      if (chunk[static_cast<size_t>(i)] == '\n' && ++feeds == count + 1)
        return tail.substr(static_cast<size_t>(i) + 1);
    }
  }
  return tail;
}

void BM_LastLines_Floor(benchmark::State& state) {
  auto& s = S();
  const int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return state.SkipWithError("open failed");
  for (auto _ : state) {
    std::string lines = lastLines(fd, st.st_size, 1000);
    if (lines.size() != 1000 * kLine) state.SkipWithError("last lines failed");
    benchmark::DoNotOptimize(lines);
  }
  ::close(fd);
}

BENCHMARK(BM_StreamBinary_Ours)->Arg(0)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamBinary_Floor)
    ->Arg(0)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LastLines_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LastLines_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::datactl::storagectl
