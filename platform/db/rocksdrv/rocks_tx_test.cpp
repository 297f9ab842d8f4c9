/*
 * Runs storage transactions against a real database that the fixture opens in a fresh temporary
 * directory for each test. Put and Read seed and inspect committed state in transactions of their
 * own, so they also act as the other writer or reader beside a transaction still open in the test.
 * Hooks attached to a transaction append their calls to one journal, whose order is compared as a
 * whole, and the captured log shows how failed commits were reported. An error value tests true
 * when it holds a failure, so ASSERT_FALSE around a call demands success.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "platform/db/rocksdrv/binding_options.h"
#include "platform/db/rocksdrv/test_support.h"
#include "util/tracing/tracing.h"

namespace orvane::db::rocksdrv {
namespace {

using testing::DBTest;
using testing::K;

// A hook that records every call into a shared journal.
class RecordingHook : public TxHook {
 public:
  RecordingHook(std::string name, std::vector<std::string>* journal) : name_(std::move(name)), journal_(journal) {}
  kxerr::Error Flush() override {
    journal_->push_back("Flush " + name_);
    // Runs after the journal entry and before the error is returned, so one hook can both act on
    // the transaction and fail its commit.
    if (on_flush) on_flush();
    return flush_err;
  }
  void OnCommit() override {
    journal_->push_back("OnCommit " + name_);
    ++outcomes;
  }
  void AfterCommit() override { journal_->push_back("AfterCommit " + name_); }
  void OnDiscard() override {
    journal_->push_back("OnDiscard " + name_);
    // Counted before the throw below, so a hook that fails here still counts as told.
    ++outcomes;
    if (throw_on_discard) kxerr::Raise(kxerr::New("discard of " + name_ + " failed"));
  }

  // Empty by default, which lets the commit go on.
  kxerr::Error flush_err;
  std::function<void()> on_flush;
  bool throw_on_discard = false;
  // Counts OnCommit and OnDiscard together; a commit followed by a stray discard would give 2.
  int outcomes = 0;

 private:
  std::string name_;
  // Not owned. The journal must outlive every call to the hook, including the OnDiscard that a
  // transaction makes when it is dropped unended.
  std::vector<std::string>* journal_;
};

using Journal = std::vector<std::string>;

// Three hooks on one journal, attached in the order A, B, C. The journal is declared first because
// the hooks take its address while the members are initialised. A copy of the struct would share
// the hooks, and they would go on writing to the journal of the original.
struct Hooks {
  Journal journal;
  std::shared_ptr<RecordingHook> a = std::make_shared<RecordingHook>("A", &journal);
  std::shared_ptr<RecordingHook> b = std::make_shared<RecordingHook>("B", &journal);
  std::shared_ptr<RecordingHook> c = std::make_shared<RecordingHook>("C", &journal);
  void AddTo(LLTx& tx) {
    tx.AddHook(a);
    tx.AddHook(b);
    tx.AddHook(c);
  }
  bool EachToldOnce() const { return a->outcomes == 1 && b->outcomes == 1 && c->outcomes == 1; }
};

TEST_F(DBTest, HooksRunLastAttachedFirst) {
  Hooks h;
  auto tx = Tx(false);
  h.AddTo(*tx);
  ASSERT_FALSE(tx->Commit()) << "a read-only transaction commits and runs its hooks";
  // AfterCommit only once every hook had OnCommit: what one hook releases
  // there sees the state that the others set up.
  EXPECT_EQ(h.journal, (Journal{"Flush C", "Flush B", "Flush A", "OnCommit C", "OnCommit B", "OnCommit A",
                                "AfterCommit C", "AfterCommit B", "AfterCommit A"}));
  // Discard after a commit must do nothing; a second round of outcomes would raise the counts to
  // 2.
  tx->Discard();
  EXPECT_TRUE(h.EachToldOnce());

  // The next commit runs its own hooks alone, and keeps none of them past it.
  Hooks next;
  auto again = Tx(false);
  next.AddTo(*again);
  ASSERT_FALSE(again->Commit());
  EXPECT_TRUE(h.EachToldOnce());
  EXPECT_TRUE(next.EachToldOnce());
  // The transaction is still in scope here, so a count of 1 shows that it let go of its hooks when
  // it ended, not when it was destroyed.
  EXPECT_EQ(next.a.use_count(), 1);
  EXPECT_EQ(next.c.use_count(), 1);
}

TEST_F(DBTest, FlushErrorAbortsBeforeTheStorageCommit) {
  Hooks h;
  kxerr::Error boom = kxerr::New("flush failed");
  h.b->flush_err = boom;
  auto late = std::make_shared<RecordingHook>("late", &h.journal);
  auto tx = Tx();
  ASSERT_FALSE(tx->SetValue(K(1, 1), UInt64(1)));
  h.AddTo(*tx);
  // C is flushed first, so the late hook joins while the flushing is under way and before B fails.
  h.c->on_flush = [&] { tx->AddHook(late); };
  EXPECT_EQ(tx->Commit(), boom) << "the Flush error comes back unchanged";
  // B's error stops the flushing, so A is never flushed, yet A still gets OnDiscard. The late hook
  // was attached last and is therefore told first.
  EXPECT_EQ(h.journal, (Journal{"Flush C", "Flush B", "OnDiscard late", "OnDiscard C", "OnDiscard B", "OnDiscard A"}));
  tx->Discard();
  EXPECT_TRUE(h.EachToldOnce());
  EXPECT_EQ(late->outcomes, 1) << "a hook added during Flush is not flushed but is told the outcome";
  EXPECT_EQ(Read(K(1, 1)), std::nullopt);
}

TEST_F(DBTest, HookWritesInFlushArePartOfTheCommit) {
  Journal journal;
  auto hook = std::make_shared<RecordingHook>("A", &journal);
  auto tx = Tx();
  // The write goes through the transaction that is being committed, which is still open to writes
  // while its hooks flush.
  hook->on_flush = [&] { ASSERT_FALSE(tx->SetValue(K(1, 9), UInt64(9))); };
  tx->AddHook(hook);
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(Read(K(1, 9)), 9u);
}

TEST_F(DBTest, FaultsOfOnDiscardAreCollectedAndRaisedAgain) {
  Hooks h;
  h.a->throw_on_discard = true;
  h.c->throw_on_discard = true;
  auto tx = Tx();
  h.AddTo(*tx);
  try {
    tx->Discard();
    FAIL() << "expected a fault";
  } catch (const kxerr::Fault& f) {
    // The texts are joined by a newline in the order of the calls: C, then A. B ran between them
    // without a fault, so one failing hook does not keep the rest from being told.
    EXPECT_EQ(f.error().Text(), "discard of C failed\ndiscard of A failed");
  }
  EXPECT_TRUE(h.EachToldOnce());
  // Outside the try block on purpose: the transaction has ended despite the fault, so this call
  // must neither throw nor tell the hooks again.
  tx->Discard();
  EXPECT_TRUE(h.EachToldOnce());
}

TEST_F(DBTest, LaterOfTwoConflictingCommittersFailsAndWritesNothing) {
  Put(K(1, 1), 10);
  Put(K(1, 2), 20);
  auto first = Tx();
  auto second = Tx();
  Hooks h;
  h.AddTo(*second);
  ASSERT_EQ(*first->GetCounter(K(1, 1)), 10u);
  // Both transactions have now read 10 from the same key, so whichever commits second has based
  // its work on a stale value.
  ASSERT_EQ(*second->GetCounter(K(1, 1)), 10u);
  ASSERT_FALSE(first->SetValue(K(1, 1), UInt64(11)));
  ASSERT_FALSE(first->SetValue(K(1, 2), UInt64(21)));
  ASSERT_FALSE(second->SetValue(K(1, 1), UInt64(12)));
  ASSERT_FALSE(second->SetValue(K(1, 3), UInt64(32)));
  ASSERT_FALSE(first->Commit());
  // The snapshot still shows neither of the first's writes.
  EXPECT_EQ(*second->GetCounter(K(1, 2)), 20u);
  EXPECT_EQ(second->Commit(), ErrConflict);
  // All three hooks are flushed before the storage commit finds the conflict; only then do they
  // get OnDiscard, and none gets OnCommit.
  EXPECT_EQ(h.journal, (Journal{"Flush C", "Flush B", "Flush A", "OnDiscard C", "OnDiscard B", "OnDiscard A"}));
  second->Discard();
  EXPECT_TRUE(h.EachToldOnce());
  EXPECT_EQ(Read(K(1, 1)), 11u);
  EXPECT_EQ(Read(K(1, 2)), 21u);
  // Only key 1 was in conflict, but the write to key 3 must be lost with it.
  EXPECT_EQ(Read(K(1, 3)), std::nullopt);
  EXPECT_EQ(capture_->WithMessage("Commit conflict").size(), 1u);
}

// A commit checks the keys its transaction read or wrote against the writes
// made since, which the engine holds only in its write buffers and in the
// flushed ones it keeps for that check. A long transaction outlasts other
// writers' small commits that fit in that history and commits; past it, the
// commit is a conflict like any other, and a new attempt commits.
TEST_F(DBTest, LongTransactionOutlastsSmallWritersWithinTheHistoryElseConflicts) {
  const BindingDBOptions engine = MakeBindingOptions({});
  const auto history = static_cast<size_t>(engine.c().max_write_buffer_size_to_maintain);
  // Three quarters of the history must be at least one write buffer, or the first case would never
  // make the check look beyond the active buffer.
  ASSERT_GE(history / 4 * 3, engine.c().write_buffer_size) << "the writes within the history fill a buffer";
  constexpr size_t kValueBytes = 4 << 10;
  // Commits of one value each from 8 threads, every key new, until `bytes`
  // of values are written.
  std::atomic<uint64_t> next{0};
  auto writeBeside = [&](size_t bytes) {
    std::atomic<size_t> written{0};
    std::vector<std::thread> writers;
    for (uint16_t t = 0; t < 8; ++t) {
      writers.emplace_back([&, t] {
        Encoded value(Bytes(kValueBytes, 'w'));
        // fetch_add returns the total before this value, so each thread claims its share before
        // writing. For 10000 bytes the claims at 0, 4096 and 8192 pass and the one at 12288 stops,
        // which makes three commits.
        while (written.fetch_add(kValueBytes) < bytes) {
          auto tx = Tx();
          // The counter is shared by the threads and by both cases, so no key repeats, and tables
          // 10 to 17 stay clear of table 1. The writers thus conflict neither with each other nor
          // with the long transaction.
          EXPECT_FALSE(tx->SetValue(K(10 + t, next++), &value));
          EXPECT_FALSE(tx->Commit());
        }
      });
    }
    // The threads use the locals of this call by reference, so they must be joined before it
    // returns.
    for (std::thread& w : writers) w.join();
  };
  // A transaction that has read one key and written another.
  auto longTx = [&] {
    auto tx = Tx();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns
    // the transaction.
    EXPECT_EQ(*tx->GetCounter(K(1, 1)), 1u);
    EXPECT_FALSE(tx->SetValue(K(1, 2), UInt64(2)));
    return tx;
  };
  Put(K(1, 1), 1);
  struct Case {
    const char* name;
    size_t written;
    bool conflict;
  };
  // With a history of 8 MiB the cases would write 6 MiB and 24 MiB. The gap on both sides leaves
  // room for what the engine stores besides the values.
  const Case cases[] = {
      {"writes within the history", history / 4 * 3, false},
      {"writes past the history", history * 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Begun before the writers start, so that all their commits fall after its snapshot.
    auto tx = longTx();
    writeBeside(c.written);
    kxerr::Error err = tx->Commit();
    if (!c.conflict) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    // No writer touched the keys of this transaction; it fails because the history no longer
    // reaches back far enough to prove that.
    EXPECT_EQ(err, ErrConflict) << err.Text();
    auto again = longTx();
    err = again->Commit();
    EXPECT_FALSE(err) << "a new attempt commits: " << err.Text();
  }
  // Only the second case may log a conflict, and running out of history must not be reported as an
  // engine error.
  EXPECT_EQ(capture_->WithMessage("Commit conflict").size(), 1u);
  EXPECT_TRUE(capture_->WithMessage("Commit error").empty());
}

// What a restore relies on: the writes land together at the commit or not at
// all, a deletion and a later write of one key keep their order, and the
// transaction no longer loses to a writer that came in between.
TEST_F(DBTest, UnguardedWritesCommitTogetherOrNotAtAll) {
  Put(K(1, 1), 1);
  Put(K(1, 2), 2);
  // The discarded round goes first because it leaves the seeded values in place for the committed
  // round.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "discarded");
    auto tx = Tx();
    auto* unguarded = dynamic_cast<UnguardedWrites*>(tx.get());
    ASSERT_NE(unguarded, nullptr);
    // Must come before the writes, since it covers only those made from here on.
    unguarded->WriteUnguarded();
    ASSERT_FALSE(tx->Delete(K(1, 1)));
    ASSERT_FALSE(tx->Delete(K(1, 2)));
    ASSERT_FALSE(tx->SetValue(K(1, 2), UInt64(22)));
    ASSERT_FALSE(tx->SetValue(K(1, 3), UInt64(33)));
    EXPECT_EQ(Read(K(1, 3)), std::nullopt) << "nothing is visible before the commit";
    if (!commit) {
      tx->Discard();
      EXPECT_EQ(Read(K(1, 1)), 1u);
      EXPECT_EQ(Read(K(1, 2)), 2u);
      EXPECT_EQ(Read(K(1, 3)), std::nullopt);
      continue;
    }
    Put(K(1, 2), 7);  // another writer between; a guarded transaction would lose to it
    ASSERT_FALSE(tx->Commit());
    EXPECT_EQ(Read(K(1, 1)), std::nullopt);
    // The transaction's delete came before its write of 22, so the key survives, and the commit
    // also replaces the 7 written meanwhile.
    EXPECT_EQ(Read(K(1, 2)), 22u);
    EXPECT_EQ(Read(K(1, 3)), 33u);
  }
}

// A transaction may begin on what an ended one left behind: however that
// one ended, the next sees none of its writes, reads from a snapshot of its
// own, reads its own writes and loses to a writer that came in between.
TEST_F(DBTest, EveryTransactionStartsCleanHoweverTheLastOneEnded) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"committed", [&] { Put(K(2, 1), 1); }},
      {"committed unguarded",
       [&] {
         auto tx = Tx();
         dynamic_cast<UnguardedWrites&>(*tx).WriteUnguarded();
         ASSERT_FALSE(tx->SetValue(K(2, 2), UInt64(2)));
         ASSERT_FALSE(tx->Commit());
       }},
      {"lost a conflict",
       [&] {
         auto tx = Tx();
         // Reading an absent key counts as a read too, so the Put that follows creates the
         // conflict.
         ASSERT_FALSE(*tx->KeyExists(K(2, 3)));
         Put(K(2, 3), 3);
         ASSERT_FALSE(tx->SetValue(K(2, 3), UInt64(30)));
         ASSERT_FALSE(tx->SetValue(K(2, 4), UInt64(4)));
         ASSERT_EQ(tx->Commit(), ErrConflict);
       }},
      {"discarded",
       [&] {
         auto tx = Tx();
         ASSERT_FALSE(tx->SetValue(K(2, 5), UInt64(5)));
         tx->Discard();
       }},
      {"committed a large batch",
       [&] {
         auto tx = Tx();
         Encoded big(Bytes(64 << 10, 'x'));
         ASSERT_FALSE(tx->SetValue(K(2, 6), &big));
         ASSERT_FALSE(tx->Commit());
       }},
  };
  uint64_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    c.end();
    // A different value each round, 1 to 5, so a snapshot left over from an earlier round would
    // show a smaller number.
    Put(K(2, 9), round);
    auto next = Tx();
    EXPECT_EQ(*next->GetCounter(K(2, 9)), round) << "a snapshot older than the last commit";
    EXPECT_FALSE(*next->KeyExists(K(2, 4))) << "writes of a failed commit";
    EXPECT_FALSE(*next->KeyExists(K(2, 5))) << "writes of a discarded transaction";
    ASSERT_FALSE(next->SetValue(K(2, 8), UInt64(round)));
    EXPECT_EQ(*next->GetCounter(K(2, 8)), round) << "its own write unseen";
    // Committed after next wrote the same key, so next must lose. The 100 also differs from every
    // round number, which keeps the following round's check of its own write meaningful.
    Put(K(2, 8), 100);
    EXPECT_EQ(next->Commit(), ErrConflict);
  }
  // The value of the winner in the lost conflict, not the 30 of the loser.
  EXPECT_EQ(Read(K(2, 3)), 3u);
}

TEST_F(DBTest, ReadOnlyReadsTakeNoPartInConflicts) {
  Put(K(1, 1), 1);
  auto reader = Tx(false);
  ASSERT_TRUE(reader->GetCounter(K(1, 1)));
  Put(K(1, 1), 2);
  EXPECT_EQ(*reader->GetCounter(K(1, 1)), 1u) << "reads stay on the snapshot";
  // The same read in a writable transaction would make this commit a conflict.
  EXPECT_FALSE(reader->Commit());
}

// One counter goes through 0, 2, a refused decrement by 3, 1 and then deletion, all in one
// transaction, so each step works on the uncommitted result of the step before.
TEST_F(DBTest, CountersFollowTheirRules) {
  auto tx = Tx();
  IncrementResult inc = tx->IncrementCounterBy(K(2, 1), 0);
  EXPECT_FALSE(inc.err);
  EXPECT_TRUE(inc.is_new_counter);
  EXPECT_EQ(inc.new_value, 0u);
  EXPECT_EQ(*tx->GetCounter(K(2, 1)), 0u) << "an increment stores zero as well";

  inc = tx->IncrementCounterBy(K(2, 1), 2);
  // The counter held 0, but it was stored, so it is not new.
  EXPECT_FALSE(inc.is_new_counter);
  EXPECT_EQ(inc.new_value, 2u);

  DecrementResult dec = tx->DecrementCounterBy(K(2, 1), 3);
  EXPECT_EQ(dec.err.Text(), "delta is bigger than counter value");
  EXPECT_EQ(*tx->GetCounter(K(2, 1)), 2u);

  dec = tx->DecrementCounter(K(2, 1));
  EXPECT_FALSE(dec.err);
  EXPECT_FALSE(dec.deleted);
  EXPECT_EQ(dec.new_value, 1u);
  dec = tx->DecrementCounterBy(K(2, 1), 1);
  EXPECT_TRUE(dec.deleted);
  EXPECT_EQ(dec.new_value, 0u);
  EXPECT_TRUE(kxerr::Is(tx->GetCounter(K(2, 1)).error(), ErrKeyNotFound));
  EXPECT_TRUE(kxerr::Is(tx->DecrementCounter(K(2, 1)).err, ErrKeyNotFound)) << "an absent counter cannot fall";
  ASSERT_FALSE(tx->Commit());
}

TEST_F(DBTest, ConcurrentIncrementsOfOneCounterConflict) {
  auto a = Tx();
  auto b = Tx();
  ASSERT_FALSE(a->IncrementCounter(K(2, 7)).err);
  // Both see the counter absent and would store 1. Without the conflict both commits would succeed
  // and one increment would be lost.
  ASSERT_FALSE(b->IncrementCounter(K(2, 7)).err);
  ASSERT_FALSE(a->Commit());
  EXPECT_EQ(b->Commit(), ErrConflict);
  EXPECT_EQ(Read(K(2, 7)), 1u);
}

TEST_F(DBTest, ReadsAndWritesOfValues) {
  auto tx = Tx();
  bool called = false;
  auto exists = tx->GetValueIfExists(K(3, 5), [&](ByteView) {
    called = true;
    return kxerr::Error();
  });
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
  EXPECT_FALSE(called);

  kxerr::Error err = tx->GetValue(K(3, 5), [](ByteView) { return kxerr::Error(); });
  EXPECT_TRUE(kxerr::Is(err, ErrKeyNotFound));
  EXPECT_EQ(err.Text(), "cannot get value of key: \"TableKey|T:0x3,K:0x5\", a key is not found");

  ASSERT_FALSE(tx->SetValue(K(3, 5), nullptr));
  EXPECT_EQ(tx->KeyExists(K(3, 5)), true) << "an empty value is a value";
  EXPECT_EQ(*tx->GetValueCopy(K(3, 5)), Bytes{});
  // Presence decides, not length: the empty value stored above is enough to refuse a new one.
  EXPECT_EQ(tx->SetNewValue(K(3, 5), UInt8(1)), ErrKeyExists);
  ASSERT_FALSE(tx->SetNewValue(K(3, 6), UInt8(1)));
  ASSERT_FALSE(tx->SetValue(K(3, 6), UInt8(2)));
  EXPECT_EQ(*tx->GetValueCopy(K(3, 6)), Bytes{2});

  kxerr::Error cb = kxerr::New("callback failed");
  err = tx->GetValue(K(3, 6), [&](ByteView) { return cb; });
  // The callback's error is wrapped in the text of the read but can still be matched.
  EXPECT_TRUE(kxerr::Is(err, cb));
  EXPECT_EQ(err.Text(), "cannot get value of key: \"TableKey|T:0x3,K:0x6\", cannot execute a callback for value: callback failed");

  ASSERT_FALSE(tx->Delete(K(3, 6)));
  ASSERT_FALSE(tx->Delete(K(3, 6))) << "deleting an absent key succeeds";
  // DeleteBytes takes the encoded key, so the key is marshalled first to reach the same entry as
  // K(3, 5).
  Bytes raw = *MarshalField(K(3, 5));
  ASSERT_FALSE(tx->DeleteBytes(raw));
  EXPECT_EQ(tx->KeyExists(K(3, 5)), false);

  // Values small and large read back byte for byte, in the transaction and
  // after its commit.
  std::vector<Bytes> sized;
  for (size_t n : {size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{64 << 10}}) {
    Bytes v(n);
    // Neighbouring bytes differ by 7 modulo 256, so a shifted or truncated value does not compare
    // equal. For n = 513 the bytes start 1, 8, 15.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + n);
    Encoded e(v);
    // The size doubles as the key's id, which lets the loop after the commit find each value by
    // its length.
    ASSERT_FALSE(tx->SetValue(K(4, n), &e));
    EXPECT_EQ(*tx->GetValueCopy(K(4, n)), v) << n;
    sized.push_back(std::move(v));
  }

  String16 tooLong(std::string(70000, 'x'));
  EXPECT_TRUE(kxerr::Is(tx->SetValue(K(3, 7), tooLong), ErrStringTooLong)) << "encoding fails before writing";
  // The failed encoding leaves the transaction usable, so the earlier writes still commit.
  ASSERT_FALSE(tx->Commit());
  auto reader = Tx(false);
  for (const Bytes& v : sized) EXPECT_EQ(*reader->GetValueCopy(K(4, v.size())), v) << v.size();
}

TEST_F(DBTest, EndedTransactionRefusesUseAndRepeatedEnds) {
  for (bool writable : {false, true}) {
    auto tx = Tx(writable);
    ASSERT_FALSE(tx->Commit());
    EXPECT_EQ(tx->Commit(), ErrCommitted);
    kxerr::Error err = tx->GetValue(K(1, 1), [](ByteView) { return kxerr::Error(); });
    // The operation named in the error shows the path taken: a read in a writable transaction also
    // registers the key for the conflict check.
    std::string want = std::string(writable ? "getForUpdate()" : "get()") +
                       ": transcation cannot be used as it was already finelized";
    EXPECT_EQ(err.Text(), "cannot get value of key: \"TableKey|T:0x1,K:0x1\", " + want);
  }
  auto tx = Tx();
  tx->Discard();
  kxerr::Error err = tx->SetValue(K(1, 1), UInt8(1));
  EXPECT_TRUE(err.Text().ends_with("put(): transcation cannot be used as it was already finelized")) << err.Text();

  auto discarded = Tx();
  discarded->Discard();
  discarded->Discard();
  // The error tells how the transaction ended, so a commit after a discard differs from a second
  // commit.
  EXPECT_EQ(discarded->Commit(), ErrDiscarded);
}

TEST_F(DBTest, WritesOnReadOnlyTransactionStopTheProcess) {
  auto tx = Tx(false);
  EXPECT_TRUE(tx->IsReadOnly());
  const std::function<void()> writes[] = {
      [&] { (void)tx->SetValue(K(1, 1), UInt8(1)); },      [&] { (void)tx->SetNewValue(K(1, 1), UInt8(1)); },
      [&] { (void)tx->Delete(K(1, 1)); },                   [&] { (void)tx->DeleteBytes(Bytes{1}); },
      [&] { (void)tx->IncrementCounter(K(1, 1)); },         [&] { (void)tx->DecrementCounterBy(K(1, 1), 2); },
  };
  // The stop arrives as a thrown fault, which is caught here so that each kind of write is tried
  // on the same transaction.
  for (const auto& w : writes) {
    try {
      w();
      ADD_FAILURE() << "expected a fault";
    } catch (const kxerr::Fault& f) {
      EXPECT_EQ(f.error().Text(), "read only transaction tried to call write method");
    }
  }
}

TEST_F(DBTest, TransactionLoggerNamesAndSpanPath) {
  db_->SetLogWrites(true);
  kxctx::Context ctx = tracing::WithSpanPath(kxctx::Context::Background(), "grpc.Tx/apply");
  auto tx = db_->NewTransactionWithID(ctx, "Engine", true, 0x1f);
  tx->Discard();
  auto rec = capture_->WithMessage("Discard");
  ASSERT_EQ(rec.size(), 1u);
  // Built from the transaction's name, its id in hexadecimal without a prefix, and its mode.
  EXPECT_EQ(rec[0].logger, "llTx.Engine.1f.rw");
  EXPECT_EQ(rec[0].Text("spanPath").value_or(""), "grpc.Tx/apply");
}

TEST_F(DBTest, UnendedTransactionIsDiscardedWhenDropped) {
  Hooks h;
  {
    auto tx = Tx();
    ASSERT_FALSE(tx->SetValue(K(1, 4), UInt64(4)));
    h.AddTo(*tx);
  }
  // The hooks outlive the inner block, so their counts can be read after the transaction's
  // destructor has told them.
  EXPECT_TRUE(h.EachToldOnce());
  EXPECT_EQ(Read(K(1, 4)), std::nullopt);
}

}  // namespace
}  // namespace orvane::db::rocksdrv
