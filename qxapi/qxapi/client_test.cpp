/*
 * Runs the client against a scripted platform server and checks what callers see: identifiers,
 * error texts, retry counts and listing elements. The fixture starts the server over each of two
 * networks and connects one client to it. A test then opens a transaction, sends messages paired
 * with slots that receive the parsed answers, commits, and compares the commit error with what the
 * slots hold. Scripts decide per request what the server answers, so a test can drop, reorder or
 * refuse an answer. The last tests need no server: they dial an address where nothing listens, or
 * run the retry loops on prepared errors.
 */
#include "qxapi/qxapi/client.h"

#include <gtest/gtest.h>

#include <google/protobuf/duration.pb.h>
#include <atomic>

#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/test_support.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapiproto/testing/scripted_platform.h"
#include "util/kxgrpc/server.h"
#include "util/kxgrpc/status.h"
#include "util/kxlog/capture.h"
#include "util/kxtime/kxtime.h"

namespace orvane::qxapi {
namespace {

namespace pt = qxapiproto::testing;
using pt::ScriptStep;

// Upper bound for calls to an address where nothing listens, so a call that got stuck would fail
// the test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(20);

// The default script, with lease answers and a record of the last lease
// timeout seen.
class TestPlatform final : public pt::ScriptedPlatform {
 public:
  using pt::ScriptedPlatform::ScriptedPlatform;

  // The name in the request picks the answer: "short" gets a 3-byte lease ID, which the client
  // must reject because it demands 16 bytes, and other names get 16 bytes. The timeout is stored
  // before Finish, so a caller that has its answer can already read it.
  grpc::ServerUnaryReactor* LeaseResource(
      grpc::CallbackServerContext* ctx,
      const qxapiproto::api::LocksAPI::Lease::Create::Request* req,
      qxapiproto::api::LocksAPI::Lease::Create::Response* resp) override {
    lease_seconds = req->timeout().seconds();
    lease_nanos = req->timeout().nanos();
    resp->set_lease_id(req->name() == "short" ? "abc" : std::string(16, 'x'));
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }

  // Written on a server thread and read by the test, hence atomic. The value -1 means that no
  // lease request has arrived.
  std::atomic<int64_t> lease_seconds{-1};
  std::atomic<int32_t> lease_nanos{-1};
};

struct Network {
  std::string name;
  // A factory rather than a ready network, since some tests start several servers in a row and
  // each start needs its own.
  std::function<std::shared_ptr<kxnet::Network>()> make;
};
// A test's listed name and its failure report show the network by name,
// not as a dump of the object's bytes.
void PrintTo(const Network& n, std::ostream* os) { *os << n.name; }

ClientMessage CreateRoot() {
  ClientMessage m;
  m.mutable_resource_create_root()->mutable_type()->set_name("test");
  return m;
}

// The tests ask for id 404, which the default script answers with NOT_FOUND.
ClientMessage Get(uint64_t id) {
  ClientMessage m;
  m.mutable_resource_get()->set_resource_id(id);
  return m;
}

// The version tells the script how many elements to list: "3" yields resources 1, 2 and 3, while
// "0" yields a single message marked empty. The listing test adds "fail" for a listing that breaks
// off.
ClientMessage ListByType(const std::string& version) {
  ClientMessage m;
  m.mutable_resource_list_by_type()->mutable_resource_type()->set_name("t");
  m.mutable_resource_list_by_type()->mutable_resource_type()->set_version(version);
  return m;
}

ClientMessage CreateChild() {
  ClientMessage m;
  // Calling the mutable accessor is enough to select this request, even though no field of it is
  // filled in. The default script answers it with an Unavailable error.
  m.mutable_resource_create_child();
  return m;
}

// A slot for the answer to CreateRoot. The error is checked before the message, and a null message
// without an error becomes a default ResourceID rather than a crash.
std::shared_ptr<asyncResult<ResourceID>> IDSlot() {
  return std::make_shared<asyncResult<ResourceID>>(
      [](const ServerMessage* m, kxerr::Error err) -> kx::Result<ResourceID> {
        if (err) return kx::Err(err);
        if (m == nullptr) return ResourceID();
        return ResourceID(m->resource_create_root().resource_id());
      });
}

// A slot that reads a NOT_FOUND answer as a missing resource.
std::shared_ptr<asyncResult<bool>> GetSlot(bool notFoundIsNotFatal) {
  return std::make_shared<asyncResult<bool>>(
      [notFoundIsNotFatal](const ServerMessage*, kxerr::Error err) -> kx::Result<bool> {
        // The mapping has to happen before the error is returned, because the transaction goes on
        // after a NOT_FOUND only if the slot turned it into ErrResourceDoesNotExist. Without the
        // mapping the same answer fails the whole transaction.
        if (notFoundIsNotFatal)
          err = statusErr(err, {{grpc::StatusCode::NOT_FOUND, ErrResourceDoesNotExist}});
        if (err) return kx::Err(err);
        return true;
      });
}

using Listing = valueIterator<std::shared_ptr<const ServerMessage>>;

// Holds one server and one client per test. The members are declared in order of dependence, so
// destruction runs backwards: the client first, then the server, then the platform that the server
// points to.
class ClientTest : public ::testing::TestWithParam<Network> {
 protected:
  // Call it inside ASSERT_NO_FATAL_FAILURE: a failed ASSERT in here only leaves this method, and
  // the test would go on without a client. It may be called again in the same test once TearDown
  // has run.
  void Serve(pt::Script script = pt::DefaultScript) {
    impl_ = std::make_unique<TestPlatform>(std::move(script));
    // The server gets only a raw pointer to the platform, so impl_ has to live at least as long as
    // srv_.
    srv_ = kxgrpc::NewServer(kxlog::Nop(), GetParam().make(),
                             {kxgrpc::Options{{qxapiproto::WithPlatformServer(impl_.get())}}});
    // An error converts to true, so a false value here and in the checks below means success.
    ASSERT_FALSE(srv_->Start());
    Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = "client-test";
    auto qx = ConnectDialer(logger_, cfg, srv_->Dialer());
    ASSERT_TRUE(qx.has_value()) << qx.error().Text();
    qx_ = std::move(*qx);
  }

