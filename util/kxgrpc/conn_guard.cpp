#include "util/kxgrpc/conn_guard.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>

namespace orvane::kxgrpc::detail {

namespace {

bool IsTCP(const std::string& peer) { return peer.starts_with("ipv4:") || peer.starts_with("ipv6:"); }

// "ipv4:1.2.3.4:5", "ipv6:[::1]:5" or "ipv6:%5B::1%5D:5" as a socket address.
bool ParsePeer(const std::string& peer, sockaddr_storage* out) {
  std::string rest = peer.substr(5);
  for (std::string_view from : {"%5B", "%5b"}) {
    if (size_t at = rest.find(from); at != std::string::npos) rest.replace(at, from.size(), "[");
  }
  for (std::string_view from : {"%5D", "%5d"}) {
    if (size_t at = rest.find(from); at != std::string::npos) rest.replace(at, from.size(), "]");
  }
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = rest.substr(0, colon);
  const int port = std::atoi(rest.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return false;
  std::memset(out, 0, sizeof(*out));
  if (peer.starts_with("ipv4:")) {
    auto* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
  }
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  host = host.substr(1, host.size() - 2);
  auto* a = reinterpret_cast<sockaddr_in6*>(out);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
}

// An IPv4 client of a socket that listens on both families arrives as an
// IPv4-mapped IPv6 address, which the framework names as IPv4.
sockaddr_storage Unmapped(const sockaddr_storage& a) {
  if (a.ss_family != AF_INET6) return a;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return a;
  sockaddr_storage out;
  std::memset(&out, 0, sizeof(out));
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  v4.sin_family = AF_INET;
  v4.sin_port = v6.sin6_port;
  std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
  return out;
}

bool SameAddress(const sockaddr_storage& got, const sockaddr_storage& want) {
  const sockaddr_storage a = Unmapped(got), b = Unmapped(want);
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
}

}  // namespace

bool ShutdownConnection(const std::string& peer) {
  sockaddr_storage want;
  if (!IsTCP(peer) || !ParsePeer(peer, &want)) return false;
  // The framework keeps its sockets to itself; the connection is found
  // among the process's descriptors by its remote address. Each is looked
  // at through a duplicate of its own, so that a descriptor closed and
  // reused meanwhile is judged by what it is now, never by what it was.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || end == e->d_name || fd == dirfd(dir)) continue;
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const int dup = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) continue;
    sockaddr_storage got;
    socklen_t len = sizeof(got);
    if (getpeername(dup, reinterpret_cast<sockaddr*>(&got), &len) == 0 && SameAddress(got, want)) {
      found = ::shutdown(dup, SHUT_RDWR) == 0 || found;
    }
    ::close(dup);
  }
  closedir(dir);
  return found;
}

ConnGuard::ConnGuard(kxlog::Logger logger, GuardLimits limits)
    : logger_(std::move(logger)), limits_(limits) {}

ConnGuard::Shard& ConnGuard::shardOf(const std::string& peer) {
  return shards_[std::hash<std::string>()(peer) % shards_.size()];
}

void ConnGuard::refill(Conn& c, std::chrono::steady_clock::time_point now) const {
  const double secs = std::chrono::duration<double>(now - c.refilled).count();
  c.budget = std::min(limits_.waste_burst, c.budget + secs * limits_.waste_per_second);
  c.refilled = now;
}

void ConnGuard::sweep(Shard& s, std::chrono::steady_clock::time_point now) {
  for (auto it = s.conns.begin(); it != s.conns.end();) {
    Conn& c = it->second;
    if (c.calls == 0) refill(c, now);
    const bool idle = c.calls == 0 && c.writing == 0 && c.parked.empty();
    it = idle && c.budget >= limits_.waste_burst ? s.conns.erase(it) : std::next(it);
  }
}

ConnGuard::Conn& ConnGuard::connOf(Shard& s, const std::string& peer,
                                   std::chrono::steady_clock::time_point now) {
  if (auto it = s.conns.find(peer); it != s.conns.end()) return it->second;
  // A shard that has seen many connections forgets those that are gone.
  if (s.conns.size() >= 1024) sweep(s, now);
  Conn& c = s.conns[peer];
  c.budget = limits_.waste_burst;
  c.refilled = now;
  return c;
}

bool ConnGuard::Enter(GuardTicket& t) {
  if (!IsTCP(t.peer)) return true;
  const auto now = std::chrono::steady_clock::now();
  Shard& s = shardOf(t.peer);
  std::lock_guard l(s.mu);
  Conn& c = connOf(s, t.peer, now);
  if (c.ended) {
    // A connection that was shut down has no client left to answer; once
    // its budget is whole again, its address is another connection's.
    refill(c, now);
    if (c.calls > 0 || c.budget < limits_.waste_burst) return false;
    c.ended = false;
  }
  if (limits_.max_streams > 0 && c.calls >= limits_.max_streams) return false;
  ++c.calls;
  t.held = true;
  return true;
}

