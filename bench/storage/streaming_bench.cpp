// Streaming a 1 GiB blob of a file-system storage to a gRPC client beside
// `cat` of the same file, and the last 1,000 lines of it read backwards
// beside a plain backward read of them: the lookup of the stream's resource, the messages
// and the backward scan must cost little beside reading the file. Both read
// from the page cache. The last lines' floor is no process but the same
// backward reading done by the benchmark itself. At the default chunk of
// 32 KiB the stream is also held beside a bare server of the framework that
// streams the same file in messages of the same size: with 32,768 messages a
// call, what each costs on its way through our call pipeline shows beside
// what the framework alone costs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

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

// Lines of 128 bytes, numbered, so that a wrong answer shows; written a
// megabyte at a time rather than held whole.
void writeBlob(const std::string& path) {
  constexpr size_t kPiece = size_t{1} << 20;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) kxerr::Must(kxerr::New("open failed"), "blob");
  std::string piece(kPiece, '.');
  int64_t line = 0;
  for (int64_t written = 0; written < kSize; written += int64_t{kPiece}) {
    for (size_t at = 0; at < kPiece; at += kLine) {
      char* l = piece.data() + at;
      std::fill(l, l + kLine - 1, '.');
      std::to_chars(l, l + kLine - 1, line++);
      l[kLine - 1] = '\n';
    }
    if (::write(fd, piece.data(), kPiece) != static_cast<ssize_t>(kPiece))
      kxerr::Must(kxerr::New("write failed"), "blob");
  }
  ::close(fd);
}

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
    path = dir / "big.log";
    writeBlob(path);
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
// Reads every message of the call; counters "ctxsw/msg", the process's
// context switches a message over all its threads, "cpu_ms/call", the CPU
// of all its threads a call (the server's and the client's alike, less
// moved by the load than the time), and "msgs".
void readAll(benchmark::State& state, spb::Streaming::Stub& stub,
             const spb::StreamingAPI::StreamBinary& q) {
  const double sw0 = bench::Switches(getpid());
  const double cpu0 = bench::CPUMicros(getpid());
  int64_t msgs = 0;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto reader = stub.StreamBinary(&ctx, q);
    spb::StreamingAPI::Response r;
    int64_t got = 0;
    while (reader->Read(&r)) {
      got += std::ssize(r.data());
      ++msgs;
    }
    grpc::Status st = reader->Finish();
    if (!st.ok() || got != kSize)
      state.SkipWithError(("stream failed: " + st.error_message()).c_str());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  const auto calls = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["msgs"] = static_cast<double>(msgs) / calls;
  state.counters["cpu_ms/call"] = (bench::CPUMicros(getpid()) - cpu0) / 1e3 / calls;
  state.counters["ctxsw/msg"] =
      (bench::Switches(getpid()) - sw0) / static_cast<double>(std::max<int64_t>(msgs, 1));
}

void BM_StreamBinary_Ours(benchmark::State& state) {
  spb::StreamingAPI::StreamBinary q;
  q.set_resource_id(S().blob.Uint64());
  if (state.range(0) > 0) q.set_chunk_size(static_cast<uint32_t>(state.range(0)));
  readAll(state, *S().stub, q);
}

// The default chunk beside the framework alone. Argument: the chunk size;
// ours asks for none, which is the stream's default of 32 KiB.
void BM_StreamChunks_Ours(benchmark::State& state) {
  spb::StreamingAPI::StreamBinary q;
  q.set_resource_id(S().blob.Uint64());
  if (state.range(0) != 32 * 1024) q.set_chunk_size(static_cast<uint32_t>(state.range(0)));
  readAll(state, *S().stub, q);
}

// What a user writes with the framework alone: its synchronous server, one
// message a read(2) of the chunk size, the message's string reused.
class BareStreaming final : public spb::Streaming::Service {
 public:
  explicit BareStreaming(std::string path) : path_(std::move(path)) {}

  grpc::Status StreamBinary(grpc::ServerContext*, const spb::StreamingAPI::StreamBinary* req,
                            grpc::ServerWriter<spb::StreamingAPI::Response>* w) override {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {grpc::StatusCode::NOT_FOUND, "open failed"};
    const size_t chunk = req->chunk_size();
    spb::StreamingAPI::Response r;
    std::string* data = r.mutable_data();
    while (true) {
      data->resize(chunk);
      const ssize_t n = ::read(fd, data->data(), chunk);
      if (n <= 0) break;
      data->resize(static_cast<size_t>(n));
      if (!w->Write(r)) break;
    }
    ::close(fd);
    return grpc::Status::OK;
  }

 private:
  std::string path_;
};

struct BareFixture {
  BareStreaming svc{S().path};
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<spb::Streaming::Stub> stub;

  BareFixture() {
    grpc::ServerBuilder b;
    b.RegisterService(&svc);
    server = b.BuildAndStart();
    stub = spb::Streaming::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
  }
  ~BareFixture() { server->Shutdown(); }
};

void BM_StreamChunks_Floor(benchmark::State& state) {
  static BareFixture bare;
  spb::StreamingAPI::StreamBinary q;
  q.set_chunk_size(static_cast<uint32_t>(state.range(0)));
  readAll(state, *bare.stub, q);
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
BENCHMARK(BM_StreamChunks_Ours)->Arg(32 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamChunks_Floor)->Arg(32 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LastLines_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LastLines_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::datactl::storagectl
