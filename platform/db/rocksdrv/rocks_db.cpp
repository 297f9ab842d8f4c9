#include <prometheus/gauge.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/statistics.h>
#include <rocksdb/utilities/write_batch_with_index.h>
#include <rocksdb/write_batch.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "platform/db/rocksdrv/open_checks.h"
#include "platform/db/rocksdrv/rocks_internal.h"
#include "util/kxmonitoring/kxmonitoring.h"

namespace orvane::db::rocksdrv {

prometheus::Gauge& MetricRocksDBCompactRangeMs() {
  static prometheus::Gauge& gauge =
      kxmonitoring::NewGauge({.ns = "core",
                              .subsystem = "rocksdb",
                              .Name = "compact_range_milliseconds",
                              .help = "Time spent on compact range operations in milliseconds"});
  return gauge;
}

prometheus::Gauge& MetricRocksDBWritesRefused() {
  static prometheus::Gauge& gauge = kxmonitoring::NewGauge(
      {.ns = "core",
       .subsystem = "rocksdb",
       .Name = "writes_refused",
       .help = "1 while the database refuses writes after an error of its disk, else 0"});
  return gauge;
}

namespace {
// The gauges exist from process start, not from the first open.
[[maybe_unused]] const prometheus::Gauge& kRegisteredAtStart = MetricRocksDBCompactRangeMs();
[[maybe_unused]] const prometheus::Gauge& kRefusedAtStart = MetricRocksDBWritesRefused();

// The write buffer's size and the flushed buffers' history kept for the
// commits' conflict checks (MakeBindingOptions says why these).
constexpr size_t kWriteBufferBytes = size_t{32} << 20;
constexpr int64_t kConflictHistoryBytes = int64_t{64} << 20;
}  // namespace

kxerr::Error EngineError(const rocksdb::Status& s) { return kxerr::New(s.ToString()); }

Option CreateIfMissing(bool on) {
  return [on](Options& o) { o.create_if_missing = on; };
}

Option EnableStatistics(bool on) {
  return [on](Options& o) { o.enable_statistics = on; };
}

Option SetBloomFilter(double bitsPerKey) {
  return [bitsPerKey](Options& o) { o.bloom_filter_bits_per_key = bitsPerKey; };
}

Option CompactRange(bool on) {
  return [on](Options& o) { o.compact_range = on; };
}

Option LogSyncInterval(std::chrono::milliseconds interval) {
  return [interval](Options& o) { o.log_sync_interval = interval; };
}

BindingDBOptions MakeBindingOptions(const Options& settings) {
  BindingDBOptions o;
  // Many threads commit at once. With parallel memtable inserts, each member
  // of a write group slept until its leader had written the log, woke to
  // insert its own batch, then slept again until the whole group was done;
  // here the group's leader inserts every batch and each member sleeps once,
  // while the log of the next group is written in a queue of its own. Each
  // commit still returns only once its batch is in the log and the memtable,
  // so what a commit makes durable, and when, is unchanged.
  o.c_.allow_concurrent_memtable_write = false;
  o.c_.enable_pipelined_write = true;
  // Every commit looks each key it wrote up in the memtable to find later
  // writers, and a create's keys are mostly not there: a whole-key filter
  // of 2% of the write buffer answers those without walking the skip list.
  // It has no false negatives, so no conflict goes unseen.
  o.c_.memtable_prefix_bloom_size_ratio = 0.02;
  o.c_.memtable_whole_key_filtering = true;
  // The write buffers are most of what the server holds once writes stop:
  // the one being filled and the flushed ones kept for the commits' checks.
  // A commit finds the writes made since its transaction read or wrote a
  // key only in those buffers, so the history kept bounds how much others
  // may write while a transaction is open; past it the commit is refused as
  // a conflict (rocks_tx.cpp) and tried again. The engine's choice for this
  // database, 128 MiB of history besides a 64 MiB buffer in use, held some
  // 200 MB at rest; these hold at most about 100 MB and still cover 64 MiB
  // of others' commits: over half a minute of the server's fastest small
  // transactions (64 clients), far past the limit of a request.
  o.c_.write_buffer_size = kWriteBufferBytes;
  o.c_.max_write_buffer_size_to_maintain = kConflictHistoryBytes;
  o.c_.create_if_missing = settings.create_if_missing;
  // A disk that refuses writes is waited out: the engine's recovery tries
  // every half second until the disk takes writes again (disk_errors.cpp
  // says why this path, and how a close ends it).
  o.env_ = NewRefusalEnv();
  o.c_.env = o.env_.get();
  o.c_.bgerror_resume_retry_interval = 500000;
  o.c_.max_bgerror_resume_count = std::numeric_limits<int>::max();
  if (settings.enable_statistics) o.c_.statistics = rocksdb::CreateDBStatistics();
  if (settings.bloom_filter_bits_per_key) {
    rocksdb::BlockBasedTableOptions bb;
    bb.filter_policy.reset(rocksdb::NewBloomFilterPolicy(*settings.bloom_filter_bits_per_key, false));
    o.c_.table_factory.reset(rocksdb::NewBlockBasedTableFactory(bb));
    o.bbOpts = std::move(bb);
  }
  o.compactRange = settings.compact_range;
  if (settings.engine_options) settings.engine_options(o);
  return o;
}

kx::Result<std::unique_ptr<RocksLLDB>> New(const kxlog::Logger& logger, const std::string& path,
                                           const std::vector<Option>& settings) {
  Options options;
  for (const Option& apply : settings) apply(options);
  return New(logger, path, options);
}

namespace {

// A commit locks a mutex of the engine's for each key it validates, picked
// by the key's hash among these. The engine's default is a million, each
// allocated on its own when the database opens: some 50 MB of the server's
// memory, and a cache miss or two at every key of every commit. A lock is
// held only while its commit is validated and written, and the server runs
// about a dozen commits at once: two that share a mutex by chance wait a
// moment for each other, and no conflict goes unseen, as conflicts are found
// by the keys' sequence numbers, not by the locks.
constexpr uint32_t kCommitLockBuckets = 1u << 16;

constexpr uint64_t kLogReserve = 8 << 20;

rocksdb::Status OpenOptimistic(const rocksdb::Options& options, const std::string& path,
                               rocksdb::OptimisticTransactionDB** db) {
  rocksdb::OptimisticTransactionDBOptions occ;
  occ.occ_lock_buckets = kCommitLockBuckets;
  const std::vector<rocksdb::ColumnFamilyDescriptor> families = {
      {rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions(options)}};
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::Status s =
      rocksdb::OptimisticTransactionDB::Open(rocksdb::DBOptions(options), occ, path, families, &handles, db);
  // The database keeps a handle of its own to the default family.
  for (rocksdb::ColumnFamilyHandle* h : handles) delete h;
  return s;
}

// The engine starts one thread that it does not name, at the first open of
// the process: the timer of its periodic tasks (the statistics' dumps, the
// info log's flushes), which stays until the last database closes. A thread
// takes the name of the thread that created it until it names itself, so
// unnamed it would show in a profile or `top -H` as the program itself, or
// as whichever thread opened the database. It is named once the open is
// done: the threads that appeared meanwhile and still carry the opener's
// name are the ones the open started and left unnamed (the engine's pools
// name theirs as they start; a thread started meanwhile elsewhere carries
// its own creator's name). The opener keeps its name throughout: the main
// thread's is the process's, which `ps` and `pgrep` show. (A recovery from
// a write error during the open would start one more, for as long as it
// lasts; it is named the same.)
constexpr char kTimer[] = "rocksdb:timer";

// The ids of this process's threads.
std::set<std::string> ThreadIDs() {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec))
    ids.insert(e.path().filename().string());
  return ids;
}

