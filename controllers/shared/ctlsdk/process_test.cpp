// ProcessChange and its neighbours against the real API server: real
// notifications of a subscription, resources in the states a controller
// meets, and what each call leaves in the graph.
#include "controllers/shared/ctlsdk/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controllers/shared/ctlsdk/graph_fixture_test.h"
#include "qxapi/qxapi/test_support.h"

namespace orvane::ctlsdk {
namespace {

using ::testing::HasSubstr;
using testing::kType;
using testing::Shape;
using qxapi::ResourceID;

class ProcessTest : public testing::GraphTest {};

// Filled through the pointer given to Handler, so it must outlive the handler made from it. Zero
// calls with an empty tx_name means the handler was never reached.
struct Handled {
  int calls = 0;
  std::string tx_name;
};

// A handler that counts its calls, notes its transaction's name and returns
// what it is told.
ProcessChangeFn Handler(Handled* h, ProcessChangeResult result) {
  // The result is captured by copy, so the handler gives the same answer at each call.
  return [h, result](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx, const qxapi::StructuralResource&,
                     const qxapi::Notification*) {
    ++h->calls;
    h->tx_name = tx.Name();
    return result;
  };
}

// Checks four outcomes that vary independently: whether the handler ran, whether ProcessChange
// returned an error, whether the notification was acknowledged, and which error the resource ends
// up with.
TEST_F(ProcessTest, OptionsAndResourceStatesDecideHandlingNamingAcknowledgementAndErrors) {
  const uint64_t sub = Subscribe(kType);
  struct Case {
    std::string name;
    Shape shape;
    bool remove = false;
    ProcessChangeOptions opts;
    qxapi::ResourceEvents extra_events;  // added to the notification
    ProcessChangeResult result;
    bool want_called;
    std::string want_tx;  // when called
    bool want_acked;
    // The error ProcessChange returns, as against want_resource_error, which is stored on the
    // resource. A permanent handler error gives the second without the first, a retryable one the
    // first without the second.
    bool want_err = false;
    std::string want_resource_error;  // empty: none
  };
  const kxerr::Error retry = kxerr::Mixin(kxerr::New("backend busy"), qxapi::ErrRetryable);
  ProcessChangeOptions typed;
  typed.DesiredType = kType;
  ProcessChangeOptions named;
  named.TxName = "Custom.Tx";
  // Tried on the same set_output shape as DontCheckOutputs below: with this option the resource
  // stays skipped, with the other it is handled.
  ProcessChangeOptions ifAssigned;
  ifAssigned.ProcessIfAssigned = true;
  ProcessChangeOptions noOutputsCheck;
  noOutputsCheck.DontCheckOutputs = true;
  ProcessChangeOptions fieldGotError;
  fieldGotError.AllowEvents.FieldGotError = true;
  ProcessChangeOptions ready;
  ready.RequireReadyForCalculation = true;
  ProcessChangeOptions skipAll;
  skipAll.SkipFn = kinds::FakeStateCheck(true);
  // Values go by position. After the handler's result come want_called, want_tx and want_acked,
  // then optionally want_err and want_resource_error. The retryable row ends in true, the name,
  // false, true: handled, not acknowledged, error returned.
  const std::vector<Case> cases = {
      {"a fresh resource is handled in a transaction named after the desired type", {}, false, typed, {}, {},
       true, "test/ctlsdk:1.Change", true},
      {"without a desired type the notification's type names it", {}, false, {}, {}, {}, true,
       "test/ctlsdk:1.Change", true},
      {"TxName wins", {}, false, named, {}, {}, true, "Custom.Tx", true},
      {"outputs locked and all set: acknowledged, not handled", {.set_output = true}, false, {}, {}, {}, false, "",
       true},
      {"ProcessIfAssigned still skips outputs that have values", {.set_output = true}, false, ifAssigned, {}, {},
       false, "", true},
      {"DontCheckOutputs handles it anyway", {.set_output = true}, false, noOutputsCheck, {}, {}, true,
       "test/ctlsdk:1.Change", true},
      {"a resource with errors is skipped", {.with_error = true}, false, {}, {}, {}, false, "", true},
      {"FieldGotError accepted: handled despite its errors", {.with_error = true}, false, fieldGotError,
       {.FieldGotError = true}, {}, true, "test/ctlsdk:1.Change", true},
      {"not ready with RequireReadyForCalculation: skipped", {}, false, ready, {}, {}, false, "", true},
      {"SkipFn true: skipped", {}, false, skipAll, {}, {}, false, "", true},
      {"a deleted resource is acknowledged without handling", {}, true, {}, {}, {}, false, "", true},
      {"a permanent error becomes the resource's error", {}, false, {}, {},
       {{}, qxapi::NewPermanentError(kxerr::New("bad input data"))}, true, "test/ctlsdk:1.Change", true, false,
       "bad input data"},
      {"a retryable error is returned, nothing acknowledged", {}, false, {}, {}, {{}, retry}, true,
       "test/ctlsdk:1.Change", false, true},
      {"SkipAckAndCommit leaves the notification to the handler", {}, false, {}, {},
       {{.SkipAckAndCommit = true}, {}}, true, "test/ctlsdk:1.Change", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new resource for each row, so that an error or acknowledgement left by one row cannot
    // decide the next.
    ResourceID r = Create(c.shape);
    auto n = NotificationOf(sub, r);
    ASSERT_TRUE(n.has_value());
    // Only FieldGotError is carried over from extra_events; a row that needs another event needs
    // its own line here.
    if (c.extra_events.FieldGotError) n->FieldGotError = true;
    // Removed after its notification was fetched, so the notification does not report the
    // deletion. ProcessChange has to find out for itself that the resource is gone; a
    // ResourceDeleted notification would be a panic instead.
    if (c.remove) Remove(r);
    Handled h;
    auto err = ProcessChange(kxctx::Context::Background(), *qx_, capture_.first, r, &*n, c.opts,
                             Handler(&h, c.result));
    EXPECT_EQ(static_cast<bool>(err), c.want_err) << err.Text();
    // An exact count: ProcessChange calls the handler once even when the error is retryable and
    // leaves the repeating to its caller.
    EXPECT_EQ(h.calls, c.want_called ? 1 : 0);
    if (c.want_called) {
      EXPECT_EQ(h.tx_name, c.want_tx);
    }
    EXPECT_EQ(StillPending(*n), !c.want_acked);
    // A removed resource has no error left to read, and one created with an error has a text of
    // its own, so the check for an empty error leaves both out.
    if (!c.remove) {
      if (c.want_resource_error.empty()) {
        if (!c.shape.with_error) {
          EXPECT_EQ(ErrorOf(r), "");
        }
      } else {
        EXPECT_THAT(ErrorOf(r), HasSubstr(c.want_resource_error));
      }
    }
  }
  // The log gathers over all rows, so this shows that at least one skip was logged, not which.
  EXPECT_FALSE(capture_.second->WithMessage("resource does not need handling from controller").empty());
}

// The last step of the naming: TxName comes first, then the type from the options or the
// notification, and only when neither is there the resource's ID.
TEST_F(ProcessTest, WithoutNotificationOrTypeTheTransactionIsNamedAfterTheResource) {
  ResourceID r = Create({});
  Handled h;
  ASSERT_FALSE(ProcessChange(kxctx::Context::Background(), *qx_, capture_.first, r, nullptr, {},
                             Handler(&h, {})));
  EXPECT_EQ(h.tx_name, "ProcessResource." + r.String() + ".Change");
}

// Three calls on one target: the first takes the lock and fails in its handler, the second finds
// its own lock and succeeds, the third comes from a resource that finds the lock taken.
TEST_F(ProcessTest, ALockTakenNowIsCommittedAloneAndALockHeldAlreadyRunsInOneTransaction) {
  const uint64_t sub = Subscribe(kType);
  ResourceID target = Create({}, testing::kOther);
  ResourceID r = Create({.in = target});
  auto n = NotificationOf(sub, r);
  ASSERT_TRUE(n.has_value());
  ProcessChangeOptions opts;
  // Locks the resource that field "in" refers to, not the one being processed: the lock is a key
  // on target whose value is the holder's ID.
  opts.LockResource = InputValueLocker("in");

  // The handler fails: its transaction is lost, the lock's own commit is not.
  const kxerr::Error retry = kxerr::Mixin(kxerr::New("later"), qxapi::ErrRetryable);
  std::vector<uint64_t> txIDs;
  std::optional<std::string> lockSeen;
  auto handler = [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx, const qxapi::StructuralResource&,
                     const qxapi::Notification*) -> ProcessChangeResult {
    // Only the number of entries is checked, so an ID that cannot be had is stored as 0 and the
    // run still counts.
    txIDs.push_back(tx.ID().value_or(0));
    // KeyOf is not given the handler's transaction, which is still open here, so finding the key
    // shows that the lock was committed separately.
    lockSeen = KeyOf(target, "locks/used-by");
    // The entry was pushed just above, so size 1 is the first run, which fails, and the second run
    // succeeds.
    return {{}, txIDs.size() == 1 ? retry : kxerr::Error()};
  };
  auto err = ProcessChange(kxctx::Context::Background(), *qx_, capture_.first, r, &*n, opts, handler);
  EXPECT_TRUE(kxerr::Is(err, qxapi::ErrRetryable)) << err.Text();
  ASSERT_EQ(txIDs.size(), 1u);
  EXPECT_EQ(lockSeen, std::to_string(r.Uint64())) << "stored before the handler ran";
  // The handler's failure must not undo the lock: the next call relies on finding it held by the
  // same resource.
  EXPECT_EQ(KeyOf(target, "locks/used-by"), std::to_string(r.Uint64()));

  // Held already: the handler runs in the first transaction, which commits
  // the acknowledgement.
  ASSERT_FALSE(ProcessChange(kxctx::Context::Background(), *qx_, capture_.first, r, &*n, opts, handler));
  ASSERT_EQ(txIDs.size(), 2u);
  EXPECT_FALSE(StillPending(*n));

  // Another holder: the lock error is permanent and becomes the resource's
  // error.
  ResourceID rival = Create({.in = target});
  auto rn = NotificationOf(sub, rival);
  ASSERT_TRUE(rn.has_value());
  ASSERT_FALSE(ProcessChange(kxctx::Context::Background(), *qx_, capture_.first, rival, &*rn, opts, handler));
  // Still the two runs of the first resource: a lock that cannot be had keeps the handler from
  // running at all.
  EXPECT_EQ(txIDs.size(), 2u);
  EXPECT_THAT(ErrorOf(rival), HasSubstr("already is locked by"));
}

// One handler serves both parts; the start value of calls decides whether it ever succeeds.
TEST_F(ProcessTest, UpdateResourceRetriesRetryableFailures) {
  ResourceID r = Create({});
  int calls = 0;
  auto handler = [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx, const qxapi::StructuralResource& res,
                     const qxapi::Notification*) -> ProcessChangeResult {
    // Counting from 0, calls 1 and 2 fail and call 3 writes the key, well within the limit of 5.
    if (++calls < 3) return {{}, kxerr::Mixin(kxerr::New("not yet"), qxapi::ErrRetryable)};
    tx.ResourceKeyValueSet(res.ID(), "done", "1");
    return {};
  };
  ASSERT_FALSE(UpdateResource(kxctx::Context::Background(), *qx_, capture_.first, r, {.Limit = 5}, {}, handler));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(KeyOf(r, "done"), "1");

  // Far enough below 3 that each call fails. Limit counts the retries after the first attempt, so
  // a limit of 1 gives two attempts, and calls goes from -100 to -98.
  calls = -100;
  auto err = UpdateResource(kxctx::Context::Background(), *qx_, capture_.first, r, {.Limit = 1}, {}, handler);
  EXPECT_THAT(std::string(err.Text()), HasSubstr("max attempts limit (2) reached"));
  EXPECT_EQ(calls, -98);
}

TEST_F(ProcessTest, ProcessDeletedAcknowledgesAndReturnsHandlerErrorsUnchanged) {
  const uint64_t sub = Subscribe(kType);
  ResourceID r = Create({});
  auto n = NotificationOf(sub, r);
  ASSERT_TRUE(n.has_value());
  // The framework reads the resource as the deletion left it; a real
  // deletion is shown at the end.
  n->ResourceCreated = false;
  // Without this flag ProcessDeleted panics, as the misuse test below shows.
  n->ResourceDeleted = true;
  std::string name;
  const kxerr::Error perm = qxapi::NewPermanentError(kxerr::New("cleanup failed"));
  // Captured by reference, so clearing it later makes the same handler succeed.
  bool fail = true;
  auto handler = [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx, const qxapi::ResourceInfo& info,
                     const qxapi::Notification&) -> ProcessChangeResult {
    name = tx.Name();
    EXPECT_EQ(info.ID, r);
    return {{}, fail ? perm : kxerr::Error()};
  };
  ProcessDeletedOptions opts{.DesiredType = kType};
  // ProcessChange would store a permanent error on the resource and acknowledge; here the very
  // same error comes back and the notification stays pending, so the cleanup can be tried again.
  EXPECT_EQ(ProcessDeleted(kxctx::Context::Background(), *qx_, capture_.first, *n, opts, handler), perm);
  EXPECT_EQ(name, "test/ctlsdk:1.Deleted");
  EXPECT_TRUE(StillPending(*n));
  fail = false;
  ASSERT_FALSE(ProcessDeleted(kxctx::Context::Background(), *qx_, capture_.first, *n, opts, handler));
  EXPECT_FALSE(StillPending(*n));

  Remove(r);
  // Drops the name left by the earlier runs; otherwise the check below could not tell whether the
  // handler ran again.
  name.clear();
  EXPECT_TRUE(ProcessDeleted(kxctx::Context::Background(), *qx_, capture_.first, *n, opts, handler));
  EXPECT_EQ(name, "") << "a resource that cannot be read is not handed to the handler";
}

// Calls that break the contract panic rather than return an error, and they do so before the
// handler is reached, which the count at the end confirms.
TEST_F(ProcessTest, MisuseIsAPanicWithItsText) {
  ResourceID r = Create({});
  qxapi::Notification n;
  n.ResourceID = r;
  n.ResourceType = kType;
  n.ResourceCreated = true;
  // Keeps ResourceCreated set as well: the deletion flag is enough to have it refused.
  qxapi::Notification deleted = n;
  deleted.ResourceDeleted = true;
  qxapi::Notification other = n;
  // Any ID other than r's will do, as the mismatch is what is tested.
  other.ResourceID = ResourceID(r.Uint64() + 1000);
  qxapi::Notification wrongType = n;
  wrongType.ResourceType = testing::kOther;
  // The notification reports only ResourceCreated, so allowing just ResourceReady leaves it
  // without an accepted event. With default options a creation is handled.
  ProcessChangeOptions onlyReady;
  onlyReady.AllowEvents.ResourceReady = true;
  ProcessChangeOptions typed;
  typed.DesiredType = kType;
  Handled h;
  struct Case {
    std::string name;
    const qxapi::Notification* n;
    ProcessChangeOptions opts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"deletion", &deleted, {}, "attempt to handle 'ResourceDeleted' notification with ProcessChange"},
      {"another resource", &other, {}, "inconsistent resource processing call"},
      {"an event outside AllowEvents", &n, onlyReady, "unexpected event"},
      {"the notification's type", &wrongType, typed, "attempt to handle notification for wrong resource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(qxapi::testing::FaultText([&] {
                  (void)ProcessChange(kxctx::Context::Background(), *qx_, capture_.first, r, c.n, c.opts,
                                      Handler(&h, {}));
                }),
                HasSubstr(c.want));
  }
  // With no notification to compare, the desired type is held against the type of the resource
  // itself.
  ResourceID otherType = Create({}, testing::kOther);
  EXPECT_THAT(qxapi::testing::FaultText([&] {
                (void)ProcessChange(kxctx::Context::Background(), *qx_, capture_.first, otherType, nullptr, typed,
                                    Handler(&h, {}));
              }),
              HasSubstr("attempt to handle notification for wrong resource"));
  // Here n reports a creation. The generic lambda fits the handler's signature whatever its
  // parameters are, and it is not counted in h.
  EXPECT_THAT(qxapi::testing::FaultText([&] {
                (void)ProcessDeleted(kxctx::Context::Background(), *qx_, capture_.first, n, {},
                                     [](auto&&...) { return ProcessChangeResult{}; });
              }),
              HasSubstr("not 'ResourceDeleted' notification"));
  EXPECT_EQ(h.calls, 0);
}

}  // namespace
}  // namespace orvane::ctlsdk
