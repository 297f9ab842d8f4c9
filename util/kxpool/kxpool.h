// Typed pools of reusable values (flag lists of the compute planning, log
// buffers): Get hands out a pooled value or a new one, Put gives it back. A
// pool is a cache that may drop what it holds: it keeps at most kMaxFree
// values and lets the rest go.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace orvane::kxpool {

template <class T>
class Pool {
 public:
  // Values kept for reuse; a Put beyond it drops the value.
  static constexpr size_t kMaxFree = 64;

  explicit Pool(std::function<T()> new_instance) : new_instance_(std::move(new_instance)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A pooled value, or a new one when the pool is empty.
  T Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        T x = std::move(free_.back());
        free_.pop_back();
        return x;
      }
    }
    return new_instance_();
  }
  void Put(T x) {
    std::lock_guard lk(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(x));
  }

 private:
  const std::function<T()> new_instance_;
  std::mutex mu_;
  std::vector<T> free_;  // guarded by mu_
};

template <class T>
Pool<T> New(std::function<T()> new_instance) {
  return Pool<T>(std::move(new_instance));
}

// A pool of lists: new lists are empty with room for a default number of
// elements; a list comes back with length 0 and its capacity kept.
template <class E>
class SlicePool : public Pool<std::vector<E>> {
 public:
  SlicePool(size_t default_size, bool clean_on_put)
      : Pool<std::vector<E>>([default_size] {
          std::vector<E> s;
          s.reserve(default_size);
          return s;
        }),
        clean_on_put_(clean_on_put) {}

  // When made to clean, first resets every element to its zero value, so
  // that nothing it referred to is kept alive by the pool.
  void Put(std::vector<E> x) {
    if (clean_on_put_) {
      for (auto& e : x) e = E{};
    }
    x.clear();
    Pool<std::vector<E>>::Put(std::move(x));
  }

 private:
  const bool clean_on_put_;
};

template <class E>
SlicePool<E> NewSlice(size_t default_size, bool clean_on_put) {
  return SlicePool<E>(default_size, clean_on_put);
}

}  // namespace orvane::kxpool
