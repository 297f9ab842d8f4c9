// The framework's poll strategy. It is process-wide and read once, when the
// framework starts, so a program chooses it before its first channel or
// server. "epoll1" is the default: one shared poller reads every connection
// and hands each event to the thread of its call's queue, so a connection
// that does nothing costs nothing. "poll" puts every connection in the poll
// set of every completion queue and walks them all at each wake-up, so each
// commit costs more for every connection that does nothing.
//
// Measured pinned to 5 CPUs, 9 runs of each strategy interleaved (3 passes
// of 3, the machine at a load of 25-70), medians and ranges:
// - 8 writers beside 1,000 idle connections: 0.93x (0.75-1.35) of their
//   throughput at 1.05x (0.79-1.24) the server CPU under "epoll1"; 0.54x
//   (0.51-0.71) at 1.89x (1.66-2.50) under "poll".
// - The hand-off from the shared poller to the queue's thread: one client's
//   small transactions 766 a second (561-918) at 912 us of server CPU each
//   under "epoll1", 950 (806-1071) at 702 us under "poll", some 20% fewer;
//   64 clients 2,428 (1,401-2,789) against 2,465 (1,762-3,864); 100 creates
//   over one stream (BM_Tx100) 9.1 ms against 8.2 ms, 2.44x and 2.89x their
//   floor; in process (BM_TxStream inproc:1) 0.74x and 0.83x.
// The fifth of one client's throughput is small beside the half that every
// commit loses to a thousand idle connections under "poll".
//
// A shared poller reads a connection's streams ahead of the queues: after
// the guard shut down a connection that floods streams reset as they open,
// its calls keep arriving. They are refused, and the freed memory is given
// back each time they are gone (MemoryReturn), so the server comes back to
// within 20 MB of its start. "poll" stays selectable.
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
