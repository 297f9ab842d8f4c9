/*
 * Appends log records to one file and, when the next record would take it past its maximum size,
 * renames it to a backup stamped with the time and starts a new one. Write, Rotate, Sync and Close
 * work under mu_, which the helpers they call expect to be held already. A background thread
 * prunes and compresses backups; it shares only the mill flags with the writers, under mill_mu_,
 * and learns about backups from the names in the directory, so BackupName and ParseStamp must
 * agree.
 */
#include "util/kxlog/rotating.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/kxos/kxos.h"

namespace orvane::kxlog {
namespace {

// Typed as 64 bits so that the size limit in bytes is computed without overflowing an int.
constexpr int64_t kMiB = 1024 * 1024;
// Records may hold resource data: the owner alone reads them.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Gives "." for "app.log", "/" for "/app.log" and "/var/log" for "/var/log/app.log".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension of a base name, point included ("" when none).
std::string ExtOf(const std::string& base) {
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

kxerr::Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return kxos::PathErrno("mkdir", dir, ENOTDIR);
  }
  if (auto err = MkdirAll(DirOf(dir), mode)) return err;
  // Something else may have created the directory since the stat above, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return kxos::PathErrno("mkdir", dir, errno);
  return {};
}

// Writes UTC with fixed widths, the 23 characters ParseStamp insists on: 1709288430123 ms gives
// 2024-03-01T10-20-30.123.
std::string FormatStamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// The rotation time in a backup's name, or false when the name is not one.
bool ParseStamp(std::string_view s, int64_t* ms_out) {
  // YYYY-MM-DDThh-mm-ss.mmm
  if (s.size() != 23) return false;
  // Each d stands for any digit and the other characters for themselves, so num below can rely on
  // meeting digits alone.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  *ms_out = static_cast<int64_t>(timegm(&tm)) * 1000 + num(20, 3);
  return true;
}

// The source is removed only after the compressed copy has been closed without error. On a failure
// along the way the partial copy is removed instead and the source stays.
kxerr::Error CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return kxos::PathErrno("open", src, errno);
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    kxerr::Error err = kxos::PathErrno("open", dst, errno);
    ::close(in);
    return err;
  }
  // On success gz owns out and gzclose closes it; on failure out is still ours to close.
  gzFile gz = gzdopen(out, "wb");
  kxerr::Error err;
  if (!gz) {
    ::close(out);
    err = kxerr::Newf("cannot compress {}", dst);
  } else {
    char buf[64 * 1024];
    while (true) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = kxos::PathErrno("read", src, errno);
        break;
      }
      if (n == 0) break;
      if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
        err = kxerr::Newf("cannot compress {}", dst);
        break;
      }
    }
    // gzclose writes out what zlib still buffers, so a full disk may show up only here. An earlier
    // error is kept, as it tells the cause.
    if (gzclose(gz) != Z_OK && !err) err = kxerr::Newf("cannot compress {}", dst);
  }
  ::close(in);
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  if (::unlink(src.c_str()) != 0) return kxos::PathErrno("remove", src, errno);
  return {};
}

}  // namespace

// A maximum below 1 is taken as 1 MiB, 1048576 bytes.
RotatingFileWriter::RotatingFileWriter(RotationOptions options)
    : opts_(std::move(options)), max_bytes_(std::max<int64_t>(opts_.max_size_mib, 1) * kMiB) {
  mill_thread_ = std::jthread([this](std::stop_token st) { MillLoop(st); });
}

RotatingFileWriter::~RotatingFileWriter() {
  (void)Close();  // a destructor has nobody to report to
  // A stop does not discard a pending request: MillLoop finishes it before it returns, and the
  // jthread's own destructor waits for that.
  mill_thread_.request_stop();
  mill_cv_.notify_all();
}

