/*
 * Commits field references and compares the stored outcome with a table of expectations. Build
 * commits one set of resources and fields, later transactions assign references to them, and Read
 * fetches the result through a transaction of its own, so the checks see what was stored and not
 * what the writing transaction held. One test resolves references in the commit that assigns them;
 * the other resolves fields only because they were marked. Build has to run first in each test,
 * since every ID used comes from the Graph it returns.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"

namespace orvane::core::transaction {
namespace {

using model::FieldID;
using model::ResourceID;

db::Bytes ValueBytes(std::string_view s) { return db::Bytes(s.begin(), s.end()); }

class ResolveTest : public testing::EngineTest {
 protected:
  const model::ResourceType t_{"t", "1"};

  // Resources the cases refer to, held so that they outlive their commit.
  struct Graph {
    ResourceID h;         // ephemeral: the GenericOTW fields
    ResourceID dedup;     // structural: an Input and a Dynamic field
    ResourceID value;     // value resource, status Original
    ResourceID pending;   // structural, status New
    ResourceID broken;    // structural in error
    ResourceID nodedup;   // ephemeral, no deduplication
  };

  // Everything goes into one commit, so later transactions meet these resources as stored state.
  // Failures are reported with EXPECT, because the fatal ASSERT macros need a function that
  // returns void.
  Graph Build() {
    Graph g;
    auto tx = Open();
    g.h = *tx->CreateEphemeralResource(t_, {});
    g.dedup = *tx->CreateStructResource(t_, {});
    g.value = *tx->CreateValueResource(t_, {false, ValueBytes("\"v\"")});
    g.pending = *tx->CreateStructResource(t_, {});
    g.broken = *tx->CreateStructResource(t_, {});
    g.nodedup = *tx->CreateEphemeralResource(t_, {});
    for (ResourceID r : {g.h, g.dedup, g.value, g.pending, g.broken, g.nodedup}) {
      EXPECT_FALSE(addResourceHolder(*tx, r, 1));
    }
    // Both tests share this list, and each uses its own names: f, g, e and h belong to the table
    // of shapes, src, late and c1 to c3 to the marking test. Only f0 and eph0 get a reference
    // here.
    for (const char* f : {"f0", "eph0", "f", "g", "e", "h", "src", "late", "c1", "c2", "c3"}) {
      EXPECT_FALSE(tx->CreateField(g.h.Field(f), model::FieldTypeGenericOTW));
    }
    EXPECT_FALSE(tx->CreateField(g.dedup.Field("in"), model::FieldTypeInput));
    EXPECT_FALSE(tx->CreateField(g.dedup.Field("dyn"), model::FieldTypeDynamic));
    EXPECT_FALSE(tx->SetResourceError(g.broken, *tx->CreateError("boom")));
    // Resolved at this commit, for the cases of the next ones.
    EXPECT_FALSE(tx->AssignFieldResourceRef(g.h.Field("f0"), g.value));
    EXPECT_FALSE(tx->AssignFieldResourceRef(g.h.Field("eph0"), g.nodedup));
    kxerr::Error err = tx->Commit();
    EXPECT_FALSE(err) << err.Text();
    return g;
  }

  // Returns a clone because the state change belongs to the transaction, which is discarded before
  // the caller looks at the result. Nothing is modified in between, so New() is the stored state.
  model::FieldState Read(const FieldID& fid) {
    auto tx = Open(false);
    auto fc = tx->getFieldStateChange(fid);
    EXPECT_TRUE(fc);
    model::FieldState s = (*fc)->New().Clone();
    tx->Discard();
    return s;
  }
  model::ResourceState ReadResource(ResourceID id) {
    auto tx = Open(false);
    model::ResourceState s = (*tx->getResourceStateChange(id))->New().Clone();
    tx->Discard();
    return s;
  }
};

TEST_F(ResolveTest, OneCommitResolvesEachShapeOfReference) {
  Graph g = Build();
  const model::ResourceState value = ReadResource(g.value);
  ResourceID brokenTrace;
  {
    auto tx = Open(false);
    // Read back from the resource, because Graph does not keep the ID of the error that Build
    // created.
    brokenTrace = *tx->GetResourceErrorID(g.broken);
    tx->Discard();
  }
  ASSERT_TRUE(brokenTrace.IsSet());

  // One row per shape: assign runs in the shared transaction, and the members after it are the
  // state expected once that has committed. Each row needs a field of its own, as all of them are
  // assigned before the single commit.
  struct Case {
    const char* name;
    FieldID field;
    std::function<kxerr::Error(Tx&)> assign;
    ResourceID value;
    bool final;
    ResourceID error;
    model::Reference kept;  // the stored reference after the commit
  } cases[] = {
      {"resource in status Original: final, reference cleared", g.h.Field("f"),
       [&](Tx& x) { return x.AssignFieldResourceRef(g.h.Field("f"), g.value); }, g.value, true,
       {}, {}},
      {"resource in status New: value, not final", g.h.Field("g"),
       [&](Tx& x) { return x.AssignFieldResourceRef(g.h.Field("g"), g.pending); }, g.pending,
       false, {}, model::NewResourceReference(g.pending)},
      {"resource in error: its error", g.h.Field("e"),
       [&](Tx& x) { return x.AssignFieldResourceRef(g.h.Field("e"), g.broken); }, {}, true,
       brokenTrace, {}},
      {"field whose value is final", g.h.Field("h"),
       [&](Tx& x) { return x.AssignFieldFieldRef(g.h.Field("h"), g.h.Field("f0")); }, g.value,
       true, {}, {}},
      {"Dynamic field to a value without deduplication", g.dedup.Field("dyn"),
       [&](Tx& x) { return x.AssignFieldFieldRef(g.dedup.Field("dyn"), g.h.Field("eph0")); },
       g.nodedup, true, {}, {}},
  };
  auto tx = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.assign(*tx));
  }
  // Kept out of the table because the error is created during the commit, so its ID cannot be
  // written down beforehand; its text is compared further down.
  ASSERT_FALSE(tx->AssignFieldFieldRef(g.dedup.Field("in"), g.h.Field("eph0")));
  kxerr::Error err = tx->Commit();
  ASSERT_FALSE(err) << err.Text();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::FieldState s = Read(c.field);
    EXPECT_EQ(s.ResolvedValue(), c.value);
    EXPECT_EQ(s.IsFinal(), c.final);
    EXPECT_EQ(s.Error(), c.error);
    // Both forms of reference are compared in each row, so an empty kept demands that neither is
    // left. For field g the resource form must be the pending resource and the field form must be
    // unset.
    EXPECT_EQ(s.AssignedResourceRef(), c.kept.ResourceID());
    EXPECT_EQ(s.AssignedFieldRef(), c.kept.FieldID());
  }
  // The value's identities come along with it.
  model::FieldState f = Read(g.h.Field("f"));
  EXPECT_EQ(f.CanonicalID(), value.CanonicalID());
  EXPECT_EQ(f.TopologicalID(), value.TopologicalID());

  // An Input field of a deduplicating resource may not take a value that
  // does not deduplicate: the field gets a reference error instead.
  model::FieldState in = Read(g.dedup.Field("in"));
  // The commit above succeeded, so a reference that is not allowed is recorded on its field and
  // does not fail the transaction.
  EXPECT_FALSE(in.HasResolvedValue());
  ASSERT_TRUE(in.HasError());
  auto ro = Open(false);
  EXPECT_EQ(ro->GetError(in.Error()).Text(),
            fmt::format("ReferenceError: reference to \"{0}\" is not allowed from field "
                        "\"{1}/in\": resource \"{0}\" does not support deduplication",
                        g.nodedup.String(), g.dedup.String()));
  ro->Discard();
}

TEST_F(ResolveTest, MarkedFieldsResolveInLaterCommits) {
  Graph g = Build();
  {
    auto tx = Open();
    ASSERT_FALSE(tx->AssignFieldFieldRef(g.h.Field("late"), g.h.Field("src")));
    ASSERT_FALSE(tx->AssignFieldResourceRef(g.h.Field("c3"), g.value));
    // The chain is c1 to c2 to c3 to the value resource. Nothing is asserted about c1 and c2 right
    // after this commit; they are checked only once c2 and then c1 have been marked.
    ASSERT_FALSE(tx->AssignFieldFieldRef(g.h.Field("c2"), g.h.Field("c3")));
    ASSERT_FALSE(tx->AssignFieldFieldRef(g.h.Field("c1"), g.h.Field("c2")));
    ASSERT_FALSE(tx->Commit());
  }
  // The target had nothing: the field waits, keeping its reference.
  model::FieldState late = Read(g.h.Field("late"));
  EXPECT_FALSE(late.HasResolvedValue());
  EXPECT_EQ(late.AssignedFieldRef(), g.h.Field("src"));
  {
    auto tx = Open();
    // The target gets its value in a commit that does not load late, which shows that a waiting
    // field is not found through its target.
    ASSERT_FALSE(tx->AssignFieldResourceRef(g.h.Field("src"), g.value));
    ASSERT_FALSE(tx->Commit());
  }
  // Untouched and unmarked: not resolved again.
  EXPECT_FALSE(Read(g.h.Field("late")).HasResolvedValue());
  // A listener's action marks the waiters; one link of the chain per commit.
  auto markAndCommit = [&](std::initializer_list<const char*> names) {
    auto tx = Open();
    // Sets only the mark; the field's reference stays as it was stored. Loading the change is what
    // brings the field into this transaction.
    for (const char* n : names) (*tx->getFieldStateChange(g.h.Field(n)))->SetResolveReference();
    kxerr::Error err = tx->Commit();
    EXPECT_FALSE(err) << err.Text();
  };
  // The order matters: c2 takes the value from c3 in the first commit, and c1 can then take it
  // from c2 in the second.
  markAndCommit({"late", "c2"});
  markAndCommit({"c1"});
  for (const char* n : {"late", "c2", "c1"}) {
    SCOPED_TRACE(n);
    model::FieldState s = Read(g.h.Field(n));
    EXPECT_EQ(s.ResolvedValue(), g.value);
    EXPECT_TRUE(s.IsFinal());
    // Once the value is final the reference has done its work and must be gone, unlike the
    // reference late kept while it waited.
    EXPECT_FALSE(s.IsAssignedField());
  }
}

}  // namespace
}  // namespace orvane::core::transaction
