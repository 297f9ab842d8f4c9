#include "util/kxfs/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "util/kxfs/path.h"
#include "util/kxos/kxos.h"

namespace orvane::kxfs {
namespace {

std::string TempBeside(std::string_view path) {
  static std::atomic<uint64_t> counter{0};
  return Join(Dir(path), "." + Base(path) + ".tmp-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)));
}

// Errors name the target: the temporary file is a detail of the writing.
kxerr::Error WriteSynced(const std::string& tmp, const std::string& target, std::string_view data,
                         uint32_t mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (fd < 0) return kxos::PathErrno("open", target, errno);
  kxerr::Error err;
  if (::fchmod(fd, mode & 07777) != 0) err = kxos::PathErrno("chmod", target, errno);
  if (!err) err = kxos::PathError("write", target, kxos::WriteAll(fd, data).err);
  if (!err && ::fsync(fd) != 0) err = kxos::PathErrno("sync", target, errno);
  if (::close(fd) != 0 && !err) err = kxos::PathErrno("close", target, errno);
  return err;
}

}  // namespace

kxerr::Error SyncDir(std::string_view dir) {
  const std::string d(dir.empty() ? "." : dir);
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kxos::PathErrno("open", d, errno);
  kxerr::Error err;
  if (::fsync(fd) != 0) err = kxos::PathErrno("sync", d, errno);
  ::close(fd);  // a directory opened to read has nothing to lose at close
  return err;
}

kxerr::Error WriteFileAtomic(std::string_view path, std::string_view data, WriteFileAtomicOpts opts) {
  const std::string target(path);
  const std::string tmp = TempBeside(path);
  kxerr::Error err = WriteSynced(tmp, target, data, opts.mode);
  if (!err) {
    // link refuses an existing target where rename would replace it.
    if (opts.keep_existing) {
      if (::link(tmp.c_str(), target.c_str()) != 0) err = kxos::PathErrno("open", target, errno);
    } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
      err = kxos::PathErrno("rename", target, errno);
    }
  }
  if (err || opts.keep_existing) (void)::unlink(tmp.c_str());  // a failure to remove it leaves a hidden file only
  if (err) return err;
  return SyncDir(Dir(path));
}

}  // namespace orvane::kxfs
