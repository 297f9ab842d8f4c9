/*
 * Pins down the stored bytes, the text and JSON forms and the failure behaviour of the transaction
 * record and its key. Most tests start from OneHandledOneFired, whose 41 bytes are written out in
 * full in StoredForm and then cut or altered elsewhere to provoke errors. The last test sends the
 * same record through a real store.
 */
#include "platform/model/tx_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;

// One handled event takes 4 + 12 bytes, one fired event 4 + 17, and the present but empty map 4:
// 41 in total. Other tests depend on these sizes and offsets, so changing the fixture means
// changing them too.
TxInfo OneHandledOneFired() {
  TxInfo t;
  t.Handled = std::vector<TxEventId>{{5, 2}};
  t.Events = std::vector<SystemEventInfo>{
      {std::make_shared<SystemEventResourceStateChanged>(ResourceID(7)), 0x1A}};
  t.FieldsAffected.emplace();
  return t;
}

TEST(TxInfoTest, StoredForm) {
  TxInfo empty;
  // Three absent parts are three counts of 0, 4 bytes apiece.
  EXPECT_EQ(Encode(empty), Bytes(12, 0));
  Bytes b = Encode(OneHandledOneFired());
  Bytes want = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5,    0, 0, 0, 2,  // handled
                0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x1A, 1,           // events: CreatedBy, kind
                0, 0, 0, 0, 0, 0, 0, 7,                             // the resource
                0, 0, 0, 0};                                        // no affected fields
  ASSERT_EQ(b.size(), 41u);
  EXPECT_EQ(b, want);

  TxInfo withFields = OneHandledOneFired();
  (*withFields.FieldsAffected)[ResourceID(9)] = {FieldID("ab", ResourceID(9))};
  Bytes f = Encode(withFields);
  // The added entry is an 8-byte resource ID, a 4-byte field count and one field ID of 12 bytes: 8
  // for its resource, 2 for the name length and 2 for "ab".
  EXPECT_EQ(f.size(), 41u + 8 + 4 + 12);
  TxInfo back;
  ASSERT_FALSE(back.UnmarshalBinary(f));
  ASSERT_TRUE(back.FieldsAffected && back.Handled && back.Events);
  EXPECT_EQ(back.FieldsAffected->at(ResourceID(9)),
            (std::vector<FieldID>{FieldID("ab", ResourceID(9))}));
  EXPECT_EQ(*back.Handled, *withFields.Handled);
  // Encoding the decoded record again also covers the events, which are not compared directly
  // above.
  EXPECT_EQ(Encode(back), f);
}

TEST(TxInfoTest, ZeroCountsDecodeAbsent) {
  // Starting from a filled record shows that a successful decode clears old content instead of
  // merging with it.
  TxInfo back = OneHandledOneFired();
  ASSERT_FALSE(back.UnmarshalBinary(Bytes(12, 0)));
  EXPECT_FALSE(back.Handled);
  EXPECT_FALSE(back.Events);
  EXPECT_FALSE(back.FieldsAffected);
  EXPECT_EQ(back.MarshalJSON(), R"({"FieldsAffected":null,"Handled":null,"Events":null})");
  // The engine's empty map is present.
  EXPECT_EQ(OneHandledOneFired().MarshalJSON(),
            R"({"FieldsAffected":{},"Handled":[{"TxId":5,"EventIndex":2}],"Events":[{"EventType":)"
            R"("ResourceStateChanged","Event":{"ResourceID":7},"CreatedBy":"0x1A"}]})");
}

TEST(TxInfoTest, RepeatedEntriesAndJSONOfFields) {
  // No handled events, no fired events, and a map that announces three entries.
  Bytes b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
  // Appends one map entry holding a single field, or a field count of 0 when name is empty. The
  // resource ID and the name length are written as one byte, so both must stay below 256.
  auto entry = [&](uint64_t rid, const std::string& name) {
    Bytes e = {0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(rid)};
    if (name.empty()) {
      e.insert(e.end(), {0, 0, 0, 0});
    } else {
      e.insert(e.end(), {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(rid), 0,
                         static_cast<uint8_t>(name.size())});
      e.insert(e.end(), name.begin(), name.end());
    }
    b.insert(b.end(), e.begin(), e.end());
  };
  entry(10, "first");
  entry(10, "second");
  entry(9, "");
  TxInfo t;
  ASSERT_FALSE(t.UnmarshalBinary(b));
  ASSERT_TRUE(t.FieldsAffected);
  // Three stored entries give two resources, because the second entry for 10 replaced the first.
  EXPECT_EQ(t.FieldsAffected->size(), 2u);
  EXPECT_EQ(t.FieldsAffected->at(ResourceID(10)),
            (std::vector<FieldID>{FieldID("second", ResourceID(10))}));
  // "10" precedes "9" since the keys sort as text, and the zero field count of resource 9 shows as
  // null.
  EXPECT_EQ(t.MarshalJSON(),
            R"({"FieldsAffected":{"10":[{}],"9":null},"Handled":null,"Events":null})");
}