  // The client is dropped before the server stops, so that it holds no streams on a server that is
  // shutting down. Some tests also call this by hand between cases. A second call then finds both
  // pointers empty and does nothing.
  void TearDown() override {
    qx_.reset();
    if (srv_) {
      srv_->Stop({});
      EXPECT_FALSE(srv_->Wait(kxctx::Context::Background()));
      // A stopped server is kept: freeing it while gRPC's callback thread
      // still finishes its last stream aborts the process.
      static auto* stopped = new std::vector<
          std::pair<std::shared_ptr<kxgrpc::Server>, std::unique_ptr<TestPlatform>>>;
      // The platform is kept together with its server, which still points to it. The vector is
      // allocated with new and not freed, so no destructor touches the servers at process exit
      // either.
      stopped->emplace_back(std::move(srv_), std::move(impl_));
    }
  }

  // Returns null, with a test failure recorded, if the transaction cannot be created. A context
  // with a deadline limits the whole life of the transaction, not just its opening.
  std::unique_ptr<Tx> Open(const kxctx::Context& ctx = kxctx::Context::Background()) {
    auto tx = qx_->NewTx(ctx, {.name = "test", .writable = true});
    EXPECT_TRUE(tx.has_value());
    return tx ? std::move(*tx) : nullptr;
  }

