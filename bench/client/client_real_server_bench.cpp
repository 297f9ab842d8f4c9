// Committed transactions per second through one client with 1, 8 and 64
// concurrent transactions against the real API server (TCP loopback) over a
// core on a fresh database; each transaction creates 100 roots and commits.
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/core/apiserver/server.h"
#include "platform/core/qx/qx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxgrpc/server.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"

namespace {

using namespace orvane;

constexpr int kCreatesPerTx = 100;

// One core, server and client for a run of the benchmark, shared by its
// threads; the core's directory goes with it.
struct RealSetup {
  std::string dir;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db;
  std::unique_ptr<core::qx::Qx> core;
  std::unique_ptr<core::apiserver::Server> api;
  std::shared_ptr<kxgrpc::Server> srv;
  std::unique_ptr<qxapi::Qx> client;

  RealSetup() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "orvane-bench-client-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    auto d = db::rocksdrv::New(kxlog::Nop(), dir + "/db");
    if (!d) return;
    db = std::move(*d);
    auto q =
        core::qx::NewQx(kxctx::Context::Background(), *db, {});
    if (!q) return;
    core = std::move(*q);
    api = std::make_unique<core::apiserver::Server>(kxlog::Nop(), core.get(),
                                                    core::apiserver::Options{});
    auto* a = api.get();
    srv = kxgrpc::NewServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"),
                            {kxgrpc::Options{{qxapiproto::WithPlatformServer(a)}}});
    if (srv->Start()) return;
    qxapi::Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = "bench-real";
    auto c = qxapi::ConnectDialer(kxlog::Nop(), cfg, srv->Dialer());
    if (c) client = std::move(*c);
  }

  // The client's calls end before the server stops, the server's before the
  // core closes, and the core's before its database.
  ~RealSetup() {
    if (client) (void)client->Close();
    client.reset();
    if (srv) {
      srv->Stop({});
      (void)srv->Wait(kxctx::Context::Background());
    }
    if (api) api->Wait();
    if (core) core->Close();
    core.reset();
    if (db) db->Close();
    db.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

void BM_ClientTxConcurrentReal(benchmark::State& state) {
  // Made by the first thread before the run's start, which every thread
  // waits for, and ended by it after the run's end, which every thread has
  // reached by then.
  static std::unique_ptr<RealSetup> shared;
  if (state.thread_index() == 0) shared = std::make_unique<RealSetup>();
  const qxapi::ResourceType type{"bench/root", "1"};
  std::optional<std::chrono::steady_clock::time_point> start;
  for (auto _ : state) {
    if (!start) start = std::chrono::steady_clock::now();
    if (!shared->client) {
      state.SkipWithError("no server");
      break;
    }
    auto tx = shared->client->NewTx(kxctx::Context::Background(), {.name = "bench", .writable = true});
    if (!tx) {
      state.SkipWithError("cannot open a transaction");
      break;
    }
    for (int i = 0; i < kCreatesPerTx; ++i) (*tx)->CreateRoot(type);
    if ((*tx)->Commit()) {
      state.SkipWithError("transaction failed");
      break;
    }
  }
  // Each thread's own rate; the threads' counters are summed, so the figure
  // is what the client committed per second in all.
  if (start) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - *start;
    state.counters["tx_per_s"] = static_cast<double>(state.iterations()) / took.count();
  }
  if (state.thread_index() == 0) shared.reset();
}

}  // namespace

BENCHMARK(BM_ClientTxConcurrentReal)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
