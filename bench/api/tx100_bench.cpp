// A transaction of 100 root creates and a commit through the API server's
// Tx stream over TCP loopback, beside the same work on the engine directly.
// The in-process transport is not used: there a write completes only once
// the other end has asked for the next message, so client and server would
// hand every message over in lockstep, which no client over a network
// meets.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <grpcpp/grpcpp.h>

#include "bench/api/echo.h"
#include "bench/proc_usage.h"
#include "platform/core/apiserver/response.h"
#include "platform/core/apiserver/server.h"
#include "platform/core/qx/qx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "util/kxgrpc/server.h"
#include "util/kxnet/kxnet.h"

namespace {

using namespace orvane;
namespace api = ::Velmorin::QX::API;
using core::apiserver::ClientMessage;

constexpr int kCreates = 100;
constexpr uint64_t kTx100Root = uint64_t(1) << 63;
constexpr uint64_t kTx100Local = uint64_t(1) << 62;

// A core over a fresh database in a temporary directory.
class Core {
 public:
  Core() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    db_ = kxerr::MustV(db::rocksdrv::New(kxlog::Nop(), dir_ + "/db"));
    core_ = kxerr::MustV(
        core::qx::NewQx(kxctx::Context::Background(), *db_, {}));
  }
  ~Core() {
    core_->Close();
    core_.reset();
    db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  core::qx::Qx& Qx() { return *core_; }

 private:
  std::string dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  std::unique_ptr<core::qx::Qx> core_;
};

std::vector<ClientMessage> Tx100() {
  std::vector<ClientMessage> reqs;
  ClientMessage open;
  open.mutable_tx_open()->set_name("bench");
  open.mutable_tx_open()->set_writable(api::TxAPI::Open::Request::WRITABLE);
  reqs.push_back(open);
  for (int i = 0; i < kCreates; ++i) {
    ClientMessage m;
    m.mutable_resource_create_root()->set_id(kTx100Root | kTx100Local | uint64_t(i + 1));
    m.mutable_resource_create_root()->mutable_type()->set_name("bench/root");
    m.mutable_resource_create_root()->mutable_type()->set_version("1");
    reqs.push_back(m);
  }
  ClientMessage commit;
  commit.mutable_tx_commit();
  reqs.push_back(commit);
  for (size_t i = 0; i < reqs.size(); ++i) reqs[i].set_request_id(uint32_t(i));
  return reqs;
}

void BM_Tx100_Ours(benchmark::State& state) {
  Core c;
  core::apiserver::Server srv(kxlog::Nop(), &c.Qx(), {.tx_msg_buffer_size = 5});
  auto server = kxgrpc::NewServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"),
                                  {kxgrpc::Options{{qxapiproto::WithPlatformServer(&srv),
                                                   kxgrpc::WithCompletionQueues(bench::BenchQueues())}}});
  kxerr::Must(server->Start(), "server");
  auto stub = qxapiproto::NewPlatformClient(
      grpc::CreateChannel(server->Listener()->Address().addr, grpc::InsecureChannelCredentials()));
  const auto reqs = Tx100();
  bench::PipelinedTxClient client;
  const bench::PerMessage spent;
  for (auto _ : state) {
    auto run = client.Run(*stub, reqs);
    if (!run.status.ok() || !run.last.has_tx_commit() || !run.last.tx_commit().success()) {
      state.SkipWithError("the transaction did not commit");
      break;
    }
  }
  spent.Report(state, reqs.size());
  server->Stop({});
  (void)server->Wait(kxctx::Context::Background());
  srv.Wait();
}

void BM_Tx100_Floor(benchmark::State& state) {
  Core c;
  const model::ResourceType type("bench/root", "1");
  for (auto _ : state) {
    auto tx = kxerr::MustV(c.Qx().NewTx(kxctx::Context::Background(), {.name = "bench", .writable = true}));
    for (int i = 0; i < kCreates; ++i) benchmark::DoNotOptimize(kxerr::MustV(tx->CreateRoot(type)));
    if (tx->Commit()) state.SkipWithError("the transaction did not commit");
  }
}

}  // namespace

BENCHMARK(BM_Tx100_Ours)->UseRealTime();
BENCHMARK(BM_Tx100_Floor)->UseRealTime();
