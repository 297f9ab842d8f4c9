// What the database does when its disk refuses writes (full, over quota, or
// its file system turned read-only).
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
// system reports as a retryable IO error instead takes RocksDB's own
// recovery, which resumes (flushing the memtable, so the log that failed is
// never appended to again). The file system below turns the refusals into
// that form and leaves every other error as RocksDB reports it.
//
// A recovery makes one try, then waits bgerror_resume_retry_interval and
// ends; the next refused write (a commit that finds the disk still
// refusing) starts the next. A recovery of several tries that a close
// cancels while it waits between two leaves the database marked as
// recovering with no thread left to clear the mark, and the close waits for
// it for ever: a server stopped while its disk was still full or read-only
// never ended. A single try leaves through the end of its loop, which
// clears the mark however its wait ends. A read-only file system is tried
// like a full one: the try fails at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
};

rocksdb::IOStatus Retryable(rocksdb::IOStatus s) {
  if (s.ok() || WriteRefusal(s) == 0) return s;
  // Without the no-space subcode: that one goes to the SstFileManager alone.
  rocksdb::IOStatus out = rocksdb::IOStatus::IOError(s.getState() ? s.getState() : "");
  out.SetRetryable(true);
  return out;
}

class RefusalFile final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  using FSWritableFileOwnerWrapper::FSWritableFileOwnerWrapper;
  using IOOptions = rocksdb::IOOptions;
  using Ctx = rocksdb::IODebugContext;

  rocksdb::IOStatus Append(const rocksdb::Slice& d, const IOOptions& o, Ctx* c) override {
    return Retryable(target()->Append(d, o, c));
  }
  rocksdb::IOStatus Append(const rocksdb::Slice& d, const IOOptions& o,
                           const rocksdb::DataVerificationInfo& v, Ctx* c) override {
    return Retryable(target()->Append(d, o, v, c));
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& d, uint64_t off, const IOOptions& o,
                                     Ctx* c) override {
    return Retryable(target()->PositionedAppend(d, off, o, c));
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& d, uint64_t off, const IOOptions& o,
                                     const rocksdb::DataVerificationInfo& v, Ctx* c) override {
    return Retryable(target()->PositionedAppend(d, off, o, v, c));
  }
  rocksdb::IOStatus Truncate(uint64_t size, const IOOptions& o, Ctx* c) override {
    return Retryable(target()->Truncate(size, o, c));
  }
  rocksdb::IOStatus Close(const IOOptions& o, Ctx* c) override { return Retryable(target()->Close(o, c)); }
  rocksdb::IOStatus Flush(const IOOptions& o, Ctx* c) override { return Retryable(target()->Flush(o, c)); }
  rocksdb::IOStatus Sync(const IOOptions& o, Ctx* c) override { return Retryable(target()->Sync(o, c)); }
  rocksdb::IOStatus Fsync(const IOOptions& o, Ctx* c) override { return Retryable(target()->Fsync(o, c)); }
  rocksdb::IOStatus RangeSync(uint64_t off, uint64_t n, const IOOptions& o, Ctx* c) override {
    return Retryable(target()->RangeSync(off, n, o, c));
  }
  rocksdb::IOStatus Allocate(uint64_t off, uint64_t len, const IOOptions& o, Ctx* c) override {
    return Retryable(target()->Allocate(off, len, o, c));
  }
};

class RefusalFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  using FileOptions = rocksdb::FileOptions;
  using IOOptions = rocksdb::IOOptions;
  using Ctx = rocksdb::IODebugContext;
  using FilePtr = std::unique_ptr<rocksdb::FSWritableFile>;

  const char* Name() const override { return "OrvaneRefusalFileSystem"; }

  rocksdb::IOStatus NewWritableFile(const std::string& f, const FileOptions& o, FilePtr* r, Ctx* c) override {
    return Wrapped(target()->NewWritableFile(f, o, r, c), r);
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const FileOptions& o, FilePtr* r,
                                       Ctx* c) override {
    return Wrapped(target()->ReopenWritableFile(f, o, r, c), r);
  }
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const FileOptions& o,
                                      FilePtr* r, Ctx* c) override {
    return Wrapped(target()->ReuseWritableFile(f, old, o, r, c), r);
  }
  rocksdb::IOStatus RenameFile(const std::string& s, const std::string& t, const IOOptions& o,
                               Ctx* c) override {
    return Retryable(target()->RenameFile(s, t, o, c));
  }

 private:
  static rocksdb::IOStatus Wrapped(rocksdb::IOStatus s, FilePtr* r) {
    if (!s.ok()) return Retryable(s);
    *r = std::make_unique<RefusalFile>(std::move(*r));
    return s;
  }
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
  if (!s.IsIOError()) return 0;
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
  if (int errnum = WriteRefusal(s); errnum != 0) {
    return kxerr::Mixin(kxerr::Newf("database {}: {}", kxfmt::Quote(db.path), kxos::ErrnoText(errnum)),
                        ErrWriteRefused, kxos::ErrnoError(errnum));
  }
  return EngineError(s);
}

}  // namespace orvane::db::rocksdrv