  // Must stay above logger_, which is initialised from it.
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> capture_ = kxlog::NewCaptureLogger();
  kxlog::Logger logger_ = capture_.first;
  std::unique_ptr<TestPlatform> impl_;
  std::shared_ptr<kxgrpc::Server> srv_;
  std::unique_ptr<Qx> qx_;
};

TEST_P(ClientTest, PipelinedTransactionsOfAnySizeCommit) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  for (int n : {1, 10, 100, 1000}) {
    SCOPED_TRACE(n);
    auto tx = Open();
    std::vector<std::shared_ptr<asyncResult<ResourceID>>> slots;
    for (int i = 0; i < n; ++i) {
      slots.push_back(IDSlot());
      // The whole batch is sent before any slot is waited for, so at n = 1000 the client has to
      // keep many unanswered requests in order.
      tx->sendWithSettable(CreateRoot(), slots.back());
    }
    EXPECT_FALSE(tx->Commit());
    // Discarding after a successful commit has no effect, and the transaction number can still be
    // read afterwards.
    tx->Discard();
    // The default script numbers transactions 7. The fallback 0 makes a missing number fail the
    // comparison.
    EXPECT_EQ(tx->ID().value_or(0), 7u);
    for (int i = 0; i < n; ++i) {
      auto id = slots[i]->wait();
      ASSERT_TRUE(id) << id.error().Text();
      // The top bit marks a root resource and the low bits follow the order of creation. For i = 9
      // the tenth slot must hold 2^63 + 10, which also shows that answers reached the right slots.
      EXPECT_EQ(id->Uint64(), (1ull << 63) | static_cast<uint64_t>(i + 1));
    }
  }
}

TEST_P(ClientTest, LocalIdentifiersAreHandedOutAtOnceInCreationOrder) {
  // Nothing is answered until the commit: the identifiers cannot wait for it.
  ASSERT_NO_FATAL_FAILURE(Serve());
  auto tx1 = Open();
  auto tx2 = Open();
  // Transactions of one client draw their local numbers from a shared counter, so two opened back
  // to back are neighbours.
  EXPECT_EQ(tx2->LocalID().Local(), tx1->LocalID().Local() + 1);
  EXPECT_EQ(tx1->setAsyncRecord(false, IDSlot()).Uint64(), resourceIDLocalMask | 1);
  // The root flag only adds a bit. Root and other records share one counter per transaction, which
  // is why this one gets 2 and the next gets 3.
  EXPECT_EQ(tx1->setAsyncRecord(true, IDSlot()).Uint64(),
            resourceIDRootMask | resourceIDLocalMask | 2);
  EXPECT_EQ(tx1->setAsyncRecord(false, IDSlot()).Uint64(), resourceIDLocalMask | 3);
  EXPECT_NE(tx1->localRecord(ResourceID(resourceIDLocalMask | 3)), nullptr);
  // Number 4 has not been handed out yet, so the lookup gives null instead of creating a record.
  EXPECT_EQ(tx1->localRecord(ResourceID(resourceIDLocalMask | 4)), nullptr);
  tx1->Discard();
  tx2->Discard();
}

TEST_P(ClientTest, SendingAfterCommitOrDiscardIsAProgrammingError) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  auto committed = Open();
  EXPECT_FALSE(committed->Commit());
  committed->Discard();  // nothing after a commit
  EXPECT_EQ(testing::FaultText([&] { committed->sendWithSettable(CreateRoot(), nullptr); }),
            "send was called after discard or commit");
  auto discarded = Open();
  discarded->Discard();
  // Commit has to send a message as well, so after a discard it faults with the same text as a
  // plain send.
  EXPECT_EQ(testing::FaultText([&] { (void)discarded->Commit(); }),
            "send was called after discard or commit");
}

TEST_P(ClientTest, NotFoundGoesOnOnlyWhenTheSlotMakesItNotFatal) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  {
    auto tx = Open();
    auto slot = GetSlot(true);
    tx->sendWithSettable(Get(404), slot);
    auto after = IDSlot();
    tx->sendWithSettable(CreateRoot(), after);
    // The caller still sees the mapped error in the slot, but the create sent after it is answered
    // and the commit succeeds.
    EXPECT_TRUE(kxerr::Is(testing::ErrOf(slot->wait()), ErrResourceDoesNotExist));
    EXPECT_FALSE(testing::ErrOf(after->wait()));
    EXPECT_FALSE(tx->Commit());
  }
  {
    auto tx = Open();
    auto slot = GetSlot(false);
    tx->sendWithSettable(Get(404), slot);
    auto after = IDSlot();
    tx->sendWithSettable(CreateRoot(), after);
    // The open takes request 0, so the first message sent by a test is request 1, and that is the
    // number quoted in the error.
    kxerr::Error err = tx->Commit();
    EXPECT_EQ(
        err.Text(),
        "cannot process a response '1': rpc error: code = NotFound desc = resource does not exist");
    // The create was valid in itself, but it follows the failed request, so its slot gets the
    // transaction's error.
    EXPECT_EQ(testing::ErrOf(after->wait()).Text(), err.Text());
  }
}

TEST_P(ClientTest, CriticalAnswerFailsTheTransactionNotTheProcess) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  auto tx = Open();
  // Sent without a slot, so the error can only surface through the commit and through later slots.
  tx->sendWithSettable(CreateChild(), nullptr);
  auto later = IDSlot();
  tx->sendWithSettable(CreateRoot(), later);
  kxerr::Error err = tx->Commit();
  EXPECT_EQ(err.Text(),
            "failed to read response '1' from platform: received error status in response '1': "
            "rpc error: code = Unavailable desc = child resources API is deprecated");
  // Although Commit returned it, this is not a conflict, and a retry loop must not count it as
  // one.
  EXPECT_FALSE(kxerr::Is(err, ErrCommitConflict));
  EXPECT_EQ(testing::ErrOf(later->wait()).Text(), err.Text());
  // The handle stays usable.
  auto next = Open();
  EXPECT_FALSE(next->Commit());
}

// Scripts that break the stream's rules at request 1 or 2.
struct BrokenCase {
  std::string name;
  pt::Script script;
  std::string want;
};

