// DelDelay: a hash map whose deletions take effect a fixed delay after they
// are asked for, so that the state of finished work stays readable for late
// status queries and then goes away by itself; storing the key again in the
// meantime cancels the deletion.
//
// Thread safety: one exclusive lock (Lock, Unlock, TryLock) guards the map.
// The self-locking operations take it for their step; the U operations
// require the caller to hold it, so that a look-up and the store or delete
// that depends on it happen under one hold.
//
// A pending deletion is an entry on a timer that holds the map: the map has
// no closing step, and a deletion still fires after its owner has let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/kxmaps/kxmaps.h"
#include "util/kxtimer/kxtimer.h"

namespace orvane::kxmaps {

// Where pending deletions wait: the shared timer, unless a test drives a
// clock of its own. Callbacks must run on a thread that does not hold the
// map's lock.
class DeletionTimer {
 public:
  using Id = uint64_t;
  virtual ~DeletionTimer() = default;
  virtual Id After(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Drops an entry that has not run; an entry that ran or is running is left.
  virtual void Cancel(Id id) = 0;

  // The shared timer of the process.
  static DeletionTimer& Shared();

 private:
  class SharedTimer;
};

class DeletionTimer::SharedTimer final : public DeletionTimer {
 public:
  Id After(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    return kxtimer::Timer::Shared().After(delay, std::move(fn));
  }
  void Cancel(Id id) override { kxtimer::Timer::Shared().Cancel(id); }
};

inline DeletionTimer& DeletionTimer::Shared() {
  static SharedTimer timer;
  return timer;
}

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class DelDelay : public std::enable_shared_from_this<DelDelay<K, V, Hash, Eq>> {
  struct Passkey {};

 public:
  using Map = std::unordered_map<K, V, Hash, Eq>;

  DelDelay(Passkey, Map m, std::chrono::nanoseconds delay, DeletionTimer& timer)
      : m_(std::move(m)), delay_(delay), timer_(timer) {
    c_.reserve(m_.size());
  }
  DelDelay(const DelDelay&) = delete;
  DelDelay& operator=(const DelDelay&) = delete;

  // Takes over m (an empty map stands for an absent one), with no deletion
  // pending.
  static std::shared_ptr<DelDelay> Make(Map m, std::chrono::nanoseconds delay,
                                        DeletionTimer& timer = DeletionTimer::Shared()) {
    return std::make_shared<DelDelay>(Passkey{}, std::move(m), delay, timer);
  }

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock() { return mu_.try_lock(); }
  // The standard spelling, so that std::unique_lock can hold the map's lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock(); }

  std::pair<V, bool> Get(const K& k) {
    std::lock_guard lk(mu_);
    return UGet(k);
  }
  void Set(const K& k, V v) {
    std::lock_guard lk(mu_);
    USet(k, std::move(v));
  }
  void Del(const K& k) {
    std::lock_guard lk(mu_);
    UDel(k);
  }
  std::vector<K> Keys() {
    std::lock_guard lk(mu_);
    return UKeys();
  }
  std::vector<V> Values() {
    std::lock_guard lk(mu_);
    return UValues();
  }
  // A shallow copy, pending deletions included.
  Map Copy() {
    std::lock_guard lk(mu_);
    return m_;
  }

  // The operations below never touch the lock. REQUIRES: the caller holds it.

  // The stored value and true (also while its deletion is pending), or the
  // empty value and false.
  std::pair<V, bool> UGet(const K& k) const {
    auto it = m_.find(k);
    if (it == m_.end()) return {V{}, false};
    return {it->second, true};
  }

  // Cancels a pending deletion of k, then stores v.
  void USet(const K& k, V v) {
    if (auto it = c_.find(k); it != c_.end()) {
      timer_.Cancel(it->second.timer);
      c_.erase(it);
    }
    m_.insert_or_assign(k, std::move(v));
  }

  // Schedules the deletion of a present key one delay from now and returns at
  // once. A key whose deletion is pending keeps its first deadline; an absent
  // key is left alone. Even with a delay of zero the key stays until the
  // timer's callback has taken the lock.
  void UDel(const K& key) {
    if (m_.find(key) == m_.end() || c_.find(key) != c_.end()) return;
    const int64_t id = ++del_id_;
    // The callback needs the lock, which the caller holds, so the record is
    // in place before the callback can look at it.
    auto& pending = c_[key];
    pending.del_id = id;
    pending.timer = timer_.After(
        delay_, [self = this->shared_from_this(), id, key] { self->DeleteKey(id, key); });
  }

  std::vector<K> UKeys() const { return kxmaps::Keys(m_); }
  std::vector<V> UValues() const { return kxmaps::Values(m_); }

 private:
  struct Pending {
    int64_t del_id = 0;
    DeletionTimer::Id timer = 0;
  };

  // Removes the key only while its record still carries this deletion's
  // identifier: a Set (or a Set and a new Del) that won the race for the lock
  // against a timer that had already fired must win.
  void DeleteKey(int64_t id, const K& key) {
    std::lock_guard lk(mu_);
    auto it = c_.find(key);
    if (it == c_.end() || it->second.del_id != id) return;
    c_.erase(it);
    m_.erase(key);
  }

  std::mutex mu_;
  Map m_;                                       // guarded by mu_
  std::unordered_map<K, Pending, Hash, Eq> c_;  // guarded by mu_
  int64_t del_id_ = 1;                          // guarded by mu_
  const std::chrono::nanoseconds delay_;
  DeletionTimer& timer_;
};

// WithDelDelay returns a map that owns m and deletes keys delay after Del.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
std::shared_ptr<DelDelay<K, V, Hash, Eq>> WithDelDelay(typename DelDelay<K, V, Hash, Eq>::Map m,
                                                       std::chrono::nanoseconds delay) {
  return DelDelay<K, V, Hash, Eq>::Make(std::move(m), delay);
}

}  // namespace orvane::kxmaps
