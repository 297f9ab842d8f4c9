// A client transaction of 100 root creates and a commit through our Tx
// (pipelined writes, answers completed in order on the client's stream queue)
// against a scripted Platform server over TCP loopback; beside the same
// messages sent through the bare generated stub on the same server, with a
// writer thread while the caller reads. Also committed transactions per
// second with 1, 8 and 64 concurrent transactions on one client.
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <thread>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapiproto/platform.h"
#include "qxapi/qxapiproto/testing/scripted_platform.h"
#include "util/kxgrpc/poll.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"

namespace {

// The poll strategy the programs use, set while the binary is initialised,
// before any channel or server.
[[maybe_unused]] const bool kPollStrategySet = !orvane::kxgrpc::UsePollStrategy();

namespace qx = orvane::qxapi;
namespace proto = orvane::qxapiproto;

constexpr int kCreates = 100;

// One server and one client for the whole binary.
struct Setup {
  proto::testing::ScriptedPlatform impl;
  std::shared_ptr<orvane::kxgrpc::Server> srv;
  std::unique_ptr<qx::Qx> client;
  std::unique_ptr<proto::api::Platform::Stub> stub;

  Setup() {
    srv = orvane::kxgrpc::NewServer(orvane::kxlog::Nop(), orvane::kxnet::TCP("127.0.0.1:0"),
                                    {orvane::kxgrpc::Options{{proto::WithPlatformServer(&impl)}}});
    if (srv->Start()) return;
    qx::Config cfg;
    cfg.Tracer = orvane::tracing::NewNop();
    cfg.ClientName = "bench";
    auto c = qx::ConnectDialer(orvane::kxlog::Nop(), cfg, srv->Dialer());
    if (!c) return;
    client = std::move(*c);
    stub = proto::NewPlatformClient(client->RawConnection());
  }
};

Setup& Shared() {
  static Setup* s = new Setup();  // kept for the process: gRPC threads may outlive main
  return *s;
}

qx::ClientMessage CreateRoot(uint32_t id) {
  qx::ClientMessage m;
  m.set_request_id(id);
  m.mutable_resource_create_root()->mutable_type()->set_name("bench");
  return m;
}

bool OneTx(qx::Qx& client) {
  auto tx = client.NewTx(orvane::kxctx::Context::Background(), {.name = "bench", .writable = true});
  if (!tx) return false;
  for (int i = 0; i < kCreates; ++i) (*tx)->sendWithSettable(CreateRoot(0), nullptr);
  bool ok = !(*tx)->Commit();
  (*tx)->Discard();
  return ok;
}

// One committed transaction per iteration; also the body of the concurrent
// runs, where each thread runs its own.
void BM_ClientTx100_Ours(benchmark::State& state) {
  auto& s = Shared();
  if (!s.client) {
    state.SkipWithError("no server");
    return;
  }
  for (auto _ : state) {
    if (!OneTx(*s.client)) {
      state.SkipWithError("transaction failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClientTx100_Floor(benchmark::State& state) {
  auto& s = Shared();
  if (!s.stub) {
    state.SkipWithError("no server");
    return;
  }
  std::vector<qx::ClientMessage> requests;
  qx::ClientMessage open;
  open.mutable_tx_open()->set_name("bench");
  open.mutable_tx_open()->set_writable(proto::api::TxAPI::Open::Request::WRITABLE);
  requests.push_back(open);
  for (int i = 1; i <= kCreates; ++i) requests.push_back(CreateRoot(i));
  qx::ClientMessage commit;
  commit.set_request_id(kCreates + 1);
  commit.mutable_tx_commit();
  requests.push_back(commit);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto stream = s.stub->Tx(&ctx);
    std::jthread writer([&] {
      for (const auto& r : requests) {
        if (!stream->Write(r)) return;
      }
      stream->WritesDone();
    });
    qx::ServerMessage m;
    size_t answers = 0;
    while (stream->Read(&m)) ++answers;
    writer.join();
    if (!stream->Finish().ok() || answers != requests.size()) {
      state.SkipWithError("transaction failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ClientTx100_Ours)->UseRealTime();
BENCHMARK(BM_ClientTx100_Floor)->UseRealTime();
// Committed transactions per second with 1, 8 and 64 concurrent transactions.
BENCHMARK(BM_ClientTx100_Ours)->Name("BM_ClientTxConcurrent")->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
