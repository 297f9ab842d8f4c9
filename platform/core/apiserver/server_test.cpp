/*
 * Exercises the API server over a real RocksDB store and core, mostly through transaction streams,
 * and checks answers, final call status, outcome counters and log records. Small builders make the
 * client messages; Talk or a hand-driven stream sends them, and answers are matched by position to
 * the requests. The fixture stacks database, core, API server and framework server in that order
 * and takes them down in reverse. Outcome counters are read as differences around a conversation,
 * so a test first takes a base, then talks, and in most cases waits for the server's streams to
 * end before comparing.
 */
#include "platform/core/apiserver/server.h"

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <thread>

#include "platform/core/apiserver/response.h"
#include "platform/core/apiserver/served.h"
#include "platform/core/apiserver/talk.h"
#include "platform/core/qx/qx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "util/kxgrpc/tracing_step.h"
#include "util/kxlog/capture.h"
#include "util/kxmonitoring/kxmonitoring.h"

namespace orvane::core::apiserver {
namespace {

using TAPI = api::TxAPI;
using RAPI = api::ResourceAPI;
using testing::Commit;
using testing::Root;
using testing::Served;
using testing::Talk;
using testing::Talked;

// Bits 63 and 62 of an identifier mark a root and a transaction-local identifier. The server's
// messages show the combinations: both bits with 1 print as RL:0x1, the local bit alone with 1 as
// NL:0x1, and a plain 5, with neither bit, as NG:0x5.
constexpr uint64_t kRootIDBit = uint64_t(1) << 63;
constexpr uint64_t kLocalIDBit = uint64_t(1) << 62;

// Request builders; numbers are given by Talk.
ClientMessage OpenTx(const std::string& name,
                     TAPI::Open::Request::WritableTx w = TAPI::Open::Request::WRITABLE) {
  ClientMessage m;
  m.mutable_tx_open()->set_name(name);
  m.mutable_tx_open()->set_writable(w);
  return m;
}
// The message has no fields to set, so the mutable accessor is called for its effect alone: it
// marks the discard as present in the request.
ClientMessage Discard() {
  ClientMessage m;
  m.mutable_tx_discard();
  return m;
}
void SetType(::Velmorin::QX::Base::ResourceType* t, const std::string& name,
             const std::string& version = "1") {
  t->set_name(name);
  t->set_version(version);
}
// The keys are given out of order and with a space on purpose: a read of the resource must show
// them sorted and compact, as {"a":2,"b":1}.
ClientMessage Struct(uint64_t id, const std::string& type = "test/struct") {
  ClientMessage m;
  m.mutable_resource_create_struct()->set_id(id);
  SetType(m.mutable_resource_create_struct()->mutable_type(), type);
  m.mutable_resource_create_struct()->set_data("{\"b\":1, \"a\":2}");
  return m;
}
// With errorIfExists a second value of equal type and data is refused as already existing; the
// resource table relies on this by creating the same value under local identifiers 2 and 3.
ClientMessage Value(uint64_t id, const std::string& data, bool errorIfExists = false) {
  ClientMessage m;
  auto* v = m.mutable_resource_create_value();
  v->set_id(id);
  SetType(v->mutable_type(), "test/value");
  v->set_data(data);
  v->set_error_if_exists(errorIfExists);
  return m;
}
ClientMessage Get(uint64_t id, bool loadFields = false) {
  ClientMessage m;
  m.mutable_resource_get()->set_resource_id(id);
  m.mutable_resource_get()->set_load_fields(loadFields);
  return m;
}
ClientMessage Exists(uint64_t id) {
  ClientMessage m;
  m.mutable_resource_exists()->set_resource_id(id);
  return m;
}
ClientMessage Remove(uint64_t id) {
  ClientMessage m;
  m.mutable_resource_remove()->set_id(id);
  return m;
}
ClientMessage LockInputs(uint64_t id) {
  ClientMessage m;
  m.mutable_resource_lock_inputs()->set_resource_id(id);
  return m;
}
ClientMessage SetError(uint64_t id, uint64_t errorID) {
  ClientMessage m;
  m.mutable_resource_set_error()->set_resource_id(id);
  m.mutable_resource_set_error()->set_error_resource_id(errorID);
  return m;
}
// Works on a message made by Root, since it writes the type of a root creation whatever the
// message held before. The message is taken by value, so the caller's copy stays unchanged.
ClientMessage Typed(ClientMessage m, const std::string& name, const std::string& version) {
  SetType(m.mutable_resource_create_root()->mutable_type(), name, version);
  return m;
}
// For streams driven by hand and for conversations whose numbers are themselves under test, where
// Talk must not number the requests.
ClientMessage Numbered(ClientMessage m, uint32_t id) {
  m.set_request_id(id);
  return m;
}

// Reads one series out of the exposition text of the process. The key ends with the closing brace
// and a blank, so the number starts right behind it and stod stops at the line's end. A series not
// yet present counts as 0, as an outcome may not have occurred in this process.
double TxCount(const std::string& outcome) {
  const std::string text = kxmonitoring::ExpositionText();
  const std::string key = "qxapi_number_user_tx_total{success=\"" + outcome + "\"} ";
  const size_t p = text.find(key);
  return p == std::string::npos ? 0 : std::stod(text.substr(p + key.size()));
}

// The outcomes counted since it was made.
class TxCounts {
 public:
  // Takes the base for each outcome at once. The counters belong to the process and keep growing
  // from test to test, so an object must be made before the streams it measures, and after any
  // setup transaction that should not count.
  TxCounts() {
    for (const char* o : kOutcomes) base_[o] = TxCount(o);
  }
  // Leaves out outcomes that did not move, so comparing with a whole map also proves that nothing
  // else was counted. With a base of 4 for "true" and 1 for "conflict", and 5 and 1 now, the
  // result is just {"true": 1}.
  std::map<std::string, double> Delta() const {
    std::map<std::string, double> d;
    for (const char* o : kOutcomes) {
      if (double v = TxCount(o) - base_.at(o); v != 0) d[o] = v;
    }
    return d;
  }

