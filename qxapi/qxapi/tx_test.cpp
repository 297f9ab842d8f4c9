// The transaction pipeline against the real API server, with requests built
// by hand and sent through sendWithSettable.
#include "qxapi/qxapi/tx.h"

#include <gtest/gtest.h>

#include <set>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/test_support.h"
#include "qxapiproto/api.pb.h"
#include "util/kxgrpc/status.h"

namespace orvane::qxapi {
namespace {

using testing::RealServer;

// Tests the transaction pipeline below the level of the resource calls. Requests are built by hand
// and passed to sendWithSettable, mostly with an asyncResult slot whose function turns the answer
// or error into a value that wait() returns. Sending does not wait, so several requests can be
// under way before the first answer is read. The tests cover commits of many sizes, a retry after
// a conflict, and which error answers end a transaction. The fixture gives each test a fresh
// server and client for each network.
ClientMessage CreateRootMsg(ResourceID local) {
  ClientMessage m;
  m.mutable_resource_create_root()->set_id(local.Uint64());
  m.mutable_resource_create_root()->mutable_type()->set_name("test/root");
  m.mutable_resource_create_root()->mutable_type()->set_version("1");
  return m;
}

ClientMessage RemoveMsg(ResourceID id) {
  ClientMessage m;
  m.mutable_resource_remove()->set_id(id.Uint64());
  return m;
}

// Leaves load_fields at its default, since the tests look only at whether the resource is found.
ClientMessage GetMsg(ResourceID id) {
  ClientMessage m;
  m.mutable_resource_get()->set_resource_id(id.Uint64());
  return m;
}

ClientMessage ExistsMsg(ResourceID id) {
  ClientMessage m;
  m.mutable_resource_exists()->set_resource_id(id.Uint64());
  return m;
}

std::shared_ptr<asyncResult<ResourceID>> RootSlot() {
  return std::make_shared<asyncResult<ResourceID>>(
      [](const ServerMessage* m, kxerr::Error err) -> kx::Result<ResourceID> {
        // The error is checked first, because the message is of use only when there is none.
        if (err) return kx::Err(err);
        // Without an error and without a message the slot yields the unset identifier.
        if (m == nullptr) return ResourceID();
        return ResourceID(m->resource_create_root().resource_id());
      });
}

// A slot of any answer; with notFoundIsNotFatal a NOT_FOUND answer reads as
// a missing resource and the transaction goes on.
std::shared_ptr<asyncResult<bool>> AnySlot(bool notFoundIsNotFatal = false) {
  return std::make_shared<asyncResult<bool>>(
      [notFoundIsNotFatal](const ServerMessage* m, kxerr::Error err) -> kx::Result<bool> {
        // Translates the status but keeps an error: wait() still fails, now matching
        // ErrResourceDoesNotExist, and the gRPC code stays readable.
        if (notFoundIsNotFatal)
          err = statusErr(err, {{grpc::StatusCode::NOT_FOUND, ErrResourceDoesNotExist}});
        if (err) return kx::Err(err);
        // The value means something only for an exists request. An answer of another kind reads as
        // false, so those callers look at the error alone.
        return m != nullptr && m->has_resource_exists() && m->resource_exists().exists();
      });
}

// Creates a root; the local identifier and the slot of its persistent one.
std::pair<ResourceID, std::shared_ptr<asyncResult<ResourceID>>> SendRoot(Tx& tx) {
  auto slot = RootSlot();
  // Must come before the send, because the request has to carry the local identifier returned
  // here. The flag asks for a root identifier, and the same slot then receives the answer.
  ResourceID local = tx.setAsyncRecord(true, slot);
  tx.sendWithSettable(CreateRootMsg(local), slot);
  return {local, slot};
}

// Runs against a real server on the network given as the test parameter.
class TxRealServerTest : public ::testing::TestWithParam<testing::Network> {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<RealServer>(GetParam());
    qx_ = srv_->Client();
    ASSERT_NE(qx_, nullptr);
  }
  void TearDown() override {
    // The client goes first, while the server it is connected to still exists.
    qx_.reset();
    srv_.reset();
  }

