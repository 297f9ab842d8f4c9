/*
 * Checks how a field state and its keys are encoded, decoded, changed and printed. The tests build
 * a present state with NewEmptyFieldState, change it through the setters and compare bytes,
 * decoded copies or text with literal values, so a change of the stored form shows up here. Byte
 * offsets follow one layout: type, flags, creation time, TID and AID fill the first 42 bytes, the
 * optional references follow, and the record ends with the resolved value, the optional error and
 * the cache period. The last test scans stored records to check the key order.
 */
#include "platform/model/field_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/model/field_info.h"
#include "platform/model/state_test_support.h"
#include "platform/model/test_support.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;
using testing::ExpectFault;
using testing::Ms;

// Builds an identity that is zero except for its first and last bytes. The last byte tells
// identities apart; the first matters for a TID, where 0x02 gives a placeholder.
template <class T>
T Id(uint8_t first, uint8_t last) {
  typename T::Array a{};
  a[0] = first;
  a[15] = last;
  return T(a);
}

// A plain state takes 90 bytes: 2 for type and flags, 8 for the time, 64 for four identities, 8
// for the resolved value and 8 for the cache period. References and the error take room only when
// set, and then move what follows them.
TEST(FieldStateTest, RecordLayout) {
  FieldState plain = NewEmptyFieldState(FieldTypeInput, Ms(0x0102));
  Bytes b = Encode(plain);
  ASSERT_EQ(b.size(), 90u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(Bytes(b.begin() + 2, b.begin() + 10), (Bytes{0, 0, 0, 0, 0, 0, 1, 2}));

  FieldState out = NewEmptyFieldState(FieldTypeOutput, Ms(1));
  out.SetIsFinal(true);
  out.AssignResourceRef(ResourceID(5));
  Bytes o = Encode(out);
  ASSERT_EQ(o.size(), 98u);
  EXPECT_EQ(o[0], 0x02);
  // The ready bit 0x40 comes from SetIsFinal and 0x01 from the resource reference.
  EXPECT_EQ(o[1], 0x41);
  // After type, flags, time, TID and AID.
  EXPECT_EQ(Bytes(o.begin() + 42, o.begin() + 50), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));

  FieldState withErr = NewEmptyFieldState(FieldTypeOutput, Ms(1));
  withErr.SetError(ResourceID(0x0E))
      .SetResolvedValue(ResourceID(0x0D))
      .SetCachePeriod(std::chrono::seconds(2));
  withErr.AssignFieldRef(FieldID("ab", ResourceID(3)));
  Bytes e = Encode(withErr);
  // The error adds 8 bytes and the field reference 12: 8 for the resource, 2 for the name length
  // and 2 for the name.
  ASSERT_EQ(e.size(), 90u + 8 + 12);
  // Error bit 0x08 and field reference bit 0x02. A resolved value alone does not set the ready
  // bit.
  EXPECT_EQ(e[1], 0x0A);
  // Field reference after the AID; error between resolved value and cache.
  EXPECT_EQ(Bytes(e.begin() + 42, e.begin() + 54), (Bytes{0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 'a', 'b'}));
  // Counted from the end, because the field reference shifts the offsets. The period of 2 s is
  // stored as 2000 ms, which is 0x07D0.
  size_t tail = e.size() - 24;
  EXPECT_EQ(
      Bytes(e.begin() + tail, e.end()),
      (Bytes{0, 0, 0, 0, 0, 0, 0, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0x0E, 0, 0, 0, 0, 0, 0, 0x07, 0xD0}));
}

