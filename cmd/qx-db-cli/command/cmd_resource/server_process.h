// Test support: the server as a process of the test, running the core alone
// over a database directory that the tool then reads.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "cmd/qx-db-cli/command/shared/test_support.h"
#include "util/kxproc/kxproc.h"

namespace orvane::qxdbcli::testing {

// One orvane process running the core alone on 127.0.0.1 over db.
class Server {
 public:
  Server(const TempDir& dir, const std::string& db) {
    port_ = FreePort();
    const std::string config = dir.Sub("core.yaml");
    std::ofstream(config) << "core:\n  grpc:\n    listen: \"127.0.0.1:" << port_ << "\"\n  db:\n    path: " << db
                          << "\n";
    kxproc::Spec spec;
    spec.path = ORVANE_BIN;
    spec.args = {ORVANE_BIN,         "--config",
                 config,             "--main-root",
                 dir.Sub("root"),    "--listen-port",
                 std::to_string(port_), "--listen-http-port",
                 std::to_string(FreePort()), "--monitoring-port",
                 std::to_string(FreePort())};
    spec.env = std::vector<std::string>{"HOME=" + dir.Sub(""), "PATH=/usr/bin:/bin"};
    err_ = dir.Sub("server.err");
    std::FILE* err = std::fopen(err_.c_str(), "wb");
    spec.out = kxproc::Stdio::Null();
    spec.err = kxproc::Stdio::FromFd(fileno(err));
    auto p = kxproc::Process::Start(spec);
    std::fclose(err);
    if (p) proc_ = *p;
  }
  ~Server() {
    if (proc_ && !proc_->State()) {
      // A server that ended meanwhile refuses the signal; the wait reaps it either way.
      (void)proc_->Kill();
      proc_->Wait();
    }
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether it serves gRPC within 30 s.
  bool Serving() {
    if (!proc_) return false;
    auto ch = grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials());
    for (int i = 0; i < 300; ++i) {
      if (ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::milliseconds(100))) return true;
      if (proc_->State()) return false;
    }
    return false;
  }
  // Stops it with SIGINT; its exit status.
  int Stop() {
    if (!proc_) return -1;
    // A server that ended already refuses the signal; its exit status says how it ended.
    (void)proc_->Signal(SIGINT);
    const auto st = proc_->Wait();
    return st.exited ? st.exit_code : -1;
  }
  std::string Err() const { return ReadFile(err_); }

 private:
  int port_ = 0;
  std::string err_;
  std::shared_ptr<kxproc::Process> proc_;
};

}  // namespace orvane::qxdbcli::testing
