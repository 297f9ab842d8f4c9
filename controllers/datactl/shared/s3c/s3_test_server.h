// The S3 service that storage tests talk to: the S3 gateway of a one-node
// Ceph cluster (one monitor, one OSD on memstore, radosgw) on loopback, in a
// temporary directory, without systemd. One cluster per test process, started
// by the first fixture that asks and shared by the rest; each fixture gets a
// bucket name of its own. The cluster stops when the process exits; when the
// process dies instead (a signal, a crash, a timeout's kill), a watchdog that
// reads the end of a pipe only the process holds kills the daemons and
// removes the directory. Its one account is kAccessKey/kSecretKey.
// Test binaries only.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/kxnet/kxnet_testing.h"

namespace orvane::datactl::shared::s3c::testing {

// What a shell command prints on its standard output (curl and python3 as
// independent clients of the server).
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

namespace detail {

using Clock = std::chrono::steady_clock;

inline int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Starts args[0] with its output in log and no standard input. A child of
// the main thread also dies with the process (the watchdog covers the
// others and the moment before the watchdog hears of it).
// Forked here, not started over kxproc::testing::Child, which reaps at once:
// the watchdog's list needs each pid kept unreaped until it is struck.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const bool main_thread = ::syscall(SYS_gettid) == ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls between fork and exec.
  if (main_thread) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Waits for pid to end, at most until the deadline: its exit status, or -1
// when it still runs.
inline int WaitFor(pid_t pid, Clock::time_point deadline) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, MillisLeft(deadline)) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, fd >= 0 ? WNOHANG : 0);
  if (r != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string Tail(const std::string& path, size_t bytes = 2000) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  return s.size() > bytes ? s.substr(s.size() - bytes) : s;
}

inline bool Connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One command of a daemon's admin socket: the answer, empty when the daemon
// cannot be reached yet.
inline std::string AdminCommand(const std::string& socket_path, const std::string& command) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof a.sun_path) {
    ::close(fd);
    return {};
  }
  std::copy(socket_path.begin(), socket_path.end(), a.sun_path);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, command.c_str(), command.size() + 1) == static_cast<ssize_t>(command.size() + 1)) {
    unsigned char len[4];
    if (::recv(fd, len, 4, MSG_WAITALL) == 4) {
      const size_t n = (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | len[3];
      out.resize(n);
      if (::recv(fd, out.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) out.clear();
    }
  }
  ::close(fd);
  return out;
}

// Kills what the process started once the process is gone: it reads "+pid"
// and "-pid" lines from the pipe (a pid is struck before the fixture reaps
// it, so a pid the kernel gives out again is never killed) and, at the end
// of the pipe, kills the pids still listed, waits a little for them to go and
// removes the directory. It ignores the signals that a terminal or a test
// runner sends to the whole group.
constexpr const char* kWatchdog = R"(trap '' INT TERM HUP QUIT
live=' '
while IFS= read -r l; do
  case "$l" in
    +*) live="$live${l#+} " ;;
    -*) live=$(printf '%s' "$live" | sed "s/ ${l#-} / /") ;;
  esac
done
for p in $live; do kill -KILL "$p" 2>/dev/null; done
i=0
while [ $i -lt 100 ]; do
  alive=
  for p in $live; do
    if [ -e "/proc/$p" ] && ! grep -q '^[^)]*) Z' "/proc/$p/stat" 2>/dev/null; then alive=1; fi
  done
  [ -z "$alive" ] && break
  sleep 0.05
  i=$((i + 1))
done
rm -rf "$1"
)";

// The cluster of this process.
class Peer {
 public:
  static constexpr const char* kAccessKey = "ORVANETESTACCESSKEY0";
  static constexpr const char* kSecretKey = "orvane-test-secret-key-of-the-s3-peer00";

  // The process's cluster, started on the first call; null and why when it
  // cannot start.
  static Peer* Shared(std::string* why) {
    static std::mutex mu;
    static std::unique_ptr<Peer> peer;
    static std::string failed;
    std::lock_guard lock(mu);
    if (!peer && failed.empty()) {
      auto p = std::unique_ptr<Peer>(new Peer());
      // A port taken by another process between its choice and the bind
      // fails one attempt; the next chooses again.
      for (int attempt = 0; attempt < 3; ++attempt) {
        failed = p->start();
        if (failed.empty()) break;
        p->stop();
      }
      if (failed.empty()) peer = std::move(p);
    }
    if (why) *why = failed;
    return peer.get();
  }

