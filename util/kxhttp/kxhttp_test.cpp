#include "util/kxhttp/kxhttp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "util/kxhttp/kxhttp_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxnet/kxnet.h"
#include "util/kxtesting/threads.h"
#include "util/kxtesting/wait.h"
#include "util/kxtls/kxtls.h"

namespace orvane::kxhttp {
namespace {

struct Logs {
  std::shared_ptr<kxlog::Capture> capture = std::make_shared<kxlog::Capture>();
  kxlog::Logger logger{kxlog::NewCaptureCore(capture)};
  bool Has(std::string_view m) const { return !capture->WithMessage(m).empty(); }
};

// A handler that holds its request until released.
// A route that answers at once, as the metrics route does: the metrics
// library sits above this one, so its handler cannot serve these tests.
Handler Plain() {
  return [](const Request&, Response& res) { res.set_content("metrics", "text/plain"); };
}

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  Handler Handle() {
    return [this](const Request&, Response& res) {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
      res.set_content("slow", "text/plain");
    };
  }
  void WaitEntered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

std::pair<std::string, int> HostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  return {addr.substr(0, colon), std::stoi(addr.substr(colon + 1))};
}

TEST(HTTPServerTest, ServesRoutesAndStopsGracefully) {
  Logs logs;
  Gate gate;
  HTTPServer cfg{
      "127.0.0.1:0",
      {{"GET", "/metrics", Plain()}, {"GET", "/slow", gate.Handle()}},
      {}};
  auto srv = NewServer("monitoring", logs.logger, cfg, std::chrono::seconds(10));
  ASSERT_FALSE(srv->Start());
  auto [host, port] = HostPort(srv->Addr());
  httplib::Client cli(host, port);
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  auto slow = std::async(std::launch::async, [&, host = host, port = port] {
    httplib::Client c(host, port);
    auto r = c.Get("/slow");
    return r ? r->body : std::string("failed");
  });
  gate.WaitEntered();
  srv->Stop(kxerr::New("bye"));
  ASSERT_TRUE(logs.capture->WaitFor(
      [](const auto& r) { return r.message == "stopping HTTP server"; }, std::chrono::seconds(10)));
  gate.Release();
  EXPECT_EQ(slow.get(), "slow");
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  EXPECT_FALSE(logs.Has("graceful HTTP server stop failed, performing forced stop"));
  auto started = logs.capture->WithMessage("HTTP server started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Text("server"), "monitoring");
  EXPECT_EQ(started[0].logger, "monitoring");
  EXPECT_EQ(logs.capture->WithMessage("stopping HTTP server")[0].Text("cause"), "bye");
}

// A body streamed after its handler returned is still a request in flight:
// the stop waits for it, so that what it reads stays open until it ends.
TEST(HTTPServerTest, GracefulStopWaitsForAStreamedBody) {
  Logs logs;
  Gate gate;
  Handler streamed = [&gate](const Request&, Response& res) {
    res.set_chunked_content_provider("text/plain", [&gate](size_t, DataSink& sink) {
      {
        std::unique_lock lk(gate.mu);
        gate.entered = true;
        gate.cv.notify_all();
        gate.cv.wait(lk, [&] { return gate.released; });
      }
      sink.write("streamed", 8);
      sink.done();
      return true;
    });
  };
  auto srv = NewServer("debug", logs.logger, {"127.0.0.1:0", {{"GET", "/stream", streamed}}, {}},
                       std::chrono::seconds(10));
  ASSERT_FALSE(srv->Start());
  auto [host, port] = HostPort(srv->Addr());
  auto body = std::async(std::launch::async, [host = host, port = port] {
    httplib::Client c(host, port);
    auto r = c.Get("/stream");
    return r ? r->body : std::string("failed");
  });
  gate.WaitEntered();
  srv->Stop({});
  auto [shortCtx, cancel] =
      kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::milliseconds(200));
  EXPECT_TRUE(srv->Wait(shortCtx));  // still streaming
  gate.Release();
  EXPECT_EQ(body.get(), "streamed");
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  EXPECT_FALSE(logs.Has("graceful HTTP server stop failed, performing forced stop"));
}

// A streaming route gets every body as it arrives, whatever its content
// type (a form-encoded one past the size the library would parse) and
// chunked or not; a plain route still gets its body whole, and the methods
// without a body reach a streaming route with none.
TEST(HTTPServerTest, StreamingRoutesReadEveryBodyAsItArrives) {
  StreamingHandler count = [](const Request& req, Response& res,
                              const BodyReader& body) {
    size_t n = 0, pieces = 0;
    const bool whole = body([&](const char*, size_t k) {
      n += k, ++pieces;
      return true;
    });
    res.set_content(req.method + " " + std::to_string(n) + (whole ? " whole" : " cut") +
                        (pieces > 0 ? "" : " none"),
                    "text/plain");
  };
  Handler plain = [](const Request& req, Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  };
  auto srv = NewServer("stream", kxlog::Nop(),
                       {"127.0.0.1:0",
                        {{"PUT", "/s", nullptr, count},
                         {"GET", "/s", nullptr, count},
                         {"DELETE", "/s", nullptr, count},
                         {"POST", "/p", plain}},
                        {}},
                       std::chrono::seconds(1));
  ASSERT_FALSE(srv->Start());
  auto [host, port] = HostPort(srv->Addr());
  httplib::Client c(host, port);
  // The bodies cross the fiber a piece at a time, which the sanitizers slow
  // past the client's default 5 s on a busy machine.
  c.set_read_timeout(60, 0);
  c.set_write_timeout(60, 0);
  const std::string big(3 << 20, 'a');
  for (const char* type : {"application/x-www-form-urlencoded", "application/octet-stream"}) {
    SCOPED_TRACE(type);
    auto r = c.Put("/s", big, type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "PUT 3145728 whole");
  }
  auto chunked = c.Put(
      "/s",
      [&](size_t offset, httplib::DataSink& sink) {
        if (offset < big.size()) return sink.write(big.data() + offset, 65536);
        sink.done();
        return true;
      },
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "PUT 3145728 whole");
  auto get = c.Get("/s");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "GET 0 whole none");
  auto del = c.Delete("/s");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, "DELETE 0 whole none");
  auto delBody = c.Delete("/s", "abc", "text/plain");
  ASSERT_TRUE(delBody);
  EXPECT_EQ(delBody->body, "DELETE 3 whole");
  auto post = c.Post("/p", big, "application/octet-stream");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "3145728");
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

