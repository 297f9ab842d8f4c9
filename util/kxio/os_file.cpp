/*
 * Wraps a POSIX descriptor as a stream that owns it, turning errno failures into path errors that
 * carry the file name. Open or Adopt supplies the descriptor, and a negative fd_ marks the file
 * closed, which the I/O methods check before any system call. Read, Write and Seek share the
 * kernel's file offset, whereas ReadAt leaves it alone.
 */
#include "util/kxio/os_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/kxos/kxos.h"

namespace orvane::kxio {

kx::Result<std::shared_ptr<OsFile>> OsFile::Open(const std::string& name, int flags, uint32_t perm) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into programs started with exec.
    fd = ::open(name.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kx::Err(kxos::PathErrno("open", name, errno));
  return std::shared_ptr<OsFile>(new OsFile(fd, name));
}

OsFile::~OsFile() {
  if (fd_ >= 0) ::close(fd_);
}

kxerr::Error OsFile::Closed(std::string_view op) const { return kxos::PathError(op, name_, kxos::ErrClosed); }

IOResult OsFile::Read(std::span<char> p) {
  if (fd_ < 0) return {0, Closed("read")};
  // A zero-length read returns 0, which would be mistaken for end of file below.
  if (p.empty()) return {0, {}};
  ssize_t n;
  do {
    n = ::read(fd_, p.data(), p.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, kxos::PathErrno("read", name_, errno)};
  if (n == 0) return {0, ErrEOF};
  return {n, {}};
}

IOResult OsFile::Write(std::string_view p) {
  if (fd_ < 0) return {0, Closed("write")};
  const kxos::WriteResult w = kxos::WriteAll(fd_, p);
  return {static_cast<int64_t>(w.written), kxos::PathError("write", name_, w.err)};
}

kx::Result<int64_t> OsFile::Seek(int64_t offset, Whence whence) {
  if (fd_ < 0) return kx::Err(Closed("seek"));
  // The enumerator goes to lseek as a plain number, so Whence must match the SEEK_ constants.
  off_t r = ::lseek(fd_, offset, static_cast<int>(whence));
  if (r < 0) return kx::Err(kxos::PathErrno("seek", name_, errno));
  return static_cast<int64_t>(r);
}

// Loops until p is full, so a count below p.size() comes with an error or ErrEOF.
IOResult OsFile::ReadAt(std::span<char> p, int64_t off) {
  if (fd_ < 0) return {0, Closed("read")};
  int64_t total = 0;
  while (total < static_cast<int64_t>(p.size())) {
    ssize_t n = ::pread(fd_, p.data() + total, p.size() - static_cast<size_t>(total), off + total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {total, kxos::PathErrno("read", name_, errno)};
    }
    if (n == 0) return {total, ErrEOF};
    total += n;
  }
  return {total, {}};
}

kxerr::Error OsFile::Sync() {
  if (fd_ < 0) return Closed("sync");
  if (::fsync(fd_) != 0) return kxos::PathErrno("sync", name_, errno);
  return {};
}

kxerr::Error OsFile::Close() {
  if (fd_ < 0) return Closed("close");
  int fd = fd_;
  // Cleared before the close, so that neither a second Close nor the destructor can close a number
  // the system may have given to another file. For the same reason an interrupted close is not
  // retried and counts as done.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return kxos::PathErrno("close", name_, errno);
  return {};
}

kx::Result<FileStatus> StatFile(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return kx::Err(kxos::PathErrno("stat", name, errno));
  FileStatus s;
  s.mod_time = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  s.size = st.st_size;
  s.mode = st.st_mode;
  return s;
}

}  // namespace orvane::kxio
