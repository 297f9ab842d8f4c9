#include "virla/run_threads.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "virla/script.h"

namespace orvane::virla {

namespace {

// One thread with a deep stack that runs the bodies handed to it, one at a
// time, until it is destroyed.
class RunThread {
 public:
  // Null when no thread can be started.
  static std::unique_ptr<RunThread> Start() {
    std::unique_ptr<RunThread> t(new RunThread());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kRunThreadStackSize);
    const int rc = pthread_create(&t->thread_, &attr, &RunThread::main, t.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return nullptr;
    return t;
  }

  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;

  ~RunThread() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    work_cv_.notify_one();
    pthread_join(thread_, nullptr);
  }

  // Runs body there and waits for its end; rethrows what it threw.
  void Do(const std::function<void()>& body) {
    {
      std::lock_guard lk(mu_);
      body_ = &body;
      done_ = false;
    }
    work_cv_.notify_one();
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [this] { return done_; });
    if (std::exception_ptr fault = std::exchange(fault_, nullptr)) {
      lk.unlock();
      std::rethrow_exception(fault);
    }
  }

 private:
  RunThread() = default;

  static void* main(void* self) {
    static_cast<RunThread*>(self)->loop();
    return nullptr;
  }

  void loop() {
    pthread_attr_t attr;
    char* stack_low = nullptr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) stack_low = static_cast<char*>(addr);
      pthread_attr_destroy(&attr);
    }
    std::unique_lock lk(mu_);
    for (;;) {
      work_cv_.wait(lk, [this] { return stop_ || body_ != nullptr; });
      if (body_ == nullptr) return;
      const std::function<void()>* body = std::exchange(body_, nullptr);
      lk.unlock();
      std::exception_ptr fault;
      try {
        (*body)();
      } catch (...) {
        fault = std::current_exception();
      }
      releaseStackBelowHere(stack_low);
      lk.lock();
      fault_ = std::move(fault);
      done_ = true;
      done_cv_.notify_one();
    }
  }

  // Gives the pages of the stack far below this frame back to the system;
  // untouched pages cost the call nothing but the walk of empty tables.
  static void releaseStackBelowHere(char* stack_low) {
    if (stack_low == nullptr) return;
    char here;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t low = reinterpret_cast<uintptr_t>(stack_low);
    const uintptr_t keep = reinterpret_cast<uintptr_t>(&here) - kRunThreadKeptStack;
    const uintptr_t end = keep & ~(page - 1);
    if (end > low) madvise(stack_low, end - low, MADV_DONTNEED);
  }

  pthread_t thread_{};
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  const std::function<void()>* body_ = nullptr;  // guarded by mu_
  std::exception_ptr fault_;                     // guarded by mu_
  bool done_ = false;                            // guarded by mu_
  bool stop_ = false;                            // guarded by mu_
};

// The run threads waiting for work.
class RunThreadPool {
 public:
  // A waiting thread, else a new one; null when none can be started.
  std::unique_ptr<RunThread> Take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<RunThread> t = std::move(idle_.back());
        idle_.pop_back();
        return t;
      }
    }
    return RunThread::Start();
  }

  // Keeps t waiting for the next work, or ends it when enough wait.
  void Give(std::unique_ptr<RunThread> t) {
    {
      std::lock_guard lk(mu_);
      if (idle_.size() < static_cast<size_t>(kMaxIdleRunThreads)) {
        idle_.push_back(std::move(t));
        return;
      }
    }
    t.reset();
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<RunThread>> idle_;  // guarded by mu_
};

// Never destroyed, and its threads never joined: scripts may still be run
// from other threads while the process exits, after statics are gone.
RunThreadPool* g_pool = nullptr;

RunThreadPool& RunThreads() {
  static RunThreadPool* const kPool = [] {
    g_pool = new RunThreadPool();
    // A child of fork has none of the parent's threads: it starts its own,
    // leaving the parent's records (and a lock another thread may have
    // held) behind.
    pthread_atfork(nullptr, nullptr, [] { g_pool = new RunThreadPool(); });
    return g_pool;
  }();
  (void)kPool;
  return *g_pool;
}

}  // namespace

size_t StackLeftHere() noexcept {
  // Asked once a thread: for the main thread the library reads the process's
  // memory map.
  struct Bounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
    Bounds() {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        low = reinterpret_cast<uintptr_t>(addr);
        high = low + size;
      }
      pthread_attr_destroy(&attr);
    }
  };
  thread_local const Bounds kBounds;
  char here;
  const auto at = reinterpret_cast<uintptr_t>(&here);
  if (at <= kBounds.low || at >= kBounds.high) return 0;
  return at - kBounds.low;
}

void OnRunThread(const std::function<void()>& body) {
  std::unique_ptr<RunThread> t = RunThreads().Take();
  if (!t) {
    body();
    return;
  }
  struct GiveBack {
    std::unique_ptr<RunThread>& t;
    ~GiveBack() { RunThreads().Give(std::move(t)); }
  } give_back{t};
  t->Do(body);
}

}  // namespace orvane::virla