// A body already waiting in the socket reaches a streaming handler in
// pieces as large as a read of the connection's buffer, not a few hundred
// bytes each: every piece is a trip from the event loop to the handler's
// fiber and back, and crumbs of 512 bytes held an upload to some 10 MB/s.
TEST(HTTPServerTest, ABodyWaitingInTheSocketReachesAStreamingHandlerInLargePieces) {
  constexpr size_t kBody = 256 << 10;
  std::promise<void> sent;
  std::shared_future<void> allSent = sent.get_future().share();
  StreamingHandler count = [&](const Request&, Response& res, const BodyReader& body) {
    // Bounded, so that a send the socket buffers cannot hold fails the
    // counts below rather than hanging the test.
    (void)allSent.wait_for(std::chrono::seconds(20));
    size_t n = 0, pieces = 0, largest = 0;
    const bool whole = body([&](const char*, size_t k) {
      n += k, ++pieces, largest = std::max(largest, k);
      return true;
    });
    res.set_content(std::string(whole ? "whole " : "cut ") + std::to_string(n) + " " +
                        std::to_string(pieces) + " " + std::to_string(largest),
                    "text/plain");
  };
  auto srv = NewServer("pieces", kxlog::Nop(), {"127.0.0.1:0", {{"PUT", "/s", nullptr, count}}, {}},
                       std::chrono::seconds(1));
  ASSERT_FALSE(srv->Start());
  const int fd = testing::Dial(HostPort(srv->Addr()).second);
  ASSERT_GE(fd, 0);
  // Room for the whole body on the sending side, so that it all waits in
  // the sockets before the handler reads.
  const int room = 1 << 20;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
  ASSERT_TRUE(testing::SendAll(
      fd, "PUT /s HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
              "\r\nConnection: close\r\n\r\n" + std::string(kBody, 'b')));
  sent.set_value();
  std::string answer;
  EXPECT_TRUE(testing::WaitClosed(fd, std::chrono::seconds(20), &answer));
  ::close(fd);
  const size_t at = answer.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos) << answer;
  std::istringstream fields(answer.substr(at + 4));
  std::string whole;
  size_t n = 0, pieces = 0, largest = 0;
  fields >> whole >> n >> pieces >> largest;
  EXPECT_EQ(whole, "whole");
  EXPECT_EQ(n, kBody);
  // The socket is read up to 64 KiB at a time and the loopback refills it
  // as the reads drain it: a piece of a few KiB on average is a lax bound,
  // where a read buffer stuck at its first size handed over 512 bytes each.
  EXPECT_LE(pieces, kBody / (4 << 10)) << "largest piece " << largest;
  EXPECT_GE(largest, size_t{16} << 10);
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

