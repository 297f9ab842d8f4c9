/*
 * Checks the field operations of a transaction against the real engine: what they refuse and with
 * which words, what they leave unchanged, what they count, and how fields are listed. Build fills
 * a transaction with a fixed graph of resources and fields, and the first three tests work on that
 * uncommitted graph and discard it. The listing test commits instead, because it needs stored
 * fields beside fields that exist only in the open transaction. Checks of counters and values read
 * the transaction's internal state directly, so they see what an operation did before any commit.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"

namespace orvane::core::transaction {
namespace {

using model::FieldID;
using model::FieldType;
using model::ResourceID;

class FieldsTest : public testing::EngineTest {
 protected:
  // Printed as "t:1" in the expected error texts below, so a change of name or version here breaks
  // them.
  const model::ResourceType t_{"t", "1"};
};

// One graph per case: a root, a structural resource waiting for
// deduplication, an ephemeral resource and a structural resource with both
// sides locked, with a few fields on them.
struct Graph {
  // The IDs belong to the transaction that Build was given; nothing is committed, so they mean
  // nothing in another one.
  ResourceID root, strct, eph, locked;
};

// The order matters for the locked resource alone: it must exist before its locks, and it gets no
// fields, so a test that creates a field there meets the lock and not an existing field.
Graph Build(Tx& tx, const model::ResourceType& t) {
  Graph g;
  g.root = *tx.CreateRoot(t);
  g.strct = *tx.CreateStructResource(t, {});
  g.eph = *tx.CreateEphemeralResource(t, {});
  g.locked = *tx.CreateStructResource(t, {});
  // This list fixes the counters asserted later. The ephemeral resource gets one input, one output
  // and one service field, and its other three (otw, dyn, mtw) show up as three touches. The
  // structural resource keeps both sides unlocked, which is why it is "not yet original" in the
  // refusal of its output.
  for (auto [fid, type] : std::initializer_list<std::pair<FieldID, FieldType>>{
           {g.strct.Field("in"), model::FieldTypeInput},
           {g.strct.Field("out"), model::FieldTypeOutput},
           {g.eph.Field("in"), model::FieldTypeInput},
           {g.eph.Field("out"), model::FieldTypeOutput},
           {g.eph.Field("otw"), model::FieldTypeGenericOTW},
           {g.eph.Field("dyn"), model::FieldTypeDynamic},
           {g.eph.Field("mtw"), model::FieldTypeGenericMTW},
           {g.eph.Field("svc"), model::FieldTypeService}}) {
    // An Error converts to true when it is set, so EXPECT_FALSE and ASSERT_FALSE around an
    // operation mean that it succeeded, here and in the tests below.
    EXPECT_FALSE(tx.CreateField(fid, type)) << fid.String();
  }
  EXPECT_FALSE(tx.LockInputs(g.locked));
  EXPECT_FALSE(tx.LockOutputs(g.locked));
  return g;
}

// Runs a table of operations that must fail. Each row is picked so that one thing is wrong with
// the call, and the full error text is compared, since the text is what tells apart refusals that
// share a sentinel, such as the three that match ErrReferenceNotAllowed.
TEST_F(FieldsTest, EachRefusalNamesItsReason) {
  struct Case {
    const char* name;
    std::function<kxerr::Error(Tx&, const Graph&)> op;
    // A function and not a string, because the resource IDs in the text are known only once Build
    // has run for the case.
    std::function<std::string(const Graph&)> text;
    // Left empty where the text is the whole check; the loop then skips the comparison with a
    // sentinel.
    kxerr::Error matches;
  };
  auto q = [](const FieldID& f) { return "\"" + f.String() + "\""; };
  auto r = [](ResourceID id) { return "\"" + id.String() + "\""; };
  const Case cases[] = {
      {"IO field on a root",
       [](Tx& x, const Graph& g) { return x.CreateField(g.root.Field("in"), model::FieldTypeInput); },
       [&](const Graph& g) {
         return fmt::format("cannot create field {} of type \"Input\": resource type of \"from\" \"t:1\": resource {} "
                            "can't have IO fields (\"Input\" is IO field)",
                            q(g.root.Field("in")), r(g.root));
       },
       {}},
      {"reserved name",
       [](Tx& x, const Graph& g) { return x.CreateField(g.eph.Field("resourceError"), model::FieldTypeGenericOTW); },
       [&](const Graph& g) {
         // Build creates a GenericOTW field named "otw" on the same resource without trouble, so
         // the name alone causes this refusal.
         return fmt::format("cannot create field {} of type \"GenericOTW\": name is reserved",
                            q(g.eph.Field("resourceError")));
       },
       interfaces::itx::ErrReservedName},
      {"unknown type",
       [](Tx& x, const Graph& g) { return x.CreateField(g.eph.Field("u"), model::FieldTypeUnknown); },
       [&](const Graph& g) {
         // The field is named twice in the text, hence the numbered placeholder with a single
         // argument.
         return fmt::format("cannot create field {0} of type \"Unknown\": field {0} validation failed: wrong field "
                            "type: \"Unknown\"",
                            q(g.eph.Field("u")));
       },
       {}},
      {"absent resource",
       [](Tx& x, const Graph&) { return x.CreateField(ResourceID(99).Field("x"), model::FieldTypeDynamic); },
       [&](const Graph&) {
         // IDs are printed in hexadecimal: 99 is 6 * 16 + 3, so 0x63. The ID is a literal, so this
         // text needs nothing from the graph.
         return std::string("cannot create field \"NG:0x63/x\" of type \"Dynamic\": resource \"NG:0x63\": resource "
                            "does not exist");
       },
       interfaces::itx::ErrResourceDoesNotExists},
      {"locked inputs, input",
       [](Tx& x, const Graph& g) { return x.CreateField(g.locked.Field("in"), model::FieldTypeInput); },
       [&](const Graph& g) {
         return fmt::format("cannot create field {} of type \"Input\": resource type of \"from\" \"t:1\": resource {} "
                            "inputs are locked",
                            q(g.locked.Field("in")), r(g.locked));
       },
       {}},
      {"locked inputs, service",
       [](Tx& x, const Graph& g) { return x.CreateField(g.locked.Field("s"), model::FieldTypeService); },
       [&](const Graph& g) {
         // Service fields have no lock of their own: the lock of the inputs holds them back too,
         // and the text says so.
         return fmt::format("cannot create field {} of type \"Service\": resource type of \"from\" \"t:1\": resource "
                            "{} inputs are locked",
                            q(g.locked.Field("s")), r(g.locked));
       },
       {}},
      {"locked outputs",
       [](Tx& x, const Graph& g) { return x.CreateField(g.locked.Field("out"), model::FieldTypeOutput); },
       [&](const Graph& g) {
         // Both sides of this resource are locked, yet an output must be refused for the outputs'
         // lock, not for the inputs'.
         return fmt::format("cannot create field {} of type \"Output\": resource type of \"from\" \"t:1\": resource "
                            "{} outputs are locked",
                            q(g.locked.Field("out")), r(g.locked));
       },
       {}},
      {"root is immune to GC",
       [](Tx& x, const Graph& g) { return x.AssignFieldResourceRef(g.eph.Field("in"), g.root); },
       [&](const Graph& g) {
         // The referring resource is ephemeral, so the rule about deduplication in the next case
         // cannot be what refuses this reference.
         return fmt::format("failed to update field {} value (resource type \"t:1\"): reference is not allowed: "
                            "resource {} is immune to GC",
                            q(g.eph.Field("in")), r(g.root));
       },
       interfaces::itx::ErrReferenceNotAllowed},
      {"ephemeral is immune to deduplication",
       [](Tx& x, const Graph& g) { return x.AssignFieldResourceRef(g.strct.Field("in"), g.eph); },
       [&](const Graph& g) {
         // The structural resource may still be deduplicated, so it may not refer to an ephemeral
         // one as a resource. A reference to an output field of that same ephemeral resource is
         // accepted, as the next test shows.
         return fmt::format("failed to update field {} value (resource type \"t:1\"): reference is not allowed: "
                            "resource {} is immune to deduplication",
                            q(g.strct.Field("in")), r(g.eph));
       },
       interfaces::itx::ErrReferenceNotAllowed},
      {"target field is multiple-time writable",
       [](Tx& x, const Graph& g) { return x.AssignFieldFieldRef(g.eph.Field("in"), g.eph.Field("dyn")); },
       [&](const Graph& g) {
         return fmt::format("failed to update field {} value (resource type \"t:1\"): reference is not allowed: "
                            "field {} is multiple-time writable",
                            q(g.eph.Field("in")), q(g.eph.Field("dyn")));
       },
       interfaces::itx::ErrReferenceNotAllowed},
      {"target resource missing",
       [](Tx& x, const Graph& g) { return x.AssignFieldResourceRef(g.eph.Field("dyn"), ResourceID(99)); },
       [&](const Graph& g) {
         return fmt::format("failed to update field {} value (resource type \"t:1\"): wrong resource reference: "
                            "target resource \"NG:0x63\" does not exist",
                            q(g.eph.Field("dyn")));
       },
       interfaces::itx::ErrResourceNotExists},
      {"target field missing",
       [](Tx& x, const Graph& g) { return x.AssignFieldFieldRef(g.eph.Field("in"), g.strct.Field("nope")); },
       [&](const Graph& g) {
         // The target's resource exists and just the field is absent, so the text must name the
         // field and not the resource.
         return fmt::format("failed to update field {} value (resource type \"t:1\"): wrong field reference: target "
                            "field {} does not exist",
                            q(g.eph.Field("in")), q(g.strct.Field("nope")));
       },
       interfaces::itx::ErrFieldNotExists},
      {"field missing",
       [](Tx& x, const Graph& g) { return x.AssignFieldResourceRef(g.eph.Field("nope"), g.strct); },
       [&](const Graph& g) {
         return fmt::format("failed to update field {} value (resource type \"t:1\"): field does not exist (parent "
                            "resource type \"t:1\")",
                            q(g.eph.Field("nope")));
       },
       interfaces::itx::ErrNotExists},
      {"output of a resource not yet original",
       [](Tx& x, const Graph& g) { return x.AssignFieldResourceRef(g.strct.Field("out"), g.strct); },
       [&](const Graph& g) {
         // The resource refers to itself here, but the answer concerns the output being written:
         // it stays immutable until the resource is known to be original, whatever the value.
         return fmt::format("failed to update field {} value (resource type \"t:1\"): resource {} supports "
                            "deduplication and is not yet original, output is immutable",
                            q(g.strct.Field("out")), r(g.strct));
       },
       {}},
      {"reset of a one-time-writable field",
       [](Tx& x, const Graph& g) { return x.ResetField(g.eph.Field("otw")); },
       [&](const Graph& g) {
         // The field has no value yet at this point, so the refusal follows from the field's type
         // and not from a value that would be lost.
         return fmt::format("failed to update field {} value (resource type \"t:1\"): field is one time writable",
                            q(g.eph.Field("otw")));
       },
       {}},
      {"delete of an output",
       [](Tx& x, const Graph& g) { return x.DeleteField(g.eph.Field("out")); },
       [&](const Graph& g) {
         return fmt::format("cannot delete field {}: only multi-time writable fields can be deleted",
                            q(g.eph.Field("out")));
       },
       {}},
      {"error resource 0",
       [](Tx& x, const Graph& g) { return x.AssignFieldError(g.eph.Field("in"), ResourceID()); },
       [&](const Graph& g) {
         return fmt::format("failed to update field {} value (resource type \"t:1\"): error resource ID is not set",
                            q(g.eph.Field("in")));
       },
       {}},
  };
  // A transaction and a graph per case keep whatever one operation staged away from the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = Open();
    Graph g = Build(*tx, t_);
    capture_->TakeAll();
    kxerr::Error err = c.op(*tx, g);
    EXPECT_EQ(err.Text(), c.text(g));
    if (c.matches) {
      EXPECT_TRUE(kxerr::Is(err, c.matches));
    }
    // Creating a field on an absent resource must stay distinguishable from ErrNotExists, the
    // sentinel that assigning to a missing field answers with above.
    if (kxerr::Is(err, interfaces::itx::ErrResourceDoesNotExists)) {
      EXPECT_FALSE(kxerr::Is(err, interfaces::itx::ErrNotExists));
    }
    tx->Discard();
  }
}

// For one-time-writable fields, repeating the same assignment succeeds without effect, while a
// different value is refused with ErrFieldHasValue. Retried work can therefore repeat its
// assignments without being told that it failed.
TEST_F(FieldsTest, OneTimeWritableFieldsKeepTheirFirstValue) {
  auto tx = Open();
  Graph g = Build(*tx, t_);
  ResourceID other = *tx->CreateEphemeralResource(t_, {});
  const FieldID in = g.eph.Field("in");
  ASSERT_FALSE(tx->AssignFieldResourceRef(in, g.strct));
  ASSERT_FALSE(tx->AssignFieldResourceRef(in, g.strct));
  // Two successful calls, one assigned input: counting the repeat would give 2 for a resource that
  // has a single input field.
  EXPECT_EQ((**tx->getResourceStateRef(g.eph)).Body().numberOfInputFieldsAssigned, 1u);
  EXPECT_FALSE((*tx->getFieldStateChange(in))->ResolveReference());  // the repeat changed nothing
  EXPECT_TRUE(kxerr::Is(tx->AssignFieldResourceRef(in, other), interfaces::itx::ErrFieldHasValue));
  // Changing the kind of the value, from a resource to a field reference, is refused just like
  // changing the resource.
  EXPECT_TRUE(kxerr::Is(tx->AssignFieldFieldRef(in, g.eph.Field("out")), interfaces::itx::ErrFieldHasValue));

  // Multiple-times-writable fields are overwritten.
  ASSERT_FALSE(tx->AssignFieldResourceRef(g.eph.Field("dyn"), g.strct));
  ASSERT_FALSE(tx->AssignFieldResourceRef(g.eph.Field("dyn"), other));
  EXPECT_EQ((*tx->getFieldStateChange(g.eph.Field("dyn")))->New().AssignedResourceRef(), other);

  // A field reference to a field of a resource without deduplication passes.
  ASSERT_FALSE(tx->AssignFieldFieldRef(g.strct.Field("in"), g.eph.Field("out")));

  // Errors: the first stays on a one-time-writable field, a resolved value
  // refuses them.
  const FieldID svc = g.eph.Field("svc");
  ASSERT_FALSE(tx->AssignFieldError(svc, ResourceID(50)));
  // Unlike a second value, a second error is not refused: the call reports success and the field
  // still holds 50, not 51.
  ASSERT_FALSE(tx->AssignFieldError(svc, ResourceID(51)));
  EXPECT_EQ((*tx->getFieldStateChange(svc))->New().Error(), ResourceID(50));
  (*tx->getFieldStateChange(g.eph.Field("otw")))->MutableNew().SetResolvedValue(other);
  // The line above writes the resolved value straight into the field's state, so that this check
  // needs no resolution to have run first.
  EXPECT_TRUE(kxerr::Is(tx->AssignFieldError(g.eph.Field("otw"), ResourceID(50)), interfaces::itx::ErrFieldHasValue));
  tx->Discard();
}

TEST_F(FieldsTest, CreationCountsTouchesAndKeepsLiveFields) {
  auto tx = Open();
  Graph g = Build(*tx, t_);
  ASSERT_FALSE(tx->CreateField(g.root.Field("d"), model::FieldTypeDynamic));
  EXPECT_EQ((**tx->getResourceStateRef(g.root)).Body().numberOfTouches, 1);
  // Taken as a copy, so that the comparison after the repeated CreateField has a state that the
  // call could not have changed.
  const model::ResourceState before = (**tx->getResourceStateRef(g.eph)).Clone();
  // A live field stays as it is, whatever type is asked for.
  ASSERT_FALSE(tx->CreateField(g.eph.Field("in"), model::FieldTypeOutput));
  // The call asked for an output and reported success, yet the field is still an input. A caller
  // cannot conclude from success that the field has the type it asked for.
  EXPECT_EQ((*tx->getFieldStateChange(g.eph.Field("in")))->New().FieldType(), model::FieldTypeInput);
  EXPECT_TRUE((**tx->getResourceStateRef(g.eph)).Equals(before));
  const auto& b = before.Body();
  EXPECT_EQ(b.numberOfInputFields, 1u);
  EXPECT_EQ(b.numberOfOutputFields, 1u);
  EXPECT_EQ(b.numberOfServiceFields, 1);
  // The otw, dyn and mtw fields. The other three fields of this resource are covered by the
  // counters above, so 1 + 1 + 1 + 3 makes the six that Build created.
  EXPECT_EQ(b.numberOfTouches, 3);
  // A generic field on a locked resource is not held back by the locks.
  ASSERT_FALSE(tx->CreateField(g.locked.Field("g"), model::FieldTypeGenericOTW));

  // Delete, read, create again.
  const FieldID dyn = g.eph.Field("dyn");
  // Assigned before the deletion so that the field created again below has an old value it could
  // wrongly bring back.
  ASSERT_FALSE(tx->AssignFieldResourceRef(dyn, g.strct));
  ASSERT_FALSE(tx->DeleteField(dyn));
  // Deleting a field that was never created is a success and not an error.
  ASSERT_FALSE(tx->DeleteField(g.eph.Field("never")));
  auto info = tx->GetFieldInfo(dyn);
  ASSERT_TRUE(info);
  // Within the transaction a deleted field can still be read and says that it is deleted, while
  // FieldExists already answers false. Code that lists or reads fields has to look at IsDeleted.
  EXPECT_TRUE(info->IsDeleted());
  EXPECT_FALSE(*tx->FieldExists(dyn));
  ASSERT_FALSE(tx->CreateField(dyn, model::FieldTypeDynamic));
  EXPECT_TRUE((*tx->getFieldStateChange(dyn))->New().IsEmpty());

  // Reset clears everything but the type.
  ASSERT_FALSE(tx->AssignFieldResourceRef(g.eph.Field("mtw"), g.strct));
  ASSERT_FALSE(tx->ResetField(g.eph.Field("mtw")));
  auto reset = tx->GetFieldInfo(g.eph.Field("mtw"));
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->ValueStatus(), model::ValueStatusEmpty);
  // Either form of "no creation time" will do: the unset mark, or the same milliseconds as a
  // default db::Time.
  EXPECT_TRUE(reset->CreatedTime().IsUnset() || reset->CreatedTime().UnixMilli() == db::Time().UnixMilli());
  EXPECT_EQ(reset->FieldType(), model::FieldTypeGenericMTW);
  tx->Discard();
}

TEST_F(FieldsTest, ListingShowsStoredFieldsInKeyOrder) {
  ResourceID root;
  {
    auto tx = Open();
    root = *tx->CreateRoot(t_);
    // Created in an order that is neither alphabetical nor that of the keys, so the expected
    // listing cannot come from the order of creation.
    for (const char* n : {"b", "aa", "c"}) ASSERT_FALSE(tx->CreateField(root.Field(n), model::FieldTypeDynamic));
    ASSERT_FALSE(tx->Commit());
  }
  auto tx = Open();
  // Left uncommitted on purpose: ListFields must not show this field, whereas GetFields must.
  ASSERT_FALSE(tx->CreateField(root.Field("a"), model::FieldTypeDynamic));
  auto names = [&](const FieldID& from) {
    auto it = tx->ListFields(root, from);
    EXPECT_TRUE(it);
    std::vector<std::string> out;
    for (; (*it)->Valid(); (*it)->Next()) out.push_back((*it)->Key()->Name());
    // The loop also ends when the iterator fails, so without this check a broken listing would
    // pass for a short one.
    EXPECT_FALSE((*it)->Err());
    (*it)->Close();
    return out;
  };
  // The name's length comes first in the key.
  EXPECT_EQ(names({}), (std::vector<std::string>{"b", "c", "aa"}));
  // The starting field is included and need not be the first: "b" is left out, and "aa" still
  // follows because its length of 2 sorts after every name of length 1.
  EXPECT_EQ(names(root.Field("c")), (std::vector<std::string>{"c", "aa"}));

  auto fields = tx->GetFields(root);
  ASSERT_TRUE(fields);
  std::vector<std::string> got;
  for (const auto& f : *fields) got.push_back(f.ID().Name());
  // Fields touched in this transaction first, then the stored ones.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "aa"}));
  tx->Discard();
}

}  // namespace
}  // namespace orvane::core::transaction