 private:
  // An outcome missing from this list would go unnoticed by Delta, whatever the server counts
  // under it.
  static constexpr const char* kOutcomes[] = {"true", "conflict", "error", "discarded",
                                              "client_gone"};
  std::map<std::string, double> base_;
};

// Gives each test a fresh database, core and API server, with one client on the in-process channel
// and one over loopback TCP, both reaching the same server. Further servers started by a test
// share the core, and so the data, but need clients of their own.
class ApiServerTest : public ::testing::Test {
 protected:
  // Built from the bottom up, since each layer holds on to the one before. A failed assertion
  // leaves the later members null and skips the test body, but TearDown still runs.
  void SetUp() override {
    auto d = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    auto q = qx::NewQx(kxctx::Context::Background(), *db_, {});
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    core_ = std::move(*q);
    // Both clients below are tied to this first server. A later StartServer changes what
    // grpc_.back() and ports_.back() name, but neither srv_ nor these clients.
    srv_ = StartServer({.tx_msg_buffer_size = 5, .compression = "gzip"});
    inproc_ = qxapiproto::NewPlatformClient(grpc_.back()->InProcessChannel({}));
    tcp_ = qxapiproto::NewPlatformClient(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(ports_.back()), grpc::InsecureChannelCredentials()));
  }
  // The order matters. The framework servers stop first, which also makes the API servers end
  // their streams; only when no stream runs are the framework servers destroyed, then the API
  // servers they hold by plain pointer, then the core those use, and the database last. The null
  // checks serve a SetUp that stopped halfway.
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
  Server* StartServer(Options opts, kxlog::Logger logger = kxlog::Nop(),
                      std::vector<kxgrpc::ServerOption> grpcOpts = {}) {
    // The fixture owns the server. Growing the vector moves the owning pointers and not the
    // servers, so pointers returned earlier stay valid until TearDown.
    servers_.push_back(std::make_unique<Server>(std::move(logger), core_.get(), std::move(opts)));
    int port = 0;
    grpc_.push_back(Served::Start(servers_.back().get(), &port, std::move(grpcOpts)));
    ports_.push_back(port);
    return servers_.back().get();
  }

  // Creates and commits a root; its persistent identifier.
  uint64_t CommittedRoot() {
    // Three requests give three answers: open at 0, root at 1, commit at 2, hence answers[1] for
    // the identifier. The checks are EXPECT because a fatal gtest assertion cannot be used in a
    // function that returns a value, so the return line guards the index itself and yields 0 when
    // an answer is lacking.
    auto t = Talk(*inproc_, {OpenTx("setup"), Root(kRootIDBit | kLocalIDBit | 1), Commit()});
    EXPECT_TRUE(t.status.ok()) << t.status.error_message();
    EXPECT_EQ(t.answers.size(), 3u);
    return t.answers.size() == 3 ? t.answers[1].resource_create_root().resource_id() : 0;
  }

