/*
 * Runs reads, writes and prefix walks inside a RocksDB optimistic transaction and ends it by
 * commit or discard. Keys and values are encoded to bytes and handed to the engine's transaction
 * t_, whose statuses come back as the driver's errors. Reads use the snapshot taken at the start;
 * in a writable transaction point reads are also tracked, so a rival write to such a key turns the
 * commit into ErrConflict. Commit flushes the hooks, commits in the engine, then tells the hooks
 * the outcome. At either end DestroyBinding cuts off open iterators before t_ is given back.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/db/rocksdrv/rocks_internal.h"
#include "util/kxfmt/kxfmt.h"
#include "util/tracing/tracing.h"

namespace orvane::db::rocksdrv {
namespace {

constexpr std::string_view kFinalized = "transcation cannot be used as it was already finelized";
// RocksDB's busy status without a message: what an optimistic commit reports
// when its conflict check fails. A busy status with a message is some other
// engine trouble and keeps its text.
constexpr std::string_view kBusyText = "Resource busy: ";

kxerr::Error Finalized(std::string_view op) {
  return kxerr::New(fmt::format("{}: {}", op, kFinalized));
}

// Bytes encoded exactly as MarshalField does (Size bytes, then MarshalTo),
// kept in place when they fit: short keys and small values stay off the
// heap.
template <size_t N>
class StagedBytes {
 public:
  // Leaves the bytes in the object and points data_ at them, so a view holds only while the object
  // lives and stays in place. m must fill the Size() it announces. On an error data_ and size_
  // keep their earlier values.
  template <class M>
  [[nodiscard]] kxerr::Error Encode(const M& m) {
    size_t n = m.Size();
    uint8_t* p = inline_;
    // For KeyBytes, a key of 128 bytes still fits in place; one of 129 goes to the heap.
    if (n > sizeof(inline_)) {
      heap_.resize(n);
      p = heap_.data();
    }
    MarshalResult r = m.MarshalTo(MutableBytes(p, n));
    if (r.err) return r.err;
    data_ = p;
    size_ = n;
    return {};
  }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // Never a null pointer, also when empty (see AsSlice).
  rocksdb::Slice slice() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  uint8_t inline_[N];
  Bytes heap_;
  // Starts at inline_, so an object that was never encoded gives an empty slice with a real
  // pointer. Set stores a null value that way.
  const uint8_t* data_ = inline_;
  size_t size_ = 0;
};
using KeyBytes = StagedBytes<128>;
using ValueBytes = StagedBytes<512>;

// RocksDB compares slices by their pointers too: an empty key must still
// point somewhere.
rocksdb::Slice AsSlice(const Bytes& b) {
  return b.empty() ? rocksdb::Slice("", 0)
                   : rocksdb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}

ByteView View(const rocksdb::Slice& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
Bytes Copy(const rocksdb::Slice& s) { return Bytes(s.data(), s.data() + s.size()); }

kxerr::Error ReadThrough(rocksdb::Transaction* t, rocksdb::ColumnFamilyHandle* cf,
                         const rocksdb::Snapshot* snap, bool forUpdate, std::string_view key,
                         const ValueFunc& fn) {
  // t_ is null once the transaction has ended; the error then names the call that came too late.
  if (t == nullptr) return Finalized(forUpdate ? "getForUpdate()" : "get()");
  rocksdb::ReadOptions ro;
  ro.snapshot = snap;
  // Holds the value's bytes for this call only, so the view given to fn is dead once ReadThrough
  // returns. A caller that needs the bytes later must copy them, as GetValueCopy does.
  rocksdb::PinnableSlice value;
  rocksdb::Slice k(key.empty() ? "" : key.data(), key.size());
  // GetForUpdate adds the key to those checked at commit, even when the key is absent; Get does
  // not.
  rocksdb::Status s =
      forUpdate ? t->GetForUpdate(ro, cf, k, &value, true) : t->Get(ro, cf, k, &value);
  // Returned unwrapped, since callers test for it with ==.
  if (s.IsNotFound()) return ErrKeyNotFound;
  if (!s.ok()) return EngineError(s);
  if (kxerr::Error e = fn(View(value)))
    return kxerr::Newf("cannot execute a callback for value: {}", e);
  return {};
}

kxerr::Error IgnoreValue(ByteView) { return {}; }

}  // namespace

RocksTransaction::RocksTransaction(RocksLLDB::Impl* db, const kxctx::Context& ctx,
                                   std::string_view name, bool writable, uint64_t txID)
    : name_(name),
      span_path_(tracing::SpanFromCtx(ctx).Info.Path),
      tx_id_(txID),
      writable_(writable),
      db_(db) {
  kxerr::Assert(db->db != nullptr, "failed to begin tx: DB binding was already freed");
  rocksdb::WriteOptions wo;
  // The log is synced in the background (disk_keeper.h), unless the
  // interval is 0.
  wo.sync = db->sync_commits;
  rocksdb::OptimisticTransactionOptions to;
  // Conflicts are judged from this snapshot on, not from the first write.
  to.set_snapshot = true;
  t_ = db->db->BeginTransaction(wo, to, db->TakeSpare());
  if (t_ == nullptr) BindingLogger().Panic("pointer to C transaction binding must not be nil");
  // Owned by t_ and gone with it, so DestroyBinding clears both pointers.
  snapshot_ = t_->GetSnapshot();
  cf_ = db->db->DefaultColumnFamily();
  // The engine's transactions attach three module hooks and the event
  // processor's one: room for them at once, not in three growths.
  hooks_.reserve(4);
}

// Later writes go in without conflict tracking, and RocksDB no longer indexes them, so this
// transaction's own reads and iterators do not see them. Point reads stay tracked, so a Set with
// checkIsNew still joins the conflict check through its read.
void RocksTransaction::WriteUnguarded() {
  unguarded_ = true;
  if (t_ != nullptr) t_->DisableIndexing();
}

// Most transactions never log: their loggers are made on first use.
kxlog::Logger RocksTransaction::BaseLogger() const {
  kxlog::Logger base =
      db_->logger.Named("llTx").Named(name_).With(kxlog::String("spanPath", span_path_));
  // A tx_id_ of 255 adds the name ff; 0 adds none.
  if (tx_id_ != 0) base = base.Named(fmt::format("{:x}", tx_id_));
  return base;
}

const kxlog::Logger& RocksTransaction::logger() const {
  if (!logger_) logger_ = BaseLogger().Named(writable_ ? "rw" : "ro");
  return *logger_;
}

kxlog::Logger RocksTransaction::BindingLogger() const { return BaseLogger().Named("binding"); }

RocksTransaction::~RocksTransaction() {
  // A transaction dropped without an end is discarded, so its hooks still hear of it.
  if (!was_committed_ && !was_discarded_) Discard();
}

// Raises instead of returning an error, so a write through a read-only transaction cannot go
// unnoticed by a caller that ignores results.
void RocksTransaction::RefuseReadOnly() const {
  if (!writable_) kxerr::Raise(kxerr::New("read only transaction tried to call write method"));
}

// The order of adding counts: hooks are flushed and told the outcome from the last to the first.
void RocksTransaction::AddHook(std::shared_ptr<TxHook> hook) { hooks_.push_back(std::move(hook)); }

// A writable transaction tracks the keys it looks up, found or not, so what it decided from them
// is checked again at commit.
kxerr::Error RocksTransaction::PointRead(std::string_view key, const ValueFunc& fn) {
  return ReadThrough(t_, cf_, snapshot_, writable_, key, fn);
}

kxerr::Error RocksTransaction::ReadForUpdate(std::string_view key, const ValueFunc& fn) {
  return ReadThrough(t_, cf_, snapshot_, true, key, fn);
}

// Shared path of the value reads. With logErrorIfNotFound false, a missing key comes back as bare
// ErrKeyNotFound without a log line, which GetValueIfExists turns into false. Other read failures
// are logged at debug level and wrapped with the key.
kxerr::Error RocksTransaction::GetValueImpl(bool logErrorIfNotFound, std::string_view method,
                                            const db::Key& key, const ValueFunc& fn) {
  KeyBytes kb;
  if (kxerr::Error e = kb.Encode(key)) return e;
  kxerr::Error err = PointRead(kb.view(), fn);
  if (err) {
    if (!logErrorIfNotFound && err == ErrKeyNotFound) return ErrKeyNotFound;
    logger().Debug("error", kxlog::String("method", std::string(method)), kxlog::Err(err));
    return kxerr::Newf("cannot get value of key: {}, {}", kxfmt::Q{key.String()}, err);
  }
  // The flag can change while the transaction runs, so keys_read_ may list only part of the reads.
  if (db_->logReads.load(std::memory_order_relaxed)) {
    keys_read_.push_back(key.String());
    logger().Debug("success", kxlog::String("method", std::string(method)));
  }
  return {};
}

kxerr::Error RocksTransaction::GetValue(const db::Key& key, const ValueFunc& fn) {
  return GetValueImpl(true, "GetValue", key, fn);
}

kx::Result<Bytes> RocksTransaction::GetValueCopy(const db::Key& key) {
  Bytes out;
  kxerr::Error err = GetValueImpl(true, "GetValueCopy", key, [&out](ByteView v) {
    out.assign(v.begin(), v.end());
    return kxerr::Error();
  });
  if (err) return kx::Err(err);
  return out;
}

kx::Result<bool> RocksTransaction::GetValueIfExists(const db::Key& key, const ValueFunc& fn) {
  kxerr::Error err = GetValueImpl(false, "GetValueIfExists", key, fn);
  if (err == ErrKeyNotFound) return false;
  if (err) return kx::Err(err);
  return true;
}

// A missing counter is an error here, while IncrementCounterBy accepts it.
kx::Result<uint64_t> RocksTransaction::GetCounter(const db::Key& key) {
  UInt64 v;
  kxerr::Error err =
      GetValueImpl(true, "GetValue", key, [&v](ByteView b) { return v.UnmarshalBinary(b); });
  if (err) return kx::Err(err);
  return v.value;
}

// keyBytes is key already encoded, so Set can use one encoding for both the check and the write;
// key itself serves messages and the read log.
kx::Result<bool> RocksTransaction::KeyExistsImpl(std::string_view keyBytes, const db::Key& key) {
  kxerr::Error err = PointRead(keyBytes, &IgnoreValue);
  if (err == ErrKeyNotFound) return false;
  if (err) return kx::Err(kxerr::Newf("cannot get key: {}, {}", kxfmt::Q{key.String()}, err));
  if (db_->logReads.load(std::memory_order_relaxed)) keys_read_.push_back(key.String());
  return true;
}

kx::Result<bool> RocksTransaction::KeyExists(const db::Key& key) {
  KeyBytes kb;
  if (kxerr::Error e = kb.Encode(key)) return kx::Err(e);
  kx::Result<bool> r = KeyExistsImpl(kb.view(), key);
  if (!r) {
    logger().Error("Key existence check failed", kxlog::String("key", key.String()),
                   kxlog::Err(r.error()));
    return kx::Err(
        kxerr::Newf("key existence check failed: {}, {}", kxfmt::Q{key.String()}, r.error()));
  }
  return r;
}

kxerr::Error RocksTransaction::Set(std::string_view method, const db::Key& key,
                                   const DatabaseMarshaler* value, bool checkIsNew) {
  RefuseReadOnly();
  KeyBytes kb;
  if (kxerr::Error e = kb.Encode(key)) return e;
  // The lookup is tracked, so of two transactions that both find the key absent and write it, the
  // second to commit gets a conflict.
  if (checkIsNew) {
    kx::Result<bool> exists = KeyExistsImpl(kb.view(), key);
    if (!exists) {
      logger().Error("Key existence check failed", kxlog::String("method", std::string(method)),
                     kxlog::String("key", key.String()), kxlog::Bool("checkIsNew", checkIsNew),
                     kxlog::Err(exists.error()));
      return exists.error();
    }
    if (*exists) {
      logger().Error("error, key already exists", kxlog::String("key", key.String()),
                     kxlog::Bool("checkIsNew", checkIsNew));
      return ErrKeyExists;
    }
  }
  ValueBytes vb;
  // A null value is stored as empty bytes: the key exists and carries nothing.
  if (value != nullptr) {
    if (kxerr::Error e = vb.Encode(*value)) return e;
  }
  kxerr::Error err;
  if (t_ == nullptr) {
    err = Finalized("put()");
  } else {
    rocksdb::Status s =
        unguarded_ ? t_->PutUntracked(kb.slice(), vb.slice()) : t_->Put(kb.slice(), vb.slice());
    if (!s.ok()) err = EngineError(s);
  }
  if (err) {
    logger().Error("error", kxlog::String("method", std::string(method)),
                   kxlog::String("key", key.String()), kxlog::Bool("checkIsNew", checkIsNew),
                   kxlog::Err(err));
    return kxerr::Newf("cannot put key with data: {}, {}", kxfmt::Q{key.String()}, err);
  }
  if (db_->logWrites.load(std::memory_order_relaxed)) {
    keys_written_.push_back(key.String());
    logger().Debug("success", kxlog::String("method", std::string(method)),
                   kxlog::String("key", key.String()), kxlog::Bool("checkIsNew", checkIsNew));
  }
  return {};
}

// Does not look the key up first, so deleting an absent key succeeds. Callers must have refused
// read-only transactions already.
kxerr::Error RocksTransaction::DeleteImpl(const db::Key& key) {
  KeyBytes kb;
  if (kxerr::Error e = kb.Encode(key)) return e;
  kxerr::Error err;
  if (t_ == nullptr) {
    err = Finalized("delete()");
  } else {
    rocksdb::Status s = unguarded_ ? t_->DeleteUntracked(kb.slice()) : t_->Delete(kb.slice());
    if (!s.ok()) err = EngineError(s);
  }
  if (err) {
    logger().Error("error", kxlog::String("method", "Delete"), kxlog::String("key", key.String()),
                   kxlog::Err(err));
    return kxerr::Newf("cannot delete key: {}, {}", kxfmt::Q{key.String()}, err);
  }
  if (db_->logWrites.load(std::memory_order_relaxed)) {
    keys_written_.push_back(key.String());
    logger().Debug("success", kxlog::String("method", "Delete"),
                   kxlog::String("key", key.String()));
  }
  return {};
}

kxerr::Error RocksTransaction::Delete(const db::Key& key) {
  RefuseReadOnly();
  return DeleteImpl(key);
}

kxerr::Error RocksTransaction::DeleteBytes(ByteView key) {
  RefuseReadOnly();
  // Encoded marks the bytes as a finished key, so they are taken as they are.
  return DeleteImpl(Encoded(key));
}

// The read is tracked and the write belongs to the same transaction, so two transactions raising
// one counter conflict instead of losing a step. With 5 stored, a delta of 3 gives {false, 8}; the
// first field is true when the key did not exist.
IncrementResult RocksTransaction::IncrementCounterBy(const db::Key& key, uint64_t delta) {
  RefuseReadOnly();
  UInt64 old;
  kx::Result<bool> existed =
      GetValueIfExists(key, [&old](ByteView b) { return old.UnmarshalBinary(b); });
  if (!existed) return {false, 0, existed.error()};
  UInt64 now(old.value + delta);
  if (kxerr::Error err = SetValue(key, &now)) {
    logger().Error("error", kxlog::String("method", "IncrementCounterBy"),
                   kxlog::String("key", key.String()), kxlog::Uint64("delta", delta),
                   kxlog::Err(err));
    return {!*existed, now.value, err};
  }
  if (db_->logWrites.load(std::memory_order_relaxed)) {
    logger().Debug("success", kxlog::String("method", "IncrementCounterBy"),
                   kxlog::String("key", key.String()), kxlog::Uint64("delta", delta),
                   kxlog::String("value", now.String()));
  }
  return {!*existed, now.value, {}};
}

// A counter that reaches zero is deleted, not stored as 0. From 5, a delta of 3 stores 2 and
// returns {false, 2}; a further 2 deletes the key and returns {true, 0}. A missing counter or a
// delta above the value is an error, with nothing written.
DecrementResult RocksTransaction::DecrementCounterBy(const db::Key& key, uint64_t delta) {
  RefuseReadOnly();
  UInt64 old;
  if (kxerr::Error err = GetValueImpl(true, "GetValue", key,
                                      [&old](ByteView b) { return old.UnmarshalBinary(b); })) {
    return {false, 0, err};
  }
  if (delta > old.value) {
    logger().Error("error, delta is bigger than counter value",
                   kxlog::String("method", "DecrementCounterBy"),
                   kxlog::String("key", key.String()), kxlog::Uint64("delta", delta));
    return {false, 0, kxerr::New("delta is bigger than counter value")};
  }
  UInt64 now(old.value - delta);
  if (now.value != 0) {
    if (kxerr::Error err = SetValue(key, &now)) {
      logger().Error("error", kxlog::String("method", "DecrementCounterBy"),
                     kxlog::String("key", key.String()), kxlog::Uint64("delta", delta),
                     kxlog::Err(err));
      return {false, now.value, err};
    }
    if (db_->logWrites.load(std::memory_order_relaxed)) {
      logger().Debug("success", kxlog::String("method", "DecrementCounterBy"),
                     kxlog::String("key", key.String()), kxlog::Uint64("delta", delta),
                     kxlog::String("value", now.String()));
    }
    return {false, now.value, {}};
  }
  if (kxerr::Error err = DeleteImpl(key)) {
    logger().Error("error", kxlog::String("method", "DecrementCounterBy"),
                   kxlog::String("key", key.String()), kxlog::Uint64("delta", delta),
                   kxlog::Err(err));
    return {false, 0, err};
  }
  return {true, 0, {}};
}

std::unique_ptr<db::PrefixIterator> RocksTransaction::PrefixIterator(const db::Key& prefix) {
  // Encoding trouble and a finished transaction are raised, since the return type has no place for
  // an error.
  Bytes pb = kxerr::MustV(MarshalField(prefix));
  kxerr::Assert(t_ != nullptr, "prefix iterator of a finished transaction");
  rocksdb::ReadOptions ro;
  ro.snapshot = snapshot_;
  std::unique_ptr<PrefixEnd> end;
  // The bound is the smallest key past all those with the prefix: drop trailing ff bytes, then add
  // one to the last byte left, so 00 02 ff gives 00 03. An empty prefix, or one of ff bytes alone,
  // has no such key and gets no bound. The any_of test also keeps the loop from emptying past.
  if (Bytes past = pb; std::any_of(past.begin(), past.end(), [](uint8_t b) { return b != 0xff; })) {
    while (past.back() == 0xff) past.pop_back();
    ++past.back();
    end = std::make_unique<PrefixEnd>(PrefixEnd{std::move(past), {}});
    // Set only now, when the key is in its final place. RocksDB keeps just a pointer to the slice,
    // so both sit on the heap in PrefixEnd, which the iterator owns and must keep as long as it_.
    end->slice = AsSlice(end->key);
    ro.iterate_upper_bound = &end->slice;
  }
  std::unique_ptr<rocksdb::Iterator> it(t_->GetIterator(ro));
  if (db_->logScans.load(std::memory_order_relaxed)) {
    logger().Debug("Prefix scan", kxlog::String("prefix", prefix.String()));
  }
  auto out = std::make_unique<RocksIterator>(this, std::move(end), std::move(it), std::move(pb));
  // A plain pointer: Forget removes it when the iterator closes, and DestroyBinding when the
  // transaction ends first.
  open_iterators_.push_back(out.get());
  return out;
}

void RocksTransaction::Forget(RocksIterator* it) {
  open_iterators_.erase(std::remove(open_iterators_.begin(), open_iterators_.end(), it),
                        open_iterators_.end());
}

kxerr::Error RocksTransaction::Commit() {
  if (was_discarded_) return ErrDiscarded;
  if (was_committed_) return ErrCommitted;
  // Set before the work, so a failed commit is final too: a second Commit gives ErrCommitted,
  // Discard does nothing, and a retry needs a new transaction.
  was_committed_ = true;
  kxerr::Error result;
  try {
    result = CommitSteps();
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    // The binding goes before the hooks are told, so OnDiscard cannot count on the engine's
    // transaction. DiscardHooks then raises the failure again, joined with those the hooks add.
    DestroyBinding();
    DiscardHooks(failure);
    throw;
  }
  DestroyBinding();
  // After a returned error this tells the hooks that the transaction failed; after a success
  // CommitSteps has already taken them out of hooks_.
  DiscardHooks(nullptr);
  return result;
}

namespace {
// The vector a thread keeps for the hooks of its next commit. A commit
// inside a hook's finds none kept and makes its own; one after the thread's
// own objects are gone (from a static object's destructor) keeps none.
struct KeptHooks {
  // The most hooks it has room for: a transaction with many more is rare,
  // and its room is not kept.
  static constexpr size_t kMost = 16;
  std::vector<std::shared_ptr<TxHook>> v;
  ~KeptHooks() { ended = true; }
  // Kept outside the object because it is read after the object's destructor has run.
  static thread_local bool ended;
};
thread_local bool KeptHooks::ended = false;
thread_local KeptHooks kept_hooks;
}  // namespace

kxerr::Error RocksTransaction::CommitSteps() {
  // Hooks that a Flush adds are not flushed, but are told the outcome.
  for (size_t i = hooks_.size(); i-- > 0;) {
    // A Flush may add hooks and make hooks_ move its elements, so the loop holds its own pointer.
    // An error ends the commit before the engine has written anything.
    std::shared_ptr<TxHook> h = hooks_[i];
    if (kxerr::Error err = h->Flush()) return err;
  }

  std::vector<kxlog::Field> fields;
  if (db_->logWrites.load(std::memory_order_relaxed) && !keys_written_.empty()) {
    fields.push_back(kxlog::Strings("keysWritten", keys_written_));
  }
  if (db_->logReads.load(std::memory_order_relaxed) && !keys_read_.empty()) {
    fields.push_back(kxlog::Strings("keysRead", keys_read_));
  }

  kxerr::Error err;
  if (t_ == nullptr) {
    err = Finalized("commit()");
  } else if (kxerr::Error gate = db_->keeper->Gate()) {
    // When the keeper's gate gives an error, the engine's commit is not tried at all.
    err = gate;
  } else {
    rocksdb::Status s = t_->Commit();
    // TryAgain: the engine no longer holds the writes since the snapshot
    // (others wrote more than the history it keeps, or a memtable was
    // flushed after a disk refused writes), so it cannot tell
    // whether they conflict; a new attempt can.
    if (!s.ok()) {
      // A bare busy status and TryAgain both become ErrConflict, returned unwrapped so that a
      // caller can recognise it and try again; anything else goes through CommitError.
      err = s.ToString() == kBusyText || s.IsTryAgain() ? ErrConflict : CommitError(*db_, s);
    }
  }

  if (err == ErrConflict) {
    logger().Log(kxlog::Level::kInfo, "Commit conflict", fields);
    return err;
  }
  if (err) {
    fields.push_back(kxlog::Err(err));
    // The disk keeper logs a refusing disk once, not once a commit.
    logger().Log(kxerr::Is(err, ErrWriteRefused) ? kxlog::Level::kDebug : kxlog::Level::kError, "Commit error",
                 fields);
    return err;
  }
  if (db_->logWrites.load(std::memory_order_relaxed))
    logger().Log(kxlog::Level::kDebug, "Commit success", fields);
  std::vector<std::shared_ptr<TxHook>> committed;
  // Moving the vector out leaves the kept one empty, so a commit started by a hook on this thread
  // cannot disturb this list.
  if (!KeptHooks::ended) committed = std::move(kept_hooks.v);
  committed.reserve(hooks_.size());
  while (!hooks_.empty()) {
    // A hook leaves hooks_ before its OnCommit runs. If that throws, DiscardHooks reaches only the
    // hooks not yet told, so none hears of both a commit and a discard.
    committed.push_back(std::move(hooks_.back()));
    hooks_.pop_back();
    committed.back()->OnCommit();
  }
  // Starts only after the last OnCommit has returned, in the same order, last added first.
  for (const auto& h : committed) h->AfterCommit();
  // Drops the hooks but keeps the room, so the thread does not keep them alive. A capacity of 16
  // is kept; one of 17 is let go.
  committed.clear();
  if (!KeptHooks::ended && committed.capacity() <= KeptHooks::kMost) kept_hooks.v = std::move(committed);
  return {};
}

// Tells the remaining hooks even when one of them throws, and raises the collected failures at the
// end. With inFlight set it never returns normally.
void RocksTransaction::DiscardHooks(std::exception_ptr inFlight) {
  std::vector<std::exception_ptr> failures;
  if (inFlight) failures.push_back(inFlight);
  while (!hooks_.empty()) {
    std::shared_ptr<TxHook> h = std::move(hooks_.back());
    hooks_.pop_back();
    try {
      h->OnDiscard();
    } catch (...) {
      failures.push_back(std::current_exception());
    }
  }
  if (failures.empty()) return;
  // A lone failure keeps its own type; two or more are joined into one Fault, with inFlight first.
  if (failures.size() == 1) std::rethrow_exception(failures[0]);
  std::vector<kxerr::Error> errs;
  for (const std::exception_ptr& f : failures) {
    try {
      std::rethrow_exception(f);
    } catch (const kxerr::Fault& fault) {
      errs.push_back(fault.error());
    } catch (const std::exception& e) {
      errs.push_back(kxerr::New(e.what()));
    } catch (...) {
      errs.push_back(kxerr::New("unknown failure"));
    }
  }
  kxerr::Raise(kxerr::JoinList(errs));
}

void RocksTransaction::Discard() {
  // A Discard after a Commit, even a failed one, or after another Discard has no effect.
  if (was_committed_ || was_discarded_) return;
  if (db_->logWrites.load(std::memory_order_relaxed)) logger().Debug("Discard");
  kxerr::Error err;
  if (t_ == nullptr) {
    err = Finalized("rollback()");
  } else {
    rocksdb::Status s = t_->Rollback();
    if (!s.ok()) err = EngineError(s);
  }
  // A failed rollback is only logged: the transaction is dropped either way, and the hooks must
  // still be told.
  if (err) logger().Error("cannot discard", kxlog::Err(err));
  try {
    DiscardHooks(nullptr);
  } catch (...) {
    // Unlike in Commit, the hooks run before the binding goes, and a throwing hook must not keep
    // it from being released.
    DestroyBinding();
    was_discarded_ = true;
    throw;
  }
  DestroyBinding();
  was_discarded_ = true;
}

void RocksTransaction::DestroyBinding() {
  if (t_ == nullptr) BindingLogger().Panic("pointer to C transaction binding must not be nil");
  // A RocksDB iterator must not outlive the transaction it reads through.
  for (RocksIterator* it : open_iterators_) it->Orphan();
  // Orphaned iterators no longer know the transaction and will not call Forget, so the list is
  // emptied here.
  open_iterators_.clear();
  db_->GiveBack(t_);
  t_ = nullptr;
  snapshot_ = nullptr;
}

namespace {
[[noreturn]] void UsedAfterEnd() {
  kxerr::Raise(kxerr::New("assertion error: iterator used after its transaction ended"));
}
}  // namespace

// A read-only walk needs no prefix test: it starts at the prefix and the bound ends it. A prefix
// without a bound needs none either, as any key from ff ff on begins with ff ff. Writable
// transactions test, and Seek may switch the test on.
RocksIterator::RocksIterator(RocksTransaction* tx, std::unique_ptr<PrefixEnd> end,
                             std::unique_ptr<rocksdb::Iterator> it, Bytes prefix)
    : tx_(tx),
      end_(std::move(end)),
      it_(std::move(it)),
      prefix_(std::move(prefix)),
      read_only_(tx->IsReadOnly()),
      test_prefix_(!read_only_) {}

RocksIterator::~RocksIterator() {
  if (!closed_) Close();
}

// The RocksDB iterator goes now, while its transaction still exists; this object stays with its
// owner, who still closes it. Valid() is false from here on, and reading a key or value raises.
void RocksIterator::Orphan() {
  it_.reset();
  tx_ = nullptr;
}

void RocksIterator::SeekPrefix() {
  sought_ = true;
  if (it_) it_->Seek(AsSlice(prefix_));
}

// Keeps the first error, so later calls cannot replace or hide it. it_ must not be null.
void RocksIterator::NoteStatus() {
  if (err_) return;
  rocksdb::Status s = it_->status();
  if (!s.ok()) err_ = EngineError(s);
}

// May be called once; the destructor calls it only if nobody has. it_ goes first because it reads
// through both the transaction and end_. After Orphan, tx_ is null and there is no list to leave.
void RocksIterator::Close() {
  if (closed_)
    kxerr::Raise(
        kxerr::New("assertion error: failed to destroy iterator: C binding must not be nil"));
  closed_ = true;
  it_.reset();
  if (tx_ != nullptr) tx_->Forget(this);
  tx_ = nullptr;
}

bool RocksIterator::Valid() {
  used_ = true;
  if (!it_) return false;
  Begin();
  if (!it_->Valid()) {
    // RocksDB ends a walk on a read error as it ends it at the end of the
    // data; only the status tells them apart.
    NoteStatus();
    return false;
  }
  if (!test_prefix_) return true;
  rocksdb::Slice k = it_->key();
  // A key shorter than the prefix cannot begin with it, and memcmp would read past its end.
  if (k.size() < prefix_.size()) return false;
  // An empty prefix may have no storage at all, which memcmp must not see.
  return prefix_.empty() || std::memcmp(k.data(), prefix_.data(), prefix_.size()) == 0;
}

// As with RocksDB itself, Valid() must have been true before this; after the transaction's end the
// call does nothing.
void RocksIterator::Next() {
  used_ = true;
  if (!it_) return;
  Begin();
  it_->Next();
}

// The view points into the iterator and holds only until it moves; KeyCopy gives bytes that last.
kxerr::Error RocksIterator::Key(const ValueFunc& fn) {
  used_ = true;
  if (it_ == nullptr) [[unlikely]]
    UsedAfterEnd();
  Begin();
  return fn(View(it_->key()));
}

Bytes RocksIterator::KeyCopy() {
  used_ = true;
  if (it_ == nullptr) [[unlikely]]
    UsedAfterEnd();
  Begin();
  return Copy(it_->key());
}

kxerr::Error RocksIterator::Value(const ValueFunc& fn) {
  used_ = true;
  if (it_ == nullptr) [[unlikely]]
    UsedAfterEnd();
  Begin();
  // A read-only transaction has no conflict check to join, so the iterator's own value will do. A
  // writable one looks the key up again, which tracks it.
  if (read_only_) return fn(View(it_->value()));
  rocksdb::Slice k = it_->key();
  return tx_->ReadForUpdate(std::string_view(k.data(), k.size()), fn);
}

// Stays out of the conflict check even in a writable transaction: a rival change to this value
// does not stop the commit.
Bytes RocksIterator::ValueCopy() {
  used_ = true;
  if (it_ == nullptr) [[unlikely]]
    UsedAfterEnd();
  Begin();
  return Copy(it_->value());
}

// Chooses the first key in place of the prefix. It leaves used_ alone, so it can be repeated until
// another call uses the iterator. After the transaction's end it succeeds without effect.
kxerr::Error RocksIterator::Seek(const db::Key& key) {
  if (used_) {
    kxerr::Error err = kxerr::New("attempt to Seek() on used iterator");
    if (tx_) tx_->logger().Error("attempt to Seek() on used iterator", kxlog::Err(err));
    return err;
  }
  Bytes kb;
  // Bytes that are already encoded are taken over as they are, which lets a caller seek to
  // something that is not a whole key, such as 00 02 ff.
  if (const auto* enc = dynamic_cast<const Encoded*>(&key)) {
    kb = enc->value;
  } else {
    kx::Result<Bytes> r = MarshalField(key);
    if (!r) {
      if (tx_) {
        tx_->logger().Error("failed to serialize db prefix into bytes to seek in rocksdb",
                            kxlog::String("prefix", key.String()));
      }
      return r.error();
    }
    kb = std::move(*r);
  }
  if (!it_) return {};
  // The bound stops a walk only at its far end. With prefix 00 02, a target in table 1 can land on
  // another key of table 1, so the prefix has to be tested even in a read-only transaction.
  if (std::lexicographical_compare(kb.begin(), kb.end(), prefix_.begin(), prefix_.end()))
    test_prefix_ = true;
  sought_ = true;
  it_->Seek(AsSlice(kb));
  return {};
}

}  // namespace orvane::db::rocksdrv
