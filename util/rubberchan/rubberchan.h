// The elastic channel: a channel between threads whose buffer has no fixed
// size. Writers never wait for a reader; readers take values one at a time,
// first in first out or at random; values can be put at the front or appended
// as a whole list. On close the waiting values are dropped or still handed
// out, by the channel's buffer mode. It is the backlog of every task queue and
// the list of pending calls of a client transaction.
//
// One value at a time is "in hand": taken out of the buffer and offered to the
// next reader. It is not part of BufferedValues or Len, and a Prepend puts it
// back behind the prepended value.
//
// Thread safety: every method may be called from any thread; several readers
// may read at once and each value goes to exactly one of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "util/typedlist/typedlist.h"

namespace orvane::rubberchan {

enum bufferMode : uint8_t {
  unknownBufferMode = 0,
  WipeBufferOnClose = 1,  // close drops the waiting values
  KeepBufferOnClose = 2,  // close still hands them out
};
std::string ToString(bufferMode m);

enum readMode : uint8_t {
  unknownReadMode = 0,
  ReadFiFo = 1,
  ReadRandom = 2,  // each value handed out is drawn uniformly among those waiting
};
std::string ToString(readMode m);

// A pseudo-random source: each call gives a non-negative 63-bit integer.
using RandSource = std::function<int64_t()>;

struct Opts {
  bufferMode BufferMode = unknownBufferMode;
  readMode ReadMode = unknownReadMode;
  // Absent: a source seeded with the current time in nanoseconds.
  rubberchan::RandSource RandSource;
};

template <class T>
struct DebugInfo {
  int64_t Len = 0;
  std::vector<T> BufferElements;
  std::string BufferMode;
  std::string ReadMode;
};

namespace detail {
RandSource TimeSeededSource();
void CheckOpts(const Opts& opts);
[[noreturn]] void FailReadMode(readMode m);
[[noreturn]] void FailClosed(const char* operation);
}  // namespace detail

template <class T>
class Ch {
 public:
  // Faults "invalid channel buffer mode" / "invalid channel read mode" for a
  // mode of 0.
  explicit Ch(Opts opts) : opts_(std::move(opts)) {
    detail::CheckOpts(opts_);
    rand_ = opts_.RandSource ? opts_.RandSource : detail::TimeSeededSource();
  }
  Ch(const Ch&) = delete;
  Ch& operator=(const Ch&) = delete;

  // The write end: appends v at the back; never waits for a reader.
  // REQUIRES: not closed (a fault otherwise), as for every request below.
  void Write(T v) { PushBack("Write", std::move(v)); }

  // The read end: the next value, waiting while none is there; nullopt once
  // the channel is closed and nothing more will be handed out.
  std::optional<T> Read() {
    std::unique_lock lk(mu_);
    ++readers_waiting_;
    cv_.wait(lk, [&] { return hand_.has_value() || closed_; });
    --readers_waiting_;
    return TakeHand(lk);
  }
  // As Read, but also gives nullopt when ctx ends first (ctx.Done() tells
  // which). A value already in hand is returned even when ctx has ended.
  std::optional<T> Read(const kxctx::Context& ctx) {
    // Declared before the lock so that it is reset after the lock is released:
    // the callback takes mu_.
    kxctx::StopRegistration reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    ++readers_waiting_;
    cv_.wait(lk, [&] { return hand_.has_value() || closed_ || ctx.Done(); });
    --readers_waiting_;
    return TakeHand(lk);
  }
  // As Read, but gives nullopt also when no value came within d.
  template <class Rep, class Period>
  std::optional<T> ReadFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    ++readers_waiting_;
    cv_.wait_for(lk, d, [&] { return hand_.has_value() || closed_; });
    --readers_waiting_;
    return TakeHand(lk);
  }
  // The value in hand, if any, without waiting.
  std::optional<T> TryRead() {
    std::unique_lock lk(mu_);
    return TakeHand(lk);
  }

  void Append(T item) { PushBack("Append", std::move(item)); }
  // Appends every value of batch, in batch order.
  void AppendBatch(const typedlist::List<T>& batch) {
    std::vector<T> values = batch.Values();
    std::unique_lock lk(mu_);
    Require("AppendBatch");
    for (auto& v : values) buffer_.push_back(std::move(v));
    Wake(lk, Moved());
  }
  // Puts item at the front, before the value in hand. With ReadRandom it is
  // not necessarily handed out first.
  void Prepend(T item) {
    std::unique_lock lk(mu_);
    Require("Prepend");
    if (hand_) {
      buffer_.push_front(std::move(*hand_));
      hand_.reset();
    }
    buffer_.push_front(std::move(item));
    Wake(lk, Moved());
  }

