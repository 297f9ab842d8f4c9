// What the database does when its disk refuses writes (full, over quota, its
// file system turned read-only) or fails them (an I/O error of a write or a
// sync).
//
// RocksDB's own info log (LOG) writes through a file writer that asserts when
// it is written again after a failed write, and the library is built with its
// assertions: the first record after the disk filled ended the process. Our
// info log writes each record with one write(2) and drops what the disk
// refuses.
//
// RocksDB treats "no space" as a hard error that only its SstFileManager
// lifts: it polls every 5 s and waits until 64 MiB (a write buffer) are free,
// and a manual Resume is refused meanwhile. A refused write that the file
// system reports as a retryable IO error instead takes RocksDB's resumable
// path: writes stop, and a resume flushes the memtable into a new table and
// starts a new log, so that the file that failed is never appended to again.
// The file system below turns refusals (no space, quota, read-only) into that
// form and leaves every other error as RocksDB reports it. An I/O error of a
// write or a sync stays what RocksDB makes of it, fatal: writes stop until a
// new open, which replays the log (the server used to stop on the first one;
// now every commit is refused, reads go on, and the disk keeper says once
// that a restart is needed).
//
// The logs are synced by the disk keeper through this file system, past
// RocksDB's file writer (see SyncForKeeper).
//
// The engine's recovery tries every bgerror_resume_retry_interval for as
// long as the disk refuses writes, and it ends only when a try works or
// fails in a way it does not try again; writes come back within one
// interval of the disk having room. Three things of the engine shape that:
// - A single try per refusal was spent while the disk was still full, and
//   the next try came only with the next refused commit: once the disk had
//   room, the database still refused writes (and said so) until a client's
//   commit had been refused once more.
// - Every write refused while a recovery runs is reported to it as a new
//   error, which fails the try under way: the disk keeper refuses commits
//   itself until the recovery ends (DiskKeeper::Gate).
// - A close that meets the recovery between two tries ends it without
//   clearing its mark, and then waits for that mark for ever. So a close
//   first ends the retries (EndRetries): from then on a refusal is reported
//   as not retryable (the engine's own file system marks "no space"
//   retryable), the next try fails for good and clears the mark, and the
//   close waits for that end.
// A read-only file system is tried like a full one: each try fails at once.
//
// The engine's file writer keeps the error of a write that failed, and it
// stops the process when the same writer is written again (the library's
// assertion). Its recovery writes that log's buffer again and starts a new
// log only by way of a flush, and it flushes only what its memtables hold:
// when the failed write was the first of a new log (a memtable just
// switched, or the recovery before it flushed everything), they hold
// nothing, the recovery "succeeds" at once, and the next commit is written
// to the failed log. Two things keep that off:
// - Every new log reserves room for its first writes before the engine
//   takes it (SetLogReserve): on a disk without that room the log is
//   refused, which the engine handles like any refused write while the log
//   before it stays in use, and a log's first commit always has its room.
// - A first write that is larger than the reserve can still fail: the disk
//   keeper asks, when a recovery ends, whether the log in use has failed
//   (CurrentLogFailed), and if so it refuses every commit until a restart
//   rather than let one reach that log.
// (Resumes of our own, from a thread that tried every half second, were
// tried: after a refused flush the engine's manual resume could wait for
// ever for a flush it never scheduled, and a close then waited for that
// thread.)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <string>
#include <thread>

#include "platform/db/rocksdrv/rocks_internal.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxos/kxos.h"

