// The driver's internals shared by the database, transaction and iterator
// files.
#pragma once

#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/rocksdrv/binding_options.h"
#include "platform/db/rocksdrv/disk_keeper.h"
#include "platform/db/rocksdrv/rocksdrv.h"

namespace orvane::db::rocksdrv {

struct RocksLLDB::Impl {
  kxlog::Logger logger;
  // The directory, for the errors that name the database.
  std::string path;
  // Cleared by Close.
  rocksdb::OptimisticTransactionDB* db = nullptr;
  // Switched at any time and read by every transaction at every operation.
  std::atomic<bool> logWrites{false};
  std::atomic<bool> logReads{false};
  std::atomic<bool> logScans{false};
  std::unique_ptr<BindingDBOptions> options;
  // Syncs the log and resumes after disk errors; stopped by Close before
  // the database is.
  std::unique_ptr<DiskKeeper> keeper;
  // Each commit syncs the log before it returns (a log sync interval of 0).
  bool sync_commits = false;

  // A finished RocksDB transaction for the next one to begin with (null:
  // none to spare), so that a small transaction does not allocate its write
  // batch, index and key set anew. The object comes back without its
  // snapshot; one that wrote a large batch is freed instead, so that the
  // spares hold little memory.
  rocksdb::Transaction* TakeSpare();
  void GiveBack(rocksdb::Transaction* t);
  // Frees every spare. REQUIRES: db is still open.
  void FreeSpares();

 private:
  std::mutex spares_mu_;
  std::vector<rocksdb::Transaction*> spares_;  // guarded by spares_mu_
};

class RocksIterator;

// RocksTransaction is the storage transaction over one RocksDB optimistic
// transaction. Used by one thread at a time.
class RocksTransaction final : public LLTx, public UnguardedWrites {
 public:
  RocksTransaction(RocksLLDB::Impl* db, const kxctx::Context& ctx, std::string_view name,
                   bool writable, uint64_t txID);
  // An open transaction is discarded.
  ~RocksTransaction() override;

  void AddHook(std::shared_ptr<TxHook> hook) override;
  kxerr::Error Commit() override;
  void WriteUnguarded() override;
  DecrementResult DecrementCounter(const db::Key& key) override {
    return DecrementCounterBy(key, 1);
  }
  DecrementResult DecrementCounterBy(const db::Key& key, uint64_t delta) override;
  kxerr::Error Delete(const db::Key& key) override;
  kxerr::Error DeleteBytes(ByteView key) override;
  void Discard() override;
  kx::Result<uint64_t> GetCounter(const db::Key& key) override;
  kxerr::Error GetValue(const db::Key& key, const ValueFunc& fn) override;
  kx::Result<Bytes> GetValueCopy(const db::Key& key) override;
  kx::Result<bool> GetValueIfExists(const db::Key& key, const ValueFunc& fn) override;
  IncrementResult IncrementCounter(const db::Key& key) override {
    return IncrementCounterBy(key, 1);
  }
  IncrementResult IncrementCounterBy(const db::Key& key, uint64_t delta) override;
  bool IsReadOnly() const override { return !writable_; }
  kx::Result<bool> KeyExists(const db::Key& key) override;
  std::unique_ptr<db::PrefixIterator> PrefixIterator(const db::Key& prefix) override;
  kxerr::Error SetKeyValue(const KeyValue& kv) override { return SetValue(kv.Key(), kv.Value()); }
  kxerr::Error SetNewKeyValue(const KeyValue& kv) override {
    return SetNewValue(kv.Key(), kv.Value());
  }
  kxerr::Error SetNewValue(const db::Key& key, const DatabaseMarshaler* value) override {
    return Set("SetNewValue", key, value, true);
  }
  kxerr::Error SetValue(const db::Key& key, const DatabaseMarshaler* value) override {
    return Set("SetValue", key, value, false);
  }

  // For the iterator.
  const kxlog::Logger& logger() const;
  RocksLLDB::Impl* database() const { return db_; }
  // The exclusive get-for-update of the binding, for the iterator's Value.
  kxerr::Error ReadForUpdate(std::string_view key, const ValueFunc& fn);
  rocksdb::Transaction* binding() const { return t_; }
  const rocksdb::Snapshot* snapshot() const { return snapshot_; }
  void Forget(RocksIterator* it);

 private:
  kxerr::Error PointRead(std::string_view key, const ValueFunc& fn);
  kxerr::Error GetValueImpl(bool logErrorIfNotFound, std::string_view method, const db::Key& key,
                            const ValueFunc& fn);
  kx::Result<bool> KeyExistsImpl(std::string_view keyBytes, const db::Key& key);
  kxerr::Error Set(std::string_view method, const db::Key& key, const DatabaseMarshaler* value,
                   bool checkIsNew);
  kxerr::Error DeleteImpl(const db::Key& key);
  kxerr::Error CommitSteps();
  void DiscardHooks(std::exception_ptr inFlight);
  void DestroyBinding();
  void RefuseReadOnly() const;

  kxlog::Logger BaseLogger() const;
  kxlog::Logger BindingLogger() const;