  ~Peer() { stop(); }

  int Port() const { return rgw_port_; }
  const std::string& Dir() const { return dir_; }
  std::vector<pid_t> Pids() const { return {mon_, osd_, rgw_}; }
  double StartSeconds() const { return start_seconds_; }
  // Kills the gateway as a crash would; the cluster and its data stay.
  void KillGateway() {
    std::lock_guard l(gateway_mu_);
    if (rgw_ <= 0) return;
    ::kill(rgw_, SIGKILL);
    announce('-', rgw_);
    WaitFor(rgw_, Clock::now() + std::chrono::seconds(30));
    rgw_ = 0;
  }
  // Starts the gateway again on its port: empty once it listens, else why.
  std::string StartGateway() {
    std::lock_guard l(gateway_mu_);
    if (rgw_ > 0) return {};
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    rgw_ = daemon({"/usr/bin/radosgw", "-c", conf(), "-n", "client.rgw", "-f"}, "rgw");
    while (!Connects(rgw_port_)) {
      if (!running(rgw_)) return "radosgw ended: " + Tail(dir_ + "/log/client.rgw.log");
      if (MillisLeft(deadline) == 0) return "radosgw not listening in time";
      ::poll(nullptr, 0, 10);
    }
    return {};
  }

  // A bucket name no other fixture of the process gets.
  std::string NewBucketName() {
    return "b" + std::to_string(::getpid()) + "-" + std::to_string(++buckets_);
  }

 private:
  Peer() = default;

  std::string conf() const { return dir_ + "/ceph.conf"; }

  void announce(char sign, pid_t pid) {
    if (watch_fd_ < 0 || pid <= 0) return;
    std::string line = sign + std::to_string(pid) + "\n";
    (void)!::write(watch_fd_, line.data(), line.size());
  }

  pid_t daemon(const std::vector<std::string>& args, const std::string& name) {
    const pid_t pid = Spawn(args, dir_ + "/log/" + name + ".out");
    announce('+', pid);
    return pid;
  }

  // Runs a tool to its end: empty on success, else what it printed.
  std::string tool(const std::vector<std::string>& args, const std::string& name,
                   Clock::time_point deadline) {
    const std::string log = dir_ + "/log/" + name + ".out";
    const pid_t pid = Spawn(args, log);
    if (pid < 0) return name + ": fork failed";
    announce('+', pid);
    int rc = WaitFor(pid, deadline);
    if (rc < 0) {
      ::kill(pid, SIGKILL);
      announce('-', pid);
      WaitFor(pid, Clock::now() + std::chrono::seconds(10));
      return name + " did not finish in time: " + Tail(log);
    }
    announce('-', pid);
    if (rc != 0) return name + " failed (" + std::to_string(rc) + "): " + Tail(log);
    return {};
  }

