/*
 * Checks the key's byte form and error texts, then runs sequences against a real database and
 * compares the identifiers handed out with the counter record left in storage. The fixture's
 * sequences share the record of ResourceIdSequenceKey, so a test can set it, let a sequence lease
 * from it and read it back. FailingCommitDB wraps that database to show what a lost lease leaves
 * behind, and the last test has threads compete for small blocks across a restart.
 */
#include "platform/model/sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/db/rocksdrv/test_support.h"

namespace orvane::model {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SequenceKeyTest, Forms) {
  auto k = db::MarshalField(EventIDSequenceKey);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, (Bytes{0xF1, 0x01, 0x05}));
  EXPECT_EQ(ResourceIdSequenceKey.String(), "Sequence|1");
  EXPECT_EQ(TransactionIdSequenceKey.String(), "Sequence|2");

  SequenceKey back;
  ASSERT_FALSE(back.UnmarshalBinary(*k));
  EXPECT_EQ(back.Number(), 5);
  // The table is checked before the number is read, so this error names both tables, while the
  // two-byte key below fails on its missing number.
  EXPECT_EQ(back.UnmarshalBinary(Bytes{0xF2, 0x01, 0x05}).Text(),
            "can't deserialize 'SequenceKey' type: wrong table '0xF201', expected '0xF101'");
  EXPECT_EQ(back.UnmarshalBinary(Bytes{0xF1, 0x01}).Text(),
            "can't deserialize 'SequenceKey' type: can't deserialize 'UInt8' type: a buffer is too small");
  // Filled with 0xEE to show that a refused write leaves the caller's buffer untouched.
  Bytes small(2, 0xEE);
  EXPECT_EQ(ResourceIdSequenceKey.MarshalTo(small).err.Text(),
            "can't serialize 'SequenceKey' type: a buffer is too small");
  EXPECT_EQ(small, Bytes(2, 0xEE));
}

// A database that fails the commits it is told to fail, around the real one;
// the failed transaction is discarded as a failed commit would leave it.
class FailingCommitDB final : public db::LLDb {
 public:
  explicit FailingCommitDB(db::LLDb& inner) : inner_(inner) {}
  // How many of the next transactions will fail. It is counted down when a transaction is opened,
  // not when it is committed.
  int fail_next = 0;
  // Names of the opened transactions in order, those that will fail included.
  std::vector<std::string> names;

  void Close() override { inner_.Close(); }
  std::unique_ptr<db::LLTx> NewTransaction(const kxctx::Context& ctx, std::string_view name,
                                           bool writable) override {
    names.emplace_back(name);
    auto tx = inner_.NewTransaction(ctx, name, writable);
    if (fail_next == 0) return tx;
    --fail_next;
    return std::make_unique<Tx>(std::move(tx));
  }
  std::unique_ptr<db::LLTx> NewTransactionWithID(const kxctx::Context& ctx, std::string_view name, bool writable,
                                                 uint64_t) override {
    // Drops the given identifier and goes through NewTransaction, so names and fail_next apply
    // here too.
    return NewTransaction(ctx, name, writable);
  }
  db::LLDb& SetLogReads(bool on) override { return inner_.SetLogReads(on); }
  db::LLDb& SetLogScans(bool on) override { return inner_.SetLogScans(on); }
  db::LLDb& SetLogWrites(bool on) override { return inner_.SetLogWrites(on); }

  // One shared value, so a test can recognise it with kxerr::Is after it has passed through Lease
  // and Next.
  inline static const kxerr::Error kInjected = kxerr::New("injected commit failure");

