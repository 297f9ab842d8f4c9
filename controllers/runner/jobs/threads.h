// The threads a runner component starts for work of its own (a job's
// watcher, a deletion, a start after a commit): each is joined once it has
// ended, at the next start of another, so that the list stays as long as the
// work under way, and all of them by Join.
//
// Thread safety: Go and Join may be called from any thread, but not from a
// thread of the same list.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane::runner::jobs {

class Threads {
 public:
  Threads() = default;
  ~Threads() { Join(); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  void Go(std::function<void()> fn);
  // Returns when every thread, also one started meanwhile, has ended.
  void Join();

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Entry> threads_;  // guarded by mu_
};

}  // namespace orvane::runner::jobs
