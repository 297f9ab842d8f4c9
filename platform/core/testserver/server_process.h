// Test support: the API test server as a process of its own on a database
// directory and a free loopback port, for the tests that need the server as
// it ships (its in-server controllers), its SIGKILL or its SIGINT. The test
// target defines API_TEST_SERVER, the program's path.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/kxproc/child_testing.h"

namespace orvane::core::testserver {

class ServerProcess {
 public:
  // With coreYaml, the server reads its core section from that file; with
  // stackBytes, every thread of the server (its main thread included) gets
  // a stack of that size, through the stack limit that it starts with.
  explicit ServerProcess(const std::string& dbDir, const std::string& coreYaml = "",
                         size_t stackBytes = 0)
      : ServerProcess(Program{testServerArgs(dbDir, coreYaml, stackBytes)}) {}

  // Another server program that prints its address as its first line, as
  // the API test server does (the benchmarks' bare framework servers).
  struct Program {
    std::vector<std::string> args;
  };
  explicit ServerProcess(const Program& program) {
    // A signal to it is waited for as long as the server takes.
    auto started = kxproc::testing::Child::Start({.args = program.args,
                                                  .pipe_out = true,
                                                  .err_to_test = true,
                                                  .grace = std::chrono::minutes(5)});
    if (!started) return;
    server_ = std::move(*started);
    out_ = server_->TakeStdout();
    // The first line is the address the server listens on.
    char c = 0;
    while (::read(out_.Get(), &c, 1) == 1 && c != '\n') address_ += c;
    while (!address_.empty() && address_.back() == '\r') address_.pop_back();
  }
  ~ServerProcess() { Kill(SIGKILL); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& Address() const { return address_; }
  pid_t Pid() const { return server_ ? server_->Pid() : -1; }
  bool Running() const { return server_ && server_->Running(); }
  // Sends sig and waits for the process; its exit status, -1 when killed.
  int Kill(int sig) {
    if (!server_) return -1;
    const kxproc::ExitState st = server_->Stop(sig);
    server_.reset();
    out_.Close();
    return st.exited ? st.exit_code : -1;
  }

 private:
  static std::vector<std::string> testServerArgs(const std::string& dbDir,
                                                 const std::string& coreYaml, size_t stackBytes) {
    std::vector<std::string> args;
    // prlimit execs the server in its own process: the pid stays the server's.
    if (stackBytes != 0) args = {"/usr/bin/prlimit", "--stack=" + std::to_string(stackBytes), "--"};
    args.insert(args.end(), {API_TEST_SERVER, dbDir, "127.0.0.1:0"});
    if (!coreYaml.empty()) args.push_back(coreYaml);
    return args;
  }

  std::unique_ptr<kxproc::testing::Child> server_;
  // Held open until the end, so that the server's later output never meets
  // a closed pipe.
  kxproc::Fd out_;
  std::string address_;
};

}  // namespace orvane::core::testserver
