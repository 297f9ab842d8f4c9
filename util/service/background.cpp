#include "util/service/background.h"

#include <pthread.h>

#include <algorithm>

namespace orvane::service {

Background::Background() : Background(Settings{}) {}

Background::Background(Settings settings)
    : name_(settings.name.substr(0, 15)),
      max_threads_(std::max(settings.max_threads, 1)),
      idle_end_(std::max(settings.idle_end, std::chrono::nanoseconds(0))) {}

Background::~Background() { Join(); }

void Background::Go(std::function<void()> fn) {
  // Declared before the lock: the ended threads are joined, and work given
  // after a close is destroyed, after it is released.
  std::list<std::jthread> reaped;
  std::function<void()> dropped;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    for (Thread it : ended_) reaped.splice(reaped.end(), running_, it);
    ended_.clear();
    if (closed_) {
      dropped = std::move(fn);
      return;
    }
    waiting_.push_back(std::move(fn));
    wake = idle_ > 0;
    // One thread starts at a time; it starts the next if work still waits.
    if (starting_ == 0 && waiting_.size() > idle_) startLocked();
  }
  // Woken outside the lock: a thread woken under it would only wait again
  // on the lock the caller still holds.
  if (wake) work_cv_.notify_one();
}

void Background::startLocked() {
  if (live_ >= max_threads_) return;
  ++live_;
  ++starting_;
  Thread it = running_.emplace(running_.end());
  // The new thread takes mu_ before it touches its slot, so it cannot see
  // the slot before the slot holds it.
  *it = std::jthread([this, it] { loop(it); });
}

void Background::loop(Thread self) {
  pthread_setname_np(pthread_self(), name_.c_str());
  std::unique_lock lk(mu_);
  --starting_;
  // This thread takes one; more waiting than the idle ones and this one can
  // take start the next.
  if (waiting_.size() > idle_ + 1) startLocked();
  for (;;) {
    if (waiting_.empty() && idle_end_.count() > 0 && joining_ == 0) {
      ++idle_;
      work_cv_.wait_for(lk, idle_end_, [&] { return !waiting_.empty() || joining_ > 0; });
      --idle_;
    }
    if (waiting_.empty()) break;
    std::function<void()> fn = std::move(waiting_.front());
    waiting_.pop_front();
    lk.unlock();
    // Again for each work: work may name its thread for what it serves.
    pthread_setname_np(pthread_self(), name_.c_str());
    fn();
    fn = nullptr;  // what the work held goes before the next one
    lk.lock();
  }
  ended_.push_back(self);
  if (--live_ == 0) ended_cv_.notify_all();
}

void Background::Join() { join(false); }

void Background::Close() { join(true); }

void Background::join(bool close) {
  std::list<std::jthread> all;
  std::unique_lock lk(mu_);
  if (close) closed_ = true;
  ++joining_;
  work_cv_.notify_all();
  // A thread ends only with nothing waiting, so the work given meanwhile
  // has run too once none is left.
  ended_cv_.wait(lk, [&] { return live_ == 0; });
  --joining_;
  all.swap(running_);
  ended_.clear();
}

int Background::Threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

size_t Background::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

size_t Background::Idle() const {
  std::lock_guard lk(mu_);
  return idle_;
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
