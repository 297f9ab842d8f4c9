/*
 * Pins the byte layouts, text forms and error behaviour of the schema0 records, using literal
 * bytes and strings as well as their schema1 and model counterparts. Most tests encode through one
 * shared helper, which also checks the announced size, then compare the bytes or decode them into
 * a default-constructed object. A failure means that a change altered how records are written,
 * read or printed. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "platform/migrations/schema0/events.h"
#include "platform/migrations/schema0/keys.h"
#include "platform/migrations/schema0/kinds.h"
#include "platform/migrations/schema0/notification.h"
#include "platform/migrations/schema0/txinfo.h"
#include "platform/migrations/schema1/txinfo.h"
#include "platform/model/field_state.h"
#include "platform/model/ids.h"
#include "platform/model/indexes.h"
#include "platform/model/resource_state.h"
#include "platform/model/kinds.h"

namespace orvane::migrations::schema0 {
namespace {

// Allocates exactly Size() bytes and requires MarshalTo to report the same number, so every record
// encoded here also has its Size() checked. Both checks are non-fatal: after a failure the buffer
// is still returned and the calling test goes on with it.
template <class T>
db::Bytes EncodeRecord(const T& v) {
  db::Bytes b(v.Size());
  db::MarshalResult r = v.MarshalTo(b);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, b.size());
  return b;
}

// Numbers outside 1 to 3 are not rejected; they print with their value, so 4 gives
// "ValueStatus(4)".
TEST(FrozenModelTest, ValueStatusCountsFromOne) {
  struct Case {
    uint16_t v;
    std::string text;
  } cases[] = {{1, "Empty"}, {2, "Assigned"}, {3, "Resolved"}, {0, "ValueStatus(0)"}, {4, "ValueStatus(4)"}};
  for (const Case& c : cases) EXPECT_EQ(ValueStatus(c.v).String(), c.text);
  // An absent status maps to 1, which is Empty, and not to 0, which has no name.
  EXPECT_EQ(ValueStatusOf(std::nullopt), ValueStatus(1));

  // The status is set but no value is, so the text must show NotSet next to the Assigned status.
  FieldInfo fi;
  fi.fieldID = FieldID("in", ResourceID(0x1F));
  fi.fieldType = FieldType(1);
  fi.valueStatus = ValueStatusAssigned;
  EXPECT_EQ(fi.String(),
            "FieldInfo:id=NG:0x1F/in,type=Input,value=NotSet(status=\"Assigned\"),isChild=false,isFinal=false,"
            "error=NotSet");
}

TEST(FrozenModelTest, TransactionRecordLayouts) {
  // The key is the table number in two big-endian bytes, then the id in eight: 0xE101 and 0x10
  // give E1 01, seven zero bytes and 10.
  EXPECT_EQ(EncodeRecord(TxInfoKey(0x10)), (db::Bytes{0xE1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x10}));
  EXPECT_EQ(EncodeRecord(schema1::TxInfoKey(0x10)),
            (db::Bytes{0xE1, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x10}));
  EXPECT_EQ(TxInfoKey(26).String(), "TxInfoKey|0x1A");

  // Eighteen bytes: a two-byte count of 1, the eight-byte id 0x10, the four-byte number 2, then
  // two-byte zero counts for Events and FieldsAffected.
  TxInfo info;
  info.Handled.push_back({0x10, 2});
  EXPECT_EQ(EncodeRecord(info),
            (db::Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 2, 0, 0, 0, 0}));
  // The same content with four-byte counts takes 4 + 12 + 4 + 4 = 24 bytes, against 2 + 12 + 2 + 2
  // = 18 above.
  schema1::TxInfo info1;
  info1.Handled = info.Handled;
  EXPECT_EQ(EncodeRecord(info1).size(), 24u);

  // A wrong table is refused by the key decoder.
  TxInfoKey k;
  EXPECT_NE(k.UnmarshalBinary(EncodeRecord(schema1::TxInfoKey(1))).Text().find("wrong table '0xE102', expected '0xE101'"),
            std::string::npos);
}

TEST(FrozenModelTest, EventEnvelopesRoundTripAndCompare) {
  CanonicalID::Array cid{};
  cid[3] = 7;
  TopologicalID::Array tid{};
  tid[0] = 1;
  auto ref = std::make_shared<SystemEventRemoveResourceRef>();
  ref->Source = ResourceID(0x1F);
  ref->Target = ResourceID(0x20);
  ref->Count = 1;
  auto tidRef = std::make_shared<SystemEventRemoveTopologicalIdRef>();
  tidRef->TopologicalId = TopologicalID(tid);
  tidRef->Count = 2;
  auto wait = std::make_shared<SystemEventWaitForNotification>();
  wait->ResourceID = ResourceID(4);
  wait->NotificationID = NotificationID(SubscriptionID(0x1F), 3);
  wait->Events.ResourceDeleted = true;
  wait->Events.DynamicChanged = true;
  // One event of each class, all unequal to one another. The inner loop below depends on that, so
  // a new entry needs a class or values of its own.
  std::vector<std::shared_ptr<SystemEvent>> events = {
      std::make_shared<SystemEventResourceStateChanged>(ResourceID(1)),
      std::make_shared<SystemEventFieldStateChanged>(FieldID("a", ResourceID(2))),
      ref,
      tidRef,
      std::make_shared<SystemEventDeleteResource>(ResourceID(5)),
      wait,
      std::make_shared<SystemEventCIDNotify>(CanonicalID(cid), ResourceID(6)),
      std::make_shared<SystemEventUpdateSingleDuplicate>(ResourceID(7)),
      std::make_shared<SystemEventUpdateAllDuplicates>(ResourceID(8)),
      std::make_shared<SystemEventSendResourceReady>(ResourceID(9)),
      std::make_shared<SystemEventRecoverOutput>(FieldID("out", ResourceID(10))),
      std::make_shared<SystemEventClearNotResolvedFields>(ResourceID(11)),
  };
  for (const auto& e : events) {
    SCOPED_TRACE(e->String());
    SystemEventInfo info{e, 0x1A};
    db::Bytes b = EncodeRecord(info);
    // Eight bytes precede the kind, which puts it at index 8; the hand-written record in the next
    // test uses the same offset.
    EXPECT_EQ(b[8], static_cast<uint8_t>(e->Type()));
    SystemEventInfo back;
    // Has to be fatal, because back.Event is dereferenced below and may not be set when decoding
    // fails.
    ASSERT_FALSE(back.UnmarshalBinary(b));
    EXPECT_EQ(back.Size(), b.size());
    EXPECT_EQ(back.CreatedBy, 0x1Au);
    EXPECT_TRUE(e->IsEqual(*back.Event));
    EXPECT_EQ(back.Event->String(), e->String());
    for (const auto& other : events) {
      // Skips the event itself by pointer, so IsEqual is tried in both directions for every pair
      // of distinct events.
      if (other != e) {
        EXPECT_FALSE(e->IsEqual(*other));
      }
    }
  }
  EXPECT_EQ(ref->String(), "RemoveResourceRef|NG:0x1F->NG:0x20[BlockSendResourceReady:all]");
  EXPECT_EQ(wait->String(),
            "WaitForNotification:Resource(NG:0x4),Notification(S:0x1F,Ev:0x3)"
            "[NotificationHandled:NG:0x4,BlockDeleteResource:NG:0x4,BlockRemoveResourceRef:NG:0x4]");
}

// An unknown kind raises kxerr::Fault out of UnmarshalBinary instead of returning an error, so
// checking the returned value is not enough to notice it. The message quotes the byte as a
// character: 7 prints as \a, 65 as A, and 0xE9 as the two UTF-8 bytes C3 A9.
TEST(FrozenModelTest, BodilessKindStopsTheProcess) {
  struct Case {
    uint8_t kind;
    std::string text;
  } cases[] = {{0, "unknown event type: '\\x00'"}, {7, "unknown event type: '\\a'"},
               {18, "unknown event type: '\\x12'"}, {65, "unknown event type: 'A'"},
               {0x80, "unknown event type: '\\u0080'"}, {0xE9, "unknown event type: '\xC3\xA9'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    db::Bytes b = {0, 0, 0, 0, 0, 0, 0, 1, c.kind, 0, 0, 0, 0, 0, 0, 0, 0};
    SystemEventInfo info;
    try {
      (void)info.UnmarshalBinary(b);
      ADD_FAILURE() << "no stop";
    } catch (const kxerr::Fault& f) {
      EXPECT_EQ(std::string(f.what()), c.text);
    }
  }
}

TEST(FrozenModelTest, NotificationRecordRoundTrips) {
  Notification n;
  n.ID = NotificationID(SubscriptionID(0x1F), 3);
  n.matchedFilterName = "";
  n.change.ResourceType = ResourceType("t", "1");
  // Measured before a field change is added, so 58 bytes is the size with an empty change list.
  EXPECT_EQ(EncodeRecord(n).size(), 58u);

  FieldInfo fi;
  fi.fieldID = FieldID("x", ResourceID(2));
  fi.valueStatus = ValueStatusResolved;
  fi.error = ResourceID(9);
  fi.cachePeriod = std::chrono::milliseconds(1500);
  fi.createdTime = db::Time::FromUnixMilli(77);
  // The first side is absent and the second is set, so both states of the optional FieldInfo go
  // through the codec.
  n.change.FieldChanges.push_back({fi.fieldID, FieldChange{std::nullopt, fi}});
  n.change.Events.FieldGotError = true;
  db::Bytes b = EncodeRecord(n);
  Notification back;
  ASSERT_FALSE(back.UnmarshalBinary(b));
  EXPECT_EQ(back, n);
  // Encoding the decoded copy again must give identical bytes, which also catches a difference
  // that operator== might not look at.
  EXPECT_EQ(EncodeRecord(back), b);
}

TEST(FrozenModelTest, FeatureSetsMatchTheCurrentOnesButNotTheirError) {
  const std::pair<ResourceCoreFeatures, model::ResourceCoreFeatures> sets[] = {
      {StructuralCoreFeatures, model::StructuralCoreFeatures}, {ValueCoreFeatures, model::ValueCoreFeatures},
      {RootCoreFeatures, model::RootCoreFeatures},             {EphemeralCoreFeatures, model::EphemeralCoreFeatures},
      {ServiceCoreFeatures, model::ServiceCoreFeatures},       {SingletonCoreFeatures, model::SingletonCoreFeatures},
  };
  for (const auto& [frozen, current] : sets) {
    EXPECT_EQ(frozen.Bits(), current.Bits());
    EXPECT_EQ(frozen.ToResourceKind().Value(), current.ToResourceKind().Value());
    EXPECT_FALSE(frozen.Validate());
  }
  // Both errors read the same but differ in identity: kxerr::Is matches the schema0 sentinel and
  // not the model one, so code that handles schema0 errors must test for the schema0 sentinel.
  kxerr::Error err = ResourceCoreFeatures(0x08).Validate();
  EXPECT_EQ(err.Text(), model::ResourceCoreFeatures(0x08).Validate().Text());
  EXPECT_TRUE(kxerr::Is(err, ErrWrongResourceFeatureFlags));
  EXPECT_FALSE(kxerr::Is(err, model::ErrWrongResourceFeatureFlags));
}

TEST(FrozenModelTest, IdentifiersEncodeLikeTheCurrentOnes) {
  // The id has its highest and lowest bits set, so losing either end of the 64-bit value shows up
  // in the bytes.
  FieldID frozen("name", ResourceID(0x800000000000001FULL));
  model::FieldID current("name", model::ResourceID(0x800000000000001FULL));
  db::Bytes fb = EncodeRecord(frozen);
  auto cb = db::MarshalField(current);
  ASSERT_TRUE(cb.has_value());
  EXPECT_EQ(fb, *cb);
  EXPECT_EQ(frozen.String(), current.String());
  FieldID back;
  ASSERT_FALSE(back.UnmarshalBinary(fb));
  EXPECT_EQ(back, frozen);

  struct Case {
    std::string name;
    db::Bytes frozen;
    kx::Result<db::Bytes> current;
  };
  ResourceID a(3), b(0x4000000000000009ULL);
  model::ResourceID ca(3), cbID(0x4000000000000009ULL);
  Case cases[] = {
      {"resource state key", EncodeRecord(ResourceStateKey(a)), db::MarshalField(model::ResourceStateKey(ca))},
      {"field state key", EncodeRecord(FieldStateKey(frozen)), db::MarshalField(model::FieldStateKey(current))},
      {"ref counter", EncodeRecord(ResourceRefCounter(b)), db::MarshalField(model::ResourceRefCounter(cbID))},
      {"pair counter", EncodeRecord(ResourceRefCounterByResource(a, b)),
       db::MarshalField(model::ResourceRefCounterByResource(ca, cbID))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.current.has_value());
    EXPECT_EQ(c.frozen, *c.current);
  }
  // Equal bytes do not show which id is which after decoding. Since a and b differ, a decoder that
  // swaps Source and Target fails here.
  ResourceRefCounterByResource pair;
  ASSERT_FALSE(pair.UnmarshalBinary(EncodeRecord(ResourceRefCounterByResource(a, b))));
  EXPECT_EQ(pair.Source, a);
  EXPECT_EQ(pair.Target, b);
}

}  // namespace
}  // namespace orvane::migrations::schema0