kxerr::Error RotatingFileWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (static_cast<int64_t>(data.size()) > max_bytes_) {
    return kxerr::Newf("write length {} exceeds maximum file size {}", data.size(), max_bytes_);
  }
  if (fd_ < 0) {
    if (auto err = OpenExistingOrNew(data.size())) return err;
  }
  // A record is not split between files. With a maximum of 1048576 and 1048570 bytes in the file,
  // 6 more still fit exactly, while 7 cause a rotation first.
  if (size_ + static_cast<int64_t>(data.size()) > max_bytes_) {
    if (auto err = RotateLocked()) return err;
  }
  const kxos::WriteResult w = kxos::WriteAll(fd_, data);
  if (w.err && w.written > 0) {
    // A record the disk took only part of is cut off again, so that the
    // next record starts a line of its own once the disk has room.
    // A new file is not opened for appending: its offset goes back too.
    if (::ftruncate(fd_, size_) == 0 && ::lseek(fd_, size_, SEEK_SET) == size_) {
      return kxos::PathError("write", opts_.filename, w.err);
    }
  }
  // Also reached after a failed write whose part could not be cut off, so that size_ still counts
  // the bytes left in the file.
  size_ += static_cast<int64_t>(w.written);
  return kxos::PathError("write", opts_.filename, w.err);
}

kxerr::Error RotatingFileWriter::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  if (::fsync(fd_) != 0) return kxos::PathErrno("sync", opts_.filename, errno);
  return {};
}

kxerr::Error RotatingFileWriter::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

kxerr::Error RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

kxerr::Error RotatingFileWriter::CloseLocked() {
  if (fd_ < 0) return {};
  // Forgotten before closing, so that even after a failed close the number is not closed twice;
  // the next Write opens the file again.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return kxos::PathErrno("close", opts_.filename, errno);
  return {};
}

// Also works with no file open. If OpenNew fails, fd_ stays -1 and the next Write tries again. The
// mill is asked last, when the new backup is in place for it to find.
kxerr::Error RotatingFileWriter::RotateLocked() {
  if (auto err = CloseLocked()) return err;
  if (auto err = OpenNew()) return err;
  RequestMill();
  return {};
}

std::string RotatingFileWriter::BackupName(std::chrono::system_clock::time_point t) const {
  const std::string base = BaseOf(opts_.filename);
  const std::string ext = ExtOf(base);
  const std::string prefix = base.substr(0, base.size() - ext.size());
  return DirOf(opts_.filename) + "/" + prefix + "-" + FormatStamp(t) + ext;
}