namespace orvane::db::rocksdrv {
namespace {

// The texts the C library gives these errno values, as RocksDB quotes them.
struct Refusal {
  int errnum;
  std::string_view text;
};
constexpr Refusal kRefusals[] = {
    {ENOSPC, "No space left on device"},
    {EDQUOT, "Disk quota exceeded"},
    {EROFS, "Read-only file system"},
    {EIO, "Input/output error"},
};

class RefusalFile;

// What the files of one database share: the write-ahead logs open for
// writing, which the disk keeper syncs, and whether refusals are still
// reported as retryable.
struct DiskState {
  std::mutex mu;
  std::set<RefusalFile*> logs;  // guarded by mu
  // How much a new log reserves for its first writes (SetLogReserve).
  std::atomic<uint64_t> log_reserve{0};
  // Until the database is open a log whose reserve the disk refuses is used
  // without it: an open that fails for want of a few MiB would stop the
  // server from serving reads.
  std::atomic<bool> opening{true};
  // Set at close (EndRetries): a refusal is reported as the engine's own
  // error, which its recovery does not try again.
  std::atomic<bool> retries_ended{false};

  rocksdb::IOStatus Retryable(rocksdb::IOStatus s) const {
    // An I/O error stays fatal: resuming from one (as from a retryable
    // error) left the failed log's file writer in use, whose next write
    // stopped the process on the library's assertion.
    if (s.ok() || WriteRefusal(s) == 0 || WriteRefusal(s) == EIO) return s;
    if (retries_ended.load(std::memory_order_relaxed)) {
      // The engine's own file system marks "no space" retryable too.
      s.SetRetryable(false);
      return s;
    }
    // Without the no-space subcode: that one goes to the SstFileManager
    // alone.
    rocksdb::IOStatus out = rocksdb::IOStatus::IOError(s.getState() ? s.getState() : "");
    out.SetRetryable(true);
    return out;
  }
};


class RefusalFile final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  using IOOptions = rocksdb::IOOptions;
  using Ctx = rocksdb::IODebugContext;

  // log: a write-ahead log, which registers itself with disk.
  RefusalFile(std::unique_ptr<rocksdb::FSWritableFile> t, std::string name, std::shared_ptr<DiskState> disk,
              bool log)
      : FSWritableFileOwnerWrapper(std::move(t)),
        name_(std::move(name)),
        disk_(std::move(disk)),
        log_(log),
        number_(log_ ? LogNumber(name_) : 0) {
    if (log_) {
      std::lock_guard l(disk_->mu);
      disk_->logs.insert(this);
    }
  }
  ~RefusalFile() override {
    if (log_) {
      std::lock_guard l(disk_->mu);
      disk_->logs.erase(this);
    }
  }

  rocksdb::IOStatus Append(const rocksdb::Slice& d, const IOOptions& o, Ctx* c) override {
    return Seen(target()->Append(d, o, c));
  }
  rocksdb::IOStatus Append(const rocksdb::Slice& d, const IOOptions& o,
                           const rocksdb::DataVerificationInfo& v, Ctx* c) override {
    return Seen(target()->Append(d, o, v, c));
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& d, uint64_t off, const IOOptions& o,
                                     Ctx* c) override {
    return Seen(target()->PositionedAppend(d, off, o, c));
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& d, uint64_t off, const IOOptions& o,
                                     const rocksdb::DataVerificationInfo& v, Ctx* c) override {
    return Seen(target()->PositionedAppend(d, off, o, v, c));
  }
  rocksdb::IOStatus Truncate(uint64_t size, const IOOptions& o, Ctx* c) override {
    return disk_->Retryable(target()->Truncate(size, o, c));
  }
  rocksdb::IOStatus Close(const IOOptions& o, Ctx* c) override {
    if (log_) {
      // Not while the keeper syncs it.
      std::lock_guard l(disk_->mu);
      disk_->logs.erase(this);
    }
    return disk_->Retryable(target()->Close(o, c));
  }
  rocksdb::IOStatus Flush(const IOOptions& o, Ctx* c) override { return Seen(target()->Flush(o, c)); }
  rocksdb::IOStatus Sync(const IOOptions& o, Ctx* c) override { return Seen(target()->Sync(o, c)); }
  rocksdb::IOStatus Fsync(const IOOptions& o, Ctx* c) override { return Seen(target()->Fsync(o, c)); }
  rocksdb::IOStatus RangeSync(uint64_t off, uint64_t n, const IOOptions& o, Ctx* c) override {
    return Seen(target()->RangeSync(off, n, o, c));
  }
  rocksdb::IOStatus Allocate(uint64_t off, uint64_t len, const IOOptions& o, Ctx* c) override {
    return disk_->Retryable(target()->Allocate(off, len, o, c));
  }