  // Gives null after recording a test failure if the transaction cannot be opened.
  std::unique_ptr<Tx> Open(bool writable = true) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "test", .writable = writable});
    EXPECT_TRUE(tx.has_value()) << tx.error().Text();
    return tx ? std::move(*tx) : nullptr;
  }

  // Persistent roots made by one committed transaction.
  std::vector<ResourceID> CommittedRoots(int n) {
    // All creates are sent before any answer is awaited, and the slots are read after the commit.
    // A failed create leaves an unset identifier in its place, so the result has n entries in
    // order.
    auto tx = Open();
    std::vector<std::shared_ptr<asyncResult<ResourceID>>> slots;
    for (int i = 0; i < n; ++i) slots.push_back(SendRoot(*tx).second);
    EXPECT_FALSE(srv_->Finish(*qx_, *tx).first);
    std::vector<ResourceID> out;
    for (auto& s : slots) out.push_back(s->wait().value_or(ResourceID()));
    return out;
  }

  bool Exists(ResourceID id) {
    // A separate read-only transaction sees what has been committed, not the pending changes of
    // another one.
    auto tx = Open(false);
    auto slot = AnySlot();
    tx->sendWithSettable(ExistsMsg(id), slot);
    auto exists = slot->wait();
    EXPECT_TRUE(exists) << exists.error().Text();
    srv_->Finish(*qx_, *tx, false);
    return exists.value_or(false);
  }

  std::unique_ptr<RealServer> srv_;
  std::unique_ptr<Qx> qx_;
};

TEST_P(TxRealServerTest, PipelinedTransactionsOfAnySizeCommit) {
  for (int n : {1, 10, 100, 1000}) {
    SCOPED_TRACE(n);
    auto tx = Open();
    std::vector<std::pair<ResourceID, std::shared_ptr<asyncResult<ResourceID>>>> sent;
    for (int i = 0; i < n; ++i) sent.push_back(SendRoot(*tx));
    auto [err, messages] = srv_->Finish(*qx_, *tx);
    ASSERT_FALSE(err) << err.Text();
    // For n = 10 this makes 12 messages.
    EXPECT_EQ(messages, n + 2) << "open, the creates and the commit";
    EXPECT_NE(tx->ID().value_or(0), 0u);
    std::set<uint64_t> persistent;
    for (int i = 0; i < n; ++i) {
      // Local identifiers are numbered from 1 in the order of sending, so index 0 has number 1.
      EXPECT_EQ(sent[i].first, newLocalRootID(static_cast<uint64_t>(i + 1)));
      auto id = sent[i].second->wait();
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_TRUE(id->IsRoot());
      EXPECT_FALSE(id->IsLocal());
      persistent.insert(id->Uint64());
    }
    // A set drops duplicates, so a size of n proves that the persistent identifiers are all
    // different.
    EXPECT_EQ(persistent.size(), static_cast<size_t>(n));
    EXPECT_TRUE(Exists(ResourceID(*persistent.rbegin())));
  }
}

TEST_P(TxRealServerTest, ConflictIsRetriedByTheRunnerAndSucceeds) {
  const auto roots = CommittedRoots(2);
  int pauses = 0;
  // Replaces the wait between attempts with a counter, so the test neither sleeps nor loses track
  // of back-offs. The previous function is put back right after the run.
  auto prev = detail::setPauseForTest([&pauses](std::chrono::nanoseconds) { ++pauses; });
  int runs = 0;
  kxerr::Error err = TryTx(kxctx::Context::Background(), *qx_, TryTxOpts{}, "retried",
                           [&](Tx& tx, uint64_t number, int attempt) -> kxerr::Error {
                             EXPECT_NE(number, 0u);
                             // Attempts are numbered from 1, and the increment in this check is
                             // what counts the runs.
                             EXPECT_EQ(attempt, ++runs);
                             // The first attempt removes the root another
                             // transaction removes and commits first.
                             ResourceID target = attempt == 1 ? roots[0] : roots[1];
                             auto removed = AnySlot();
                             tx.sendWithSettable(RemoveMsg(target), removed);
                             // Waiting here makes sure the server has handled this removal before
                             // the other transaction starts.
                             if (auto e = testing::ErrOf(removed->wait())) return e;
                             if (attempt == 1) {
                               // The other transaction removes the same root and commits while
                               // this one is open. The body then returns no error, so the conflict
                               // is left for the runner to meet at its own commit.
                               auto other = Open();
                               other->sendWithSettable(RemoveMsg(target), nullptr);
                               EXPECT_FALSE(other->Commit());
                             }
                             return {};
                           });
  detail::setPauseForTest(prev);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(pauses, 1) << "one back-off after the conflict";
  // The other transaction removed the first root, and the second attempt removed the second.
  EXPECT_FALSE(Exists(roots[0]));
  EXPECT_FALSE(Exists(roots[1]));
}

