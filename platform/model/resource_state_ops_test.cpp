/*
 * Checks resource states by building them through the per-kind constructors, driving them with the
 * public operations and comparing predicates, fault texts and summaries. Counter values and broken
 * invariants that those operations would not readily give are written straight into the body
 * through const_cast. Most tests are tables whose rows hold a state or an operation with the
 * expected outcome, run under SCOPED_TRACE so that a failure names its row. Fault texts are
 * compared in full, so changing a message or a counter's member name means changing the tables
 * too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/model/resource_info.h"
#include "platform/model/resource_state.h"
#include "platform/model/state_test_support.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxlog/capture.h"

namespace orvane::model {
namespace {

using testing::ExpectFault;
using testing::Ms;

const ResourceType kStateType("t", "1");

// The array starts zeroed and only byte 15 varies, so equal arguments give equal IDs and different
// arguments different ones.
CanonicalID CID(uint8_t last) {
  CanonicalID::Array a{};
  a[15] = last;
  return CanonicalID(a);
}

// Byte 0 is 1 here and 0 in CID, so the two helpers never yield the same bytes, whatever last is.
TopologicalID TID(uint8_t last) {
  TopologicalID::Array a{};
  a[0] = 1;
  a[15] = last;
  return TopologicalID(a);
}

// ASSERT_FALSE returns from the enclosing function, which is Must itself, so the test records the
// failure but goes on after the call.
void Must(kxerr::Error err) { ASSERT_FALSE(err) << err.Text(); }

// A structural state with n locked inputs, each final, and the given service
// fields.
ResourceState Structural(int inputs, int services = 0) {
  ResourceState s = NewStructuralResourceState(kStateType, std::nullopt, Ms(1));
  for (int i = 0; i < inputs; ++i) {
    // Raised in this order, the counts satisfy resolved <= assigned <= all after every step. The
    // TID and CID counts stay at 0, so with one or more inputs the two identity predicates answer
    // false.
    Must(s.IncrementNumberOfInputFields());
    Must(s.IncrementNumberOfInputFieldsAssigned());
    Must(s.IncrementNumberOfInputFieldsSet());
    Must(s.IncrementNumberOfInputFieldsResolved());
    Must(s.IncrementNumberOfInputFieldsFinal());
  }
  // Service fields are added but neither set nor resolved: this leaves calculation possible and
  // holds back deduplication.
  for (int i = 0; i < services; ++i) Must(s.IncrementNumberOfServiceFields());
  s.LockInputs();
  return s;
}

// Most states are clones of an earlier one with a small change, so a column that differs between
// the two rows shows the effect of that change.
TEST(ResourceStatePredicatesTest, Table) {
  ResourceState root = NewRootResourceState(kStateType, std::nullopt, Ms(1));
  ResourceState ready = Structural(2);
  // Calculation needs status Original, while a structural state starts as New.
  ready.SetStatusOriginal();
  ResourceState brokenService = ready.Clone();
  Must(brokenService.IncrementNumberOfServiceFields());
  Must(brokenService.IncrementNumberOfServiceFieldsBroken());
  ResourceState unresolvedService = Structural(2, 1);
  unresolvedService.SetStatusOriginal();
  // Status stays New, as deduplication needs. Everything else is in place except the one service
  // field, counted as 0 of 1 resolved.
  ResourceState dedupWaiting = Structural(2, 1);
  dedupWaiting.SetTopologicalID(TID(1));
  dedupWaiting.SetCanonicalId(CID(1));
  ResourceState dedupReady = dedupWaiting.Clone();
  // Now 1 of 1 service fields is resolved, the last condition IsReadyForDeduplication was waiting
  // for.
  Must(dedupReady.IncrementNumberOfServiceFieldsResolved());
  ResourceState dedupDone = dedupReady.Clone();
  // The final status ends deduplication and opens calculation, so the two columns swap from 0, 1
  // to 1, 0.
  dedupDone.SetStatusOriginal();
  ResourceState unlocked = NewStructuralResourceState(kStateType, std::nullopt, Ms(1));
  ResourceState deletedReady = ready.Clone();
  // Deletion leaves counts and locks alone: the input columns keep their 1s and only the
  // calculation column drops to 0.
  deletedReady.SetDeleted(Ms(2));
  ResourceState outputsDone = ready.Clone();
  // One output, set and then locked, gives 1 == 1; with the final status this also makes the state
  // done.
  Must(outputsDone.IncrementNumberOfOutputFields());
  Must(outputsDone.IncrementNumberOfOutputFieldsSet());
  outputsDone.LockOutputs();
  ResourceState outputsPending = ready.Clone();
  // The output is counted but not set, so 1 == 0 fails and the state is neither complete nor done,
  // even with its outputs locked.
  Must(outputsPending.IncrementNumberOfOutputFields());
  outputsPending.LockOutputs();
  ResourceState brokenInput = ready.Clone();
  // The final count still equals the field count, so the input columns stay 1; the broken count
  // alone blocks calculation.
  Must(brokenInput.IncrementNumberOfInputFieldsBroken());

  struct Case {
    const char* name;
    // Null stands for the absent state. The others are borrowed from the locals above, which
    // outlive the table.
    const ResourceState* s;
    // assigned, TID, CID, set, resolved, final, outputsSet, calc, dedup, done
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"absent", nullptr, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"root without fields", &root, {1, 1, 1, 0, 0, 0, 1, 0, 0, 1}},
      {"structural ready", &ready, {1, 0, 0, 1, 1, 1, 0, 1, 0, 0}},
      {"one broken service field", &brokenService, {1, 0, 0, 1, 1, 1, 0, 0, 0, 0}},
      {"one broken input", &brokenInput, {1, 0, 0, 1, 1, 1, 0, 0, 0, 0}},
      {"unresolved service still ready to calculate",
       &unresolvedService,
       {1, 0, 0, 1, 1, 1, 0, 1, 0, 0}},
      {"dedup waits for the service field", &dedupWaiting, {1, 0, 0, 1, 1, 1, 0, 0, 0, 0}},
      {"dedup ready", &dedupReady, {1, 0, 0, 1, 1, 1, 0, 0, 1, 0}},
      {"dedup done once original", &dedupDone, {1, 0, 0, 1, 1, 1, 0, 1, 0, 0}},
      {"unlocked inputs", &unlocked, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"deleted", &deletedReady, {1, 0, 0, 1, 1, 1, 0, 0, 0, 0}},
      {"outputs set and locked", &outputsDone, {1, 0, 0, 1, 1, 1, 1, 1, 0, 1}},
      {"outputs locked, one pending", &outputsPending, {1, 0, 0, 1, 1, 1, 0, 1, 0, 0}},
  };
  ResourceState absent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResourceState& s = c.s ? *c.s : absent;
    // Must stay in the column order given at want, since the vectors are compared by position.
    std::vector<bool> got = {s.AllInputsAssigned(),       s.AllInputsHaveTID(),
                             s.AllInputsHaveCID(),        s.AllInputsSet(),
                             s.AllInputsResolved(),       s.AllInputsFinal(),
                             s.AllOutputsSet(),           s.IsReadyForCalculation(),
                             s.IsReadyForDeduplication(), s.IsDone()};
    EXPECT_EQ(got, c.want);
  }
  EXPECT_TRUE(brokenService.HasInputErrors());
  EXPECT_FALSE(ready.HasInputErrors());
  // A root state has 0 in the calculation column but is ready in its summary, because
  // ToResourceInfo takes a resource without IO as ready. The broken service state has IO, so there
  // the predicate decides.
  EXPECT_TRUE(root.ToResourceInfo(ResourceID(1)).IsResourceReady());
  EXPECT_FALSE(brokenService.ToResourceInfo(ResourceID(1)).IsResourceReady());
}

// Runs every operation on one deleted state and on a fresh absent one, expecting the same text
// from both, since IsDeleted is true for either.
TEST(ResourceStateCountersTest, DeletedOrAbsentStatesRefuseChanges) {
  using Op = std::function<void(ResourceState&)>;
  // Wraps a member function as an Op. The returned error is dropped on purpose: the refusal
  // expected here is a fault, raised before any error could be returned.
  auto inc = [](kxerr::Error (ResourceState::*m)()) {
    return Op([m](ResourceState& s) { (void)(s.*m)(); });
  };
  struct Case {
    // The body member's name as it appears in the message, which can differ from the method's:
    // IncrementNumberOfInputsWithTId reports numberOfInputFieldsWithTID.
    const char* counter;
    Op op;
  };
  // IncrementInputFieldsTIdModCount is not in the table, because it takes a logger and an id and
  // has a longer text; it has its own test below.
  const Case cases[] = {
      {"numberOfInputFields", inc(&ResourceState::IncrementNumberOfInputFields)},
      {"numberOfInputFieldsAssigned", inc(&ResourceState::IncrementNumberOfInputFieldsAssigned)},
      {"numberOfInputFieldsSet", inc(&ResourceState::IncrementNumberOfInputFieldsSet)},
      {"numberOfInputFieldsBroken", inc(&ResourceState::IncrementNumberOfInputFieldsBroken)},
      {"numberOfInputFieldsResolved", inc(&ResourceState::IncrementNumberOfInputFieldsResolved)},
      {"numberOfInputFieldsFinal", inc(&ResourceState::IncrementNumberOfInputFieldsFinal)},
      {"numberOfInputFieldsWithTID", inc(&ResourceState::IncrementNumberOfInputsWithTId)},
      {"numberOfInputFieldsWithCID", inc(&ResourceState::IncrementNumberOfInputsWithCId)},
      {"inputFieldsCIDModCount", [](ResourceState& s) { s.IncrementInputFieldsCIdModCount(); }},
      {"numberOfOutputFields", inc(&ResourceState::IncrementNumberOfOutputFields)},
      {"numberOfOutputFieldsSet", inc(&ResourceState::IncrementNumberOfOutputFieldsSet)},
      {"numberOfOutputFieldsBroken", inc(&ResourceState::IncrementNumberOfOutputFieldsBroken)},
      {"numberOfOutputFieldsResolved", inc(&ResourceState::IncrementNumberOfOutputFieldsResolved)},
      {"numberOfServiceFields", inc(&ResourceState::IncrementNumberOfServiceFields)},
      {"numberOfServiceFieldsSet", inc(&ResourceState::IncrementNumberOfServiceFieldsSet)},
      {"numberOfServiceFieldsBroken", inc(&ResourceState::IncrementNumberOfServiceFieldsBroken)},
      {"numberOfServiceFieldsResolved",
       inc(&ResourceState::IncrementNumberOfServiceFieldsResolved)},
  };
  ResourceState deleted = NewStructuralResourceState(kStateType, std::nullopt, Ms(1));
  deleted.SetDeleted(Ms(2));
  // Taken after the deletion and compared at the end, so one check shows that none of the refused
  // calls changed a field.
  const ResourceState before = deleted.Clone();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    std::string want =
        std::string("attempt to increment '") + c.counter + "' counter of deleted resource";
    ExpectFault([&] { c.op(deleted); }, want);
    ResourceState absent;
    ExpectFault([&] { c.op(absent); }, want);
  }
  ExpectFault([&] { deleted.LockInputs(); }, "attempt to lock inputs of deleted resource");
  ExpectFault([&] { deleted.LockOutputs(); }, "attempt to lock outputs of deleted resource");
  EXPECT_TRUE(deleted.Equals(before));
}

TEST(ResourceStateCountersTest, CountedFieldCountersReportOverflow) {
  ResourceState s = NewStructuralResourceState(kStateType, std::nullopt, Ms(1));
  // Writing through the const reference is well defined because s itself is not const. It avoids
  // some four billion calls to fill a 32-bit counter, and b stays an alias of the body for the
  // later writes.
  resourceStateBody& b = const_cast<resourceStateBody&>(s.Body());
  b.numberOfInputFields = std::numeric_limits<uint32_t>::max();
  b.numberOfOutputFieldsSet = std::numeric_limits<uint32_t>::max();
  b.numberOfServiceFields = 65535;
  b.inputFieldsCIDModCount = 65535;
  b.inputFieldsTIDModCount = 65535;

  kxerr::Error err = s.IncrementNumberOfInputFields();
  // Matching has to work through the added context, as callers know only ErrCounterOverflow; the
  // text puts the context first and the cause after a colon.
  EXPECT_TRUE(kxerr::Is(err, ErrCounterOverflow));
  EXPECT_EQ(err.Text(),
            "can't increment 'numberOfInputFields' counter beyond 4294967295: resource state "
            "counter overflow");
  EXPECT_TRUE(kxerr::Is(s.IncrementNumberOfOutputFieldsSet(), ErrCounterOverflow));
  EXPECT_TRUE(kxerr::Is(s.IncrementNumberOfServiceFields(), ErrCounterOverflow));
  // The refused increments left both widths at their maximum instead of wrapping to 0.
  EXPECT_EQ(s.NumberOfInputFields(), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(s.Body().numberOfServiceFields, 65535);
  // The modification counts only ever wrap.
  s.IncrementInputFieldsCIdModCount();
  // The state is live, so the logger is never written to and one that drops its records will do.
  s.IncrementInputFieldsTIdModCount(kxlog::Nop(), ResourceID(1));
  EXPECT_EQ(s.InputFieldsCIdModCount(), 0);
  EXPECT_EQ(s.InputFieldsTIdModCount(), 0);
  // Just below the maximum the increment succeeds.
  b.numberOfServiceFieldsSet = 65534;
  // The maximum itself can be reached: 65534 becomes 65535, and only the step after that is
  // refused.
  EXPECT_FALSE(s.IncrementNumberOfServiceFieldsSet());
  EXPECT_EQ(s.Body().numberOfServiceFieldsSet, 65535);
}

TEST(ResourceStateCountersTest, TIDModCountOnDeletedStateLogsAtPanicLevel) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  ResourceState s = NewStructuralResourceState(kStateType, std::nullopt, Ms(1));
  s.SetDeleted(Ms(2));
  // NG:0x7 is the text form of ResourceID(7). The dump is taken before the call and still matches,
  // since the refused call changes nothing.
  std::string want = "attempt to increment 'inputFieldsTIDModCount' counter of deleted resource " +
                     kxfmt::Quote("NG:0x7") + ":" + kxfmt::Quote(s.String());
  // The capturing logger raises the fault as well as keeping the record, so both can be checked.
  EXPECT_THROW(s.IncrementInputFieldsTIdModCount(logger, ResourceID(7)), kxerr::Fault);
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kxlog::Level::kPanic);
  EXPECT_EQ(records[0].message, want);
  // Still 0, which shows that the fault left the method before the increment.
  EXPECT_EQ(s.InputFieldsTIdModCount(), 0);
}

TEST(ResourceStateCountersTest, IdentitiesAndTransitions) {
  ResourceState root = NewRootResourceState(kStateType, std::nullopt, Ms(1));
  // The root state is live, so the call gets past the deletion check and fails on the missing
  // deduplication feature.
  ExpectFault([&] { root.SetCanonicalId(CID(1)); },
              "attempt to change Canonical ID of resource that does not support deduplication");
  ExpectFault([&] { root.SetTopologicalID(TID(1)); },
              "attempt to set Topological ID for resource that does not support deduplication");
  ResourceState value = NewValueResourceState(kStateType, std::nullopt, CID(1), Ms(1));
  // Deletion is checked before the features, so from here both setters report the deleted state.
  value.SetDeleted(Ms(2));
  ExpectFault([&] { value.SetCanonicalId(CID(2)); },
              "attempt change Canonical ID of deleted resource");
  ExpectFault([&] { value.SetTopologicalID(TID(2)); },
              "attempt change Topological ID of deleted resource");
  // The refused calls left the ID given at construction.
  EXPECT_EQ(value.CanonicalID(), CID(1));

  // With no inputs but locked ones, 0 == 0 lets this state carry a CID, so AssertState can pass
  // below.
  ResourceState s = Structural(0);
  s.SetTopologicalID(TID(1));
  s.SetCanonicalId(CID(1));
  s.SetStatusDuplicate(ResourceID(9));
  // Turning a duplicate into an error keeps original 9, and AssertState accepts an original on an
  // error.
  s.SetStatusError();
  EXPECT_EQ(s.OriginalResourceID(), ResourceID(9));
  s.AssertState(ResourceID(1));
  ExpectFault([&] { s.SetStatusOriginal(); },
              "attempt to transition resource status from error to original");
  ExpectFault([&] { s.SetStatusDuplicate(ResourceID(3)); },
              "attempt to transition resource status from error to duplicate");
  // Neither refused transition moved the status. SetDeduplicationStatus below has no such guard
  // and takes the state from Error back to New.
  EXPECT_EQ(s.Status(), resourceStatusError);
  s.SetDeduplicationStatus(resourceStatusNew);
  EXPECT_EQ(s.Status(), resourceStatusNew);
}

TEST(ResourceStateCountersTest, ConstructorsPerKind) {
  CanonicalID::Array h{};
  // With every bit set, any bit that the TID tagging clears becomes visible: 0xFF turns into 0xFD
  // in byte 0, while the CID keeps 0xFF.
  h.fill(0xFF);
  struct Case {
    const char* name;
    ResourceState s;
    ResourceKind kind;
    ResourceStatus status;
    // One value for both locks, as these kinds lock inputs and outputs alike. The child differs,
    // with open inputs and locked outputs, and is checked after the loop.
    bool locked;
  };
  const Case cases[] = {
      {"root", NewRootResourceState(kStateType, std::nullopt, Ms(1)), ResourceKindRoot,
       resourceStatusOriginal, true},
      {"ephemeral", NewEphemeralResourceState(kStateType, std::nullopt, Ms(1)),
       ResourceKindEphemeral, resourceStatusOriginal, false},
      {"service", NewServiceResourceState(kStateType, std::nullopt, Ms(1)), ResourceKindService,
       resourceStatusOriginal, true},
      {"structural", NewStructuralResourceState(kStateType, std::nullopt, Ms(1)),
       ResourceKindStructural, resourceStatusNew, false},
      {"singleton", NewSingletonResourceState(kStateType, std::nullopt, CanonicalID(h), Ms(1)),
       ResourceKindSingleton, resourceStatusOriginal, true},
      {"value", NewValueResourceState(kStateType, std::nullopt, CanonicalID(h), Ms(1)),
       ResourceKindValue, resourceStatusOriginal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.Kind(), c.kind);
    EXPECT_EQ(c.s.Status(), c.status);
    EXPECT_EQ(c.s.LockedInputs(), c.locked);
    EXPECT_EQ(c.s.LockedOutputs(), c.locked);
  }
  // Index 4 is the singleton row, so inserting a row before it means changing the index.
  EXPECT_EQ(cases[4].s.TopologicalID().Raw()[0], 0xFD);
  EXPECT_EQ(cases[4].s.CanonicalID().Raw()[0], 0xFF);
  ResourceState child = NewChildResourceState(kStateType, Ms(1), FieldID("f", ResourceID(3)));
  EXPECT_FALSE(child.LockedInputs());
  EXPECT_TRUE(child.LockedOutputs());
  EXPECT_EQ(child.ParentResourceID(), ResourceID(3));
  // An absent state has no features set, which reads as the unknown kind, and it counts as
  // deleted.
  EXPECT_EQ(ResourceState().Kind(), ResourceKindUnknown);
  EXPECT_TRUE(ResourceState().IsDeleted());
}

// States that break one rule each, in the order the rules are checked.
TEST(ResourceStateAssertTest, EachRuleFiresWithItsText) {
  // Takes the state by value, so the edit lands in a copy and base and root can be reused by every
  // row.
  auto withBody = [](ResourceState s, const std::function<void(resourceStateBody&)>& f) {
    f(const_cast<resourceStateBody&>(s.Body()));
    return s;
  };
  // The two starting points differ where the rules look: base supports deduplication and has
  // unlocked inputs, root lacks deduplication and has locked inputs. Each row starts from the one
  // that passes all rules before its own.
  ResourceState base = NewStructuralResourceState(kStateType, std::nullopt, Ms(1));
  ResourceState root = NewRootResourceState(kStateType, std::nullopt, Ms(1));
  struct Case {
    const char* name;
    ResourceState s;
    std::string format;  // "" for a passing state
  };
  const Case cases[] = {
      {"1 assigned > all", withBody(base, [](auto& b) { b.numberOfInputFieldsAssigned = 1; }),
       "number of assigned inputs must be <= than the number of all inputs, id {}, state {}"},
      {"2 resolved > assigned",
       withBody(base,
                [](auto& b) {
                  // Two fields with none assigned satisfy rule 1 (2 >= 0), so the single resolved
                  // input trips rule 2 (1 > 0).
                  b.numberOfInputFields = 2;
                  b.numberOfInputFieldsResolved = 1;
                }),
       "number of resolved inputs must be <= than the number of assigned inputs, id {}, state {}"},
      {"3 CID > assigned",
       withBody(base,
                [](auto& b) {
                  b.numberOfInputFields = 2;
                  b.numberOfInputFieldsWithCID = 1;
                }),
       "number of inputs with CID must be <= than the number of assigned inputs, id {}, state {}"},
      {"4 CID > TID",
       withBody(base,
                [](auto& b) {
                  // Setting all three to 1 satisfies the rules against the assigned count; the TID
                  // count is still 0, so 1 > 0 trips rule 4.
                  b.numberOfInputFields = b.numberOfInputFieldsAssigned =
                      b.numberOfInputFieldsWithCID = 1;
                }),
       "number of inputs with CID must be <= than the number of inputs with TID, id {}, state {}"},
      {"5 resolved outputs > outputs",
       withBody(base, [](auto& b) { b.numberOfOutputFieldsResolved = 1; }),
       "number of resolved outputs should be <= than the number of all outputs, id {}, state {}"},
      {"6 CID without TID, before 7", withBody(base, [](auto& b) { b.canonicalID = CID(1); }),
       "TID must be set before CID is set, id {}, state {}"},
      {"7 CID with unlocked inputs",
       withBody(base,
                [](auto& b) {
                  // The TID satisfies rule 6 and the counts agree as 0 == 0, so the missing lock
                  // alone breaks rule 7.
                  b.canonicalID = CID(1);
                  b.topologicalID = TID(1);
                }),
       "resource can have CID only when all inputs have: rID {}, rState {}"},
      {"8 CID without dedup",
       withBody(root,
                [](auto& b) {
                  // Both identities are set so that rule 6 passes, and root's locked inputs
                  // satisfy rule 7. Rule 8 then fires before rule 9, which this state breaks as
                  // well.
                  b.canonicalID = CID(1);
                  b.topologicalID = TID(1);
                }),
       "resource with disabled deduplication can't have CID"},
      {"9 TID without dedup", withBody(root, [](auto& b) { b.topologicalID = TID(1); }),
       "resource with disabled deduplication can't have TID"},
      {"10 duplicate without dedup",
       withBody(root, [](auto& b) { b.resourceStatus = resourceStatusDuplicate; }),
       "deduplication is disabled for duplicate resource, id {}, state {}"},
      {"11 duplicate without CID",
       withBody(base, [](auto& b) { b.resourceStatus = resourceStatusDuplicate; }),
       "duplicate resource must have CID, id {}, state {}"},
      {"12 original with an original ID",
       withBody(root, [](auto& b) { b.originalResourceID = ResourceID(4); }),
       "original resource id can be set only for duplicates, id {}, state {}"},
      {"13 no creation time", withBody(base, [](auto& b) { b.createdTime = db::Time(); }),
       "created time should be not empty, id {}, state {}"},
      {"error keeps its original",
       withBody(root,
                [](auto& b) {
                  // The counterpart of row 12: the same original's ID is accepted once the status
                  // is Error.
                  b.resourceStatus = resourceStatusError;
                  b.originalResourceID = ResourceID(4);
                }),
       ""},
      {"fresh structural", base, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.format.empty()) {
      EXPECT_NO_THROW(c.s.AssertState(ResourceID(2)));
      continue;
    }
    // The texts of rules 8 and 9 have no placeholders and are compared as they stand; the others
    // are filled in the way AssertState does, with the quoted id and then the quoted dump.
    std::string want = c.format.find("{}") == std::string::npos
                           ? c.format
                           : fmt::format(fmt::runtime(c.format), kxfmt::Quote("NG:0x2"),
                                         kxfmt::Quote(c.s.String()));
    ExpectFault([&] { c.s.AssertState(ResourceID(2)); }, want);
  }
  // The default body has no creation time and would break rule 13, so this passes only because
  // absent states return early.
  EXPECT_NO_THROW(ResourceState().AssertState(ResourceID(2)));
}

TEST(ResourceStateAssertDeathTest, BrokenInvariantStopsTheProcess) {
  ResourceState s = NewStructuralResourceState(kStateType, std::nullopt, Ms(1));
  // Breaks the last rule, with all earlier ones satisfied. The noexcept lambda below turns the
  // escaping fault into std::terminate, and EXPECT_DEATH runs it in a child process, so the other
  // tests go on.
  const_cast<resourceStateBody&>(s.Body()).createdTime = db::Time();
  // Nothing catches a broken invariant on the engine's path: it ends the
  // process with its text.
  EXPECT_DEATH([&]() noexcept { s.AssertState(ResourceID(2)); }(),
               "created time should be not empty");
}

// Builds a deleted duplicate child, so that most summary values differ from their defaults and a
// swapped argument would show, then a finished value resource for the opposite answers.
TEST(ResourceInfoTest, SummaryOfAState) {
  ResourceState s = NewChildResourceState(kStateType, Ms(5), FieldID("f", ResourceID(3)));
  s.SetTopologicalID(TID(1));
  s.SetCanonicalId(CID(2));
  s.SetStatusDuplicate(ResourceID(8));
  s.SetDeleted(Ms(6));
  ResourceInfo info = s.ToResourceInfo(ResourceID(11));
  EXPECT_EQ(info.ID(), ResourceID(11));
  EXPECT_EQ(info.CanonicalID(), CID(2));
  EXPECT_TRUE(info.IsStructuralResource());
  EXPECT_TRUE(info.IsDuplicate());
  EXPECT_TRUE(info.IsChild());
  // The summary holds just the resource part of the parent field's ID; the field name is dropped.
  EXPECT_EQ(info.ParentResourceID(), ResourceID(3));
  EXPECT_TRUE(info.IsFinal());
  // A child starts with open inputs and locked outputs, so different answers here also show that
  // the two flags are not swapped.
  EXPECT_FALSE(info.IsInputsLocked());
  EXPECT_TRUE(info.IsOutputsLocked());
  EXPECT_TRUE(info.IsDeleted());
  EXPECT_FALSE(info.HasData());
  // Not ready: the state is a deleted duplicate with unlocked inputs, and IsReadyForCalculation
  // refuses each of these.
  EXPECT_FALSE(info.IsResourceReady());

  // The data slot is present but holds zero bytes, and HasData must still be true: the slot
  // counts, not its length.
  ResourceState v = NewValueResourceState(kStateType, db::Bytes{}, CID(1), Ms(5));
  ResourceInfo vi = v.ToResourceInfo(ResourceID(12));
  EXPECT_TRUE(vi.IsValueResource());
  EXPECT_TRUE(vi.HasData());
  EXPECT_TRUE(vi.IsResourceReady());
  // Done without any fields: the status is Original, the outputs are locked at construction, and 0
  // == 0 outputs are set.
  EXPECT_TRUE(vi.IsDone());
  EXPECT_FALSE(vi.IsDeleted());
}

}  // namespace
}  // namespace orvane::model
