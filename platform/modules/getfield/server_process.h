// The API test server as a process of its own on a database directory, and
// a client of the system connected to it over TCP, for the tests that need
// the server as it ships (its in-server controllers) and its SIGKILL.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxctx/kxctx.h"
#include "util/kxlog/kxlog.h"
#include "util/tracing/tracing.h"

namespace orvane::modules::getfield::testing {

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

// A client of the server process: transactions, and waits on fields.
class Client {
 public:
  explicit Client(const std::string& address) {
    qxapi::Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = "getfield-test";
    qx_ = qxapi::NewQx(kxlog::Nop(), cfg,
                       grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  }

  // Ends the handle's calls and keeps it to the end of the process: when the
  // last channel of the process goes, gRPC's shared callback queue shuts
  // down, and a channel made meanwhile can meet it half shut down.
  static void Retire(std::unique_ptr<Client> c) {
    if (!c) return;
    (void)c->qx_->Close();
    static auto* kept = new std::vector<std::unique_ptr<Client>>;
    kept->push_back(std::move(c));
  }

  // The handle itself, for the calls the helpers here do not make.
  qxapi::Qx& Handle() { return *qx_; }
  // Runs fn in a writable transaction; the commit's error.
  kxerr::Error TryWrite(const std::function<void(qxapi::Tx&)>& fn) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), "getfield-test", true, {});
    if (!tx) return tx.error();
    fn(**tx);
    return (*tx)->Commit();
  }
  // Runs fn in a writable transaction and commits it.
  void Write(const std::function<void(qxapi::Tx&)>& fn) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), "getfield-test", true, {});
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    fn(**tx);
    kxerr::Error err = (*tx)->Commit();
    ASSERT_FALSE(err) << err.Text();
  }
  // Runs fn in a read-only transaction.
  void Read(const std::function<void(qxapi::Tx&)>& fn) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), "getfield-test-read", false, {});
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    fn(**tx);
    (*tx)->Discard();
  }
  // The field once pred holds for it, or what it last was after timeout.
  qxapi::Field WaitField(const qxapi::FieldID& f,
                         const std::function<bool(const qxapi::Field&)>& pred,
                         std::chrono::seconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    qxapi::Field last;
    for (;;) {
      Read([&](qxapi::Tx& tx) {
        auto got = tx.GetField(f);
        if (got) last = *got;
      });
      if (pred(last) || std::chrono::steady_clock::now() > deadline) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  qxapi::Field WaitSet(const qxapi::FieldID& f) {
    return WaitField(f, [](const qxapi::Field& v) { return v.IsSet(); });
  }
  // The message of the error resource errID.
  std::string ErrorText(qxapi::ResourceID errID) {
    std::string text;
    Read([&](qxapi::Tx& tx) { text = std::string(tx.GetError(errID).Text()); });
    return text;
  }
  // The resource once pred holds for it, or as it last was after 30 s.
  qxapi::ResourceInfo WaitResource(qxapi::ResourceID id,
                                   const std::function<bool(const qxapi::ResourceInfo&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    qxapi::ResourceInfo info;
    while (!pred(info = Resource(id)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return info;
  }
  qxapi::ResourceInfo Resource(qxapi::ResourceID id) {
    qxapi::ResourceInfo info;
    Read([&](qxapi::Tx& tx) {
      auto got = tx.GetResource(id, true);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      info = *got;
    });
    return info;
  }

 private:
  std::unique_ptr<qxapi::Qx> qx_;
};

}  // namespace orvane::modules::getfield::testing
