// A chain of N block contexts, each with a "parent" input on the one before
// and one value, committed in transactions of 500, then one request at its
// bottom: from the first commit until the request is answered
// (BM_BContextChain_Ours, on a core with the server's in-server
// controllers), beside the same commits on a core without them followed by
// one read of every context's fields (BM_BContextChain_Floor). The request
// is answered after every earlier notification of the chain, as the
// resolver takes them in order; its time grows with N as the resolver's
// work per context does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/controllers/fresh_core.h"

namespace {

using namespace orvane;
namespace itx = interfaces::itx;

constexpr int kPerTx = 500;

const model::ResourceType kContext{"BContext", "1"};
const model::ResourceType kEnd{"BContextEnd", "1"};
const model::ResourceType kSpec{"BObjectSpec", "1"};
const model::ResourceType kJson{"json/object", "1"};
const model::ResourceType kSingle{"BResolveSingle", "1"};
const model::ResourceType kHolder{"bench/holder", "1"};

db::Bytes bytesOf(const std::string& s) { return db::Bytes(s.begin(), s.end()); }

class Chain : public bench::FreshCore {
 public:
  explicit Chain(bool controllers) : FreshCore(controllers), controllers_(controllers) {}

  // The contexts, top first, then the request at the bottom, whose query
  // names the top's value alone.
  void Commit(int n) {
    model::ResourceID below;
    for (int done = 0; done < n; done += kPerTx) {
      Write([&](itx::Tx& tx) {
        const model::ResourceID holder = kxerr::MustV(tx.CreateRoot(kHolder));
        if (!below.IsSet()) {
          below = kxerr::MustV(tx.CreateStructResource(kEnd, {}));
          kxerr::Must(tx.LockInputs(below), "lock end");
          hold(tx, holder, below);
        }
        for (int i = done; i < done + kPerTx && i < n; ++i) {
          const model::ResourceID c = kxerr::MustV(tx.CreateStructResource(kContext, {}));
          input(tx, c, "parent", below);
          const std::string name = i == 0 ? "top" : "v" + std::to_string(i);
          input(tx, c, "values/" + name + ".spec",
                kxerr::MustV(
                    tx.GetOrCreateValueResource(kSpec, bytesOf("{\"name\":\"" + name + "\"}"))));
          input(tx, c, "values/" + name + ".data",
                kxerr::MustV(tx.GetOrCreateValueResource(kJson, bytesOf("\"" + name + "\""))));
          kxerr::Must(tx.LockInputs(c), "lock context");
          hold(tx, holder, c);
          contexts_.push_back(c);
          below = c;
        }
      });
    }
    Write([&](itx::Tx& tx) {
      itx::CreateEphemeralResourceOptions o;
      o.Data = bytesOf(R"({"query":{"type":"Name","name":"top"}})");
      request_ = kxerr::MustV(tx.CreateEphemeralResource(kSingle, o));
      // Without the resolver no schema makes the request's fields.
      if (!controllers_) {
        kxerr::Must(tx.CreateField(request_.Field("ctx"), model::FieldTypeInput), "ctx");
        for (const char* out : {"data", "spec", "address"})
          kxerr::Must(tx.CreateField(request_.Field(out), model::FieldTypeOutput), "output");
      }
      kxerr::Must(tx.AssignFieldResourceRef(request_.Field("ctx"), below), "ctx");
      kxerr::Must(tx.LockInputs(request_), "lock request");
      hold(tx, kxerr::MustV(tx.CreateRoot(kHolder)), request_);
    });
  }

  bool Answered() {
    auto tx = kxerr::MustV(Core().NewTx(kxctx::Context::Background(), {.name = "bench-read"}));
    auto f = tx->GetFieldInfo(request_.Field("address"));
    const bool answered = f && f->HasValue();
    tx->Discard();
    return answered;
  }
  void WaitAnswered() {
    while (!Answered()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // What the resolver reads at the least: every context's fields.
  void ReadContexts() {
    auto tx = kxerr::MustV(Core().NewTx(kxctx::Context::Background(), {.name = "bench-read"}));
    size_t fields = 0;
    for (model::ResourceID c : contexts_) fields += kxerr::MustV(tx->GetFields(c)).size();
    benchmark::DoNotOptimize(fields);
    tx->Discard();
  }

 private:
  static void input(itx::Tx& tx, model::ResourceID c, const std::string& name,
                    model::ResourceID value) {
    kxerr::Must(tx.CreateField(c.Field(name), model::FieldTypeInput), "input");
    kxerr::Must(tx.AssignFieldResourceRef(c.Field(name), value), "assign");
  }
  static void hold(itx::Tx& tx, model::ResourceID holder, model::ResourceID what) {
    const model::FieldID f = holder.Field("keep/" + what.String());
    kxerr::Must(tx.CreateField(f, model::FieldTypeDynamic), "hold");
    kxerr::Must(tx.AssignFieldResourceRef(f, what), "hold");
  }

  const bool controllers_;
  std::vector<model::ResourceID> contexts_;
  model::ResourceID request_;
};

// A fresh core each iteration, made and closed outside the timed part.
void BM_BContextChain_Ours(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto chain = std::make_unique<Chain>(true);
    state.ResumeTiming();
    chain->Commit(static_cast<int>(state.range(0)));
    chain->WaitAnswered();
    state.PauseTiming();
    chain.reset();
    state.ResumeTiming();
  }
}

void BM_BContextChain_Floor(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto chain = std::make_unique<Chain>(false);
    state.ResumeTiming();
    chain->Commit(static_cast<int>(state.range(0)));
    chain->ReadContexts();
    state.PauseTiming();
    chain.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_BContextChain_Ours)
    ->Arg(500)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BContextChain_Floor)
    ->Arg(500)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
