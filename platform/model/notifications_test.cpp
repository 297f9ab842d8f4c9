/*
 * Pins the stored bytes, texts and size limits of change summaries, notifications and filter
 * payloads, mostly against literal values. The round trips encode a value, decode it into another
 * object and compare the result by encoding again or through the accessors. A notification record
 * embeds a summary, so the summary layout worked out in the earlier cases also explains the
 * offsets used in the later ones. A kxerr::Error tests true when it holds a failure, so
 * EXPECT_FALSE on a decode or on Validate() expects success.
 */
#include "platform/model/notifications.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/model/state_test_support.h"
#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;
using testing::ExpectFault;
using testing::Ms;

// Leaves the first half of the change empty and fills the second. The info inside names field f of
// resource 1 whatever map key the change is stored under; value is what tells two changes apart.
FieldChange Change(uint64_t value) {
  return FieldChange{
      std::nullopt,
      NewFieldInfo(FieldID("f", ResourceID(1)), FieldTypeOutput, ResourceCoreFeatures(),
                   ResourceID(value), ValueStatusResolved, false, false, Ms(5), db::Time(),
                   ResourceID(), std::chrono::nanoseconds(0))};
}

TEST(ChangeSummaryTest, EventWordsUseTheirOwnBits) {
  struct Case {
    // A pointer to member lets one loop set each flag by name and pair it with its bit.
    bool ResourceEvents::*flag;
    uint32_t bit;
  };
  const Case bits[] = {
      {&ResourceEvents::ResourceCreated, 0x2},   {&ResourceEvents::ResourceDeleted, 0x4},
      {&ResourceEvents::ResourceReady, 0x10},    {&ResourceEvents::ResourceDuplicate, 0x20},
      {&ResourceEvents::ResourceError, 0x40},    {&ResourceEvents::InputsLocked, 0x100},
      {&ResourceEvents::OutputsLocked, 0x200},   {&ResourceEvents::FieldCreated, 0x800},
      {&ResourceEvents::FieldGotError, 0x40000}, {&ResourceEvents::InputSet, 0x1000},
      {&ResourceEvents::AllInputsSet, 0x2000},   {&ResourceEvents::OutputSet, 0x4000},
      {&ResourceEvents::AllOutputsSet, 0x8000},  {&ResourceEvents::GenericOTWSet, 0x10000},
      {&ResourceEvents::DynamicChanged, 0x20000}};
  for (const Case& c : bits) {
    // A fresh object per round has one flag set, so the comparison after decoding also catches a
    // bit that switches on a second flag.
    ResourceEvents e;
    e.*c.flag = true;
    EXPECT_EQ(ToResourceChangeWord(e), c.bit);
    EXPECT_EQ(FromResourceChangeWord(c.bit), e);
  }
  ResourceEvents two;
  two.ResourceCreated = two.DynamicChanged = true;
  EXPECT_EQ(ToResourceChangeWord(two), 0x20002u);
  // These five bits belong to no flag in the table above; decoding must drop them rather than fail
  // or set something.
  EXPECT_TRUE(FromResourceChangeWord(0x1 | 0x8 | 0x80 | 0x400 | 0x80000).IsEmpty());
}

