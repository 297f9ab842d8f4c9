/*
 * Runs stores made by a Fabric on table 0x0501 in transactions of the DBTest fixture. Two scopes
 * are opened side by side where isolation matters, and raw transaction keys look past the store
 * where the stored bytes matter. Cursors are closed before their transaction is committed or
 * discarded.
 */
#include "platform/modules/kvstore/kvstore.h"

#include <gtest/gtest.h>

#include "platform/db/rocksdrv/test_support.h"

namespace orvane::modules::kvstore {
namespace {

using db::Bytes;

constexpr uint16_t kMetadataTable = 0x0501;

class KVStoreTest : public db::rocksdrv::testing::DBTest {
 protected:
  std::shared_ptr<KVStore> Store(db::LLTx& tx, uint64_t resource) {
    auto s = fabric_.Store(tx, db::UInt64(resource));
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  // The entry keys of a store's walk over prefix, as texts.
  static std::vector<std::string> Keys(interfaces::ikv::Storage& s, const db::Key& prefix) {
    std::vector<std::string> out;
    auto it = s.PrefixIterator(prefix);
    for (; it->Valid(); it->Next()) {
      Bytes k = it->KeyCopy();
      out.emplace_back(k.begin(), k.end());
    }
    EXPECT_FALSE(it->Err());
    it->Close();
    return out;
  }

  Fabric<db::UInt64> fabric_ = NewFabric<db::UInt64>(db::Table(kMetadataTable));
};

// Entry keys here are bare texts, so that walks read as lists of names.
db::Encoded Name(std::string_view s) { return db::Encoded(Bytes(s.begin(), s.end())); }

TEST_F(KVStoreTest, StoresOfDifferentScopesNeverSeeEachOther) {
  auto tx = Tx();
  auto a = Store(*tx, 1);
  auto b = Store(*tx, 2);
  ASSERT_FALSE(a->SetValue(Name("owner"), db::String8("alice")));
  ASSERT_FALSE(a->SetValue(Name("origin"), db::String8("x")));
  ASSERT_FALSE(b->SetValue(Name("owner"), db::String8("bob")));
  // Whatever its bytes, a key stays inside its own scope.
  Bytes bScope = b->scopeBytes();
  // These are the bytes of b's own "owner" entry, used as an entry key in a. The store puts a's
  // scope in front, so the stored key has 10 + 10 + 5 = 25 bytes and b's entry is untouched.
  bScope.insert(bScope.end(), {'o', 'w', 'n', 'e', 'r'});
  ASSERT_FALSE(a->SetValue(db::Encoded(bScope), db::String8("mallory")));

  EXPECT_EQ(Keys(*a, db::WildcardKey()).size(), 3u);
  EXPECT_EQ(Keys(*b, db::WildcardKey()), std::vector<std::string>{"owner"});
  EXPECT_EQ(Keys(*a, Name("ow")), std::vector<std::string>{"owner"}) << "prefix walk, scope removed";

  Bytes stored = a->scopeBytes();
  stored.insert(stored.end(), bScope.begin(), bScope.end());
  EXPECT_EQ(tx->KeyExists(db::Encoded(stored)), true) << "stored under a's scope";
  // Two bytes of table number, then the resource as eight bytes, high byte first, so that keys
  // sort by resource number.
  EXPECT_EQ(a->scopeBytes(), (Bytes{0x05, 0x01, 0, 0, 0, 0, 0, 0, 0, 1}));
  std::string owner;
  ASSERT_FALSE(b->GetValue(Name("owner"), [&](db::ByteView v) {
    // The value is a String8, so the first byte is the length: 03, then "bob".
    owner.assign(v.begin() + 1, v.end());
    return kxerr::Error();
  }));
  EXPECT_EQ(owner, "bob");
  ASSERT_FALSE(tx->Commit());
}

TEST_F(KVStoreTest, ValuesFlagsAndTheirErrors) {
  auto tx = Tx();
  auto s = Store(*tx, 7);
  ASSERT_FALSE(s->SetNewValue(Name("k"), db::UInt8(1)));
  EXPECT_EQ(s->SetNewValue(Name("k"), db::UInt8(2)), db::ErrKeyExists);
  ASSERT_FALSE(s->SetValue(Name("k"), db::UInt8(3)));
  EXPECT_EQ(s->GetFlag(Name("k")), true) << "any byte but 0 reads as true";
  EXPECT_EQ(s->KeyExists(Name("k")), true);

  EXPECT_EQ(s->GetFlagOptional(Name("absent")), false);
  kx::Result<bool> flag = s->GetFlag(Name("absent"));
  ASSERT_FALSE(flag.has_value());
  EXPECT_TRUE(kxerr::Is(flag.error(), db::ErrKeyNotFound));
  // The message is built from the texts of scope and key, not from their bytes: the scope part is
  // the string saved by New, and a String8 prints as its bare text.
  kxerr::Error err = s->GetValue(db::String8("absent"), [](db::ByteView) { return kxerr::Error(); });
  EXPECT_EQ(err.Text(), "cannot get value of key: \"KVStoreKey|S(TableKey|T:0x501,K:0x7),K(absent)\", "
                        "a key is not found");
  bool called = false;
  EXPECT_EQ(s->GetValueIfExists(Name("absent"), [&](db::ByteView) {
    called = true;
    return kxerr::Error();
  }),
            false);
  EXPECT_FALSE(called);

  ASSERT_FALSE(s->SetNewFlag(Name("f"), false));
  EXPECT_EQ(s->GetFlagOptional(Name("f")), false);
  ASSERT_FALSE(s->SetFlag(Name("f"), true));
  EXPECT_EQ(s->GetFlag(Name("f")), true);
  // This entry exists but has no byte to decode, so its error differs from that of the absent flag
  // above, ErrKeyNotFound.
  ASSERT_FALSE(s->SetValue(Name("empty"), db::Empty()));
  flag = s->GetFlag(Name("empty"));
  ASSERT_FALSE(flag.has_value());
  EXPECT_TRUE(kxerr::Is(flag.error(), db::ErrSmallBuffer)) << "an empty flag fails as the UInt8 codec does";

  ASSERT_FALSE(s->Delete(Name("k")));
  ASSERT_FALSE(s->Delete(Name("k")));
  EXPECT_EQ(s->KeyExists(Name("k")), false);

  // String16 has a two-byte length, at most 65535, so 70000 letters cannot be encoded. The failure
  // arises in StoredKey, which puts its own text in front of the cause.
  db::String16 tooLong(std::string(70000, 'x'));
  err = s->SetValue(tooLong, db::UInt8(1));
  EXPECT_TRUE(kxerr::Is(err, db::ErrStringTooLong));
  EXPECT_TRUE(err.Text().starts_with("can't serialize KVStore.key: ")) << err.Text();
  ASSERT_FALSE(tx->Commit());
}

TEST_F(KVStoreTest, ClearEmptiesOnlyItsScope) {
  {
    // Three entries are committed first, so that Clear below has to remove these as well as "d",
    // which is still pending in its own transaction.
    auto tx = Tx();
    auto a = Store(*tx, 1);
    auto b = Store(*tx, 2);
    for (const char* k : {"a", "b", "c"}) ASSERT_FALSE(a->SetValue(Name(k), db::UInt8(1)));
    ASSERT_FALSE(b->SetValue(Name("a"), db::UInt8(1)));
    ASSERT_FALSE(tx->Commit());
  }
  auto tx = Tx();
  auto a = Store(*tx, 1);
  auto b = Store(*tx, 2);
  ASSERT_FALSE(a->SetValue(Name("d"), db::UInt8(1)));  // written in this transaction
  EXPECT_EQ(a->IsEmpty(), false);
  ASSERT_FALSE(a->Clear());
  EXPECT_EQ(a->IsEmpty(), true);
  EXPECT_EQ(b->IsEmpty(), false);
  ASSERT_FALSE(tx->Commit());
  auto check = Tx(false);
  EXPECT_EQ(Store(*check, 1)->IsEmpty(), true);
  EXPECT_EQ(Keys(*Store(*check, 2), db::WildcardKey()), std::vector<std::string>{"a"});
  check->Discard();
}

TEST_F(KVStoreTest, DiscardedTransactionLeavesNothing) {
  {
    auto tx = Tx();
    auto s = Store(*tx, 3);
    ASSERT_FALSE(s->SetValue(Name("k"), db::UInt8(1)));
    tx->Discard();
  }
  auto tx = Tx(false);
  EXPECT_EQ(Store(*tx, 3)->IsEmpty(), true);
  tx->Discard();
}

TEST_F(KVStoreTest, SeekWithinTheScope) {
  auto tx = Tx();
  auto s = Store(*tx, 4);
  // Scope 5 sorts directly after scope 4, so a walk without an upper bound would run from "c" on
  // to this store's "d".
  auto other = Store(*tx, 5);
  for (const char* k : {"a", "b", "c"}) ASSERT_FALSE(s->SetValue(Name(k), db::UInt8(1)));
  ASSERT_FALSE(other->SetValue(Name("d"), db::UInt8(1)));
  auto it = s->PrefixIterator(db::WildcardKey());
  ASSERT_FALSE(it->Seek(Name("b")));
  std::vector<std::string> got;
  for (; it->Valid(); it->Next()) {
    ASSERT_FALSE(it->Key([&](db::ByteView k) {
      got.emplace_back(k.begin(), k.end());
      return kxerr::Error();
    }));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c"})) << "the walk ends at the scope's end";
  // The walk has already been advanced, and such an iterator refuses another Seek; the next check
  // therefore takes a new one.
  EXPECT_TRUE(it->Seek(Name("a")).Text() == "attempt to Seek() on used iterator");
  it->Close();

  it = s->PrefixIterator(db::WildcardKey());
  // String8 allows at most 255 bytes, so 300 fail while the seek key is encoded, before the
  // storage cursor is asked.
  kxerr::Error err = it->Seek(db::String8(std::string(300, 'x')));
  EXPECT_TRUE(kxerr::Is(err, db::ErrStringTooLong));
  EXPECT_TRUE(err.Text().starts_with("failed to seek iterator to prefix \"xxx")) << err.Text();
  it->Close();
  ASSERT_FALSE(tx->Commit());
}

TEST_F(KVStoreTest, StoreRegistersAsAHookThatStagesNothing) {
  auto tx = Tx();
  auto s = Store(*tx, 6);
  ASSERT_FALSE(s->SetValue(Name("k"), db::UInt8(1)));
  ASSERT_FALSE(tx->Commit());
  // While the transaction ran, it held a second reference for its hook; only the one here may
  // remain.
  EXPECT_EQ(s.use_count(), 1) << "the transaction let go of its hook at the end";
}

}  // namespace
}  // namespace orvane::modules::kvstore
