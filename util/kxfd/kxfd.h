// The process's reserve of descriptors: while the descriptors in use come
// within the reserve of the open-file limit, the listening sockets put under
// it take no new connection, so that peers holding every connection they can
// still leave the process the descriptors for its own files (the database's
// tables, the storages' files, its logs).
//
// A refusing listener has a socket filter that drops the opening segment
// (SYN) of every new connection: the peer gets no answer and sends it again
// later, as with a full accept queue, while the connections already open and
// the handshakes under way go on. The filter comes off once the descriptors
// in use are back a quarter of the reserve below where refusing began. One
// warning is logged when refusing begins and one when it ends, with the
// counts.
//
// The descriptors in use are watched by a thread, which runs while a
// listener is guarded. It takes the lowest free descriptor number (all
// below are in use), which a burst of connections drives up as the system
// hands out the lowest free numbers first: past the reserve's bound,
// refusing begins at once. It does so every kQuickCheckInterval near the
// bound, and less often the more room is left, as far as a burst of
// 100,000 connections a second could not cross it unseen, up to
// kMinCheckInterval (a server at rest on a limit of thousands). Holes left below by closed
// descriptors hide the rest from it, so they are also counted, every
// descriptor number up to the size of the process's descriptor table (a
// few hundred at rest, about 4 ms at 20,000 descriptors), at most every
// kMinCheckInterval and at most 4% of one CPU; only the count ends
// refusing. Connections that come faster than the quick check, or into
// holes faster than the count, take from the reserve before the filter is
// on: the reserve is sized with that in mind.
//
// Thread safety: every function from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/kxlog/kxlog.h"

namespace orvane::kxfd {

inline constexpr std::chrono::milliseconds kQuickCheckInterval{10};
inline constexpr std::chrono::milliseconds kMinCheckInterval{100};
// The least reserve DefaultReserve gives: what the process opens at once in
// a busy moment (a compaction's table files, a few uploads).
inline constexpr int64_t kMinDefaultReserve = 64;

// The descriptors this process has open, counted exactly; -1 when unknown.
int64_t OpenDescriptors();
// The soft open-file limit of the process; -1 when it has none.
int64_t Limit();
// The reserve of a process with limit open files: a tenth of it, at least
// kMinDefaultReserve.
int64_t DefaultReserve(int64_t limit);

// Sets the process's reserve, reserve descriptors (0: DefaultReserve of the
// limit), and where its records go (the records of refusing). Called at
// start-up, before listeners are guarded; until then the default reserve
// holds and nothing is logged.
void Configure(int64_t reserve, const kxlog::Logger& logger);

// A listening socket under the reserve, from GuardListener until destroyed.
class Guard {
 public:
  virtual ~Guard() = default;
};

// Puts the listening TCP socket fd under the process's reserve; the caller
// keeps fd open as long as the guard lives. A socket that takes no filter
// (not TCP, or a system without them) is left as it is.
std::unique_ptr<Guard> GuardListener(int fd);

// The listening TCP sockets of this process bound to port (any address).
std::vector<int> ListenersOnPort(int port);

// Whether the guarded listeners refuse new connections now.
bool Refusing();

}  // namespace orvane::kxfd
