// One writer thread and one reader thread moving values through the elastic
// channel, beside the plainest unbounded channel: a mutex-guarded deque with a
// condition variable.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "util/rubberchan/rubberchan.h"

namespace {

using orvane::rubberchan::KeepBufferOnClose;

// The floor: what any unbounded channel between two threads costs.
class DequeChan {
 public:
  void Write(int64_t v) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(v);
    }
    cv_.notify_one();
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::optional<int64_t> Read() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    int64_t v = q_.front();
    q_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int64_t> q_;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

template <class Chan>
void Transfer(benchmark::State& state, Chan& ch) {
  const int64_t n = state.range(0);
  std::jthread writer([&] {
    for (int64_t i = 0; i < n; ++i) ch.Write(i);
    ch.Close();
  });
  int64_t sum = 0;
  while (auto v = ch.Read()) sum += *v;
  benchmark::DoNotOptimize(sum);
}

void BM_Chan_Ours(benchmark::State& state) {
  for (auto _ : state) {
    auto ch = orvane::rubberchan::New<int64_t>(KeepBufferOnClose);
    Transfer(state, *ch);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Chan_Floor(benchmark::State& state) {
  for (auto _ : state) {
    DequeChan ch;
    Transfer(state, ch);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Chan_Ours)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chan_Floor)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