  // The log's number, from its name; 0 for a name without one.
  uint64_t number() const { return number_; }
  // The engine's writer of this log has seen one of its writes or syncs
  // fail, and holds that error.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // The keeper's sync, past RocksDB's file writer: the engine hands every
  // commit's bytes to the file before the commit returns, and its writer
  // stops the process when it is synced after one of its writes failed.
  // A new log's directory entry is synced with its first sync.
  // REQUIRES: disk_->mu held.
  rocksdb::IOStatus SyncForKeeper() {
    rocksdb::IOStatus s = target()->Sync(rocksdb::IOOptions(), nullptr);
    if (!s.ok() || dir_synced_) return s;
    const std::string dir = std::filesystem::path(name_).parent_path().string();
    // In the C library's words, as the engine's own errors are, which
    // WriteRefusal reads.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return disk_->Retryable(rocksdb::IOStatus::IOError("While opening " + dir, kxos::CLibraryText(errno)));
    const int r = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    if (r != 0) return disk_->Retryable(rocksdb::IOStatus::IOError("While fsync: " + dir, kxos::CLibraryText(saved)));
    dir_synced_ = true;
    return s;
  }

 private:
  static uint64_t LogNumber(const std::string& name) {
    const std::string stem = std::filesystem::path(name).stem().string();
    uint64_t n = 0;
    for (char ch : stem) {
      if (ch < '0' || ch > '9') return 0;
      n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    return n;
  }
  // What the engine's writer sees: an error it keeps from then on.
  rocksdb::IOStatus Seen(rocksdb::IOStatus s) {
    if (!s.ok() && log_) failed_.store(true, std::memory_order_release);
    return disk_->Retryable(std::move(s));
  }

  const std::string name_;
  const std::shared_ptr<DiskState> disk_;
  const bool log_;
  const uint64_t number_;
  std::atomic<bool> failed_{false};
  bool dir_synced_ = false;  // guarded by disk_->mu
};

class RefusalDirectory final : public rocksdb::FSDirectoryWrapper {
 public:
  using IOOptions = rocksdb::IOOptions;
  using Ctx = rocksdb::IODebugContext;

  RefusalDirectory(std::unique_ptr<rocksdb::FSDirectory> t, std::shared_ptr<DiskState> disk)
      : FSDirectoryWrapper(std::move(t)), disk_(std::move(disk)) {}

  rocksdb::IOStatus Fsync(const IOOptions& o, Ctx* c) override {
    return disk_->Retryable(FSDirectoryWrapper::Fsync(o, c));
  }
  rocksdb::IOStatus FsyncWithDirOptions(const IOOptions& o, Ctx* c,
                                        const rocksdb::DirFsyncOptions& d) override {
    return disk_->Retryable(FSDirectoryWrapper::FsyncWithDirOptions(o, c, d));
  }

 private:
  const std::shared_ptr<DiskState> disk_;
};

class RefusalFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;

  rocksdb::IOStatus SyncLogs() {
    std::lock_guard l(disk_->mu);
    for (RefusalFile* f : disk_->logs) {
      if (rocksdb::IOStatus s = f->SyncForKeeper(); !s.ok()) return s;
    }
    return rocksdb::IOStatus::OK();
  }
  void EndRetries() { disk_->retries_ended.store(true, std::memory_order_relaxed); }
  void SetLogReserve(uint64_t bytes) { disk_->log_reserve.store(bytes, std::memory_order_relaxed); }
  void Opened() { disk_->opening.store(false, std::memory_order_relaxed); }
  bool CurrentLogFailed() {
    std::lock_guard l(disk_->mu);
    const RefusalFile* current = nullptr;
    for (const RefusalFile* f : disk_->logs) {
      if (current == nullptr || f->number() > current->number()) current = f;
    }
    return current != nullptr && current->failed();
  }
  using FileOptions = rocksdb::FileOptions;
  using IOOptions = rocksdb::IOOptions;
  using Ctx = rocksdb::IODebugContext;
  using FilePtr = std::unique_ptr<rocksdb::FSWritableFile>;

