/*
 * Turns process signals into ordinary function calls on one detached thread. Init blocks the
 * signals and starts that thread, which loops in sigwait and passes each signal to Deliver.
 * Subscriptions live in one registry whose mutex guards every access.
 */
#include "util/kxsignal/kxsignal.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace orvane::kxsignal {

namespace {

struct Subscription {
  uint64_t id;
  std::vector<int> signals;
  Handler handler;
};

struct Registry {
  std::mutex mu;
  std::vector<Subscription> subs;  // guarded by mu
  uint64_t next_id = 1;            // guarded by mu
  bool started = false;            // guarded by mu
};

Registry& Reg() {
  static auto* r = new Registry();  // outlives every static destructor: the waiting thread never ends
  return *r;
}

void Deliver(int sig) {
  // Handlers are copied under the lock and called after it is released, so a handler may itself
  // subscribe or unsubscribe without deadlock. A copy already taken can therefore still run after
  // Unsubscribe returns, and whatever it captures must live long enough.
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(Reg().mu);
    for (const auto& s : Reg().subs) {
      if (std::find(s.signals.begin(), s.signals.end(), sig) != s.signals.end()) handlers.push_back(s.handler);
    }
  }
  for (const auto& h : handlers) h(sig);
}

}  // namespace

void Init(const std::vector<int>& signals) {
  std::lock_guard lock(Reg().mu);
  if (Reg().started) return;
  Reg().started = true;
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // Must come before the thread starts: the new thread inherits this mask, and sigwait needs its
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    pthread_setname_np(pthread_self(), "signals");
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) Deliver(sig);
    }
  }).detach();
}

uint64_t Subscribe(const std::vector<int>& signals, Handler handler) {
  std::lock_guard lock(Reg().mu);
  const uint64_t id = Reg().next_id++;
  Reg().subs.push_back({id, signals, std::move(handler)});
  return id;
}

void Unsubscribe(uint64_t id) {
  std::lock_guard lock(Reg().mu);
  auto& subs = Reg().subs;
  subs.erase(std::remove_if(subs.begin(), subs.end(), [id](const Subscription& s) { return s.id == id; }),
             subs.end());
}

std::string Name(int sig) {
  const char* s = strsignal(sig);
  return s ? s : "signal " + std::to_string(sig);
}

}  // namespace orvane::kxsignal