// Runs open on this thread, then names kTimer the threads that appeared
// meanwhile and still carry this thread's name.
rocksdb::Status OpenNamingThreads(const std::function<rocksdb::Status()>& open) {
  const std::set<std::string> before = ThreadIDs();
  rocksdb::Status s = open();
  char opener[16] = {};
  if (pthread_getname_np(pthread_self(), opener, sizeof opener) != 0) return s;
  for (const std::string& tid : ThreadIDs()) {
    if (before.contains(tid)) continue;
    const std::string comm = "/proc/self/task/" + tid + "/comm";
    std::string name;
    if (std::getline(std::ifstream(comm), name) && name == opener) std::ofstream(comm) << kTimer;
  }
  return s;
}

// Where the last commit a log holds filled the write buffer by itself (the
// next write would have switched buffers, but a close, a kill or a disk that
// refused the new log came first), the replay at the next open flushes that
// buffer after the commit, and the engine's new buffer begins one past the
// last sequence number (RecoverLogFiles). A transaction begun then reads at
// the last sequence number, older than anything the buffer can tell of, so
// the engine refuses its commit as one it cannot check for conflicts
// (TryAgain, a conflict to the caller), and every new attempt alike while
// nothing else writes: a start's first commit would never succeed. A
// transaction that reads one key and writes nothing finds out (it commits
// as a read-only one does); only where it is refused, one write that leaves
// the key as it was moves the sequence number into the buffer. The key is
// the empty one, which no table's key is (each begins with its table's two
// bytes), so that write is normally the deletion of an absent key. The
// outcome is not acted on: a disk that refuses these writes refuses the
// commits after them too, and the disk keeper reports it.
void MakeFirstCommitCheckable(rocksdb::OptimisticTransactionDB* db) {
  const rocksdb::Slice key;
  rocksdb::OptimisticTransactionOptions to;
  to.set_snapshot = true;
  std::unique_ptr<rocksdb::Transaction> probe(db->BeginTransaction(rocksdb::WriteOptions(), to));
  rocksdb::ReadOptions ro;
  ro.snapshot = probe->GetSnapshot();
  std::string value;
  const rocksdb::Status read = probe->GetForUpdate(ro, key, &value);
  if (!read.ok() && !read.IsNotFound()) return;
  if (!probe->Commit().IsTryAgain()) return;
  rocksdb::WriteBatch step;
  rocksdb::Status s = read.ok() ? step.Put(key, value) : step.Delete(key);
  if (s.ok()) (void)db->GetBaseDB()->Write(rocksdb::WriteOptions(), &step);
}

}  // namespace

