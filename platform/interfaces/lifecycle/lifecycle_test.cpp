/*
 * Checks the transition rules on states built in memory, with no storage or transaction behind
 * them. Small helpers make identities that differ in one byte, and the tests apply a transition
 * once or twice and read the state back. Tables cover the rules that depend on field type, stored
 * value and target together. The output identities are compared with digests computed directly
 * through OpenSSL, so a change in the hashed bytes or their order shows up here.
 */
#include "platform/interfaces/lifecycle/lifecycle.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace orvane::interfaces::lifecycle {
namespace {

using model::FieldState;
using model::ResourceID;

// One fixed instant for every state, so that no result depends on the clock.
const db::Time kNow = db::Time::FromUnixMilli(1700000000000);

model::CanonicalID CID(uint8_t b) {
  model::CanonicalID::Array a{};
  a[15] = b;
  return model::CanonicalID(a);
}
// Byte 0 stays 0, so the two kind bits that CalculateOutputTID clears are clear here as well.
model::TopologicalID TID(uint8_t b) {
  model::TopologicalID::Array a{};
  a[15] = b;
  return model::TopologicalID(a);
}

FieldState Field(model::FieldType t) { return model::NewEmptyFieldState(t, kNow); }

TEST(FieldTransitionsTest, TopologyIsWrittenOnceWhileLive) {
  FieldState f = Field(model::FieldTypeInput);
  SetFieldTID(f, TID(1));
  SetFieldTID(f, TID(2));
  EXPECT_EQ(f.TopologicalID(), TID(1));

  struct Case {
    const char* name;
    model::FieldType type;
    bool dedup;
    bool own_tid;
  };
  // The input row sets the flag to true on purpose: the flag alone must not divert the reference,
  // only the flag together with the output type.
  for (const Case& c : {Case{"deduplicated output", model::FieldTypeOutput, true, false},
                        Case{"plain output", model::FieldTypeOutput, false, true},
                        Case{"input", model::FieldTypeInput, true, true}}) {
    SCOPED_TRACE(c.name);
    FieldState s = Field(c.type);
    SetFieldTIDbyReference(s, c.dedup, TID(7));
    // The two checks together say that the reference lands in exactly one of the two places.
    EXPECT_EQ(s.TopologicalID().IsSet(), c.own_tid);
    EXPECT_EQ(s.TIDofAssigned().IsSet(), !c.own_tid);
  }
}

TEST(FieldTransitionsTest, CanonicalIdentityRules) {
  struct Case {
    const char* name;
    model::FieldType type;
    model::CanonicalID stored;
    bool stored_recovered;
    model::CanonicalID target;
    bool is_recovered;
    SetCIDResult result;
    model::CanonicalID after;
    bool recovered_after;
  };
  // The rows pair a stored CID and its mark with a target and its mark. In "dynamic takes another"
  // the target is recovered, yet the mark ends up false, because the branch for
  // multiple-times-writable fields always stores false. In "dynamic clears" the same branch lets
  // an unset target erase CID 1, which the one-time input in the second row keeps.
  const Case cases[] = {
      {"conflict keeps the first", model::FieldTypeInput, CID(1), false, CID(2), false, SetCIDConflict, CID(1), false},
      {"unset target changes nothing", model::FieldTypeInput, CID(1), true, {}, false, SetCIDAccepted, CID(1), true},
      {"computed confirmation clears the mark", model::FieldTypeInput, CID(1), true, CID(1), false, SetCIDAccepted,
       CID(1), false},
      {"second recovery keeps the mark", model::FieldTypeInput, CID(1), true, CID(1), true, SetCIDAccepted, CID(1),
       true},
      {"first recovery sets the mark", model::FieldTypeOutput, {}, false, CID(3), true, SetCIDAccepted, CID(3), true},
      {"dynamic takes another", model::FieldTypeDynamic, CID(1), true, CID(2), true, SetCIDAccepted, CID(2), false},
      {"dynamic clears", model::FieldTypeGenericMTW, CID(1), false, {}, false, SetCIDAccepted, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldState f = Field(c.type);
    // The starting CID is set straight on the model, so that the rules under test do not shape the
    // starting state. Rows without a stored CID begin with an untouched field.
    if (c.stored.IsSet()) f.SetCanonicalID(c.stored_recovered, c.stored);
    EXPECT_EQ(SetFieldCID(f, c.target, c.is_recovered), c.result);
    EXPECT_EQ(f.CanonicalID(), c.after);
    EXPECT_EQ(f.IsCIDRecovered(), c.recovered_after);
  }
}

TEST(FieldTransitionsTest, ErrorsAndResolvedValues) {
  FieldState in = Field(model::FieldTypeInput);
  // The field is both assigned and resolved to 5, so that the checks after the error can tell the
  // two apart: the assignment goes, the resolved value stays.
  in.AssignResourceRef(ResourceID(5));
  in.SetResolvedValue(ResourceID(5));
  SetFieldError(in, ResourceID(10));
  EXPECT_EQ(in.Error(), ResourceID(10));
  EXPECT_TRUE(in.IsFinal());
  EXPECT_TRUE(in.Reference().IsResourceRef());  // the active reference is the kept value
  EXPECT_FALSE(in.IsAssignedResource());
  EXPECT_EQ(in.ResolvedValue(), ResourceID(5));
  // The second error is dropped because the input is writable once; the multiple-times-writable
  // field below takes 11 in place of 10.
  SetFieldError(in, ResourceID(11));
  EXPECT_EQ(in.Error(), ResourceID(10));

  FieldState mtw = Field(model::FieldTypeGenericMTW);
  SetFieldError(mtw, ResourceID(10));
  SetFieldError(mtw, ResourceID(11));
  EXPECT_EQ(mtw.Error(), ResourceID(11));
  // The field already has an error, but its type skips the early return, so the unset errID
  // reaches the check and faults.
  EXPECT_THROW(SetFieldError(mtw, ResourceID()), kxerr::Fault);

  model::FieldID id("in", ResourceID(1));
  FieldState v = Field(model::FieldTypeInput);
  // Resolving to 5 twice is allowed, and the second call only adds finality.
  ASSERT_FALSE(SetFieldResolved(id, v, ResourceID(5), false));
  ASSERT_FALSE(SetFieldResolved(id, v, ResourceID(5), true));
  EXPECT_TRUE(v.IsFinal());
  // Both another value and an unset one must be refused, with 5 left in place each time.
  for (ResourceID other : {ResourceID(6), ResourceID()}) {
    kxerr::Error err = SetFieldResolved(id, v, other, false);
    ASSERT_TRUE(err);
    // The inner quotes come from the {:?} format, which prints the field's string form as a quoted
    // literal.
    EXPECT_EQ(err.Text(), "attempt to change resolved value of OTW field \"NG:0x1/in\"");
    EXPECT_EQ(v.ResolvedValue(), ResourceID(5));
  }
  FieldState d = Field(model::FieldTypeDynamic);
  ASSERT_FALSE(SetFieldResolved(id, d, ResourceID(5), false));
  ASSERT_FALSE(SetFieldResolved(id, d, ResourceID(6), false));
  EXPECT_EQ(d.ResolvedValue(), ResourceID(6));
  // A dynamic field may change its value, so the call passes the first guard and faults on the
  // final 0 without an error.
  EXPECT_THROW((void)SetFieldResolved(id, d, ResourceID(), true), kxerr::Fault);

  FieldState broken = Field(model::FieldTypeInput);
  // The error is set on the model directly, since SetFieldError would make the field final itself
  // and the last check could not hold. With the error present, a final 0 is accepted but leaves
  // the field not final.
  broken.SetError(ResourceID(9));
  ASSERT_FALSE(SetFieldResolved(id, broken, ResourceID(), true));
  EXPECT_FALSE(broken.IsFinal());
}

TEST(FieldTransitionsTest, DuplicateFieldFollowsItsOriginalByReference) {
  FieldState orig = Field(model::FieldTypeOutput);
  orig.SetResolvedValue(ResourceID(42));
  // The original's CID is marked as recovered, so that the last check can show the duplicate
  // receiving it without the mark.
  orig.SetCanonicalID(true, CID(4));
  FieldState dup = Field(model::FieldTypeOutput);
  UpdateFieldFromOriginal(dup, orig);
  // The value 42 arrives as an assigned reference and not as a resolved value; resolving it is
  // left to a later step.
  EXPECT_EQ(dup.AssignedResourceRef(), ResourceID(42));
  EXPECT_FALSE(dup.ResolvedValue().IsSet());
  EXPECT_EQ(dup.CanonicalID(), CID(4));
  EXPECT_FALSE(dup.IsCIDRecovered());
}

TEST(OutputIdentitiesTest, HashOfNameAndResourceIdentity) {
  model::ResourceState r = model::NewStructuralResourceState(model::ResourceType("t", "1"), std::nullopt, kNow);
  model::TopologicalID::Array tidBytes{};
  // Sixteen different bytes, 0xF0 to 0xFF, so that a reordered or shortened identity would change
  // the digest.
  for (int i = 0; i < 16; ++i) tidBytes[i] = static_cast<uint8_t>(0xF0 + i);
  r.SetTopologicalID(model::TopologicalID(tidBytes));
  r.SetCanonicalId(CID(9));

  // Built from iterators, so zero bytes are kept. That matters for the CID below, where 15 of the
  // 16 bytes are 0 and a C string would end at the first.
  std::string in = "out" + std::string(tidBytes.begin(), tidBytes.end());
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(in.data()), in.size(), digest);
  model::TopologicalID::Array want{};
  std::copy(digest, digest + 16, want.begin());
  // 0xFC keeps the upper six bits of byte 0 and clears the lower two, the same bits the function
  // masks.
  want[0] &= 0xFC;

  model::TopologicalID tid = CalculateOutputTID(model::FieldID("out", ResourceID(3)), r);
  EXPECT_EQ(tid.Raw(), want);
  EXPECT_FALSE(tid.IsResource());
  EXPECT_NE(CalculateOutputTID(model::FieldID("out2", ResourceID(3)), r), tid);
  // The resource's identifier is not hashed: equal topology, equal TID.
  EXPECT_EQ(CalculateOutputTID(model::FieldID("out", ResourceID(4)), r), tid);

  auto cid = CID(9).Raw();
  std::string ain = "out" + std::string(cid.begin(), cid.end());
  SHA256(reinterpret_cast<const uint8_t*>(ain.data()), ain.size(), digest);
  // No mask follows for the AID: all 16 bytes must equal the digest's.
  model::AlternativeID::Array wantAID{};
  std::copy(digest, digest + 16, wantAID.begin());
  EXPECT_EQ(CalculateOutputAID(model::FieldID("out", ResourceID(3)), r).Raw(), wantAID);

  model::ResourceState eph = model::NewEphemeralResourceState(model::ResourceType("t", "1"), std::nullopt, kNow);
  EXPECT_THROW(CalculateOutputTID(model::FieldID("out", ResourceID(3)), eph), kxerr::Fault);
  // This resource deduplicates but has neither TID nor CID, so it serves to check the
  // missing-identity fault of both functions.
  model::ResourceState noTID = model::NewStructuralResourceState(model::ResourceType("t", "1"), std::nullopt, kNow);
  EXPECT_THROW(CalculateOutputTID(model::FieldID("out", ResourceID(3)), noTID), kxerr::Fault);
  EXPECT_THROW(CalculateOutputAID(model::FieldID("out", ResourceID(3)), noTID), kxerr::Fault);
}

TEST(ResourceTransitionsTest, DuplicateTakesErrorAndLocksOnly) {
  auto type = model::ResourceType("t", "1");
  model::ResourceState orig = model::NewStructuralResourceState(type, std::nullopt, kNow);
  orig.SetStatusError();
  orig.LockInputs();
  orig.LockOutputs();
  model::ResourceState dup = model::NewStructuralResourceState(type, std::nullopt, kNow);
  // A copy taken before the update gives the baseline for the fields that must stay as they were.
  model::ResourceState before = dup.Clone();
  UpdateResourceFromOriginal(dup, orig);
  EXPECT_TRUE(model::IsError(dup.Status()));
  EXPECT_TRUE(dup.LockedInputs());
  EXPECT_TRUE(dup.LockedOutputs());
  EXPECT_EQ(dup.CanonicalID(), before.CanonicalID());
  EXPECT_EQ(dup.NumberOfInputFields(), before.NumberOfInputFields());
}

}  // namespace
}  // namespace orvane::interfaces::lifecycle
