/*
 * Runs functions on threads of their own, kept in a locked list: Go takes out the ended ones as it
 * adds another, and Join returns once the list is empty.
 */
#include "controllers/runner/jobs/threads.h"

namespace orvane::runner::jobs {

void Threads::Go(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Declared before the lock: the ended threads are joined after it is
  // released.
  std::list<Entry> finished;
  std::lock_guard lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  threads_.push_back({std::jthread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
}

void Threads::Join() {
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      all.swap(threads_);
    }
    // Joins the threads outside the lock, so a running function can still call Go; the loop then
    // collects what it added.
    all.clear();
  }
}

}  // namespace orvane::runner::jobs
