// The transactional key-value store on which every persistent structure rests.
// A database (LLDb) opens storage transactions (LLTx) that read and write values
// under self-encoding keys, keep 64-bit counters, walk the keys under a prefix
// (PrefixIterator) and tell their hooks (TxHook) how they ended. Keys sort as
// unsigned byte strings.
//
// Thread safety: an LLDb is shared by every thread without a lock. A
// transaction and everything taken from it (iterators, hooks' calls) is used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/db/codec.h"
#include "platform/db/function_ref.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::db {

inline const kxerr::Error ErrConflict = kxerr::New("a conflict occurred");
inline const kxerr::Error ErrKeyNotFound = kxerr::New("a key is not found");
inline const kxerr::Error ErrKeyExists = kxerr::New("a key already exists");
inline const kxerr::Error ErrDiscarded = kxerr::New("transaction was discarded");
inline const kxerr::Error ErrCommitted =
    kxerr::New("double commit of single transaction is not allowed. Create new transaction");
// The database's disk refuses writes (full, over quota, its file system
// read-only, or a write or sync of it failed): the commit was not done. The
// database takes commits again by itself once its disk does. The error's
// text is "database "<path>": <why>", whichever call it reaches.
inline const kxerr::Error ErrWriteRefused = kxerr::New("the database's disk refuses writes");
inline const kxerr::Error ErrDBLockFailed = kxerr::New("cannot lock DB: another instance of service is running");

// A value callback gets a view that is valid only during the call; a callback
// that keeps the bytes copies them. The callback itself is only referred to,
// never kept.
using ValueFunc = FunctionRef<kxerr::Error(ByteView)>;

// KeyValue is a record that knows its own key.
class KeyValue {
 public:
  virtual ~KeyValue() = default;
  virtual const db::Key& Key() const = 0;
  // Null stores a value of zero bytes.
  virtual const DatabaseMarshaler* Value() const = 0;
};

// TxHook is told how a storage transaction ended. Hooks run on the thread that
// commits or discards, last attached first; each hook attached before the end
// gets exactly one of OnCommit and OnDiscard, and after a commit AfterCommit
// once all of them had OnCommit.
class TxHook {
 public:
  virtual ~TxHook() = default;
  // Called inside Commit before the storage commit; may still read and write
  // through the transaction. An error aborts the commit (returned unchanged)
  // and every hook then gets OnDiscard.
  [[nodiscard]] virtual kxerr::Error Flush() = 0;
  // The storage commit succeeded.
  virtual void OnCommit() = 0;
  // Every hook of the commit has had its OnCommit: what others wait on (a
  // sync of the transaction) is released here, once each in-memory state
  // that the commit changes is in place.
  virtual void AfterCommit() {}
  // Discard, or a failed Commit: drop staged state, release what Flush took.
  virtual void OnDiscard() = 0;
};

// PrefixIterator is a cursor over the keys that begin with one prefix, in key
// order. The usual walk: while Valid, read Key and Value, Next; then check
// Err; then Close.
class PrefixIterator {
 public:
  virtual ~PrefixIterator() = default;
  // Releases the cursor. REQUIRES: called exactly once, before the
  // transaction ends; a second call stops the process.
  virtual void Close() = 0;
  // Passes a view of the current key (prefix included) to fn; returns fn's
  // error. REQUIRES: Valid().
  [[nodiscard]] virtual kxerr::Error Key(const ValueFunc& fn) = 0;
  virtual Bytes KeyCopy() = 0;
  virtual void Next() = 0;
  // Moves to the first key at or after key (which need not begin with the
  // prefix). Fails once the cursor has been used (any call but Seek and
  // Close).
  [[nodiscard]] virtual kxerr::Error Seek(const db::Key& key) = 0;
  // Whether the cursor stands on a key that begins with the prefix.
  virtual bool Valid() = 0;
  // REQUIRES: Valid(). In a writable transaction the key takes part in the
  // conflict check.
  [[nodiscard]] virtual kxerr::Error Value(const ValueFunc& fn) = 0;
  // An owned copy of the current value; takes no part in the conflict check.
  virtual Bytes ValueCopy() = 0;
  // Why the walk ended early: nil while the walk goes on and when it reached
  // the end of its data; the read error when the storage stopped it. Every
  // walk checks it once Valid turns false, so that a read error is never
  // taken for the end of the data.
  [[nodiscard]] virtual kxerr::Error Err() const = 0;
};

struct [[nodiscard]] IncrementResult {
  bool is_new_counter = false;
  uint64_t new_value = 0;
  kxerr::Error err;
};

struct [[nodiscard]] DecrementResult {
  bool deleted = false;
  uint64_t new_value = 0;
  kxerr::Error err;
};

// LLTx is a storage transaction: reads see the snapshot taken at its begin
// plus its own writes; nothing it writes is visible to others before Commit
// succeeds, and then all of it at once. In a writable transaction every read
// (except an iterator's Next, Key, KeyCopy and ValueCopy) takes part in the
// optimistic conflict check at commit. A write on a read-only transaction
// stops the process. Key and value encoding errors are returned before
// anything is read or written.
class LLTx {
 public:
  virtual ~LLTx() = default;

