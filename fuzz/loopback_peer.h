// A peer on the loopback for the fuzz targets over clients of outside HTTP
// services: it answers every request with the bytes it was given, as they
// are, and closes the connection, so that the answer's framing, its head
// and its body all come from the input.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_support.h"

namespace orvane::fuzz {

class LoopbackPeer {
 public:
  LoopbackPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd_ >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0);
    FUZZ_CHECK(::listen(fd_, 64) == 0);
    FUZZ_CHECK(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~LoopbackPeer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The answer to every request from now on.
  void Answer(std::string_view bytes) {
    std::lock_guard lock(mu_);
    answer_.assign(bytes);
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      readRequest(c);
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      // Whatever the client still sends (a body it was not asked for) is
      // drained, so that the close does not reset the answer away.
      char buf[4096];
      for (pollfd q{c, POLLIN, 0}; ::poll(&q, 1, 0) > 0 && ::read(c, buf, sizeof buf) > 0;) {
      }
      ::close(c);
    }
  }

  // The request's head and, by its Content-Length, its body.
  static void readRequest(int c) {
    std::string head;
    char buf[4096];
    size_t body = 0;
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) return;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string lower = head.substr(0, end + 2);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // A client that waits for "100 Continue" sends its body only then:
      // the answer comes at once instead.
      if (lower.find("\r\nexpect: 100-continue\r\n") != std::string::npos) return;
      if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        body = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
      size_t have = head.size() - end - 4;
      while (have < body) {
        pollfd r{c, POLLIN, 0};
        if (::poll(&r, 1, 2000) <= 0) return;
        const ssize_t m = ::read(c, buf, sizeof buf);
        if (m <= 0) return;
        have += static_cast<size_t>(m);
      }
      return;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace orvane::fuzz
