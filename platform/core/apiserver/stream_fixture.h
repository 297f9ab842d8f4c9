// Test support: a real core on a database of its own test, an API server on
// a framework server on a free loopback port (also reachable in-process),
// clients of both, the graph builders the tree and listing cases need, and
// request builders for the transaction stream.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/apiserver/served.h"
#include "platform/core/apiserver/server.h"
#include "platform/core/apiserver/talk.h"
#include "platform/core/apiserver/walks.h"
#include "platform/core/qx/qx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "util/kxgrpc/poll.h"

namespace orvane::core::apiserver::testing {

using TAPI = api::TxAPI;
using RAPI = api::ResourceAPI;

// The streams are served under the poll strategy that the programs choose:
// how a queue's thread reads its connections is part of what the cases
// show (a long answer's client that leaves, while the answer's writes
// complete at once).
[[maybe_unused]] inline const bool kPollStrategySet = !kxgrpc::UsePollStrategy();

inline constexpr uint64_t kRootBit = uint64_t(1) << 63;
inline constexpr uint64_t kLocalBit = uint64_t(1) << 62;

inline ClientMessage NameSet(uint64_t id, const std::string& name) {
  ClientMessage m;
  m.mutable_resource_name_set()->set_resource_id(id);
  m.mutable_resource_name_set()->set_name(name);
  return m;
}
inline ClientMessage NameGet(const std::string& name) {
  ClientMessage m;
  m.mutable_resource_name_get()->set_name(name);
  return m;
}
inline ClientMessage NameExists(const std::string& name) {
  ClientMessage m;
  m.mutable_resource_name_exists()->set_name(name);
  return m;
}
inline ClientMessage NameDelete(const std::string& name) {
  ClientMessage m;
  m.mutable_resource_name_delete()->set_name(name);
  return m;
}
inline ClientMessage Tree(uint64_t id, std::optional<uint32_t> maxDepth = std::nullopt) {
  ClientMessage m;
  m.mutable_resource_tree()->set_resource_id(id);
  if (maxDepth) m.mutable_resource_tree()->set_max_depth(*maxDepth);
  return m;
}
inline ClientMessage TreeSize(uint64_t id) {
  ClientMessage m;
  m.mutable_resource_tree_size()->set_resource_id(id);
  return m;
}
inline ClientMessage List(const std::string& type, uint64_t after = 0, uint32_t limit = 0) {
  ClientMessage m;
  auto* l = m.mutable_resource_list_by_type();
  l->mutable_resource_type()->set_name(type);
  l->mutable_resource_type()->set_version("1");
  l->set_after(after);
  l->set_limit(limit);
  return m;
}

// The threads of this process named name.
inline int ThreadCount(std::string_view name) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string got;
      std::getline(comm, got);
      n += got == name;
    }
    closedir(d);
  }
  return n;
}

// Polls cond until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    ASSERT_NO_FATAL_FAILURE(StartCore());
  }
  void TearDown() override {
    StopServer();
    if (core_) core_->Close();
    core_.reset();
    if (db_) db_->Close();
  }

  void StartCore(qx::Options opts = {}) {
    auto q = qx::NewQx(kxctx::Context::Background(), *db_, std::move(opts));
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    core_ = std::move(*q);
  }
  void RestartCore() {
    StopServer();
    core_->Close();
    core_.reset();
    ASSERT_NO_FATAL_FAILURE(StartCore());
  }

  // An API server with opts on a framework server of its own, with extra
  // settings of that server (pipeline steps). Its answer queues hold 5, as
  // the Core service's servers' do.
  void StartServer(Options opts = {}, std::vector<kxgrpc::ServerOption> extra = {}) {
    opts.tx_msg_buffer_size = 5;
    srv_ = std::make_unique<Server>(kxlog::Nop(), core_.get(), std::move(opts));
    grpc_ = Served::Start(srv_.get(), &port_, std::move(extra));
    ASSERT_NE(grpc_, nullptr);
    inproc_ = qxapiproto::NewPlatformClient(grpc_->InProcessChannel({}));
    tcp_ = qxapiproto::NewPlatformClient(
        grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials()));
  }
  void StopServer() {
    if (grpc_) grpc_->Shutdown();
    if (srv_) srv_->Wait();
    grpc_.reset();
    srv_.reset();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // A committed engine transaction that build ran in, its system events
  // carried out.
  void Build(const std::function<void(interfaces::itx::Tx&)>& build) {
    auto tx = core_->NewTx(kxctx::Context::Background(), {.name = "build", .writable = true});
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    build(**tx);
    kxerr::Error err = (*tx)->Commit();
    (*tx)->Discard();
    ASSERT_FALSE(err) << err.Text();
    err = core_->Sync(kxctx::Context::Background(), (*tx)->ID());
    ASSERT_FALSE(err) << err.Text();
  }

  // A graph of a root and structural resources: edges[i] lists, in field
  // order, the nodes that node i's fields point at (node 0 is the root).
  // The committed identifiers of the nodes.
  std::vector<model::ResourceID> Graph(const std::vector<std::vector<int>>& edges) {
    std::vector<model::ResourceID> ids(edges.size());
    Build([&](interfaces::itx::Tx& tx) {
      auto root = tx.CreateRoot(model::ResourceType("test/root", "1"));
      ASSERT_TRUE(root.has_value()) << root.error().Text();
      ids[0] = *root;
      for (size_t i = 1; i < edges.size(); ++i) {
        const std::string data = "{\"n\":" + std::to_string(i) + "}";
        auto id = tx.CreateStructResource(model::ResourceType("test/node", "1"),
                                          {db::Bytes(data.begin(), data.end())});
        ASSERT_TRUE(id.has_value()) << id.error().Text();
        ids[i] = *id;
      }
      for (size_t i = 0; i < edges.size(); ++i) {
        for (size_t f = 0; f < edges[i].size(); ++f) {
          const model::FieldID field = ids[i].Field("f" + std::to_string(f));
          ASSERT_FALSE(tx.CreateField(field, model::FieldTypeDynamic));
          ASSERT_FALSE(tx.AssignFieldResourceRef(field, ids[edges[i][f]]));
        }
      }
    });
    return ids;
  }

  // n diamonds stacked: each bottom is the next top. Node 0 is the root.
  static std::vector<std::vector<int>> Diamonds(int n) {
    std::vector<std::vector<int>> edges(1 + 3 * n);
    for (int i = 0; i < n; ++i) {
      const int top = 3 * i, left = top + 1, right = top + 2, bottom = top + 3;
      edges[top] = {left, right};
      edges[left] = {bottom};
      edges[right] = {bottom};
    }
    return edges;
  }
  static std::vector<std::vector<int>> Chain(int n) {
    std::vector<std::vector<int>> edges(n);
    for (int i = 0; i + 1 < n; ++i) edges[i] = {i + 1};
    return edges;
  }

  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  std::unique_ptr<qx::Qx> core_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<Served> grpc_;
  int port_ = 0;
  std::unique_ptr<api::Platform::Stub> inproc_;
  std::unique_ptr<api::Platform::Stub> tcp_;
};

}  // namespace orvane::core::apiserver::testing