TEST(FieldStateTest, RoundTrips) {
  FieldState full = NewEmptyFieldState(FieldTypeOutput, Ms(77));
  full.SetTopologicalID(Id<TopologicalID>(0, 1)).SetTIDofAssigned(Id<TopologicalID>(1, 2));
  full.SetAlternativeID(Id<AlternativeID>(0, 3)).SetCanonicalID(true, Id<CanonicalID>(0, 4));
  full.AssignChildResourceRef(ResourceID(9));
  full.SetResolvedValue(ResourceID(9)).SetError(ResourceID(10)).SetIsFinal(true);
  full.SetCachePeriod(std::chrono::milliseconds(1500));
  FieldState fieldRef = NewEmptyFieldState(FieldTypeInput, Ms(5));
  fieldRef.AssignFieldRef(FieldID("x", ResourceID(12)));
  // One state decoded into again and again keeps nothing of the record before.
  FieldState reused;
  // The order matters for the reused state: after full come states with fewer parts set, so an
  // error or identity left over from an earlier decode would make Equals fail.
  for (const FieldState& s : {full, fieldRef, NewEmptyFieldState(FieldTypeService, Ms(1)), full}) {
    SCOPED_TRACE(s.String());
    FieldState got;
    ASSERT_FALSE(got.UnmarshalBinary(Encode(s)));
    EXPECT_TRUE(got.Equals(s));
    EXPECT_EQ(Encode(got), Encode(s));
    ASSERT_FALSE(reused.UnmarshalBinary(Encode(s)));
    EXPECT_TRUE(reused.Equals(s));
  }
  // Both reference bits: both parts are read, the resource first.
  Bytes both = Encode(fieldRef);
  // AssignFieldRef drops a resource reference, so a record with both is made by hand: 0x01 joins
  // the 0x02 already set, and the resource ID goes in at offset 42.
  both[1] |= 0x01;
  both.insert(both.begin() + 42, {0, 0, 0, 0, 0, 0, 0, 4});
  FieldState got;
  ASSERT_FALSE(got.UnmarshalBinary(both));
  EXPECT_EQ(got.AssignedResourceRef(), ResourceID(4));
  EXPECT_EQ(got.AssignedFieldRef(), FieldID("x", ResourceID(12)));
}

// Encoding cuts 1500 microseconds to 1 ms and does not round up, so the decoded state differs from
// its source. The text is made from the state in memory and still shows 1.5ms.
TEST(FieldStateTest, CachePeriodIsStoredInWholeMilliseconds) {
  FieldState s = NewEmptyFieldState(FieldTypeOutput, Ms(1));
  s.SetCachePeriod(std::chrono::microseconds(1500));
  FieldState got;
  ASSERT_FALSE(got.UnmarshalBinary(Encode(s)));
  EXPECT_EQ(got.CachePeriod(), std::chrono::milliseconds(1));
  EXPECT_EQ(s.String().substr(s.String().rfind('|')), "|cachePeriod=1.5ms");
}

TEST(FieldStateTest, TruncatedRecordsFail) {
  FieldState s = NewEmptyFieldState(FieldTypeOutput, Ms(1));
  s.AssignFieldRef(FieldID("name", ResourceID(3)));
  s.SetError(ResourceID(4));
  Bytes full = Encode(s);
  // The record has 112 bytes: 90, 8 for the error and 14 for the reference. Lengths 0 to 111 must
  // fail in both directions, with ErrSmallBuffer still found under the added context.
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    FieldState got;
    kxerr::Error err = got.UnmarshalBinary(Bytes(full.begin(), full.begin() + n));
    ASSERT_TRUE(err);
    EXPECT_TRUE(kxerr::Is(err, db::ErrSmallBuffer));
    EXPECT_TRUE(err.Text().starts_with("can't deserialize 'FieldState' type: "));
    Bytes small(n);
    db::MarshalResult r = s.MarshalTo(small);
    EXPECT_TRUE(kxerr::Is(r.err, db::ErrSmallBuffer));
    EXPECT_TRUE(r.err.Text().starts_with("can't serialize 'FieldState' type: "));
  }
  Bytes corrupt = full;
  // The length sits at 42 + 8 = 50, after the reference's resource ID. 0xFFFF claims 65535 name
  // bytes where far fewer remain, so decoding must fail and not read past the data.
  corrupt[50] = corrupt[51] = 0xFF;  // the reference's name length
  FieldState got;
  EXPECT_TRUE(got.UnmarshalBinary(corrupt));
  // A name that cannot be stored.
  FieldState longRef = NewEmptyFieldState(FieldTypeOutput, Ms(1));
  // One byte more than a 2-byte length can hold. The buffer gets 65536 bytes beyond Size(), so the
  // failure comes from the name and not from lack of room.
  longRef.AssignFieldRef(FieldID(std::string(65536, 'n'), ResourceID(1)));
  Bytes buf(longRef.Size() + 65536);
  db::MarshalResult r = longRef.MarshalTo(buf);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Text().starts_with("can't serialize 'FieldState' type: "));
  Bytes kbuf(70000);
  EXPECT_TRUE(FieldStateKey(FieldID(std::string(65536, 'n'), ResourceID(1))).MarshalTo(kbuf).err);
}

