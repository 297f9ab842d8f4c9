// The return of freed memory to the system after a hostile connection's
// calls are gone. Their memory is freed a little after the last call has
// left (the framework frees the call, then its transport), and under a
// shared poller the calls of one connection keep arriving long after its
// shutdown: a return made when the first of them left leaves the rest in
// the process. So each return comes once nothing was freed for a short
// while, and at least once a second while frees go on; then a few more,
// 1, 2, 4 and 8 s apart, for what the framework frees without a call's
// event (a closed transport and the calls it never handed over). Internal
// to the package: the server owns one.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace orvane::kxgrpc::detail {

class MemoryReturn {
 public:
  using Clock = std::chrono::steady_clock;
  // How long nothing must be freed before the return. Default 250 ms.
  static constexpr Clock::duration kSettle = std::chrono::milliseconds(250);
  // The longest a return waits while frees go on. Default 1 s.
  static constexpr Clock::duration kMaxWait = std::chrono::seconds(1);
  // The returns after the settled one.
  static constexpr int kTail = 4;

  // on_pool runs a task on a pool: the return (kxos::ReturnFreeMemory)
  // walks every allocator arena, too long for the timer's thread.
  explicit MemoryReturn(std::function<void(std::function<void()>)> on_pool);
  // Stops: no return starts after it.
  ~MemoryReturn();
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  // Something that held much is being freed: a return follows.
  void Freed();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::kxgrpc::detail
