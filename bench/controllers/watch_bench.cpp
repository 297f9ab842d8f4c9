// 10,000 waiting getFields on one server: what one watch costs in memory,
// and how long it takes from the commit that creates the target's field
// until every "result" is assigned (BM_WatchResolve_Ours), beside the same
// commit followed by one engine transaction that assigns the results
// directly (BM_WatchResolve_Floor).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/controllers/fresh_core.h"

namespace {

using namespace orvane;
namespace itx = interfaces::itx;

constexpr int kWatchers = 10000;
constexpr int kWatchedPerTx = 1000;

const model::ResourceType kGetField{"json/getField", "1"};
const model::ResourceType kTarget{"bench/target", "1"};
const model::ResourceType kWatchHolder{"bench/holder", "1"};

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The target and its getFields on a fresh core.
class Server : public bench::FreshCore {
 public:
  explicit Server(bool controllers) : FreshCore(controllers) {}

  // Whether pred holds for the field of every getField.
  bool All(const std::string& field, const std::function<bool(const model::FieldInfo&)>& pred) {
    auto tx = kxerr::MustV(Core().NewTx(kxctx::Context::Background(), {.name = "bench-read"}));
    bool all = true;
    for (model::ResourceID gf : getfields_) {
      auto f = tx->GetFieldInfo(gf.Field(field));
      if (!f || !pred(*f)) {
        all = false;
        break;
      }
    }
    tx->Discard();
    return all;
  }
  void WaitAll(const std::string& field, const std::function<bool(const model::FieldInfo&)>& pred) {
    while (!All(field, pred)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The target and the getFields waiting for its output "out", kept alive
  // by roots.
  void Watchers() {
    const std::string data = R"({"fieldName":"out","fieldType":"Output"})";
    Write([&](itx::Tx& tx) {
      target_ = kxerr::MustV(tx.CreateStructResource(kTarget, {}));
      hold(tx, "target", target_);
    });
    for (int done = 0; done < kWatchers; done += kWatchedPerTx) {
      Write([&](itx::Tx& tx) {
        for (int i = done; i < done + kWatchedPerTx; ++i) {
          model::ResourceID gf = kxerr::MustV(
              tx.CreateEphemeralResource(kGetField, {db::Bytes(data.begin(), data.end())}));
          kxerr::Must(tx.CreateField(gf.Field("resource"), model::FieldTypeInput), "resource");
          kxerr::Must(tx.CreateField(gf.Field("result"), model::FieldTypeOutput), "result");
          kxerr::Must(tx.AssignFieldResourceRef(gf.Field("resource"), target_), "assign");
          hold(tx, "gf" + std::to_string(i), gf);
          getfields_.push_back(gf);
        }
      });
    }
  }
  void CreateTargetField() {
    Write([&](itx::Tx& tx) {
      kxerr::Must(tx.CreateField(target_.Field("out"), model::FieldTypeOutput), "out");
    });
  }
  void AssignResults() {
    Write([&](itx::Tx& tx) {
      for (model::ResourceID gf : getfields_) {
        kxerr::Must(tx.AssignFieldFieldRef(gf.Field("result"), target_.Field("out")), "result");
      }
    });
  }

 private:
  void hold(itx::Tx& tx, const std::string& name, model::ResourceID what) {
    if (!holder_.IsSet() || ++held_ % 1000 == 0) holder_ = kxerr::MustV(tx.CreateRoot(kWatchHolder));
    kxerr::Must(tx.CreateField(holder_.Field(name), model::FieldTypeDynamic), "hold");
    kxerr::Must(tx.AssignFieldResourceRef(holder_.Field(name), what), "hold");
  }

  model::ResourceID target_;
  model::ResourceID holder_;
  int held_ = 0;
  std::vector<model::ResourceID> getfields_;
};

bool subscribed(const model::FieldInfo& f) { return f.HasValue(); }
bool assigned(const model::FieldInfo& f) { return f.ValueStatus() != model::ValueStatusEmpty; }

// The set-up stays before the loop, out of the timed part; one iteration
// each, as the set-up is what the measured commit consumes.
void BM_WatchResolve_Ours(benchmark::State& state) {
  Server s(true);
  const size_t before = residentBytes();
  s.Watchers();
  s.WaitAll("watch/get-field/subscription", subscribed);
  const size_t after = residentBytes();
  state.counters["bytes_per_watch"] =
      static_cast<double>(after > before ? after - before : 0) / kWatchers;
  for (auto _ : state) {
    s.CreateTargetField();
    s.WaitAll("result", assigned);
  }
}

void BM_WatchResolve_Floor(benchmark::State& state) {
  Server s(false);
  s.Watchers();
  for (auto _ : state) {
    s.CreateTargetField();
    s.AssignResults();
  }
}

BENCHMARK(BM_WatchResolve_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WatchResolve_Floor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
