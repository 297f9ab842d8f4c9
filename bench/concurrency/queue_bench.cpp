// Small tasks through a task queue with 4 workers, beside the plainest pool
// that does the same work: 4 threads over a mutex-guarded deque of functions.
// And a burst of tasks onto a queue of 100 workers at rest, whose threads
// start as the tasks come, beside the same pool with its 100 threads already
// waiting: what starting workers on demand costs a burst.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/queue/queue.h"

namespace {

constexpr int kWorkers = 4;

// Counts finished tasks down to zero and wakes the benchmark thread.
class Countdown {
 public:
  void Reset(int64_t n) { left_.store(n); }
  void Done() {
    if (left_.fetch_sub(1) == 1) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return left_.load() == 0; });
  }

 private:
  std::atomic<int64_t> left_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// The floor: a bare pool of threads taking functions from a locked deque.
class BarePool {
 public:
  explicit BarePool(int workers = kWorkers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~BarePool() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void Add(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !q_.empty() || closed_; });
        if (q_.empty()) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  std::vector<std::jthread> threads_;    // declared last: joined first
};

class CountTask final : public orvane::queue::Task {
 public:
  explicit CountTask(Countdown& c) : c_(c) {}
  orvane::queue::TaskFlowControl Execute(orvane::queue::RunInfo) override {
    c_.Done();
    return {};
  }
  std::string Name() const override { return "count"; }

 private:
  Countdown& c_;
};

void BM_Queue_Ours(benchmark::State& state) {
  const int64_t n = state.range(0);
  Countdown done;
  auto q = orvane::queue::New({.Name = "bench", .Concurrency = kWorkers});
  for (auto _ : state) {
    done.Reset(n);
    for (int64_t i = 0; i < n; ++i) q->MustAddTask(std::make_shared<CountTask>(done));
    done.Wait();
  }
  q->Stop();
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Queue_Floor(benchmark::State& state) {
  const int64_t n = state.range(0);
  Countdown done;
  BarePool pool;
  for (auto _ : state) {
    done.Reset(n);
    for (int64_t i = 0; i < n; ++i) pool.Add([&done] { done.Done(); });
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

constexpr int kBurstWorkers = 100;

// Each burst comes to a queue whose threads have all ended.
void BM_QueueBurst_Ours(benchmark::State& state) {
  const int64_t n = state.range(0);
  Countdown done;
  auto q = orvane::queue::New({.Name = "bench-burst",
                               .Concurrency = kBurstWorkers,
                               .WorkerIdleTime = std::chrono::milliseconds(1)});
  for (auto _ : state) {
    state.PauseTiming();
    while (q->LiveThreads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
    done.Reset(n);
    for (int64_t i = 0; i < n; ++i) q->MustAddTask(std::make_shared<CountTask>(done));
    done.Wait();
  }
  q->Stop();
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_QueueBurst_Floor(benchmark::State& state) {
  const int64_t n = state.range(0);
  Countdown done;
  BarePool pool(kBurstWorkers);
  for (auto _ : state) {
    done.Reset(n);
    for (int64_t i = 0; i < n; ++i) pool.Add([&done] { done.Done(); });
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_QueueBurst_Ours)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueBurst_Floor)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Queue_Ours)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Queue_Floor)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