  // Declared before the database, so that it is destroyed after it: the directory must outlast the
  // files open in it.
  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  std::unique_ptr<qx::Qx> core_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::unique_ptr<Served>> grpc_;
  std::vector<int> ports_;
  Server* srv_ = nullptr;
  std::unique_ptr<api::Platform::Stub> inproc_;
  std::unique_ptr<api::Platform::Stub> tcp_;
};

// Writes on the in-process channel and reads over TCP, so what is found on the second had to be
// committed and not merely held by the first stream. It also pins down which identifiers the
// answers carry: persistent ones, even where the request used a local one.
TEST_F(ApiServerTest, CommitThroughOneTransportIsReadThroughTheOther) {
  TxCounts counts;
  // Structural and value resources that nothing references are collected at
  // commit: they are read back inside their own transaction.
  auto w =
      Talk(*inproc_, {OpenTx("write"), Root(kRootIDBit | kLocalIDBit | 1), Struct(kLocalIDBit | 2),
                      Value(kLocalIDBit | 3, "{\"x\":1}"), Get(kLocalIDBit | 2),
                      Get(kLocalIDBit | 3), Get(kRootIDBit | kLocalIDBit | 1), Commit()});
  ASSERT_TRUE(w.status.ok()) << w.status.error_message();
  // Fatal, because the checks below index the answers up to 7.
  ASSERT_EQ(w.answers.size(), 8u);
  for (size_t i = 0; i < w.answers.size(); ++i) {
    EXPECT_EQ(w.answers[i].request_id(), i);
    EXPECT_FALSE(w.answers[i].has_error()) << i << ": " << w.answers[i].error().message();
  }
  EXPECT_TRUE(w.answers[0].tx_open().tx().is_valid());
  EXPECT_NE(w.answers[0].tx_open().tx().id(), 0u);
  const uint64_t root = w.answers[1].resource_create_root().resource_id();
  // Masking with both bits and comparing with one tests two things at once: the root bit is kept
  // and the local bit is gone. A root sent with bits 63 and 62 set must come back with bit 63
  // alone.
  EXPECT_EQ(root & (kRootIDBit | kLocalIDBit), kRootIDBit) << "a persistent root identifier";
  const uint64_t str = w.answers[2].resource_create_struct().resource_id();
  const uint64_t val = w.answers[3].resource_create_value().resource_id();
  EXPECT_EQ(str & kLocalIDBit, 0u);
  EXPECT_EQ(val & kLocalIDBit, 0u);
  EXPECT_EQ(w.answers[4].resource_get().resource().id(), str)
      << "answers carry persistent identifiers";
  EXPECT_EQ(w.answers[4].resource_get().resource().kind(), api::Resource::KIND_STRUCTURAL);
  EXPECT_EQ(w.answers[4].resource_get().resource().data(), "{\"a\":2,\"b\":1}")
      << "JSON is stored canonically";
  EXPECT_EQ(w.answers[5].resource_get().resource().kind(), api::Resource::KIND_VALUE);
  EXPECT_EQ(w.answers[6].resource_get().resource().id(), root);
  EXPECT_TRUE(w.answers[7].tx_commit().success());

  auto r =
      Talk(*tcp_, {OpenTx("read", TAPI::Open::Request::NOT_WRITABLE), Get(root), Exists(root)});
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_EQ(r.answers.size(), 3u);
  EXPECT_EQ(r.answers[0].tx_open().tx().id(), 0u) << "a read-only transaction has no number";
  EXPECT_EQ(r.answers[1].resource_get().resource().id(), root);
  EXPECT_EQ(r.answers[1].resource_get().resource().type().name(), "test/root");
  EXPECT_EQ(r.answers[1].resource_get().resource().kind(), api::Resource::KIND_STRUCTURAL);
  EXPECT_TRUE(r.answers[2].resource_exists().exists());
  // The client sees its stream end before the server need have finished with it. Waiting until no
  // stream runs lets the read-only stream's outcome be counted before Delta looks.
  srv_->Wait();
  EXPECT_EQ(counts.Delta(), (std::map<std::string, double>{{"true", 1}, {"client_gone", 1}}))
      << "a read-only stream ended without commit counts as gone";
}

// Two open transactions remove the same root, one on each transport. The first commit wins; the
// second gets an answer without success and without an error, and its stream stays open until a
// further message arrives.
TEST_F(ApiServerTest, OfTwoTransactionsWritingOneResourceTheSecondCommitConflicts) {
  const uint64_t root = CommittedRoot();
  TxCounts counts;
  // The streams are driven by hand rather than by Talk, because their requests must interleave.
  grpc::ClientContext c1, c2;
  auto s1 = inproc_->Tx(&c1);
  auto s2 = tcp_->Tx(&c2);
  ServerMessage m;
  // Both transactions have read and written the root before either commits.
  for (auto* s : {s1.get(), s2.get()}) {
    ASSERT_TRUE(s->Write(Numbered(OpenTx("w"), 0)));
    ASSERT_TRUE(s->Read(&m));
    ASSERT_TRUE(s->Write(Numbered(Remove(root), 1)));
    ASSERT_TRUE(s->Read(&m));
    ASSERT_FALSE(m.has_error()) << m.error().message();
  }
  ASSERT_TRUE(s1->Write(Numbered(Commit(), 2)));
  ASSERT_TRUE(s1->Read(&m));
  EXPECT_TRUE(m.tx_commit().success());
  ASSERT_TRUE(s2->Write(Numbered(Commit(), 2)));
  ASSERT_TRUE(s2->Read(&m));
  EXPECT_FALSE(m.tx_commit().success());
  EXPECT_FALSE(m.has_error()) << "a conflict is an ordinary answer";
  // A late message after the conflict.
  ASSERT_TRUE(s2->Write(Numbered(Get(root), 77)));
  ASSERT_TRUE(s2->Read(&m));
  // The client numbered this message 77, yet the answer carries 3: after open 0, remove 1 and
  // commit 2, a closed transaction answers with the server's own next number.
  EXPECT_EQ(m.request_id(), 3u);
  EXPECT_EQ(m.error().code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(m.error().message(), "transaction is closed");
  s1->WritesDone();
  s2->WritesDone();
  EXPECT_TRUE(s1->Finish().ok());
  // The late message is answered with ABORTED and the call ends with the same code, while the
  // other stream, which sent nothing after its commit, ends OK.
  EXPECT_EQ(s2->Finish().error_code(), grpc::StatusCode::ABORTED);
  // Each transaction is counted under a single outcome: the late message after the conflict adds
  // no "error" to it.
  EXPECT_EQ(counts.Delta(), (std::map<std::string, double>{{"true", 1}, {"conflict", 1}}));
}

// Runs whole conversations from a table and checks for each the answers' numbers and codes, the
// call's final status and what was counted. A request that fails before a transaction is open ends
// the call but counts nothing; the same kind of failure after the open counts as "error".
TEST_F(ApiServerTest, ConversationsNumberAnswersEndCallsAndCountTransactions) {
  // The codes in want are the gRPC numbers: 0 OK, 3 INVALID_ARGUMENT, 5 NOT_FOUND, 10 ABORTED, 13
  // INTERNAL. Fewer answers than requests mean that the call ended early: after a discard, two
  // commits numbered 9 get one answer between them, numbered 2, the server's next number. A number
  // out of order is echoed instead: 3 sent where 2 was due is answered with 3.
  struct Case {
    std::string name;
    std::vector<ClientMessage> reqs;  // numbered as given
    // Per answer: request_id, error code.
    std::vector<std::pair<uint32_t, int>> want;
    grpc::StatusCode end;
    // Matched as a part of the status message, so a case may leave out what it cannot foretell,
    // such as the number of the open transaction at the end of the out-of-order text.
    std::string end_message;
    std::map<std::string, double> counted;
  };
  // A persistent root identifier that no test creates. It has no local bit, so looking it up gives
  // NOT_FOUND, which leaves the transaction usable, whereas an unknown local identifier is an
  // INTERNAL failure that ends the call.
  const uint64_t missing = kRootIDBit | 999999;
  const std::vector<Case> cases = {
      {"no request", {}, {}, grpc::StatusCode::OK, "", {}},
      {"in order, discarded",
       {Numbered(OpenTx("t"), 0), Numbered(Exists(missing), 1), Numbered(Discard(), 2)},
       {{0, 0}, {1, 0}, {2, 0}},
       grpc::StatusCode::OK,
       "",
       {{"discarded", 1}}},
      {"a number out of order",
       {Numbered(OpenTx("t"), 0), Numbered(Exists(missing), 1), Numbered(Exists(missing), 3)},
       {{0, 0}, {1, 0}, {3, 3}},
       grpc::StatusCode::INVALID_ARGUMENT,
       "request id is not in sequential order. Expect: '2', got: '3', transaction: '",
       {{"error", 1}}},
      {"a first request numbered 1",
       {Numbered(OpenTx("t"), 1)},
       {{1, 3}},
       grpc::StatusCode::INVALID_ARGUMENT,
       "request id is not in sequential order. Expect: '0', got: '1', transaction: '0'",
       {}},
      {"a first request that does not open",
       {Numbered(Exists(missing), 0)},
       {{0, 3}},
       grpc::StatusCode::INVALID_ARGUMENT,
       "the first method call in transaction stream must be `tx_open`",
       {}},
      {"the name is tested before the type",
       {Numbered(OpenTx("", TAPI::Open::Request::INVALID), 0)},
       {{0, 3}},
       grpc::StatusCode::INVALID_ARGUMENT,
       "transaction name is required",
       {}},
      {"no type",
       {Numbered(OpenTx("t", TAPI::Open::Request::INVALID), 0)},
       {{0, 3}},
       grpc::StatusCode::INVALID_ARGUMENT,
       "transaction type is required",
       {}},
      {"not found keeps the transaction",
       {Numbered(OpenTx("t"), 0), Numbered(Get(missing), 1),
        Numbered(Root(kRootIDBit | kLocalIDBit | 1), 2), Numbered(Commit(), 3)},
       {{0, 0}, {1, 5}, {2, 0}, {3, 0}},
       grpc::StatusCode::OK,
       "",
       {{"true", 1}}},
      {"another failure ends the call",
       {Numbered(OpenTx("t"), 0), Numbered(Get(kLocalIDBit | 5), 1), Numbered(Commit(), 2)},
       {{0, 0}, {1, 13}},
       grpc::StatusCode::INTERNAL,
       "cannot find resource by local TX ID: \"NL:0x5\"",
       {{"error", 1}}},
      {"late messages after a discard",
       {Numbered(OpenTx("t"), 0), Numbered(Discard(), 1), Numbered(Commit(), 9),
        Numbered(Commit(), 9)},
       {{0, 0}, {1, 0}, {2, 10}},
       grpc::StatusCode::ABORTED,
       "transaction is closed",
       {{"discarded", 1}}},
      {"any non-zero type but writable opens read-only",
       {Numbered(OpenTx("t", static_cast<TAPI::Open::Request::WritableTx>(7)), 0),
        Numbered(Root(kRootIDBit | kLocalIDBit | 1), 1)},
       {{0, 0}, {1, 13}},
       grpc::StatusCode::INTERNAL,
       "read-only transaction",
       {{"error", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxCounts counts;
    // The false keeps the request numbers as the table gives them; they are what most cases are
    // about.
    auto t = Talk(*inproc_, c.reqs, false);
    ASSERT_EQ(t.answers.size(), c.want.size());
    for (size_t i = 0; i < t.answers.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(t.answers[i].request_id(), c.want[i].first);
      EXPECT_EQ(t.answers[i].error().code(), c.want[i].second) << t.answers[i].error().message();
    }
    EXPECT_EQ(t.status.error_code(), c.end);
    EXPECT_NE(t.status.error_message().find(c.end_message), std::string::npos)
        << t.status.error_message();
    // Needed in each round: a stream still ending would be counted late and show up in the next
    // case's difference.
    srv_->Wait();
    EXPECT_EQ(counts.Delta(), c.counted);
  }
}

// Each case opens a transaction and sends requests of which only the last may fail hard. Together
// the cases fix the order of the checks (type name and version, then identifier), the length limit
// of both texts, and which kind of identifier each request accepts.
TEST_F(ApiServerTest, ResourceRequestsCheckTypeThenIdentifierAndMapLocalIdentifiers) {
  const uint64_t rl1 = kRootIDBit | kLocalIDBit | 1;
  // Both sides of the limit: 255 bytes are accepted and 256 refused, for the name; the version is
  // tried at 256.
  const std::string n255(255, 'n'), n256(256, 'n');
  struct Case {
    std::string name;
    TAPI::Open::Request::WritableTx writable;
    std::vector<ClientMessage> reqs;  // after the open
    // The last answer's code and a part of its message; every earlier
    // answer is OK or NotFound.
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a root is used by either identifier",
       TAPI::Open::Request::WRITABLE,
       {Root(rl1), Get(rl1), LockInputs(rl1)},
       0,
       ""},
      {"a root needs the root bit",
       TAPI::Open::Request::WRITABLE,
       {Root(kLocalIDBit | 1)},
       13,
       "wrong local resource ID: \"NL:0x1\" is not root"},
      {"a structural resource takes no root identifier",
       TAPI::Open::Request::WRITABLE,
       {Struct(rl1)},
       13,
       "wrong local resource ID: \"RL:0x1\" is root ID. Use another method"},
      {"a persistent identifier in a creation",
       TAPI::Open::Request::WRITABLE,
       {Struct(5)},
       13,
       "wrong local resource ID: \"NG:0x5\" is not local"},
      {"a value with a persistent identifier",
       TAPI::Open::Request::WRITABLE,
       {Value(5, "1")},
       13,
       "local id \"NG:0x5\" is not local"},
      {"the type is checked before the identifier",
       TAPI::Open::Request::WRITABLE,
       {Typed(Root(0), "", "1")},
       3,
       "specify resource type name"},
      {"identifier 0",
       TAPI::Open::Request::WRITABLE,
       {Root(0)},
       3,
       "resource id must be set and greater than 0"},
      {"a name of 255 bytes", TAPI::Open::Request::WRITABLE, {Typed(Root(rl1), n255, "1")}, 0, ""},
      {"a name of 256 bytes",
       TAPI::Open::Request::WRITABLE,
       {Typed(Root(rl1), n256, "1")},
       3,
       "resource type name is too long"},
      {"a version of 256 bytes",
       TAPI::Open::Request::WRITABLE,
       {Typed(Root(rl1), "t", n256)},
       3,
       "resource type version is too long"},
      {"an empty version",
       TAPI::Open::Request::WRITABLE,
       {Typed(Root(rl1), "t", "")},
       3,
       "specify resource type version"},
      {"a missing resource is not found and the transaction goes on",
       TAPI::Open::Request::WRITABLE,
       {Get(kRootIDBit | 999999), Root(rl1), LockInputs(kRootIDBit | 999998)},
       5,
       ""},
      {"an unknown local identifier",
       TAPI::Open::Request::WRITABLE,
       {Get(kLocalIDBit | 7)},
       13,
       "cannot find resource by local TX ID: \"NL:0x7\""},
      {"a structural resource is removed only by the collector",
       TAPI::Open::Request::WRITABLE,
       {Struct(kLocalIDBit | 2), Remove(kLocalIDBit | 2)},
       13,
       "garbage collection is enabled for resource"},
      {"a removed root's local identifier is forgotten",
       TAPI::Open::Request::WRITABLE,
       {Root(rl1), Remove(rl1), Get(rl1)},
       13,
       "cannot find resource by local TX ID: \"RL:0x1\""},
      {"an error that is no error resource",
       TAPI::Open::Request::WRITABLE,
       {Root(rl1), Root(kRootIDBit | kLocalIDBit | 2), SetError(rl1, kRootIDBit | kLocalIDBit | 2)},
       13,
       "cannot set error to resource"},
      {"a read-only transaction refuses writes",
       TAPI::Open::Request::NOT_WRITABLE,
       {Struct(kLocalIDBit | 2)},
       13,
       "read-only transaction"},
      {"a value created twice with error_if_exists",
       TAPI::Open::Request::WRITABLE,
       {Value(kLocalIDBit | 2, "\"v\""), Value(kLocalIDBit | 3, "\"v\"", true)},
       13,
       "resource already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The open goes in front, so request i of the case is answered at i + 1.
    std::vector<ClientMessage> reqs = {OpenTx("t", c.writable)};
    reqs.insert(reqs.end(), c.reqs.begin(), c.reqs.end());
    auto t = Talk(*inproc_, reqs);
    // One answer for each request, which holds only if no request but the last ends the call. A
    // new case must therefore put its failing request at the end.
    ASSERT_EQ(t.answers.size(), reqs.size());
    // The bound i + 1 < size leaves out the last answer, which has its own checks below, and would
    // not wrap around for an empty list as size() - 1 would.
    for (size_t i = 0; i + 1 < t.answers.size(); ++i) {
      const int code = t.answers[i].error().code();
      EXPECT_TRUE(code == 0 || code == 5) << i << ": " << t.answers[i].error().message();
    }
    const ServerMessage& last = t.answers.back();
    EXPECT_EQ(last.error().code(), c.code) << last.error().message();
    EXPECT_NE(last.error().message().find(c.message), std::string::npos) << last.error().message();
    // NOT_FOUND is left out because it does not end the call: the case that ends with code 5 has a
    // live transaction when the client stops sending.
    if (c.code != 0 && c.code != 5) {
      EXPECT_EQ(t.status.error_code(), c.code) << "a failing answer ends the call";
    }
  }

  // Reads answer persistent identifiers: a root's keeps its root bit only.
  auto t = Talk(*inproc_, {OpenTx("t"), Root(rl1), Get(rl1), Exists(kLocalIDBit | 9), Commit()});
  ASSERT_EQ(t.answers.size(), 5u);
  const uint64_t root = t.answers[1].resource_create_root().resource_id();
  EXPECT_EQ(root & (kRootIDBit | kLocalIDBit), kRootIDBit);
  EXPECT_EQ(t.answers[2].resource_get().resource().id(), root);
  EXPECT_FALSE(t.answers[3].resource_exists().exists())
      << "an unknown local identifier does not exist";

  // A root removed in the transaction no longer exists in it.
  auto r = Talk(*inproc_, {OpenTx("r"), Remove(root), Exists(root)});
  // The removal is made with the persistent identifier of a root committed by an earlier
  // transaction, and is seen by the next request of the same one without a commit.
  ASSERT_EQ(r.answers.size(), 3u);
  EXPECT_FALSE(r.answers[1].has_error()) << r.answers[1].error().message();
  EXPECT_FALSE(r.answers[2].resource_exists().exists());
}

// The client creates a root and cancels instead of committing. The server must roll the
// transaction back, let the stream go and count it as gone.
TEST_F(ApiServerTest, AClientGoneMidTransactionLeavesNothingCommittedAndNoStream) {
  TxCounts counts;
  uint64_t root = 0;
  {
    grpc::ClientContext ctx;
    auto s = tcp_->Tx(&ctx);
    ServerMessage m;
    ASSERT_TRUE(s->Write(Numbered(OpenTx("t"), 0)));
    ASSERT_TRUE(s->Read(&m));
    ASSERT_TRUE(s->Write(Numbered(Root(kRootIDBit | kLocalIDBit | 1), 1)));
    ASSERT_TRUE(s->Read(&m));
    // The identifier is handed out on creation, before a commit, which is what allows the later
    // look for a root that must not exist.
    root = m.resource_create_root().resource_id();
    ctx.TryCancel();
    EXPECT_EQ(s->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // Finish returns on the client as soon as the call is cancelled there. Without this wait the
  // server could still hold the stream when it is counted, and the outcome could be missing.
  srv_->Wait();
  EXPECT_EQ(srv_->RunningStreams(), 0u);
  EXPECT_EQ(counts.Delta(), (std::map<std::string, double>{{"client_gone", 1}}));
  auto r = Talk(*inproc_, {OpenTx("check", TAPI::Open::Request::NOT_WRITABLE), Exists(root)});
  ASSERT_EQ(r.answers.size(), 2u);
  EXPECT_FALSE(r.answers[1].resource_exists().exists());
}

// Stops the server with one transaction open and then tries to open another. The stop lasts: the
// later stream gets no answer at all, just the same status as the running one.
TEST_F(ApiServerTest, ForceStopEndsRunningAndLaterStreamsWithTheCause) {
  TxCounts counts;
  grpc::ClientContext ctx;
  auto s = inproc_->Tx(&ctx);
  ServerMessage m;
  ASSERT_TRUE(s->Write(Numbered(OpenTx("t"), 0)));
  ASSERT_TRUE(s->Read(&m));
  srv_->ForceStop(kxerr::New("maintenance"));
  // The stop sends no answer for the open transaction, so the read fails and the reason is found
  // in the call's status.
  EXPECT_FALSE(s->Read(&m));
  grpc::Status st = s->Finish();
  EXPECT_EQ(st.error_message(), "server was stopped: maintenance");
  auto later = Talk(*inproc_, {OpenTx("t")});
  EXPECT_TRUE(later.answers.empty());
  EXPECT_EQ(later.status.error_message(), "server was stopped: maintenance");
  srv_->Wait();
  // One count for two streams: the open transaction ends as "client_gone", though here it was the
  // server that ended it, and the later stream never had a transaction to count.
  EXPECT_EQ(counts.Delta(), (std::map<std::string, double>{{"client_gone", 1}}));
}

TEST_F(ApiServerTest, AServerWithoutAnswerBufferHandsEachAnswerToTheSender) {
  StartServer({});
  // A stub of its own is needed, as inproc_ still talks to the server made in SetUp.
  auto stub = qxapiproto::NewPlatformClient(grpc_.back()->InProcessChannel({}));
  std::vector<ClientMessage> reqs = {OpenTx("t")};
  // Each root needs its own local identifier within a transaction, hence i in the low bits. With
  // the open and the commit this makes 22 requests, and as many answers must come back.
  for (uint64_t i = 1; i <= 20; ++i) reqs.push_back(Root(kRootIDBit | kLocalIDBit | i));
  reqs.push_back(Commit());
  auto t = Talk(*stub, reqs);
  ASSERT_TRUE(t.status.ok()) << t.status.error_message();
  ASSERT_EQ(t.answers.size(), reqs.size());
  EXPECT_TRUE(t.answers.back().tx_commit().success());
}

// Resource data may hold secrets: records of the stream name the message
// kind, its size and number, never its content.
TEST_F(ApiServerTest, StreamRecordsCarryMessageSummariesNotClientData) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  // Only this server writes to the capture, so the records checked below come from its streams and
  // not from the fixture's first server.
  StartServer({.tx_msg_buffer_size = 5}, logger);
  auto stub = qxapiproto::NewPlatformClient(grpc_.back()->InProcessChannel({}));
  ClientMessage secret = Struct(kLocalIDBit | 2);
  secret.mutable_resource_create_struct()->set_data("\"hunter2-secret\"");
  // The last request asks for a local identifier that was never given out. It fails the
  // transaction on purpose, so that the records written on failure are searched for the secret
  // too.
  auto t = Talk(*stub, {OpenTx("t"), secret, Get(kLocalIDBit | 2), Get(kLocalIDBit | 9)});
  ASSERT_EQ(t.answers.size(), 4u);
  EXPECT_EQ(t.status.error_code(), grpc::StatusCode::INTERNAL);
  const auto records = capture->Records();
  // Searches the fields of all captured records in their JSON form, not just of the kinds looked
  // at below, so that a newly added record is covered as well.
  for (const auto& r : records) {
    for (const auto& f : r.fields) {
      EXPECT_EQ(kxlog::FieldJSON(f).find("hunter2"), std::string::npos)
          << r.message << " " << f.key;
    }
  }
  const auto received = capture->WithMessage("req received");
  ASSERT_EQ(received.size(), 4u);
  EXPECT_NE(received[1].Text("request")->find("ResourceCreateStruct"), std::string::npos)
      << *received[1].Text("request");
  // The failing request counts here too: four received, four processed, and the failure record
  // comes in addition.
  EXPECT_EQ(capture->WithMessage("tx message processed").size(), 4u);
  const auto critical = capture->WithMessage(
      "transaction processing critical error, transaction is automatically discarded");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].level, kxlog::Level::kError);
  EXPECT_NE(critical[0].Text("error")->find("cannot find resource by local TX ID"),
            std::string::npos);
}

// The stream's records name the call's span: its path continues the
// caller's, as the pipeline's tracing step made it; from the open on, they
// name the transaction too.
TEST_F(ApiServerTest, StreamRecordsCarryTheCallsSpanPath) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  StartServer({.tx_msg_buffer_size = 5}, logger,
              {kxgrpc::WithInterceptor(kxgrpc::TracingInterceptor())});
  auto stub = qxapiproto::NewPlatformClient(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(ports_.back()), grpc::InsecureChannelCredentials()));
  auto t = Talk(*stub, {OpenTx("t"), Root(kRootIDBit | kLocalIDBit | 1), Commit()}, true,
                {{"x-kxspan", R"({"path":"client/op"})"}});
  ASSERT_TRUE(t.status.ok()) << t.status.error_message();
  for (const char* msg : {"req received", "tx message processed"}) {
    SCOPED_TRACE(msg);
    const auto records = capture->WithMessage(msg);
    // Open, root and commit, one record of each kind for each. The exact count also keeps the loop
    // below from passing on an empty list.
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
      // Fatal, because the next line dereferences the field's value.
      ASSERT_TRUE(r.Text("spanPath"));
      EXPECT_EQ(*r.Text("spanPath"), "client/op/grpc.Tx");
    }
  }
  // The open's request comes before its transaction; every answer after.
  const auto received = capture->WithMessage("req received");
  // The receipt of the open is recorded before there is a transaction to name, while its
  // processing is recorded after, so only the first "req received" lacks the number.
  EXPECT_FALSE(received[0].Text("txID"));
  EXPECT_TRUE(received[1].Text("txID"));
  for (const auto& r : capture->WithMessage("tx message processed")) EXPECT_TRUE(r.Text("txID"));
}

// The options are fixed once a server is built, so each case starts another server. A compression
// the server does not know fails the call instead of being reported as some default.
TEST_F(ApiServerTest, PingReportsTheConfiguredCompression) {
  struct Case {
    std::string compression;  // "-": no option
    grpc::StatusCode code;
    api::MaintenanceAPI::Ping::Response::Compression want;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"gzip", grpc::StatusCode::OK, api::MaintenanceAPI::Ping::Response::GZIP, ""},
      {"none", grpc::StatusCode::OK, api::MaintenanceAPI::Ping::Response::NONE, ""},
      {"-", grpc::StatusCode::UNKNOWN, {}, "unexpected grpc compression \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compression);
    Options opts{.core_version_number = "1.2", .instance_id = "inst"};
    // The case "-" leaves the option untouched. Ping then takes its error branch, and the message
    // quotes the value it found.
    if (c.compression != "-") opts.compression = c.compression;
    StartServer(std::move(opts));
    auto stub = qxapiproto::NewPlatformClient(grpc_.back()->InProcessChannel({}));
    grpc::ClientContext ctx;
    api::MaintenanceAPI::Ping::Response resp;
    grpc::Status st = stub->Ping(&ctx, {}, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    // On failure Ping finishes before it fills the response, so there is nothing in it to compare.
    if (st.ok()) {
      EXPECT_EQ(resp.compression(), c.want);
      EXPECT_EQ(resp.core_version(), "1.2");
      EXPECT_EQ(resp.instance_id(), "inst");
    }
  }
}

// The transaction is committed and its stream over before the sync starts, so the sync has nothing
// left to wait for. The number comes from the open's answer, which is not 0 for a writable
// transaction.
TEST_F(ApiServerTest, TxSyncOfACompletedTransactionReturnsAtOnce) {
  auto w = Talk(*inproc_, {OpenTx("w"), Root(kRootIDBit | kLocalIDBit | 1), Commit()});
  ASSERT_EQ(w.answers.size(), 3u);
  grpc::ClientContext ctx;
  // Bounds the test: a sync that never completed would fail here with an expired deadline instead
  // of blocking the run.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  TAPI::Sync::Request req;
  req.set_tx_id(w.answers[0].tx_open().tx().id());
  TAPI::Sync::Response resp;
  EXPECT_TRUE(inproc_->TxSync(&ctx, req, &resp).ok());
}

}  // namespace
}  // namespace orvane::core::apiserver
