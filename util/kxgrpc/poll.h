// The framework's poll strategy. It is process-wide and read once, when the
// framework starts, so a program chooses it before its first channel or
// server. "poll" is the default, for now against the measurement of idle
// connections: it puts every connection in the poll set of every completion
// queue and walks them all at each wake-up, so each commit costs more for
// every connection that does nothing (8 writers beside 1,000 idle
// connections: a half to two thirds of their throughput at nearly twice the
// server CPU, where under "epoll1" they keep both). But under "epoll1" the
// shared poller reads a flood of streams reset as they open far ahead of the
// queues, and the server's memory stays some 250 MB above its start after
// the guard has closed the connection, where under "poll" it comes back;
// until that is mended, a client without credentials must not be able to
// swell the server. "poll" also spares the hand-off from the shared poller
// to the queue's thread, some 30% of one client's small transactions.
// "epoll1" stays selectable.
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

}  // namespace orvane::kxgrpc
