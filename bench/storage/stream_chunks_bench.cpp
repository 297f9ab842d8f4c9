// A StreamBinary call of a 1 GiB blob at the default chunk of 32 KiB beside
// a bare server of the framework that streams the same file in messages of
// the same size: with 32,768 messages a call, what each message costs on its
// way through our call pipeline shows beside what the framework alone costs.
// Both serve over the in-process channel to a client that reads every
// message, from the page cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/proc_usage.h"
#include "bench/storage/bench_storage.h"
#include "controllers/datactl/shared/schemas.h"
#include "controllers/datactl/storagectl/graph_test_support.h"
#include "controllers/datactl/storagectl/streaming.h"
#include "qxapi/kinds/blob.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxgrpc/server.h"
#include "util/kxnet/kxnet.h"

// A namespace of its own: the unity build puts the other benchmarks of the
// directory in the same unit.
namespace orvane::datactl::storagectl::chunks {
namespace {

constexpr int64_t kSize = int64_t{1} << 30;

// The file: numbered lines of 128 bytes, written a megabyte at a time.
void writeBlob(const std::string& path) {
  constexpr size_t kLine = 128, kPiece = size_t{1} << 20;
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

struct Blob {
  kxfs::testing::TempDir dir;
  std::string path = dir / "big.log";
  Blob() { writeBlob(path); }
};

Blob& B() {
  static Blob b;
  return b;
}

// The storage "bench" over the blob's directory, registered with the core.
std::shared_ptr<Controller> registeredStorage(const std::shared_ptr<qxapi::Qx>& qx) {
  B();
  kxerr::MustV(qx->ControllerRegister(kxctx::Context::Background(), "bench", {},
                                      shared::StorageSchemas("bench")));
  return benchStorage(B().dir.Path(), qx);
}

// The blob as a stored blob of that storage.
qxapi::ResourceID storedBlob(const qxapi::testing::RealServer& srv, qxapi::Qx& qx) {
  return testing::MakeHeld(srv, qx, [](qxapi::Tx& tx) {
    auto b = kxerr::MustV(
        kinds::CreateStorageBlobV1(tx, "bench", false, {"Content/SHA256", kxjson::Hex("beef")},
                                   {"big.log", kxjson::BigUInt<uint64_t>(kSize), ".log"}));
    return std::vector<qxapi::ResourceID>{b.id};
  })[0];
}

// The storage controller's Streaming service on a server of ours.
struct OursFixture {
  qxapi::testing::RealServer srv{qxapi::testing::Networks()[1]};
  std::shared_ptr<qxapi::Qx> qx = srv.Client();
  std::shared_ptr<Controller> ctl = registeredStorage(qx);
  qxapi::ResourceID blob = storedBlob(srv, *qx);
  ctlsdk::GRPCService svc = ctl->SvcStream();
  std::shared_ptr<kxgrpc::Server> server =
      kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("bench.chunks"), {{.GRPC = {svc.host}}});
  std::unique_ptr<spb::Streaming::Stub> stub;

  OursFixture() {
    kxerr::Must(server->Start(), "grpc server");
    stub = spb::Streaming::NewStub(*server->Dialer()->Channel(nullptr, {}));
  }
  ~OursFixture() { server->Stop({}); }
};

OursFixture& Ours() {
  static OursFixture s;
  return s;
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

struct FloorFixture {
  BareStreaming svc{B().path};
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<spb::Streaming::Stub> stub;

  FloorFixture() {
    grpc::ServerBuilder b;
    b.RegisterService(&svc);
    server = b.BuildAndStart();
    stub = spb::Streaming::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
  }
  ~FloorFixture() { server->Shutdown(); }
};

FloorFixture& Floor() {
  static FloorFixture s;
  return s;
}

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

// Argument: the chunk size; the client of ours asks for none, which is the
// stream's default of 32 KiB.
void BM_StreamChunks_Ours(benchmark::State& state) {
  auto& s = Ours();
  spb::StreamingAPI::StreamBinary q;
  q.set_resource_id(s.blob.Uint64());
  if (state.range(0) != 32 * 1024) q.set_chunk_size(static_cast<uint32_t>(state.range(0)));
  readAll(state, *s.stub, q);
}

void BM_StreamChunks_Floor(benchmark::State& state) {
  spb::StreamingAPI::StreamBinary q;
  q.set_chunk_size(static_cast<uint32_t>(state.range(0)));
  readAll(state, *Floor().stub, q);
}

BENCHMARK(BM_StreamChunks_Ours)->Arg(32 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamChunks_Floor)->Arg(32 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::datactl::storagectl::chunks
