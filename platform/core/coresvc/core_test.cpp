/*
 * Takes a real Core through its life: open, serve, stop and open again. The fixture holds a
 * configuration over a temporary directory, and the tests build their own Core from it, so nothing
 * carries over between tests. The server tests call RegisterServices before the gRPC server starts
 * and then talk to the core through Conversation, which keeps one transaction stream in lockstep.
 * CommitRoot and RootExists use a stream of their own per call, so the second sees a root of the
 * first through its commit alone. In those tests the Core is declared before the servers and so
 * outlives them.
 */
#include "platform/core/coresvc/core.h"

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <fstream>

#include "grpc/health/v1/health.grpc.pb.h"
#include "platform/core/apiserver/server.h"
#include "platform/core/qx/qx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/migrations/migrator.h"
#include "platform/migrations/test_support.h"
#include "qxapi/qxapiproto/platform.h"
#include "util/kxgrpc/server.h"
#include "util/kxlog/capture.h"

namespace orvane::core::coresvc {
namespace {

namespace api = ::Velmorin::QX::API;
using ClientMessage = api::TxAPI::ClientMessage;
using ServerMessage = api::TxAPI::ServerMessage;

// Sets the two top bits, 0xC000000000000000, and leaves the low ones for a number the client
// picks: kLocal | 1 is 0xC000000000000001. The cast comes first because 3 << 62 does not fit an
// int.
constexpr uint64_t kLocal = uint64_t(3) << 62;  // a client-local root id

// Bounds a Wait, so that a service that never stops fails the test after 20 seconds instead of
// hanging it.
kxctx::Context Deadline(std::chrono::seconds s = std::chrono::seconds(20)) {
  return kxctx::WithTimeout(kxctx::Context::Background(), s).first;
}

// The request number stays unset here and in the builders below; Ask fills it in when the message
// goes out.
ClientMessage Open(const std::string& name, bool writable) {
  ClientMessage m;
  m.mutable_tx_open()->set_name(name);
  m.mutable_tx_open()->set_writable(writable ? api::TxAPI::Open::Request::WRITABLE
                                             : api::TxAPI::Open::Request::NOT_WRITABLE);
  return m;
}
ClientMessage Root(uint64_t id) {
  ClientMessage m;
  m.mutable_resource_create_root()->set_id(id);
  m.mutable_resource_create_root()->mutable_type()->set_name("test/root");
  m.mutable_resource_create_root()->mutable_type()->set_version("1");
  return m;
}
ClientMessage Exists(uint64_t id) {
  ClientMessage m;
  m.mutable_resource_exists()->set_resource_id(id);
  return m;
}
// A commit has no fields of its own: the mutable_ call alone marks it as present, and without it
// the message would carry no request.
ClientMessage Commit() {
  ClientMessage m;
  m.mutable_tx_commit();
  return m;
}

// A stream driven request by request from the test's thread: each request
// is answered before the next goes out.
class Conversation {
 public:
  explicit Conversation(api::Platform::Stub& stub) : stream_(stub.Tx(&ctx_)) {}
  // Takes the message by value because it writes the request number into it. A broken stream is a
  // non-fatal failure and yields an empty answer, since a function that returns a value cannot use
  // ASSERT.
  ServerMessage Ask(ClientMessage m) {
    m.set_request_id(next_++);
    ServerMessage out;
    EXPECT_TRUE(stream_->Write(m));
    EXPECT_TRUE(stream_->Read(&out));
    return out;
  }
  // Ends the client's side first, then reads until the server has nothing more to send: Finish
  // gives the final status once the incoming messages are drained.
  grpc::Status Close() {
    stream_->WritesDone();
    ServerMessage extra;
    while (stream_->Read(&extra)) {
    }
    return stream_->Finish();
  }
  // Breaks the call without a half-close. Follow it with Finish, not Close, to collect the status.
  void Cancel() { ctx_.TryCancel(); }
  grpc::Status Finish() { return stream_->Finish(); }