TEST_P(ClientTest, BrokenStreamsFailTheTransactionWithTheReadError) {
  const std::vector<BrokenCase> cases = {
      {"answer out of order",
       [](const ClientMessage& m) {
         auto step = pt::DefaultScript(m);
         // Requests 0 and 1 are answered properly. The answer to request 2 then claims to be
         // number 3, so the client stops at the first number that does not match.
         if (m.request_id() == 2) step.answers[0].set_request_id(3);
         return step;
       },
       "failed to read response '2' from platform: received request id is not in order: got '3' "
       "instead of '2'"},
      {"missing answer",
       [](const ClientMessage& m) {
         // An empty step sends nothing and leaves the stream open. The gap shows only when the
         // answer to request 2 arrives while the client still expects 1.
         if (m.request_id() == 1) return ScriptStep{};
         return pt::DefaultScript(m);
       },
       "failed to read response '1' from platform: received request id is not in order: got '2' "
       "instead of '1'"},
      {"stream closed mid-transaction",
       [](const ClientMessage& m) {
         // No answers, but a final status: the server ends the stream normally, and the client
         // reports that as EOF.
         if (m.request_id() == 1) return ScriptStep{{}, grpc::Status::OK};
         return pt::DefaultScript(m);
       },
       "failed to read response '1' from platform: stream was closed (client): EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Serve(c.script));
    auto tx = Open();
    std::vector<std::shared_ptr<asyncResult<ResourceID>>> slots;
    for (int i = 0; i < 3; ++i) {
      slots.push_back(IDSlot());
      tx->sendWithSettable(CreateRoot(), slots.back());
    }
    kxerr::Error err = tx->Commit();
    EXPECT_EQ(err.Text(), c.want);
    // The last slot belongs to request 3, which comes after the break in each case, so it must
    // carry the same error as the commit.
    EXPECT_EQ(testing::ErrOf(slots[2]->wait()).Text(), c.want);
    // The open was answered before the stream broke, so the number stays known in a failed
    // transaction.
    EXPECT_EQ(tx->ID().value_or(0), 7u);
    // Shuts down this case's client and server so that Serve can start afresh in the next round.
    // After the last round the framework's own TearDown has nothing left to do.
    TearDown();
    srv_.reset();
  }
}

TEST_P(ClientTest, DeadlineIsRetryableOnlyBeforeTheCommitWasSent) {
  for (bool atCommit : {false, true}) {
    SCOPED_TRACE(atCommit);
    ASSERT_NO_FATAL_FAILURE(Serve([atCommit](const ClientMessage& m) {
      // The answer that never comes.
      if (atCommit ? m.has_tx_commit() : m.request_id() == 1) return ScriptStep{};
      return pt::DefaultScript(m);
    }));
    auto [ctx, cancel] =
        kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::milliseconds(300));
    auto tx = Open(ctx);
    auto slot = IDSlot();
    tx->sendWithSettable(CreateRoot(), slot);
    if (!atCommit) {
      // Waiting here lets the deadline pass before Commit is called, so it is certain that no
      // commit was sent.
      kxerr::Error err = testing::ErrOf(slot->wait());
      EXPECT_TRUE(kxerr::Is(err, ErrRetryable)) << err.Text();
      EXPECT_TRUE(kxerr::Is(err, kxctx::DeadlineExceeded)) << err.Text();
    }
    kxerr::Error err = tx->Commit();
    EXPECT_TRUE(err);
    // Once the commit is on its way its outcome is unknown, and repeating the transaction could
    // apply its changes twice. Before that, nothing was committed and a retry is harmless.
    EXPECT_EQ(kxerr::Is(err, ErrRetryable), !atCommit) << err.Text();
    EXPECT_NE(err.Text().find("stream was closed: rpc error: code = DeadlineExceeded"),
              std::string::npos)
        << err.Text();
    cancel();
    TearDown();
    srv_.reset();
  }
}

