#include "util/kxfd/kxfd.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <pthread.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

namespace orvane::kxfd {
namespace {

// A count may take at most this share of the time between two: 1/25, 4% of
// one CPU.
constexpr int kCountShare = 25;
// The time between two connections of a burst at its fastest: well above
// what a server's accepts take (100,000 a second).
constexpr std::chrono::microseconds kFastestConnections{10};

// A refusing listener's filter. A socket filter on TCP sees a segment from
// its TCP header on: one with SYN set is cut to 0 bytes (dropped), any other
// kept whole. Connections accepted from the listener copy its filter as
// they are made; they never see a SYN, so the copy costs them nothing.
sock_filter kDropSYN[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),  // the flags
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x02, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0),
    BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
};

void Attach(int fd) {
  sock_fprog prog{static_cast<unsigned short>(std::size(kDropSYN)), kDropSYN};
  // A socket that takes no filter keeps taking connections: nothing else
  // could be done for it.
  (void)setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
}

void Detach(int fd) {
  int ignored = 0;
  (void)setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &ignored, sizeof ignored);
}

// The size of the process's descriptor table (no descriptor is at or above
// it) from /proc/self/status, read through status_fd; -1 when unknown.
int64_t TableSize(int status_fd) {
  char buf[8192];
  const ssize_t n = pread(status_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = 0;
  const char* at = std::strstr(buf, "\nFDSize:");
  if (!at) return -1;
  return std::strtoll(at + std::strlen("\nFDSize:"), nullptr, 10);
}

// The open descriptors below end. Linear in end, not in the open ones: the
// directory /proc/self/fd makes an entry for each open one, five times as
// slow at 20,000.
int64_t CountBelow(int64_t end) {
  int64_t n = 0;
  for (int64_t fd = 0; fd < end; ++fd)
    if (fcntl(static_cast<int>(fd), F_GETFD) != -1 || errno != EBADF) ++n;
  return n;
}

// The lowest descriptor number free: every one below is open, so at least
// that many are. A burst of new connections fills the free numbers below
// the highest first, so this rises with it; 0.3 us. The limit when none is
// free. open_fd is any descriptor open.
int64_t LowestFree(int open_fd) {
  const int fd = fcntl(open_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno == EMFILE ? Limit() : -1;
  close(fd);
  return fd;
}

int64_t Count(int status_fd) {
  int64_t end = status_fd >= 0 ? TableSize(status_fd) : -1;
  const int64_t limit = Limit();
  if (end < 0 || (limit > 0 && end > limit)) end = limit;
  return end < 0 ? -1 : CountBelow(end);
}

class Reserve {
 public:
  static Reserve& Process() {
    // Never destroyed: listeners may be guarded until the process ends.
    static Reserve* r = new Reserve;
    return *r;
  }

  void Configure(int64_t reserve, const kxlog::Logger& logger) {
    {
      std::lock_guard lk(mu_);
      reserve_ = reserve;
      logger_ = logger;
      ++settings_;
    }
    cv_.notify_all();
  }

  void Add(int fd) {
    std::lock_guard life(life_mu_);
    bool start;
    {
      std::lock_guard lk(mu_);
      start = fds_.empty();
      fds_.insert(fd);
      if (refusing_) Attach(fd);
    }
    if (start) watcher_ = std::jthread([this](std::stop_token st) { Watch(st); });
  }

  void Remove(int fd) {
    std::lock_guard life(life_mu_);
    bool stop;
    {
      std::lock_guard lk(mu_);
      fds_.erase(fds_.find(fd));
      if (refusing_ && !fds_.contains(fd)) Detach(fd);
      stop = fds_.empty();
    }
    if (stop) {
      watcher_.request_stop();
      if (watcher_.joinable()) watcher_.join();
    }
  }

  bool Refusing() const { return refusing_flag_.load(std::memory_order_relaxed); }

 private:
  void Watch(const std::stop_token& st) {
    pthread_setname_np(pthread_self(), "fd-reserve");
    // Kept open: at the limit, opening it for each count would fail.
    const int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    auto next_count = std::chrono::steady_clock::now();
    int64_t open_at_least = 0;  // by the last count, or the lowest free number since
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_count) {
        const int64_t counted = Count(status);
        Check(counted);
        open_at_least = std::max<int64_t>(0, counted);
        const auto took = std::chrono::steady_clock::now() - now;
        next_count = now + std::max<std::chrono::steady_clock::duration>(kMinCheckInterval,
                                                                          took * kCountShare);
      } else if (const int64_t low = status >= 0 ? LowestFree(status) : -1; low >= 0) {
        open_at_least = std::max(open_at_least, low);
        if (low >= RefuseFrom()) Check(Count(status));  // there are at least low open
      }
      // Far from the bound, a burst needs a while to reach it: the quick
      // check comes as often as the room left calls for.
      const int64_t room = std::clamp<int64_t>(RefuseFrom() - open_at_least, 0,
                                               kMinCheckInterval / kFastestConnections);
      const auto quick = std::clamp<std::chrono::steady_clock::duration>(room * kFastestConnections,
                                                                         kQuickCheckInterval,
                                                                         kMinCheckInterval);
      std::unique_lock lk(mu_);
      // A new setting is checked at once.
      const uint64_t seen = settings_;
      if (cv_.wait_for(lk, st, quick, [&] { return settings_ != seen; }))
        next_count = std::chrono::steady_clock::now();
      if (st.stop_requested()) break;
    }
    if (status >= 0) close(status);
  }

  // Where refusing begins; none for a process without a limit, or while
  // refusing already.
  int64_t RefuseFrom() const {
    const int64_t limit = Limit();
    std::lock_guard lk(mu_);
    if (limit <= 0 || refusing_) return std::numeric_limits<int64_t>::max();
    return limit - ReserveOf(limit);
  }

  // The reserve in force under limit: the configured one, else the
  // default. REQUIRES: mu_ held.
  int64_t ReserveOf(int64_t limit) const { return reserve_ > 0 ? reserve_ : DefaultReserve(limit); }

  void Check(int64_t open) {
    const int64_t limit = Limit();
    if (open < 0 || limit <= 0) return;
    kxlog::Logger log;
    bool began = false, ended = false;
    int64_t reserve;
    {
      std::lock_guard lk(mu_);
      reserve = ReserveOf(limit);
      const int64_t refuse_from = limit - reserve;
      const int64_t accept_below = refuse_from - std::max<int64_t>(1, reserve / 4);
      if (!refusing_ && open >= refuse_from) {
        refusing_ = began = true;
        for (int fd : fds_) Attach(fd);
      } else if (refusing_ && open < accept_below) {
        refusing_ = false;
        ended = true;
        for (int fd : fds_) Detach(fd);
      }
      refusing_flag_.store(refusing_, std::memory_order_relaxed);
      log = logger_;
    }
    if (began) {
      log.Warn("refusing new connections: the descriptors in use are near the open-file limit",
               kxlog::Int("open", open), kxlog::Int("limit", limit), kxlog::Int("reserve", reserve));
    } else if (ended) {
      log.Warn("accepting new connections again: the descriptors in use are back below the reserve",
               kxlog::Int("open", open), kxlog::Int("limit", limit), kxlog::Int("reserve", reserve));
    }
  }

  // Serializes starting and stopping the watcher; never taken by it.
  std::mutex life_mu_;
  std::jthread watcher_;  // guarded by life_mu_

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t reserve_ = 0;                  // guarded by mu_; 0: the default
  uint64_t settings_ = 0;                // guarded by mu_: Configure's calls
  kxlog::Logger logger_ = kxlog::Nop();  // guarded by mu_
  // Guarded by mu_; a socket guarded twice (two servers that found it) is
  // here twice, and freed by its last guard.
  std::multiset<int> fds_;
  bool refusing_ = false;                // guarded by mu_
  std::atomic<bool> refusing_flag_{false};
};

