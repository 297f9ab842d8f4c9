/*
 * Runs decoded walks over a small RocksDB table and checks what a caller sees at each position.
 * The fixture writes the rows and supplies decoders that count their runs, so a test can tell a
 * cached result from a fresh decode. Walk joins a transaction's prefix cursor to a parser, and the
 * tests then read, seek, wrap or close the result. A walk opened this way leaves its transaction
 * to the test, which closes the walk first and then discards. The last test swaps in a stub
 * cursor, because a read error can't be had from good rows.
 */
#include "platform/db/parsed_iterator.h"

#include <gtest/gtest.h>

#include "platform/db/rocksdrv/test_support.h"

namespace orvane::db {
namespace {

using rocksdrv::testing::K;

constexpr uint16_t kTable = 7;

class ParsedIteratorTest : public rocksdrv::testing::DBTest {
 protected:
  // Table 7: keys 1, 2 and 4 with UInt32 values, key 2's value one byte (not a
  // UInt32), and last a stored key too short for its UInt64 key part.
  void SetUp() override {
    DBTest::SetUp();
    auto tx = Tx();
    ASSERT_FALSE(tx->SetValue(K(kTable, 1), UInt32(10)));
    ASSERT_FALSE(tx->SetValue(K(kTable, 2), UInt8(20)));
    // Written third but walked last: its first key byte 0xFF sorts after the first byte of ids 1,
    // 2 and 4. Two bytes can't fill a UInt64, so the key fails while the value 30 still decodes.
    ASSERT_FALSE(tx->SetValue(TableKey(Table(kTable), UInt16(0xFFFF)), UInt32(30)));
    ASSERT_FALSE(tx->SetValue(K(kTable, 4), UInt32(40)));
    // A row just past the prefix. A walk that ran over the table's end would meet it as a fifth
    // position.
    ASSERT_FALSE(tx->SetValue(K(kTable + 1, 1), UInt32(99)));
    ASSERT_FALSE(tx->Commit());
  }

  KeyParseFunc<uint64_t> KeyDecoder() {
    return [this](PrefixIterator& it) -> kx::Result<uint64_t> {
      // Counted before decoding, so failed runs count as well. The lambda holds the fixture's
      // address and must not outlive it.
      ++key_runs_;
      UInt64 id;
      kxerr::Error err = it.Key([&](ByteView k) {
        // The inner decoder's error comes back through both callbacks into err; id is read only
        // when there is none.
        return UnmarshalTableKey(k, Table(kTable), [&](ByteView rest) { return id.UnmarshalBinary(rest); });
      });
      if (err) return kx::Err(err);
      return id.value;
    };
  }
  ValueParseFunc<uint32_t> ValueDecoder() {
    return [this](PrefixIterator& it) -> kx::Result<uint32_t> {
      ++value_runs_;
      UInt32 v;
      if (kxerr::Error err = it.Value([&](ByteView b) { return v.UnmarshalBinary(b); }))
        return kx::Err(err);
      return v.value;
    };
  }
  std::unique_ptr<ParsedIterator<uint64_t, uint32_t>> Walk(LLTx& tx,
                                                           std::unique_ptr<IKVParser<uint64_t, uint32_t>> parser) {
    return NewParsedIterator(tx.PrefixIterator(TableKey(Table(kTable), WildcardKey())), std::move(parser));
  }

