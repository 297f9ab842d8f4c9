/*
 * Each test commits a few records of its own, then reads them back through the driver's lookups,
 * listings or sequences and compares keys, order and errors. The writes must be committed before
 * the driver is called, since its operations open their own transactions and see only committed
 * data. Two tests put a counting wrapper around the database to see which transactions were opened
 * and, in one of them, whether they were released.
 */
#include "platform/modeldb/driver.h"

#include <gtest/gtest.h>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/db/counting_db.h"
#include "platform/model/tables.h"
#include "platform/modules/instancemeta/instancemeta.h"
#include "platform/modules/kvstore/kvstore.h"

namespace orvane::modeldb {
namespace {

using model::FieldID;
using model::ResourceID;

const model::ResourceType kType("t", "1");

// Gets the database and Tx() from its base class and builds minimal records, so that a test spells
// out only the IDs and names it cares about.
class DriverTest : public db::rocksdrv::testing::DBTest {
 protected:
  kxctx::Context ctx_ = kxctx::Context::Background();

  model::ResourceState State() { return model::NewStructuralResourceState(kType, std::nullopt, db::Time()); }
  model::FieldState Field() {
    return model::NewEmptyFieldState(model::FieldTypeInput, db::Time::FromUnixMilli(1000));
  }
  void PutState(db::LLTx& tx, ResourceID id) { ASSERT_FALSE(tx.SetValue(model::ResourceStateKey(id), State())); }
  void PutField(db::LLTx& tx, const FieldID& id) { ASSERT_FALSE(tx.SetValue(model::FieldStateKey(id), Field())); }

  // Collects the keys from the current position to the end and closes the listing, so a caller may
  // Seek first but must not use the listing afterwards. A key that fails to decode fails the test
  // and is left out of the result.
  template <class K, class V>
  std::vector<K> Keys(Listing<K, V>& it) {
    std::vector<K> out;
    for (; it.Valid(); it.Next()) {
      auto k = it.Key();
      EXPECT_TRUE(k.has_value()) << k.error().Text();
      if (k) out.push_back(*k);
    }
    EXPECT_FALSE(it.Err());
    it.Close();
    return out;
  }
};

TEST_F(DriverTest, LookupsReadOneRecordAndReportMissingKeys) {
  auto tx = Tx();
  PutState(*tx, ResourceID(5));
  model::ResourceName name("abc");
  ASSERT_FALSE(tx->SetValue(name.Key(), db::UInt64(5)));
  ASSERT_FALSE(tx->IncrementCounterBy(model::ResourceRefCounter(ResourceID(5)), 3).err);
  PutField(*tx, FieldID("in", ResourceID(5)));
  ASSERT_FALSE(tx->Commit());

  Driver d(*db_);
  auto state = d.GetResourceState(ctx_, ResourceID(5));
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->Type(), kType);
  // Only a state record was stored for resource 5; its info is derived from that record, so no
  // separate write is needed.
  auto info = d.GetResourceInfo(ctx_, ResourceID(5));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ID(), ResourceID(5));
  EXPECT_EQ(d.GetResourceRefCount(ctx_, ResourceID(5)).value_or(0), 3u);
  EXPECT_EQ(d.GetResourceID(ctx_, name).value_or(ResourceID()), ResourceID(5));
  EXPECT_TRUE(d.GetFieldState(ctx_, FieldID("in", ResourceID(5))).has_value());

  auto missing = d.GetResourceRefCount(ctx_, ResourceID(6));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(kxerr::Is(missing.error(), db::ErrKeyNotFound));
  EXPECT_TRUE(kxerr::Is(d.GetResourceState(ctx_, ResourceID(6)).error(), db::ErrKeyNotFound));
  EXPECT_TRUE(kxerr::Is(d.GetResourceInfo(ctx_, ResourceID(6)).error(), db::ErrKeyNotFound));
}

