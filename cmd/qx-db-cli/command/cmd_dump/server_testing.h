// The server program as the dump tests run it. For tests only.
#pragma once

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qx-db-cli/command/shared/test_support.h"
#include "util/kxtesting/wait.h"

namespace orvane::qxdbcli::testing {

// The server program with its debug server on a free port and its own
// database; stopped with SIGINT (killed if it does not stop).
class Server {
 public:
  explicit Server(const TempDir& dir) {
    std::vector<std::string> argv = Args(dir, &debug_);
    auto started = kxproc::testing::Child::Start({.args = argv,
                                                  .env = kxproc::testing::ChildEnv(dir.Sub("")),
                                                  .out = dir.Sub("orvane.log"),
                                                  .grace = std::chrono::seconds(30)});
    EXPECT_TRUE(started) << started.error().Text();
    if (started) server_ = std::move(*started);
  }

  // The server's command line: its configuration in dir/orvane.yaml, its
  // database in dir/server-db, free ports; debug gets the debug server's.
  static std::vector<std::string> Args(const TempDir& dir, int* debug) {
    *debug = FreePort();
    const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
    const std::string config = dir.Write("orvane.yaml", "core:\n  grpc:\n    listen: \"" + listen +
                                                            "\"\n  db:\n    path: " + dir.Sub("server-db") +
                                                            "\ndebug:\n  enabled: true\n  listen: \"127.0.0.1:" +
                                                            std::to_string(*debug) + "\"\n");
    std::vector<std::string> argv = {ORVANE_BIN,
                                     "--config",
                                     config,
                                     "--main-root",
                                     dir.Sub("root"),
                                     "--listen-port",
                                     listen.substr(listen.rfind(':') + 1),
                                     "--listen-http-port",
                                     std::to_string(FreePort()),
                                     "--monitoring-port",
                                     std::to_string(FreePort())};
    return argv;
  }
  ~Server() {
    if (server_) server_->Stop(SIGINT);
  }
  // Whether the raw dump answers within 30 s.
  ::testing::AssertionResult WaitReady() const {
    httplib::Client client("127.0.0.1", debug_);
    return kxtesting::WaitUntil(
        "the raw dump to answer",
        [&] {
          auto res = client.Get("/db/state_raw");
          return res && res->status == 202;
        },
        std::chrono::seconds(30));
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(debug_); }

 private:
  std::unique_ptr<kxproc::testing::Child> server_;
  int debug_ = 0;
};

}  // namespace orvane::qxdbcli::testing
