/*
 * Walks prefixes of a test database and compares the keys found, in order, with lists written out
 * by hand. The tests cover where a walk starts and stops, when Seek is allowed, which reads join
 * the conflict check at commit, an iterator whose transaction has ended, and a disk that fails
 * halfway. Several go through Walk, which drains an iterator and checks that it ended without an
 * error. Some keys are stored beforehand and others written through the open transaction, to show
 * that a walk merges both.
 */
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

#include <atomic>

#include "platform/db/rocksdrv/binding_options.h"
#include "platform/db/rocksdrv/test_support.h"

namespace orvane::db::rocksdrv {
namespace {

using testing::DBTest;
using testing::K;

// The keys of a walk, each decoded as a table key over a UInt64.
std::vector<std::pair<uint16_t, uint64_t>> Walk(PrefixIterator& it) {
  // Starts from where the iterator stands, so an earlier Seek by the caller decides the first key.
  // The iterator counts as used afterwards and is left for the caller to close.
  std::vector<std::pair<uint16_t, uint64_t>> out;
  for (; it.Valid(); it.Next()) {
    Bytes k = it.KeyCopy();
    FieldEncoder dec(k);
    Table t;
    UInt64 id;
    dec.UnmarshalField(t);
    dec.UnmarshalField(id);
    EXPECT_FALSE(dec.Error());
    out.emplace_back(t.value, id.value);
  }
  // A read error also makes Valid() false, so without this check a walk cut short could pass for a
  // complete one.
  EXPECT_FALSE(it.Err());
  return out;
}

using Keys = std::vector<std::pair<uint16_t, uint64_t>>;

TEST_F(DBTest, PrefixWalkIsInByteOrderAndStopsAtThePrefixEnd) {
  // 0x100 is 256, so the walk must give 1, 2, 256, 300. Keys with the low byte first would put 256
  // ahead of 1.
  for (uint64_t id : {300, 2, 0x100, 1}) Put(K(2, id), id);
  Put(K(1, 5), 0);
  Put(K(3, 0), 0);
  auto tx = Tx();
  auto it = tx->PrefixIterator(TableKey(Table(2), WildcardKey()));
  EXPECT_EQ(Walk(*it), (Keys{{2, 1}, {2, 2}, {2, 0x100}, {2, 300}}));
  it->Close();

  // The whole database, with this transaction's own writes and deletions.
  ASSERT_FALSE(tx->SetValue(K(2, 7), nullptr));
  ASSERT_FALSE(tx->Delete(K(1, 5)));
  // An empty prefix matches every key, so table 3 shows up, while {1, 5}, deleted just above, does
  // not.
  it = tx->PrefixIterator(Empty());
  EXPECT_EQ(Walk(*it), (Keys{{2, 1}, {2, 2}, {2, 7}, {2, 0x100}, {2, 300}, {3, 0}}));
  it->Close();

  // Its own writes on either side of the prefix stay outside the walk, with
  // stored keys after the prefix or without.
  for (const auto& k : {K(1, 9), K(3, 1), K(5, 1), K(6, 1)}) ASSERT_FALSE(tx->SetValue(k, nullptr));
  // The iterator of a writable transaction compares keys with the prefix in Valid(), besides the
  // upper bound given to RocksDB.
  it = tx->PrefixIterator(TableKey(Table(2), WildcardKey()));
  EXPECT_EQ(Walk(*it), (Keys{{2, 1}, {2, 2}, {2, 7}, {2, 0x100}, {2, 300}}));
  it->Close();
  it = tx->PrefixIterator(TableKey(Table(5), WildcardKey()));
  EXPECT_EQ(Walk(*it), (Keys{{5, 1}}));
  it->Close();

  // A key equal to the prefix is inside the walk; an unused prefix is empty.
  it = tx->PrefixIterator(K(2, 2));
  EXPECT_EQ(Walk(*it), (Keys{{2, 2}}));
  it->Close();
  it = tx->PrefixIterator(TableKey(Table(9), WildcardKey()));
  EXPECT_FALSE(it->Valid());
  it->Close();
  ASSERT_FALSE(tx->Commit());
}

// A walk is bounded by the first key past its prefix: trailing 0xff bytes
// carry into the byte before them, and a prefix of 0xff bytes alone has no
// bound at all.
TEST_F(DBTest, PrefixWalkEndsPastItsLastByteValues) {
  for (uint64_t id : {0xfeffu, 0xff00u, 0xffffu, 0x10000u}) Put(K(2, id), id);
  Put(K(3, 0), 0);
  // The prefix is 00 02, six 00 bytes and ff, so its bound is 00 02, five 00 bytes and 01. Ids
  // 0xff00 and 0xffff lie below that; 0x10000 is past it, and 0xfeff sorts before the prefix.
  Bytes last = kxerr::MustV(MarshalField(K(2, 0xffff)));
  last.pop_back();  // ... 0x00 0xff
  // All eight id bytes are ff, so the carry runs into the table bytes: the bound becomes 00 03,
  // and {3, 0} stays out.
  Bytes ff = kxerr::MustV(MarshalField(K(2, 0xffffffffffffffffu)));
  Put(K(2, 0xffffffffffffffffu), 0);
  struct Case {
    const char* name;
    Bytes prefix;
    Keys want;
  };
  const Case cases[] = {
      {"one trailing 0xff", last, {{2, 0xff00}, {2, 0xffff}}},
      {"eight trailing 0xff", ff, {{2, 0xffffffffffffffffu}}},
      {"only 0xff bytes", Bytes{0xff, 0xff}, {}},
  };
  auto tx = Tx(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = tx->PrefixIterator(Encoded(c.prefix));
    EXPECT_EQ(Walk(*it), c.want);
    it->Close();
  }
  tx->Discard();
}

TEST_F(DBTest, SeekOnlyBeforeFirstUse) {
  for (uint64_t id : {1, 2, 3}) Put(K(2, id), id);
  Put(K(1, 5), 0);
  auto tx = Tx(false);
  auto it = tx->PrefixIterator(TableKey(Table(2), WildcardKey()));
  ASSERT_FALSE(it->Seek(K(2, 3)));
  // Seeking does not count as use, so it can be repeated; the later call wins and the walk starts
  // at 2, not 3.
  ASSERT_FALSE(it->Seek(K(2, 2)));
  EXPECT_EQ(Walk(*it), (Keys{{2, 2}, {2, 3}}));
  // Walk has called Valid(), so the iterator is used even though it has reached its end.
  kxerr::Error err = it->Seek(K(2, 1));
  EXPECT_EQ(err.Text(), "attempt to Seek() on used iterator");
  auto logged = capture_->WithMessage("attempt to Seek() on used iterator");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, kxlog::Level::kError);
  it->Close();

