// Lock helpers: a list of taken locks released together in reverse order
// (transaction hooks that take several locks in Flush and release them at the
// end), and a read lock that can be switched to a write lock and back (caches
// read under a read lock and filled under the write lock).
//
// Thread safety: a Locker or a Relockable belongs to the thread that took its
// locks.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace orvane::kxsync {

class Locker {
 public:
  Locker() = default;
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

  // Waits for lock, then remembers it. The lock must outlive the Locker's
  // Unlock.
  template <class L>
  void Lock(L& lock) {
    lock.lock();
    locks_.push_back([&lock] { lock.unlock(); });
  }
  // Unlocks every remembered lock, the last taken first; the Locker can then
  // take locks again.
  void Unlock() {
    for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) (*it)();
    locks_.clear();
  }

 private:
  std::vector<std::function<void()>> locks_;  // unlock steps, in the order taken
};

// A read lock that can be upgraded. Unlocks whatever it holds when destroyed,
// so that every way out of the function that took it releases it.
template <class M = std::shared_mutex>
class Relockable {
 public:
  explicit Relockable(M& mu) : mu_(&mu) { mu_->lock_shared(); }
  Relockable(const Relockable&) = delete;
  Relockable& operator=(const Relockable&) = delete;
  ~Relockable() { Unlock(); }

  // Trades the read lock for the write lock. Not atomic: another writer may
  // run in between, so the caller checks its condition again afterwards.
  void RelockRW() {
    mu_->unlock_shared();
    mu_->lock();
    is_rw_ = true;
  }
  // Trades the write lock back for the read lock.
  void RelockRO() {
    mu_->unlock();
    mu_->lock_shared();
    is_rw_ = false;
  }
  // Releases the lock held; later calls do nothing.
  void Unlock() {
    if (!held_) return;
    held_ = false;
    if (is_rw_) {
      mu_->unlock();
    } else {
      mu_->unlock_shared();
    }
  }
  bool IsRW() const { return is_rw_; }

 private:
  M* mu_;
  bool is_rw_ = false;  // the write lock is held, else the read lock
  bool held_ = true;
};

// Takes the read lock of mu.
template <class M>
Relockable<M> RLock(M& mu) {
  return Relockable<M>(mu);
}

}  // namespace orvane::kxsync