  const char* Name() const override { return "OrvaneRefusalFileSystem"; }

  rocksdb::IOStatus NewWritableFile(const std::string& f, const FileOptions& o, FilePtr* r, Ctx* c) override {
    return Wrapped(target()->NewWritableFile(f, o, r, c), f, o.io_options, r);
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const FileOptions& o, FilePtr* r,
                                       Ctx* c) override {
    return Wrapped(target()->ReopenWritableFile(f, o, r, c), f, o.io_options, r);
  }
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const FileOptions& o,
                                      FilePtr* r, Ctx* c) override {
    return Wrapped(target()->ReuseWritableFile(f, old, o, r, c), f, o.io_options, r);
  }
  rocksdb::IOStatus NewDirectory(const std::string& name, const IOOptions& o,
                                 std::unique_ptr<rocksdb::FSDirectory>* r, Ctx* c) override {
    rocksdb::IOStatus s = target()->NewDirectory(name, o, r, c);
    if (!s.ok()) return disk_->Retryable(s);
    *r = std::make_unique<RefusalDirectory>(std::move(*r), disk_);
    return s;
  }
  rocksdb::IOStatus RenameFile(const std::string& s, const std::string& t, const IOOptions& o,
                               Ctx* c) override {
    return disk_->Retryable(target()->RenameFile(s, t, o, c));
  }

 private:
  rocksdb::IOStatus Wrapped(rocksdb::IOStatus s, const std::string& name, const IOOptions& io, FilePtr* r) {
    if (!s.ok()) return disk_->Retryable(s);
    const bool log = name.ends_with(".log");
    if (log) {
      if (rocksdb::IOStatus refused = Reserve(**r, io); !refused.ok()) {
        (void)(*r)->Close(io, nullptr);
        r->reset();
        (void)target()->DeleteFile(name, io, nullptr);  // empty, and never named in the manifest
        return disk_->Retryable(refused);
      }
    }
    *r = std::make_unique<RefusalFile>(std::move(*r), name, disk_, log);
    return s;
  }

  // The room of a new log's first writes, taken beyond its end as the
  // engine's own preallocation takes it (which later covers it, and gives
  // back what a closed log did not use). Only a disk without the room
  // refuses the log; a file system that cannot reserve leaves it as it is.
  rocksdb::IOStatus Reserve(rocksdb::FSWritableFile& f, const IOOptions& io) {
    const uint64_t bytes = disk_->log_reserve.load(std::memory_order_relaxed);
    if (bytes == 0) return rocksdb::IOStatus::OK();
    rocksdb::IOStatus s = f.Allocate(0, bytes, io, nullptr);
    const int refusal = s.ok() ? 0 : WriteRefusal(s);
    if ((refusal != ENOSPC && refusal != EDQUOT) || disk_->opening.load(std::memory_order_relaxed)) {
      return rocksdb::IOStatus::OK();
    }
    return s;
  }

  const std::shared_ptr<DiskState> disk_ = std::make_shared<DiskState>();
};

