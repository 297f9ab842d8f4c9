// A web server of a test's own on a free port of 127.0.0.1, for the tests
// that play an HTTP peer (a registry, a download source, a store): the test
// gives the routes, and the server answers them from its construction until
// its destruction. Header-only, for tests; it includes httplib.
//
// Thread safety: the routes are set before the server serves; the handlers
// then run on the server's threads, and what they share with the test is
// the test's to guard.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "util/kxtesting/wait.h"

namespace orvane::kxhttp::testing {

class LoopbackServer {
 public:
  // Sets the handlers and options of a server whose port is bound already,
  // so that they may name its URL (a redirect to itself, say).
  using Routes = std::function<void(httplib::Server& server, const std::string& url)>;

  // Binds a free port, lets routes set the server up, and serves. When no
  // port can be bound, nothing serves and Port() is -1.
  explicit LoopbackServer(const Routes& routes) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      port_ = -1;
      return;
    }
    routes(server_, URL());
    thread_ = std::jthread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
    // A stop before the accept loop runs would be lost and the join would
    // wait for ever.
    EXPECT_TRUE(kxtesting::WaitUntil("the test's web server to serve",
                                     [this] { return server_.is_running() || ended_; }));
  }
  // Stops serving and waits for the handlers still running: what they use
  // must outlive this object (declare it after that state).
  ~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::atomic<bool> ended_{false};
  std::jthread thread_;  // last: joined before the server goes
};

}  // namespace orvane::kxhttp::testing
