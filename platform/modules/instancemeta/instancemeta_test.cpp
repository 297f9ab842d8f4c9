/*
 * Runs the metadata store against a database opened by the DBTest fixture and checks stored bytes
 * as well as results. Raw keys and walks on the transaction bypass the store, so a change of key
 * encoding shows up here even if the store still reads back its own entries.
 */
#include "platform/modules/instancemeta/instancemeta.h"

#include <gtest/gtest.h>

#include "platform/db/rocksdrv/test_support.h"

namespace orvane::modules::instancemeta {
namespace {

using db::Bytes;

class InstanceMetaTest : public db::rocksdrv::testing::DBTest {
 protected:
  KVStore Meta(db::LLTx& tx) { return *NewFabric().Store(tx); }
};

TEST_F(InstanceMetaTest, SchemaVersionIsAbsentThenStoredUnderItsNameAndKeptAcrossReopen) {
  {
    auto tx = Tx();
    KVStore meta = Meta(*tx);
    bool called = false;
    EXPECT_EQ(meta.GetValueIfExists("DBSchemaVersion", [&](db::ByteView) {
      called = true;
      return kxerr::Error();
    }),
              false);
    EXPECT_FALSE(called);
    ASSERT_FALSE(meta.SetValue("DBSchemaVersion", db::UInt32(2)));
    ASSERT_FALSE(tx->Commit());
  }
  Reopen();
  auto tx = Tx(false);
  std::string name = "DBSchemaVersion";
  // The name has 15 letters, so its String32 length is 00 00 00 0F and the whole key has 4 + 15 =
  // 19 bytes.
  Bytes key = {0, 0, 0, 0x0F};
  key.insert(key.end(), name.begin(), name.end());
  EXPECT_EQ(key.size(), 19u);
  EXPECT_EQ(*tx->GetValueCopy(db::Encoded(key)), (Bytes{0, 0, 0, 2}));
  db::UInt32 version;
  ASSERT_EQ(Meta(*tx).GetValueIfExists("DBSchemaVersion", [&](db::ByteView b) { return version.UnmarshalBinary(b); }),
            true);
  EXPECT_EQ(version.value, 2u);
  tx->Discard();
}

TEST_F(InstanceMetaTest, PrefixMatchesTheEncodedNameLengthIncluded) {
  auto tx = Tx();
  KVStore meta = Meta(*tx);
  ASSERT_FALSE(meta.SetFlag("migrated", true));
  struct Case {
    std::string prefix;
    size_t found;
  };
  for (const Case& c : {Case{"migrated", 1}, Case{"migr", 0}}) {
    SCOPED_TRACE(c.prefix);
    auto it = meta.PrefixIterator(c.prefix);
    size_t n = 0;
    for (; it->Valid(); it->Next()) {
      Bytes k = it->KeyCopy();
      EXPECT_EQ(k.size(), 4 + c.prefix.size()) << "the key comes back in its String32 form";
      ++n;
    }
    it->Close();
    EXPECT_EQ(n, c.found);
  }
  EXPECT_EQ(meta.GetFlag("migrated"), true);
  EXPECT_EQ(meta.GetFlagOptional("other"), false);
  EXPECT_EQ(meta.SetNewFlag("migrated", false), db::ErrKeyExists);
  ASSERT_FALSE(meta.Delete("migrated"));
  EXPECT_EQ(meta.KeyExists("migrated"), false);
  ASSERT_FALSE(tx->Commit());
}

TEST_F(InstanceMetaTest, EntriesNeverFallInsideATable) {
  auto tx = Tx();
  KVStore meta = Meta(*tx);
  // The lengths 15, 65535 and 0 encode as 00 00 00 0F, 00 00 FF FF and 00 00 00 00. 65535 is the
  // longest name that keeps both leading zeros; one more byte would give 00 01 00 00, the start of
  // a key in table 0x0001.
  for (const std::string& name : {std::string("DBSchemaVersion"), std::string(65535, 'n'), std::string()}) {
    ASSERT_FALSE(meta.SetValue(name, db::UInt8(1)));
  }
  // An entry of table 0x0001, written past the store, shows that the walk below can find
  // something: it must count this one and none of the names.
  ASSERT_FALSE(tx->SetValue(db::TableKey(TableInstanceMetadata, db::UInt8(0)), db::UInt8(1)));
  for (uint16_t table : {uint16_t(0x0001), uint16_t(0x0101), uint16_t(0x0501), uint16_t(0xFFFF)}) {
    SCOPED_TRACE(table);
    auto it = tx->PrefixIterator(db::TableKey(db::Table(table), db::WildcardKey()));
    size_t n = 0;
    for (; it->Valid(); it->Next()) ++n;
    it->Close();
    EXPECT_EQ(n, table == 0x0001 ? 1u : 0u);
  }
  ASSERT_FALSE(tx->Commit());
}

}  // namespace
}  // namespace orvane::modules::instancemeta
