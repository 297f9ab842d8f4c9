// The subscription registry's read-write lock. Readers (notification
// generation of every commit, long-poll reads) are steady and overlapping, so
// a lock that lets new readers in while a writer waits could keep a
// committing subscription change waiting forever; this one stops admitting
// readers as soon as a writer asks.
//
// Thread safety: a lock shared by any number of threads; it meets the
// standard Lockable and SharedLockable requirements.
#pragma once

#include <condition_variable>
#include <mutex>

namespace orvane::modules::notify::notifyread {

class WriterFirstMutex {
 public:
  WriterFirstMutex() = default;
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock() {
    std::unique_lock lk(mu_);
    ++writers_waiting_;
    writer_gone_.wait(lk, [this] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      writer_ = false;
    }
    // Readers and writers wait on the same condition: either may go next.
    writer_gone_.notify_all();
  }
  void lock_shared() {
    std::unique_lock lk(mu_);
    writer_gone_.wait(lk, [this] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard lk(mu_);
    if (writer_ || writers_waiting_ > 0) return false;
    ++readers_;
    return true;
  }
  bool try_lock() {
    std::lock_guard lk(mu_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  // Whether a writer waits; lets tests order their threads without sleeping.
  bool writerWaitingForTest() {
    std::lock_guard lk(mu_);
    return writers_waiting_ > 0;
  }
  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard lk(mu_);
      last = --readers_ == 0;
    }
    if (last) writer_gone_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable writer_gone_;
  int readers_ = 0;         // guarded by mu_
  int writers_waiting_ = 0;  // guarded by mu_
  bool writer_ = false;     // guarded by mu_
};

}  // namespace orvane::modules::notify::notifyread
