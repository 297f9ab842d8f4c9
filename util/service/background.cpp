#include "util/service/background.h"

#include <pthread.h>

#include <algorithm>

namespace orvane::service {

Background::Background() : Background(Settings{}) {}

Background::Background(Settings settings)
    : name_(settings.name.substr(0, 15)), max_threads_(std::max(settings.max_threads, 1)) {}

Background::~Background() { Join(); }

void Background::Go(std::function<void()> fn) {
  // Declared before the lock: the ended threads are joined after it is
  // released.
  std::list<std::jthread> reaped;
  std::lock_guard lk(mu_);
  for (Thread it : ended_) reaped.splice(reaped.end(), running_, it);
  ended_.clear();
  if (live_ >= max_threads_) {
    waiting_.push_back(std::move(fn));
    return;
  }
  ++live_;
  Thread it = running_.emplace(running_.end());
  // The new thread takes mu_ before it touches its slot, so it cannot see
  // the slot before the slot holds it.
  *it = std::jthread([this, it, fn = std::move(fn)]() mutable { loop(it, std::move(fn)); });
}

void Background::loop(Thread self, std::function<void()> fn) {
  for (;;) {
    // Again for each work: work may name its thread for what it serves.
    pthread_setname_np(pthread_self(), name_.c_str());
    fn();
    fn = nullptr;  // what the work held goes before the next one
    std::lock_guard lk(mu_);
    if (waiting_.empty()) {
      ended_.push_back(self);
      if (--live_ == 0) idle_cv_.notify_all();
      return;
    }
    fn = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

void Background::Join() {
  std::list<std::jthread> all;
  {
    std::unique_lock lk(mu_);
    idle_cv_.wait(lk, [&] { return live_ == 0; });
    all.swap(running_);
    ended_.clear();
  }
}

int Background::Threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

size_t Background::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

namespace detail {
namespace {

// Bindings are a few a service; far more at once would be a fault of the
// program, not a peer's doing.
constexpr int kMaxBindingThreads = 256;

Background& Bindings() {
  static Background* b = new Background({.name = "svc-binding", .max_threads = kMaxBindingThreads});
  return *b;
}

}  // namespace

void SpawnBackground(std::function<void()> fn) { Bindings().Go(std::move(fn)); }

int LiveBackgroundThreads() { return Bindings().Threads(); }

}  // namespace detail
}  // namespace orvane::service