 private:
  // Declared before stream_, which is made from it: the context must exist first and be destroyed
  // last.
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<ClientMessage, ServerMessage>> stream_;
  uint32_t next_ = 0;
};

// Creates and commits a root; its persistent identifier.
uint64_t CommitRoot(api::Platform::Stub& stub) {
  Conversation c(stub);
  c.Ask(Open("root", true));
  // The local identifier has a meaning inside this transaction only. The answer carries the
  // persistent one, which other transactions can ask for.
  const uint64_t id = c.Ask(Root(kLocal | 1)).resource_create_root().resource_id();
  EXPECT_TRUE(c.Ask(Commit()).tx_commit().success());
  EXPECT_TRUE(c.Close().ok());
  return id;
}

// Asks in a new read-only transaction, which ends with the stream and needs no commit.
bool RootExists(api::Platform::Stub& stub, uint64_t id) {
  Conversation c(stub);
  c.Ask(Open("check", false));
  const bool exists = c.Ask(Exists(id)).resource_exists().exists();
  EXPECT_TRUE(c.Close().ok());
  return exists;
}

// Reads the process's own thread count from Linux procfs. "Threads:" has 8 characters, so for
// "Threads:\t12" the rest is "\t12", and stoi skips the tab and gives 12. The result is -1 when
// the file cannot be read or has no such line.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Remembers the method of every call its pipeline lets through.
class Seen final : public kxgrpc::CallInterceptor {
 public:
  // Runs on the server's threads, several calls perhaps at once, hence the lock. Returning OK lets
  // the call go on to its handler.
  grpc::Status Begin(kxgrpc::ServerCall& call) override {
    std::lock_guard l(mu_);
    methods_.push_back(call.full_method);
    return grpc::Status::OK;
  }
  std::vector<std::string> Methods() {
    std::lock_guard l(mu_);
    return methods_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> methods_;
};

class CoreServiceTest : public ::testing::Test {
 protected:
  CoreServiceTest() {
    config_.db.path = dir_.Sub("db");
    config_.LoadDefaults();
  }
  // Returns null after a recorded failure, so callers assert the pointer before they use it.
  std::unique_ptr<Core> NewCore(kxlog::Logger logger = kxlog::Nop()) {
    auto c = Core::New(std::move(logger), config_);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  // The Core is a local of the test body and is gone before this member removes the directory.
  db::rocksdrv::testing::TempDir dir_;
  pkg::cfg::Service config_;
};

TEST_F(CoreServiceTest, StopBeforeStartReturnsAtOnceAndLeavesTheDatabaseOpen) {
  auto c = NewCore();
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::filesystem::is_directory(config_.db.path));
  // The mask drops the bits outside rwx, such as set-group-ID, so what is compared is exactly
  // 0700.
  EXPECT_EQ(std::filesystem::status(config_.db.path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  c->Stop(kxerr::New("early"));
  // A kxerr::Error is true when it holds an error: Wait reports a clean stop here, and the cause
  // "early" does not come back as a failure.
  EXPECT_FALSE(c->Wait(Deadline()));
  auto t =
      c->CoreObject().NewTx(kxctx::Context::Background(), {.name = "after-stop", .writable = true});
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_FALSE((*t)->Commit());
  EXPECT_TRUE(c->Start());  // stopped before start: no start any more
}

TEST_F(CoreServiceTest, StopClosesCoreDatabaseAndTracerInThisOrder) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  auto c = NewCore(logger);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Start());
  // A second Start is refused with an error that begins with the service's name, and the refusal
  // is logged once. The running service is not disturbed: the stop below still works.
  const kxerr::Error again = c->Start();
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::string(again.Text()).starts_with("Core: ")) << again.Text();
  EXPECT_EQ(capture->WithMessage("failed to start Core").size(), 1u);

