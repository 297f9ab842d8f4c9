// Fixed-size circular buffers with a movable cursor: Ring over any element
// type, ByteRing (a byte sink keeping the most recent written chunks) and
// Lockable (a ring behind a mutex). A ring has no notion of empty or full
// slots: it is a list of slots and a position, and every operation reads or
// writes the slot at the position and moves by whole steps, wrapping at both
// ends. Which slot holds the oldest value depends on how the caller writes:
// after SetNext the position rests on the oldest value (once wrapped), after
// NextSet on the newest.
//
// Thread safety: Ring and ByteRing are not synchronised; Lockable serialises
// every operation on its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::ring {

// Maps any position into [0, size).
inline ptrdiff_t NormPosition(ptrdiff_t pos, ptrdiff_t size) { return (size + pos % size) % size; }

// pos moved by n, in [0, size), without overflow for any n.
inline ptrdiff_t Step(ptrdiff_t pos, ptrdiff_t n, ptrdiff_t size) {
  return NormPosition(pos + n % size, size);
}

// A ring over a list of slots. Copies share the slots and keep a position of
// their own.
template <class T>
class Ring {
 public:
  // Over the whole reserved capacity of buffer (slots beyond its length start
  // as T{}), positioned at pos. Faults on a zero capacity or a position
  // outside [0, capacity). A moved-in buffer keeps its storage; a copied one
  // keeps its reserved capacity.
  Ring(std::vector<T>&& buffer, ptrdiff_t pos) { Init(std::move(buffer), pos); }
  Ring(const std::vector<T>& buffer, ptrdiff_t pos) {
    std::vector<T> copy;
    copy.reserve(buffer.capacity());
    copy.assign(buffer.begin(), buffer.end());
    Init(std::move(copy), pos);
  }

  ptrdiff_t Cap() const { return static_cast<ptrdiff_t>(buffer_->size()); }
  ptrdiff_t Pos() const { return pos_; }
  const T& Get() const { return Slot(); }
  void Set(T v) { Slot() = std::move(v); }
  // slot := fn(slot).
  template <class Fn>
  void Update(Fn&& fn) {
    Slot() = fn(Slot());
  }
  void Step(ptrdiff_t n) { pos_ = ring::Step(pos_, n, Cap()); }
  // Moves one forward and returns the slot reached.
  const T& Next() {
    Step(1);
    return Slot();
  }
  // Moves one back and returns the slot reached.
  const T& Prev() {
    Step(-1);
    return Slot();
  }
  void NextSet(T v) {
    Step(1);
    Set(std::move(v));
  }
  void PrevSet(T v) {
    Step(-1);
    Set(std::move(v));
  }
  void SetNext(T v) {
    Set(std::move(v));
    Step(1);
  }
  void SetPrev(T v) {
    Set(std::move(v));
    Step(-1);
  }
  // count times: action(current slot), then one forward.
  template <class Fn>
  void GoForwardN(ptrdiff_t count, Fn&& action) {
    for (ptrdiff_t i = 0; i < count; ++i) {
      action(Slot());
      Step(1);
    }
  }
  // count times: one back, then action(slot reached).
  template <class Fn>
  void GoBackwardN(ptrdiff_t count, Fn&& action) {
    for (ptrdiff_t i = 0; i < count; ++i) {
      Step(-1);
      action(Slot());
    }
  }
  // Slots p, p+1, ..., p+count-1; the position ends at p+count.
  // REQUIRES: count >= 0 (a fault otherwise).
  std::vector<T> ReadN(ptrdiff_t count) {
    std::vector<T> out = MakeResult(count);
    GoForwardN(count, [&](const T& v) { out.push_back(v); });
    return out;
  }
  // Slots p-1, p-2, ..., p-count; the position ends at p-count.
  // REQUIRES: count >= 0 (a fault otherwise).
  std::vector<T> ReadNBack(ptrdiff_t count) {
    std::vector<T> out = MakeResult(count);
    GoBackwardN(count, [&](const T& v) { out.push_back(v); });
    return out;
  }
  // Next, then ReadN(Cap()): slots p+1, ..., p+cap (p itself last). The
  // position ends one step after where it started, not where it started.
  std::vector<T> ReadAll() {
    Step(1);
    return ReadN(Cap());
  }

 private:
  void Init(std::vector<T>&& buffer, ptrdiff_t pos) {
    const auto cap = static_cast<ptrdiff_t>(buffer.capacity());
    if (cap == 0) kxerr::Raise(kxerr::New("ring buffer cannot have 0 size"));
    if (pos < 0 || pos >= cap) {
      kxerr::Raise(kxerr::Newf("ring buffer: initial pos {} is out of bounds [0:{})", pos, cap));
    }
    buffer.resize(static_cast<size_t>(cap));
    buffer_ = std::make_shared<std::vector<T>>(std::move(buffer));
    pos_ = pos;
  }
  // The slots are shared by every copy of the ring, so a const ring still
  // hands out its slot for writing to its own non-const operations.
  T& Slot() const { return (*buffer_)[static_cast<size_t>(pos_)]; }
  static std::vector<T> MakeResult(ptrdiff_t count) {
    if (count < 0) kxerr::Raise(kxerr::Newf("ring buffer: negative count {}", count));
    std::vector<T> out;
    out.reserve(static_cast<size_t>(count));
    return out;
  }

  std::shared_ptr<std::vector<T>> buffer_;
  ptrdiff_t pos_ = 0;
};