// A streaming handler may stop reading its body part-way (a part too long
// for its range, a refusal), or fail in its receiver: its own answer, or a
// 500 for its fault, reaches the client, not a failure of the body, whether
// the rest of the body is still on its way or not sent yet, and the server
// goes on serving.
TEST(HTTPServerTest, AHandlerThatStopsReadingOrFailsMidBodyGetsItsOwnAnswer) {
  StreamingHandler stop = [](const Request&, Response& res, const BodyReader& body) {
    size_t n = 0;
    const bool whole = body([&](const char*, size_t k) { return (n += k) < (64 << 10); });
    res.status = whole ? 200 : 413;
    res.set_content(whole ? "whole" : "stopped", "text/plain");
  };
  StreamingHandler fail = [](const Request&, Response& res, const BodyReader& body) {
    size_t n = 0;
    body([&](const char*, size_t k) {
      if ((n += k) >= (64 << 10)) throw std::runtime_error("receiver failed");
      return true;
    });
    res.set_content("whole", "text/plain");
  };
  auto srv = NewServer("stop", kxlog::Nop(),
                       {"127.0.0.1:0", {{"PUT", "/stop", nullptr, stop}, {"PUT", "/fail", nullptr, fail}}, {}},
                       std::chrono::seconds(1));
  ASSERT_FALSE(srv->Start());
  auto [host, port] = HostPort(srv->Addr());
  const std::string big(2 << 20, 'a');
  for (const auto& [path, status] : {std::pair{"/stop", 413}, std::pair{"/fail", 500}}) {
    SCOPED_TRACE(path);
    // The rest of the body withheld while the handler stops.
    const int fd = testing::Dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, std::string("PUT ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                         std::to_string(1 << 20) + "\r\n\r\n" +
                                         std::string(128 << 10, 'a')));
    std::string answer;
    EXPECT_TRUE(testing::WaitHead(fd, std::chrono::seconds(20), &answer));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(status))) << answer;
    ::close(fd);
    // The whole body sent at once.
    httplib::Client c(host, port);
    c.set_read_timeout(60, 0);
    c.set_write_timeout(60, 0);
    auto r = c.Put(path, big, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
  }
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

TEST(HTTPServerTest, RequestOutlastingGracePeriodForcesTheStop) {
  Logs logs;
  Gate gate;
  auto srv = NewServer("debug", logs.logger, {"127.0.0.1:0", {{"GET", "/slow", gate.Handle()}}, {}},
                       std::chrono::milliseconds(50));
  ASSERT_FALSE(srv->Start());
  auto [host, port] = HostPort(srv->Addr());
  auto slow = std::async(std::launch::async, [host = host, port = port] {
    httplib::Client c(host, port);
    return c.Get("/slow") != nullptr;
  });
  gate.WaitEntered();
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  auto forced =
      logs.capture->WithMessage("graceful HTTP server stop failed, performing forced stop");
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0].Text("error"), "context deadline exceeded");
  gate.Release();
  slow.get();
}

