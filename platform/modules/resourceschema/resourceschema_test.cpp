/*
 * Drives Registry with a fake transaction that logs its calls, so the order of a fill and the
 * point where it stops show up as a plain list of strings. The cases cover field order, exact type
 * matching, schemas without fields, replacement and the wording of errors.
 */
#include "platform/modules/resourceschema/resourceschema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::modules::resourceschema {
namespace {

// Records what the fill asks of the transaction, and fails where told to.
struct FakeTx {
  std::vector<std::string> calls;
  std::string fail_field;
  // Returned by LockInputs alone; LockOutputs succeeds regardless.
  kxerr::Error lock_err;

  kxerr::Error CreateField(const model::FieldID& f, model::FieldType t) {
    // Logged before the failure check, so a refused field still appears in calls.
    calls.push_back("field " + f.Name() + " " + t.String());
    if (f.Name() == fail_field) return kxerr::New("name is reserved");
    return {};
  }
  kxerr::Error LockInputs(model::ResourceID) {
    calls.push_back("lock inputs");
    return lock_err;
  }
  kxerr::Error LockOutputs(model::ResourceID) {
    calls.push_back("lock outputs");
    return {};
  }
};

model::FieldSchema Field(model::FieldType t, std::string name) { return model::NewFieldSchema(t, std::move(name)).value(); }

const model::ResourceType kBlobType{"blob", "1"};
// Shows up as RG:0x7 in the expected error texts: the top bit is not printed.
const model::ResourceID kRid{0x8000000000000007ULL};

TEST(RegistryTest, FillCreatesSchemaFieldsInOrderThenLocks) {
  Registry r(kxlog::Nop());
  // Types 3 and 1 are logged as GenericOTW and Input; settings stays first because the fill
  // follows list order, not type number.
  r.AddSchema(kBlobType,
              {Field(model::FieldType(3), "settings"), Field(model::FieldType(1), "in")});
  FakeTx tx;
  ASSERT_FALSE(r.FillResourceBySchemaIfExists(tx, kRid, kBlobType));
  EXPECT_EQ(tx.calls, (std::vector<std::string>{"field settings GenericOTW", "field in Input", "lock inputs",
                                                "lock outputs"}));
}

TEST(RegistryTest, TypesMatchExactlyAndEmptySchemaStillLocks) {
  Registry r(kxlog::Nop());
  r.AddSchema(kBlobType, {});
  EXPECT_EQ(r.Len(), 1u);
  FakeTx other;
  // No schema for version 2 means success without a single call, unlike the empty schema below.
  ASSERT_FALSE(r.FillResourceBySchemaIfExists(other, kRid, model::ResourceType{"blob", "2"}));
  EXPECT_TRUE(other.calls.empty());
  EXPECT_FALSE(r.GetSchema(model::ResourceType{"blob", "*"}));
  FakeTx tx;
  ASSERT_FALSE(r.FillResourceBySchemaIfExists(tx, kRid, kBlobType));
  EXPECT_EQ(tx.calls, (std::vector<std::string>{"lock inputs", "lock outputs"}));
}

TEST(RegistryTest, AddSchemaReplacesAndFailuresNameTheirStep) {
  Registry r(kxlog::Nop());
  r.AddSchema(kBlobType, {Field(model::FieldType(1), "a")});
  r.AddSchema(kBlobType, {Field(model::FieldType(1), "resourceError"), Field(model::FieldType(1), "b")});
  ASSERT_EQ(r.GetSchema(kBlobType)->size(), 2u);

  FakeTx tx;
  tx.fail_field = "resourceError";
  auto err = r.FillResourceBySchemaIfExists(tx, kRid, kBlobType);
  EXPECT_EQ(err.Text(), "cannot create field \"RG:0x7/resourceError\": name is reserved");
  // The fill stopped at the refused field: neither b nor the locks were tried.
  EXPECT_EQ(tx.calls.size(), 1u);

  FakeTx locking;
  locking.lock_err = kxerr::New("boom");
  // Without fields the fill goes straight to LockInputs, so that step's error is the one reported.
  r.AddSchema(kBlobType, {});
  EXPECT_EQ(r.FillResourceBySchemaIfExists(locking, kRid, kBlobType).Text(),
            "cannot lock inputs of resource \"RG:0x7\": boom");
}

}  // namespace
}  // namespace orvane::modules::resourceschema
