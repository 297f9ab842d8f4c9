// The cancellation of running blocks over fixture projects on a real core
// and database, the projects built and read back by a client through the
// API as the Core service serves it: what it deletes, what it keeps, what it
// logs, and that a failure or a conflicting client commit leaves the graph
// as it was.
#include "platform/core/maintenance/cancel_blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grpcpp/security/credentials.h>

#include <functional>
#include <map>
#include <set>

#include "platform/core/coresvc/core.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/db/storage.h"
#include "platform/model/ids.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxgrpc/server.h"
#include "util/kxlog/capture.h"
#include "util/kxnet/kxnet.h"
#include "util/tracing/tracing.h"

namespace orvane::core::maintenance {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// What a fixture field holds: nothing yet (a block still running), or a
// value that is final once the fixture's events are done.
enum class Value { kPending, kFinal };
// Field name -> value; fields are dynamic unless they are one-time writable.
struct FieldSpec {
  Value value = Value::kPending;
  bool one_time_writable = false;
};
using ProjectSpec = std::map<std::string, FieldSpec>;

// Runs hook once, in front of the first record with message: a client that
// commits while the action is between its reads and its commit.
class HookCore final : public kxlog::Core {
 public:
  HookCore(std::shared_ptr<kxlog::Core> inner, std::shared_ptr<std::function<void()>> hook,
           std::string message)
      : inner_(std::move(inner)), hook_(std::move(hook)), message_(std::move(message)) {}
  bool Enabled(kxlog::Level l) const override { return inner_->Enabled(l); }
  std::shared_ptr<kxlog::Core> With(std::span<const kxlog::Field> fields) const override {
    return std::make_shared<HookCore>(inner_->With(fields), hook_, message_);
  }
  kxerr::Error Write(const kxlog::Entry& e, std::span<const kxlog::Field> fields) override {
    if (e.message == message_ && *hook_) std::exchange(*hook_, nullptr)();
    return inner_->Write(e, fields);
  }
  kxerr::Error Sync() override { return inner_->Sync(); }

 private:
  std::shared_ptr<kxlog::Core> inner_;
  std::shared_ptr<std::function<void()>> hook_;
  std::string message_;
};

class CancelRunningBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The action runs over the Core service, as the server program runs it.
    pkg::cfg::Service config;
    config.db.path = dir_.Sub("db");
    config.LoadDefaults();
    auto s = core::coresvc::Core::New(kxlog::Nop(), config);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    service_ = std::move(*s);
    server_ = kxgrpc::NewRoutedServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"), service_->Proxy());
    service_->RegisterServices(server_->S(), {});
    ASSERT_FALSE(server_->Start());
    auto channel = server_->Dialer()->Channel(grpc::InsecureChannelCredentials(), grpc::ChannelArguments());
    ASSERT_TRUE(channel.has_value());
    qxapi::Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = "cancel-blocks-test";
    client_ = qxapi::NewQx(kxlog::Nop(), cfg, *channel);
    capture_ = std::make_shared<kxlog::Capture>();
    logger_ = kxlog::Logger(kxlog::NewCaptureCore(capture_));
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
    client_.reset();
    if (server_) {
      server_->Stop({});
      (void)server_->Wait(kxctx::Context::Background());
    }
    service_.reset();
  }

  std::unique_ptr<qxapi::Tx> Open(bool writable) {
    auto tx = client_->NewTx(kxctx::Context::Background(), {.name = "client", .writable = writable});
    EXPECT_TRUE(tx.has_value()) << tx.error().Text();
    return std::move(*tx);
  }

  // A committed project whose final values are final by the time it returns.
  qxapi::ResourceID Project(const ProjectSpec& spec) {
    auto tx = Open(true);
    const qxapi::ResourceID local = tx->CreateRoot({"UserProject", "2"});
    int n = 0;
    for (const auto& [name, f] : spec) {
      const qxapi::FieldID field{name, local};
      tx->CreateField(field, f.one_time_writable ? qxapi::FieldTypeOneTimeWritable : qxapi::FieldTypeDynamic);
      if (f.value != Value::kFinal) continue;
      tx->SetFieldToResource(field, tx->CreateValue({"json/object", "1"}, {.Data = "{\"n\":" + std::to_string(++n) + "}"}));
    }
    EXPECT_FALSE(tx->Commit());
    auto id = tx->ToPersistentID(local);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    auto txID = tx->ID();
    EXPECT_TRUE(txID) << txID.error().Text();
    EXPECT_FALSE(client_->Sync(kxctx::Context::Background(), txID.value_or(0)));
    for (const auto& [name, f] : Fields(*id)) {
      EXPECT_EQ(f->IsFinal, spec.at(name).value == Value::kFinal) << name;
    }
    return *id;
  }

  qxapi::FieldMap Fields(qxapi::ResourceID id) {
    auto tx = Open(false);
    auto got = tx->GetStruct(id, true);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    tx->Discard();
    return got ? got->Info().Fields : qxapi::FieldMap{};
  }
  std::set<std::string> Names(qxapi::ResourceID id) {
    std::set<std::string> out;
    for (const auto& [name, f] : Fields(id)) out.insert(name);
    return out;
  }

  kxerr::Error Run() { return CancelRunningBlocks(kxctx::Context::Background(), logger_, *service_); }

  // The closing record's counters, and its message.
  std::string Summary() {
    auto recs = capture_->Records();
    for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
      if (!it->message.starts_with("All ")) continue;
      std::string out = it->message;
      for (const char* k : {"projectsTreated", "projectsWithStoppedBlocks", "blocksStopped"}) {
        if (auto v = it->Text(k)) out += std::string(" ") + k + "=" + *v;
      }
      return out;
    }
    return "none";
  }

  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<core::coresvc::Core> service_;
  std::shared_ptr<kxgrpc::Server> server_;
  std::unique_ptr<qxapi::Qx> client_;
  std::shared_ptr<kxlog::Capture> capture_;
  kxlog::Logger logger_ = kxlog::Nop();
};

