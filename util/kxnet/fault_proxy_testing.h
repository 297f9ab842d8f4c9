// A fault proxy for tests: a loopback listener in front of a real peer (the
// S3 gateway, slapd) that passes the traffic on or gives the faults a peer
// gives: an HTTP answer of its own (503 SlowDown, 403 AccessDenied) at a
// chosen share of the requests, a connection reset, a peer that accepts and
// never answers, an answer whose head comes and whose body stalls. In TCP
// mode it relays bytes both ways and knows only "pass" and "silent". It
// counts what it saw. Test binaries only.
//
// Thread safety: Set and the counters may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::kxnet::testing {

class FaultProxy {
 public:
  enum class Protocol { kHTTP, kTCP };
  enum class Fault {
    kNone,       // passed on
    kSlowDown,   // 503 with the S3 error document "SlowDown"
    kForbidden,  // 403 with "AccessDenied"
    kReset,      // the connection reset once the request has come
    kSilent,     // the connection held open, nothing ever answered
    kStallBody,  // the peer's head passed on, then nothing more (HTTP only)
  };

  FaultProxy(int upstream_port, Protocol protocol = Protocol::kHTTP)
      : upstream_(upstream_port), protocol_(protocol), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 128) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listen_);
      listen_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FaultProxy() { Stop(); }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // 0 when the listener could not be made.
  int Port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // From now on the share of the requests (connections in TCP mode) meets
  // fault, spread evenly: at 0.5 every other one, at 1 each; the rest pass.
  void Set(Fault fault, double share = 1.0) {
    std::lock_guard l(mu_);
    fault_ = fault;
    share_ = share;
    drawn_ = 0;
  }
  int Connections() const { return connections_.load(); }
  int Requests() const { return requests_.load(); }
  int Faulted() const { return faulted_.load(); }

  // Ends every connection and joins the threads.
  void Stop() {
    if (stopped_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard l(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (listen_ >= 0) ::close(listen_);
    ::close(stop_);
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  // Waits until fd has something to read; false once the proxy stops.
  bool waitReadable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return p[1].revents == 0;
  }
  // Some bytes of fd appended to out; false at its end or the proxy's stop.
  bool readSome(int fd, std::string& out) const {
    if (!waitReadable(fd)) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }
  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Holds fd until the peer closes it or the proxy stops.
  void hold(int fd) const {
    std::string sink;
    while (readSome(fd, sink)) sink.clear();
  }

  Fault draw() {
    std::lock_guard l(mu_);
    if (fault_ == Fault::kNone) return Fault::kNone;
    const uint64_t n = drawn_++;
    // The n-th request is hit when the count of hits due grows with it.
    const bool hit = static_cast<uint64_t>(static_cast<double>(n + 1) * share_) >
                     static_cast<uint64_t>(static_cast<double>(n) * share_);
    return hit ? fault_ : Fault::kNone;
  }

  int dialUpstream() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(upstream_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void acceptLoop() {
    while (waitReadable(listen_)) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard l(mu_);
      threads_.emplace_back([this, fd] {
        if (protocol_ == Protocol::kTCP) {
          serveTCP(fd);
        } else {
          serveHTTP(fd);
        }
        ::close(fd);
      });
    }
  }

  void serveTCP(int fd) {
    const Fault f = draw();
    if (f != Fault::kNone) {
      ++faulted_;
      hold(fd);
      return;
    }
    int up = dialUpstream();
    if (up < 0) return;
    pollfd p[3] = {{fd, POLLIN, 0}, {up, POLLIN, 0}, {stop_, POLLIN, 0}};
    char buf[65536];
    for (;;) {
      while (::poll(p, 3, -1) < 0) {
      }
      if (p[2].revents) break;
      const int from = p[0].revents ? fd : up, to = from == fd ? up : fd;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(to, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::close(up);
  }

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // One request per connection: each goes to the peer on a connection of
  // its own, closed after the answer.
  void serveHTTP(int fd) {
    std::string in;
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!readSome(fd, in)) return;
    }
    std::string head = in.substr(0, end + 2), body = in.substr(end + 4);
    // The head's lines for the peer: the client's, but for its connection
    // and expectation.
    std::string out_head;
    size_t length = 0;
    bool expect = false;
    for (size_t pos = 0; pos < head.size();) {
      size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      std::string l = lower(line);
      if (l.starts_with("content-length:")) length = std::strtoull(l.c_str() + 15, nullptr, 10);
      if (l.starts_with("expect:")) {
        expect = true;
        continue;
      }
      if (l.starts_with("connection:")) continue;
      out_head += line + "\r\n";
      if (out_head.size() == line.size() + 2) out_head += "Connection: close\r\n";
    }
    if (expect && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    while (body.size() < length) {
      if (!readSome(fd, body)) return;
    }
    ++requests_;
    const Fault f = draw();
    if (f != Fault::kNone && f != Fault::kStallBody) ++faulted_;
    auto answer = [&](int status, const char* reason, const char* code, const char* message) {
      std::string doc = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>") + code +
                        "</Code><Message>" + message + "</Message></Error>";
      (void)sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                            "\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(doc.size()) +
                            "\r\nConnection: close\r\n\r\n" + doc);
    };
    switch (f) {
      case Fault::kSlowDown:
        answer(503, "Slow Down", "SlowDown", "Please reduce your request rate.");
        return;
      case Fault::kForbidden:
        answer(403, "Forbidden", "AccessDenied", "Access Denied");
        return;
      case Fault::kReset: {
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        return;
      }
      case Fault::kSilent:
        hold(fd);
        return;
      case Fault::kNone:
      case Fault::kStallBody:
        break;
    }
    int up = dialUpstream();
    if (up < 0) {
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      return;
    }
    if (sendAll(up, out_head + "\r\n" + body.substr(0, length))) {
      std::string resp;
      bool head_sent = false;
      while (readSome(up, resp)) {
        if (f == Fault::kStallBody) {
          size_t he = resp.find("\r\n\r\n");
          if (he == std::string::npos) continue;
          // A head that promises a body, then silence.
          if (!head_sent) {
            ++faulted_;
            head_sent = sendAll(fd, resp.substr(0, he + 4));
          }
          hold(fd);
          break;
        }
        if (!sendAll(fd, resp)) break;
        resp.clear();
      }
    }
    ::close(up);
  }

  const int upstream_;
  const Protocol protocol_;
  const int stop_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> connections_{0}, requests_{0}, faulted_{0};
  std::thread acceptor_;

  std::mutex mu_;
  Fault fault_ = Fault::kNone;      // guarded by mu_
  double share_ = 1.0;              // guarded by mu_
  uint64_t drawn_ = 0;              // guarded by mu_: requests since Set
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace orvane::kxnet::testing
