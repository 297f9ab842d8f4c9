// What one transaction of many tiny operations costs the server in resident
// memory: value creations of a few bytes each through the API, streamed as
// fast as the server takes them, against the API test server (a process of
// its own on a fresh database) with its staging limits lowered to
// kLimitBytes. The client acts as a real one: it reads every answer, and at
// the first refusal of a limit it discards instead of committing; a commit
// is followed by a sync, which waits for the events of the commit.
//
// Reported (no pair: the bound is the figure's floor): the server's peak
// and final resident memory above its start, beside the bound that the
// limits promise, the limit's bytes + 100 MB for the peak and 100 MB for
// the final, read once the server is idle; a run past a bound is reported as an error. Argument: the
// operations of the transaction. 300,000 are refused at the limit and
// discarded; 30,000 fit it and commit.
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <string>
#include <thread>

#include "bench/large_tx_rss.h"
#include "qxapi/qxapiproto/platform.h"

// Named, not anonymous: the area's sources are built as one unit.
namespace orvane::bench::largetx {
namespace {
namespace api = ::Velmorin::QX::API;
using api::TxAPI;

constexpr uint64_t kLocal = uint64_t(1) << 62;

struct Outcome {
  bool refused = false;    // a limit refused an operation, and the client discarded
  bool committed = false;  // the commit succeeded
  std::string error;       // anything else that went wrong
  uint64_t tx_id = 0;
};

// One transaction of n value creations and its commit, or its discard at
// the first refusal.
Outcome runTx(api::Platform::Stub& stub, int64_t n) {
  grpc::ClientContext ctx;
  auto stream = stub.Tx(&ctx);
  std::atomic<bool> refused{false};
  Outcome out;
  std::thread writer([&] {
    TxAPI::ClientMessage m;
    m.set_request_id(0);
    m.mutable_tx_open()->set_name("large");
    m.mutable_tx_open()->set_writable(TxAPI::Open::Request::WRITABLE);
    if (!stream->Write(m)) return;
    uint64_t next = 1;
    for (int64_t i = 0; i < n && !refused.load(); ++i) {
      TxAPI::ClientMessage c;
      c.set_request_id(next++);
      auto* v = c.mutable_resource_create_value();
      v->set_id(kLocal | static_cast<uint64_t>(i + 1));
      v->mutable_type()->set_name("json/object");
      v->mutable_type()->set_version("1");
      v->set_data(std::to_string(i));
      if (!stream->Write(c)) return;
    }
    TxAPI::ClientMessage end;
    end.set_request_id(next);
    if (refused.load()) {
      end.mutable_tx_discard();
    } else {
      end.mutable_tx_commit();
    }
    (void)stream->Write(end);
    stream->WritesDone();
  });
  TxAPI::ServerMessage a;
  while (stream->Read(&a)) {
    if (a.has_tx_open()) out.tx_id = a.tx_open().tx().id();
    if (a.has_error()) {
      if (a.error().code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
        refused = true;
        out.refused = true;
      } else if (out.error.empty()) {
        out.error = a.error().message();
      }
    }
    if (a.has_tx_commit()) out.committed = a.tx_commit().success();
  }
  writer.join();
  grpc::Status st = stream->Finish();
  if (!st.ok() && out.error.empty() && !out.refused) out.error = st.error_message();
  return out;
}

void BM_LargeTxRSS_API(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    LimitedServer server;
    if (server.Address().empty()) return state.SkipWithError("the API test server did not start");
    auto stub = api::Platform::NewStub(
        grpc::CreateChannel(server.Address(), grpc::InsecureChannelCredentials()));
    const int64_t start = StatusBytes(server.Pid(), "VmRSS");
    Outcome out = runTx(*stub, n);
    if (!out.error.empty()) return state.SkipWithError(out.error.c_str());
    if (out.committed) {
      grpc::ClientContext ctx;
      TxAPI::Sync::Request req;
      req.set_tx_id(out.tx_id);
      TxAPI::Sync::Response resp;
      grpc::Status st = stub->TxSync(&ctx, req, &resp);
      if (!st.ok()) return state.SkipWithError(st.error_message().c_str());
    }
    state.counters["committed"] = out.committed ? 1 : 0;
    state.counters["refused"] = out.refused ? 1 : 0;
    if (!out.committed && !out.refused) return state.SkipWithError("neither committed nor refused");
    if (!ReportLargeTxResident(state, server.Pid(), start)) return;
  }
}
BENCHMARK(BM_LargeTxRSS_API)->Arg(300000)->Arg(30000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::bench::largetx
