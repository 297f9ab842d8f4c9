// Small transactions (open, one root create, commit) from 1, 8 and 64
// concurrent clients, each with a connection of its own, over TCP to the
// API as the Core service serves it (through the server's call pipeline);
// beside the same transactions on the engine of a core directly from as many
// threads. Both report committed transactions per second ("tx/s"): the
// server must not serialise what the engine runs in parallel.
//
// The server is a process of its own (the API test server on a fresh
// database), as a real one is: in one process the clients' threads and the
// server's would share the framework's one poller, and a client thread
// would do the server's reads and writes.
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "platform/core/apiserver/server_process.h"
#include "platform/core/coresvc/core.h"
#include "platform/core/qx/qx.h"
#include "qxapi/qxapiproto/platform.h"

namespace {

using namespace orvane;
namespace api = ::Velmorin::QX::API;
using api::TxAPI;

constexpr uint64_t kRoot = uint64_t(1) << 63;
constexpr uint64_t kLocal = uint64_t(1) << 62;

// The Core service on a fresh temporary database, for the engine's side.
class Engine {
 public:
  Engine() {
    cfg::Service config;
    config.LoadDefaults();
    core_ = kxerr::MustV(core::coresvc::Core::New(kxlog::Nop(), config));
    kxerr::Must(core_->Start(), "core");
  }
  ~Engine() {
    core_->Stop({});
    (void)core_->Wait(kxctx::Context::Background());
    const std::string dir = core_->DBPath();
    core_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  core::qx::Qx& Qx() { return core_->CoreObject(); }

 private:
  std::unique_ptr<core::coresvc::Core> core_;
};

// The API test server on a fresh database directory and a loopback port,
// stopped (SIGINT, reaped) and its directory removed at the end, also when
// the run fails.
class Served {
 public:
  Served() : dir_(newDir()), process_(dir_) {}
  ~Served() {
    // A server that never printed its address may not listen for SIGINT yet.
    (void)process_.Kill(Started() ? SIGINT : SIGKILL);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // False when the server did not print its address.
  bool Started() const { return !process_.Address().empty(); }
  // A client with a connection of its own.
  std::unique_ptr<api::Platform::Stub> NewClient() const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return qxapiproto::NewPlatformClient(
        grpc::CreateCustomChannel(process_.Address(), grpc::InsecureChannelCredentials(), args));
  }

 private:
  static std::string newDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "smalltx-XXXXXX").string();
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
  }

  std::string dir_;
  core::apiserver::testing::ServerProcess process_;
};

std::unique_ptr<Served> served;  // set up and torn down by thread 0
std::unique_ptr<Engine> engine;  // likewise

std::vector<TxAPI::ClientMessage> SmallTx() {
  std::vector<TxAPI::ClientMessage> reqs(3);
  reqs[0].mutable_tx_open()->set_name("small");
  reqs[0].mutable_tx_open()->set_writable(TxAPI::Open::Request::WRITABLE);
  reqs[1].mutable_resource_create_root()->set_id(kRoot | kLocal | 1);
  reqs[1].mutable_resource_create_root()->mutable_type()->set_name("bench/root");
  reqs[1].mutable_resource_create_root()->mutable_type()->set_version("1");
  reqs[2].mutable_tx_commit();
  for (uint32_t i = 0; i < reqs.size(); ++i) reqs[i].set_request_id(i);
  return reqs;
}

void Rate(benchmark::State& state, int64_t committed) {
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(committed), benchmark::Counter::kIsRate);
}

void BM_SmallTx_Ours(benchmark::State& state) {
  if (state.thread_index() == 0) served = std::make_unique<Served>();
  const auto reqs = SmallTx();
  std::unique_ptr<api::Platform::Stub> stub;
  int64_t committed = 0;
  for (auto _ : state) {
    if (!stub) {
      if (!served->Started()) {
        state.SkipWithError("the API test server did not start");
        break;
      }
      stub = served->NewClient();
    }
    grpc::ClientContext ctx;
    auto stream = stub->Tx(&ctx);
    TxAPI::ServerMessage m;
    bool ok = true;
    // One request at a time: a small transaction is a round trip each.
    for (const auto& r : reqs) ok = ok && stream->Write(r) && stream->Read(&m) && !m.has_error();
    stream->WritesDone();
    while (stream->Read(&m)) {
    }
    if (!stream->Finish().ok() || !ok) {
      state.SkipWithError("a transaction failed");
      break;
    }
    committed += m.tx_commit().success() ? 1 : 0;
  }
  Rate(state, committed);
  stub.reset();
  if (state.thread_index() == 0) served.reset();
}

void BM_SmallTx_Floor(benchmark::State& state) {
  if (state.thread_index() == 0) engine = std::make_unique<Engine>();
  const model::ResourceType type("bench/root", "1");
  int64_t committed = 0;
  for (auto _ : state) {
    auto tx = kxerr::MustV(engine->Qx().NewTx(kxctx::Context::Background(), "small", true, false));
    benchmark::DoNotOptimize(kxerr::MustV(tx->CreateRoot(type)));
    if (tx->Commit()) {
      state.SkipWithError("a transaction failed");
      break;
    }
    ++committed;
  }
  Rate(state, committed);
  if (state.thread_index() == 0) engine.reset();
}

}  // namespace

BENCHMARK(BM_SmallTx_Ours)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_SmallTx_Floor)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
