// Work that runs apart from whoever asked for it, on threads that no other
// object owns: a binding's wait for its service, a job's watcher, the
// checksum of a finished upload, an HTTP handler, a loop's notification. A
// Background list bounds the threads it holds at once; work given beyond the
// bound waits, in order, for the first thread that becomes free, so a peer
// that asks for work a thousand times gets the bound's threads and a list of
// what waits. Threads start while work waits that no idle thread can take,
// one at a time, each one that starts to work still waiting starting the
// next: a burst of short work (a hundred bodies each woken by its next byte)
// is served by the few threads that free up, not by a thread each. A thread
// without work ends at once, or after the list's idle time. A thread that
// ends is joined by the next Go, or by Join.
//
// Work must not wait for other work of the same list: at the bound it
// could wait for work that waits for its thread.
//
// Thread safety: every method may be called from any thread; Join and
// Close not from work of the same list.
#pragma once

#include <chrono>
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
    // How long a thread without work waits for more before it ends; 0 ends
    // it at once. Work that comes often keeps its thread instead of paying
    // for a new one each time, and a list at rest still holds none.
    std::chrono::nanoseconds idle_end{0};
  };
  Background();
  explicit Background(Settings settings);
  // Join.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs fn on a thread of the list once the work given before it has been
  // taken: an idle one, a new one while fewer than max_threads run, else the
  // first that becomes free. After Close, fn is dropped instead.
  void Go(std::function<void()> fn);
  // Returns when all the work given, also work given meanwhile, has ended,
  // and every thread with it: idle ones end at once.
  void Join();
  // Join, and from then on work given is dropped without running.
  void Close();
  // Threads running now.
  int Threads() const;
  // Work waiting for a thread.
  size_t Waiting() const;
  // Threads waiting for work.
  size_t Idle() const;

 private:
  using Thread = std::list<std::jthread>::iterator;
  // REQUIRES: mu_ held.
  void startLocked();
  void loop(Thread self);
  void join(bool close);

  const std::string name_;
  const int max_threads_;
  const std::chrono::nanoseconds idle_end_;
  mutable std::mutex mu_;
  std::condition_variable ended_cv_;           // the last thread ended
  std::condition_variable work_cv_;            // work came, or a join began
  std::deque<std::function<void()>> waiting_;  // guarded by mu_
  std::list<std::jthread> running_;            // guarded by mu_
  std::vector<Thread> ended_;                  // guarded by mu_: in running_, to be joined
  int live_ = 0;                               // guarded by mu_: threads not yet ended
  // guarded by mu_: threads started and not yet at their first work
  int starting_ = 0;
  size_t idle_ = 0;   // guarded by mu_: threads waiting for work
  int joining_ = 0;   // guarded by mu_: joins under way; idle threads end
  bool closed_ = false;  // guarded by mu_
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
