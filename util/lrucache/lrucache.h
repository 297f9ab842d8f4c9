// A least-recently-used map of bounded entry count, safe for concurrent use.
//
// Every Get and Add marks its entry most recently used; an Add that finds
// the map full evicts the entry least recently read or written. The
// eviction callback, given at construction, runs for every entry that
// leaves the map (by eviction, by Remove, or by an Add that replaces the
// value under a present key), after the map's lock has been released, so
// that it may call back into the cache.
//
// Thread safety: every method may be called from any thread at once; one
// mutex guards the map and its recency list.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::lrucache {

template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  using EvictFn = std::function<void(const K&, const V&)>;

  // REQUIRES: capacity > 0.
  explicit Cache(size_t capacity, EvictFn onEvict = nullptr)
      : capacity_(capacity), on_evict_(std::move(onEvict)) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value under key, which becomes most recently used; none when absent.
  std::optional<V> Get(const K& key) {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // The value under key without changing its recency.
  std::optional<V> Peek(const K& key) const {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second->second;
  }

  // Stores value under key as the most recently used entry. True when an
  // older entry was evicted to make room; replacing the value under a
  // present key evicts nothing, but the replaced value goes to the callback.
  bool Add(const K& key, V value) {
    std::vector<std::pair<K, V>> gone;
    bool evicted = false;
    {
      std::lock_guard lk(mu_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        gone.emplace_back(key, std::move(it->second->second));
        it->second->second = std::move(value);
        order_.splice(order_.begin(), order_, it->second);
      } else {
        if (index_.size() >= capacity_ && !order_.empty()) {
          auto last = std::prev(order_.end());
          index_.erase(last->first);
          gone.emplace_back(std::move(*last));
          order_.erase(last);
          evicted = true;
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
      }
    }
    notify(gone);
    return evicted;
  }

  // True when key was present; its entry goes to the callback.
  bool Remove(const K& key) {
    std::vector<std::pair<K, V>> gone;
    {
      std::lock_guard lk(mu_);
      auto it = index_.find(key);
      if (it == index_.end()) return false;
      gone.emplace_back(std::move(*it->second));
      order_.erase(it->second);
      index_.erase(it);
    }
    notify(gone);
    return true;
  }

  size_t Len() const {
    std::lock_guard lk(mu_);
    return index_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  void notify(const std::vector<std::pair<K, V>>& gone) {
    if (!on_evict_) return;
    for (const auto& [k, v] : gone) on_evict_(k, v);
  }

  const size_t capacity_;
  const EvictFn on_evict_;
  mutable std::mutex mu_;
  // Most recently used first; index_ points into it. Both guarded by mu_.
  std::list<std::pair<K, V>> order_;
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash> index_;
};

}  // namespace orvane::lrucache
