// Test support: a real core on a temporary database with API servers over
// it, each on a framework server of its own listening on a free loopback
// port, and a conversation helper for the transaction stream.
#pragma once

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/apiserver/response.h"
#include "platform/core/apiserver/served.h"
#include "platform/core/apiserver/server.h"
#include "platform/core/apiserver/talk.h"
#include "platform/core/qx/qx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "util/kxgrpc/proxy.h"

namespace orvane::core::apiserver::testing {

inline constexpr uint64_t kRoot = uint64_t(1) << 63;
inline constexpr uint64_t kLocal = uint64_t(1) << 62;

// A conversation that opens a transaction, sends reqs and ends: the last
// answer has the code and a message containing message; every earlier
// answer is OK or NotFound, and a failing last answer ends the call.
struct LastAnswerCase {
  std::string name;
  std::vector<ClientMessage> reqs;  // after the open
  int code;
  std::string message;
  bool writable = true;
};

inline void ExpectLastAnswers(api::Platform::Stub& stub, const std::vector<LastAnswerCase>& cases) {
  for (const LastAnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ClientMessage> reqs = {Open("t", c.writable)};
    reqs.insert(reqs.end(), c.reqs.begin(), c.reqs.end());
    auto t = Talk(stub, reqs);
    ASSERT_EQ(t.answers.size(), reqs.size()) << t.status.error_message();
    for (size_t i = 0; i + 1 < t.answers.size(); ++i) {
      const int code = t.answers[i].error().code();
      EXPECT_TRUE(code == 0 || code == 5) << i << ": " << t.answers[i].error().message();
    }
    const ServerMessage& last = t.answers.back();
    EXPECT_EQ(last.error().code(), c.code) << last.error().message();
    EXPECT_NE(last.error().message().find(c.message), std::string::npos) << last.error().message();
    if (c.code != 0 && c.code != 5) {
      EXPECT_EQ(t.status.error_code(), c.code) << "a failing answer ends the call";
    }
  }
}

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    auto q = qx::NewQx(
        kxctx::Context::Background(), *db_,
        {.grpc_proxy = kxgrpc::NewProxy("resourceType")});
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    core_ = std::move(*q);
    StartServer({.tx_msg_buffer_size = 5, .compression = "gzip"});
    tcp_ = qxapiproto::NewPlatformClient(
        grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    for (auto& g : grpc_) g->Shutdown();
    for (auto& s : servers_) s->Wait();
    grpc_.clear();
    servers_.clear();
    if (core_) core_->Close();
    core_.reset();
    if (db_) db_->Close();
  }

  // A server of its own on a framework server of its own, on a free port.
  Server* StartServer(Options opts) {
    servers_.push_back(std::make_unique<Server>(kxlog::Nop(), core_.get(), std::move(opts)));
    int port = 0;
    grpc_.push_back(Served::Start(servers_.back().get(), &port));
    ports_.push_back(port);
    return servers_.back().get();
  }
  std::string Address(size_t i = 0) const { return "127.0.0.1:" + std::to_string(ports_.at(i)); }
  std::unique_ptr<api::Platform::Stub> InProcess(size_t i) {
    return qxapiproto::NewPlatformClient(grpc_.at(i)->InProcessChannel({}));
  }

  // Runs reqs in one writable transaction and commits; every answer must be
  // free of errors.
  std::vector<ServerMessage> Committed(std::vector<ClientMessage> reqs) {
    reqs.insert(reqs.begin(), Open("setup"));
    reqs.push_back(Commit());
    auto t = Talk(*tcp_, reqs);
    EXPECT_TRUE(t.status.ok()) << t.status.error_message();
    for (const auto& a : t.answers) EXPECT_FALSE(a.has_error()) << a.error().message();
    EXPECT_EQ(t.answers.size(), reqs.size());
    EXPECT_TRUE(!t.answers.empty() && t.answers.back().tx_commit().success());
    return t.answers;
  }

  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  std::unique_ptr<qx::Qx> core_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::unique_ptr<Served>> grpc_;
  std::vector<int> ports_;
  std::unique_ptr<api::Platform::Stub> tcp_;
};

}  // namespace orvane::core::apiserver::testing