kx::Result<std::unique_ptr<RocksLLDB>> New(const kxlog::Logger& logger, const std::string& path,
                                           const Options& settings) {
  if (kxerr::Error err = CheckDatabaseFiles(path)) {
    return kx::Err(kxerr::Wrap(err, "cannot open optimistic tx db"));
  }
  auto options = std::make_unique<BindingDBOptions>(MakeBindingOptions(settings));
  // Our info log first: the recovery watch forwards to whatever log is set.
  if (!options->c().info_log) options->c().info_log = NewInfoLog(path, options->c().info_log_level);
  auto keeper = std::make_unique<DiskKeeper>(logger, path, settings.log_sync_interval);
  options->c().listeners.push_back(keeper->Listener());
  auto watch = WatchRecovery(path, *options);
  if (!watch) return kx::Err(kxerr::Wrap(watch.error(), "cannot open optimistic tx db"));

  // Room for the first commits of every new log: a few large transactions,
  // and never more than the engine's own preallocation of a log.
  SetLogReserve(options->c().env, std::min<uint64_t>(kLogReserve, options->c().write_buffer_size));
  rocksdb::OptimisticTransactionDB* db = nullptr;
  rocksdb::Status s = OpenNamingThreads([&] { return OpenOptimistic(options->c(), path, &db); });
  EndRecoveryWatch(**watch, logger);
  Opened(options->c().env);
  if (!s.ok()) {
    delete db;
    std::string text = s.ToString();
    kxerr::Error cause = kxerr::New(text);
    if (text.find("While lock file:") != std::string::npos &&
        text.find("Resource temporarily unavailable") != std::string::npos) {
      cause = kxerr::Join(ErrDBLockFailed, cause);
    }
    return kx::Err(kxerr::Newf("cannot open optimistic tx db: {}", cause));
  }
  if (db == nullptr) kxerr::Raise(kxerr::New(" assertion error: failed to initialize RocksDB transaction"));
  MakeFirstCommitCheckable(db);

  if (options->compactRange) {
    auto start = std::chrono::steady_clock::now();
    // The engine's outcome of a whole-range compaction is not acted on: the
    // database is usable either way.
    (void)db->GetBaseDB()->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    MetricRocksDBCompactRangeMs().Set(static_cast<double>(ms.count()));
  }

  auto impl = std::make_unique<RocksLLDB::Impl>();
  impl->logger = logger;
  impl->path = path;
  impl->db = db;
  impl->options = std::move(options);
  impl->sync_commits = settings.log_sync_interval.count() <= 0;
  keeper->Start(db->GetBaseDB());
  impl->keeper = std::move(keeper);
  return std::make_unique<RocksLLDB>(std::move(impl));
}