TEST_F(CancelRunningBlocksTest, NoProjectsCommitsNothingAndSaysSo) {
  ASSERT_FALSE(Run());
  EXPECT_EQ(capture_->WithMessage("Cancelling all running blocks in all projects").size(), 1u);
  EXPECT_EQ(Summary(), "All prjects were scanned. No running blocks found projectsTreated=0");
}

TEST_F(CancelRunningBlocksTest, DeletesPreviousCopiesAndEveryProductionFieldOfRunningBlocksOnly) {
  const auto p = std::vector<std::string>{"-prodArgs", "-prodCtx", "-prodOutput", "-prodUiCtx"};
  struct Case {
    std::string name;
    ProjectSpec project;
    std::set<std::string> kept;
  };
  const Case cases[] = {
      {"finished blocks and no previous copies stay",
       {{"a-prodArgs", {Value::kFinal}},
        {"a-prodCtx", {Value::kFinal}},
        {"a-prodOutput", {Value::kFinal}},
        {"a-prodUiCtx", {Value::kFinal}},
        {"a-stagingCtx", {}},
        {"title", {}}},
       {"a-prodArgs", "a-prodCtx", "a-prodOutput", "a-prodUiCtx", "a-stagingCtx", "title"}},
      // Two pending fields, one block: all four production fields go, the
      // final ones too, and the block counts once.
      {"a block with a pending output stops",
       {{"b-prodArgs", {Value::kFinal}},
        {"b-prodCtx", {}},
        {"b-prodOutput", {}},
        {"b-prodUiCtx", {Value::kFinal}},
        {"b-stagingOutput", {}}},
       {"b-stagingOutput"}},
      {"previous copies go whatever their value",
       {{"c-stagingCtxPrevious", {Value::kFinal}},
        {"c-prodCtxPrevious", {}},
        {"c-prodOutputPrevious", {Value::kFinal}},
        {"c-prodUiCtxPrevious", {}},
        {"c-stagingUiCtxPrevious", {}},
        {"c-stagingOutputPrevious", {}},
        {"c-prodOutput", {Value::kFinal}}},
       {"c-prodOutput"}},
      {"a running block without a UI context loses the other three",
       {{"d-prodArgs", {}}, {"d-prodCtx", {Value::kFinal}}, {"d-prodOutput", {Value::kFinal}}},
       {}},
      // The suffix is cut once, from the end: the block of "e-prodCtx-prodCtx"
      // is "e-prodCtx", whose own "-prodCtx" field is one of its four.
      {"the suffix comes off once",
       {{"e-prodCtx-prodCtx", {}},
        {"e-prodCtx", {Value::kFinal}},
        {"e-prodCtx-prodArgs", {Value::kFinal}}},
       {"e-prodCtx"}},
  };
  std::vector<qxapi::ResourceID> ids;
  for (const auto& c : cases) ids.push_back(Project(c.project));
  ASSERT_FALSE(Run());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Names(ids[i]), cases[i].kept);
  }
  EXPECT_EQ(Summary(),
            "All projects were scanned. Running blocks were stopped projectsTreated=5 "
            "projectsWithStoppedBlocks=4 "
            "blocksStopped=3");
  std::set<std::string> stopped;
  for (const auto& r : capture_->WithMessage("will cancel block run: output is not ready")) {
    stopped.insert(r.Text("blockID").value_or(""));
    EXPECT_TRUE(r.Text("blockField").value_or("").find("/") != std::string::npos);
  }
  EXPECT_THAT(stopped, UnorderedElementsAreArray({"b", "d", "e-prodCtx"}));

  // A second run finds nothing left to stop.
  capture_->TakeAll();
  ASSERT_FALSE(Run());
  EXPECT_EQ(Summary(), "All prjects were scanned. No running blocks found projectsTreated=5");
}