TEST(HTTPServerTest, ListenFailuresEndTheService) {
  auto holder = kxnet::TCP("127.0.0.1:0");
  auto held = holder->Listener()->Listen();
  ASSERT_TRUE(held);
  std::string addr = (*held)->Address().addr;
  auto srv = NewServer("taken", kxlog::Nop(), {addr, {}, {}}, std::chrono::seconds(1));
  auto err = srv->Start();
  EXPECT_EQ(err.Text(),
            "failed to start HTTP server: listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(srv->Wait(kxctx::Context::Background()), err);

  auto early = NewServer("early", kxlog::Nop(), {"127.0.0.1:0", {}, {}}, std::chrono::seconds(1));
  early->Stop({});
  EXPECT_EQ(early->Start().Text(), "failed to start HTTP server: service was stopped before start");
}

// Connections the server closed itself linger in TIME_WAIT on its port; a
// server started again on the same address must still listen.
TEST(HTTPServerTest, ARestartedServerListensOnTheAddressItClosedConnectionsOn) {
  HTTPServer cfg{"127.0.0.1:0", {{"GET", "/metrics", Plain()}}, {}};
  auto first = NewServer("first", kxlog::Nop(), cfg, std::chrono::seconds(1));
  ASSERT_FALSE(first->Start());
  const std::string addr = first->Addr();
  auto [host, port] = HostPort(addr);
  for (int i = 0; i < 3; ++i) {
    httplib::Client cli(host, port);
    auto res = cli.Get("/metrics", {{"Connection", "close"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  first->Stop({});
  EXPECT_FALSE(first->Wait(kxctx::Context::Background()));

  cfg.Addr = addr;
  auto second = NewServer("second", kxlog::Nop(), cfg, std::chrono::seconds(1));
  ASSERT_FALSE(second->Start());
  httplib::Client cli(host, port);
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  second->Stop({});
  EXPECT_FALSE(second->Wait(kxctx::Context::Background()));
}

// The longest accept queue of this process's listening socket on port, as
// the kernel keeps it (TCP_INFO gives it for a listening socket); -1 when
// none listens there.
int ListenBacklog(int port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET ||
        ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) != port ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) {
      continue;
    }
    tcp_info info{};
    socklen_t infoLen = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) != 0) return -1;
    return static_cast<int>(info.tcpi_sacked);
  }
  return -1;
}

// A burst of connections must wait in the accept queue rather than be
// dropped into the client's retransmits: the queue is as long as the
// system allows, as the gRPC listener's.
TEST(HTTPServerTest, ListensWithTheSystemsLongestAcceptQueue) {
  int systemMax = SOMAXCONN;
  std::ifstream("/proc/sys/net/core/somaxconn") >> systemMax;
  auto srv = NewServer("burst", kxlog::Nop(), {"127.0.0.1:0", {}, {}}, std::chrono::seconds(1));
  ASSERT_FALSE(srv->Start());
  EXPECT_EQ(ListenBacklog(HostPort(srv->Addr()).second), std::min(SOMAXCONN, systemMax));
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

TEST(HTTPServerTest, EmptyAddressListensOnPort80) {
  auto srv = NewServer("default", kxlog::Nop(), {"", {}, {}}, std::chrono::seconds(1));
  auto err = srv->Start();
  if (err) {
    // Port 80 may be taken or privileged here; the attempt must still be it.
    EXPECT_NE(err.Text().find("0.0.0.0:80"), std::string::npos) << err.Text();
    return;
  }
  EXPECT_EQ(srv->Addr(), "0.0.0.0:80");
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

// What one client holds is bounded before it sends a whole request: the
// time its request head may take, however steadily it trickles in, and the
// connections its address may hold at once.
TEST(HTTPServerTest, BoundsWhatOneClientHolds) {
  auto ok = [](const Request&, Response& res) {
    res.set_content("ok", "text/plain");
  };
  {
    HTTPServer cfg{"127.0.0.1:0", {{"GET", "/ok", ok}}, {}};
    cfg.request_head_timeout = std::chrono::milliseconds(300);
    auto srv = NewServer("heads", kxlog::Nop(), cfg, std::chrono::seconds(1));
    ASSERT_FALSE(srv->Start());
    const int fd = testing::Dial(HostPort(srv->Addr()).second);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, "GET /ok HTTP/1.1\r\n"));
    // A header line every 50 ms: each read is quick, the head never ends.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < giveUp) {
      closed = !testing::SendAll(fd, "X-Slow: 1\r\n") ||
               testing::WaitClosed(fd, std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed) << "a head trickled in for 20 s was not cut";
    ::close(fd);
    srv->Stop({});
    EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  }
  HTTPServer cfg{"127.0.0.1:0", {{"GET", "/ok", ok}}, {}};
  cfg.max_connections_per_client = 3;
  auto srv = NewServer("clients", kxlog::Nop(), cfg, std::chrono::seconds(1));
  ASSERT_FALSE(srv->Start());
  const int port = HostPort(srv->Addr()).second;
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(testing::Dial(port));
  // Accepted in order: the fourth is past the bound and closed unserved.
  const int extra = testing::Dial(port);
  ASSERT_GE(extra, 0);
  (void)testing::SendAll(extra, "GET /ok HTTP/1.1\r\n\r\n");  // may meet the close already
  std::string answer;
  EXPECT_TRUE(testing::WaitClosed(extra, std::chrono::seconds(10), &answer));
  EXPECT_EQ(answer, "") << "a connection past the bound was served";
  ::close(extra);
  // Two given back, another is served.
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(held[i], 0);
    if (i > 0) ::close(held[i]);
  }
  bool served = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!served && std::chrono::steady_clock::now() < giveUp) {
    const int fd = testing::Dial(port);
    std::string answer;
    served = testing::SendAll(fd, "GET /ok HTTP/1.1\r\nConnection: close\r\n\r\n") &&
             testing::WaitClosed(fd, std::chrono::seconds(10), &answer) &&
             answer.starts_with("HTTP/1.1 200");
    ::close(fd);
  }
  EXPECT_TRUE(served);
  ::close(held[0]);
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

