// The restore pass: its retry rules on a scripted server that can make
// stamps conflict, and the resource check and the stamp on the real one.
#include "controllers/shared/ctlsdk/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "controllers/shared/ctlsdk/graph_fixture_test.h"
#include "controllers/shared/ctlsdk/scripted_fixture_test.h"
#include "qxapi/qxapi/recording_server.h"

namespace orvane::ctlsdk {
namespace {

namespace pt = qxapiproto::testing;
using qxapi::ResourceID;
using ::testing::HasSubstr;

// The scripted listing gives as many resources as the version says.
const qxapi::ResourceType kTwo{"test/restore", "2"};
const qxapi::ResourceType kNone{"test/restore", "0"};

// Counts stamps and commits and fails the first `conflicts` commits as
// conflicts.
struct StampScript {
  std::atomic<int> conflicts{0};
  std::atomic<int> stamps{0};
  std::atomic<int> commits{0};

  pt::Script Script() {
    // The lambda holds this, so the StampScript must outlive the server that runs it.
    return [this](const pt::ClientMessage& m) {
      if (m.has_tx_commit()) {
        ++commits;
        auto step = pt::DefaultScript(m);
        // fetch_sub returns the value before the subtraction, so with conflicts at 1 the first
        // commit is answered as failed and the second goes through. The counter above includes
        // both.
        if (conflicts.fetch_sub(1) > 0) step.answers[0].mutable_tx_commit()->set_success(false);
        return step;
      }
      if (m.has_resource_key_value_set()) {
        ++stamps;
        return pt::ScriptStep{{qxapi::testing::RecordingServer::Success(m)}, std::nullopt};
      }
      auto step = pt::DefaultScript(m);
      if (m.has_resource_list_by_type()) {
        for (auto& a : step.answers) {
          if (a.has_resource_list_by_type()) {
            a.mutable_resource_list_by_type()->mutable_resource()->set_kind(
                qxapiproto::api::Resource::KIND_STRUCTURAL);
          }
        }
      }
      return step;
    };
  }
};

class RestoreScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(qx_, nullptr); }

  kxerr::Error Pass(const ProcessResourcesConfig& cfg,
                    const kxctx::Context& ctx = kxctx::Context::Background()) {
    // Opened under the background context and not ctx, so that a cancelled ctx is met by the
    // restore itself and not by the opening of the transaction.
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "bootstrap.ro"});
    EXPECT_TRUE(tx.has_value());
    auto err = ProcessResourcesSimple(ctx, capture_.first, *qx_, 77, **tx, cfg);
    (*tx)->Discard();
    return err;
  }

  // Members are built in this order and destroyed in reverse: the client goes before the server,
  // and the server before the script its handler points to.
  StampScript script_;
  testing::ScriptedServer srv_{std::make_shared<pt::ScriptedPlatform>(script_.Script())};
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> capture_ = kxlog::NewCaptureLogger();
  std::unique_ptr<qxapi::Qx> qx_ = srv_.Client();
};

// A callback that fails `failures` times per resource with err, then
// succeeds.
processResourceCallback Failing(int* calls, int failures, kxerr::Error err) {
  // std::function may copy the lambda, and a lambda that is not mutable cannot change what it
  // captured by value; the shared map lets all copies count together.
  auto seen = std::make_shared<std::unordered_map<ResourceID, int>>();
  return [=](const kxctx::Context&, qxapi::Qx&, BootstrapID, qxapi::Tx&, ResourceID id,
             const qxapi::ResourceInfo&) {
    ++*calls;
    // The count is read before it grows. With failures at 1, a resource's first call sees 0 and
    // fails, and its second sees 1 and succeeds.
    return (*seen)[id]++ < failures ? err : kxerr::Error();
  };
}