  std::string name_;
  std::string span_path_;
  uint64_t tx_id_;
  mutable std::optional<kxlog::Logger> logger_;
  bool writable_;
  // Set by WriteUnguarded: writes skip conflict tracking and the index.
  bool unguarded_ = false;
  RocksLLDB::Impl* db_;
  rocksdb::Transaction* t_ = nullptr;
  const rocksdb::Snapshot* snapshot_ = nullptr;
  rocksdb::ColumnFamilyHandle* cf_ = nullptr;
  std::vector<std::shared_ptr<TxHook>> hooks_;
  // Filled only while the matching log switch is on.
  std::vector<std::string> keys_read_;
  std::vector<std::string> keys_written_;
  bool was_discarded_ = false;
  bool was_committed_ = false;
  // Iterators not yet closed; their RocksDB iterators are released before
  // the RocksDB transaction they belong to.
  std::vector<RocksIterator*> open_iterators_;
};

// RocksIterator is the prefix iterator over a RocksDB iterator of one
// transaction.
// The first key past every key of a prefix, the upper bound of its
// iterator: without one, a seek that finds no live key of the prefix walks
// on over every deleted key after it (a subscription's consumed
// notifications, say) until it meets a live one. RocksDB keeps a pointer
// to the slice, so it stays in one place for the iterator's life.
struct PrefixEnd {
  Bytes key;
  rocksdb::Slice slice;
};

class RocksIterator final : public db::PrefixIterator {
 public:
  // end: null where the prefix has no end (only 0xff bytes).
  RocksIterator(RocksTransaction* tx, std::unique_ptr<PrefixEnd> end,
                std::unique_ptr<rocksdb::Iterator> it, Bytes prefix);
  ~RocksIterator() override;

  void Close() override;
  kxerr::Error Key(const ValueFunc& fn) override;
  Bytes KeyCopy() override;
  void Next() override;
  kxerr::Error Seek(const db::Key& key) override;
  bool Valid() override;
  kxerr::Error Value(const ValueFunc& fn) override;
  Bytes ValueCopy() override;
  kxerr::Error Err() const override { return err_; }

  // The transaction ends: the RocksDB iterator goes first.
  void Orphan();

 private:
  void NoteStatus();
  // The walk's first seek, to the prefix, made at its first use unless a
  // Seek came first: a walk that Seeks past the start of its prefix does
  // not step over every deleted key below where it starts, as a queue's
  // consumed entries are.
  void Begin() {
    if (!sought_) SeekPrefix();
  }
  void SeekPrefix();

  RocksTransaction* tx_;
  std::unique_ptr<PrefixEnd> end_;  // outlives it_
  std::unique_ptr<rocksdb::Iterator> it_;
  Bytes prefix_;
  bool read_only_;
  bool used_ = false;
  bool sought_ = false;
  bool closed_ = false;
  // Whether Valid tests the key against the prefix. Every key at or after
  // the prefix and before its end begins with it (past a prefix of 0xff
  // bytes alone, every key does), and the engine keeps stored keys below
  // the end; it does not keep a transaction's own writes below it, and a
  // Seek may move the walk before the prefix.
  bool test_prefix_;
  kxerr::Error err_;
};

// The RocksDB text of an engine status.
kxerr::Error EngineError(const rocksdb::Status& s);

// The errno value (ENOSPC, EDQUOT, EROFS) of an IO error that says the disk
// refuses writes; 0 for any other status.
int WriteRefusal(const rocksdb::Status& s);
// The error of a failed commit: ErrWriteRefused naming the database where the
// disk refuses or failed writes (and the keeper told to resume), else the
// engine's text (disk_errors.cpp).
kxerr::Error CommitError(const RocksLLDB::Impl& db, const rocksdb::Status& s);
// The default environment whose writes report a refusing or failing disk as
// a retryable IO error, which a resume recovers from once the disk takes
// writes again.
std::unique_ptr<rocksdb::Env> NewRefusalEnv();
// Syncs every log the database has open for writing, where env is
// NewRefusalEnv's (else does nothing): the first error, or OK.
rocksdb::IOStatus SyncLogs(rocksdb::Env* env);
// From now on a refused write is reported as the engine's own error, which
// its recovery does not try again, where env is NewRefusalEnv's (else does
// nothing). For a close: a recovery still trying would hold it for ever.
void EndRetries(rocksdb::Env* env);
// Each log created from now on reserves bytes for its first writes, and a
// disk without that room refuses the log (disk_errors.cpp says why); until
// Opened, a log is used without its reserve where the disk lacks the room.
// Where env is NewRefusalEnv's, else nothing.
void SetLogReserve(rocksdb::Env* env, uint64_t bytes);
void Opened(rocksdb::Env* env);
// The log the engine writes commits to has had a write or sync fail, which
// the engine's writer of it keeps: the next commit written to it would stop
// the process. False where env is not NewRefusalEnv's.
bool CurrentLogFailed(rocksdb::Env* env);
// The engine's info log in path/LOG (the previous one kept as LOG.old.<us>),
// which drops the records its disk refuses; null where it cannot be opened,
// and RocksDB then opens its own.
std::shared_ptr<rocksdb::Logger> NewInfoLog(const std::string& path, rocksdb::InfoLogLevel level);

}  // namespace orvane::db::rocksdrv