TEST(FieldStateTest, DeletionHidesValues) {
  FieldState s = NewEmptyFieldState(FieldTypeOutput, Ms(1));
  s.SetTopologicalID(Id<TopologicalID>(0, 1)).SetCanonicalID(false, Id<CanonicalID>(0, 2));
  s.SetResolvedValue(ResourceID(3)).SetError(ResourceID(4));
  s.AssignResourceRef(ResourceID(3));
  // This is 2000.5 ms, so it must come back cut to 2000 ms, and the second SetDeleted must change
  // nothing.
  db::Time fine(db::Time::Point(std::chrono::nanoseconds(2000500000)));
  s.SetDeleted(fine);
  s.SetDeleted(Ms(9000));
  EXPECT_EQ(s.Deleted(), Ms(2000));
  EXPECT_FALSE(s.TopologicalID().IsSet());
  EXPECT_FALSE(s.CanonicalID().IsSet());
  EXPECT_FALSE(s.ResolvedValue().IsSet());
  EXPECT_FALSE(s.Error().IsSet());
  // HasError reads the stored error, while Error() hides it after deletion. For the same reason a
  // deleted state with an error does not count as empty.
  EXPECT_TRUE(s.HasError());
  EXPECT_TRUE(s.IsSet());  // the error still counts
  EXPECT_FALSE(s.HasAssignedValue());
  EXPECT_EQ(s.ReferenceActive(), std::make_pair(Reference(), false));
  EXPECT_EQ(s.String().find("|Resolved="), std::string::npos);
  EXPECT_TRUE(HeldResources(s).empty());
}

TEST(FieldStateTest, Predicates) {
  FieldState absent;
  EXPECT_TRUE(absent.IsEmpty());
  EXPECT_TRUE(absent.IsDeleted());
  EXPECT_FALSE(absent.IsSet());
  EXPECT_EQ(absent.CachePeriod().count(), 0);
  EXPECT_FALSE(absent.ToFieldInfo(FieldID("a", ResourceID(1)), ResourceCoreFeatures()));

  FieldState onlyErr = NewEmptyFieldState(FieldTypeInput, Ms(1));
  onlyErr.SetError(ResourceID(4));
  EXPECT_FALSE(onlyErr.IsEmpty());

  FieldState withErr = NewEmptyFieldState(FieldTypeInput, Ms(1));
  withErr.AssignResourceRef(ResourceID(5));
  withErr.SetError(ResourceID(4));
  // An error makes the reference inactive but does not hide it. In the next state nothing is
  // assigned, so the resolved value stands in as an active reference.
  EXPECT_EQ(withErr.ReferenceActive(), std::make_pair(NewResourceReference(ResourceID(5)), false));
  FieldState resolved = NewEmptyFieldState(FieldTypeInput, Ms(1));
  resolved.SetResolvedValue(ResourceID(6));
  EXPECT_EQ(resolved.ReferenceActive(), std::make_pair(NewResourceReference(ResourceID(6)), true));

  FieldState toRes = NewEmptyFieldState(FieldTypeInput, Ms(1));
  toRes.AssignResourceRef(ResourceID(5));
  auto info = toRes.ToFieldInfo(FieldID("a", ResourceID(1)), StructuralCoreFeatures);
  ASSERT_TRUE(info);
  // A directly assigned resource is its own value, so the info calls it resolved without
  // SetResolvedValue. A field reference, as below, gives only the assigned status and no value.
  EXPECT_EQ(info->Value(), ResourceID(5));
  EXPECT_EQ(info->ValueStatus(), ValueStatusResolved);
  EXPECT_EQ(info->Features(), StructuralCoreFeatures);
  FieldState toField = NewEmptyFieldState(FieldTypeInput, Ms(1));
  toField.AssignFieldRef(FieldID("b", ResourceID(2)));
  info = toField.ToFieldInfo(FieldID("a", ResourceID(1)), StructuralCoreFeatures);
  EXPECT_EQ(info->Value(), ResourceID());
  EXPECT_EQ(info->ValueStatus(), ValueStatusAssigned);
  EXPECT_EQ(NewEmptyFieldState(FieldTypeInput, Ms(1)).ToFieldInfo({}, {})->ValueStatus(),
            ValueStatusEmpty);

  // Child marks and references move independently.
  FieldState c = NewEmptyFieldState(FieldTypeOutput, Ms(1));
  c.AssignChildResourceRef(ResourceID(7));
  // This replaces resource 7 but keeps the child mark, and so does ResetAssignedValue. Code that
  // drops a child reference has to clear the mark with a separate call.
  c.AssignFieldRef(FieldID("f", ResourceID(8)));
  EXPECT_FALSE(c.IsAssignedResource());
  EXPECT_TRUE(c.IsChildReference());
  c.ResetAssignedValue();
  EXPECT_TRUE(c.IsChildReference());
  c.ConvertToRegularReference();
  EXPECT_FALSE(c.IsChildReference());
  c.SetCachePeriod(std::chrono::seconds(1));
  // Reset clears the creation time too, hence the comparison with a state made from an unset time;
  // the state stays present.
  c.Reset();
  EXPECT_TRUE(c.Equals(NewEmptyFieldState(FieldTypeOutput, db::Time())));
}