TEST_F(RestoreScriptedTest, RetriesFollowTheErrorClassAndTheAttemptLimit) {
  const kxerr::Error retry = kxerr::Mixin(kxerr::New("busy"), qxapi::ErrRetryable);
  const kxerr::Error broken = kxerr::New("broken");
  struct Case {
    std::string name;
    int conflicts;  // stamp commits that conflict
    int failures;   // callback failures per resource
    kxerr::Error err;
    // At 0 the first attempt is the only one: its failure leads to attempt 2, which is refused, so
    // the callback ran once and the message names 2.
    int max_retries;
    // Summed over the two resources of kTwo. One retryable failure each makes 2 + 2 = 4 calls; an
    // error that ends the pass at the first resource leaves 1, as the second is not reached.
    int want_calls;
    // Includes stamps whose commit conflicted. Both resources share one batch, so one conflict
    // gives 2 + 2 = 4. With five conflicts and one retry the batch is also sent twice, again 4,
    // and the third attempt is refused.
    int want_stamps;
    std::string want_err;  // empty: none
  };
  const std::vector<Case> cases = {
      {"a conflicting batch of stamps is repeated without calling the callbacks again",
       1,
       0,
       {},
       3,
       2,
       4,
       ""},
      {"a retryable callback failure repeats the callback, then stamps once", 0, 1, retry, 3, 4, 2,
       ""},
      {"no retries: the second attempt is refused", 0, 5, retry, 0, 1, 0,
       "restore reached: '2', last error: busy"},
      {"a stamp conflict also spends an attempt",
       5,
       0,
       {},
       1,
       2,
       4,
       "(test/restore:2) restore reached: '3'"},
      {"another error ends the pass at once", 0, 1, broken, 3, 1, 0, "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, because the one with five conflicts uses up just two and the rest would
    // leak into the next.
    script_.conflicts = c.conflicts;
    script_.stamps = 0;
    int calls = 0;
    auto err = Pass({.ControllerType = "test-restore",
                     .Type = kTwo,
                     .Process = Failing(&calls, c.failures, c.err),
                     .MarkBootstrapped = true,
                     .MaxRetriesForResource = c.max_retries});
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_THAT(std::string(err.Text()), HasSubstr(c.want_err));
    }
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(script_.stamps, c.want_stamps);
  }
  script_.conflicts = 0;
  // The capture gathers records over the whole loop, so this one look covers the two cases that
  // run into the limit.
  EXPECT_FALSE(capture_.second->WithMessage("max attempts for resource restore reached").empty());
}

TEST_F(RestoreScriptedTest, StampsAreWrittenInBatchesAndAConflictRepeatsOnlyItsBatch) {
  const qxapi::ResourceType many{"test/restore", "250"};
  struct Case {
    std::string name;
    int conflicts;
    int want_stamps;
    int want_commits;
  };
  // 250 stamps make batches of 100, 100 and 50, hence 3 commits. When the first batch conflicts,
  // its 100 stamps are sent once more: 350 stamps in 4 commits.
  const std::vector<Case> cases = {
      {"250 resources in batches of 100", 0, 250, 3},
      {"a conflict repeats its batch of 100", 1, 350, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_.conflicts = c.conflicts;
    script_.stamps = 0;
    script_.commits = 0;
    int calls = 0;
    auto err = Pass({.ControllerType = "test-restore",
                     .Type = many,
                     .Process = Failing(&calls, 0, {}),
                     .MarkBootstrapped = true,
                     .MaxRetriesForResource = 3});
    EXPECT_FALSE(err) << err.Text();
    // The same in both cases: repeating a batch does not go back to the callbacks.
    EXPECT_EQ(calls, 250);
    EXPECT_EQ(script_.stamps, c.want_stamps);
    EXPECT_EQ(script_.commits, c.want_commits);
  }
  script_.conflicts = 0;
  int calls = 0;
  EXPECT_EQ(
      Pass({.Type = kTwo, .Process = Failing(&calls, 0, {}), .MarkBootstrapped = true}).Text(),
      "controller type is required to mark restored resources");
}

TEST_F(RestoreScriptedTest, ConfigurationEmptyTypesCancellationAndOnFinish) {
  int calls = 0;
  auto process = Failing(&calls, 0, {});
  EXPECT_EQ(Pass({.Process = process}).Text(),
            "resource type is required in restore configuration");
  EXPECT_EQ(Pass({.Type = kTwo}).Text(),
            "resource process callback is required in restore configuration");

  auto [cancelled, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  cancel();
  // The listing still runs. The test of ctx ahead of the first attempt then ends the pass, which
  // leaves a warning, no call and no error.
  EXPECT_FALSE(Pass({.Type = kTwo, .Process = process}, cancelled));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(capture_.second->WithMessage("restore context canceled").empty());

  // No resources: nothing processed, OnFinish still runs; its failure is
  // wrapped with the type.
  capture_.second->TakeAll();
  int finished = 0;
  RestoreControllerStateConfig cfg;
  cfg.Restore.push_back({.Type = kNone,
                         .Process = process,
                         .OnFinish = [&](const kxctx::Context&, qxapi::Tx&, BootstrapID id) {
                           EXPECT_EQ(id, 77u);
                           ++finished;
                           return kxerr::New("finish failed");
                         }});
  cfg.Restore.push_back({.Type = kTwo, .Process = process});
  auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "bootstrap.ro"});
  ASSERT_TRUE(tx.has_value());
  auto err = RestoreControllerStateSimple(kxctx::Context::Background(), capture_.first, *qx_, 77,
                                          **tx, cfg);
  (*tx)->Discard();
  EXPECT_EQ(err.Text(), "failed to finish \"test/restore:0\" resources processing: finish failed");
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(calls, 0) << "the restore ended before the second step";
  auto counted = capture_.second->WithMessage("restoring state from resources");
  // The cancelled pass above logged this record too, so the capture was emptied before the
  // restore. A second record now would mean that the kTwo step had begun.
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].Text("resourceCount"), "0");
  EXPECT_EQ(counted[0].Text("bootstrapID"), "77");
}