void ConnGuard::Leave(GuardTicket& t) {
  if (!t.held) return;
  t.held = false;
  Shard& s = shardOf(t.peer);
  {
    std::lock_guard l(s.mu);
    auto it = s.conns.find(t.peer);
    if (it == s.conns.end()) return;
    if (--it->second.calls > 0) return;
    Conn& c = it->second;
    refill(c, std::chrono::steady_clock::now());
    // A connection whose client left its answers unread held up to its
    // budget of them: given back to the system too.
    const bool tell = (c.ended || c.filled) && drained_;
    c.filled = false;
    // A live connection keeps its entry, its budget whole, for its next
    // call: a client that opens a stream a transaction would have it made
    // and freed each time. The sweep of a full shard drops it once gone.
    if (c.ended && c.budget >= limits_.waste_burst && c.writing == 0 && c.parked.empty())
      s.conns.erase(it);
    if (!tell) return;
  }
  drained_();
}

void ConnGuard::Wasted(const GuardTicket& t) {
  if (limits_.waste_burst <= 0 || !IsTCP(t.peer)) return;
  const auto now = std::chrono::steady_clock::now();
  Shard& s = shardOf(t.peer);
  bool late = false;
  {
    std::lock_guard l(s.mu);
    Conn& c = connOf(s, t.peer, now);
    refill(c, now);
    c.budget -= 1;
    if (c.ended) {
      // A call that came after the shutdown, refused: its connection holds
      // nothing more once it is freed.
      if (c.calls > 0 || !drained_) return;
      late = true;
    } else if (c.budget >= 0) {
      return;
    } else {
      c.ended = true;
    }
  }
  if (late) {
    drained_();
    return;
  }
  // Once a connection: its remaining calls end with it.
  const bool shut = ShutdownConnection(t.peer);
  logger_.Warn("connection closed: its streams are reset or refused faster than any client uses them",
               kxlog::String("peer", t.peer), kxlog::Float64("burst", limits_.waste_burst),
               kxlog::Float64("perSecond", limits_.waste_per_second), kxlog::Bool("shutDown", shut));
}

void ConnGuard::Writing(const GuardTicket& t, int64_t bytes) {
  if (limits_.max_write_bytes <= 0 || !IsTCP(t.peer)) return;
  Shard& s = shardOf(t.peer);
  std::lock_guard l(s.mu);
  Conn& c = connOf(s, t.peer, std::chrono::steady_clock::now());
  c.writing += bytes;
  if (c.writing >= limits_.max_write_bytes) c.filled = true;
}

void ConnGuard::Written(const GuardTicket& t, int64_t bytes) {
  if (limits_.max_write_bytes <= 0 || !IsTCP(t.peer)) return;
  Shard& s = shardOf(t.peer);
  std::lock_guard l(s.mu);
  auto it = s.conns.find(t.peer);
  if (it == s.conns.end()) return;
  Conn& c = it->second;
  c.writing -= bytes;
  if (c.writing >= limits_.max_write_bytes || c.parked.empty()) return;
  std::vector<std::pair<const void*, std::function<void()>>> parked;
  parked.swap(c.parked);
  // Under the lock: a call forgets its resume under it before it is freed.
  for (auto& [key, resume] : parked) resume();
}

bool ConnGuard::Admit(const GuardTicket& t, const void* key, std::function<void()> resume) {
  if (limits_.max_write_bytes <= 0 || !IsTCP(t.peer)) return true;
  Shard& s = shardOf(t.peer);
  std::lock_guard l(s.mu);
  Conn& c = connOf(s, t.peer, std::chrono::steady_clock::now());
  if (c.writing < limits_.max_write_bytes) return true;
  std::erase_if(c.parked, [key](const auto& p) { return p.first == key; });
  c.parked.emplace_back(key, std::move(resume));
  return false;
}

void ConnGuard::Unpark(const GuardTicket& t, const void* key) {
  if (limits_.max_write_bytes <= 0 || !IsTCP(t.peer)) return;
  Shard& s = shardOf(t.peer);
  std::lock_guard l(s.mu);
  auto it = s.conns.find(t.peer);
  if (it == s.conns.end()) return;
  std::erase_if(it->second.parked, [key](const auto& p) { return p.first == key; });
}

}  // namespace orvane::kxgrpc::detail
