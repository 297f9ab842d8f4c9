// Names, tree, tree size and listing through real gRPC clients of the API
// server over a real core.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "platform/core/apiserver/stream_fixture.h"

namespace orvane::core::apiserver {
namespace {

using namespace testing;  // NOLINT: the fixture's builders read as prose

// Every test begins with a server running over the fixture's core. Most send one list of requests
// per stream through Talk and index the answers: answers[0] belongs to Open, and answers[i] to
// request i as long as each request before it got a single message.
class NamesTest : public StreamTest {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a server that did
  // not start.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StreamTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  // The identifiers a tree answer names, in order, and checks its markers.
  static std::vector<uint64_t> TreeIDs(const std::vector<ServerMessage>& answers, uint32_t requestID) {
    std::vector<uint64_t> ids;
    for (const ServerMessage& m : answers) {
      // Answers to all requests of a stream share one vector, so those of other requests are
      // skipped before counting.
      if (m.request_id() != requestID) continue;
      // Compared before the push: the first item must carry 1, the next 2, so a gap or a repeat
      // fails at its own position. EXPECT is needed because ASSERT works only in functions
      // returning void.
      EXPECT_EQ(m.multi_message().id(), ids.size() + 1);
      ids.push_back(m.resource_tree().resource().id());
    }
    return ids;
  }
};

TEST_F(NamesTest, NamesBindMoveAndDeleteWithinAndAcrossTransactions) {
  const auto a = Graph({{}})[0];
  const auto b = Graph({{}})[0];
  // The thirteen requests map one to one to answers 0 to 12. The lookup at 9 fails on purpose in
  // mid-transaction: the delete, the set and the commit after it must still succeed, so NOT_FOUND
  // does not end the stream.
  auto t = Talk(*tcp_, {Open("names"), Root(kRootBit | kLocalBit | 1), NameSet(kRootBit | kLocalBit | 1, "n"),
                        NameGet("n"), NameSet(a.Uint64(), "n"), NameGet("n"), NameExists("n"), NameDelete("n"),
                        NameExists("n"), NameGet("n"), NameDelete("n"), NameSet(b.Uint64(), "kept"), Commit()});
  ASSERT_TRUE(t.status.ok()) << t.status.error_message();
  ASSERT_EQ(t.answers.size(), 13u);
  const uint64_t created = t.answers[1].resource_create_root().resource_id();
  EXPECT_EQ(t.answers[3].resource_name_get().resource_id(), created) << "a local identifier is translated";
  EXPECT_EQ(t.answers[5].resource_name_get().resource_id(), a.Uint64()) << "a later set replaces the binding";
  EXPECT_TRUE(t.answers[6].resource_name_exists().exists());
  EXPECT_FALSE(t.answers[8].resource_name_exists().exists());
  EXPECT_EQ(t.answers[9].error().code(), grpc::StatusCode::NOT_FOUND);
  // rfind with position 0 tests for a prefix; the rest of the message, after the colon, is left
  // open.
  EXPECT_EQ(t.answers[9].error().message().rfind("failed to get resource by name \"n\": ", 0), 0u)
      << t.answers[9].error().message();
  EXPECT_FALSE(t.answers[10].has_error()) << "deleting an unbound name succeeds";
  EXPECT_TRUE(t.answers[12].tx_commit().success());

  // A second transaction over the other channel can see "kept" only if the commit above made the
  // binding durable beyond its own stream.
  auto r = Talk(*inproc_, {Open("read", false), NameGet("kept")});
  ASSERT_EQ(r.answers.size(), 2u);
  EXPECT_EQ(r.answers[1].resource_name_get().resource_id(), b.Uint64());
}

TEST_F(NamesTest, NameRequestsCheckTheirFieldsAndRefuseWhatTheEngineRefuses) {
  struct Case {
    std::string name;
    std::vector<ClientMessage> reqs;
    grpc::StatusCode code;
    std::string message;
  };
  // Names no resource the fixture has made. "set without name" uses it too and still expects
  // INVALID_ARGUMENT, which shows that the fields are checked before the resource is looked up.
  const uint64_t missing = kRootBit | 999999;
  const std::vector<Case> cases = {
      {"set without resource", {Open("t"), NameSet(0, "x")}, grpc::StatusCode::INVALID_ARGUMENT,
       "resource ID is required"},
      {"set without name", {Open("t"), NameSet(missing, "")}, grpc::StatusCode::INVALID_ARGUMENT,
       "resource name is required"},
      {"get without name", {Open("t"), NameGet("")}, grpc::StatusCode::INVALID_ARGUMENT, "resource name is required"},
      {"exists without name", {Open("t"), NameExists("")}, grpc::StatusCode::INVALID_ARGUMENT,
       "resource name is required"},
      {"delete without name", {Open("t"), NameDelete("")}, grpc::StatusCode::INVALID_ARGUMENT,
       "resource name is required"},
      {"set on a missing resource", {Open("t"), NameSet(missing, "x")}, grpc::StatusCode::NOT_FOUND,
       "failed to register new name \"x\" for resource"},
      {"set in a read-only transaction", {Open("t", false), NameSet(Graph({{}})[0].Uint64(), "x")},
       grpc::StatusCode::INTERNAL, "read-only transaction"},
      {"delete in a read-only transaction", {Open("t", false), NameDelete("x")}, grpc::StatusCode::INTERNAL,
       "read-only transaction"},
      {"tree without resource", {Open("t"), Tree(0)}, grpc::StatusCode::INVALID_ARGUMENT,
       "resource id must be set and greater than 0"},
      {"tree size without resource", {Open("t"), TreeSize(0)}, grpc::StatusCode::INVALID_ARGUMENT,
       "resource id must be set and greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Talk(*inproc_, c.reqs);
    // One answer for Open and one for the request under test.
    ASSERT_EQ(t.answers.size(), 2u);
    EXPECT_EQ(t.answers[1].error().code(), c.code);
    EXPECT_NE(t.answers[1].error().message().find(c.message), std::string::npos) << t.answers[1].error().message();
  }
}

TEST_F(NamesTest, NamesTheServerBindsAreRefusedToClientsBoundOrNot) {
  // An existing resource, so a refusal below can come only from the name and not from a missing
  // target.
  const auto r = Graph({{}})[0].Uint64();
  const std::vector<std::string> reserved = {"sys/controller/", "sys/controller/runner", "sys/controller/a/b",
                                             "system/notify/background_subscription"};
  for (const std::string& name : reserved) {
    for (const bool set : {true, false}) {
      SCOPED_TRACE(name + (set ? " set" : " delete"));
      // The trailing NameGet is a probe: if the stream survived the refusal, it would add a third
      // answer.
      auto t = Talk(*tcp_, {Open("t"), set ? NameSet(r, name) : NameDelete(name), NameGet(name)});
      ASSERT_EQ(t.answers.size(), 2u) << "the refusal ends the stream";
      EXPECT_EQ(t.answers[1].error().code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(t.answers[1].error().message(), "resource name \"" + name + "\" is reserved for the server");
      EXPECT_EQ(t.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    }
  }
  // Near misses that must stay allowed. "sys/controllers" lacks the slash that ends the reserved
  // prefix, and the trailing 2 makes the other name differ from the one reserved in full.
  auto t = Talk(*tcp_, {Open("t"), NameSet(r, "sys/controllers"), NameSet(r, "system/notify/background_subscription2"),
                        NameGet("system/notify/background_subscription"), Commit()});
  ASSERT_EQ(t.answers.size(), 5u);
  for (const auto& m : t.answers) EXPECT_FALSE(m.has_error()) << m.error().message();
  EXPECT_NE(t.answers[3].resource_name_get().resource_id(), 0u) << "reading a reserved name stays open";
}

TEST_F(NamesTest, TheServersOwnBindingsStillHoldAcrossARestart) {
  const model::ControllerType type("runner");
  // Creating the controller binds "sys/controller/runner" from inside the server, where the
  // refusal for clients does not apply; the lookup below relies on it.
  Build([&](interfaces::itx::Tx& tx) { ASSERT_TRUE(tx.CreateController(type).has_value()); });
  auto before = Talk(*inproc_, {Open("t", false), NameGet("sys/controller/runner"),
                                NameGet("system/notify/background_subscription")});
  ASSERT_EQ(before.answers.size(), 3u);
  EXPECT_FALSE(before.answers[1].has_error()) << before.answers[1].error().message();
  EXPECT_FALSE(before.answers[2].has_error()) << before.answers[2].error().message();

  ASSERT_NO_FATAL_FAILURE(RestartCore());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto after = Talk(*inproc_, {Open("t", false), NameGet("sys/controller/runner"),
                               NameGet("system/notify/background_subscription")});
  ASSERT_EQ(after.answers.size(), 3u);
  // Comparing identifiers, not mere presence, catches a restart that creates a new resource and
  // binds the old name to it.
  EXPECT_EQ(after.answers[1].resource_name_get().resource_id(), before.answers[1].resource_name_get().resource_id());
  EXPECT_EQ(after.answers[2].resource_name_get().resource_id(), before.answers[2].resource_name_get().resource_id())
      << "the cleanup found its subscription again";
}

TEST_F(NamesTest, TreeWalksEveryPathAndTreeSizeCountsEachResourceOnce) {
  struct Case {
    std::string name;
    std::vector<std::vector<int>> edges;
    std::optional<uint32_t> max_depth;
    std::vector<int> want;  // nodes in answer order
  };
  // In two stacked diamonds node 3 is the bottom of the first and the top of the second. It is
  // reached through 1 and again through 2, and its whole subtree 3, 4, 6, 5, 6 is answered each
  // time: 13 messages for 7 resources.
  const std::vector<Case> cases = {
      {"chain", Chain(4), std::nullopt, {0, 1, 2, 3}},
      {"two fields to one resource", {{1, 1}, {}}, std::nullopt, {0, 1, 1}},
      {"diamond, pre-order", {{1, 2}, {3}, {3}, {}}, std::nullopt, {0, 1, 3, 2, 3}},
      {"depth 0 answers the root alone", {{1, 2}, {3}, {3}, {}}, 0, {0}},
      {"depth 1 stops below the root's fields", {{1, 2}, {3}, {3}, {}}, 1, {0, 1, 2}},
      {"two diamonds", Diamonds(2), std::nullopt, {0, 1, 3, 4, 6, 5, 6, 2, 3, 4, 6, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ids = Graph(c.edges);
    // Open is request 0, the tree request 1 and the size request 2, hence the 1 given to TreeIDs.
    auto t = Talk(*tcp_, {Open("t", false), Tree(ids[0].Uint64(), c.max_depth), TreeSize(ids[0].Uint64())});
    ASSERT_TRUE(t.status.ok()) << t.status.error_message();
    std::vector<uint64_t> want;
    for (int n : c.want) want.push_back(ids[n].Uint64());
    EXPECT_EQ(TreeIDs(t.answers, 1), want);
    // Open's answer holds index 0, so the last of want.size() tree items sits at index
    // want.size().
    EXPECT_TRUE(t.answers[want.size()].multi_message().is_last());

    // The unpruned count: the distinct resources of the full tree answer and
    // the sum of their messages' encoded sizes.
    auto full = Talk(*tcp_, {Open("t", false), Tree(ids[0].Uint64())});
    std::map<uint64_t, size_t> distinct;
    for (size_t i = 1; i < full.answers.size(); ++i) {
      const auto& res = full.answers[i].resource_tree().resource();
      // Keyed by identifier, so a repeated resource overwrites its own entry: the diamond's five
      // messages leave four.
      distinct[res.id()] = res.ByteSizeLong();
    }
    uint64_t size = 0;
    for (const auto& [id, n] : distinct) size += n;
    const auto& got = t.answers.back().resource_tree_size();
    EXPECT_EQ(got.resource_count(), distinct.size());
    EXPECT_EQ(got.size(), size);
  }
}

TEST_F(NamesTest, TreeOfAMissingRootIsOneNotFoundMessageAndKeepsTheTransaction) {
  // The commit comes last to show that two NOT_FOUND answers leave the transaction usable.
  auto t = Talk(*inproc_, {Open("t"), Tree(kRootBit | 999999), TreeSize(kRootBit | 999999), Commit()});
  ASSERT_EQ(t.answers.size(), 4u);
  EXPECT_EQ(t.answers[1].error().code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(t.answers[1].multi_message().id(), 1u);
  EXPECT_TRUE(t.answers[1].multi_message().is_last());
  EXPECT_FALSE(t.answers[1].has_resource_tree()) << "an error item carries no response";
  EXPECT_EQ(t.answers[2].error().code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(t.answers[3].tx_commit().success());
}

TEST_F(NamesTest, TreeSizeOverThirtyStackedDiamondsAnswersAtOnce) {
  // Each diamond adds two sides and a bottom to the node above it, so 30 of them make 3 * 30 + 1 =
  // 91 resources. A count that followed every path would not end in useful time; it has to visit
  // each resource once.
  const auto ids = Graph(Diamonds(30));
  auto t = Talk(*tcp_, {Open("t", false), TreeSize(ids[0].Uint64())});
  ASSERT_EQ(t.answers.size(), 2u);
  EXPECT_EQ(t.answers[1].resource_tree_size().resource_count(), 91u) << "2^30 paths, 91 resources";
}

TEST_F(NamesTest, ListingsNumberTheirItemsAndEndWithTheirFirstError) {
  Build([&](interfaces::itx::Tx& tx) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.CreateRoot(model::ResourceType("test/listed", "1")).has_value());
  });
  // Answer 0 is Open's, 1 the empty listing, 2 to 4 the three roots and 5 the error. No request in
  // this stream created kLocalBit | 7, so its translation fails before anything is listed.
  auto t = Talk(*tcp_, {Open("t"), List("test/none"), List("test/listed"), List("test/listed", kLocalBit | 7)});
  ASSERT_EQ(t.answers.size(), 6u);
  EXPECT_TRUE(t.answers[1].multi_message().is_empty());
  EXPECT_TRUE(t.answers[1].multi_message().is_last());
  EXPECT_FALSE(t.answers[1].has_resource_list_by_type());
  std::set<uint64_t> listed;
  for (int i = 0; i < 3; ++i) {
    const auto& m = t.answers[2 + i];
    // Item numbers start at 1 again for each request, although the empty listing was answered
    // earlier on the same stream.
    EXPECT_EQ(m.multi_message().id(), uint32_t(i + 1));
    EXPECT_EQ(m.multi_message().is_last(), i == 2);
    EXPECT_FALSE(m.multi_message().is_empty());
    listed.insert(m.resource_list_by_type().resource().id());
  }
  // Order is not checked here; the set only shows that no root was listed twice.
  EXPECT_EQ(listed.size(), 3u);
  const auto& bad = t.answers[5];
  EXPECT_EQ(bad.error().code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad.error().message().rfind("iterator option 'after': ", 0), 0u) << bad.error().message();
  EXPECT_TRUE(bad.multi_message().is_last());
  EXPECT_FALSE(bad.has_resource_list_by_type());
  EXPECT_EQ(t.status.error_code(), grpc::StatusCode::INTERNAL) << "the transaction is discarded";
}

TEST_F(NamesTest, ListingsAfterALocalIdentifierResumeAfterItsResource) {
  auto t = Talk(*tcp_, {Open("t"), Root(kRootBit | kLocalBit | 1, "test/paged"), Root(kRootBit | kLocalBit | 2, "test/paged"),
                        Commit()});
  ASSERT_EQ(t.answers.size(), 4u);
  // Local identifier 3 belongs to the root just created, which comes after the two committed ones.
  // An empty answer shows that it was translated; a listing from the start would have returned
  // three roots.
  auto l = Talk(*tcp_, {Open("t"), Root(kRootBit | kLocalBit | 3, "test/paged"), List("test/paged", kLocalBit | kRootBit | 3)});
  ASSERT_EQ(l.answers.size(), 3u);
  EXPECT_TRUE(l.answers[2].multi_message().is_empty()) << "the newest resource is the last in the index";
  // Local identifiers end with their stream, so the first root is named by its persistent one. The
  // root made for the listing above was never committed, which leaves exactly one resource after
  // the first.
  auto all = Talk(*tcp_, {Open("t", false), List("test/paged", t.answers[1].resource_create_root().resource_id())});
  ASSERT_EQ(all.answers.size(), 2u);
  EXPECT_EQ(all.answers[1].resource_list_by_type().resource().id(), t.answers[2].resource_create_root().resource_id());
}

// A client that leaves after the first message of a long answer: the walk
// over 30 stacked diamonds (2^30 paths) would keep the worker for hours,
// and a listing's producer would wait for a reader forever.
TEST_F(NamesTest, AClientLeavingALongAnswerLeavesNoWalkAndNoProducer) {
  const auto ids = Graph(Diamonds(30));
  Build([&](interfaces::itx::Tx& tx) {
    // Forty roots against a single item read: the producer still has most of its listing ahead
    // when the client leaves.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(tx.CreateRoot(model::ResourceType("test/many", "1")).has_value());
  });
  // The client leaves while the worker still runs (after reading fast) and
  // while it waits for the client to read.
  const std::vector<std::pair<ClientMessage, int>> cases = {
      {Tree(ids[0].Uint64()), 3000}, {Tree(ids[0].Uint64()), 1}, {List("test/many"), 1}};
  for (const auto& [req, reads] : cases) {
    SCOPED_TRACE(txMethodName(req) + " after " + std::to_string(reads));
    {
      // The inner scope destroys the stream and its context before the wait below, so the client
      // holds nothing open by then.
      grpc::ClientContext ctx;
      auto stream = tcp_->Tx(&ctx);
      ClientMessage open = Open("t", false), first = req;
      // Open keeps the default number 0; the second request needs a number of its own.
      first.set_request_id(1);
      ASSERT_TRUE(stream->Write(open));
      ASSERT_TRUE(stream->Write(first));
      ServerMessage m;
      // Takes Open's answer, so that after the given number of further reads the last item's
      // number equals reads.
      ASSERT_TRUE(stream->Read(&m));
      for (int i = 0; i < reads; ++i) ASSERT_TRUE(stream->Read(&m));
      EXPECT_EQ(m.multi_message().id(), uint32_t(reads));
      ctx.TryCancel();
    }
    EXPECT_TRUE(WaitFor([&] { return srv_->RunningStreams() == 0; })) << "the stream goes on for nobody";
    EXPECT_EQ(ThreadCount(kListProducerThreadName), 0);
  }
}

// The messages the server wrote, counted as its pipeline sees them, and the
// calls that ended (an ended call's answer is closed).
class SentCounter final : public kxgrpc::CallInterceptor {
 public:
  grpc::Status Begin(kxgrpc::ServerCall&) override { return grpc::Status::OK; }
  // Runs on the server's threads while the test thread reads the count without a lock, hence the
  // atomic.
  void Sent(kxgrpc::ServerCall&) override { ++sent_; }
  void End(kxgrpc::ServerCall&, const grpc::Status&) override {
    {
      std::lock_guard l(mu_);
      ++ended_;
    }
    cv_.notify_all();
  }
  uint64_t Sent() const { return sent_; }
  bool WaitEnded(int calls) {
    std::unique_lock l(mu_);
    // The predicate is tested before the first sleep, so a call that ended earlier is not missed.
    // The result is false if 60 seconds pass first.
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return ended_ >= calls; });
  }

 private:
  std::atomic<uint64_t> sent_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;  // guarded by mu_
};

// A client that reads a long walk as fast as it comes and then leaves: the
// answer's writes complete at once, and a queue's thread that always has a
// completion to react to never reads its connections, so a walk that never
// paused saw the client's cancel only once the flow-control window (some
// 30,000 messages here) was spent, and the queue's other clients waited as
// long. The walk ends within a short slice of its work after the cancel.
TEST_F(NamesTest, AClientLeavingAFastReadWalkStopsItsWork) {
  // The server from SetUp runs without the counter, and interceptors are given at start, so it is
  // replaced by one that has it.
  StopServer();
  auto counter = std::make_shared<SentCounter>();
  ASSERT_NO_FATAL_FAILURE(StartServer({}, {kxgrpc::WithInterceptor(counter)}));
  const auto ids = Graph(Diamonds(30));
  uint64_t sentAtCancel = 0;
  {
    grpc::ClientContext ctx;
    auto stream = tcp_->Tx(&ctx);
    ClientMessage open = Open("t", false), tree = Tree(ids[0].Uint64());
    tree.set_request_id(1);
    ASSERT_TRUE(stream->Write(open));
    ASSERT_TRUE(stream->Write(tree));
    ServerMessage m;
    // 20,001 reads: Open's answer and then items 1 to 20,000.
    for (int i = 0; i <= 20000; ++i) ASSERT_TRUE(stream->Read(&m));
    ASSERT_EQ(m.multi_message().id(), 20000u);
    // Taken just before the cancel. It includes what the server wrote ahead of the client's reads,
    // so the difference below holds only what was sent from here on.
    sentAtCancel = counter->Sent();
    ctx.TryCancel();
  }
  // The count is final only once the call has ended; read earlier, it could pass while the walk
  // was still sending.
  ASSERT_TRUE(counter->WaitEnded(1)) << "the walk never ends";
  // The bound leaves room for messages sent before the cancel arrives, yet lies far below the
  // roughly 30,000 that a walk without pauses would send.
  EXPECT_LT(counter->Sent() - sentAtCancel, 5000u) << "the walk goes on for a client that has left";
}

}  // namespace
}  // namespace orvane::core::apiserver