TEST(FieldStateTest, IdentitySetters) {
  FieldState s = NewEmptyFieldState(FieldTypeOutput, Ms(1));
  ExpectFault([&] { s.SetAlternativeID(Id<AlternativeID>(0, 1)); },
              "attempt to set AID before TID");
  // A first byte of 0x02 makes this TID a placeholder: it is set, yet no AID may rest on it. The
  // same call passes once a TID starting with 0 replaces it.
  s.SetTopologicalID(Id<TopologicalID>(0x02, 1));
  ExpectFault([&] { s.SetAlternativeID(Id<AlternativeID>(0, 1)); },
              "attempt to set AID before TID");
  s.SetTopologicalID(Id<TopologicalID>(0, 1));
  s.SetAlternativeID(Id<AlternativeID>(0, 1));
  EXPECT_EQ(s.AlternativeID(), Id<AlternativeID>(0, 1));
  FieldState absent;
  ExpectFault([&] { absent.SetAlternativeID(Id<AlternativeID>(0, 1)); },
              "attempt to set AID before TID");

  FieldState r = NewEmptyFieldState(FieldTypeOutput, Ms(1));
  r.SetCanonicalID(true, Id<CanonicalID>(0, 1));
  EXPECT_TRUE(r.IsCIDRecovered());
  FieldState computed = NewEmptyFieldState(FieldTypeOutput, Ms(1));
  computed.SetCanonicalID(false, Id<CanonicalID>(0, 1));
  // A computed CID is already there, so the recovered one must not turn the mark on. On r the
  // order is reversed, and the computed CID clears the mark.
  computed.SetCanonicalID(true, Id<CanonicalID>(0, 2));
  EXPECT_FALSE(computed.IsCIDRecovered());
  r.SetCanonicalID(false, Id<CanonicalID>(0, 3));
  EXPECT_FALSE(r.IsCIDRecovered());
}

