// Test support: the database tool and the server as processes of the test,
// with their output caught in files.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "util/kxproc/kxproc.h"

namespace orvane::qxdbcli::testing {

struct Result {
  int status = -1;
  std::string out, err;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A directory of its own, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-db-cli-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs program with args (argv[0] added), input on its standard input, in
// an environment without QX_ variables and with HOME at home.
inline Result RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                         const TempDir& home) {
  static int n = 0;
  const std::string base = home.Sub("run" + std::to_string(++n));
  std::ofstream(base + ".in", std::ios::binary) << input;
  std::FILE* in = std::fopen((base + ".in").c_str(), "rb");
  std::FILE* out = std::fopen((base + ".out").c_str(), "wb");
  std::FILE* err = std::fopen((base + ".err").c_str(), "wb");
  kxproc::Spec spec;
  spec.path = program;
  spec.args = {program};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  std::vector<std::string> env = {"HOME=" + home.Sub(""), "PATH=/usr/bin:/bin", "TZ=UTC"};
  spec.env = env;
  spec.in = kxproc::Stdio::FromFd(fileno(in));
  spec.out = kxproc::Stdio::FromFd(fileno(out));
  spec.err = kxproc::Stdio::FromFd(fileno(err));
  Result r;
  auto p = kxproc::Process::Start(spec);
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  if (!p) {
    r.err = std::string(p.error().Text());
    return r;
  }
  const auto st = (*p)->Wait();
  r.status = st.exited ? st.exit_code : -1;
  r.out = ReadFile(base + ".out");
  r.err = ReadFile(base + ".err");
  return r;
}

// A free TCP port of the loopback address, as the tool of this system finds one.
inline int FreePort(const TempDir& home) {
  return std::stoi(RunProgram(PORTSEEK_BIN, {}, "", home).out);
}

// One orvane process running the core alone on 127.0.0.1 over db.
class Server {
 public:
  Server(const TempDir& dir, const std::string& db) {
    port_ = FreePort(dir);
    const std::string config = dir.Sub("core.yaml");
    std::ofstream(config) << "core:\n  grpc:\n    listen: \"127.0.0.1:" << port_ << "\"\n  db:\n    path: " << db
                          << "\n";
    kxproc::Spec spec;
    spec.path = ORVANE_BIN;
    spec.args = {ORVANE_BIN,         "--config",
                 config,             "--main-root",
                 dir.Sub("root"),    "--listen-port",
                 std::to_string(port_), "--listen-http-port",
                 std::to_string(FreePort(dir)), "--monitoring-port",
                 std::to_string(FreePort(dir))};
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