// A directory of its own holding a self-signed server certificate for
// 127.0.0.1, removed with the value.
struct ServerCertificate {
  std::string dir, cert, key;
  ServerCertificate() {
    char tmpl[] = "/tmp/kxhttp_tls.XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem", key = dir + "/key.pem";
    kxtls::GenerateSelfSignedOpts opts;
    opts.IPs = {"127.0.0.1"};
    opts.CertPath = cert;
    opts.KeyPath = key;
    EXPECT_FALSE(kxtls::GenerateSelfSigned(opts));
  }
  ~ServerCertificate() { std::filesystem::remove_all(dir); }
};

TEST(HTTPServerTest, CertificateMakesItServeHTTPS) {
  ServerCertificate certs;
  auto hello = [](const Request&, Response& res) {
    res.set_content("hi", "text/plain");
  };
  auto srv = NewServer("tls", kxlog::Nop(),
                       {"127.0.0.1:0", {{"GET", "/", hello}}, {{certs.cert, certs.key}}},
                       std::chrono::seconds(1));
  ASSERT_FALSE(srv->Start());
  // Loaded at the start: the files may go.
  std::filesystem::remove_all(certs.dir);
  auto [host, port] = HostPort(srv->Addr());
  httplib::SSLClient tls(host, port);
  tls.enable_server_certificate_verification(false);
  auto res = tls.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hi");
  httplib::Client plain(host, port);
  auto refused = plain.Get("/");
  EXPECT_TRUE(!refused || refused->status != 200);
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

// A client certificate fit for client authentication, which the server
// certificates of kxtls are not: openssl's own self-signed CA certificate.
void MakeClientCertificate(const std::string& dir, const std::string& name) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name +
                    " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name +
                    ".pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(HTTPServerTest, ClientCertificatesAreAskedForAndCheckedByTheMode) {
  ServerCertificate tls;
  const std::string& dir = tls.dir;
  MakeClientCertificate(dir, "trusted");
  MakeClientCertificate(dir, "stranger");
  auto hello = [](const Request&, Response& res) {
    res.set_content("hi", "text/plain");
  };

  // Which of no certificate, a trusted one and an unknown one get an answer.
  struct Case {
    int mode;
    bool none, trusted, stranger;
  };
  for (const Case& c :
       {Case{0, true, true, true}, Case{1, true, true, true}, Case{2, false, true, true},
        Case{3, true, true, false}, Case{4, false, true, false}}) {
    SCOPED_TRACE(c.mode);
    HTTPServer cfg{"127.0.0.1:0", {{"GET", "/", hello}}, {{tls.cert, tls.key}}};
    cfg.client_auth = c.mode;
    cfg.client_ca_files = {dir + "/trusted.pem"};
    auto srv = NewServer("mtls", kxlog::Nop(), std::move(cfg), std::chrono::seconds(1));
    ASSERT_FALSE(srv->Start());
    auto [host, port] = HostPort(srv->Addr());
    auto answered = [&](const std::string& who) {
      std::unique_ptr<httplib::SSLClient> cli =
          who.empty() ? std::make_unique<httplib::SSLClient>(host, port)
                      : std::make_unique<httplib::SSLClient>(host, port, dir + "/" + who + ".pem",
                                                             dir + "/" + who + ".key");
      cli->enable_server_certificate_verification(false);
      auto res = cli->Get("/");
      return res && res->status == 200 && res->body == "hi";
    };
    EXPECT_EQ(answered(""), c.none);
    EXPECT_EQ(answered("trusted"), c.trusted);
    EXPECT_EQ(answered("stranger"), c.stranger);
    srv->Stop({});
    EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  }

  HTTPServer missing{"127.0.0.1:0", {}, {{tls.cert, tls.key}}};
  missing.client_auth = 4;
  missing.client_ca_files = {dir + "/absent.pem"};
  auto srv = NewServer("mtls", kxlog::Nop(), std::move(missing), std::chrono::seconds(1));
  EXPECT_TRUE(srv->Start());
}