  c->Stop(kxerr::New("bye"));
  ASSERT_FALSE(c->Wait(Deadline()));
  std::vector<std::string> stops;
  for (const auto& r : capture->Records()) {
    // Keeps the stop messages in the order they were logged, so that the comparison below checks
    // the order as well as the set. The core object must go before the database it works on.
    if (r.message.rfind("stopping Orvane Core", 0) != 0) continue;
    stops.push_back(r.message);
    EXPECT_EQ(r.Text("cause"), std::optional<std::string>("bye"));
    EXPECT_TRUE(r.logger.ends_with("cli")) << r.logger;
  }
  EXPECT_EQ(stops,
            (std::vector<std::string>{"stopping Orvane Core...", "stopping Orvane Core DB...",
                                      "stopping Orvane Core Tracer..."}));
}

TEST_F(CoreServiceTest, EmptyPathOpensAFreshTemporaryDirectoryEachRun) {
  // Cleared after the fixture loaded the defaults, so New really sees an empty path.
  config_.db.path.clear();
  std::vector<std::string> dirs;
  const model::ResourceType rootType("test/root", "1");
  for (int run = 0; run < 2; ++run) {
    auto c = NewCore();
    ASSERT_TRUE(c);
    dirs.push_back(c->DBPath());
    EXPECT_TRUE(std::filesystem::path(c->DBPath()).filename().string().starts_with("rocks"))
        << c->DBPath();
    EXPECT_EQ(std::filesystem::path(c->DBPath()).parent_path(),
              std::filesystem::temp_directory_path());
    // A fresh database: the root the run before committed is not there. Its
    // identifier may well be taken by then, by what the in-server
    // controllers make at their start.
    if (run == 1) {
      auto r = c->CoreObject().NewTx(kxctx::Context::Background(), {.name = "check"});
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      auto seq = (*r)->ListResourcesByType(
          model::NewResourceTypeFilter(rootType.Name(), rootType.Version()), {});
      ASSERT_TRUE(seq.has_value()) << seq.error().Text();
      size_t roots = 0;
      (*seq)([&](const model::ResourceInfo&, const kxerr::Error& err) {
        EXPECT_FALSE(err) << err.Text();
        // Counts whatever the listing yields; returning true asks for the next entry.
        ++roots;
        return true;
      });
      EXPECT_EQ(roots, 0u);
      (*r)->Discard();
    }
    // Commits a root in both runs. The one of run 0 is what run 1 would find if it had opened the
    // same directory.
    auto t =
        c->CoreObject().NewTx(kxctx::Context::Background(), {.name = "fresh", .writable = true});
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    ASSERT_TRUE((*t)->CreateRoot(rootType).has_value());
    EXPECT_FALSE((*t)->Commit());
  }
  EXPECT_NE(dirs[0], dirs[1]);
  // These directories lie in the system's temporary directory, outside dir_, so the test removes
  // them itself.
  for (const auto& d : dirs) {
    EXPECT_TRUE(std::filesystem::is_directory(d));  // earlier ones stay
    std::filesystem::remove_all(d);
  }
}

TEST_F(CoreServiceTest, AnOlderSchemaIsMigratedAtStart) {
  {
    // The block seeds the old database and closes it before NewCore: RocksDB locks its directory,
    // and a second open would fail while this one is held.
    auto d = db::rocksdrv::New(kxlog::Nop(), config_.db.path);
    ASSERT_TRUE(d.has_value());
    // Notifications only: synthetic transaction records would collide with
    // the numbers of a sequence the fixture does not write.
    migrations::testing::WriteSchema0Database(**d, 0, 2);
    (*d)->Close();
  }
  auto c = NewCore();
  ASSERT_TRUE(c);
  auto tx = c->CoreObject().DB().NewTransaction(kxctx::Context::Background(), "check", false);
  auto v = migrations::NewMigrator(kxlog::Nop(), c->CoreObject().DB())->dbSchemaVersion(*tx);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, migrations::Migrator::CurrentSchemaVersion());
  tx->Discard();
}

TEST_F(CoreServiceTest, TwoServersServeOneCoreThroughTheirPipelines) {
  auto c = NewCore();
  ASSERT_TRUE(c);
  auto seen = std::make_shared<Seen>();
  // Port 0 lets the system pick a free port; the Dialer knows the one in use. The interceptor sits
  // on this server only, which the counts below rely on.
  auto tcp = kxgrpc::NewRoutedServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"), c->Proxy(),
                                     {kxgrpc::Options{{kxgrpc::WithInterceptor(seen)}}});
  auto inproc = kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("core-test"));
  // Two registrations give two API servers over one core object, with different options. Both come
  // before the servers start.
  c->RegisterServices(tcp->S(), {.compression = "gzip"});
  c->RegisterServices(inproc->S(), {});
  ASSERT_FALSE(tcp->Start());
  ASSERT_FALSE(inproc->Start());
  auto tcpChannel =
      tcp->Dialer()->Channel(grpc::InsecureChannelCredentials(), grpc::ChannelArguments());
  auto inChannel =
      inproc->Dialer()->Channel(grpc::InsecureChannelCredentials(), grpc::ChannelArguments());
  ASSERT_TRUE(tcpChannel.has_value() && inChannel.has_value());
  auto overTCP = qxapiproto::NewPlatformClient(*tcpChannel);
  auto inProcess = qxapiproto::NewPlatformClient(*inChannel);

  // Both calls use the local identifier kLocal | 1 without a clash, because it belongs to its
  // transaction. The checks then cross over: what came in by one server is read through the other.
  const uint64_t viaTCP = CommitRoot(*overTCP);
  const uint64_t viaInProcess = CommitRoot(*inProcess);
  EXPECT_TRUE(RootExists(*inProcess, viaTCP));
  EXPECT_TRUE(RootExists(*overTCP, viaInProcess));

  {
    grpc::ClientContext ctx;
    api::MaintenanceAPI::Ping::Response pong;
    ASSERT_TRUE(overTCP->Ping(&ctx, {}, &pong).ok());
    EXPECT_EQ(pong.compression(), api::MaintenanceAPI::Ping::Response::GZIP);
  }
  {
    // The in-process server got no compression option.
    grpc::ClientContext ctx;
    api::MaintenanceAPI::Ping::Response pong;
    grpc::Status st = inProcess->Ping(&ctx, {}, &pong);
    EXPECT_EQ(st.error_message(), "unexpected grpc compression \"\"");
  }
  auto health = ::grpc::health::v1::Health::NewStub(*tcpChannel);
  // The health service gives the same answer for the whole server, for a known service and for an
  // unknown name. The context is made anew in the loop because a ClientContext serves a single
  // call.
  for (const std::string name : {"", "Velmorin.QX.API.Platform", "no.such.Service"}) {
    SCOPED_TRACE(name);
    grpc::ClientContext ctx;
    ::grpc::health::v1::HealthCheckRequest req;
    req.set_service(name);
    ::grpc::health::v1::HealthCheckResponse resp;
    ASSERT_TRUE(health->Check(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.status(), ::grpc::health::v1::HealthCheckResponse::SERVING);
  }

  // Four Tx streams ran in all, two per server. The interceptor saw the two over TCP, CommitRoot
  // and RootExists, with one Ping and the three health checks of the loop.
  const auto methods = seen->Methods();
  auto count = [&](const std::string& m) { return std::count(methods.begin(), methods.end(), m); };
  // Over TCP: one commit, one check.
  EXPECT_EQ(count("/Velmorin.QX.API.Platform/Tx"), 2);
  EXPECT_EQ(count("/Velmorin.QX.API.Platform/Ping"), 1);
  EXPECT_EQ(count("/grpc.health.v1.Health/Check"), 3);

  tcp->Stop({});
  inproc->Stop({});
  EXPECT_FALSE(tcp->Wait(Deadline()));
  EXPECT_FALSE(inproc->Wait(Deadline()));
}