template <class T>
Ring<T> New(std::vector<T>&& buffer, ptrdiff_t pos) {
  return Ring<T>(std::move(buffer), pos);
}
template <class T>
Ring<T> New(const std::vector<T>& buffer, ptrdiff_t pos) {
  return Ring<T>(buffer, pos);
}

// The summed lengths of the n slots that end at the current slot (p, p-1,
// ..., p-n+1); the position is unchanged afterwards. n > cap counts slots more
// than once. REQUIRES: n >= 0.
template <class T>
size_t LenN(Ring<T>& r, ptrdiff_t n) {
  kxerr::Assertf(n >= 0, "ring.LenN: negative count {}", n);
  size_t sum = 0;
  r.Next();
  r.GoBackwardN(n, [&](const T& v) { sum += v.size(); });
  r.Step(n - 1);
  return sum;
}
template <class T>
size_t Len(Ring<T>& r) {
  return LenN(r, r.Cap());
}

// A byte sink that keeps the last Cap() written chunks; the oldest is
// overwritten. Chunks are stored with SetNext.
using Chunk = std::vector<uint8_t>;
class ByteRing : public Ring<Chunk> {
 public:
  ByteRing(std::vector<Chunk>&& buffer, ptrdiff_t pos) : Ring<Chunk>(std::move(buffer), pos) {}

  // Stores a copy of data at the current slot and moves one forward; reports
  // the full length and never fails.
  size_t Write(std::span<const uint8_t> data) {
    SetNext(Chunk(data.begin(), data.end()));
    return data.size();
  }
  size_t Write(std::string_view data) {
    return Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // The bytes in all slots; the position is left as it was.
  size_t Len() { return ring::Len<Chunk>(*this); }
};

inline ByteRing NewByte(std::vector<Chunk>&& buffer, ptrdiff_t pos) {
  return ByteRing(std::move(buffer), pos);
}

// A ring behind a mutex. GoForwardN, GoBackwardN and Update call the caller's
// function under the lock: it must not use the same Lockable. A fault from it
// passes through with the lock released.
template <class T>
class Lockable {
 public:
  // Holds a copy of r's state: the slots are shared with r, the position is
  // copied; the caller stops using r.
  explicit Lockable(Ring<T> r) : r_(std::move(r)) {}
  Lockable(const Lockable&) = delete;
  Lockable& operator=(const Lockable&) = delete;

  ptrdiff_t Cap() {
    return Locked([](Ring<T>& r) { return r.Cap(); });
  }
  ptrdiff_t Pos() {
    return Locked([](Ring<T>& r) { return r.Pos(); });
  }
  T Get() {
    return Locked([](Ring<T>& r) { return r.Get(); });
  }
  void Set(T v) {
    Locked([&](Ring<T>& r) { r.Set(std::move(v)); });
  }
  template <class Fn>
  void Update(Fn&& fn) {
    Locked([&](Ring<T>& r) { r.Update(fn); });
  }
  void Step(ptrdiff_t n) {
    Locked([&](Ring<T>& r) { r.Step(n); });
  }
  T Next() {
    return Locked([](Ring<T>& r) { return r.Next(); });
  }
  T Prev() {
    return Locked([](Ring<T>& r) { return r.Prev(); });
  }
  void NextSet(T v) {
    Locked([&](Ring<T>& r) { r.NextSet(std::move(v)); });
  }
  void PrevSet(T v) {
    Locked([&](Ring<T>& r) { r.PrevSet(std::move(v)); });
  }
  void SetNext(T v) {
    Locked([&](Ring<T>& r) { r.SetNext(std::move(v)); });
  }
  void SetPrev(T v) {
    Locked([&](Ring<T>& r) { r.SetPrev(std::move(v)); });
  }
  template <class Fn>
  void GoForwardN(ptrdiff_t count, Fn&& action) {
    Locked([&](Ring<T>& r) { r.GoForwardN(count, action); });
  }
  template <class Fn>
  void GoBackwardN(ptrdiff_t count, Fn&& action) {
    Locked([&](Ring<T>& r) { r.GoBackwardN(count, action); });
  }
  std::vector<T> ReadN(ptrdiff_t count) {
    return Locked([&](Ring<T>& r) { return r.ReadN(count); });
  }
  std::vector<T> ReadNBack(ptrdiff_t count) {
    return Locked([&](Ring<T>& r) { return r.ReadNBack(count); });
  }
  std::vector<T> ReadAll() {
    return Locked([](Ring<T>& r) { return r.ReadAll(); });
  }

  // Takes the lock and hands out the held ring with the function that
  // releases it. REQUIRES: release is called exactly once; every other
  // operation waits until then.
  struct LockedRing {
    Ring<T>& ring;
    std::function<void()> release;
  };
  LockedRing GetLocked() {
    mu_.lock();
    return LockedRing{r_, [this] { mu_.unlock(); }};
  }

 private:
  template <class Fn>
  auto Locked(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(r_);
  }

  std::mutex mu_;
  Ring<T> r_;  // guarded by mu_
};

template <class T>
Lockable<T> WithLock(Ring<T> r) {
  return Lockable<T>(std::move(r));
}
template <class T>
Lockable<T> NewWithLock(std::vector<T>&& buffer, ptrdiff_t pos) {
  return Lockable<T>(New(std::move(buffer), pos));
}

}  // namespace orvane::ring
