// A save of a working directory of many small files, one "file" rule a file,
// as a client asks for it: the main data manager and the storage controller
// of the working-directory manager on their default settings, over the core
// as it ships (a process of its own), from the client's request to its
// answered "workdirOut". Beside it the floor: hashing the same files and
// committing the resources the save makes (a blob index request with its
// hold, its two map entries and its conversion request a file) straight into
// the engine, in transactions of 1,000 files each. The controllers' and the
// core's peak and final resident sizes are counters of the run, the core's
// final one read once it has carried out what the save left it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_server.h"
#include "bench/controllers/fresh_core.h"
#include "bench/large_tx_rss.h"
#include "bench/sha256_floor.h"
#include "bench/smoke.h"
#include "controllers/datactl/manager/controller.h"
#include "controllers/datactl/storagectl/controller.h"
#include "controllers/datactl/storagectl/fs_storage_testing.h"
#include "controllers/shared/ctlsdk/controller.h"
#include "platform/core/testserver/server_process.h"
#include "platform/db/rocksdrv/test_support.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/kinds/workdir_save.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/tracing/tracing.h"

namespace orvane::datactl::storagectl {
namespace {

namespace itx = interfaces::itx;
using qxapi::ResourceID;

constexpr int kFilesPerDir = 1000;

std::string RelPath(int i) { return "d" + std::to_string(i / kFilesPerDir) + "/f" + std::to_string(i); }

// n files of a few bytes each below dir, in directories of kFilesPerDir.
void WriteFiles(const std::string& dir, int n) {
  for (int i = 0; i < n; ++i) {
    if (i % kFilesPerDir == 0) kxerr::Must(kxfs::MkdirAll(dir + "/d" + std::to_string(i / kFilesPerDir), 0755), "dir");
    kxfs::testing::WriteFile(dir + "/" + RelPath(i), "file " + std::to_string(i) + "\n", 0644);
  }
}

double MiB(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The core's resident size once it has gone quiet: under a tenth of a CPU
// for two seconds, at most ten minutes. The save answers before the
// storage controller has indexed and converted its files, work that takes
// the core longer than the save itself.
int64_t SettledResident(pid_t pid) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + minutes(10);
  constexpr double kQuietMicros = 0.1 * 2e6;
  double used = bench::CPUMicros(pid);
  while (steady_clock::now() < deadline) {
    std::this_thread::sleep_for(seconds(2));
    const double now = bench::CPUMicros(pid);
    if (now - used <= kQuietMicros) break;
    used = now;
  }
  return bench::StatusBytes(pid, "VmRSS");
}

// The core, its client and the two controllers on a fresh database.
class SaveWorld {
 public:
  SaveWorld() {
    qxapi::Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = "save-bench";
    cfg.Endpoint = core_.Address();
    qx_ = std::shared_ptr<qxapi::Qx>(kxerr::MustV(qxapi::Connect(kxlog::Nop(), cfg)));
    kxerr::Must(kxfs::MkdirAll(tmp_ / "root/archive", 0755), "archive");
    main_.Storages["main"] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, false};
    main_.WorkdirManager = main_.UploadManager = "main";
    manager::Config mc;
    mc.common.LoadDefaults();
    mc.service = main_;
    manager_ = ctlsdk::NewController(qx_, *manager::New({kxlog::Nop(), nullptr, qx_}, mc));
    kxerr::Must(manager_->Run(kxctx::Context::Background()), "manager");
    storage_ = ctlsdk::NewController(
        qx_,
        *New({kxlog::Nop(), nullptr, qx_}, testing::FSStorageConfig("main", tmp_ / "root", main_)));
    kxerr::Must(storage_->Run(kxctx::Context::Background()), "storage");
  }
  ~SaveWorld() {
    for (auto* c : {&storage_, &manager_}) {
      (*c)->Stop(kxerr::New("bench over"));
      (void)(*c)->Wait(kxctx::Context::Background());
    }
    qx_.reset();
  }

  pid_t CorePid() const { return core_.Pid(); }

  // A client's working directory, made and answered; its location on disk.
  std::pair<ResourceID, std::string> NewWorkdir() {
    const ResourceID req = kxerr::MustV(make([](qxapi::Tx& tx) {
      return tx.CreateEphemeral({"WorkdirCreate", "1"}, {});
    }));
    const ResourceID wd = waitValue(req.FieldID("workdir"));
    auto tx = kxerr::MustV(qx_->NewTx(kxctx::Context::Background(), {.name = "save-bench-read"}));
    auto read = kinds::GetWorkdirV1(*tx, wd);
    tx->Discard();
    if (!read) throw kxerr::Fault(read.error());
    return {wd, tmp_ / ("root/" + read->record.Storage.Location)};
  }