 private:
  // Passes each call on to the real transaction except Commit, so reads and writes behave normally
  // until the end.
  class Tx final : public db::LLTx {
   public:
    explicit Tx(std::unique_ptr<db::LLTx> in) : in_(std::move(in)) {}
    void AddHook(std::shared_ptr<db::TxHook> h) override { in_->AddHook(std::move(h)); }
    kxerr::Error Commit() override {
      // Drops the writes made so far. Lease's DiscardOnExit then discards the same inner
      // transaction again, so Discard must bear being repeated.
      in_->Discard();
      return kInjected;
    }
    db::DecrementResult DecrementCounter(const db::Key& k) override { return in_->DecrementCounter(k); }
    db::DecrementResult DecrementCounterBy(const db::Key& k, uint64_t d) override {
      return in_->DecrementCounterBy(k, d);
    }
    kxerr::Error Delete(const db::Key& k) override { return in_->Delete(k); }
    kxerr::Error DeleteBytes(db::ByteView k) override { return in_->DeleteBytes(k); }
    void Discard() override { in_->Discard(); }
    kx::Result<uint64_t> GetCounter(const db::Key& k) override { return in_->GetCounter(k); }
    kxerr::Error GetValue(const db::Key& k, const db::ValueFunc& fn) override { return in_->GetValue(k, fn); }
    kx::Result<db::Bytes> GetValueCopy(const db::Key& k) override { return in_->GetValueCopy(k); }
    kx::Result<bool> GetValueIfExists(const db::Key& k, const db::ValueFunc& fn) override {
      return in_->GetValueIfExists(k, fn);
    }
    db::IncrementResult IncrementCounter(const db::Key& k) override { return in_->IncrementCounter(k); }
    db::IncrementResult IncrementCounterBy(const db::Key& k, uint64_t d) override {
      return in_->IncrementCounterBy(k, d);
    }
    bool IsReadOnly() const override { return in_->IsReadOnly(); }
    kx::Result<bool> KeyExists(const db::Key& k) override { return in_->KeyExists(k); }
    std::unique_ptr<db::PrefixIterator> PrefixIterator(const db::Key& p) override { return in_->PrefixIterator(p); }
    kxerr::Error SetKeyValue(const db::KeyValue& kv) override { return in_->SetKeyValue(kv); }
    kxerr::Error SetNewKeyValue(const db::KeyValue& kv) override { return in_->SetNewKeyValue(kv); }
    kxerr::Error SetNewValue(const db::Key& k, const db::DatabaseMarshaler* v) override {
      return in_->SetNewValue(k, v);
    }
    kxerr::Error SetValue(const db::Key& k, const db::DatabaseMarshaler* v) override { return in_->SetValue(k, v); }

   private:
    std::unique_ptr<db::LLTx> in_;
  };

  // Not owned; the wrapped database must outlive this one.
  db::LLDb& inner_;
};

