// A transaction of 100 requests over the Tx stream (open, 98 reads, commit)
// against a scripted Platform server that answers each at once, on the
// system's server over its TCP or in-process network; beside a bare gRPC
// server whose generic bidirectional handler echoes the same messages'
// bytes. Both are driven by the same client: one writer thread sends every
// request while the caller reads the answers.
#include <benchmark/benchmark.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <thread>

#include "bench/api/echo.h"
#include "qxapi/qxapiproto/platform.h"
#include "qxapi/qxapiproto/testing/scripted_platform.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"

namespace {

namespace qx = orvane::qxapiproto;
using qx::testing::ClientMessage;
using qx::testing::ServerMessage;

constexpr int kRequests = 100;

std::vector<ClientMessage> Transaction() {
  std::vector<ClientMessage> out(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    auto& m = out[i];
    m.set_request_id(i);
    if (i == 0) {
      // No name: the echo hands the request back as an answer, and a name
      // in field 1 would not read as the answer's transaction record.
      m.mutable_tx_open()->set_writable(qx::api::TxAPI::Open::Request::WRITABLE);
    } else if (i == kRequests - 1) {
      m.mutable_tx_commit();
    } else {
      m.mutable_resource_exists()->set_resource_id(1ull << 63 | i);
    }
  }
  return out;
}

void RunTransactions(benchmark::State& state, qx::api::Platform::Stub& stub) {
  const auto requests = Transaction();
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto stream = stub.Tx(&ctx);
    std::jthread writer([&] {
      for (const auto& r : requests) {
        if (!stream->Write(r)) return;
      }
      stream->WritesDone();
    });
    ServerMessage m;
    int answers = 0;
    while (stream->Read(&m)) ++answers;
    writer.join();
    auto st = stream->Finish();
    if (!st.ok() || answers != kRequests) {
      state.SkipWithError("transaction failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_TxStream_Ours(benchmark::State& state) {
  const bool inproc = state.range(0) != 0;
  qx::testing::ScriptedPlatform impl;
  auto net = inproc ? orvane::kxnet::NamedInProc("bench") : orvane::kxnet::TCP("127.0.0.1:0");
  auto srv = orvane::kxgrpc::NewServer(orvane::kxlog::Nop(), net,
                                       {orvane::kxgrpc::Options{{qx::WithPlatformServer(&impl)}}});
  if (srv->Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  auto ch = srv->Dialer()->Channel(grpc::InsecureChannelCredentials(), grpc::ChannelArguments());
  if (!ch) {
    state.SkipWithError("no channel");
    return;
  }
  auto stub = qx::NewPlatformClient(*ch);
  RunTransactions(state, *stub);
  srv->Stop({});
  (void)srv->Wait(orvane::kxctx::Context::Background());
}

void BM_TxStream_Floor(benchmark::State& state) {
  const bool inproc = state.range(0) != 0;
  orvane::bench::EchoService echo;
  grpc::ServerBuilder builder;
  int port = 0;
  if (!inproc) builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&echo);
  auto srv = builder.BuildAndStart();
  if (!srv) {
    state.SkipWithError("server did not start");
    return;
  }
  auto ch = inproc ? srv->InProcessChannel(grpc::ChannelArguments())
                   : grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                         grpc::InsecureChannelCredentials());
  // The echoed client messages read as server messages: both envelopes put
  // request_id at 1 and share the case numbers.
  auto stub = qx::NewPlatformClient(ch);
  RunTransactions(state, *stub);
  srv->Shutdown();
}

BENCHMARK(BM_TxStream_Ours)->ArgName("inproc")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_TxStream_Floor)->ArgName("inproc")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