class RestoreTest : public testing::GraphTest {};

TEST_F(RestoreTest, OnlyResourcesThatNeedHandlingAreProcessedAndStampedForThisStart) {
  const uint64_t sub = Subscribe(testing::kType);
  ResourceID fresh = Create({});
  // With its output set, the check reports that this resource needs no handling.
  ResourceID done = Create({.set_output = true});
  std::vector<ResourceID> processed;
  auto boot = Open(false);
  ASSERT_FALSE(
      ProcessResourcesSimple(kxctx::Context::Background(), capture_.first, *qx_, 1234, *boot,
                             {.ControllerType = "test-restore",
                              .Type = testing::kType,
                              .Process =
                                  [&](const kxctx::Context&, qxapi::Qx&, BootstrapID, qxapi::Tx&,
                                      ResourceID id, const qxapi::ResourceInfo& info) {
                                    // With NeedsProcessing on, the info comes from the resource
                                    // the check loaded and not from the listing, so this covers
                                    // that path.
                                    EXPECT_TRUE(info.AllFieldsLoaded);
                                    processed.push_back(id);
                                    return kxerr::Error();
                                  },
                              .MarkBootstrapped = true,
                              .NeedsProcessing = CheckNeedsProcessingOpts{}}));
  boot->Discard();
  EXPECT_EQ(processed, std::vector<ResourceID>{fresh});
  // Compared with the key spelled out, so a change to its form, after which stamps already stored
  // would no longer be found, fails here.
  EXPECT_EQ(KeyOf(fresh, "ctl/ctlsdk/bootstrapDone/test-restore"), "1234");
  EXPECT_EQ(KeyOf(done, "ctl/ctlsdk/bootstrapDone/test-restore"), std::nullopt);

  // A handler that skips what this start stamped: the stamped resource is
  // acknowledged without handling, a stamp of another start is handled.
  auto n = NotificationOf(sub, fresh);
  ASSERT_TRUE(n.has_value());
  int handled = 0;
  auto handler = [&](auto&&...) {
    ++handled;
    // Leaves the notification pending, so the same one can be given to the second ProcessChange
    // below.
    return ProcessChangeResult{{.SkipAckAndCommit = true}, {}};
  };
  ProcessChangeOptions later;
  // The stamp holds 1234, so a check for 99 yields false and the handler runs.
  later.SkipFn = IsResourceBootstrapped("test-restore", 99);
  ASSERT_FALSE(ProcessChange(kxctx::Context::Background(), *qx_, capture_.first, fresh, &*n, later,
                             handler));
  EXPECT_EQ(handled, 1);
  ProcessChangeOptions same;
  // Now the stamp matches: the handler is passed over, handled stays at 1 and the notification is
  // no longer pending afterwards.
  same.SkipFn = IsResourceBootstrapped("test-restore", 1234);
  ASSERT_FALSE(
      ProcessChange(kxctx::Context::Background(), *qx_, capture_.first, fresh, &*n, same, handler));
  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(StillPending(*n));
}

TEST_F(RestoreTest, EachControllerTypeReadsItsOwnStampAndAnOldStampStandsForEveryType) {
  ResourceID r = Create({});
  ResourceID old = Create({});
  {
    auto tx = Open();
    // Two types stamp the same resource; their separate keys keep the second stamp from replacing
    // the first.
    ASSERT_FALSE(SetBootstrapMark(*tx, r, "storage", 1));
    ASSERT_FALSE(SetBootstrapMark(*tx, r, "runner", 2));
    // The form a database written before per-type stamps holds.
    tx->ResourceKeyValueSet(old, "ctl/ctlsdk/bootstrapDone", "3");
    Commit(*tx);
  }
  struct Case {
    std::string type;
    ResourceID id;
    BootstrapID boot;
    bool want;
  };
  // "storage" with 2 asks for the value that "runner" wrote. "other" finds neither a stamp of its
  // own nor a bare one, which is false without an error. "runner" with 4 falls back to the bare
  // stamp 3, which differs.
  const std::vector<Case> cases = {
      {"storage", r, 1, true},   {"runner", r, 2, true},    {"storage", r, 2, false},
      {"other", r, 1, false},    {"storage", old, 3, true}, {"runner", old, 3, true},
      {"runner", old, 4, false},
  };
  auto tx = Open(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.id.String() + " " + std::to_string(c.boot));
    // No resource is needed: the check reads metadata alone and just hands this argument on.
    auto got = IsResourceBootstrapped(c.type, c.boot)(*tx, c.id, std::nullopt);
    EXPECT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.result, c.want);
  }
  tx->Discard();
}

}  // namespace
}  // namespace orvane::ctlsdk