TEST_F(DriverTest, TransactionRecords) {
  auto tx = Tx();
  ASSERT_FALSE(tx->SetValue(model::TxInfoKey(0x1B), model::TxInfo()));
  ASSERT_FALSE(tx->SetValue(model::TxInfoKey(0x1C), model::TxInfo()));
  ASSERT_FALSE(tx->Commit());
  db::testing::CountingDB counted(*db_);
  Driver d(counted);
  auto missing = d.GetTxInfo(ctx_, 26);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text().rfind("failed to read transaction '0x1A' from DB: ", 0), 0u);
  EXPECT_TRUE(kxerr::Is(missing.error(), db::ErrKeyNotFound));
  EXPECT_TRUE(d.GetTxInfo(ctx_, 0x1B).has_value());
  auto all = d.ListTxInfos(ctx_);
  EXPECT_EQ(Keys(*all), (std::vector<uint64_t>{0x1B, 0x1C}));
  EXPECT_EQ(counted.Opened("DBDrv.ListTxInfo"), 1);
}

TEST_F(DriverTest, NotificationsComeInEventOrder) {
  auto tx = Tx();
  auto summary = std::make_shared<model::ResourceChangeSummary>();
  summary->ResourceType = kType;
  // Event 10 is written before event 2, so the expected order 2, 10 can come neither from the
  // order of insertion nor from comparing the numbers as text, where "10" sorts first.
  for (uint64_t ev : {10, 2}) {
    model::NotificationID id(model::SubscriptionID(7), ev);
    model::Notification n = model::NewNotification(id, summary, false, model::NotificationFilterName("f"),
                                                   model::NotificationFilterID(ResourceID(8)), false);
    ASSERT_FALSE(tx->SetValue(id.Key(), n));
  }
  ASSERT_FALSE(tx->Commit());
  auto it = Driver(*db_).ListNotifications(ctx_);
  std::vector<uint64_t> events;
  for (const auto& id : Keys(*it)) events.push_back(id.EventID());
  EXPECT_EQ(events, (std::vector<uint64_t>{2, 10}));
}

TEST_F(DriverTest, ListingsFollowStoredKeyOrder) {
  auto tx = Tx();
  for (uint64_t id : {4, 5, 6}) PutState(*tx, ResourceID(id));
  for (const char* n : {"aa", "b", "a"}) PutField(*tx, FieldID(n, ResourceID(5)));
  PutField(*tx, FieldID("a", ResourceID(4)));
  PutField(*tx, FieldID("a", ResourceID(6)));
  for (const char* n : {"bb", "c", "a", "ab"}) {
    ASSERT_FALSE(tx->SetValue(model::ResourceName(n).Key(), db::UInt64(4)));
  }
  ASSERT_FALSE(tx->Commit());
  Driver d(*db_);

  auto fields = d.ListResourceFields(ctx_, ResourceID(5));
  // Shorter names sort before longer ones, so "b" comes before "aa". The fields named "a" of
  // resources 4 and 6 lie on either side in the table and must not appear.
  std::vector<FieldID> want = {FieldID("a", ResourceID(5)), FieldID("b", ResourceID(5)), FieldID("aa", ResourceID(5))};
  EXPECT_EQ(Keys(*fields), want);

  auto names = d.ListResourceNames(ctx_);
  std::vector<std::string> got;
  for (const auto& n : Keys(*names)) got.push_back(n.String());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c", "ab", "bb"}));

  auto states = d.ListResourceStates(ctx_);
  ASSERT_FALSE(states->Seek(ResourceID(5)));
  EXPECT_EQ(Keys(*states), (std::vector<ResourceID>{ResourceID(5), ResourceID(6)}));

  auto all = d.ListFieldStates(ctx_);
  // A refused Seek leaves the listing usable: the walk still finds all 5 fields, three of resource
  // 5 and one each of 4 and 6.
  EXPECT_TRUE(kxerr::Is(all->Seek(FieldID("a", ResourceID(5))), db::ErrNotSeekable));
  EXPECT_EQ(Keys(*all).size(), 5u);

  auto infos = d.ListResourceInfos(ctx_);
  ASSERT_TRUE(infos->Valid());
  EXPECT_EQ(infos->Value()->ID(), ResourceID(4));
  infos->Close();
}

TEST_F(DriverTest, UndecodableRecordFailsItsPositionOnly) {
  auto tx = Tx();
  PutState(*tx, ResourceID(4));
  // Two bytes that do not decode as a state sit between two good records; the walk must get past
  // them, which gives true, false, true.
  ASSERT_FALSE(tx->SetValue(model::ResourceStateKey(ResourceID(5)), db::Encoded({1, 2})));
  PutState(*tx, ResourceID(6));
  ASSERT_FALSE(tx->Commit());
  auto it = Driver(*db_).ListResourceStates(ctx_);
  std::vector<bool> ok;
  for (; it->Valid(); it->Next()) ok.push_back(it->Value().has_value());
  it->Close();
  EXPECT_EQ(ok, (std::vector<bool>{true, false, true}));
}