TEST_F(CoreServiceTest, ClientsGoneMidTransactionLeaveNothingAndNoThread) {
  auto c = NewCore();
  ASSERT_TRUE(c);
  auto srv = kxgrpc::NewRoutedServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"), c->Proxy());
  c->RegisterServices(srv->S(), {});
  ASSERT_FALSE(srv->Start());
  auto channel =
      srv->Dialer()->Channel(grpc::InsecureChannelCredentials(), grpc::ChannelArguments());
  ASSERT_TRUE(channel.has_value());
  auto stub = qxapiproto::NewPlatformClient(*channel);
  CommitRoot(*stub);  // warms up the framework's threads

  // Taken after a first full transaction, so that threads gRPC starts once are not counted as
  // growth. With 24 streams open the count may rise by at most 11.
  const int before = ThreadCount();
  constexpr int kStreams = 24;
  std::vector<std::unique_ptr<Conversation>> open;
  std::vector<uint64_t> roots;
  for (int i = 0; i < kStreams; ++i) {
    open.push_back(std::make_unique<Conversation>(*stub));
    open.back()->Ask(Open("gone", true));
    roots.push_back(open.back()->Ask(Root(kLocal | 7)).resource_create_root().resource_id());
  }
  EXPECT_EQ(c->APIServers().front()->RunningStreams(), size_t(kStreams));
  // No thread is parked per open transaction.
  EXPECT_LT(ThreadCount() - before, kStreams / 2) << "before " << before;

  // All streams are cancelled before the first Finish, so the server has to clean up many open
  // transactions together.
  for (auto& s : open) s->Cancel();
  for (auto& s : open) EXPECT_EQ(s->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Wait returns once every stream has ended.
  c->APIServers().front()->Wait();
  EXPECT_EQ(c->APIServers().front()->RunningStreams(), 0u);
  // The identifiers were handed out, but their transactions never committed, so no root may be
  // found under them.
  for (uint64_t id : roots) EXPECT_FALSE(RootExists(*stub, id));

  srv->Stop({});
  EXPECT_FALSE(srv->Wait(Deadline()));
}

}  // namespace
}  // namespace orvane::core::coresvc
