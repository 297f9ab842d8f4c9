// The framework's poll strategy. It is process-wide and read once, when the
// framework starts, so a program chooses it before its first channel or
// server. "epoll1" is the default: one shared poller reads every connection
// and hands each event to the thread of its call's queue, so a connection
// that does nothing costs nothing. "poll" puts every connection in the poll
// set of every completion queue and walks them all at each wake-up, so each
// commit costs more for every connection that does nothing. Measured pinned
// to 5 CPUs, 3 interleaved runs of each (the machine at a load of 40-70):
// 8 writers beside 1,000 idle connections keep 0.84-1.07x of their
// throughput at 1.01-1.17x the server CPU under "epoll1", 0.54-0.70x at
// 1.74-1.89x under "poll". The shared poller's hand-off to the queue's
// thread costs little beside that: one client's small transactions
// 675-918 a second under "epoll1", 806-918 under "poll"; 100 creates over
// one stream (BM_Tx100) 1.69-2.44x their floor, 2.35-4.24x; in process
// 0.72-0.83x, 0.63-0.98x. A shared poller reads a connection's streams
// ahead of the queues: after a flood of streams reset as they open, calls
// of the connection that the guard shut down keep arriving and being freed,
// so the freed memory is given back each time they are gone (see
// MemoryReturn). "poll" stays selectable.
#pragma once

#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::kxgrpc {

inline constexpr std::string_view kDefaultPollStrategy = "epoll1";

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