TEST_P(TxRealServerTest, NotFoundGoesOnOnlyWhenTheSlotMakesItNotFatal) {
  const ResourceID missing(resourceIDRootMask | 999999);
  {
    auto tx = Open();
    auto get = AnySlot(true);
    tx->sendWithSettable(GetMsg(missing), get);
    // Sent before the failed answer is looked at, so it shows that requests already in the
    // pipeline go on too.
    auto [local, created] = SendRoot(*tx);
    kxerr::Error getErr = testing::ErrOf(get->wait());
    EXPECT_TRUE(kxerr::Is(getErr, ErrResourceDoesNotExist)) << getErr.Text();
    EXPECT_EQ(kxgrpc::Code(getErr), grpc::StatusCode::NOT_FOUND);
    EXPECT_FALSE(testing::ErrOf(created->wait()));
    EXPECT_FALSE(tx->Commit());
    EXPECT_TRUE(Exists(created->wait().value_or(ResourceID())));
  }
  {
    auto tx = Open();
    auto get = AnySlot(false);
    tx->sendWithSettable(GetMsg(missing), get);
    auto [local, created] = SendRoot(*tx);
    // Nobody waits on the get, yet its error still comes out of the commit. The '1' in the text is
    // the number of the get's response, not that of the create sent after it.
    kxerr::Error err = tx->Commit();
    EXPECT_TRUE(std::string(err.Text()).starts_with("cannot process a response '1': rpc error: code = NotFound desc = "))
        << err.Text();
    EXPECT_FALSE(kxerr::Is(err, ErrCommitConflict));
    // The create sent after the failing request gets the same error, so its waiter does not hang.
    EXPECT_EQ(testing::ErrOf(created->wait()).Text(), err.Text());
  }
}

TEST_P(TxRealServerTest, CriticalAnswerFailsTheTransactionNotTheProcess) {
  auto tx = Open();
  ClientMessage child;
  // The identifier is set by hand without setAsyncRecord, and the send has no slot, so the refusal
  // can be seen only through the transaction.
  child.mutable_resource_create_child()->set_id(newLocalID(1).Uint64());
  tx->sendWithSettable(child, nullptr);
  auto [local, later] = SendRoot(*tx);
  kxerr::Error err = tx->Commit();
  EXPECT_EQ(err.Text(),
            "failed to read response '1' from platform: received error status in response '1': "
            "rpc error: code = Unavailable desc = child resources API is deprecated");
  EXPECT_FALSE(kxerr::Is(err, ErrCommitConflict));
  // The later request reports the error that ended the transaction, word for word.
  EXPECT_EQ(testing::ErrOf(later->wait()).Text(), err.Text());
  // The server and the handle go on.
  auto next = Open();
  auto [id, slot] = SendRoot(*next);
  EXPECT_FALSE(next->Commit());
  EXPECT_TRUE(Exists(slot->wait().value_or(ResourceID())));
}

// Each test runs once per network, and the network's name becomes the suffix of the test name.
// GoogleTest needs these names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Networks, TxRealServerTest, ::testing::ValuesIn(testing::Networks()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::qxapi
