// Test support for code that listens: a loopback port to hand to a server
// started later. Test binaries only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace orvane::kxnet::testing {

namespace detail {

// Whether port could be bound on loopback right now.
inline bool Bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The ports this process handed out lately, each held by a name in the
// abstract socket namespace that every test process on the machine tries:
// a port handed to one test is skipped by the others until its holder ends
// or has handed out many more (by then its server has long bound it). The
// names leave nothing behind, whatever way the process ends.
class Reservations {
 public:
  bool Take(int port) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // no shared record: the bind check alone
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = "orvane-test-port-" + std::to_string(port);
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ::close(fd);
      return false;
    }
    held_.push_back(fd);
    if (held_.size() > kHeld) {
      ::close(held_.front());
      held_.pop_front();
    }
    return true;
  }

 private:
  static constexpr size_t kHeld = 64;
  std::deque<int> held_;
};

}  // namespace detail

// A loopback port that was free a moment ago and that no other test process
// was handed lately. A process other than a test may still take it before
// the caller binds it; a test that cannot retry should prefer a listener it
// opens itself. The port is drawn below the kernel's ephemeral range, which
// the kernel hands to every outgoing connection and every bind to port 0.
inline int FreePort() {
  static std::mutex mu;
  static detail::Reservations reservations;
  static std::minstd_rand rng(std::random_device{}());
  constexpr int kLowest = 20000;
  static const int kHighest = [] {
    int ephemeral = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
    return ephemeral > kLowest + 1000 ? ephemeral - 1 : 60999;
  }();
  std::uniform_int_distribution<int> pick(kLowest, kHighest);
  std::lock_guard lock(mu);
  int port = 0;
  for (int i = 0; i < 1000; ++i) {
    port = pick(rng);
    if (detail::Bindable(port) && reservations.Take(port)) return port;
  }
  return port;
}

}  // namespace orvane::kxnet::testing
