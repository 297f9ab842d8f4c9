// What one transaction of many tiny operations made from a template costs
// the server in resident memory: a template that creates N values of a few
// bytes each in a loop, then writes its output, run by the template runtime
// in the benchmark's process (as the workflow controller runs one) on a
// transaction of the API test server, a process of its own on a fresh
// database with its staging limits lowered to 256 MiB. A run that succeeds
// is committed, its answer checked, and followed by a sync, which waits for
// the events of the commit; a run that fails is discarded, as its controller
// discards it.
//
// Reported (no pair: the bound is the figure's floor): the server's peak and
// final resident memory above its start, beside the bound that the limits
// promise, the limit's bytes + 100 MB for the peak and 100 MB for the final,
// read once the server is idle; a run past a bound is reported as an error.
// The benchmark's own peak growth (the template runtime and the client) is
// reported beside it. Arguments: the values the loop creates, and the run's
// byte budget in MiB (the core's limits' 256, or the templates' default
// 1024). 300,000 stop at the budget (at 1024 MiB long after the core has
// refused its operations) and are discarded; 30,000 fit both limits and
// commit, and so do 32,000, just under them.
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/large_tx_rss.h"
#include "controllers/workflow/lang/interpreter.h"
#include "controllers/workflow/lang/script.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxctx/kxctx.h"
#include "util/kxgrpc/status.h"
#include "util/kxlog/kxlog.h"
#include "util/tracing/tracing.h"
#include "virla/errors.h"

// Named, not anonymous: the area's sources are built as one unit.
namespace orvane::bench::templatetx {
namespace {

// The loop of tiny writes, then the output: the output field of a structure
// of the template's own (ephemeral, so that its output may be set before
// the commit, as a render's may once its resource is final), set to the
// last value created, and its outputs locked.
std::string largeTxTemplate(int64_t n) {
  return R"(tx := import("tx")
qx := import("qxapi")
s := tx.createEphemeral("bench/render", "1")
out := qx.mapToStrict({ResourceID: s, Name: "out"})
tx.createField(out, "output")
v := 0
n := 0
for i := 0; i < )" + std::to_string(n) +
         R"(; i++ { v = tx.createValue("json/object", "1", string(i)); n = i + 1 }
tx.setFieldToResource(out, v)
tx.lockOutputs(s)
)";
}

int64_t ownBytes(const char* key) { return StatusBytes(getpid(), key); }
void resetOwnPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A client handle of the server, kept to the end of the process: when the
// last channel of the process goes, gRPC's shared callback queue shuts down,
// and a channel made meanwhile can meet it half shut down.
qxapi::Qx* connect(const std::string& address) {
  qxapi::Config cfg;
  cfg.Tracer = tracing::NewNop();
  cfg.ClientName = "large-tx-bench";
  static auto* kept = new std::vector<std::unique_ptr<qxapi::Qx>>;
  kept->push_back(qxapi::NewQx(kxlog::Nop(), cfg,
                               grpc::CreateChannel(address, grpc::InsecureChannelCredentials())));
  return kept->back().get();
}

struct Outcome {
  bool committed = false;  // the run succeeded, and so did its commit
  bool budget = false;     // the run's byte budget stopped it
  bool refused = false;    // a staging limit of the core refused an operation
  std::string error;       // anything else that went wrong
  int64_t values = 0;      // the values the loop created
};

bool refusedByCore(const kxerr::Error& err) {
  return kxgrpc::Code(err) == grpc::StatusCode::RESOURCE_EXHAUSTED ||
         std::string(err.Text()).find("StagedLimit") != std::string::npos;
}

// One run of the template on a writable transaction of qx, then its commit
// and sync, or its discard.
Outcome runTemplate(qxapi::Qx& qx, int64_t n, int64_t budgetBytes) {
  Outcome out;
  auto tx = qx.NewTx(kxctx::Context::Background(), {.name = "large", .writable = true});
  if (!tx) return {.error = std::string(tx.error().Text())};
  workflow::lang::Settings settings;
  settings.MaxExecutionTime = std::chrono::minutes(10);
  workflow::lang::Interpreter interp(settings);
  auto rt = interp.CreateRuntime(std::nullopt, workflow::lang::RuntimeContext{}.WithTx(tx->get()));
  workflow::lang::ScriptV1 script = interp.CreateScript(rt, largeTxTemplate(n));
  script.script.SetMaxBytes(budgetBytes);
  auto compiled = interp.CompileScript(script);
  if (!compiled) return {.error = std::string(compiled.error().Text())};
  kxerr::Error err = interp.Run(kxctx::Context::Background(), **compiled);
  out.values = (*compiled)->Compiled()->Get("n").Int64();
  if (!err) err = (*tx)->Commit();
  if (!err) {
    out.committed = true;
    auto id = (*tx)->ID();
    if (!id) return {.error = std::string(id.error().Text())};
    if (kxerr::Error serr = qx.Sync(kxctx::Context::Background(), *id))
      return {.error = std::string(serr.Text())};
    return out;
  }
  (*tx)->Discard();
  if (kxerr::Is(err, virla::ErrMemoryLimit)) {
    out.budget = true;
  } else if (refusedByCore(err)) {
    out.refused = true;
  } else {
    out.error = std::string(err.Text());
  }
  return out;
}

void BM_LargeTxRSS_Template(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int64_t budgetBytes = state.range(1) << 20;
  for (auto _ : state) {
    LimitedServer server;
    if (server.Address().empty()) return state.SkipWithError("the API test server did not start");
    qxapi::Qx* qx = connect(server.Address());
    const int64_t start = StatusBytes(server.Pid(), "VmRSS");
    const int64_t ownStart = ownBytes("VmRSS");
    resetOwnPeak();
    Outcome out = runTemplate(*qx, n, budgetBytes);
    constexpr double kMB = 1024.0 * 1024.0;
    state.counters["bench_peak_MB"] = static_cast<double>(ownBytes("VmHWM") - ownStart) / kMB;
    if (!out.error.empty()) return state.SkipWithError(out.error.c_str());
    state.counters["values"] = static_cast<double>(out.values);
    state.counters["committed"] = out.committed ? 1 : 0;
    state.counters["budget"] = out.budget ? 1 : 0;
    state.counters["refused"] = out.refused ? 1 : 0;
    if (!ReportLargeTxResident(state, server.Pid(), start)) return;
  }
}
BENCHMARK(BM_LargeTxRSS_Template)
    ->Args({300000, 256})
    ->Args({300000, 1024})
    ->Args({30000, 256})
    ->Args({32000, 256})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::bench::templatetx
