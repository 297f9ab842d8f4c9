// SignalBroker delivers one-shot signals by key: a thread registers a waiter
// for a key and waits on it; whoever causes the event sends a signal (a value
// and an error) to the key, and every waiter registered for it at that moment
// receives it once. A limit of waiters per key makes a new waiter evict the
// oldest one (long-poll readers of one subscription replace each other).
//
// Thread safety: every method of the broker may be called from any thread.
// A waiter is meant for one waiting thread; its Wait and Close may be called
// from different threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::signalbroker {

// "signal channel was evicted by another waiter"
inline const kxerr::Error ErrWaiterEvicted =
    kxerr::New("signal channel was evicted by another waiter");
// "waiter is closed"
inline const kxerr::Error ErrWaiterClosed = kxerr::New("waiter is closed");

template <class K, class V, class Hash = std::hash<K>>
class SignalBroker;

namespace detail {

template <class V>
struct Signal {
  V value{};
  kxerr::Error err;
};

// The one-signal slot of a waiter; guarded by the broker's mutex, which
// outlives the broker object itself so that a waiter can still be closed.
template <class V>
struct Slot {
  std::optional<Signal<V>> signal;
  bool closed = false;
  std::condition_variable cv;
};

template <class K, class V, class Hash>
struct State {
  std::mutex mu;
  bool stopped = false;  // guarded by mu
  // Each key's waiters, oldest registration first until a release moves the
  // last one into the freed place.
  std::unordered_map<K, std::vector<std::shared_ptr<Slot<V>>>, Hash> table;  // guarded by mu
  int64_t max_waiters = 0;

  // REQUIRES: mu held. Closing wakes the waiter; a signal put in before stays
  // readable.
  static void Close(Slot<V>& s) {
    s.closed = true;
    s.cv.notify_all();
  }

  // REQUIRES: mu held.
  void Release(const K& key, const std::shared_ptr<Slot<V>>& slot) {
    auto it = table.find(key);
    if (it == table.end()) return;
    auto& list = it->second;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] != slot) continue;
      Close(*list[i]);
      list[i] = std::move(list.back());
      list.pop_back();
      if (list.empty()) table.erase(it);
      return;
    }
  }

  void StopAll() {
    std::lock_guard lk(mu);
    if (stopped) return;
    stopped = true;
    for (auto& [key, list] : table) {
      for (auto& s : list) Close(*s);
    }
    table.clear();
  }
};

}  // namespace detail

// A registration for one signal of one key.
template <class K, class V, class Hash = std::hash<K>>
class SignalWaiter {
 public:
  SignalWaiter(SignalWaiter&&) noexcept = default;
  SignalWaiter& operator=(SignalWaiter&&) noexcept = default;

  // Waits for the signal, the closing of the waiter, or the end of ctx:
  // the signal's value and error (ErrWaiterEvicted for an evicted waiter);
  // the empty value and ErrWaiterClosed once released or once the broker
  // stopped; the empty value and "waiter stopped waiting for signal: <ctx
  // error>" when ctx ends first, the waiter staying registered until Close.
  // REQUIRES: called at most once per waiter; a second call is a fault.
  std::pair<V, kxerr::Error> Wait(const kxctx::Context& ctx) {
    if (waited_->exchange(true)) {
      kxerr::Raise(kxerr::New("contract violation: SignalWaiter.Wait() can be called only once"));
    }
    // Registered before taking the lock: on an ended context the callback
    // runs at once, on this thread.
    auto reg = ctx.OnDone([state = state_, slot = slot_] {
      std::lock_guard l(state->mu);
      slot->cv.notify_all();
    });
    std::unique_lock lk(state_->mu);
    slot_->cv.wait(lk, [&] { return slot_->signal || slot_->closed || ctx.Done(); });
    if (slot_->signal) {
      auto sig = std::move(*slot_->signal);
      slot_->signal.reset();
      return {std::move(sig.value), std::move(sig.err)};
    }
    if (slot_->closed) return {V{}, ErrWaiterClosed};
    return {V{}, kxerr::Wrap(ctx.Err(), "waiter stopped waiting for signal")};
  }

