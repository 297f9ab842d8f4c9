// Process signals delivered to subscribers. The signals are blocked in the
// main thread before it starts any other thread, so that every thread
// inherits the mask and none of them is interrupted by one; a single thread
// takes them with sigwait and hands each to every subscriber of that signal.
//
// Thread safety: Subscribe and Unsubscribe may be called from any thread;
// handlers run on the waiting thread, one after the other, in subscription
// order.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane::kxsignal {

using Handler = std::function<void(int sig)>;

// Blocks signals in the calling thread and starts the waiting thread. Call
// once, from main, before any other thread exists; later calls do nothing.
void Init(const std::vector<int>& signals);

// Runs handler for every delivery of each of signals from now on. A signal
// that Init did not block is never delivered. Returns the subscription's id.
uint64_t Subscribe(const std::vector<int>& signals, Handler handler);
void Unsubscribe(uint64_t id);

// The signal's description, such as "User defined signal 1".
std::string Name(int sig);

}  // namespace orvane::kxsignal
