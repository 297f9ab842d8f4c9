// The framework's poll strategy. It is process-wide and read once, when the
// framework starts, so a program chooses it before its first channel or
// server. "poll" is the default: with a thread per completion queue it costs
// half the server CPU a message of "epoll1", and the gain needs it on both
// ends of a connection. "epoll1" stays selectable.
#pragma once

#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::kxgrpc {

inline constexpr std::string_view kDefaultPollStrategy = "poll";

// Sets the poll strategy to strategy ("poll" or "epoll1"), unless the
// environment names one already (GRPC_POLL_STRATEGY): that one wins, so that
// a run chooses for every process it starts. Any other name is an error and
// changes nothing. It also turns off the lock-order bookkeeping of the
// framework's mutexes, a debugging aid that costs every lock a process-wide
// spin lock. REQUIRES: before the framework's first use.
kxerr::Error UsePollStrategy(std::string_view strategy = kDefaultPollStrategy);

// The strategy in force for this process once UsePollStrategy ran.
std::string PollStrategy();

// The allocator arenas of a server program, a few for all of its threads:
// by default every thread that finds the arenas busy gets one of its own,
// up to 8 a CPU, and a burst of calls over the server's pool leaves its
// freed memory spread over a hundred arenas that are seldom given back.
// REQUIRES: at the program's start, before its threads.
inline constexpr int kServerAllocatorArenas = 4;
void BoundAllocatorArenas(int arenas = kServerAllocatorArenas);

}  // namespace orvane::kxgrpc
