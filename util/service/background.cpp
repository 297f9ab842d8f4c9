#include "util/service/background.h"

#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::service::detail {
namespace {

struct Threads {
  std::mutex mu;
  std::list<std::jthread> running;                       // guarded by mu
  std::vector<std::list<std::jthread>::iterator> ended;  // guarded by mu
  int live = 0;                                          // guarded by mu
};

// Joins the threads that have ended; the caller must not hold t.mu.
void Reap(Threads& t) {
  // Declared before the lock: the ended threads are joined after it is released.
  std::list<std::jthread> reaped;
  std::lock_guard lk(t.mu);
  for (auto it : t.ended) reaped.splice(reaped.end(), t.running, it);
  t.ended.clear();
}

// Never destroyed: a binding may still wait for its service when the process
// exits, and joining it then would hold the exit up. Those that have ended
// are joined at exit.
Threads& All() {
  static Threads* t = new Threads;
  static struct ReapAtExit {
    ~ReapAtExit() { Reap(*t); }
  } reap_at_exit;
  return *t;
}

}  // namespace

void SpawnBackground(std::function<void()> fn) {
  Threads& t = All();
  Reap(t);
  std::lock_guard lk(t.mu);
  ++t.live;
  auto it = t.running.emplace(t.running.end());
  // The new thread reports its end under mu, so it cannot see its slot before
  // the slot holds it.
  *it = std::jthread([&t, it, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(t.mu);
    t.ended.push_back(it);
    --t.live;
  });
}

int LiveBackgroundThreads() {
  std::lock_guard lk(All().mu);
  return All().live;
}

}  // namespace orvane::service::detail