TEST(ChangeSummaryTest, PredicatesAndText) {
  ResourceChangeSummary empty;
  empty.ResourceID = ResourceID(3);
  empty.ResourceType = ResourceType("t", "1");
  EXPECT_FALSE(empty.HasChanges());
  EXPECT_EQ(empty.FlagsString(), "");
  EXPECT_EQ(empty.String(), "ResourceID(ID(NG:0x3),Type(t:1)),Flags(),Fields([])");

  ResourceChangeSummary fieldsOnly = empty;
  fieldsOnly.FieldChanges =
      ResourceChangeSummary::FieldChangesMap{{FieldID("f", ResourceID(3)), Change(1)}};
  EXPECT_TRUE(fieldsOnly.HasFieldChanges());
  EXPECT_TRUE(fieldsOnly.HasOnlyFieldChanges());

  // Each of the two flags is tried alone: the first is cleared before the second is set, or it
  // would satisfy the second check by itself.
  ResourceChangeSummary allInputs = empty;
  allInputs.AllInputsSet = true;
  EXPECT_TRUE(allInputs.HasStateChanges());
  EXPECT_FALSE(allInputs.HasFieldChanges());
  allInputs.AllInputsSet = false;
  allInputs.AllOutputsSet = true;
  EXPECT_TRUE(allInputs.HasStateChanges());

  ResourceChangeSummary flags = empty;
  // The text order is not the bit order: FldGotErr (0x40000) is printed before DynChanged
  // (0x20000).
  flags.ResourceCreated = flags.FieldGotError = flags.DynamicChanged = true;
  EXPECT_EQ(flags.FlagsString(), "ResCreated,FldGotErr,DynChanged");
  EXPECT_FALSE(flags.HasOnlyFieldChanges());

  ResourceChangeSummary many = empty;
  // FieldChanges is an optional map, so it must be created before it is dereferenced.
  many.FieldChanges.emplace();
  // Starting at 10 keeps every name at two digits, so text order equals numeric order. Of f10 to
  // f21 the text lists ten, up to f19, and counts the other 2.
  for (int i = 0; i < 12; ++i)
    (*many.FieldChanges)[FieldID("f" + std::to_string(i + 10), ResourceID(3))] = Change(1);
  std::string text = many.String();
  EXPECT_TRUE(text.ends_with(",NG:0x3/f19,...(2 more)])")) << text;
  EXPECT_NE(text.find("Fields([NG:0x3/f10,NG:0x3/f11,"), std::string::npos);
}

TEST(ChangeSummaryTest, StoredForm) {
  ResourceChangeSummary s;
  s.ResourceID = ResourceID(3);
  s.ResourceType = ResourceType("t", "v");
  s.FieldGotError = true;
  Bytes b = Encode(s);
  // Eight bytes of resource ID, big-endian; type name and version, each behind a one-byte length;
  // the event word 0x00040000 for FieldGotError; a four-byte pair count of 0. That makes 8 + 4 + 4
  // + 4 = 20.
  EXPECT_EQ(b, (Bytes{0, 0, 0, 0, 0, 0, 0, 3, 1, 't', 1, 'v', 0, 4, 0, 0, 0, 0, 0, 0}));
  s.FieldChanges = ResourceChangeSummary::FieldChangesMap{
      {FieldID("a", ResourceID(3)), Change(7)}, {FieldID("b", ResourceID(3)), FieldChange{}}};
  b = Encode(s);
  // Each key takes 8 bytes of resource ID, 2 of name length and 1 of name, hence 11. A change with
  // both halves empty is a single byte.
  EXPECT_EQ(b.size(), 20u + (11 + Change(7).Size()) + (11 + 1));
  ResourceChangeSummary back;
  ASSERT_FALSE(back.UnmarshalBinary(b));
  EXPECT_EQ(Encode(back), b);
  EXPECT_EQ(back.FieldChanges->size(), 2u);
  EXPECT_TRUE(back.FieldGotError);
  EXPECT_EQ(back.Size(), b.size());
  // A pair count far beyond the record fails at the first pair, reading
  // nothing past the end.
  Bytes huge = Encode(ResourceChangeSummary{});
  // With an empty type the summary takes 8 + 2 + 4 + 4 = 18 bytes, so the pair count sits in bytes
  // 14 to 17.
  for (size_t i = 14; i < 18; ++i) huge[i] = 0xFF;
  // One whole pair: resource 1, name length 1, the name x, and the single byte of an empty change.
  huge.insert(huge.end(), {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 'x', 0});
  kxerr::Error err = back.UnmarshalBinary(huge);
  EXPECT_TRUE(kxerr::Is(err, db::ErrSmallBuffer));
  EXPECT_TRUE(err.Text().starts_with("can't deserialize 'ResourceChangeSummary' type: "))
      << err.Text();
  Bytes small(5);
  EXPECT_TRUE(
      s.MarshalTo(small).err.Text().starts_with("can't serialize 'ResourceChangeSummary' type: "));
}

