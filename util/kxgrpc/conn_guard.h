// What one client connection of a server may hold and waste before it is
// authenticated: a bound on its calls at once (the stream limit the server
// advertises, kept here too for a client that never acknowledges it), and a
// budget of calls that end for nothing (reset by the client before the
// server answered, or refused by the pipeline), refilled over time. A
// connection that spends the budget resets or is refused streams far faster
// than any client uses them: its socket is shut down, which ends every call
// of it. And a budget of answer bytes that its calls have handed to the
// framework and that the client has not taken yet: a client that shuts its
// window on every stream would otherwise make the server hold all it asked
// for; over the budget, the calls of the connection take no more requests
// until its writes drain. Internal to the package: AsyncHost owns one.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/kxlog/kxlog.h"

namespace orvane::kxgrpc::detail {

struct GuardLimits {
  // Default 1024. Calls of one connection at once; 0: no bound.
  int max_streams = 1024;
  // Default 500. Calls that end for nothing that a connection may spend at
  // once; 0: no bound.
  double waste_burst = 500;
  // Default 500. How many of them come back a second.
  double waste_per_second = 500;
  // Default 16 MiB. Bytes of answers in flight on one connection above which
  // its calls take no more requests; 0: no bound.
  int64_t max_write_bytes = int64_t{16} << 20;
};

// A call as the guard counts it: its connection, and whether it holds one
// of the connection's places.
struct GuardTicket {
  std::string peer;  // as the framework names it: "ipv4:127.0.0.1:4711"
  bool held = false;
};

class ConnGuard {
 public:
  ConnGuard(kxlog::Logger logger, GuardLimits limits);
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;

  // Takes a place of t's connection for its call; false when the connection
  // holds max_streams calls already, or was shut down and its budget is not
  // whole again (the call is to be refused: it counts as wasted). Calls
  // over the in-process transport are not bounded.
  bool Enter(GuardTicket& t);
  // Gives the place back. REQUIRES: the call's last use of t.
  void Leave(GuardTicket& t);
  // The call of t ended for nothing.
  void Wasted(const GuardTicket& t);
  // The call of t handed bytes to the framework to write, or its write of
  // them ended (sent or failed). When that brings its connection back
  // under its budget, the resumes parked on it run, here.
  void Writing(const GuardTicket& t, int64_t bytes);
  void Written(const GuardTicket& t, int64_t bytes);
  // True when t's connection is under its budget of bytes in flight;
  // otherwise resume is parked under key, to run once it is (at most once,
  // under the guard's lock: it must only post), and false.
  bool Admit(const GuardTicket& t, const void* key, std::function<void()> resume);
  // Forgets key's parked resume. REQUIRES: before what resume touches goes.
  void Unpark(const GuardTicket& t, const void* key);
  // drained runs, on the thread of the call that left, each time the calls
  // of a connection that was shut down are all gone, the refused ones
  // included: what they held is being freed. Each time, not once: a shared
  // poller reads a connection's streams far ahead of the queues, so its
  // calls keep arriving, and freeing what they hold, after the shutdown.
  // REQUIRES: before the first call.
  void OnDrained(std::function<void()> drained) { drained_ = std::move(drained); }

 private:
  struct Conn {
    int calls = 0;
    double budget = 0;
    std::chrono::steady_clock::time_point refilled;
    bool ended = false;  // its socket was shut down
    int64_t writing = 0;   // bytes handed to the framework and not yet written
    bool filled = false;   // writing was over the budget since the last call left
    std::vector<std::pair<const void*, std::function<void()>>> parked;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Conn> conns;  // guarded by mu
  };
  Shard& shardOf(const std::string& peer);
  // peer's entry, made with a whole budget when there is none. REQUIRES:
  // s.mu held.
  Conn& connOf(Shard& s, const std::string& peer, std::chrono::steady_clock::time_point now);
  // Drops connections that hold nothing and whose budget is whole again.
  // REQUIRES: s.mu held.
  void sweep(Shard& s, std::chrono::steady_clock::time_point now);
  void refill(Conn& c, std::chrono::steady_clock::time_point now) const;

  kxlog::Logger logger_;
  const GuardLimits limits_;
  std::function<void()> drained_;
  std::array<Shard, 16> shards_;
};

// Shuts down the socket of this process whose remote end is peer (the
// framework's form of a TCP address); false when none is.
bool ShutdownConnection(const std::string& peer);

}  // namespace orvane::kxgrpc::detail