// The info log: one write(2) per record, so that a refused record is lost
// alone and the next one is tried afresh.
class InfoLog final : public rocksdb::Logger {
 public:
  InfoLog(int fd, rocksdb::InfoLogLevel level) : rocksdb::Logger(level), fd_(fd) {}
  ~InfoLog() override { ::close(fd_); }

  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    char buf[4096];
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    struct tm t {};
    ::localtime_r(&now.tv_sec, &t);
    int head = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d-%02d:%02d:%02d.%06ld %zx ", t.tm_year + 1900,
                             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                             static_cast<long>(now.tv_usec), std::hash<std::thread::id>()(std::this_thread::get_id()));
    if (head < 0) return;
    va_list copy;
    va_copy(copy, ap);
    int body = std::vsnprintf(buf + head, sizeof buf - head - 1, format, copy);
    va_end(copy);
    if (body < 0) return;
    size_t n = std::min(static_cast<size_t>(head + body), sizeof buf - 2);
    if (buf[n - 1] != '\n') buf[n++] = '\n';
    // A record the disk refuses is dropped: this log is the engine's
    // diagnostics, and the server's own log reports the refusal.
    if (::write(fd_, buf, n) != static_cast<ssize_t>(n)) lost_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  int fd_;
  std::atomic<uint64_t> lost_{0};
};

}  // namespace

int WriteRefusal(const rocksdb::Status& s) {
  // A write that meets the database stopped while a resume runs is told
  // "incomplete", with the IO error that stopped it as its message.
  if (!s.IsIOError() && !s.IsIncomplete()) return 0;
  if (s.subcode() == rocksdb::Status::kNoSpace) return ENOSPC;
  const std::string text = s.ToString();
  for (const Refusal& r : kRefusals) {
    if (text.find(r.text) != std::string::npos) return r.errnum;
  }
  return 0;
}

std::unique_ptr<rocksdb::Env> NewRefusalEnv() {
  return rocksdb::NewCompositeEnv(std::make_shared<RefusalFileSystem>(rocksdb::FileSystem::Default()));
}

rocksdb::IOStatus SyncLogs(rocksdb::Env* env) {
  auto* fs = dynamic_cast<RefusalFileSystem*>(env->GetFileSystem().get());
  return fs ? fs->SyncLogs() : rocksdb::IOStatus::OK();
}

void EndRetries(rocksdb::Env* env) {
  if (auto* fs = dynamic_cast<RefusalFileSystem*>(env->GetFileSystem().get())) fs->EndRetries();
}

void SetLogReserve(rocksdb::Env* env, uint64_t bytes) {
  if (auto* fs = dynamic_cast<RefusalFileSystem*>(env->GetFileSystem().get())) fs->SetLogReserve(bytes);
}

void Opened(rocksdb::Env* env) {
  if (auto* fs = dynamic_cast<RefusalFileSystem*>(env->GetFileSystem().get())) fs->Opened();
}

bool CurrentLogFailed(rocksdb::Env* env) {
  auto* fs = dynamic_cast<RefusalFileSystem*>(env->GetFileSystem().get());
  return fs != nullptr && fs->CurrentLogFailed();
}

std::shared_ptr<rocksdb::Logger> NewInfoLog(const std::string& path, rocksdb::InfoLogLevel level) {
  // RocksDB creates the directory for its own info log too, before it looks
  // for a database in it.
  (void)::mkdir(path.c_str(), 0755);  // an error shows when the log is opened
  const std::string name = path + "/LOG";
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) {
    // The previous run's log is kept under RocksDB's own name for it, which
    // its purge of old logs knows.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    (void)::rename(name.c_str(), (name + ".old." + std::to_string(micros)).c_str());  // else appended to
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  return std::make_shared<InfoLog>(fd, level);
}

kxerr::Error CommitError(const RocksLLDB::Impl& db, const rocksdb::Status& s) {
  // An IO error of a commit is its write to the log, or the engine's
  // background error that stopped writes: either way the disk's, and the
  // keeper resumes once it works.
  if (WriteRefusal(s) != 0 || s.IsIOError() ||
      (s.IsIncomplete() && s.ToString().find("IO error") != std::string::npos)) {
    return db.keeper->RefusalOf(s);
  }
  return EngineError(s);
}

}  // namespace orvane::db::rocksdrv
