// The transport against servers of the test's own on the loopback: an HTTP
// server for requests, bodies and streams, and a raw socket listener that
// plays a silent TLS peer or a proxy.
#include "util/kxcurl/kxcurl.h"

#include <chrono>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "util/kxhttp/loopback_testing.h"

namespace orvane::kxcurl {
namespace {

using namespace std::chrono_literals;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

class HttpServer {
 public:
  std::string URL(std::string_view path) const { return http_.URL(path); }
  // The Expect header of the last body request.
  std::string Expect() {
    std::lock_guard lock(mu_);
    return expect_;
  }

 private:
  void Routes(httplib::Server& server) {
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Pattern(3 << 20), "application/octet-stream");
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_header("X-Reason", "gone");
      res.set_content("no such thing", "text/plain");
    });
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // A server that answers late, not a wait.
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        expect_ = req.get_header_value("Expect");
      }
      res.set_header("X-Method", req.method);
      res.set_content(
          req.body == Pattern(req.body.size()) ? std::to_string(req.body.size()) : "corrupt",
          "text/plain");
    };
    server.Put("/echo", echo);
    server.Post("/echo", echo);
    server.Delete("/echo", echo);
  }

  std::mutex mu_;
  std::string expect_;  // guarded by mu_
  kxhttp::testing::LoopbackServer http_{[this](httplib::Server& server, const std::string&) { Routes(server); }};
};

// Accepts connections on 127.0.0.1 and hands each to the handler on the
// listener's thread; with no handler a connection is held open and silent.
class RawServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit RawServer(Handler handler = nullptr) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<int> held;
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted_;
        if (handler_) {
          handler_(c);
          ::close(c);
        } else {
          held.push_back(c);
        }
      }
      for (int c : held) ::close(c);
    });
  }
  ~RawServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// Reads a request head from fd.
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head.push_back(c);
  return head;
}

