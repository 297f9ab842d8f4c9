// The restore pass of a starting controller over 10,000 resources of one
// type, with a callback that does nothing and every resource stamped
// (BM_Restore10k_Ours), beside the floor of any restore: the same resources
// listed in one read-only transaction (BM_Restore10k_Floor). Both go through
// the client library to the API test server, a process of its own, on a
// database of their own; the resources are created before the timing
// starts.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/child_server.h"
#include "bench/smoke.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "platform/core/testserver/server_process.h"
#include "qxapi/qxapi/client.h"

namespace {

using namespace orvane;

// Has to be a multiple of kRestoredPerTx, as the set-up creates whole batches only: 10,000 by
// 1,000 gives ten transactions, while 10,500 would create 11,000 resources and the count checks
// after the loops would report an error.
constexpr int kResources = 10000;
constexpr int kRestoredPerTx = 1000;
const qxapi::ResourceType kRestored{"bench/restored", "1"};

// The server on a fresh database holding the resources, and a client.
class Served {
 public:
  Served() : dir_(newDir()), process_(bench::TestServerDiesWithUs(dir_ + "/db")) {
    qxapi::Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = "bench-restore";
    cfg.Endpoint = process_.Address();
    qx_ = kxerr::MustV(qxapi::Connect(kxlog::Nop(), cfg));
    for (int done = 0; done < kResources; done += kRestoredPerTx) {
      auto tx = kxerr::MustV(qx_->NewTx(kxctx::Context::Background(), {.name = "bench.create", .writable = true}));
      // Each transaction makes a root of its own, so the field names r0 to r999 can repeat from
      // batch to batch without a clash. The root's fields refer to the new resources and so hold
      // them.
      qxapi::ResourceID root = tx->CreateRoot({"bench/restoreRoot", "1"});
      for (int i = 0; i < kRestoredPerTx; ++i) {
        qxapi::ResourceID r = tx->CreateStruct(kRestored, {});
        const qxapi::FieldID keep = root.FieldID("r" + std::to_string(i));
        tx->CreateField(keep, qxapi::FieldTypeDynamic);
        tx->SetFieldToResource(keep, r);
      }
      kxerr::Must(tx->Commit(), "create the resources");
    }
  }
  // The client goes first, while its server is still running, and the directory last. The
  // error_code form of remove_all reports a failure without throwing, which a destructor must not
  // do.
  ~Served() {
    qx_.reset();
    (void)process_.Kill(SIGINT);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  qxapi::Qx& Client() { return *qx_; }

 private:
  static std::string newDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "restore-XXXXXX").string();
    // mkdtemp puts the generated name into tmpl itself, so tmpl is the path of the new directory.
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
  }

  // Members are initialized in the order of their declaration: dir_ must stay above process_,
  // whose database path is built from it.
  std::string dir_;
  core::testserver::ServerProcess process_;
  std::unique_ptr<qxapi::Qx> qx_;
};

void BM_Restore10k_Ours(benchmark::State& state) {
  Served served;
  qxapi::Qx& qx = served.Client();
  ctlsdk::BootstrapID bootID = 1;
  int64_t processed = 0;
  for (auto _ : state) {
    auto tx = kxerr::MustV(qx.NewTx(kxctx::Context::Background(), {.name = "bootstrap.ro"}));
    // The ID is raised before each call, so the passes run with 2, 3, 4 and so on, and no pass
    // shares its bootstrap ID with an earlier one.
    kxerr::Must(ctlsdk::ProcessResourcesSimple(
                    kxctx::Context::Background(), kxlog::Nop(), qx, ++bootID, *tx,
                    {.ControllerType = "bench",
                     .Type = kRestored,
                     .Process =
                         [&](const kxctx::Context&, qxapi::Qx&, ctlsdk::BootstrapID, qxapi::Tx&,
                             qxapi::ResourceID, const qxapi::ResourceInfo&) {
                           ++processed;
                           return kxerr::Error();
                         },
                     .MarkBootstrapped = true}),
                "restore");
    tx->Discard();
  }
  // The count runs over all iterations: three passes must give exactly 30,000. A resource left out
  // or handled twice turns the run into an error instead of a misleading time.
  if (processed != kResources * static_cast<int64_t>(state.iterations()))
    state.SkipWithError("resources missed");
  state.counters["resources/s"] =
      benchmark::Counter(static_cast<double>(processed), benchmark::Counter::kIsRate);
}

void BM_Restore10k_Floor(benchmark::State& state) {
  Served served;
  qxapi::Qx& qx = served.Client();
  int64_t listed = 0;
  for (auto _ : state) {
    auto tx = kxerr::MustV(qx.NewTx(kxctx::Context::Background(), {.name = "bootstrap.ro"}));
    tx->ListResourcesByType(
        kRestored, {.Limit = 0, .After = {}, .LoadFields = true, .ResolveDuplicates = false})(
        [&](kx::Result<qxapi::ResourceInfo> r) {
          // An item is either a resource or an error; an error ends the run here rather than being
          // counted.
          kxerr::Must(r ? kxerr::Error() : r.error(), "list");
          ++listed;
          return true;
        });
    tx->Discard();
  }
  if (listed != kResources * static_cast<int64_t>(state.iterations()))
    state.SkipWithError("resources missed");
  state.counters["resources/s"] =
      benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kIsRate);
}

// A fixed iteration count spares the trial runs that would otherwise find one, each of which would
// start a server and fill it again. Real time is measured because the server's work is done in
// another process, outside this one's CPU time.
BENCHMARK(BM_Restore10k_Ours)->Iterations(orvane::bench::Iterations(3))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Restore10k_Floor)->Iterations(orvane::bench::Iterations(3))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