class ListenerGuard : public Guard {
 public:
  explicit ListenerGuard(int fd) : fd_(fd) { Reserve::Process().Add(fd_); }
  ~ListenerGuard() override { Reserve::Process().Remove(fd_); }

 private:
  const int fd_;
};

}  // namespace

int64_t OpenDescriptors() {
  const int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  int64_t n = Count(status);
  if (status >= 0) {
    close(status);
    if (n > 0) --n;  // the status file's own
  }
  return n;
}

int64_t Limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(r.rlim_cur);
}

std::vector<int> ListenersOnPort(int port) {
  std::vector<int> out;
  const int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  int64_t end = status >= 0 ? TableSize(status) : -1;
  if (status >= 0) close(status);
  if (end < 0) end = Limit();
  for (int fd = 0; fd < end; ++fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage addr{};
    len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    int bound = -1;
    if (addr.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    if (bound == port) out.push_back(fd);
  }
  return out;
}

int64_t DefaultReserve(int64_t limit) { return std::max(kMinDefaultReserve, limit / 10); }

void Configure(int64_t reserve, const kxlog::Logger& logger) {
  Reserve::Process().Configure(reserve, logger);
}

std::unique_ptr<Guard> GuardListener(int fd) { return std::make_unique<ListenerGuard>(fd); }

bool Refusing() { return Reserve::Process().Refusing(); }

}  // namespace orvane::kxfd
