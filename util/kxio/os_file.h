// An open operating-system file as a byte stream, for the writers and
// readers of this package that hold files by name (reopenable log files,
// growing files read by PollReader, the backward scanner's sources).
//
// Thread safety: one thread at a time, except that ReadAt may run
// concurrently with itself.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <string>

#include "util/kxio/stream.h"

namespace orvane::kxio {

class OsFile : public ReadSeekCloser, public WriteCloser, public ReaderAt {
 public:
  // The platform's open; failures are path errors ("open <name>: ...").
  static kx::Result<std::shared_ptr<OsFile>> Open(const std::string& name, int flags, uint32_t perm);
  // A file over fd, opened by the caller, which it takes over; name is the
  // path its errors show.
  static std::shared_ptr<OsFile> Adopt(int fd, std::string name) {
    return std::shared_ptr<OsFile>(new OsFile(fd, std::move(name)));
  }

  ~OsFile() override;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  IOResult Read(std::span<char> p) override;
  IOResult Write(std::string_view p) override;
  kx::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  IOResult ReadAt(std::span<char> p, int64_t off) override;
  kxerr::Error Sync();
  // Closes once; later calls and operations fail with "file already closed".
  kxerr::Error Close() override;

  const std::string& Name() const { return name_; }
  int Fd() const { return fd_; }

 private:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  kxerr::Error Closed(std::string_view op) const;

  int fd_;
  std::string name_;
};

// The status of a file as the watchers compare it.
struct FileStatus {
  std::chrono::system_clock::time_point mod_time;
  int64_t size = 0;
  uint32_t mode = 0;
};
// The platform's stat; failures are path errors ("stat <name>: ...").
kx::Result<FileStatus> StatFile(const std::string& name);

}  // namespace orvane::kxio
