// Test support of the transaction operations: the real API server on a core
// over a fresh database, reached by a client handle through a front server
// whose call pipeline counts the messages of every transaction stream (it
// forwards the calls to the API server, which serves on an in-process network
// of its own). The scripted server that records every request it reads is in
// recording_server.h: its generated service code is most of a test file's
// compile time, and few tests need it.
//
// The real server is the platform's, so this header only declares it: its
// implementation is the test-support library
// orvane::platform::core::apiserver::testing, which the server-backed test
// binaries link from the platform layer. The client library itself builds
// and tests without the platform.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "qxapi/qxapi/client.h"
#include "util/kxgrpc/proxy.h"
#include "util/kxgrpc/server.h"
#include "util/kxgrpc/status.h"
#include "util/kxlog/capture.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"

namespace orvane::qxapi::testing {

inline constexpr auto kWaitLimit = std::chrono::seconds(20);

// Counts the messages the clients send on each transaction stream; a count
// is published when its stream has ended.
class StreamCounter final : public kxgrpc::CallInterceptor {
 public:
  grpc::Status Begin(kxgrpc::ServerCall& call) override {
    if (call.full_method == "/Velmorin.QX.API.Platform/Tx") call.slots[this] = 0;
    return grpc::Status::OK;
  }
  void Received(kxgrpc::ServerCall& call) override {
    auto it = call.slots.find(this);
    if (it != call.slots.end()) ++std::any_cast<int&>(it->second);
  }
  void End(kxgrpc::ServerCall& call, const grpc::Status&) override {
    auto it = call.slots.find(this);
    if (it == call.slots.end()) return;
    {
      std::lock_guard lk(mu_);
      ended_.push_back(std::any_cast<int>(it->second));
    }
    cv_.notify_all();
  }

  // The message count of the next stream to end (in order of ending); -1
  // when none ends in time.
  int NextEnded() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kWaitLimit, [&] { return !ended_.empty(); })) return -1;
    int n = ended_.front();
    ended_.pop_front();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> ended_;  // guarded by mu_
};

struct Network {
  std::string name;
  std::function<std::shared_ptr<kxnet::Network>()> make;
};
// A test's listed name and its failure report show the network by name,
// not as a dump of the object's bytes.
inline void PrintTo(const Network& n, std::ostream* os) { *os << n.name; }

inline std::vector<Network> Networks() {
  return {Network{"TCP", [] { return kxnet::TCP("127.0.0.1:0"); }},
          Network{"InProcess", [] { return kxnet::NamedInProc("qxapi.front"); }}};
}

// A core, the API server on it, and the front server on the network given.
class RealServer {
 public:
  explicit RealServer(const Network& front);
  ~RealServer();
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  // A client handle of the front server.
  std::unique_ptr<Qx> Client(const kxlog::Logger& logger = kxlog::Nop(), Config cfg = {}) const {
    cfg.Tracer = tracing::NewNop();
    if (cfg.ClientName.empty()) cfg.ClientName = "real-server-test";
    auto qx = ConnectDialer(logger, cfg, FrontDialer());
    if (!qx) {
      ADD_FAILURE() << qx.error().Text();
      return nullptr;
    }
    return std::move(*qx);
  }

  StreamCounter& Counter() const;

  // Ends tx (Commit, or Discard when commit is false) and waits until its
  // stream has ended on the server and the system events of its commit have
  // run, so that the next transaction neither races them nor sees their
  // count. The end's error and the messages the stream carried.
  std::pair<kxerr::Error, int> Finish(Qx& qx, Tx& tx, bool commit = true) const {
    kxerr::Error err;
    if (commit) {
      err = tx.Commit();
    } else {
      tx.Discard();
    }
    const int messages = Counter().NextEnded();
    if (!err && commit) {
      if (auto serr = qx.Sync(kxctx::Context::Background(), tx.ID().value_or(0)))
        ADD_FAILURE() << serr.Text();
    }
    return {err, messages};
  }

 private:
  std::shared_ptr<kxnet::Dialer> FrontDialer() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A test against a real server (in-process front), with a client handle
// whose log records are captured.
class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<RealServer>(Networks()[1]);
    qx_ = srv_->Client(capture_.first);
    ASSERT_NE(qx_, nullptr);
  }
  void TearDown() override {
    qx_.reset();
    srv_.reset();
  }

  std::unique_ptr<Tx> Open(TxOptions options = {.name = "ops", .writable = true}) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), options);
    EXPECT_TRUE(tx.has_value()) << tx.error().Text();
    return tx ? std::move(*tx) : nullptr;
  }

  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> capture_ = kxlog::NewCaptureLogger();
  std::unique_ptr<RealServer> srv_;
  std::unique_ptr<Qx> qx_;
};

// An operation run in a transaction of its own: run does it and checks its
// result; then the transaction is committed.
struct OpCase {
  std::string name;
  std::function<void(Tx&)> run;
  int requests;         // the requests run sends; -1: not counted
  bool commits = true;  // whether the commit then succeeds
};

// Each case in a writable transaction of qx against srv.
inline void RunOpCases(const RealServer& srv, Qx& qx, const std::vector<OpCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = qx.NewTx(kxctx::Context::Background(), {.name = "ops", .writable = true});
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    c.run(**tx);
    auto [err, messages] = srv.Finish(qx, **tx);
    EXPECT_EQ(!err, c.commits) << err.Text();
    if (c.requests >= 0) {
      EXPECT_EQ(messages - 2, c.requests) << "besides open and commit";
    }
  }
}

// The server does not serve this request kind yet.
inline bool Unimplemented(const kxerr::Error& err) {
  return err &&
         std::string(err.Text()).find("is not implemented on platform side") != std::string::npos;
}

}  // namespace orvane::qxapi::testing