TEST_F(DriverTest, RawDumpStartsWithTheSchemaVersion) {
  auto tx = Tx();
  PutState(*tx, ResourceID(1));
  auto store = modules::instancemeta::New(*tx);
  ASSERT_TRUE(store.has_value());
  ASSERT_FALSE(store->SetValue("DBSchemaVersion", db::UInt32(2)));
  ASSERT_FALSE(tx->Commit());
  auto hex = [](const db::Bytes& b) { return db::Encoded(b).String(); };
  auto it = Driver(*db_).RawDumpIterator(ctx_, hex);
  std::vector<std::string> keys = Keys(*it);
  ASSERT_EQ(keys.size(), 2u);
  // The key is a 4-byte length, 0x0000000f = 15, followed by the 15 ASCII bytes of
  // "DBSchemaVersion"; its leading zero byte sorts it before the state key.
  EXPECT_EQ(keys[0], "0000000f4442536368656d6156657273696f6e");
  EXPECT_EQ(keys[1], "01010000000000000001");
}

TEST_F(DriverTest, ResourceMetaListsOneResourceWithoutScope) {
  auto tx = Tx();
  for (uint64_t id : {4, 5}) {
    // Both resources store the same key "k", and the value is the resource's own ID, so a listing
    // that mixed up the scopes would show 4 or a second row.
    auto store = modules::kvstore::New(*tx, db::TableKey(model::TableResourceMetadata, ResourceID(id)));
    ASSERT_TRUE(store.has_value());
    ASSERT_FALSE((*store)->SetValue(db::Encoded({'k'}), db::Encoded({static_cast<uint8_t>(id)})));
  }
  ASSERT_FALSE(tx->Commit());
  auto it = Driver(*db_).ListResourceMeta(ctx_, ResourceID(5));
  ASSERT_TRUE(it.has_value());
  ASSERT_TRUE((*it)->Valid());
  EXPECT_EQ((*it)->Key().value(), "k");
  EXPECT_EQ((*it)->Value().value(), db::Bytes{5});
  (*it)->Next();
  EXPECT_FALSE((*it)->Valid());
  (*it)->Close();
}

TEST_F(DriverTest, UnfinishedWalksReleaseTheirTransactions) {
  auto tx = Tx();
  for (uint64_t id : {1, 2, 3}) {
    model::CacheByTID rec(db::Time::FromUnixMilli(5), model::CacheByTIDKey(model::TopologicalID(), ResourceID(id)));
    ASSERT_FALSE(tx->SetValue(rec.Key(), rec.Value()));
  }
  PutState(*tx, ResourceID(1));
  ASSERT_FALSE(tx->Commit());

  db::testing::CountingDB counted(*db_);
  Driver d(counted);
  {
    // The inner block ends without Close, so only the destructor of the listing can bring the live
    // count back to 0.
    auto listing = d.ListResourceStates(ctx_);
    ASSERT_TRUE(listing->Valid());
    EXPECT_EQ(counted.Live(), 1);
  }
  EXPECT_EQ(counted.Live(), 0);
  {
    auto never = d.ListCacheByExpirationTime(ctx_);
    EXPECT_EQ(counted.Live(), 1);
  }
  EXPECT_EQ(counted.Live(), 0);

  // The sequence is still in scope when the count is checked below, so the release has to come
  // from Walk itself after the consumer returned false, not from the destructor.
  auto seq = d.ListCacheByTID(ctx_);
  int seen = 0;
  seq.Walk([&](const model::CacheByTID& rec, const kxerr::Error& err) {
    EXPECT_FALSE(err);
    EXPECT_EQ(rec.ResourceID(), ResourceID(1));
    ++seen;
    return false;
  });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(counted.Live(), 0);
  EXPECT_EQ(counted.Opened("DBDrv.ListCacheByTID"), 1);
  EXPECT_FALSE(Driver(*db_).Stats().empty());
  EXPECT_EQ(Driver(counted).Stats(), "");
}

}  // namespace
}  // namespace orvane::modeldb
