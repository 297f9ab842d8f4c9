// The 102 messages of a transaction of 100 root creates and a commit through
// the API as the Core service serves it (through the system's server and
// its call pipeline), beside a bare echo of the same messages in the same
// completion-queue form: what the stream, the pipeline and the engine add
// to the transport. Both run over
// TCP loopback, as BM_Tx100_Ours does, and are driven by the same
// pipelining client.
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <string>

#include "bench/api/echo.h"
#include "bench/proc_usage.h"
#include "platform/core/apiserver/server.h"
#include "platform/core/coresvc/core.h"
#include "qxapi/qxapiproto/platform.h"
#include "util/kxgrpc/server.h"
#include "util/kxnet/kxnet.h"

namespace {

using namespace orvane;
namespace api = ::Velmorin::QX::API;
using api::TxAPI;

constexpr int kWireCreates = 100;

// open, 100 creates, commit. The echo's open carries no name: echoed, the
// name would not read as the answer's transaction record.
std::vector<TxAPI::ClientMessage> Messages(bool named) {
  std::vector<TxAPI::ClientMessage> reqs(kWireCreates + 2);
  if (named) reqs[0].mutable_tx_open()->set_name("bench");
  reqs[0].mutable_tx_open()->set_writable(TxAPI::Open::Request::WRITABLE);
  for (int i = 1; i <= kWireCreates; ++i) {
    auto* r = reqs[i].mutable_resource_create_root();
    r->set_id(uint64_t(3) << 62 | uint64_t(i));
    r->mutable_type()->set_name("bench/root");
    r->mutable_type()->set_version("1");
  }
  reqs.back().mutable_tx_commit();
  for (size_t i = 0; i < reqs.size(); ++i) reqs[i].set_request_id(uint32_t(i));
  return reqs;
}

void Run(benchmark::State& state, api::Platform::Stub& stub,
         const std::vector<TxAPI::ClientMessage>& reqs) {
  bench::PipelinedTxClient client;
  const bench::PerMessage spent;
  for (auto _ : state) {
    auto run = client.Run(stub, reqs);
    if (!run.status.ok() || run.answers != reqs.size()) {
      state.SkipWithError("the transaction failed");
      return;
    }
  }
  spent.Report(state, reqs.size());
}

void BM_Tx100Wire_Ours(benchmark::State& state) {
  pkg::cfg::Service config;
  config.LoadDefaults();
  auto c = kxerr::MustV(core::coresvc::Core::New(kxlog::Nop(), config));
  auto srv = kxgrpc::NewServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"));
  c->RegisterServices(srv->S(), {});
  kxerr::Must(srv->Start(), "server");
  auto ch = kxerr::MustV(
      srv->Dialer()->Channel(grpc::InsecureChannelCredentials(), grpc::ChannelArguments()));
  auto stub = qxapiproto::NewPlatformClient(ch);
  Run(state, *stub, Messages(true));
  srv->Stop({});
  (void)srv->Wait(kxctx::Context::Background());
  const std::string dir = c->DBPath();
  c.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void BM_Tx100Wire_Floor(benchmark::State& state) {
  grpc::ServerBuilder builder;
  bench::AsyncEchoServer echo(builder);
  std::unique_ptr<api::Platform::Stub> stub;
  auto srv = bench::StartOnLoopback(builder, &stub);
  echo.Start();
  Run(state, *stub, Messages(false));
  srv->Shutdown();
  echo.Stop();
}

// The same echo on the callback API, for the cost of the form.
void BM_Tx100WireCallbackEcho(benchmark::State& state) {
  bench::EchoService echo;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&echo);
  std::unique_ptr<api::Platform::Stub> stub;
  auto srv = bench::StartOnLoopback(builder, &stub);
  Run(state, *stub, Messages(false));
  srv->Shutdown();
}

}  // namespace

BENCHMARK(BM_Tx100Wire_Ours)->UseRealTime();
BENCHMARK(BM_Tx100Wire_Floor)->UseRealTime();
BENCHMARK(BM_Tx100WireCallbackEcho)->UseRealTime();