TEST(FieldStateTest, AssertStateRules) {
  auto make = [](FieldType t, const std::function<void(FieldState&)>& f) {
    FieldState s = NewEmptyFieldState(t, Ms(1));
    f(s);
    return s;
  };
  TopologicalID tid = Id<TopologicalID>(0, 1);
  struct Case {
    const char* name;
    FieldState s;
    bool dedup;
    // The expected fault text, with places for the field ID and then the state; empty means that
    // the state must pass.
    std::string format;
  };
  // AssertState stops at the first broken rule, so a case must not break an earlier one by
  // accident. The state of case 4 lacks an AID as well as a TID, and deduplication is off there to
  // keep the rule of case 3 from firing first. The last case is the state of case 3 without
  // deduplication, which passes.
  const Case cases[] = {
      {"1 child reference on an input",
       make(FieldTypeInput, [](auto& s) { s.AssignChildResourceRef(ResourceID(1)); }), true,
       "only outputs can reference to child values, id {}, state {}"},
      {"2 AID on a deleted input",
       make(FieldTypeInput,
            [&](auto& s) {
              // The TID must come before the AID and the deletion last, because SetAlternativeID
              // faults otherwise. The rule has to fire even though AlternativeID() hides the AID
              // of a deleted state.
              s.SetTopologicalID(tid).SetAlternativeID(Id<AlternativeID>(0, 1));
              s.SetDeleted(Ms(2));
            }),
       true, "AID must be set only for outputs, id {}, state {}"},
      {"3 CID before AID",
       make(FieldTypeOutput,
            [&](auto& s) { s.SetTopologicalID(tid).SetCanonicalID(false, Id<CanonicalID>(0, 1)); }),
       true, "for outputs AID must be set before CID become final, id {}, state {}"},
      {"4 CID without TID",
       make(FieldTypeOutput, [](auto& s) { s.SetCanonicalID(false, Id<CanonicalID>(0, 1)); }),
       false, "field with CID or AID must have TID, id {}, state {}"},
      {"5 TID of assigned on an input",
       make(FieldTypeInput, [&](auto& s) { s.SetTopologicalID(tid).SetTIDofAssigned(tid); }), true,
       "TID of assigned must be set only for outputs, id {}, state {}"},
      {"6 TID of assigned before TID",
       make(FieldTypeOutput, [&](auto& s) { s.SetTIDofAssigned(tid); }), true,
       "TID of assigned must be set only after regular field TID, id {}, state {}"},
      {"7 recovered CID on an input",
       make(FieldTypeInput,
            [&](auto& s) { s.SetTopologicalID(tid).SetCanonicalID(true, Id<CanonicalID>(0, 1)); }),
       true, "CID recovering is only available for outputs, id {}, state {}"},
      {"3 needs dedup",
       make(FieldTypeOutput,
            [&](auto& s) { s.SetTopologicalID(tid).SetCanonicalID(false, Id<CanonicalID>(0, 1)); }),
       false, ""},
  };
  FieldID id("f", ResourceID(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.format.empty()) {
      EXPECT_NO_THROW(c.s.AssertState(id, c.dedup));
      continue;
    }
    ExpectFault(
        [&] { c.s.AssertState(id, c.dedup); },
        fmt::format(fmt::runtime(c.format), kxfmt::Quote("NG:0x2/f"), kxfmt::Quote(c.s.String())));
  }
  EXPECT_NO_THROW(FieldState().AssertState(id, true));
}

TEST(FieldStateTest, TextForm) {
  FieldState s = NewEmptyFieldState(FieldTypeOutput, Ms(1));
  s.AssignFieldRef(FieldID("in", ResourceID(3)));
  s.SetResolvedValue(ResourceID(4))
      .SetError(ResourceID(5))
      .SetCachePeriod(std::chrono::seconds(90));
  // The resolved value and the error are printed only when set, as the next state shows, while the
  // cache period appears even at 0s.
  EXPECT_EQ(s.String(),
            "Output|TId=NotSet|AId=NotSet|AssFieldRef=NG:0x3/"
            "in|TIdOfAssigned=NotSet|CId=NotSet|Resolved=NG:0x4"
            "|error=NG:0x5|cachePeriod=1m30s");
  FieldState e = NewEmptyFieldState(FieldTypeInput, Ms(1));
  e.AssignResourceRef(ResourceID(6));
  EXPECT_EQ(e.String(),
            "Input|TId=NotSet|AId=NotSet|AssResRef=NG:0x6|TIdOfAssigned=NotSet|CId=NotSet|"
            "cachePeriod=0s");
  e.ResetAssignedValue();
  EXPECT_NE(e.String().find("|ValueNotAssigned|"), std::string::npos);
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Once a larger unit appears the lower ones are kept, so an hour is 1h0m0s. Hours are the
  // largest unit, so 25 hours do not become a day, and an extra 1 ms goes into the seconds as
  // 0.001s.
  const Case durations[] = {{std::chrono::hours(1), "1h0m0s"},
                            {std::chrono::milliseconds(1500), "1.5s"},
                            {std::chrono::nanoseconds(999), "999ns"},
                            {std::chrono::microseconds(2), "2\u00b5s"},
                            {-std::chrono::milliseconds(3), "-3ms"},
                            {std::chrono::hours(25) + std::chrono::milliseconds(1), "25h0m0.001s"}};
  for (const Case& c : durations) EXPECT_EQ(DurationText(c.d), c.want);
}

