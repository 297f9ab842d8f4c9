// Raw client connections for tests that play a hostile or careless HTTP
// peer: what such a peer sends and reads is the test's own, byte by byte.
// Not thread-safe per connection; header-only, for tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::kxhttp::testing {

// A connection to 127.0.0.1:port, from the loopback address from (another
// client, as the server counts them) when given; -1 when it cannot be made.
inline int Dial(int port, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of data; false when the peer stopped taking it (closed, reset).
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whatever is readable now, without waiting; -1 once the peer has closed.
inline ssize_t ReadAvailable(int fd, std::string* into = nullptr) {
  char buf[16384];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) return -1;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  if (into != nullptr) into->append(buf, static_cast<size_t>(n));
  return n;
}

// Reads until the peer closes or the deadline passes; true when it closed.
inline bool WaitClosed(int fd, std::chrono::milliseconds deadline, std::string* into = nullptr) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (ReadAvailable(fd, into) < 0) return true;
  }
}

// Reads until the answer's head has come whole (or the peer closed, or the
// deadline passed); the head and what followed it so far are in into.
inline bool WaitHead(int fd, std::chrono::milliseconds deadline, std::string* into) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (into->find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (ReadAvailable(fd, into) < 0) return into->find("\r\n\r\n") != std::string::npos;
  }
  return true;
}

// The threads of process pid ("self" for this one) now.
inline int ThreadCount(const std::string& pid = "self") {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace orvane::kxhttp::testing
