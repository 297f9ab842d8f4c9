#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/transaction/events/exec_duplicates.h"
#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/stage_test_support.h"
#include "platform/model/identities.h"
#include "platform/model/listeners.h"

namespace orvane::core::transaction::events {
namespace {

using model::ResourceID;

class DuplicateTest : public testing::StageTest {
 protected:
  // An equal computation (same type and data, no inputs) with these
  // outputs, committed; the commit's number.
  uint64_t Computation(ResourceID& id, const std::vector<std::string>& outputs,
                       bool lockOutputs = false) {
    return Commit([&](Tx& tx) {
      interfaces::itx::CreateStructResourceOptions opts;
      opts.Data = db::Bytes{'x'};
      id = *tx.CreateStructResource(calc_, opts);
      for (const std::string& name : outputs) {
        ASSERT_FALSE(tx.CreateField(id.Field(name), model::FieldTypeOutput));
      }
      ASSERT_FALSE(tx.LockInputs(id));
      if (lockOutputs) {
        ASSERT_FALSE(tx.LockOutputs(id));
      }
      // A client's hold, so that the computation outlives its commit.
      ASSERT_FALSE(addResourceHolder(tx, id, 1));
    });
  }
  std::string ErrorText(ResourceID errID) {
    auto tx = Open(false);
    std::string text(tx->GetError(errID).Text());
    tx->Discard();
    return text;
  }
  bool FieldExists(const model::FieldID& fid) { return !Field(fid).IsDeleted(); }
};

// The second of two equal computations becomes a duplicate, and its event
// gives it the original's outputs: an output it lacked is created, values
// arrive by reference and are resolved by the event's commit, and records
// that the original's outputs already wrote are not counted again. Once the
// original's outputs are locked, an output only the duplicate has gets an
// error, and the duplicate takes the lock.
TEST_F(DuplicateTest, DuplicateTakesTheOriginalsOutputsThroughItsEvents) {
  ResourceID original, dup, v;
  Computation(original, {"a", "b"});
  Commit([&](Tx& tx) {
    v = Value(tx, 'v');
    ASSERT_FALSE(tx.AssignFieldResourceRef(original.Field("a"), v));
  });
  const model::FieldState a = Field(original.Field("a"));
  ASSERT_TRUE(a.HasAlternativeID());
  ASSERT_TRUE(a.CanonicalID().IsSet());
  const model::TopologicalID resTID = State(original).TopologicalID();
  EXPECT_EQ(Count(a.AlternativeID().RefCounter()), 1u);
  // The original itself and the parent links of a and b.
  EXPECT_EQ(Count(resTID.RefCounter()), 3u);

  const uint64_t became = Computation(dup, {"b", "c"});
  ASSERT_EQ(State(dup).Status(), model::resourceStatusDuplicate);
  EXPECT_FALSE(FieldExists(dup.Field("a"))) << "nothing is copied in the deduplicating commit";
  ASSERT_EQ(RunEvents(became, model::EventUpdateSingleDuplicate).size(), 1u);

  EXPECT_TRUE(State(original).HasOriginalListeners());
  const model::FieldState copied = Field(dup.Field("a"));
  EXPECT_EQ(copied.ResolvedValue(), v);
  EXPECT_EQ(copied.CanonicalID(), a.CanonicalID());
  EXPECT_EQ(copied.TopologicalID(), a.TopologicalID()) << "equal topology, equal output TIDs";
  EXPECT_FALSE(Field(dup.Field("c")).Error().IsSet()) << "the original may still produce c";
  EXPECT_EQ(State(dup).Status(), model::resourceStatusDuplicate);
  // Stored already with the same bytes: the duplicate's a and b count
  // nothing; its own resource TID and the link of c are new holders.
  EXPECT_EQ(Count(a.AlternativeID().RefCounter()), 1u);
  EXPECT_EQ(Count(resTID.RefCounter()), 5u);

  const uint64_t locked = Commit([&](Tx& tx) { ASSERT_FALSE(tx.LockOutputs(original)); });
  ASSERT_EQ(RunEvents(locked, model::EventUpdateAllDuplicates).size(), 1u);
  const model::FieldState c = Field(dup.Field("c"));
  ASSERT_TRUE(c.Error().IsSet());
  EXPECT_EQ(ErrorText(c.Error()), fmt::format("field {:?} does not exist in original resource {:?}",
                                              dup.Field("c").String(), original.String()));
  EXPECT_TRUE(State(dup).LockedOutputs());
  EXPECT_EQ(Field(dup.Field("a")).ResolvedValue(), v) << "a value already taken stays";
}

// An original that breaks tells its duplicates: each takes the original's
// resource error and its Error status.
TEST_F(DuplicateTest, BrokenOriginalHandsItsErrorToItsDuplicates) {
  ResourceID original, dup;
  Computation(original, {"a"});
  RunEvents(Computation(dup, {"a"}), model::EventUpdateSingleDuplicate);
  const uint64_t broke =
      Commit([&](Tx& tx) { ASSERT_FALSE(tx.SetResourceError(original, *tx.CreateError("boom"))); });
  ASSERT_EQ(RunEvents(broke, model::EventUpdateAllDuplicates).size(), 1u);

  EXPECT_EQ(State(dup).Status(), model::resourceStatusError);
  const ResourceID origErr = Field(original.Field("resourceError")).Error();
  ASSERT_TRUE(origErr.IsSet());
  EXPECT_EQ(Field(dup.Field("resourceError")).Error(), origErr);
  EXPECT_NE(ErrorText(origErr).find("boom"), std::string::npos) << ErrorText(origErr);
  EXPECT_TRUE(Field(dup.Field("a")).Error().IsSet()) << "the broken duplicate hands on its error";
}

// A duplicate that cannot take an output (its own outputs are locked) gets a
// deduplication error listing each failure on a line of its own.
TEST_F(DuplicateTest, FailedCopyBecomesADeduplicationErrorOfTheDuplicate) {
  ResourceID original, dup;
  Computation(original, {"a"});
  RunEvents(Computation(dup, {}, true), model::EventUpdateSingleDuplicate);
  EXPECT_FALSE(FieldExists(dup.Field("a")));
  const ResourceID errID = Field(dup.Field("resourceError")).Error();
  ASSERT_TRUE(errID.IsSet());
  const std::string text = ErrorText(errID);
  const std::string head = fmt::format(
      "failed to copy fields from original resource {:?}:\n\t - failed to copy field {:?}",
      original.String(), original.Field("a").String());
  EXPECT_NE(text.find(head), std::string::npos) << text;
  EXPECT_NE(text.find("outputs are locked"), std::string::npos) << text;
  EXPECT_EQ(State(dup).Status(), model::resourceStatusError);
}

// Events run later than the changes that fired them: a duplicate or an
// original gone by then is no failure; a duplicate without original, or one
// notified by another resource than its original, stops the process.
TEST_F(DuplicateTest, GoneResourcesAreSkippedAndBrokenInvariantsStop) {
  ResourceID original, dup, other;
  Computation(original, {"a"});
  Computation(dup, {"a"});
  Commit([&](Tx& tx) { other = *tx.CreateRoot(calc_); });
  Store(model::OriginalListener(dup, other), db::Empty());
  const ResourceID gone(0x4242);

  const struct {
    const char* name;
    std::function<kxerr::Error(Tx&)> run;
    bool stops;
    const char* logged;
  } cases[] = {
      {"deleted duplicate",
       [&](Tx& tx) {
         return executeUpdateSingleDuplicate(tx, model::SystemEventUpdateSingleDuplicate(gone));
       },
       false, "update from original was skipped for duplicate: resource is deleted"},
      {"gone original",
       [&](Tx& tx) {
         return executeUpdateAllDuplicates(tx, model::SystemEventUpdateAllDuplicates(gone));
       },
       false, "resource was removed before event processing"},
      {"no original",
       [&](Tx& tx) {
         return executeUpdateSingleDuplicate(tx, model::SystemEventUpdateSingleDuplicate(other));
       },
       true, "cannot copy state from original: resource has no original"},
      {"notified by another",
       [&](Tx& tx) {
         return executeUpdateAllDuplicates(tx, model::SystemEventUpdateAllDuplicates(other));
       },
       true, "duplicate resource was notified by not its original"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->TakeAll();
    auto tx = Open();
    if (c.stops) {
      EXPECT_THROW((void)c.run(*tx), kxerr::Fault);
    } else {
      EXPECT_FALSE(c.run(*tx));
    }
    EXPECT_EQ(capture_->WithMessage(c.logged).size(), 1u);
    tx->Discard();
  }
}

}  // namespace
}  // namespace orvane::core::transaction::events