  // The client's save of n files of wd: the request, or the core's refusal.
  // The rules are one value, which the core's limit of a resource's data
  // (3 MiB of canonical JSON) bounds: 23,540 rules of these names.
  kx::Result<ResourceID> Save(ResourceID wd, int n) {
    std::vector<kinds::WorkdirSaveRule> rules(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      rules[static_cast<size_t>(i)].Type = "file";
      rules[static_cast<size_t>(i)].Key = "f" + std::to_string(i);
      rules[static_cast<size_t>(i)].FilePath = RelPath(i);
    }
    return make([&](qxapi::Tx& tx) {
      const ResourceID r = tx.CreateEphemeral({"WorkdirSave", "1"}, {});
      tx.SetFieldToResource(r.FieldID("workdirIn"), wd);
      tx.SetFieldToResource(r.FieldID("rules"),
                            kxerr::MustV(qxapi::CreateValue(tx, kinds::WorkdirSaveRulesV1Type,
                                                            kinds::defaultMarshaler(rules))));
      return r;
    });
  }

  // What f names once it names something; a fault for an error in it.
  ResourceID waitValue(const qxapi::FieldID& f) {
    for (;;) {
      auto tx = kxerr::MustV(qx_->NewTx(kxctx::Context::Background(), {.name = "save-bench-wait"}));
      auto got = tx->GetField(f);
      tx->Discard();
      if (got && got->HasError()) throw kxerr::Fault(kxerr::Newf("{} holds an error", f.String()));
      if (got && got->HasValue()) return got->Value;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  // Commits what fn makes, held by a root of the client's own.
  kx::Result<ResourceID> make(const std::function<ResourceID(qxapi::Tx&)>& fn) {
    ResourceID made;
    kxerr::Error err = qxapi::TryTx(kxctx::Context::Background(), *qx_, {}, "save-bench",
                                    [&](qxapi::Tx& tx, uint64_t, int) -> kxerr::Error {
                                      made = fn(tx);
                                      const ResourceID root = tx.CreateRoot({"bench/holder", "1"});
                                      tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
                                      tx.SetFieldToResource(root.FieldID("keep"), made);
                                      auto persistent = tx.ToPersistentID(made);
                                      if (!persistent) return persistent.error();
                                      made = *persistent;
                                      return {};
                                    });
    if (err) return kx::Err(err);
    return made;
  }

  db::rocksdrv::testing::TempDir db_dir_;
  // A benchmark that dies takes the core with it.
  core::testserver::ServerProcess core_{bench::TestServerDiesWithUs(db_dir_.Sub("db"))};
  kxfs::testing::TempDir tmp_;
  cfg::MainConfig main_;
  std::shared_ptr<qxapi::Qx> qx_;
  std::shared_ptr<ctlsdk::Controller> manager_, storage_;
};

void BM_WorkdirSaveSmallFiles_Ours(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string refused;
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<SaveWorld>();
    auto [wd, dir] = world->NewWorkdir();
    WriteFiles(dir, n);
    const int64_t core_start = bench::StatusBytes(world->CorePid(), "VmRSS");
    state.ResumeTiming();
    const kx::Result<ResourceID> req = world->Save(wd, n);
    if (!req) {
      refused = req.error().Text();
      state.SkipWithError(refused.c_str());
      break;
    }
    world->waitValue(req->FieldID("workdirOut"));
    state.PauseTiming();
    // The answer comes before the files' blobs are indexed and converted:
    // the final sizes are read once the core has gone quiet, its peak after
    // that work too.
    state.counters["core_answer_MiB"] = MiB(bench::StatusBytes(world->CorePid(), "VmRSS"));
    const int64_t core_final = SettledResident(world->CorePid());
    state.counters["ctl_peak_MiB"] = MiB(bench::StatusBytes(getpid(), "VmHWM"));
    state.counters["ctl_final_MiB"] = MiB(bench::StatusBytes(getpid(), "VmRSS"));
    state.counters["core_start_MiB"] = MiB(core_start);
    state.counters["core_peak_MiB"] = MiB(bench::StatusBytes(world->CorePid(), "VmHWM"));
    state.counters["core_final_MiB"] = MiB(core_final);
    world.reset();
    state.ResumeTiming();
  }
  state.counters["us_per_file"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The save's own resources a file, committed in the engine 1,000 files a
// transaction after hashing each file.
void BM_WorkdirSaveSmallFiles_Floor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const model::ResourceType kIndex{"BlobIndex/main", "1"}, kConvert{"StorageBlobConvert", "1"},
      kMap{"std/map", "1"}, kHolder{"bench/holder", "1"}, kWorkdir{"WorkingDirectory", "1"};
  for (auto _ : state) {
    state.PauseTiming();
    kxfs::testing::TempDir dir;
    WriteFiles(dir.Path(), n);
    auto core = std::make_unique<bench::FreshCore>(false);
    state.ResumeTiming();
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (int done = 0; done < n; done += kFilesPerDir) {
      core->Write([&](itx::Tx& tx) {
        const model::ResourceID holder = kxerr::MustV(tx.CreateRoot(kHolder));
        const model::ResourceID progress = kxerr::MustV(tx.CreateStructResource(kMap, {}));
        const model::ResourceID blobs = kxerr::MustV(tx.CreateStructResource(kMap, {}));
        const model::ResourceID out = kxerr::MustV(tx.CreateStructResource(kMap, {}));
        const model::ResourceID workdir = kxerr::MustV(tx.CreateStructResource(kWorkdir, {}));
        for (const model::ResourceID m : {progress, blobs, out, workdir}) {
          const model::FieldID keep = holder.Field("keep/" + m.String());
          kxerr::Must(tx.CreateField(keep, model::FieldTypeDynamic), "keep");
          kxerr::Must(tx.AssignFieldResourceRef(keep, m), "keep");
        }
        for (int i = done; i < done + kFilesPerDir && i < n; ++i) {
          if (!bench::Sha256File(dir.Path() + "/" + RelPath(i), 64 << 10, digest)) state.SkipWithError("hash");
          const std::string data = "{\"path\":\"" + RelPath(i) + "\",\"archive\":true}";
          const model::ResourceID index =
              kxerr::MustV(tx.CreateStructResource(kIndex, {.Data = db::Bytes(data.begin(), data.end())}));
          kxerr::Must(tx.CreateField(index.Field("hold"), model::FieldTypeInput), "hold");
          kxerr::Must(tx.AssignFieldResourceRef(index.Field("hold"), workdir), "hold");
          kxerr::Must(tx.CreateField(index.Field("incarnation"), model::FieldTypeOutput), "incarnation");
          const std::string key = "f" + std::to_string(i);
          kxerr::Must(tx.CreateField(progress.Field(key), model::FieldTypeInput), "progress");
          kxerr::Must(tx.AssignFieldResourceRef(progress.Field(key), index), "progress");
          kxerr::Must(tx.CreateField(blobs.Field(key), model::FieldTypeInput), "blob");
          kxerr::Must(tx.AssignFieldFieldRef(blobs.Field(key), index.Field("incarnation")), "blob");
          const model::ResourceID convert = kxerr::MustV(tx.CreateStructResource(kConvert, {}));
          kxerr::Must(tx.CreateField(convert.Field("incarnation"), model::FieldTypeInput), "convert");
          kxerr::Must(tx.AssignFieldFieldRef(convert.Field("incarnation"), blobs.Field(key)), "convert");
          kxerr::Must(tx.CreateField(convert.Field("blob"), model::FieldTypeOutput), "convert");
          kxerr::Must(tx.CreateField(out.Field(key), model::FieldTypeInput), "out");
          kxerr::Must(tx.AssignFieldFieldRef(out.Field(key), convert.Field("blob")), "out");
        }
      });
    }
    state.PauseTiming();
    state.counters["peak_MiB"] = MiB(bench::StatusBytes(getpid(), "VmHWM"));
    state.counters["final_MiB"] = MiB(bench::StatusBytes(getpid(), "VmRSS"));
    core.reset();
    state.ResumeTiming();
  }
  state.counters["us_per_file"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The largest size is the largest round count whose rules fit in one value
// (23,540 of these names do); 100,000 cannot. The smoke pass, which only
// sees that the pair runs, takes the smallest.
void SaveSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000);
  if (!bench::Smoke()) b->Arg(10000)->Arg(20000);
}

BENCHMARK(BM_WorkdirSaveSmallFiles_Ours)->Apply(SaveSizes)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkdirSaveSmallFiles_Floor)->Apply(SaveSizes)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::datactl::storagectl
