/*
 * Checks resource creation, child resources and the two locks by running them in transactions and
 * reading the results back from the working set. Each test opens its transactions through the
 * fixture and ends them with Discard, so nothing is committed. Several error texts are compared
 * word for word, which ties the tests to the wrapping done along the call path.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/core/transaction/metrics.h"
#include "platform/core/transaction/preconditions.h"
#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"
#include "platform/core/transaction/well_known_errors.h"
#include "util/kxmonitoring/kxmonitoring.h"

namespace orvane::core::transaction {
namespace {

using model::ResourceID;

// Only gives the tests their own suite name; Open comes from the base.
class CreateTest : public testing::EngineTest {};

db::Bytes BytesOf(std::string_view s) { return db::Bytes(s.begin(), s.end()); }

// One row per creator, all run in the same transaction. A change to the starting values in a state
// factory needs its row changed too.
TEST_F(CreateTest, EachKindStartsWithItsFeaturesStatusAndLocks) {
  struct Case {
    const char* name;
    std::function<kx::Result<ResourceID>(Tx&)> create;
    // Compared as raw bits, so a feature switched on or off by mistake fails the row.
    uint8_t features;
    model::ResourceKind kind;
    model::ResourceStatus status;
    bool inputs_locked;
    bool outputs_locked;
    bool root;
    bool held;
  };
  const model::ResourceType t{"test/thing", "1"};
  const Case cases[] = {
      {"root", [&](Tx& x) { return x.CreateRoot(t); }, 0x14, model::ResourceKindRoot,
       model::resourceStatusOriginal, true, true, true, true},
      {"structural", [&](Tx& x) { return x.CreateStructResource(t, {}); }, 0x1F, model::ResourceKindStructural,
       model::resourceStatusNew, false, false, false, false},
      {"ephemeral", [&](Tx& x) { return x.CreateEphemeralResource(t, {}); }, 0x1D, model::ResourceKindEphemeral,
       model::resourceStatusOriginal, false, false, false, false},
      {"service", [&](Tx& x) { return x.CreateServiceResource(t, {}); }, 0x15, model::ResourceKindService,
       model::resourceStatusOriginal, true, true, false, false},
  };
  auto tx = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = c.create(*tx);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(id->IsRoot(), c.root);
    EXPECT_EQ(id->String()[0], c.root ? 'R' : 'N');
    auto rc = tx->getResourceStateChange(*id);
    ASSERT_TRUE(rc);
    const model::ResourceState& s = (*rc)->New();
    EXPECT_TRUE((*rc)->IsCreate());
    EXPECT_EQ(s.Features().Bits(), c.features);
    EXPECT_EQ(s.Kind(), c.kind);
    EXPECT_EQ(s.Status(), c.status);
    EXPECT_EQ(s.LockedInputs(), c.inputs_locked);
    EXPECT_EQ(s.LockedOutputs(), c.outputs_locked);
    EXPECT_EQ((*rc)->Held(), c.held);
    EXPECT_EQ(s.Type(), t);
    EXPECT_FALSE(s.CreatedTime().IsUnset());
    // Holds only when the time has no part below a millisecond: 1,500,000 ns would read as 1 ms
    // and come back as 1,000,000.
    EXPECT_EQ(s.CreatedTime().UnixMilli() * 1000000, s.CreatedTime().point().time_since_epoch().count());
  }
  tx->Discard();
}

TEST_F(CreateTest, DataIsLimitedAndJSONIsStoredCanonically) {
  const model::ResourceType t{"test/thing", "1"};
  auto tx = Open();
  // Exactly the limit must pass.
  ASSERT_TRUE(tx->CreateStructResource(t, {db::Bytes(maxResourceDataSize, 'x')}));
  // One byte over. The text below gives the limit as 3MiB, so this is 3145729 bytes.
  auto over = tx->CreateStructResource(t, {db::Bytes(maxResourceDataSize + 1, 'x')});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(),
            "cannot create \"Structural\" resource \"test/thing:1\": the resource 'data' field could not be larger "
            "than \"3MiB\" (actual size is \"3MiB1B\")");

  struct Case {
    const char* name;
    std::string in;
    std::string stored;
  };
  const Case cases[] = {
      {"object reordered", R"({"b": 1, "a": [true, null]})", R"({"a":[true,null],"b":1})"},
      {"plain text", "hello world", "hello world"},
      {"invalid JSON kept", "{not json}", "{not json}"},
      {"empty", "", ""},
  };
  // The counters outlive a single test, so the checks below compare differences and not absolute
  // values.
  auto counted = [](const char* status) { return MetricCanonicalJSONTotal().WithLabelValues({status}).Value(); };
  // Read after the resource above was created, so that its own count stays out of the differences.
  double success = counted("success"), unneeded = counted("unneeded");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = tx->CreateEphemeralResource(t, {BytesOf(c.in)});
    ASSERT_TRUE(id) << id.error().Text();
    auto rs = tx->getResourceStateRef(*id);
    // Data must be present for the empty row too: empty data is kept apart from no data.
    ASSERT_TRUE(rs && *rs && (**rs).Data());
    EXPECT_EQ(*(**rs).Data(), BytesOf(c.stored));
  }
  // Only the reordered object is rewritten. The other three rows, broken JSON among them, count as
  // unneeded and not as errors.
  EXPECT_EQ(counted("success") - success, 1);
  EXPECT_EQ(counted("unneeded") - unneeded, 3);
  // Comes after the counter checks, since creating a root runs the canonizer too and would shift
  // the counts.
  auto root = tx->CreateRoot(t);
  ASSERT_TRUE(root);
  EXPECT_FALSE((**tx->getResourceStateRef(*root)).HasData());

  // 256 characters, one more than the message allows; the cause must still be found beneath the
  // added prefixes.
  auto badType = tx->CreateRoot({std::string(256, 'n'), "1"});
  ASSERT_FALSE(badType);
  EXPECT_TRUE(kxerr::Is(badType.error(), db::ErrStringTooLong));
  EXPECT_NE(badType.error().Text().find("resource type name can't be longer than '255'"), std::string::npos);
  tx->Discard();
}

TEST_F(CreateTest, ChildResourceFillsAnEmptyOutputField) {
  const model::ResourceType t{"test/thing", "1"};
  auto tx = Open();
  ResourceID parent = *tx->CreateEphemeralResource(t, {});
  // An error object is true when it holds an error, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(tx->CreateField(parent.Field("out"), model::FieldTypeOutput));
  ASSERT_FALSE(tx->CreateField(parent.Field("in"), model::FieldTypeInput));

  auto notOutput = tx->CreateChildResource(t, parent.Field("in"));
  ASSERT_FALSE(notOutput);
  EXPECT_TRUE(kxerr::Is(notOutput.error(), interfaces::itx::ErrFieldIsNotOutput));
  // Two layers wrap the cause: child creation outside, the field update inside. The type in the
  // inner part is the parent's, which here equals the child's.
  EXPECT_EQ(notOutput.error().Text(),
            "cannot create child resource \"test/thing:1\" in field \"" + parent.Field("in").String() +
                "\": failed to update field \"" + parent.Field("in").String() +
                "\" value (resource type \"test/thing:1\"): not an output field");

  auto child = tx->CreateChildResource(t, parent.Field("out"));
  ASSERT_TRUE(child) << child.error().Text();
  const model::FieldState& out = (*tx->getFieldStateChange(parent.Field("out")))->New();
  EXPECT_EQ(out.AssignedResourceRef(), *child);
  EXPECT_TRUE(out.IsChildReference());
  // The true returned by the update action ends up in this flag.
  EXPECT_TRUE((*tx->getFieldStateChange(parent.Field("out")))->ResolveReference());
  const model::ResourceState& cs = **tx->getResourceStateRef(*child);
  EXPECT_EQ(cs.Kind(), model::ResourceKindStructural);
  // A child starts with its outputs locked, while a plain structural resource starts with both
  // sides open.
  EXPECT_TRUE(cs.LockedOutputs());
  EXPECT_FALSE(cs.LockedInputs());
  EXPECT_EQ(cs.ParentFieldID(), parent.Field("out"));
  EXPECT_EQ(cs.Status(), model::resourceStatusNew);

  // The first child already fills the field, so the second attempt is refused before another child
  // is made.
  auto again = tx->CreateChildResource(t, parent.Field("out"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(kxerr::Is(again.error(), interfaces::itx::ErrFieldHasValue));
  tx->Discard();
}

TEST_F(CreateTest, LocksNeedALiveResource) {
  const model::ResourceType t{"test/thing", "1"};
  auto tx = Open();
  ResourceID id = *tx->CreateStructResource(t, {});
  ASSERT_FALSE(tx->LockInputs(id));
  // Locking twice is not an error.
  ASSERT_FALSE(tx->LockInputs(id));
  ASSERT_FALSE(tx->LockOutputs(id));
  EXPECT_TRUE((**tx->getResourceStateRef(id)).LockedInputs());
  EXPECT_TRUE((**tx->getResourceStateRef(id)).LockedOutputs());

  // 999 is 3E7 in hexadecimal, the form the text prints.
  kxerr::Error err = tx->LockInputs(ResourceID(999));
  EXPECT_EQ(err.Text(), "cannot lock resource \"NG:0x3E7\" inputs: resource does not exist");
  EXPECT_TRUE(kxerr::Is(err, interfaces::itx::ErrNotExists));
  EXPECT_EQ(tx->LockOutputs(ResourceID(999)).Text(),
            "cannot lock resource \"NG:0x3E7\" outputs: resource does not exist");
  tx->Discard();

  auto ro = Open(false);
  // The id comes from a discarded transaction, yet the read-only error is what returns:
  // writability is checked before the resource is looked up.
  EXPECT_EQ(ro->LockInputs(id).Text(), "cannot lock resource \"" + id.String() + "\" inputs: read-only transaction");
  ro->Discard();
}

TEST_F(CreateTest, IdentifiersComeFromTheGeneratorAndNeverRepeat) {
  const model::ResourceType t{"test/thing", "1"};
  auto tx = Open();
  ResourceID a = *tx->CreateStructResource(t, {});
  ASSERT_FALSE(tx->CreateStructResource(t, {db::Bytes(maxResourceDataSize + 1, 'x')}));
  ResourceID b = *tx->CreateRoot(t);
  // ID() has to leave out the root flag for a root and a structural resource to compare like this.
  // If a is number 7, the refused call takes nothing and b is 8.
  EXPECT_GT(b.ID(), a.ID());
  EXPECT_EQ(b.ID(), a.ID() + 1);  // the size check comes before the number is taken
  tx->Discard();
}

}  // namespace
}  // namespace orvane::core::transaction
