/*
 * Pins the byte layouts, text forms and error texts of the event and notification identifiers, and
 * the flag handling of resource event sets. The value tests encode, compare with literal bytes and
 * decode back. The last test goes through a database fixture to show that the key layout gives the
 * iteration order a queue needs.
 */
#include "platform/model/event_kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;

TEST(ResourceEventsTest, MergeNeverClears) {
  ResourceEvents a;
  a.ResourceDeleted = true;
  ResourceEvents b;
  b.ResourceCreated = true;
  a.Merge(b);
  EXPECT_TRUE(a.ResourceCreated);
  EXPECT_TRUE(a.ResourceDeleted);
  // Merging an empty set must leave both flags set; a plain assignment in Merge() would clear
  // them.
  a.Merge(ResourceEvents());
  EXPECT_TRUE(a.ResourceCreated && a.ResourceDeleted);
  EXPECT_FALSE(a.IsEmpty());
  EXPECT_TRUE(ResourceEvents().IsEmpty());
  // Each kind alone makes a set non-empty.
  for (const ResourceEventKind& k : kResourceEventKinds) {
    ResourceEvents e;
    e.*k.flag = true;
    EXPECT_FALSE(e.IsEmpty()) << k.name;
  }
}

TEST(NotificationIdsTest, FormsAndErrors) {
  EXPECT_EQ((TxEventId{26, 0}).String(), "0x1A:0x0");
  EXPECT_EQ((TxEventId{26, 0}).MarshalCLI(), "0x1A:0x0");
  EXPECT_EQ(Encode(TxEventId{0x0102, 3}), (Bytes{0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 3}));
  TxEventId t;
  // One byte short of the 12: the transaction fits and the index does not.
  EXPECT_TRUE(kxerr::Is(t.UnmarshalBinary(Bytes(11)), db::ErrSmallBuffer));

  NotificationID id(SubscriptionID(0x1F), 3);
  EXPECT_EQ(id.String(), "S:0x1F,Ev:0x3");
  EXPECT_EQ(id.Key().String(), "NotificationKey(S:0x1F,Ev:0x3)");
  EXPECT_EQ(id.KeyPrefix().String(), "NotificationKeyPrefix(S:0x1F)");
  EXPECT_EQ(Encode(id.Key()),
            (Bytes{0x70, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0, 0, 0, 0, 0, 0, 0, 3}));
  EXPECT_EQ(Encode(id.KeyPrefix()), (Bytes{0x70, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x1F}));
  NotificationKey k;
  ASSERT_FALSE(k.UnmarshalBinary(Encode(id.Key())));
  EXPECT_EQ(k.NotificationID(), id);
  Bytes other = Encode(id.Key());
  // Turns table 0x7001 into 0x7002 and leaves the rest of the key valid, so the table check alone
  // can fail.
  other[1] = 0x02;
  EXPECT_EQ(k.UnmarshalBinary(other).Text(),
            "can't deserialize 'NotificationKey' type: wrong table '0x7002', expected '0x7001'");
  Bytes small(15);
  EXPECT_EQ(id.MarshalTo(small).err.Text(),
            "can't serialize 'NotificationID' type: a buffer is too small");
  // Nine bytes, one short of the prefix's 10.
  EXPECT_EQ(id.KeyPrefix().MarshalTo(db::MutableBytes(small).first(9)).err.Text(),
            "can't serialize 'NotificationKeyPrefix' type: a buffer is too small");
  NotificationID back;
  ASSERT_FALSE(back.UnmarshalBinary(Encode(id)));
  EXPECT_EQ(back, id);
  EXPECT_TRUE(back.UnmarshalBinary(Bytes(15)).Text().starts_with(
      "can't deserialize 'NotificationID' type: "));
}

TEST(NotificationIdsTest, FilterNameLimits) {
  // 255 is the largest length that one length byte can hold, and 256 is the first to fail.
  EXPECT_FALSE(NotificationFilterName(std::string(255, 'n')).Validate());
  kxerr::Error err = NotificationFilterName(std::string(256, 'n')).Validate();
  EXPECT_TRUE(kxerr::Is(err, db::ErrStringTooLong));
  EXPECT_EQ(err.Text(), "wrong notification filter name: string is too long");
  NotificationFilterName n("flt");
  EXPECT_EQ(Encode(n), (Bytes{3, 'f', 'l', 't'}));
  NotificationFilterName back;
  ASSERT_FALSE(back.UnmarshalBinary(Encode(n)));
  EXPECT_EQ(back.String(), "flt");
  // The length byte promises five bytes and one follows.
  EXPECT_TRUE(back.UnmarshalBinary(Bytes{5, 'a'})
                  .Text()
                  .starts_with("can't deserialize 'NotificationFilterName' type: "));
  NotificationFilterID fid(ResourceID(5));
  EXPECT_EQ(fid.String(), "NG:0x5");
  EXPECT_EQ(Encode(fid), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
}

using NotificationQueueTest = db::rocksdrv::testing::DBTest;

TEST_F(NotificationQueueTest, KeysOfASubscriptionSortByEventNumber) {
  {
    // The inner scope ends the writing transaction before the reading one starts.
    auto tx = Tx();
    // Inserted out of order. Little-endian numbers would come back as 0x100, 2, 10, since the low
    // byte of 0x100 is 0.
    for (uint64_t ev : {10, 2, 0x100}) {
      ASSERT_FALSE(tx->SetValue(NotificationID(SubscriptionID(7), ev).Key(), nullptr));
    }
    // A neighbour whose key sorts right after those of subscription 7; the prefix must keep it
    // out.
    ASSERT_FALSE(tx->SetValue(NotificationID(SubscriptionID(8), 1).Key(), nullptr));
    ASSERT_FALSE(tx->Commit());
  }
  auto tx = Tx(false);
  auto it = tx->PrefixIterator(NotificationKeyPrefixOf(SubscriptionID(7)));
  std::vector<uint64_t> got;
  for (; it->Valid(); it->Next()) {
    NotificationKey k;
    ASSERT_FALSE(k.UnmarshalBinary(it->KeyCopy()));
    got.push_back(k.NotificationID().EventID());
  }
  // A scan that stopped on an error would otherwise look like a short queue.
  ASSERT_FALSE(it->Err());
  it->Close();
  EXPECT_EQ(got, (std::vector<uint64_t>{2, 10, 0x100}));
}

}  // namespace
}  // namespace orvane::model