TEST(TxInfoTest, FailuresLeaveTheRecordAsItWas) {
  const TxInfo filled = OneHandledOneFired();
  Bytes good = Encode(filled);
  struct Case {
    const char* name;
    Bytes data;
    std::string prefix;
  };
  // 8 bytes follow the count, too few for even one 12-byte event ID.
  Bytes hugeHandled = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1};
  // The bytes end after CreatedBy and the kind, before the event's body.
  Bytes hugeEvents = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  // The first entry has its resource ID but no field count.
  Bytes hugeFields = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1};
  // A valid entry count of 1, whose inner field count then has no bytes behind it.
  Bytes hugeFieldList = {0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    1,
                         0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes badKind = good;
  // Skips the handled part (16), the event count (4) and CreatedBy (8) to land on the kind byte at
  // offset 28.
  badKind[16 + 4 + 8] = 9;
  const Case cases[] = {
      {"handled count beyond the record", hugeHandled,
       "can't deserialize 'TxInfo' type: can't deserialize '[]TxEventId' type (Handled field): "},
      {"event count beyond the record", hugeEvents,
       "can't deserialize 'TxInfo' type: can't deserialize '[]SystemEvent' type (Events field): "},
      {"entry count beyond the record", hugeFields,
       "can't deserialize 'TxInfo' type: can't deserialize 'map[ResourceID][]FieldID' type "
       "(FieldsAffected field): "},
      {"field count beyond the record", hugeFieldList,
       "can't deserialize 'TxInfo' type: can't deserialize 'map[ResourceID][]FieldID' type "
       "(FieldsAffected field): "},
      {"no events part", Bytes(good.begin(), good.begin() + 16),
       "can't deserialize 'TxInfo' type: can't deserialize '[]SystemEvent' type (Events field): "},
      {"a kind without a body", badKind,
       "can't deserialize 'TxInfo' type: can't deserialize '[]SystemEvent' type (Events field): "
       "can't deserialize 'SystemEvent' type: unknown event type: \"EventType(9)\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh filled copy for each case, so that a partial overwrite would show up in the
    // comparison of the encodings below.
    TxInfo t = filled;
    kxerr::Error err = t.UnmarshalBinary(c.data);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.prefix)) << err.Text();
    EXPECT_EQ(Encode(t), good);
  }
  TxInfo t;
  // The underlying errors must stay recognisable through the layers of context wrapped around
  // them.
  EXPECT_TRUE(kxerr::Is(t.UnmarshalBinary(badKind), ErrUnknownEventType));
  EXPECT_TRUE(kxerr::Is(t.UnmarshalBinary(hugeEvents), db::ErrSmallBuffer));
}

TEST(TxInfoTest, TextAndKey) {
  EXPECT_EQ(
      OneHandledOneFired().String(),
      "Handled:\n  0x5:0x2\nGenerated:\n  ResourceStateChanged|NG:0x7[BlockSendResourceReady:all]\n"
      "FieldsAffected:\n");
  TxInfo withFields;
  withFields.FieldsAffected = TxInfo::FieldsMap{{ResourceID(9), {FieldID("a", ResourceID(9))}}};
  EXPECT_EQ(withFields.String(),
            "Handled:\nGenerated:\nFieldsAffected:\n  NG:0x9:\n    NG:0x9/a\n");
  EXPECT_TRUE(withFields.SpanInfo().Carrier.empty());
  EXPECT_TRUE(withFields.SpanInfo().Path.empty());

  TxInfoKey k(26);
  EXPECT_EQ(k.String(), "TxInfoKey|0x1A");
  EXPECT_EQ(Encode(k), (Bytes{0xE1, 0x02, 0, 0, 0, 0, 0, 0, 0, 26}));
  TxInfoKey back;
  ASSERT_FALSE(back.UnmarshalBinary(Encode(k)));
  EXPECT_EQ(back.ID(), 26u);
  Bytes old = Encode(k);
  // Turns the table number 0xE102 into 0xE101, which the key must refuse.
  old[1] = 0x01;
  EXPECT_EQ(back.UnmarshalBinary(old).Text(),
            "can't deserialize 'TxInfoKey' type: wrong table '0xE101', expected '0xE102'");
  // One byte short of the 10-byte key; the record below likewise gets 40 bytes where it needs 41.
  Bytes small(9);
  EXPECT_TRUE(kxerr::Is(k.MarshalTo(small).err, db::ErrSmallBuffer));
  Bytes rec(40);
  EXPECT_EQ(OneHandledOneFired().MarshalTo(rec).err.Text(),
            "can't serialize 'TxInfo' type: a buffer is too small");
}

using TxInfoStoreTest = db::rocksdrv::testing::DBTest;

TEST_F(TxInfoStoreTest, StoredAndReadBack) {
  TxInfo t = OneHandledOneFired();
  {
    // The writing transaction lives in its own block, so it is committed and released before the
    // reading one begins.
    auto tx = Tx();
    ASSERT_FALSE(tx->SetValue(TxInfoKey(0x1A), t));
    ASSERT_FALSE(tx->Commit());
  }
  auto tx = Tx(false);
  TxInfo back;
  ASSERT_FALSE(
      tx->GetValue(TxInfoKey(0x1A), [&](db::ByteView v) { return back.UnmarshalBinary(v); }));
  EXPECT_EQ(back.String(), t.String());
  tx->Discard();
}

}  // namespace
}  // namespace orvane::model