  // A seek before the prefix stands on the first key after it, inside the
  // prefix or not.
  struct Case {
    const char* name;
    Bytes target;
    Keys want;
  };
  const Case cases[] = {
      {"past every key of the prefix", Bytes{0, 2, 0xFF}, {}},
      {"before a key of another table", kxerr::MustV(MarshalField(K(1, 4))), {}},
      {"after every key before the prefix",
       kxerr::MustV(MarshalField(K(1, 6))),
       {{2, 1}, {2, 2}, {2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    it = tx->PrefixIterator(TableKey(Table(2), WildcardKey()));
    // From {1, 4} RocksDB stops at {1, 5}, outside the prefix, so the walk is empty at once; from
    // {1, 6} it stops at {2, 1}.
    ASSERT_FALSE(it->Seek(Encoded(c.target)));
    EXPECT_EQ(Walk(*it), c.want);
    it->Close();
  }
  EXPECT_THROW(it->Close(), kxerr::Fault) << "a second Close stops the process";
  tx->Discard();
}

TEST_F(DBTest, IteratorValueJoinsTheConflictCheckButValueCopyDoesNot) {
  struct Case {
    const char* name;
    bool use_value;
    kxerr::Error want;
  };
  const Case cases[] = {{"Value", true, ErrConflict}, {"ValueCopy", false, kxerr::Error()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(K(2, 1), 1);
    auto tx = Tx();
    auto it = tx->PrefixIterator(TableKey(Table(2), WildcardKey()));
    ASSERT_TRUE(it->Valid());
    // In a writable transaction Value() reads the key again for update, which records it for the
    // conflict check; ValueCopy() takes the bytes from the iterator and records nothing.
    if (c.use_value) {
      ASSERT_FALSE(it->Value(
          [](ByteView v) { return v.size() == 8 ? kxerr::Error() : kxerr::New("bad value"); }));
    } else {
      EXPECT_EQ(it->ValueCopy().size(), 8u);
    }
    it->Close();
    ASSERT_FALSE(tx->SetValue(K(5, 1), UInt8(1)));
    Put(K(2, 1), 2);
    Put(K(2, 9), 9);  // a new key under the walked prefix
    // The new key {2, 9} raises no conflict in the ValueCopy case: what is recorded is single
    // keys, not the range walked.
    EXPECT_EQ(tx->Commit(), c.want);
  }
}

TEST_F(DBTest, IteratorLeftOpenAtCommitIsReleasedSafely) {
  Put(K(2, 1), 1);
  auto tx = Tx();
  auto it = tx->PrefixIterator(Empty());
  ASSERT_TRUE(it->Valid());
  ASSERT_FALSE(tx->Commit());
  // Commit has released the RocksDB iterator underneath, so the walk is over, but Close() must
  // still be accepted once.
  EXPECT_FALSE(it->Valid());
  it->Close();
  EXPECT_EQ(Read(K(2, 1)), 1u);
}

// A file system whose reads of table files fail once switched on.
class FailingReads : public rocksdb::FileSystemWrapper {
 public:
  explicit FailingReads(std::shared_ptr<rocksdb::FileSystem> base)
      : FileSystemWrapper(std::move(base)) {}
  const char* Name() const override { return "FailingReads"; }

  rocksdb::IOStatus NewRandomAccessFile(const std::string& f, const rocksdb::FileOptions& opts,
                                        std::unique_ptr<rocksdb::FSRandomAccessFile>* r,
                                        rocksdb::IODebugContext* dbg) override {
    rocksdb::IOStatus s = target()->NewRandomAccessFile(f, opts, r, dbg);
    // On failure r holds no file to wrap. Files of other kinds are passed through, so only table
    // reads can fail.
    if (s.ok() && f.ends_with(".sst")) *r = std::make_unique<File>(std::move(*r), &failing);
    return s;
  }

  // Wrapped files hold a pointer to this switch, so it also affects files already open, and this
  // object must outlive them.
  std::atomic<bool> failing{false};

 private:
  class File : public rocksdb::FSRandomAccessFileOwnerWrapper {
   public:
    File(std::unique_ptr<rocksdb::FSRandomAccessFile> f, std::atomic<bool>* failing)
        : FSRandomAccessFileOwnerWrapper(std::move(f)), failing_(failing) {}
    rocksdb::IOStatus Read(uint64_t offset, size_t n, const rocksdb::IOOptions& options,
                           rocksdb::Slice* result, char* scratch,
                           rocksdb::IODebugContext* dbg) const override {
      if (failing_->load()) return rocksdb::IOStatus::IOError("injected read error");
      return target()->Read(offset, n, options, result, scratch, dbg);
    }

   private:
    std::atomic<bool>* failing_;
  };
};

TEST_F(DBTest, ReadErrorEndsTheWalkThroughErr) {
  constexpr uint64_t kKeys = 3000;
  {
    auto tx = Tx();
    // 3000 values of 100 bytes make about 300,000 bytes, enough that the walk still has blocks to
    // read after the tenth key.
    for (uint64_t i = 0; i < kKeys; ++i)
      ASSERT_FALSE(tx->SetValue(K(2, i), Raw16(Bytes(100, 'v'))));
    ASSERT_FALSE(tx->Commit());
  }
  auto fs = std::make_shared<FailingReads>(rocksdb::FileSystem::Default());
  std::shared_ptr<rocksdb::Env> env = rocksdb::NewCompositeEnv(fs);
  // The compaction at open leaves every key in table files, read from disk.
  Reopen({[&](Options& o) {
    o.enable_statistics = false;
    o.bloom_filter_bits_per_key.reset();
    // The engine gets a raw pointer, so env has to stay alive until the database is closed.
    o.engine_options = [&](BindingDBOptions& b) { b.c().env = env.get(); };
  }});

  auto tx = Tx(false);
  auto it = tx->PrefixIterator(TableKey(Table(2), WildcardKey()));
  uint64_t seen = 0;
  for (; it->Valid(); it->Next()) {
    // Keys from blocks already read still come out, so seen may pass 10 before the walk ends.
    if (++seen == 10) fs->failing = true;
  }
  kxerr::Error err = it->Err();
  EXPECT_LT(seen, kKeys);
  EXPECT_TRUE(err.Text().find("injected read error") != std::string::npos) << err.Text();
  it->Close();
  tx->Discard();
  fs->failing = false;
  // db_ belongs to the fixture and would outlive env and fs, which are locals here, so it is
  // closed and dropped first.
  db_->Close();
  db_.reset();
}

}  // namespace
}  // namespace orvane::db::rocksdrv