TEST_P(ClientTest, RefusedOpenIsTheTransactionsError) {
  // The core answers the open with an error and ends the stream: the caller
  // hears it from the open, not as a transaction numbered 0.
  ASSERT_NO_FATAL_FAILURE(Serve([](const ClientMessage& m) {
    if (!m.has_tx_open()) return pt::DefaultScript(m);
    ServerMessage refused;
    // The refusal must echo the request id, or the client would report an answer out of order
    // instead of the refusal.
    refused.set_request_id(m.request_id());
    refused.mutable_error()->set_code(grpc::StatusCode::PERMISSION_DENIED);
    refused.mutable_error()->set_message("no transactions for you");
    // The stream itself ends with OK, so the PermissionDenied checked below can only come from the
    // answer.
    return ScriptStep{{refused}, grpc::Status::OK};
  }));
  auto opened = OpenTransaction(kxctx::Context::Background(), *qx_, "refused", true);
  ASSERT_FALSE(opened);  // no transaction and no number
  const kxerr::Error err = opened.error();
  EXPECT_EQ(err.Text(),
            "cannot open tx \"refused\": failed to open transaction: failed to read response '0' "
            "from platform: "
            "received error status in response '0': rpc error: code = PermissionDenied desc = no "
            "transactions for you");
  // The status code must survive the layers of text wrapped around it, since callers decide by
  // code and not by wording.
  EXPECT_EQ(kxgrpc::Code(err), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_FALSE(kxerr::Is(err, ErrRetryable)) << "the core said no: asking again changes nothing";
}

TEST_P(ClientTest, ListingsHandOverOneElementPerMessage) {
  ASSERT_NO_FATAL_FAILURE(Serve([](const ClientMessage& m) {
    if (m.has_resource_list_by_type() &&
        m.resource_list_by_type().resource_type().version() == "fail") {
      auto step = pt::DefaultScript(ListByType("2"));
      // The answers were built for a message without this request's id, so each is stamped with
      // the real one. Otherwise the client would reject them as out of order.
      for (auto& a : step.answers) a.set_request_id(m.request_id());
      step.answers[1] = pt::ErrorAnswer(m.request_id(), grpc::StatusCode::NOT_FOUND, "gone");
      // ErrorAnswer replaced the whole second message, so its place in the listing is set again:
      // element 2, and the last one, which ends the listing there.
      step.answers[1].mutable_multi_message()->set_id(2);
      step.answers[1].mutable_multi_message()->set_is_last(true);
      return step;
    }
    return pt::DefaultScript(m);
  }));
  // Turns a listing into short words for comparison. Null is tested first, because a listing whose
  // answer never came hands over an element without a message.
  auto read = [](Listing& it) {
    std::vector<std::string> got;
    for (; it.Valid(); it.Next()) {
      const auto& m = it.Value();
      if (!m) {
        got.push_back("none");
      } else if (m->has_error()) {
        got.push_back("error");
      } else if (m->multi_message().is_empty()) {
        got.push_back("empty");
      } else {
        got.push_back(std::to_string(m->resource_list_by_type().resource().id()));
      }
    }
    return got;
  };
  {
    auto tx = Open();
    // With noParsing the iterator hands over raw messages, so empty, error and missing elements
    // reach the reader as they are.
    auto none = std::make_shared<Listing>(noParsing);
    auto three = std::make_shared<Listing>(noParsing);
    tx->sendWithSettable(ListByType("0"), none);
    tx->sendWithSettable(ListByType("3"), three);
    EXPECT_EQ(read(*none), std::vector<std::string>{"empty"});
    EXPECT_EQ(read(*three), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_FALSE(tx->Commit());
  }
  {
    // The failing message is an element too; the failure ends the transaction
    // and the listings after it get one element for their missing answer.
    auto tx = Open();
    auto failing = std::make_shared<Listing>(noParsing);
    auto after = std::make_shared<Listing>(noParsing);
    tx->sendWithSettable(ListByType("fail"), failing);
    tx->sendWithSettable(ListByType("3"), after);
    EXPECT_EQ(read(*failing), (std::vector<std::string>{"1", "error"}));
    EXPECT_EQ(read(*after), std::vector<std::string>{"none"});
    EXPECT_EQ(tx->Commit().Text(),
              "cannot process a response '1': rpc error: code = NotFound desc = gone");
  }
  {
    auto tx = Open();
    auto three = std::make_shared<Listing>(noParsing);
    tx->sendWithSettable(ListByType("3"), three);
    ASSERT_TRUE(three->Valid());
    // Closing after the first element abandons the other two. The commit that follows must not get
    // stuck on elements that nobody reads.
    three->Close();
    EXPECT_FALSE(tx->Commit());
  }
}

TEST_P(ClientTest, CommitConflictIsRetriedByTheRunners) {
  std::atomic<int> commits{0};
  ASSERT_NO_FATAL_FAILURE(Serve([&commits](const ClientMessage& m) {
    auto step = pt::DefaultScript(m);
    // The first two commits are answered with success = false, which the client reports as a
    // conflict, and later ones succeed. The check for a commit comes first, so other messages do
    // not advance the counter.
    if (m.has_tx_commit() && commits.fetch_add(1) < 2)
      step.answers[0].mutable_tx_commit()->set_success(false);
    return step;
  }));
  int pauses = 0;
  // Counts the pauses instead of sleeping. The previous function is put back at the end so that
  // the hook does not leak into other tests.
  auto prev = detail::setPauseForTest([&pauses](std::chrono::nanoseconds) { ++pauses; });
  int runs = 0;
  kxerr::Error err = TryTx(kxctx::Context::Background(), *qx_, TryTxOpts{}, "retried",
                           [&runs](Tx& tx, uint64_t number, int attempt) -> kxerr::Error {
                             EXPECT_EQ(number, 7u);
                             // TryTx counts attempts from 1. The increment sits inside the check,
                             // so it also counts the runs: 1, 2, then 3 for the one that commits.
                             EXPECT_EQ(attempt, ++runs);
                             tx.sendWithSettable(CreateRoot(), nullptr);
                             return {};
                           });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(pauses, 2);

  // A plain conflict from Commit is ErrCommitConflict, which is retryable.
  commits = 0;
  auto tx = Open();
  kxerr::Error conflict = tx->Commit();
  EXPECT_TRUE(kxerr::Is(conflict, ErrCommitConflict));
  EXPECT_TRUE(kxerr::Is(conflict, ErrRetryable));

  commits = 0;
  pauses = 0;
  // This runner counts a conflict as a used attempt. Two retries allow three attempts, just enough
  // for two conflicts and a success.
  err = qx_->TxWithRetry(
      kxctx::Context::Background(), "with-retry", [](Tx&, int) { return kxerr::Error(); },
      ActionOpts{std::nullopt, RetryOpts{2, {}, 0}, false, false});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(pauses, 2);
  detail::setPauseForTest(prev);
}

TEST_P(ClientTest, TxWithRetryRepeatsOnlyRetryableAttempts) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  // Adds the retryable mark without changing the text, which still reads "flaky" in the expected
  // errors.
  const kxerr::Error retryable = kxerr::Mixin(kxerr::New("flaky"), ErrRetryable);
  struct Case {
    std::string name;
    // The number of retries after the first attempt, so limit 2 allows the attempts 0, 1 and 2.
    int limit;
    kxerr::Error outcome;  // of every run
    bool sync;
    int want_runs;
    // The runner pauses after each retryable failure, the last one included: limit 0 gives one run
    // and one pause. A permanent error gives no pause.
    int want_pauses;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one conflict with no retries", 0, ErrCommitConflict, false, 1, 1,
       "cannot run tx \"r\" with max retries '0': too many attempts\nlast error: attempt '0' "
       "failed: conflicted "
       "commit occurred"},
      {"retryable every time", 2, retryable, false, 3, 3,
       "cannot run tx \"r\" with max retries '2': too many attempts\nlast error: attempt '2' "
       "failed: flaky"},
      {"permanent", 2, kxerr::New("broken"), false, 1, 0,
       "cannot run tx \"r\" with max retries '2': attempt '0' failed: broken"},
      {"sync fails after the commit", 2, kxerr::Error(), true, 1, 0,
       "cannot run tx \"r\" with max retries '2': cannot sync: rpc error: code = Unimplemented "
       "desc = method TxSync "
       "not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pauses = 0;
    auto prev = detail::setPauseForTest([&pauses](std::chrono::nanoseconds) { ++pauses; });
    int runs = 0;
    kxerr::Error err = qx_->TxWithRetry(
        kxctx::Context::Background(), "r",
        [&](Tx&, int attempt) {
          // Attempts are counted from 0 here, unlike in TryTx.
          EXPECT_EQ(attempt, runs);
          ++runs;
          return c.outcome;
        },
        ActionOpts{std::nullopt, RetryOpts{c.limit, {}, 0}, false, c.sync});
    detail::setPauseForTest(prev);
    // In the sync case the action runs once although retries are left: its work is already
    // committed, so a failed sync must not repeat it.
    EXPECT_EQ(runs, c.want_runs);
    EXPECT_EQ(pauses, c.want_pauses);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST_P(ClientTest, ClosingTheClientEndsLiveTransactionsAndRefusesNewCalls) {
  ASSERT_NO_FATAL_FAILURE(Serve([](const ClientMessage& m) {
    // Request 1 gets no answer, so its slot is still waiting when the client closes.
    if (m.request_id() == 1) return ScriptStep{};
    return pt::DefaultScript(m);
  }));
  auto tx = Open();
  auto slot = IDSlot();
  tx->sendWithSettable(CreateRoot(), slot);
  // Reading the number waits for the answer to the open, so the close hits a transaction that is
  // really live.
  EXPECT_EQ(tx->ID().value_or(0), 7u);
  EXPECT_FALSE(qx_->Close());
  kxerr::Error err = testing::ErrOf(slot->wait());
  EXPECT_TRUE(kxerr::Is(err, kxctx::Canceled)) << err.Text();
  EXPECT_TRUE(tx->Commit());
  // Closing twice is allowed and reports no error.
  EXPECT_FALSE(qx_->Close());
  auto refused = qx_->NewTx(kxctx::Context::Background(), {.name = "late", .writable = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "cannot create tx grpc stream for opening tx \"late\": rpc error: code = Canceled desc "
            "= grpc: the "
            "client connection is closing");
  auto none = OpenTransaction(kxctx::Context::Background(), *qx_, "late", true);
  ASSERT_FALSE(none);
  // The same refusal as from NewTx, with the prefix that OpenTransaction puts in front of it.
  EXPECT_TRUE(none.error().Text().starts_with(
      "cannot open tx \"late\": failed to open transaction: cannot create"));
  EXPECT_TRUE(qx_->Ping(kxctx::Context::Background()));
}

TEST_P(ClientTest, UnaryCallsWrapTheirErrors) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const auto bg = kxctx::Context::Background();
  EXPECT_FALSE(qx_->Ping(bg));
  struct Case {
    std::string name;
    kxerr::Error err;
    std::string want;
  };
  // The calls run while the table is being built, from top to bottom, and the loop below only
  // compares the errors they returned.
  const std::vector<Case> cases = {
      {"Sync", qx_->Sync(bg, 9),
       "cannot sync: rpc error: code = Unimplemented desc = method TxSync not implemented"},
      {"Attach", qx_->SubscriptionAttachFilter(bg, 12, "f", 3),
       "cannot attach filter \"f\" to subscription 12: rpc error: code = Unimplemented desc = "
       "method "
       "SubscriptionAttachFilter not implemented"},
      {"Detach", qx_->SubscriptionDetachFilter(bg, 12, "f"),
       "cannot detach filter \"f\" from subscription 12: rpc error: code = Unimplemented desc = "
       "method "
       "SubscriptionDetachFilter not implemented"},
      {"ReleaseLease", qx_->ReleaseLease(bg, ResourceID(5), LeaseID()),
       "rpc error: code = Unimplemented desc = method ReleaseLease not implemented"},
      {"ListResourceTypes", qx_->ListResourceTypes(bg).error(),
       "rpc error: code = Unimplemented desc = method ListResourceTypes not implemented"},
      {"short lease id",
       qx_->LeaseResource(bg, ResourceID(5), std::chrono::seconds(1), "short").error(),
       "unexpected lease ID format in server response: lease ID must be 16 bytes long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.want);
  }
  auto lease = qx_->LeaseResource(bg, ResourceID(5), std::chrono::milliseconds(1500), "l");
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  EXPECT_EQ(impl_->lease_seconds, 1);
  // 1500 ms must arrive as 1 second plus 500000000 nanoseconds. The earlier lease call asked for
  // exactly 1 second, so the nanoseconds show that this is the later request.
  EXPECT_EQ(impl_->lease_nanos, 500000000);
}

// Port 0 lets the system choose a free port, so tests running side by side do not collide. The
// last argument makes the network's name part of the test name, so it may hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Networks, ClientTest,
                         ::testing::Values(Network{"TCP", [] { return kxnet::TCP("127.0.0.1:0"); }},
                                           Network{"InProcess",
                                                   [] { return kxnet::NamedInProc("qxapi"); }}),
                         [](const auto& info) { return info.param.name; });

TEST(ConnectTest, ConnectionEdgeCases) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  Config cfg;
  cfg.ClientName = "edge";
  cfg.Endpoint = "127.0.0.1:1";
  // A missing tracer is refused by Connect itself, before any call is made.
  auto noTracer = Connect(logger, cfg);
  ASSERT_FALSE(noTracer.has_value());
  EXPECT_EQ(noTracer.error().Text(), "don't forget to init tracer");

  cfg.Tracer = tracing::NewNop();
  auto first = Connect(logger, cfg);
  ASSERT_TRUE(first.has_value());
  // A second client in the same process finds the metrics already registered. That is only logged
  // and must not make Connect fail.
  auto second = Connect(logger, cfg);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(capture->WithMessage("metrics are already registered").empty());

  // Nothing listens there: the dial succeeds and the first call fails.
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), kWait);
  kxerr::Error err = (*first)->Ping(ctx);
  EXPECT_EQ(kxgrpc::Code(err), grpc::StatusCode::UNAVAILABLE) << err.Text();
  EXPECT_FALSE((*first)->Close());
  EXPECT_FALSE((*first)->Close());
  EXPECT_FALSE(capture->WithMessage("platform API connection is closed").empty());
  cancel();
}

