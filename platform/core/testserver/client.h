// A client of the system connected over TCP to the API test server as a
// process of its own (ServerProcess), and a fixture holding both, for the
// tests that need the server as it ships (its in-server controllers) and its
// SIGKILL.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/testserver/server_process.h"
#include "platform/db/rocksdrv/test_support.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxctx/kxctx.h"
#include "util/kxlog/kxlog.h"
#include "util/tracing/tracing.h"

namespace orvane::core::testserver {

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
    // A test client's close fails only on a connection already lost.
    (void)c->qx_->Close();
    static auto* kept = new std::vector<std::unique_ptr<Client>>;
    kept->push_back(std::move(c));
  }

  // The handle itself, for the calls the helpers here do not make.
  qxapi::Qx& Handle() { return *qx_; }
  // Runs fn in a writable transaction; the commit's error.
  kxerr::Error TryWrite(const std::function<void(qxapi::Tx&)>& fn) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "getfield-test", .writable = true});
    if (!tx) return tx.error();
    fn(**tx);
    return (*tx)->Commit();
  }
  // Runs fn in a writable transaction and commits it.
  void Write(const std::function<void(qxapi::Tx&)>& fn) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "getfield-test", .writable = true});
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    fn(**tx);
    kxerr::Error err = (*tx)->Commit();
    ASSERT_FALSE(err) << err.Text();
  }
  // Runs fn in a read-only transaction.
  void Read(const std::function<void(qxapi::Tx&)>& fn) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "getfield-test-read"});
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

// A test with the server process on a database of its own and a client of
// it; the server is stopped as an operator stops it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override {
    Client::Retire(std::move(client_));
    if (server_) {
      EXPECT_EQ(server_->Kill(SIGINT), 0);
    }
  }

  void Start() {
    server_ = std::make_unique<ServerProcess>(dir_.Sub("db"));
    ASSERT_FALSE(server_->Address().empty()) << "the server did not start";
    client_ = std::make_unique<Client>(server_->Address());
  }
  // SIGKILL and a start on the same database.
  void Restart() {
    Client::Retire(std::move(client_));
    server_->Kill(SIGKILL);
    Start();
  }

  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Client> client_;
};

}  // namespace orvane::core::testserver