// One request on a fresh connection to port, the answer read to the close.
std::string Exchange(int port, const std::string& request) {
  const int fd = testing::Dial(port);
  std::string answer;
  if (fd < 0) return "no connection";
  (void)testing::SendAll(fd, request);  // a refusal may come before the whole of it went
  (void)testing::WaitClosed(fd, std::chrono::seconds(20), &answer);
  ::close(fd);
  return answer;
}

// What a peer sends before any route or credential is read in one pass with
// no recursion: a path of tens of thousands of characters against a route's
// pattern, a Range of thousands of ranges, and a head of a megabyte, which is
// refused. The server serves on after each.
TEST(HTTPServerTest, LongPathsAndRangesNeitherRecurseNorEndTheServer) {
  auto echo = [](const auto& req, auto& res) { res.set_content(std::string(req.matches[1]), "text/plain"); };
  auto ok = [](const auto&, auto& res) { res.set_content("ok", "text/plain"); };
  auto srv = NewServer("long", kxlog::Nop(),
                       {"127.0.0.1:0", {{"GET", "/files/(.*)", echo}, {"GET", "/ok", ok}}, {}},
                       std::chrono::seconds(1));
  ASSERT_FALSE(srv->Start());
  const int port = HostPort(srv->Addr()).second;
  const std::string name(45000, 'a');
  std::string ranges = "bytes=0-1";
  while (ranges.size() < 49000) ranges += ",0-1";
  struct Case {
    std::string name, request, status;
    size_t bodyAtLeast;
  };
  const std::vector<Case> cases = {
      {"a long path matched by a pattern", "GET /files/" + name + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200", name.size()},
      {"a long Range", "GET /ok HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200", 2},
      {"a megabyte of path", "GET /files/" + std::string(1 << 20, 'b') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 431", 0},
      {"a megabyte of header",
       "GET /ok HTTP/1.1\r\nHost: x\r\nRange: bytes=" + std::string(1 << 20, '0') + "-1\r\n\r\n",
       "HTTP/1.1 431", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Exchange(port, c.request);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 200);
    const size_t head = answer.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_GE(answer.size() - head - 4, c.bodyAtLeast);
    EXPECT_TRUE(Exchange(port, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 200"));
  }
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

// One rule for ranges on every route: a single range that lies in a body
// of known size is 206 with its bytes and Content-Range; any other request
// of ranges gets the whole body, 200; a status the handler chose is sent
// with the whole body.
TEST(HTTPServerTest, ARangeIsServedOnlyAsOneRangeOfABodyOfKnownSize) {
  std::string body(1000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  auto plain = [&body](const auto&, auto& res) { res.set_content(body, "text/plain"); };
  auto chosen = [&body](const auto&, auto& res) {
    res.status = 200;
    res.set_content(body, "text/plain");
  };
  auto sized = [&body](const auto&, auto& res) {
    res.set_content_provider(body.size(), "text/plain",
                             [&body](size_t offset, size_t length, auto& sink) {
                               // In pieces, as a file read would come.
                               return sink.write(body.data() + offset, std::min<size_t>(length, 300));
                             });
  };
  auto streamed = [&body](const auto&, auto& res) {
    res.set_chunked_content_provider("text/plain", [&body](size_t offset, auto& sink) {
      if (offset < body.size() && !sink.write(body.data() + offset, 250)) return false;
      if (offset + 250 >= body.size()) sink.done();
      return true;
    });
  };
  auto srv = NewServer("ranges", kxlog::Nop(),
                       {"127.0.0.1:0",
                        {{"GET", "/plain", plain},
                         {"GET", "/chosen", chosen},
                         {"GET", "/sized", sized},
                         {"GET", "/streamed", streamed}},
                        {}},
                       std::chrono::seconds(1));
  ASSERT_FALSE(srv->Start());
  auto [host, port] = HostPort(srv->Addr());
  struct Case {
    std::string path, range;
    int status;
    size_t from, length;  // of body
    std::string contentRange;
  };
  const std::vector<Case> cases = {
      {"/plain", "", 200, 0, 1000, ""},
      {"/plain", "bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
      {"/plain", "bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
      {"/plain", "bytes=0-18446744073709551615", 206, 0, 1000, "bytes 0-999/1000"},
      {"/plain", "bytes=0-1,5-6", 200, 0, 1000, ""},
      {"/plain", "bytes=5000-", 200, 0, 1000, ""},
      {"/plain", "bytes=9-3", 200, 0, 1000, ""},
      {"/plain", "lines=1-2", 200, 0, 1000, ""},
      {"/chosen", "bytes=10-19", 200, 0, 1000, ""},
      {"/sized", "", 200, 0, 1000, ""},
      {"/sized", "bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"/sized", "bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
      {"/sized", "bytes=100-799", 206, 100, 700, "bytes 100-799/1000"},
      {"/sized", "bytes=0-1,5-6", 200, 0, 1000, ""},
      {"/streamed", "bytes=-5", 200, 0, 1000, ""},
      {"/streamed", "bytes=10-19", 200, 0, 1000, ""},
  };
  httplib::Client cli(host, port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto res = cli.Get(c.path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, body.substr(c.from, c.length));
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange);
  }
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

// A chunked body whose size line, extension or trailer never ends is held
// no further than a head would be: refused 400 and closed, whatever route
// it is for, and with no credentials read.
TEST(HTTPServerTest, ChunkLinesAndTrailersAreBoundedAsTheHeadIs) {
  auto drain = [](const auto&, auto& res, const BodyReader& body) {
    const bool whole = body([](const char*, size_t) { return true; });
    res.status = whole ? 200 : 403;
  };
  auto srv = NewServer("chunks", kxlog::Nop(), {"127.0.0.1:0", {{"PUT", "/up", nullptr, drain}}, {}},
                       std::chrono::seconds(1));
  ASSERT_FALSE(srv->Start());
  const int port = HostPort(srv->Addr()).second;
  const std::string head = "PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, start;
    char endless;
  };
  const std::vector<Case> cases = {
      {"an extension", "3;", 'x'},
      {"leading zeros", "0", '0'},
      {"a trailer", "3\r\nabc\r\n0\r\nX-T: ", 'y'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = testing::Dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, head + c.start));
    const std::string piece(64 << 10, c.endless);
    std::string answer;
    size_t sent = 0;
    // Far more than the answer needs: a server that reads on without bound
    // takes it all.
    while (sent < (256u << 20) && answer.find("\r\n\r\n") == std::string::npos) {
      if (!testing::SendAll(fd, piece)) break;
      sent += piece.size();
      if (testing::ReadAvailable(fd, &answer) < 0) break;
    }
    (void)testing::WaitClosed(fd, std::chrono::seconds(10), &answer);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 100) << " after " << sent;
  }
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

// Slow bodies hold no thread while they wait for their bytes, are ended
// once they fall below the body's rate, and the workers that served them
// end when idle; a client beside them is answered throughout.
TEST(HTTPServerTest, SlowBodiesHoldNoThreadAndAreEndedBelowTheirRate) {
  auto drain = [](const auto&, auto& res, const BodyReader& body) {
    res.status = body([](const char*, size_t) { return true; }) ? 200 : 400;
  };
  auto ok = [](const auto&, auto& res) { res.set_content("ok", "text/plain"); };
  HTTPServer cfg{"127.0.0.1:0", {{"PUT", "/up", nullptr, drain}, {"GET", "/ok", ok}}, {}};
  cfg.request_head_timeout = std::chrono::seconds(2);
  cfg.worker_idle_timeout = std::chrono::milliseconds(300);
  auto srv = NewServer("slow", kxlog::Nop(), cfg, std::chrono::seconds(1));
  ASSERT_FALSE(srv->Start());
  const int port = HostPort(srv->Addr()).second;
  const int before = testing::ThreadCount();
  constexpr int kSlow = 60;
  std::vector<int> fds;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = testing::Dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nb"));
    fds.push_back(fd);
  }
  // A byte each every 300 ms: far below 1 KiB/s, and enough to outlast an
  // idle worker. The clients send in six groups 50 ms apart, as slow
  // clients do, rather than all in one instant: a burst of sixty bytes at
  // once would have as many handlers running at once, which on a loaded
  // machine starts workers for running, not for waiting.
  constexpr int kGroups = 6;
  int most = 0;
  std::vector<bool> closed(kSlow, false);
  const auto start = std::chrono::steady_clock::now();
  int open = kSlow;
  for (int tick = 0; open > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20); ++tick) {
    // The slow clients' pace, not a wait: the server must end them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 / kGroups));
    for (int i = tick % kGroups; i < kSlow; i += kGroups) {
      if (closed[i]) continue;
      if (!testing::SendAll(fds[i], "b") || testing::ReadAvailable(fds[i]) < 0) {
        closed[i] = true;
        --open;
      }
    }
    // The heads above came in one burst, whose handlers may each have
    // started a worker on a busy machine; those end within their idle time,
    // so the count is taken from then on, while every body still waits.
    if (std::chrono::steady_clock::now() - start > 2 * cfg.worker_idle_timeout) {
      most = std::max(most, testing::ThreadCount());
    }
    httplib::Client cli("127.0.0.1", port);
    auto res = cli.Get("/ok");
    ASSERT_TRUE(res) << "the server stopped answering beside the slow bodies";
  }
  EXPECT_EQ(open, 0) << "slow bodies were not ended";
  // A thread a waiting body would be sixty.
  EXPECT_LT(most - before, kSlow / 3) << "waiting bodies held threads";
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(kxtesting::WaitUntil(
      "the idle workers to end", [&] { return testing::ThreadCount() <= before + 2; },
      std::chrono::seconds(20)))
      << "idle workers stayed";
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

// A server without connections runs the one event loop that accepts; open
// connections run more, up to the most a server has (at least two), and
// the loops beyond them end once idle.
TEST(HTTPServerTest, EventLoopsBeyondTheFirstRunWhileConnectionsAreOpen) {
  HTTPServer cfg{"127.0.0.1:0", {{"GET", "/ok", Plain()}}, {}};
  cfg.worker_idle_timeout = std::chrono::milliseconds(300);
  auto srv = NewServer("loops", kxlog::Nop(), cfg, std::chrono::seconds(1));
  ASSERT_FALSE(srv->Start());
  const int port = HostPort(srv->Addr()).second;
  auto loops = [] { return kxtesting::ThreadsNamed("http-io"); };
  EXPECT_TRUE(kxtesting::WaitUntil("the first loop", [&] { return loops() == 1; }));

  // More connections than any server has loops; silent ones, which the
  // server keeps until their head's time is up.
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    const int fd = testing::Dial(port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  EXPECT_TRUE(kxtesting::WaitUntil("more loops for the connections", [&] { return loops() >= 2; }));
  EXPECT_LE(loops(), 4);
  // One connection left runs one loop.
  for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
  EXPECT_TRUE(kxtesting::WaitUntil("the loops beyond the connection to end",
                                   [&] { return loops() == 1; }));
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/ok");
  ASSERT_TRUE(res) << "a server back at one loop serves";
  EXPECT_EQ(res->body, "metrics");
  ::close(fds[0]);
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
  srv.reset();
  EXPECT_TRUE(
      kxtesting::WaitUntil("the server's end to end its loops", [&] { return loops() == 0; }));
}

}  // namespace
}  // namespace orvane::kxhttp