kxerr::Error RotatingFileWriter::OpenNew() {
  if (auto err = MkdirAll(DirOf(opts_.filename), kDirMode)) {
    return kxerr::Wrap(err, "can't make directories for new logfile");
  }
  mode_t mode = kFileMode;
  struct stat st {};
  if (::stat(opts_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite a backup.
    auto t = std::chrono::system_clock::now();
    std::string backup = BackupName(t);
    struct stat bst {};
    // The compressed name counts as taken too: the plain backup may already be gone, and
    // compressing a new one of the same name would overwrite its copy.
    while (::stat(backup.c_str(), &bst) == 0 || ::stat((backup + ".gz").c_str(), &bst) == 0) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    if (::rename(opts_.filename.c_str(), backup.c_str()) != 0) {
      return kxerr::Wrap(kxos::LinkError("rename", opts_.filename, backup, kxos::ErrnoError(errno)), "can't rename log file");
    }
  }
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return kxerr::Wrap(kxos::PathErrno("open", opts_.filename, errno), "can't open new logfile");
  // The creation mask must not narrow the mode of the file being replaced.
  (void)::fchmod(fd, mode);  // best effort: the file is usable either way
  fd_ = fd;
  size_ = 0;
  return {};
}

// Called with no file open. It asks for a mill pass as well, so backups left by an earlier run are
// tidied without waiting for a rotation.
kxerr::Error RotatingFileWriter::OpenExistingOrNew(size_t write_len) {
  RequestMill();
  struct stat st {};
  if (::stat(opts_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return kxerr::Wrap(kxos::PathErrno("stat", opts_.filename, errno), "error getting log file info");
  }
  // The same rule as later writes: a file that would end exactly at the
  // maximum is still appended to.
  if (st.st_size + static_cast<int64_t>(write_len) > max_bytes_) return RotateLocked();
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // a file we cannot append to is replaced
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// Requests made before the thread wakes merge into one. Callers hold mu_ while this takes
// mill_mu_, so the mill thread must not take mu_ while holding mill_mu_.
void RotatingFileWriter::RequestMill() {
  if (opts_.max_backups == 0 && opts_.max_age_days == 0 && !opts_.compress) return;
  {
    std::lock_guard lock(mill_mu_);
    mill_requested_ = true;
  }
  mill_cv_.notify_all();
}

bool RotatingFileWriter::WaitBackground(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mill_mu_);
  return mill_cv_.wait_for(lock, timeout, [&] { return !mill_requested_ && !milling_; });
}

void RotatingFileWriter::MillLoop(std::stop_token st) {
  pthread_setname_np(pthread_self(), "log-rotate");
  std::unique_lock lock(mill_mu_);
  while (true) {
    mill_cv_.wait(lock, st, [&] { return mill_requested_; });
    if (st.stop_requested() && !mill_requested_) return;
    // Cleared before the pass, so a request that arrives during it causes another. milling_ is set
    // under the same lock, which leaves WaitBackground no gap in which the work looks finished.
    mill_requested_ = false;
    milling_ = true;
    lock.unlock();
    MillOnce();
    lock.lock();
    milling_ = false;
    mill_cv_.notify_all();
    if (st.stop_requested() && !mill_requested_) return;
  }
}

void RotatingFileWriter::MillOnce() {
  const std::string dir = DirOf(opts_.filename);
  const std::string base = BaseOf(opts_.filename);
  const std::string ext = ExtOf(base);
  const std::string prefix = base.substr(0, base.size() - ext.size()) + "-";
  struct Backup {
    std::string name;  // in dir
    int64_t ms;
    bool compressed;
  };
  std::vector<Backup> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      // For app.log a name must end in ".log" or ".log.gz", and what lies between prefix and
      // suffix must be a stamp, so a file such as app-old.log is left alone.
      for (const std::string& suffix : {ext, ext + ".gz"}) {
        if (name.size() < prefix.size() + suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
          continue;
        }
        int64_t ms;
        std::string_view stamp(name);
        stamp = stamp.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (ParseStamp(stamp, &ms)) {
          files.push_back({name, ms, suffix != ext});
          break;
        }
      }
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.ms > b.ms; });

  std::vector<Backup> remove, keep;
  if (opts_.max_backups > 0 && opts_.max_backups < static_cast<int>(files.size())) {
    // A backup and its compressed copy count as one.
    std::vector<std::string> preserved;
    for (const Backup& f : files) {
      std::string plain = f.compressed ? f.name.substr(0, f.name.size() - 3) : f.name;
      bool known = std::find(preserved.begin(), preserved.end(), plain) != preserved.end();
      if (!known) preserved.push_back(plain);
      // Files come newest first. With a limit of 2 and A, A.gz, B, C, the list of distinct names
      // reaches 3 at C, so C alone is removed.
      if (static_cast<int>(preserved.size()) > opts_.max_backups) {
        remove.push_back(f);
      } else {
        keep.push_back(f);
      }
    }
    files = keep;
    keep.clear();
  }
  if (opts_.max_age_days > 0) {
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // Widened before multiplying: 30 days are 2592000000 ms, more than a 32-bit int holds.
    const int64_t cutoff = now_ms - int64_t(opts_.max_age_days) * 24 * 3600 * 1000;
    for (const Backup& f : files) {
      if (f.ms < cutoff) {
        remove.push_back(f);
      } else {
        keep.push_back(f);
      }
    }
    files = keep;
  }
  // Failures here leave old files behind; the next rotation tries again.
  for (const Backup& f : remove) (void)::unlink((dir + "/" + f.name).c_str());
  // files now holds just the backups that survived both limits, so none is compressed only to be
  // deleted.
  if (opts_.compress) {
    for (const Backup& f : files) {
      // A backup left uncompressed is kept and compressed again on the next rotation.
      if (!f.compressed) (void)CompressFile(dir + "/" + f.name, dir + "/" + f.name + ".gz");
    }
  }
}

std::shared_ptr<RotatingFileWriter> NewRotatingFileWriter(RotationOptions options) {
  return std::make_shared<RotatingFileWriter>(std::move(options));
}

}  // namespace orvane::kxlog