class SequenceTest : public db::rocksdrv::testing::DBTest {
 protected:
  std::unique_ptr<Sequence> Make(db::LLDb& database, uint64_t bandwidth = 1024) {
    auto s = NewSequence(kxctx::Context::Background(), "resourceID", database, ResourceIdSequenceKey, bandwidth);
    // The streamed text is evaluated only when the check fails, so error() isn't called on a good
    // result.
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  uint64_t Next(Sequence& s) {
    auto v = s.Next(kxctx::Context::Background());
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    // 0 marks a failure: a sequence without a record starts at 1, so no test here expects 0.
    return v ? *v : 0;
  }
  std::optional<uint64_t> Stored() { return Read(ResourceIdSequenceKey); }
};

TEST_F(SequenceTest, LeasesBlocksAndContinuesAfterARestart) {
  auto s = Make(*db_);
  EXPECT_EQ(Stored(), 1025u);  // the first block is leased at creation
  EXPECT_EQ(Next(*s), 1u);
  for (uint64_t want = 2; want <= 1024; ++want) ASSERT_EQ(Next(*s), want);
  EXPECT_EQ(Stored(), 1025u);
  // The first block ended at 1024, so this call leases 1025 to 2048 and moves the record to 1025 +
  // 1024 = 2049.
  EXPECT_EQ(Next(*s), 1025u);
  EXPECT_EQ(Stored(), 2049u);
  for (uint64_t want = 1026; want <= 1500; ++want) ASSERT_EQ(Next(*s), want);

  // The sequence holds a reference to the database, so it must go before the database is reopened.
  // Its unused identifiers, 1501 to 2048, are lost with it.
  s.reset();
  Reopen();
  EXPECT_EQ(Stored(), 2049u);
  s = Make(*db_);
  EXPECT_EQ(Next(*s), 2049u);
  EXPECT_EQ(Stored(), 3073u);
}

TEST_F(SequenceTest, StartsAtTheStoredValueAndReleaseStoresTheNextOne) {
  Put(ResourceIdSequenceKey, 5000);
  auto s = Make(*db_);
  EXPECT_EQ(Next(*s), 5000u);
  EXPECT_EQ(Stored(), 6024u);

  // Rewinds the record by hand, so the new sequence leases from 1 again and leaves 1025 stored
  // until Release lowers it to 4.
  Put(ResourceIdSequenceKey, 1);
  s = Make(*db_);
  for (uint64_t want = 1; want <= 3; ++want) ASSERT_EQ(Next(*s), want);
  ASSERT_FALSE(s->Release(kxctx::Context::Background()));
  EXPECT_EQ(Stored(), 4u);
  // Released: the next identifier leases a block that starts right there.
  EXPECT_EQ(Next(*s), 4u);
  // The block after the release starts at 4 and ends at 4 + 1024.
  EXPECT_EQ(Stored(), 1028u);

  ASSERT_FALSE(s->Release(kxctx::Context::Background()));
  // The second release stored 5, so another sequence on the same key carries on without a gap.
  auto again = Make(*db_);
  EXPECT_EQ(Next(*again), 5u);
}

TEST_F(SequenceTest, AFailedLeaseIsReturnedAndTheNextCallLeasesAgain) {
  FailingCommitDB failing(*db_);
  failing.fail_next = 1;
  auto first = NewSequence(kxctx::Context::Background(), "txID", failing, ResourceIdSequenceKey, 4);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(kxerr::Is(first.error(), FailingCommitDB::kInjected));
  // The failed commit left no record, so the next sequence still starts at 1.
  EXPECT_EQ(Stored(), std::nullopt);

  auto s = Make(failing, 4);
  for (uint64_t want = 1; want <= 4; ++want) ASSERT_EQ(Next(*s), want);
  // The block of 4 is used up and the record stands at 5, so the next call must lease and meets
  // the failure.
  failing.fail_next = 1;
  auto v = s->Next(kxctx::Context::Background());
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(kxerr::Is(v.error(), FailingCommitDB::kInjected));
  EXPECT_EQ(Stored(), 5u);
  // The failed attempt used up no identifier: 5 is still next, and the new lease stores 5 + 4 = 9.
  EXPECT_EQ(Next(*s), 5u);
  EXPECT_EQ(Stored(), 9u);
  EXPECT_EQ(failing.names.back(), "sequence(resourceID).Lease");
}

TEST_F(SequenceTest, ThreadsGetEveryIdentifierOnceInIncreasingOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  std::vector<std::vector<uint64_t>> got(kThreads);
  uint64_t last_before_restart = 0;
  // Each round hands out 8 * 300 = 2400 identifiers, exactly 150 blocks of 16. The first round
  // therefore ends at 2400 with 2401 stored, and the second starts there.
  for (int round = 0; round < 2; ++round) {
    // A small block makes the threads meet at many leases.
    auto s = Make(*db_, 16);
    std::vector<std::vector<uint64_t>> ids(kThreads);
    {
      // The jthreads join at the end of this scope, so the lists are complete before they are read
      // below.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. Each thread appends only to
        // its own list, which therefore needs no lock.
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) {
            auto v = s->Next(kxctx::Context::Background());
            // A failed call adds nothing, and the size check below then reports it.
            if (v) ids[t].push_back(*v);
          }
        });
      }
    }
    std::vector<uint64_t> all;
    for (const auto& list : ids) {
      ASSERT_EQ(list.size(), static_cast<size_t>(kPerThread));
      EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
      // is_sorted accepts equal neighbours, so repeats within one thread are ruled out separately.
      EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
      all.insert(all.end(), list.begin(), list.end());
    }
    // Once the lists are merged and sorted, an identifier given to two threads would show up as
    // equal neighbours.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // Starts from 0 in the first round, which any identifier passes; in the second it proves that
    // nothing from before the restart is reused.
    EXPECT_GT(all.front(), last_before_restart);
    last_before_restart = all.back();
    s.reset();
    Reopen();
  }
}

}  // namespace
}  // namespace orvane::model
