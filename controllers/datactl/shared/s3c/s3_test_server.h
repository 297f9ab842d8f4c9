// The S3-compatible server that storage tests talk to: scripts/s3/serve.js
// under Node.js on 127.0.0.1, on a port the kernel chooses, with a fresh data
// directory, stopped (and its directory removed) when the fixture goes. Its one
// account is kAccessKey/kSecretKey. Test binaries only; one thread per fixture.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "util/kxfs/kxfs_testing.h"

extern char** environ;

namespace orvane::datactl::s3c::testing {

// What a shell command prints on its standard output (curl and python3 as
// independent clients of the server).
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class S3TestServer {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  S3TestServer() = default;
  ~S3TestServer() { Stop(); }
  S3TestServer(const S3TestServer&) = delete;
  S3TestServer& operator=(const S3TestServer&) = delete;

  // Empty on success, else what went wrong (with the server's own output).
  std::string Start() {
    std::string script = std::string(ORVANE_SOURCE_DIR) + "/scripts/s3/serve.js";
    std::string log = dir_ / "server.log";
    std::vector<std::string> args = {"/usr/bin/env", "node", "--openssl-legacy-provider", script,
                                     dir_ / "data"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return "pipe failed";
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = 0;
      ::close(out[0]);
      return "spawn failed";
    }
    // The server prints "port <n>" once it listens; exiting first is a failure.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[128];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("port ", 0) != 0 || line.find('\n') == std::string::npos) {
      Stop();
      return "S3 test server did not start: " + line + kxfs::testing::ReadFile(log);
    }
    port_ = std::stoi(line.substr(5));
    return {};
  }

  void Stop() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>", the endpoint to give clients.
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  kxfs::testing::TempDir dir_;
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace orvane::datactl::s3c::testing