  // Releases the registration and discards a signal not yet taken; a later
  // Wait returns ErrWaiterClosed.
  void Close() {
    std::lock_guard lk(state_->mu);
    if (!state_->stopped) state_->Release(key_, slot_);
    State::Close(*slot_);
    slot_->signal.reset();
  }

 private:
  using State = detail::State<K, V, Hash>;
  friend class SignalBroker<K, V, Hash>;
  SignalWaiter(std::shared_ptr<State> state, K key, std::shared_ptr<detail::Slot<V>> slot)
      : state_(std::move(state)),
        key_(std::move(key)),
        slot_(std::move(slot)),
        waited_(std::make_unique<std::atomic<bool>>(false)) {}

  std::shared_ptr<State> state_;
  K key_;
  std::shared_ptr<detail::Slot<V>> slot_;
  std::unique_ptr<std::atomic<bool>> waited_;
};

template <class K, class V, class Hash>
class SignalBroker {
 public:
  using Waiter = SignalWaiter<K, V, Hash>;

  // The broker lives until ctx ends or Stop is called. A maxSignalWaiters of
  // 0 or less sets no limit.
  SignalBroker(const kxctx::Context& ctx, int64_t maxSignalWaiters)
      : state_(std::make_shared<State>()) {
    state_->max_waiters = maxSignalWaiters;
    stop_reg_ = ctx.OnDone([weak = std::weak_ptr<State>(state_)] {
      if (auto s = weak.lock()) s->StopAll();
    });
  }
  SignalBroker(const SignalBroker&) = delete;
  SignalBroker& operator=(const SignalBroker&) = delete;
  ~SignalBroker() { Stop(); }

  // Registers a new waiter for key. Over the limit the key's first waiter is
  // evicted: it receives ErrWaiterEvicted. After Stop the waiter is closed at
  // once.
  Waiter RegisterWaiter(const K& key) {
    auto slot = std::make_shared<detail::Slot<V>>();
    std::lock_guard lk(state_->mu);
    if (state_->stopped) {
      State::Close(*slot);
    } else {
      auto& list = state_->table[key];
      if (state_->max_waiters > 0 && static_cast<int64_t>(list.size()) >= state_->max_waiters) {
        auto first = list.front();
        first->signal = detail::Signal<V>{V{}, ErrWaiterEvicted};
        state_->Release(key, first);
      }
      // The release may have dropped the key's list.
      auto& now = state_->table[key];
      if (now.empty() && state_->max_waiters > 0) now.reserve(state_->max_waiters);
      now.push_back(slot);
    }
    return Waiter(state_, key, std::move(slot));
  }

  // Delivers {value, err} once to every waiter registered for key now; a key
  // without waiters drops it. Nothing happens after Stop.
  void SendSignal(const K& key, V value, kxerr::Error err) {
    std::lock_guard lk(state_->mu);
    auto it = state_->table.find(key);
    if (it == state_->table.end()) return;
    for (auto& s : it->second) {
      s->signal = detail::Signal<V>{value, err};
      State::Close(*s);
    }
    state_->table.erase(it);
  }

  // Closes every registered waiter (their Wait returns ErrWaiterClosed).
  void Stop() {
    stop_reg_.Reset();
    state_->StopAll();
  }

 private:
  using State = detail::State<K, V, Hash>;
  std::shared_ptr<State> state_;
  kxctx::StopRegistration stop_reg_;
};

// New returns a broker that lives until ctx ends or its Stop.
template <class K, class V, class Hash = std::hash<K>>
std::unique_ptr<SignalBroker<K, V, Hash>> New(const kxctx::Context& ctx, int64_t maxSignalWaiters) {
  return std::make_unique<SignalBroker<K, V, Hash>>(ctx, maxSignalWaiters);
}

}  // namespace orvane::signalbroker
