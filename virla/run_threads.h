// Run threads: the threads with a stack of kRunThreadStackSize on which
// scripts are compiled and run (see Script::Compile, Compiled::RunContext).
// A few of them wait after their work for the next, so that a run does not
// pay for starting a thread and mapping and unmapping its stack. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>

namespace orvane::virla {

// The run threads kept waiting for work at most; more run at once when more
// work comes at once, and end after it.
inline constexpr int kMaxIdleRunThreads = 8;
// What a waiting run thread keeps of the stack its last work touched; the
// pages below it go back to the system, so that a deep run leaves no 64 MiB
// behind in the pool.
inline constexpr size_t kRunThreadKeptStack = size_t{256} << 10;

// OnRunThread runs body on a run thread and waits for it; on the calling
// thread when no thread can be started. A fault that body throws is thrown
// again here. body may call OnRunThread itself: every call waiting for its
// body holds a run thread of its own, so nested calls never wait for each
// other.
void OnRunThread(const std::function<void()>& body);

// The call stack left below the caller's frame on this thread; 0 when the
// frame lies outside the thread's own stack (a stack of the caller's making)
// or the stack cannot be told.
size_t StackLeftHere() noexcept;

}  // namespace orvane::virla