TEST(ConnectTest, AnUnreachableCoreIsRetriedUntilTheAttemptsRunOut) {
  // Nothing listens: every attempt fails before its commit was sent, so it
  // is retried, and the open reports why.
  Config cfg;
  cfg.ClientName = "outage";
  cfg.Endpoint = "127.0.0.1:1";
  cfg.Tracer = tracing::NewNop();
  auto qx = Connect(kxlog::Nop(), cfg);
  ASSERT_TRUE(qx.has_value()) << qx.error().Text();
  int pauses = 0;
  auto restore = detail::setPauseForTest([&](std::chrono::nanoseconds) { ++pauses; });
  int actions = 0;
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), kWait);
  // Limit 2 means three attempts, the number quoted in the error text.
  kxerr::Error err = TryTx(ctx, **qx, TryTxOpts{RetryOpts{2, std::chrono::milliseconds(1), 0}},
                           "outage", [&](Tx&, uint64_t, int) {
                             ++actions;
                             return kxerr::Error();
                           });
  detail::setPauseForTest(restore);
  EXPECT_TRUE(err.Text().starts_with(
      "max attempts limit (3) reached: cannot open tx \"outage\": failed to open "
      "transaction: "))
      << err.Text();
  EXPECT_EQ(kxgrpc::Code(err), grpc::StatusCode::UNAVAILABLE) << err.Text();
  EXPECT_TRUE(kxerr::Is(err, ErrRetryable)) << err.Text();
  // A failed open counts as an attempt and is followed by a pause, the third and last one
  // included.
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(actions, 0) << "no work runs on a transaction that was never opened";
  EXPECT_FALSE((*qx)->Close());
  cancel();
}

