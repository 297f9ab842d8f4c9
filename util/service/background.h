// Work that runs apart from whoever asked for it, on threads that no other
// object owns: a binding's wait for its service, a job's watcher, the
// checksum of a finished upload. A Background list bounds the threads it
// holds at once; work given beyond the bound waits, in order, for the first
// thread that becomes free, so a peer that asks for work a thousand times
// gets the bound's threads and a list of what waits. A thread that ends is
// joined by the next Go, or by Join.
//
// Work must not wait for other work of the same list: at the bound it
// could wait for work that waits for its thread.
//
// Thread safety: every method may be called from any thread; Join not
// from work of the same list.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::service {

class Background {
 public:
  struct Settings {
    // The threads' name, cut to the 15 bytes a thread's name holds.
    std::string name = "background";
    // Threads at once; at least 1.
    int max_threads = 64;
  };
  Background();
  explicit Background(Settings settings);
  // Join.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs fn on a thread of the list: a new one while fewer than max_threads
  // run, else the first that becomes free once the work given before fn has
  // been taken.
  void Go(std::function<void()> fn);
  // Returns when all the work given, also work given meanwhile, has ended.
  void Join();
  // Threads running now.
  int Threads() const;
  // Work waiting for a thread.
  size_t Waiting() const;

 private:
  using Thread = std::list<std::jthread>::iterator;
  void loop(Thread self, std::function<void()> fn);

  const std::string name_;
  const int max_threads_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;             // the last thread ended
  std::deque<std::function<void()>> waiting_;  // guarded by mu_
  std::list<std::jthread> running_;             // guarded by mu_
  std::vector<Thread> ended_;                   // guarded by mu_: in running_, to be joined
  int live_ = 0;                                // guarded by mu_
};

namespace detail {

// The waits and closes of bindings, on a list that is never destroyed: a
// binding may still wait for its service when the process exits, and
// joining it then would hold the exit up.
void SpawnBackground(std::function<void()> fn);
// Threads spawned and not yet ended.
int LiveBackgroundThreads();

}  // namespace detail
}  // namespace orvane::service
