#include "util/kxhttp/kxhttp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <httplib.h>

#include "util/kxhttp/kxhttp_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxmonitoring/kxmonitoring.h"
#include "util/kxnet/kxnet.h"
#include "util/kxtls/kxtls.h"

namespace orvane::kxhttp {
namespace {

struct Logs {
  std::shared_ptr<kxlog::Capture> capture = std::make_shared<kxlog::Capture>();
  kxlog::Logger logger{kxlog::NewCaptureCore(capture)};
  bool Has(std::string_view m) const { return !capture->WithMessage(m).empty(); }
};

// A handler that holds its request until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  Handler Handle() {
    return [this](const httplib::Request&, httplib::Response& res) {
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
      {{"GET", "/metrics", kxmonitoring::NewHTTPHandler()}, {"GET", "/slow", gate.Handle()}},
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
  Handler streamed = [&gate](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&gate](size_t, httplib::DataSink& sink) {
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
  StreamingHandler count = [](const httplib::Request& req, httplib::Response& res,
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
  Handler plain = [](const httplib::Request& req, httplib::Response& res) {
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
  HTTPServer cfg{"127.0.0.1:0", {{"GET", "/metrics", kxmonitoring::NewHTTPHandler()}}, {}};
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
  auto ok = [](const httplib::Request&, httplib::Response& res) {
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
  auto hello = [](const httplib::Request&, httplib::Response& res) {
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
  auto hello = [](const httplib::Request&, httplib::Response& res) {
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

}  // namespace
}  // namespace orvane::kxhttp