// Scripted outcomes of the runners: one error per run, the last repeated.
struct RunnerCase {
  std::string name;
  int limit;
  int conflicts_limit;
  std::vector<kxerr::Error> outcomes;
  int want_runs;
  int want_pauses;
  std::string want;
};

TEST(RunnerTest, TryActionCountsAttemptsAndConflicts) {
  const kxerr::Error retryable = kxerr::Mixin(kxerr::New("flaky"), ErrRetryable);
  const kxerr::Error permanent = kxerr::New("broken");
  // In the first case three conflicts run first and use up no attempt. The retryable error,
  // repeated as the last outcome, then uses both attempts allowed by limit 1, which makes 5 runs
  // and 5 pauses.
  const std::vector<RunnerCase> cases = {
      {"conflicts do not use up attempts",
       1,
       0,
       {ErrCommitConflict, ErrCommitConflict, ErrCommitConflict, retryable},
       5,
       5,
       "max attempts limit (2) reached: flaky"},
      {"always conflicting",
       0,
       0,
       {ErrCommitConflict},
       100,
       100,
       "conflicts limit (100) reached: conflicted commit occurred"},
      {"own conflicts limit",
       5,
       3,
       {ErrCommitConflict},
       3,
       3,
       "conflicts limit (3) reached: conflicted commit occurred"},
      {"permanent at once", 3, 0, {permanent}, 1, 0, "broken"},
      {"success after retries", 3, 0, {retryable, retryable, kxerr::Error()}, 3, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pauses = 0;
    auto prev = detail::setPauseForTest([&pauses](std::chrono::nanoseconds) { ++pauses; });
    int runs = 0;
    kxerr::Error err = TryAction(
        kxctx::Context::Background(), TryActionOpts{RetryOpts{c.limit, {}, 0}, c.conflicts_limit},
        [&](const kxctx::Context&, int attempt) {
          // The number passed to the action rises with each run, conflicts included, even though
          // conflicts do not count towards the attempts limit.
          EXPECT_EQ(attempt, runs + 1);
          // Clamps to the last outcome once the list is used up. Each case needs at least one
          // outcome, since size() - 1 would wrap around on an empty list.
          const auto& e = c.outcomes[std::min<size_t>(runs, c.outcomes.size() - 1)];
          ++runs;
          return e;
        });
    detail::setPauseForTest(prev);
    EXPECT_EQ(runs, c.want_runs);
    EXPECT_EQ(pauses, c.want_pauses);
    EXPECT_EQ(err ? std::string(err.Text()) : "", c.want);
  }
}

TEST(RunnerTest, ConflictBackoffGrowsToOneSecond) {
  // A fixed seed makes the jitter the same on each run.
  kxtime::testing::SeedJitterForTest(1);
  auto b = ConflictBackoff();
  auto first = b->Delay();
  // The bounds are 22 ms plus or minus 15 percent: 22 * 0.85 = 18.7 and 22 * 1.15 = 25.3.
  EXPECT_GE(first, std::chrono::microseconds(18700));
  EXPECT_LE(first, std::chrono::microseconds(25300));
  // Skips ahead until the growth has reached its ceiling. The bounds below are one second with the
  // same 15 percent of jitter.
  for (int i = 0; i < 60; ++i) (void)b->Delay();
  auto capped = b->Delay();
  EXPECT_GE(capped, std::chrono::milliseconds(850));
  EXPECT_LE(capped, std::chrono::milliseconds(1150));
}

}  // namespace
}  // namespace orvane::qxapi
