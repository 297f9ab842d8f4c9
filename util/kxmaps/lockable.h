// Lockable: a hash map owned by one exclusive lock, for the in-memory
// registries of running work that the controllers keep per resource.
//
// Thread safety: every operation, reads included, takes the map's one lock
// for its whole duration, so each is atomic with respect to every other.
// GetLocked hands that lock to the caller for steps of its own. The lock is
// not reentrant: no operation may be called while the same thread holds it.
// Stored values that are references (pointers, functions) are shared with the
// callers and are not protected by the lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/kxmaps/kxmaps.h"

namespace orvane::kxmaps {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class Lockable {
 public:
  using Map = std::unordered_map<K, V, Hash, Eq>;

  // The map's lock held on behalf of a caller of GetLocked, with access to
  // the inner map. Unlock releases it; so does destruction, on every path.
  class Locked {
   public:
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) noexcept = default;

    // REQUIRES: the lock is still held.
    Map& operator*() const { return *m_; }
    Map* operator->() const { return m_; }
    void Unlock() { lk_.unlock(); }

   private:
    friend class Lockable;
    Locked(std::mutex& mu, Map* m) : lk_(mu), m_(m) {}
    std::unique_lock<std::mutex> lk_;
    Map* m_;
  };

  // Takes over m; an empty map stands for an absent one.
  explicit Lockable(Map m = {}) : m_(std::move(m)) {}
  Lockable(const Lockable&) = delete;
  Lockable& operator=(const Lockable&) = delete;

  // Takes the lock and keeps it until the returned handle is unlocked or
  // destroyed; meanwhile every other operation of this map waits.
  [[nodiscard]] Locked GetLocked() { return Locked(mu_, &m_); }

  int64_t Len() const {
    std::lock_guard lk(mu_);
    return static_cast<int64_t>(m_.size());
  }

  // Stores v for k; returns the value stored before, or the empty value.
  V Set(const K& k, V v) {
    std::lock_guard lk(mu_);
    auto [it, inserted] = m_.try_emplace(k, std::move(v));
    if (inserted) return V{};
    return std::exchange(it->second, std::move(v));
  }

  // Stores v only when k is absent; true when it did.
  bool SetNew(const K& k, V v) {
    std::lock_guard lk(mu_);
    return m_.try_emplace(k, std::move(v)).second;
  }

  bool Exists(const K& k) const {
    std::lock_guard lk(mu_);
    return m_.find(k) != m_.end();
  }

  // Replaces the value of a present k; an absent k is not inserted.
  bool Update(const K& k, V v) {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return false;
    it->second = std::move(v);
    return true;
  }

  // The stored value and true, or the empty value and false.
  std::pair<V, bool> Get(const K& k) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return {V{}, false};
    return {it->second, true};
  }

  void Del(const K& k) {
    std::lock_guard lk(mu_);
    m_.erase(k);
  }

  // Removes k when f accepts its value (the empty value for an absent k) and
  // returns f's answer. Callers use it to remove only an entry that still
  // holds what they stored themselves. f runs with the lock held: it must be
  // short and must not call this map.
  template <class F>
  bool DelIf(const K& k, F&& f) {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    const bool del = it == m_.end() ? f(V{}) : f(it->second);
    if (del && it != m_.end()) m_.erase(it);
    return del;
  }

  std::vector<K> Keys() const {
    std::lock_guard lk(mu_);
    return kxmaps::Keys(m_);
  }

  std::vector<V> Values() const {
    std::lock_guard lk(mu_);
    return kxmaps::Values(m_);
  }

  // A shallow copy: later changes on either side do not show on the other.
  Map Copy() const {
    std::lock_guard lk(mu_);
    return m_;
  }

 private:
  mutable std::mutex mu_;
  Map m_;  // guarded by mu_
};

// WithLock returns a Lockable that owns m.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
Lockable<K, V, Hash, Eq> WithLock(typename Lockable<K, V, Hash, Eq>::Map m = {}) {
  return Lockable<K, V, Hash, Eq>(std::move(m));
}

}  // namespace orvane::kxmaps