TEST(NotificationTest, StoredFormAndTexts) {
  auto summary = std::make_shared<ResourceChangeSummary>();
  summary->ResourceID = ResourceID(3);
  summary->ResourceType = ResourceType("t", "v");
  Notification n =
      NewNotification(NotificationID(SubscriptionID(9), 2), summary, false,
                      NotificationFilterName(""), NotificationFilterID(ResourceID(4)), false);
  Bytes b = Encode(n);
  // 1 byte of flags, 16 of notification ID, 20 of summary without field changes and 21 of tail.
  ASSERT_EQ(b.size(), 58u);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(Bytes(b.begin() + 1, b.begin() + 17),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 2}));
  // The tail opens with the zero length of the empty filter name, then the filter ID 4 in eight
  // bytes; the last twelve bytes are zero here.
  EXPECT_EQ(Bytes(b.end() - 21, b.end()),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  Notification blocking =
      NewNotification(NotificationID(SubscriptionID(9), 3), summary, true,
                      NotificationFilterName("flt"), NotificationFilterID(ResourceID(4)), true);
  EXPECT_FALSE(blocking.HasSystemEvent());
  blocking.BindToSystemEvent(TxEventId{0x1A, 1});
  EXPECT_TRUE(blocking.HasSystemEvent());
  // A second, different event must raise a fault. The decoded copy below still carries 0x1A, so
  // the refused call left the first binding in place.
  ExpectFault(
      [&] {
        blocking.BindToSystemEvent(TxEventId{0x1B, 0});
      },
      "can't bind notification to several system events");
  Notification back;
  ASSERT_FALSE(back.UnmarshalBinary(Encode(blocking)));
  EXPECT_TRUE(back.IsBlocking());
  EXPECT_TRUE(back.NeedsPayload());
  // Asking for a payload and having one are separate: the flag survives the record while no
  // payload was ever set.
  EXPECT_FALSE(back.Payload());
  EXPECT_EQ(back.SystemEventID(), (TxEventId{0x1A, 1}));
  EXPECT_EQ(back.FilterName().String(), "flt");
  EXPECT_EQ(back.ID(), NotificationID(SubscriptionID(9), 3));
  EXPECT_EQ(Encode(back), Encode(blocking));
  EXPECT_EQ(blocking.String(),
            "Notification(ID:S:0x9,Ev:0x3,Name:flt,Change(ResourceID(ID(NG:0x3),Type(t:v)),Flags(),"
            "Fields([])),"
            "FilterMatched:NG:0x4,Blocking,WithPayload,SpanInfo=)");
  EXPECT_TRUE(blocking.TxSpanInfo().Carrier.empty());

  // One byte short is enough to refuse the record, and the result must then report 0 bytes
  // written.
  Bytes small(n.Size() - 1);
  db::MarshalResult r = n.MarshalTo(small);
  EXPECT_EQ(r.err.Text(), "can't serialize 'Notification' type: a buffer is too small");
  EXPECT_EQ(r.n, 0u);
  Bytes stored = Encode(n);
  // The cuts fall before the flags, after them, after the ID, inside the filter ID (bytes 38 to
  // 45) and one byte before the end.
  for (size_t cut : {0, 1, 17, 40, 57}) {
    Notification t;
    kxerr::Error err = t.UnmarshalBinary(Bytes(stored.begin(), stored.begin() + cut));
    EXPECT_TRUE(kxerr::Is(err, db::ErrSmallBuffer)) << cut;
    EXPECT_TRUE(err.Text().starts_with("can't deserialize 'Notification' type: ")) << err.Text();
  }
  // Decoded alone, the flags give the bare codec error; the 'Notification' prefix appears when the
  // whole record is decoded.
  notificationFlags f;
  EXPECT_EQ(f.UnmarshalBinary(Bytes{}).Text(),
            "can't deserialize 'UInt8' type: a buffer is too small");
}