  // Looks without reaping, so that the pid stays the daemon's until stop.
  static bool running(pid_t pid) {
    siginfo_t info{};
    return pid > 0 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  std::string start() {
    const auto t0 = Clock::now();
    const auto deadline = t0 + std::chrono::seconds(120);
    const char* tmp = std::getenv("TMPDIR");
    std::string parent = tmp && *tmp ? tmp : "/tmp";
    // The daemons' admin sockets live below it, and a socket's path has at
    // most 107 bytes.
    if (parent.size() > 60) parent = "/tmp";
    std::string tmpl = parent + "/orvane-s3-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return "mkdtemp failed";
    dir_ = tmpl;
    for (const char* sub : {"/mon", "/osd/0", "/run", "/log"}) std::filesystem::create_directories(dir_ + sub);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    // Forked: it needs a session of its own and the pipe's end as its input.
    watchdog_ = ::fork();
    if (watchdog_ == 0) {
      ::setsid();
      ::dup2(fds[0], 0);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execl("/bin/sh", "sh", "-c", kWatchdog, "s3-peer-watchdog", dir_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[0]);
    watch_fd_ = fds[1];
    if (watchdog_ < 0) return "fork failed";

    const int mon_port = kxnet::testing::FreePort();
    rgw_port_ = kxnet::testing::FreePort();
    std::random_device rd;
    auto uuid = [&rd] {
      char b[40];
      std::snprintf(b, sizeof b, "%08x-%04x-4%03x-a%03x-%04x%08x", rd(), rd() & 0xffff, rd() & 0xfff,
                    rd() & 0xfff, rd() & 0xffff, rd());
      return std::string(b);
    };
    const std::string fsid = uuid(), osd_uuid = uuid();
    const std::string mon_addr = "v2:127.0.0.1:" + std::to_string(mon_port);
    {
      std::ofstream c(conf());
      c << "[global]\n"
        << "fsid = " << fsid << "\n"
        << "mon host = " << mon_addr << "\n"
        << "public addr = 127.0.0.1\ncluster addr = 127.0.0.1\nms bind msgr1 = false\n"
        // The daemons trust each other: no keys to make and hand around.
        << "auth cluster required = none\nauth service required = none\nauth client required = none\n"
        // radosgw asks for a secure connection to the monitor by default,
        // which a cluster without authentication never gives.
        << "ms mon client mode = crc secure\n"
        << "osd pool default size = 1\nosd pool default min size = 1\n"
        << "osd pool default pg num = 8\nosd pool default pgp num = 8\n"
        << "osd pool default pg autoscale mode = off\nmon allow pool size one = true\n"
        << "mon warn on pool no redundancy = false\nmon max pg per osd = 1000\n"
        // No manager daemon runs; nothing here needs one.
        << "mon warn on no mgr = false\nmon mgr beacon grace = 86400\n"
        // The default interval makes creating radosgw's pools take seconds.
        << "paxos propose interval = 0.01\n"
        << "mon data avail crit = 0\nmon data avail warn = 0\n"
        << "osd objectstore = memstore\nmemstore device bytes = 2147483648\n"
        << "osd crush update on start = true\n"
        << "run dir = " << dir_ << "/run\n"
        << "admin socket = " << dir_ << "/run/$name.asok\n"
        << "log file = " << dir_ << "/log/$name.log\n"
        << "pid file = \n"
        << "mon data = " << dir_ << "/mon/$id\n"
        << "osd data = " << dir_ << "/osd/$id\n"
        << "keyring = /dev/null\n"
        << "[client.rgw]\n"
        << "rgw frontends = beast endpoint=127.0.0.1:" << rgw_port_ << "\n"
        << "rgw thread pool size = 16\n"
        << "rgw enable usage log = false\n";
    }
    const std::string c = conf();
    if (auto e = tool({"/usr/bin/monmaptool", "--create", "--fsid", fsid, "--addv", "a", "[" + mon_addr + "]",
                       dir_ + "/monmap"},
                      "monmaptool", deadline);
        !e.empty())
      return e;
    if (auto e = tool({"/usr/bin/ceph-mon", "-c", c, "-i", "a", "--mkfs", "--monmap", dir_ + "/monmap"},
                      "mon-mkfs", deadline);
        !e.empty())
      return e;
    mon_ = daemon({"/usr/bin/ceph-mon", "-c", c, "-i", "a", "-f"}, "mon");
    if (auto e = tool({"/usr/bin/ceph", "-c", c, "--connect-timeout", "60", "osd", "new", osd_uuid}, "osd-new",
                      deadline);
        !e.empty())
      return e + Tail(dir_ + "/log/mon.a.log");
    // memstore asserts unless the data directory exists before mkfs.
    if (auto e = tool({"/usr/bin/ceph-osd", "-c", c, "-i", "0", "--mkfs", "--osd-uuid", osd_uuid}, "osd-mkfs",
                      deadline);
        !e.empty())
      return e;
    osd_ = daemon({"/usr/bin/ceph-osd", "-c", c, "-i", "0", "-f"}, "osd");
    // Requests before the OSD is up wait on pools that cannot be served.
    const std::string asok = dir_ + "/run/osd.0.asok";
    while (AdminCommand(asok, R"({"prefix":"status"})").find("\"active\"") == std::string::npos) {
      if (!running(osd_)) return "ceph-osd ended: " + Tail(dir_ + "/log/osd.0.log");
      if (MillisLeft(deadline) == 0) return "ceph-osd not up in time: " + Tail(dir_ + "/log/osd.0.log");
      ::poll(nullptr, 0, 10);
    }
    if (auto e = tool({"/usr/bin/radosgw-admin", "-c", c, "user", "create", "--uid", "orvane-test",
                       "--display-name", "orvane test", "--access-key", kAccessKey, "--secret-key", kSecretKey},
                      "user-create", deadline);
        !e.empty())
      return e;
    rgw_ = daemon({"/usr/bin/radosgw", "-c", c, "-n", "client.rgw", "-f"}, "rgw");
    while (!Connects(rgw_port_)) {
      if (!running(rgw_)) return "radosgw ended: " + Tail(dir_ + "/log/client.rgw.log");
      if (MillisLeft(deadline) == 0) return "radosgw not listening in time: " + Tail(dir_ + "/log/client.rgw.log");
      ::poll(nullptr, 0, 10);
    }
    start_seconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
    return {};
  }

  // The gateway first, then the OSD, then the monitor. Nothing they hold is
  // kept, so they are killed rather than asked to write their state out.
  void stop() {
    for (pid_t* p : {&rgw_, &osd_, &mon_}) {
      if (*p <= 0) continue;
      ::kill(*p, SIGKILL);
      announce('-', *p);
      WaitFor(*p, Clock::now() + std::chrono::seconds(30));
      *p = 0;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
    if (watch_fd_ >= 0) {
      ::close(watch_fd_);
      watch_fd_ = -1;
    }
    if (watchdog_ > 0) {
      WaitFor(watchdog_, Clock::now() + std::chrono::seconds(30));
      watchdog_ = 0;
    }
  }

  std::string dir_;
  pid_t watchdog_ = 0;
  int watch_fd_ = -1;
  pid_t mon_ = 0, osd_ = 0, rgw_ = 0;  // rgw_ guarded by gateway_mu_ once started
  std::mutex gateway_mu_;
  int rgw_port_ = 0;
  double start_seconds_ = 0;
  std::atomic<int> buckets_{0};
};

}  // namespace detail

// One test's view of the process's S3 service: the endpoint and a bucket
// name of its own. Start creates nothing; a test makes its bucket through
// the client under test, or through CreateBucket (an independent client).
class S3TestServer {
 public:
  static constexpr const char* kAccessKey = detail::Peer::kAccessKey;
  static constexpr const char* kSecretKey = detail::Peer::kSecretKey;

  S3TestServer() = default;
  S3TestServer(const S3TestServer&) = delete;
  S3TestServer& operator=(const S3TestServer&) = delete;

  // Empty on success, else why the service could not start.
  std::string Start() {
    std::string why;
    peer_ = detail::Peer::Shared(&why);
    if (!peer_) return "S3 test service did not start: " + why;
    bucket_ = peer_->NewBucketName();
    return {};
  }

  int Port() const { return peer_ ? peer_->Port() : 0; }
  // "http://127.0.0.1:<port>", the endpoint to give clients.
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  // This fixture's bucket (made by the test).
  const std::string& Bucket() const { return bucket_; }
  // A further bucket name of this fixture's own.
  std::string NewBucketName() const { return peer_->NewBucketName(); }

  // Makes the bucket through curl: empty on success, else the answer.
  std::string CreateBucket(const std::string& bucket = "") const {
    std::string out = Shell("curl -s -o /dev/null -w '%{http_code}' --aws-sigv4 aws:amz:us-east-1:s3 --user " +
                            std::string(kAccessKey) + ":" + kSecretKey +
                            " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -X PUT " + Endpoint() + "/" +
                            (bucket.empty() ? bucket_ : bucket));
    return out == "200" ? "" : "bucket creation answered " + out;
  }

  const detail::Peer* Peer() const { return peer_; }
  // The process's gateway killed and started again (see detail::Peer): a
  // store that vanishes mid-call and comes back.
  void KillGateway() const { peer_->KillGateway(); }
  std::string StartGateway() const { return peer_->StartGateway(); }

 private:
  detail::Peer* peer_ = nullptr;
  std::string bucket_;
};

}  // namespace orvane::datactl::shared::s3c::testing