  // The values waiting in the buffer, front to back; not the value in hand.
  std::vector<T> BufferedValues() const {
    std::lock_guard lk(mu_);
    Require("BufferedValues");
    return std::vector<T>(buffer_.begin(), buffer_.end());
  }
  rubberchan::DebugInfo<T> DebugInfo() const {
    rubberchan::DebugInfo<T> d;
    d.BufferElements = BufferedValues();
    d.Len = static_cast<int64_t>(d.BufferElements.size());
    d.BufferMode = ToString(opts_.BufferMode);
    d.ReadMode = ToString(opts_.ReadMode);
    return d;
  }

  // Closes the write end. Every request made before has been applied when it
  // returns. With WipeBufferOnClose the waiting values (the one in hand too)
  // are dropped; with KeepBufferOnClose readers still receive them. A second
  // Close does nothing.
  void Close() {
    std::deque<T> dropped;
    std::optional<T> dropped_hand;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      if (opts_.BufferMode == WipeBufferOnClose) {
        dropped = std::move(buffer_);
        dropped_hand = std::move(hand_);
        hand_.reset();
        len_.store(0, std::memory_order_relaxed);
      }
      cv_.notify_all();
    }
    // The dropped values are destroyed here, outside the lock: they may own
    // anything.
  }

  // The buffer's length without the value in hand; a hint.
  int64_t Len() const { return len_.load(std::memory_order_relaxed); }

 private:
  void PushBack(const char* operation, T item) {
    std::unique_lock lk(mu_);
    Require(operation);
    buffer_.push_back(std::move(item));
    Wake(lk, Moved());
  }
  void Require(const char* operation) const {
    if (closed_) detail::FailClosed(operation);
  }
  // After a change: fills an empty hand from the buffer; true when a waiting
  // reader is to be woken for it. REQUIRES: mu_ held.
  bool Moved() {
    bool wake = false;
    if (!hand_ && !buffer_.empty()) {
      auto it = buffer_.begin();
      switch (opts_.ReadMode) {
        case ReadFiFo:
          break;
        case ReadRandom:
          it += static_cast<std::ptrdiff_t>(static_cast<uint64_t>(rand_()) % buffer_.size());
          break;
        default:
          detail::FailReadMode(opts_.ReadMode);
      }
      hand_.emplace(std::move(*it));
      // deque's erase moves the shorter side, as a walk from the nearer end.
      buffer_.erase(it);
      wake = readers_waiting_ > 0;
    }
    len_.store(static_cast<int64_t>(buffer_.size()), std::memory_order_relaxed);
    return wake;
  }
  // Wakes a reader after letting go of the lock: woken under it, the reader
  // would run only to wait for the lock again, a second switch for every
  // value handed out. A reader that takes the hand meanwhile leaves the woken
  // one to wait again, as with any wake-up it finds nothing for.
  void Wake(std::unique_lock<std::mutex>& lk, bool wake) {
    lk.unlock();
    if (wake) cv_.notify_one();
  }
  std::optional<T> TakeHand(std::unique_lock<std::mutex>& lk) {
    if (!hand_) return std::nullopt;
    std::optional<T> v = std::move(hand_);
    hand_.reset();
    Wake(lk, Moved());
    return v;
  }

  const Opts opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;   // readers wait on it for a value in hand or the close
  std::deque<T> buffer_;         // guarded by mu_
  std::optional<T> hand_;        // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  int readers_waiting_ = 0;      // guarded by mu_
  RandSource rand_;              // guarded by mu_
  std::atomic<int64_t> len_{0};  // written under mu_, read freely by Len
};

template <class T>
std::unique_ptr<Ch<T>> NewOpts(Opts opts) {
  return std::make_unique<Ch<T>>(std::move(opts));
}
// A first-in-first-out channel with the given buffer mode.
template <class T>
std::unique_ptr<Ch<T>> New(bufferMode mode) {
  return NewOpts<T>(Opts{.BufferMode = mode, .ReadMode = ReadFiFo});
}

}  // namespace orvane::rubberchan