TEST_F(CancelRunningBlocksTest, AFieldThatCannotBeDeletedFailsTheWholeRun) {
  auto clean = Project({{"a-prodCtxPrevious", {}}, {"a-prodOutput", {}}});
  auto stuck = Project({{"b-prodCtxPrevious", {Value::kFinal, true}}});
  kxerr::Error err = Run();
  ASSERT_TRUE(err);
  const std::string field = model::FieldID("b-prodCtxPrevious", model::ResourceID(stuck.Uint64())).String();
  EXPECT_EQ(err.Text(), "failed to delete field \"" + field +
                            "\" to cancel running block: cannot delete field \"" + field +
                            "\": only multi-time writable fields can be deleted");
  EXPECT_EQ(Names(clean), (std::set<std::string>{"a-prodCtxPrevious", "a-prodOutput"}));
  EXPECT_EQ(Names(stuck), (std::set<std::string>{"b-prodCtxPrevious"}));
  EXPECT_EQ(Summary(), "none");
}

// The server program repeats the action while it fails; a client that
// commits to a project meanwhile makes one attempt fail with the conflict,
// and the next one does the work.
TEST_F(CancelRunningBlocksTest,
       AConcurrentClientCommitFailsTheRunWithTheConflictAndARetrySucceeds) {
  auto id = Project({{"a-prodOutput", {}}, {"a-prodCtx", {}}, {"notes", {}}});
  auto hook = std::make_shared<std::function<void()>>([&] {
    auto tx = Open(true);
    tx->RemoveField({"a-prodCtx", id});
    ASSERT_FALSE(tx->Commit());
  });
  logger_ = kxlog::Logger(
      std::make_shared<HookCore>(kxlog::NewCaptureCore(capture_), hook,
                                 "All projects were scanned. Running blocks were stopped"));
  int attempts = 0;
  kxerr::Error err;
  std::vector<kxerr::Error> failures;
  for (; attempts < 11; ++attempts) {
    err = Run();
    if (!err) break;
    failures.push_back(err);
    // Only the client's deletion is stored.
    EXPECT_EQ(Names(id), (std::set<std::string>{"a-prodOutput", "notes"}));
  }
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(attempts, 1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(kxerr::Is(failures[0], db::ErrConflict)) << failures[0].Text();
  EXPECT_EQ(Names(id), (std::set<std::string>{"notes"}));
}

}  // namespace
}  // namespace orvane::core::maintenance