// A cache period under a millisecond is announced by its flag but stored as
// 0 ms: what follows the info must still be read from the right place.
TEST(NotificationTest, SubMillisecondCachePeriodsKeepTheRecordAligned) {
  auto summary = std::make_shared<ResourceChangeSummary>();
  summary->ResourceType = ResourceType("t", "v");
  FieldInfo info =
      NewFieldInfo(FieldID("f", ResourceID(1)), FieldTypeOutput, ResourceCoreFeatures(),
                   ResourceID(2), ValueStatusResolved, false, false, Ms(5), db::Time(),
                   ResourceID(), std::chrono::microseconds(500));
  // The info with the short period fills both halves of f, so a misread length would shift g and
  // the filter fields behind the summary.
  summary->FieldChanges =
      ResourceChangeSummary::FieldChangesMap{{FieldID("f", ResourceID(1)), FieldChange{info, info}},
                                             {FieldID("g", ResourceID(1)), Change(3)}};
  Notification n =
      NewNotification(NotificationID(SubscriptionID(9), 2), summary, false,
                      NotificationFilterName("flt"), NotificationFilterID(ResourceID(4)), false);
  Notification back;
  ASSERT_FALSE(back.UnmarshalBinary(Encode(n)));
  EXPECT_EQ(back.FilterName().String(), "flt");
  EXPECT_EQ(back.FilterID().ResourceID(), ResourceID(4));
  ASSERT_EQ(back.Summary()->FieldChanges->size(), 2u);
  // g is compared whole. The same check would not suit f, whose 500 microseconds are stored as 0
  // ms.
  EXPECT_EQ(back.Summary()->FieldChanges->at(FieldID("g", ResourceID(1))), Change(3));
}

TEST(FilterPayloadTest, Limits) {
  auto many = [](int keys) {
    FilterPayload p;
    for (int i = 0; i < keys; ++i) p.Set("k" + std::to_string(i), {1});
    return p;
  };
  EXPECT_FALSE(FilterPayload().Validate());
  // The key count is stored in one byte, so 255 keys is the most a payload can hold.
  EXPECT_FALSE(many(255).Validate());
  EXPECT_EQ(many(256).Validate().Text(), "invalid filter payload: map has too many keys");
  FilterPayload key;
  key.Set(std::string(255, 'k'), {});
  EXPECT_FALSE(key.Validate());
  key.Set(std::string(256, 'k'), {});
  EXPECT_EQ(key.Validate().Text(), "wrong payload key: string is too long");
  FilterPayload value;
  // The value's own limit is reported here, although 65536 bytes also break the limit on the
  // total.
  value.Set("v", db::Bytes(65536));
  EXPECT_EQ(value.Validate().Text(), "wrong payload value: slice is too long");
  FilterPayload exact;
  // Keys count towards the data size but length prefixes do not: 65533 + 1 for a + 1 for b =
  // 65535, the exact limit. Setting b again replaces its value and adds the one byte too many.
  exact.Set("a", db::Bytes(65533));
  exact.Set("b", {});
  EXPECT_EQ(exact.DataSize(), 65535u);
  EXPECT_FALSE(exact.Validate());
  exact.Set("b", {1});
  EXPECT_EQ(exact.DataSize(), 65536u);
  EXPECT_EQ(exact.Validate().Text(), "payload data size is limited to '65535' bytes");
  // The buffer has the full Size(), so the refusal comes from the limit and not from lack of room.
  Bytes buf(exact.Size());
  EXPECT_TRUE(
      exact.MarshalTo(buf).err.Text().starts_with("can't serialize 'FilterPayload' type: "));

  FilterPayload p;
  p.Set("ab", {7, 8});
  EXPECT_TRUE(p.Exists("ab"));
  EXPECT_EQ(p.Get("ab"), (db::Bytes{7, 8}));
  // A missing key reads as an empty value, so only Exists() tells it from a key stored with no
  // bytes.
  EXPECT_TRUE(p.Get("zz").empty());
  // Key count, one-byte key length, key, two-byte value length, value.
  EXPECT_EQ(Encode(p), (Bytes{1, 2, 'a', 'b', 0, 2, 7, 8}));
  p.Del("ab");
  EXPECT_FALSE(p.Exists("ab"));
  EXPECT_EQ(Encode(FilterPayload()), Bytes{0});
}

}  // namespace
}  // namespace orvane::model
