// Test support: the API test server as a process of its own on a database
// directory and a free loopback port, for the tests that need the server as
// it ships (its in-server controllers), its SIGKILL or its SIGINT. The test
// target defines API_TEST_SERVER, the program's path.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace orvane::core::apiserver::testing {

class ServerProcess {
 public:
  explicit ServerProcess(const std::string& dbDir) {
    int out[2];
    if (pipe(out) != 0) return;
    // posix_spawn rather than fork: the client library's gRPC threads are
    // alive by now, and its fork handlers must not run in the child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string db = dbDir;
    std::string addr = "127.0.0.1:0";
    char* argv[] = {const_cast<char*>(API_TEST_SERVER), db.data(), addr.data(), nullptr};
    if (posix_spawn(&pid_, API_TEST_SERVER, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[256] = {};
    if (pid_ > 0 && out_ && std::fgets(line, sizeof line, out_)) address_ = line;
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r'))
      address_.pop_back();
  }
  ~ServerProcess() { Kill(SIGKILL); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& Address() const { return address_; }
  pid_t Pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Sends sig and waits for the process; its exit status, -1 when killed.
  int Kill(int sig) {
    int status = 0;
    if (pid_ > 0) {
      kill(pid_, sig);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_) {
      std::fclose(out_);
      out_ = nullptr;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string address_;
};

}  // namespace orvane::core::apiserver::testing