RocksLLDB::RocksLLDB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RocksLLDB::~RocksLLDB() {
  if (impl_ && impl_->db) Close();
}

namespace {
// The spares a database keeps: about as many as commit at once under load;
// past that a finished transaction is freed.
constexpr size_t kMaxSpares = 64;
// A write batch that grew past this keeps its memory when cleared: such a
// transaction is freed rather than kept.
constexpr size_t kMaxSpareBatchBytes = 32 << 10;
}  // namespace

rocksdb::Transaction* RocksLLDB::Impl::TakeSpare() {
  std::lock_guard<std::mutex> lock(spares_mu_);
  if (spares_.empty()) return nullptr;
  rocksdb::Transaction* t = spares_.back();
  spares_.pop_back();
  return t;
}

void RocksLLDB::Impl::GiveBack(rocksdb::Transaction* t) {
  // A held snapshot would keep the versions it sees from compaction.
  t->ClearSnapshot();
  const rocksdb::WriteBatch* batch = t->GetWriteBatch()->GetWriteBatch();
  // A batch not cleared (a failed commit) still holds its index as well.
  bool keep = batch->Count() == 0 && batch->Data().capacity() <= kMaxSpareBatchBytes;
  if (keep) {
    std::lock_guard<std::mutex> lock(spares_mu_);
    if (db != nullptr && spares_.size() < kMaxSpares) {
      spares_.push_back(t);
      return;
    }
  }
  delete t;
}

void RocksLLDB::Impl::FreeSpares() {
  std::vector<rocksdb::Transaction*> spares;
  {
    std::lock_guard<std::mutex> lock(spares_mu_);
    spares.swap(spares_);
  }
  for (rocksdb::Transaction* t : spares) delete t;
}

void RocksLLDB::Close() {
  if (impl_->db == nullptr) impl_->logger.Panic("attempt to close already closed DB");
  impl_->logger.Info("DB statistics", kxlog::String("stats", Stats()));
  impl_->keeper->Stop();
  impl_->FreeSpares();
  delete impl_->db;
  impl_->db = nullptr;
  impl_->options.reset();
}

std::string RocksLLDB::Stats() {
  const auto& stats = impl_->options ? impl_->options->c().statistics : nullptr;
  return stats ? stats->ToString() : std::string();
}

kxerr::Error RocksLLDB::WriteRefusal() const {
  return impl_->keeper ? impl_->keeper->Refusal() : kxerr::Error();
}

uint64_t RocksLLDB::LogSyncs() const { return impl_->keeper->Syncs(); }

std::unique_ptr<LLTx> RocksLLDB::NewTransaction(const kxctx::Context& ctx, std::string_view name,
                                                bool writable) {
  return NewTransactionWithID(ctx, name, writable, 0);
}

std::unique_ptr<LLTx> RocksLLDB::NewTransactionWithID(const kxctx::Context& ctx, std::string_view name,
                                                      bool writable, uint64_t txID) {
  return std::make_unique<RocksTransaction>(impl_.get(), ctx, name, writable, txID);
}

RocksLLDB& RocksLLDB::SetLogReads(bool on) {
  impl_->logReads.store(on, std::memory_order_relaxed);
  return *this;
}
RocksLLDB& RocksLLDB::SetLogScans(bool on) {
  impl_->logScans.store(on, std::memory_order_relaxed);
  return *this;
}
RocksLLDB& RocksLLDB::SetLogWrites(bool on) {
  impl_->logWrites.store(on, std::memory_order_relaxed);
  return *this;
}
RocksLLDB& RocksLLDB::SetLogKeys(bool on) {
  SetLogReads(on);
  SetLogScans(on);
  return SetLogWrites(on);
}

}  // namespace orvane::db::rocksdrv