TEST(FieldStateTest, Keys) {
  FieldStateKey k(FieldID("ab", ResourceID(5)));
  // Table number, resource ID, name length and name, with numbers big-endian. The first 10 bytes
  // equal the prefix key below, which lets a prefix scan find the fields of one resource.
  EXPECT_EQ(Encode(k), (Bytes{0x11, 0x01, 0, 0, 0, 0, 0, 0, 0, 5, 0, 2, 'a', 'b'}));
  EXPECT_EQ(k.String(), "FieldStateKey|NG:0x5/ab");
  FieldStateKey got;
  ASSERT_FALSE(got.UnmarshalBinary(Encode(k)));
  EXPECT_EQ(got.FieldId(), k.FieldId());
  Bytes other = Encode(k);
  other[0] = 0x12;
  EXPECT_EQ(got.UnmarshalBinary(other).Text(),
            "can't deserialize 'FieldStateKey' type: wrong table '0x1201', expected '0x1101'");
  Bytes small(3);
  EXPECT_TRUE(kxerr::Is(k.MarshalTo(small).err, db::ErrSmallBuffer));
  FieldStateKeyPrefix p(ResourceID(5));
  EXPECT_EQ(Encode(p), (Bytes{0x11, 0x01, 0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(p.String(), "FieldStateKeyPrefix|NG:0x5");
  EXPECT_EQ(p.MarshalTo(small).err.Text(),
            "can't serialize 'FieldStatKeyPrefix' type: a buffer is too small");
}

using FieldStateStoreTest = db::rocksdrv::testing::DBTest;

// Keys compare by bytes and the length stands before the name, so a and b come ahead of aa, where
// plain text order would give a, aa, b. Names go in out of order to prove the sorting, and the
// field of resource 6 must stay out of the scan.
TEST_F(FieldStateStoreTest, FieldsOfAResourceScanByNameLengthFirst) {
  {
    auto tx = Tx();
    for (const char* name : {"b", "aa", "a"}) {
      ASSERT_FALSE(tx->SetValue(FieldStateKey(FieldID(name, ResourceID(5))),
                                NewEmptyFieldState(FieldTypeInput, Ms(1))));
    }
    ASSERT_FALSE(tx->SetValue(FieldStateKey(FieldID("a", ResourceID(6))),
                              NewEmptyFieldState(FieldTypeInput, Ms(1))));
    ASSERT_FALSE(tx->Commit());
  }
  auto tx = Tx(false);
  auto it = tx->PrefixIterator(FieldStateKeyPrefix(ResourceID(5)));
  std::vector<std::string> names;
  for (; it->Valid(); it->Next()) {
    FieldStateKey k;
    ASSERT_FALSE(k.UnmarshalBinary(it->KeyCopy()));
    FieldState s;
    ASSERT_FALSE(s.UnmarshalBinary(it->ValueCopy()));
    EXPECT_EQ(s.FieldType(), FieldTypeInput);
    names.push_back(k.FieldId().Name());
  }
  ASSERT_FALSE(it->Err());
  it->Close();
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "aa"}));
}

}  // namespace
}  // namespace orvane::model