  // Appends a hook; a hook added after the end is never called.
  virtual void AddHook(std::shared_ptr<TxHook> hook) = 0;
  // Flushes the hooks, commits, then OnCommit (or OnDiscard on any failure).
  // Errors: ErrConflict, ErrDiscarded, ErrCommitted, a Flush error unchanged,
  // the engine's error.
  [[nodiscard]] virtual kxerr::Error Commit() = 0;
  virtual DecrementResult DecrementCounter(const db::Key& key) = 0;
  // The counter must exist; "delta is bigger than counter value" changes
  // nothing; reaching 0 deletes the key.
  virtual DecrementResult DecrementCounterBy(const db::Key& key, uint64_t delta) = 0;
  // Removing an absent key succeeds.
  [[nodiscard]] virtual kxerr::Error Delete(const db::Key& key) = 0;
  [[nodiscard]] virtual kxerr::Error DeleteBytes(ByteView key) = 0;
  // Ends without writing; OnDiscard of every hook. Does nothing once the
  // transaction has been committed (successfully or not) or discarded.
  virtual void Discard() = 0;
  // An absent counter fails with an error that wraps ErrKeyNotFound.
  virtual kx::Result<uint64_t> GetCounter(const db::Key& key) = 0;
  // An absent key fails with an error that wraps ErrKeyNotFound; a callback
  // error fails the read (wrapped).
  [[nodiscard]] virtual kxerr::Error GetValue(const db::Key& key, const ValueFunc& fn) = 0;
  virtual kx::Result<Bytes> GetValueCopy(const db::Key& key) = 0;
  // An absent key gives false without calling fn.
  virtual kx::Result<bool> GetValueIfExists(const db::Key& key, const ValueFunc& fn) = 0;
  virtual IncrementResult IncrementCounter(const db::Key& key) = 0;
  // An absent counter starts at 0 and is created.
  virtual IncrementResult IncrementCounterBy(const db::Key& key, uint64_t delta) = 0;
  virtual bool IsReadOnly() const = 0;
  // Whether a value (possibly empty) is stored under key.
  virtual kx::Result<bool> KeyExists(const db::Key& key) = 0;
  // An iterator over the keys that begin with prefix's encoding, positioned on
  // the first of them. A prefix that cannot be encoded stops the process.
  // REQUIRES: closed before the transaction ends.
  virtual std::unique_ptr<db::PrefixIterator> PrefixIterator(const db::Key& prefix) = 0;
  [[nodiscard]] virtual kxerr::Error SetKeyValue(const KeyValue& kv) = 0;
  [[nodiscard]] virtual kxerr::Error SetNewKeyValue(const KeyValue& kv) = 0;
  // ErrKeyExists when the key is present (as this transaction sees it).
  [[nodiscard]] virtual kxerr::Error SetNewValue(const db::Key& key, const DatabaseMarshaler* value) = 0;
  // Null stores zero bytes.
  [[nodiscard]] virtual kxerr::Error SetValue(const db::Key& key, const DatabaseMarshaler* value) = 0;

  [[nodiscard]] kxerr::Error SetNewValue(const db::Key& key, const DatabaseMarshaler& value) {
    return SetNewValue(key, &value);
  }
  [[nodiscard]] kxerr::Error SetValue(const db::Key& key, const DatabaseMarshaler& value) {
    return SetValue(key, &value);
  }
};

// LLDb is the database.
class LLDb {
 public:
  virtual ~LLDb() = default;
  // REQUIRES: every transaction has ended; none starts afterwards.
  virtual void Close() = 0;
  // Begins a transaction over a snapshot taken now. Only the tracing span path
  // is taken from ctx; name names the transaction in log records. Never fails.
  virtual std::unique_ptr<LLTx> NewTransaction(const kxctx::Context& ctx, std::string_view name,
                                               bool writable) = 0;
  // As NewTransaction; a non-zero txID also names the transaction in logs.
  virtual std::unique_ptr<LLTx> NewTransactionWithID(const kxctx::Context& ctx, std::string_view name,
                                                     bool writable, uint64_t txID) = 0;
  // Debug logging of reads, scans and writes; takes effect from the next
  // operation of every transaction, open ones included.
  virtual LLDb& SetLogReads(bool on) = 0;
  virtual LLDb& SetLogScans(bool on) = 0;
  virtual LLDb& SetLogWrites(bool on) = 0;
};

// StatsProvider is implemented by databases that report engine statistics;
// users ask for it with dynamic_cast and fall back to an empty text.
class StatsProvider {
 public:
  virtual ~StatsProvider() = default;
  virtual std::string Stats() = 0;
};

// WriteHealth is implemented by databases that can tell whether their disk
// refuses writes; users ask for it with dynamic_cast (health, metrics).
// Thread safety: called from any thread.
class WriteHealth {
 public:
  virtual ~WriteHealth() = default;
  // Empty while writes are taken; else an error matching ErrWriteRefused
  // whose text every refused commit carries.
  virtual kxerr::Error WriteRefusal() const = 0;
};

// UnguardedWrites is offered by transactions that can write without the
// bookkeeping that guards against other writers: for a database that one
// process holds alone, such as a restore into a directory no server runs
// on, or for keys that no other writer can touch any more. Users ask for it
// with dynamic_cast. The commit stays all or nothing.
class UnguardedWrites {
 public:
  virtual ~UnguardedWrites() = default;
  // From now on the transaction's puts and deletes are not checked for
  // conflicts at commit, and its own later reads do not see them.
  // REQUIRES: no other transaction writes the keys this one writes from now
  // until it ends.
  virtual void WriteUnguarded() = 0;
};

}  // namespace orvane::db
