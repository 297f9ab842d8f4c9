// A function run on a stack of its own, which it can leave in the middle and
// be taken up again later, from any thread: how a streaming handler, written
// as plain code that reads its body, gives its worker thread back while the
// peer's next bytes are on their way.
//
// Thread safety: one thread at a time runs a fiber (Resume); the code inside
// holds no lock across Suspend and keeps no pointer to a thread's own data
// (a thread_local) across it, since it may go on on another thread.
#pragma once

#include <cstddef>
#include <functional>

#include <ucontext.h>

namespace orvane::kxhttp {

class Fiber {
 public:
  // REQUIRES: fn throws nothing.
  explicit Fiber(std::function<void()> fn, size_t stackSize = 1 << 20);
  // A fiber that has not ended leaves its stack mapped and its frames
  // undestroyed: nothing may run them again.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the fiber until it suspends or ends; then runs the action the
  // suspension left, on this thread, now that the fiber is off it. True
  // once the function has returned.
  // REQUIRES: not ended, and not running on another thread.
  bool Resume();

  // From inside the fiber: back to the caller of Resume, which runs then
  // (the fiber off every thread) before it returns, so that what wakes the
  // fiber cannot run it while it is still leaving.
  void Suspend(std::function<void()> then);

  // The fiber the calling thread runs; nullptr outside every fiber.
  static Fiber* Current();

 private:
  static void Entry(unsigned lo, unsigned hi);
  void SwitchIn();
  void SwitchOut();

  std::function<void()> fn_;
  std::function<void()> then_;
  void* stack_ = nullptr;
  size_t mapped_ = 0;
  size_t usable_ = 0;
  ucontext_t self_{};
  ucontext_t caller_{};
  bool ended_ = false;
  // The caller's stack while the fiber runs, for the address sanitizer.
  const void* caller_stack_ = nullptr;
  size_t caller_stack_size_ = 0;
  void* fake_stack_ = nullptr;
};

}  // namespace orvane::kxhttp
