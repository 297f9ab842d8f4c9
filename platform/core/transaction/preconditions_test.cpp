/*
 * Runs the precondition checks against a real engine transaction and compares the exact error
 * texts, since callers see them. The fixture opens one transaction per test, and the tests put
 * resources and fields into its working set under chosen numbers, then call the checks directly.
 * An error converts to true, so EXPECT_FALSE on a check means that it passed, and an empty
 * expected text means the same in the tables.
 */
#include "platform/core/transaction/preconditions.h"

#include <gtest/gtest.h>

#include "platform/core/transaction/test_support.h"

namespace orvane::core::transaction {
namespace {

using model::FieldID;
using model::ResourceID;
using model::ResourceType;

const ResourceType kCheckedType{"test/thing", "1"};

TEST(BinarySizeTextTest, WritesEveryNonZeroPartFromTheLargestUnit) {
  // The cases sit on the edges of the units: 1023 is still bytes and 1024 the first KiB. 1TiB5B
  // shows that zero units between two parts are skipped. The largest 64-bit value leaves only four
  // bits for EiB, hence 15 there and 1023 in every lower unit.
  struct Case {
    uint64_t size;
    const char* text;
  } cases[] = {
      {0, "0B"},
      {1, "1B"},
      {1023, "1023B"},
      {1024, "1KiB"},
      {3145728, "3MiB"},
      {3145729, "3MiB1B"},
      {4000000, "3MiB834KiB256B"},
      {(1ULL << 40) + 5, "1TiB5B"},
      {~0ULL, "15EiB1023PiB1023TiB1023GiB1023MiB1023KiB1023B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(BinarySizeText(c.size), c.text);
  }
}

class PreconditionsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    tx_ = Open();
  }
  // The transaction goes first, while the engine set up by the base fixture still stands.
  void TearDown() override {
    tx_.reset();
    EngineTest::TearDown();
  }
  // Takes the resource number from the caller instead of the generator, so that the texts can
  // quote it: n = 3 prints as "NG:0x3". Each test must give its resources different numbers.
  ResourceID Create(model::ResourceState s, uint64_t n) {
    ResourceID id(n);
    tx_->setNewResourceState(id, std::move(s));
    return id;
  }
  db::Time Now() { return tx_->now(); }
  std::unique_ptr<Tx> tx_;
};

TEST_F(PreconditionsTest, DataSizeLimitIsInclusiveAndQuotedInBinaryUnits) {
  EXPECT_FALSE(tx_->assertResourceDataSize(db::Bytes(maxResourceDataSize)));
  // One byte over the limit is the smallest refused size: 3145728 + 1 is written as 3MiB1B.
  kxerr::Error err = tx_->assertResourceDataSize(db::Bytes(maxResourceDataSize + 1));
  EXPECT_EQ(
      err.Text(),
      "the resource 'data' field could not be larger than \"3MiB\" (actual size is \"3MiB1B\")");
}

TEST_F(PreconditionsTest, OutputRulesByKindAndStatus) {
  // Left in its initial status, which is not final, so setting outputs is refused while creating
  // them is allowed.
  ResourceID fresh =
      Create(model::NewStructuralResourceState(kCheckedType, std::nullopt, Now()), 1);
  ResourceID original =
      Create(model::NewStructuralResourceState(kCheckedType, std::nullopt, Now()), 2);
  (*tx_->getResourceStateRef(original))->SetStatusOriginal();
  ResourceID duplicate =
      Create(model::NewStructuralResourceState(kCheckedType, std::nullopt, Now()), 3);
  (*tx_->getResourceStateRef(duplicate))->SetStatusDuplicate(original);
  ResourceID ephemeral =
      Create(model::NewEphemeralResourceState(kCheckedType, std::nullopt, Now()), 4);

  // Expected from both checks, as a duplicate may neither set nor create outputs. The numbers are
  // those given to Create: 3 for the duplicate, 2 for its original.
  const std::string dupText =
      "resource \"NG:0x3\" is duplicate and has original \"NG:0x2\". It is not possible to change "
      "outputs in "
      "duplicate resources";
  // Only the new structural resource gets different answers from the two checks. The absent one,
  // number 99, passes both because it has no features.
  struct Case {
    const char* name;
    ResourceID id;
    std::string set_text;
    std::string create_text;
  } cases[] = {
      {"new structural", fresh,
       "resource \"NG:0x1\" supports deduplication and is not yet original, output is immutable",
       ""},
      {"original", original, "", ""},
      {"duplicate", duplicate, dupText, dupText},
      {"ephemeral", ephemeral, "", ""},
      {"absent", ResourceID(99), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tx_->assertResourceCanSetOutputs(c.id).Text(), c.set_text);
    EXPECT_EQ(tx_->assertResourceCanCreateOutputs(c.id).Text(), c.create_text);
  }
}

TEST_F(PreconditionsTest, ExistenceOfResourcesAndFields) {
  // A stored resource with two stored fields, then deleted in this
  // transaction, beside a live resource whose field this transaction deletes.
  ResourceID stored(10);
  // The timestamps come from the open transaction, so these records are stored before it is
  // dropped.
  Store(model::ResourceStateKey(stored),
        model::NewStructuralResourceState(kCheckedType, std::nullopt, Now()));
  Store(model::FieldStateKey(stored.Field("in")),
        model::NewEmptyFieldState(model::FieldTypeInput, Now()));
  // A fresh transaction is opened after the records are stored, so the resource and its field
  // reach the checks by loading from storage and not from the working set.
  tx_.reset();
  tx_ = Open();
  ResourceID live = Create(model::NewEphemeralResourceState(kCheckedType, std::nullopt, Now()), 11);
  ASSERT_TRUE(tx_->setFieldState(live.Field("gone"),
                                 model::NewEmptyFieldState(model::FieldTypeDynamic, Now())));
  ASSERT_FALSE(tx_->markFieldDeleted(live.Field("gone")));
  ASSERT_TRUE(tx_->setFieldState(live.Field("here"),
                                 model::NewEmptyFieldState(model::FieldTypeDynamic, Now())));
  auto rc = tx_->getResourceStateChange(stored);
  ASSERT_TRUE(rc);
  // The stored resource must pass before the deletion, which shows that the refusal after it comes
  // from markResourceDeleted alone.
  EXPECT_FALSE(tx_->assertResourceExists(stored));
  tx_->markResourceDeleted(**rc);

  EXPECT_TRUE(kxerr::Is(tx_->assertResourceExists(stored), interfaces::itx::ErrResourceNotExists));
  // Number 77 was never created; the broader ErrNotExists matches its refusal.
  EXPECT_TRUE(kxerr::Is(tx_->assertResourceExists(ResourceID(77)), interfaces::itx::ErrNotExists));
  EXPECT_FALSE(tx_->assertResourceExists(live));

  // The first three cases stop at the field itself, the last at its parent. "none" was never set,
  // yet it gives the same text as the deleted "gone". Resource 78 does not exist, so its type has
  // neither name nor version and prints as ":".
  struct Case {
    const char* name;
    FieldID fid;
    std::string text;
  } cases[] = {
      {"deleted field", live.Field("gone"),
       "field does not exist (parent resource type \"test/thing:1\")"},
      {"never existed", live.Field("none"),
       "field does not exist (parent resource type \"test/thing:1\")"},
      {"no resource", ResourceID(78).Field("x"),
       "field does not exist (parent resource type \":\")"},
      {"resource deleted", stored.Field("in"),
       "field does not exist: parent resource (type \"test/thing:1\") was deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kxerr::Error err = tx_->assertFieldExists(c.fid);
    EXPECT_EQ(err.Text(), c.text);
    // The sentinels must still be found although the message is formatted around them, and a
    // missing field must also match the general ErrNotExists.
    EXPECT_TRUE(kxerr::Is(err, interfaces::itx::ErrFieldNotExists));
    EXPECT_TRUE(kxerr::Is(err, interfaces::itx::ErrNotExists));
  }
  EXPECT_FALSE(tx_->assertFieldExists(live.Field("here")));
}

TEST_F(PreconditionsTest, ReferenceTargets) {
  // The root mask in the number makes the ID print as "RG:0x1" instead of "NG:0x1".
  ResourceID root = Create(model::NewRootResourceState(kCheckedType, std::nullopt, Now()),
                           model::ResourceIDRootMask | 1);
  ResourceID structural =
      Create(model::NewStructuralResourceState(kCheckedType, std::nullopt, Now()), 2);
  ResourceID ephemeral =
      Create(model::NewEphemeralResourceState(kCheckedType, std::nullopt, Now()), 3);
  // Three field types on one resource: the dynamic and the generic MTW field are refused as
  // targets, the generic OTW field is accepted.
  ASSERT_TRUE(tx_->setFieldState(ephemeral.Field("d"),
                                 model::NewEmptyFieldState(model::FieldTypeDynamic, Now())));
  ASSERT_TRUE(tx_->setFieldState(ephemeral.Field("m"),
                                 model::NewEmptyFieldState(model::FieldTypeGenericMTW, Now())));
  ASSERT_TRUE(tx_->setFieldState(ephemeral.Field("o"),
                                 model::NewEmptyFieldState(model::FieldTypeGenericOTW, Now())));

  // The checks run while this table is built, so every resource and field they name must be in
  // place above it. Number 50 is absent and prints as 0x32. The deduplication pair is tried in
  // both directions, as only a referrer with deduplication restricts its target.
  struct Case {
    const char* name;
    kxerr::Error err;
    std::string text;
  } cases[] = {
      {"root immune to GC", tx_->assertRefTargetIsNotImmuneToGC(root),
       "reference is not allowed: resource \"RG:0x1\" is immune to GC"},
      {"absent immune to GC", tx_->assertRefTargetIsNotImmuneToGC(ResourceID(50)),
       "reference is not allowed: resource \"NG:0x32\" is immune to GC"},
      {"structural takes GC", tx_->assertRefTargetIsNotImmuneToGC(structural), ""},
      {"dedup to no dedup", tx_->assertRefTargetIsNotImmuneToDeduplication(structural, ephemeral),
       "reference is not allowed: resource \"NG:0x3\" is immune to deduplication"},
      {"no dedup to dedup", tx_->assertRefTargetIsNotImmuneToDeduplication(ephemeral, structural),
       ""},
      {"dynamic target", tx_->assertRefTargetIsNotDynamicField(ephemeral.Field("d")),
       "reference is not allowed: field \"NG:0x3/d\" is multiple-time writable"},
      {"generic MTW target", tx_->assertRefTargetIsNotDynamicField(ephemeral.Field("m")),
       "reference is not allowed: field \"NG:0x3/m\" is multiple-time writable"},
      {"generic OTW target", tx_->assertRefTargetIsNotDynamicField(ephemeral.Field("o")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.text);
    if (c.err) {
      EXPECT_TRUE(kxerr::Is(c.err, interfaces::itx::ErrReferenceNotAllowed));
    }
  }
}

}  // namespace
}  // namespace orvane::core::transaction