TEST(TransportTest, RequestsAndResponses) {
  HttpServer srv;
  Transport t;
  const std::string body = Pattern(100000);
  struct Case {
    const char* name;
    Request req;
    int status;
    std::string want_body;
    std::string header, header_value;
  };
  const Case cases[] = {
      {"a large GET",
       {.url = srv.URL("/big")},
       200,
       Pattern(3 << 20),
       "content-type",
       "application/octet-stream"},
      {"HEAD has headers and no body",
       {.method = "HEAD", .url = srv.URL("/big")},
       200,
       "",
       "Content-Length",
       std::to_string(3 << 20)},
      {"an error status is a response",
       {.url = srv.URL("/missing")},
       404,
       "no such thing",
       "X-REASON",
       "gone"},
      {"PUT sends its body",
       {.method = "PUT", .url = srv.URL("/echo"), .body = body},
       200,
       "100000",
       "x-method",
       "PUT"},
      {"POST too",
       {.method = "POST", .url = srv.URL("/echo"), .body = body},
       200,
       "100000",
       "x-method",
       "POST"},
      {"other methods by name",
       {.method = "DELETE", .url = srv.URL("/echo")},
       200,
       "0",
       "x-method",
       "DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = t.Do(kxctx::Context::Background(), c.req);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body.size(), c.want_body.size());
    EXPECT_TRUE(got->body == c.want_body);
    EXPECT_EQ(got->Header(c.header), c.header_value);
  }

  // A body handed over piece by piece, stopped by its reader.
  size_t seen = 0;
  auto stopped = t.Do(kxctx::Context::Background(),
                      {.url = srv.URL("/big"), .on_body = [&](std::string_view piece) {
                         seen += piece.size();
                         return seen < (1 << 20);
                       }});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "transfer stopped by reader");

  auto refused = t.Do(kxctx::Context::Background(), {.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("GET http://127.0.0.1:1/: "))
      << refused.error().Text();
}

// A folded first header line (obsolete line folding) on a transport that
// has served answers before: libcurl must refuse it as it does on a fresh
// handle, and the connections kept for reuse stay in use around it.
TEST(TransportTest, AFoldedFirstHeaderIsRefusedAndConnectionsAreStillReused) {
  RawServer server([](int fd) {
    for (std::string head = ReadHead(fd); !head.empty(); head = ReadHead(fd)) {
      const std::string answer = head.starts_with("GET /folded ")
                                     ? "HTTP/1.1 200 OK\r\n\tX-Folded: yes\r\nContent-Length: 2\r\n\r\nok"
                                     : "HTTP/1.1 200 OK\r\nX-Long-Header-Name: value-of-some-length\r\n"
                                       "Content-Length: 2\r\n\r\nok";
      if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  Transport t;
  auto get = [&](const std::string& path) {
    Request req;
    req.url = base + path;
    return t.Do(kxctx::Context::Background(), req);
  };
  for (int i = 0; i < 3; ++i) {
    auto r = get("/plain");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.Accepted(), 1);
  auto folded = get("/folded");
  EXPECT_FALSE(folded) << "status " << folded->status;
  auto after = get("/plain");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->body, "ok");
  auto again = get("/plain");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(server.Accepted(), 2);
}

// The stated length of a body is the peer's word: a length past any
// allocation reserves nothing of that size, and the request ends (libcurl
// reads such a body to the connection's close) instead of the process.
TEST(TransportTest, AContentLengthPastAnyAllocationReservesNothing) {
  RawServer server([](int fd) {
    ReadHead(fd);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 44444444444444444400\r\n\r\nok";
    if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
  });
  Transport t;
  auto r = t.Do(kxctx::Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
}

TEST(TransportTest, StreamReadsThePiecesInOrderAndMayBeDroppedEarly) {
  HttpServer srv;
  Transport t;
  auto s = t.Open(kxctx::Context::Background(), {.url = srv.URL("/big")});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ((*s)->Status(), 200);
  EXPECT_EQ((*s)->Headers().at("content-length"), std::to_string(3 << 20));
  std::string got;
  char buf[7000];
  while (true) {
    auto n = (*s)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == Pattern(3 << 20));

  auto early = t.Open(kxctx::Context::Background(), {.url = srv.URL("/big")});
  ASSERT_TRUE(early.has_value());
  ASSERT_TRUE((*early)->Read(buf).has_value());
  early->reset();
  auto after = t.Do(kxctx::Context::Background(), {.url = srv.URL("/missing")});
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(after->status, 404);
}

// A head whose last line libcurl takes for its end without handing the
// header callback an empty line: the body that follows ends the wait for
// the head, even when it fills more than one piece.
TEST(TransportTest, AStreamsHeadEndsWhereItsBodyBegins) {
  RawServer server([](int fd) {
    ReadHead(fd);
    const std::string answer = "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r:x\r\n" + std::string(200000, 'x');
    if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
  });
  Transport t;
  // Bounded, so that a wait for a head that never ends fails instead of hanging.
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::seconds(20));
  auto s = t.Open(ctx, {.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/"});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ((*s)->Status(), 302);
  size_t got = 0;
  char buf[7000];
  while (true) {
    auto n = (*s)->Read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  EXPECT_GT(got, 0u);
  cancel();
}

TEST(TransportTest, TheContextBoundsTheTransfer) {
  HttpServer srv;
  Transport t;
  auto [short_ctx, release] = kxctx::WithTimeout(kxctx::Context::Background(), 200ms);
  auto late = t.Do(short_ctx, {.url = srv.URL("/slow")});
  release();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(kxerr::Is(late.error(), kxctx::DeadlineExceeded)) << late.error().Text();

  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  cancel();
  auto none = t.Do(ctx, {.url = srv.URL("/big")});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(kxerr::Is(none.error(), kxctx::Canceled));
  auto stream = t.Open(ctx, {.url = srv.URL("/big")});
  ASSERT_FALSE(stream.has_value());
  EXPECT_TRUE(kxerr::Is(stream.error(), kxctx::Canceled));
}

// A peer that goes silent fails the request at the stall limit; one that
// keeps moving, however slowly and however long in all, does not.
TEST(TransportTest, AStallEndsARequestAndASlowButMovingOneGoesOn) {
  RawServer silent([](int fd) {
    ReadHead(fd);
    // Silent for longer than the stall limit, not a wait.
    std::this_thread::sleep_for(4s);
  });
  RawServer trickle([](int fd) {
    ReadHead(fd);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n";
    (void)::write(fd, head.data(), head.size());
    for (int i = 0; i < 8; ++i) {  // 2.8 s in all, a byte every 350 ms: its pace, not a wait
      std::this_thread::sleep_for(350ms);
      (void)::write(fd, "x", 1);
    }
  });
  Transport t({.stall_timeout = 2s});
  auto start = std::chrono::steady_clock::now();
  auto stalled = t.Do(kxctx::Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(kxerr::Is(stalled.error(), ErrStalled)) << stalled.error().Text();

  auto slow = t.Do(kxctx::Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(trickle.Port()) + "/"});
  ASSERT_TRUE(slow.has_value()) << slow.error().Text();
  EXPECT_EQ(slow->body, "xxxxxxxx");
}

TEST(TransportTest, ContinueIsAskedForOnlyWhenItsWaitIsSet) {
  HttpServer srv;
  const std::string body = Pattern(2 << 20);
  struct Case {
    const char* name;
    Options options;
    std::string want_expect;
  };
  const Case cases[] = {
      {"by default the body follows at once", {}, ""},
      {"with a wait, a large body asks first", {.expect_continue_timeout = 1s}, "100-continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport t(c.options);
    auto got = t.Do(kxctx::Context::Background(),
                    {.method = "PUT", .url = srv.URL("/echo"), .body = body});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->body, std::to_string(body.size()));
    EXPECT_EQ(srv.Expect(), c.want_expect);
  }
}

TEST(TransportTest, SilentTlsPeerEndsAtTheHandshakeLimit) {
  RawServer silent;
  Transport t({.connect_timeout = 100ms, .tls_handshake_timeout = 1s});
  auto [ctx, release] = kxctx::WithTimeout(kxctx::Context::Background(), 60s);
  const auto start = std::chrono::steady_clock::now();
  auto got = t.Do(ctx, {.url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/"});
  const auto took = std::chrono::steady_clock::now() - start;
  release();
  // The connect itself is quick here: only the handshake's own limit can
  // have let the attempt go on past the connect limit.
  EXPECT_GE(took, 900ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(kxerr::Is(got.error(), kxctx::DeadlineExceeded)) << got.error().Text();
  EXPECT_NE(std::string(got.error().Text()).find("Timeout was reached"), std::string::npos)
      << got.error().Text();
  EXPECT_EQ(silent.Accepted(), 1);
}

// Sets an environment variable for the life of the value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TransportTest, ProxyComesFromTheEnvironmentOnlyWhenAsked) {
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  RawServer proxy([&](int fd) {
    std::string head = ReadHead(fd);
    {
      std::lock_guard lock(mu);
      seen.push_back(head.substr(0, head.find("\r\n")));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
    (void)::write(fd, answer.data(), answer.size());
  });
  HttpServer direct;
  const std::string at = "127.0.0.1:" + std::to_string(proxy.Port());
  ScopedEnv lower("http_proxy", at);
  ScopedEnv upper("HTTP_PROXY", at);
  ScopedEnv none("NO_PROXY", "");
  ScopedEnv none_lower("no_proxy", "");

  Transport with({.proxy_from_environment = true});
  auto far = with.Do(kxctx::Context::Background(), {.url = "http://s3.test.invalid/bucket/key"});
  ASSERT_TRUE(far.has_value()) << far.error().Text();
  EXPECT_EQ(far->body, "proxied");
  // Loopback stays direct even with a proxy set.
  auto near = with.Do(kxctx::Context::Background(), {.url = direct.URL("/missing")});
  ASSERT_TRUE(near.has_value()) << near.error().Text();
  EXPECT_EQ(near->status, 404);

  Transport without;
  auto plain = without.Do(kxctx::Context::Background(), {.url = direct.URL("/missing")});
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(plain->status, 404);
  auto stream = without.Open(kxctx::Context::Background(), {.url = direct.URL("/missing")});
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  EXPECT_EQ((*stream)->Status(), 404);

  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET http://s3.test.invalid/bucket/key HTTP/1.1"}));
}

}  // namespace
}  // namespace orvane::kxcurl