  // The counters start at zero for each test, since GoogleTest builds a new fixture every time.
  int key_runs_ = 0;
  int value_runs_ = 0;
};

TEST_F(ParsedIteratorTest, DecodesOncePerPositionAndCachesErrors) {
  auto tx = Tx(false);
  auto it = Walk(*tx, KVParser<uint64_t, uint32_t>(KeyDecoder(), ValueDecoder()));
  struct Position {
    std::optional<uint64_t> key;  // nullopt: the key fails to decode
    std::optional<uint32_t> value;
  };
  const Position want[] = {{1, 10}, {2, std::nullopt}, {4, 40}, {std::nullopt, 30}};
  size_t pos = 0;
  for (; it->Valid(); it->Next(), ++pos) {
    SCOPED_TRACE(pos);
    // Stops the test before want is indexed past its end if the walk yields too many rows.
    ASSERT_LT(pos, std::size(want));
    int keysBefore = key_runs_, valuesBefore = value_runs_;
    // The second round must be answered from the cache, errors included. At key 2 the value
    // decoder fails once, value_runs_ goes from 1 to 2, and the repeated Value() leaves it there.
    for (int again = 0; again < 2; ++again) {
      kx::Result<uint64_t> k = it->Key();
      kx::Result<uint32_t> v = it->Value();
      ASSERT_EQ(k.has_value(), want[pos].key.has_value());
      if (k) {
        EXPECT_EQ(*k, *want[pos].key);
      } else {
        EXPECT_TRUE(kxerr::Is(k.error(), ErrSmallBuffer)) << k.error().Text();
      }
      ASSERT_EQ(v.has_value(), want[pos].value.has_value()) << "the value decodes even when the key does not";
      if (v) {
        EXPECT_EQ(*v, *want[pos].value);
      }
    }
    EXPECT_EQ(key_runs_ - keysBefore, 1);
    EXPECT_EQ(value_runs_ - valuesBefore, 1);
  }
  // Catches a walk that ends early, which the loop alone would let pass.
  EXPECT_EQ(pos, std::size(want));
  // Two positions failed to decode, yet Err() stays empty: it reports the cursor's errors, not the
  // decoders'.
  EXPECT_FALSE(it->Err());
  it->Close();
  tx->Discard();
}

TEST_F(ParsedIteratorTest, KeyedValueParserFailsWithTheKeysError) {
  auto tx = Tx(false);
  // The value parser receives the decoded key and adds it, so the results show that the right key
  // arrived: 10 + 1 = 11 and 40 + 4 = 44.
  auto it = Walk(*tx, KVParser2<uint64_t, uint32_t>(KeyDecoder(), [this](const uint64_t& key, PrefixIterator& i) {
                   return ValueDecoder()(i).map([key](uint32_t v) { return v + static_cast<uint32_t>(key); });
                 }));
  std::vector<std::string> seen;
  for (; it->Valid(); it->Next()) {
    // Value() is asked before Key(), so the walk has to decode the key by itself first. At the
    // last row that fails, and the value takes over the key's error.
    kx::Result<uint32_t> v = it->Value();
    kx::Result<uint64_t> k = it->Key();
    if (!k) {
      EXPECT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Text(), k.error().Text()) << "the key decode error";
    }
    seen.push_back(v ? std::to_string(*v) : "err");
  }
  // The two errors differ in origin: key 2 has a bad value under a good key, the last row a bad
  // key over a good value.
  EXPECT_EQ(seen, (std::vector<std::string>{"11", "err", "44", "err"}));
  it->Close();
  tx->Discard();
}

TEST_F(ParsedIteratorTest, WalkerStopsAtTheFirstErrorWhenItChooses) {
  auto tx = Tx(false);
  auto it = Walk(*tx, KVParser<uint64_t, uint32_t>(KeyDecoder(), ValueDecoder()));
  std::vector<uint32_t> values;
  kxerr::Error stopped;
  for (; it->Valid(); it->Next()) {
    kx::Result<uint32_t> v = it->Value();
    if (!v) {
      stopped = v.error();
      // Nothing after key 2 is read, so 40 is missing from values although its row is good.
      break;
    }
    values.push_back(*v);
  }
  EXPECT_EQ(values, std::vector<uint32_t>{10});
  EXPECT_TRUE(kxerr::Is(stopped, ErrSmallBuffer));
  it->Close();
  tx->Discard();
}

TEST_F(ParsedIteratorTest, SeekNeedsASeekEncoderAndAFreshWalk) {
  auto tx = Tx(false);
  // Encodes an id just as SetUp wrote it, table prefix included, so that the seek lands on the
  // stored key.
  SeekKeyFunc<uint64_t> seek = [](const uint64_t& k) { return MarshalField(K(kTable, k)); };
  auto it = Walk(*tx, KVParser<uint64_t, uint32_t>(KeyDecoder(), ValueDecoder(), seek));
  ASSERT_FALSE(it->Seek(4));
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(*it->Key(), 4u);
  EXPECT_EQ(it->Seek(1).Text(), "attempt to Seek() on used iterator");
  it->Close();

  auto plain = Walk(*tx, KVParser<uint64_t, uint32_t>(KeyDecoder(), ValueDecoder()));
  EXPECT_EQ(plain->Seek(4), ErrNotSeekable);
  ASSERT_TRUE(plain->Valid());
  EXPECT_EQ(*plain->Key(), 1u) << "the position is as before";
  plain->Close();

  auto wrapped = WrapParsedIterator<uint64_t, uint32_t, std::string, std::string>(
      Walk(*tx, KVParser<uint64_t, uint32_t>(KeyDecoder(), ValueDecoder(), seek)),
      [](uint64_t k) -> kx::Result<std::string> { return "k" + std::to_string(k); },
      [](uint32_t v) -> kx::Result<std::string> {
        if (v == 40) return kx::Err(kxerr::New("no forty"));
        return std::to_string(v);
      });
  // The wrapper is given only the conversion from id to string, so it has no way to turn "k4" back
  // into a stored key. The refused seek doesn't move it: the loop below still starts at k1.
  EXPECT_EQ(wrapped->Seek("k4"), ErrNotSeekable) << "even over a seekable walk";
  std::vector<std::string> got;
  for (; wrapped->Valid(); wrapped->Next()) {
    kx::Result<std::string> k = wrapped->Key();
    kx::Result<std::string> v = wrapped->Value();
    got.push_back((k ? *k : "?") + "=" + (v ? *v : v.error().String()));
  }
  // Three outcomes besides a plain row: key 2 carries the inner decoder's error, key 4 the
  // converter's own, and the last row loses its key but keeps its value.
  EXPECT_EQ(got, (std::vector<std::string>{"k1=10", "k2=can't deserialize 'UInt32' type: a buffer is too small",
                                           "k4=no forty", "?=30"}));
  wrapped->Close();
  tx->Discard();
}

// A hook that notes how its transaction ended.
struct EndHook : TxHook {
  kxerr::Error Flush() override { return {}; }
  void OnCommit() override { ended = "commit"; }
  void OnDiscard() override { ended = "discard"; }
  // Stays empty for as long as the transaction is open.
  std::string ended;
};

TEST_F(ParsedIteratorTest, CloseDiscardsOnlyABoundTransaction) {
  for (bool bind : {true, false}) {
    SCOPED_TRACE(bind);
    std::shared_ptr<LLTx> tx = Tx(false);
    auto hook = std::make_shared<EndHook>();
    tx->AddHook(hook);
    auto it = NewParsedIterator(tx->PrefixIterator(TableKey(Table(0x99), WildcardKey())),
                                KVParser<uint64_t, uint32_t>(KeyDecoder(), ValueDecoder()));
    // Hands the walk a share of the transaction, which Close() then discards. Without it the hook
    // must have heard nothing after Close().
    if (bind) it->BindDiscard(tx);
    EXPECT_FALSE(it->Valid()) << "an empty table";
    it->Close();
    EXPECT_EQ(key_runs_ + value_runs_, 0) << "no decoder runs on an empty table";
    EXPECT_EQ(hook->ended, bind ? "discard" : "");
    if (!bind) {
      EXPECT_TRUE(tx->GetValueCopy(K(kTable + 1, 1))) << "the caller's transaction is still open";
      // Only for the unbound round; in the other one Close() has already ended the transaction.
      tx->Discard();
    }
  }
}

// A cursor that ends with a read error, to show that the walks pass it on.
class FailedCursor : public PrefixIterator {
 public:
  void Close() override {}
  kxerr::Error Key(const ValueFunc&) override { return {}; }
  Bytes KeyCopy() override { return {}; }
  void Next() override {}
  kxerr::Error Seek(const db::Key&) override { return {}; }
  // Invalid from the start, just like an empty table; only Err() tells the two apart.
  bool Valid() override { return false; }
  kxerr::Error Value(const ValueFunc&) override { return {}; }
  Bytes ValueCopy() override { return {}; }
  kxerr::Error Err() const override { return err; }
  kxerr::Error err = kxerr::New("IO error: injected");
};

TEST(ParsedIteratorErrTest, ReadErrorOfTheCursorIsForwarded) {
  auto cursor = std::make_unique<FailedCursor>();
  // Copied now, because the cursor is moved into the walk below.
  kxerr::Error want = cursor->err;
  auto it = NewParsedIterator<int, int>(
      std::move(cursor), KVParser<int, int>([](PrefixIterator&) { return kx::Result<int>(0); },
                                            [](PrefixIterator&) { return kx::Result<int>(0); }));
  auto wrapped = WrapParsedIterator<int, int, int, int>(
      std::move(it), [](int k) { return kx::Result<int>(k); }, [](int v) { return kx::Result<int>(v); });
  EXPECT_FALSE(wrapped->Valid());
  // The error passes through two layers, from the cursor to the parsed walk and on to the wrapper.
  EXPECT_EQ(wrapped->Err(), want);
  wrapped->Close();
}

}  // namespace
}  // namespace orvane::db
