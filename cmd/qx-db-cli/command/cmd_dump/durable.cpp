/*
 * Makes a finished directory durable: the file names are collected first, each regular file is
 * then fsynced by path, and the directory comes last, after the contents its entries name.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/qx-db-cli/command/cmd_dump/internal.h"
#include "util/kxfs/atomic.h"
#include "util/kxos/kxos.h"

namespace orvane::qxdbcli::command::cmd_dump {

kxerr::Error syncPath(const std::string& path) {
  // With O_NOFOLLOW a path whose last part is a symlink fails to open instead of syncing the
  // link's target.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return kxos::PathErrno("open", path, errno);
  kxerr::Error err;
  if (::fsync(fd) != 0) err = kxos::PathErrno("fsync", path, errno);
  ::close(fd);  // read-only: the fsync above already said whether the data is down
  return err;
}

kxerr::Error syncDirFiles(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return kxos::PathErrno("open", dir, errno);
  while (const dirent* e = ::readdir(d)) {
    const std::string f = dir + "/" + e->d_name;
    struct stat st {};
    if (::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(f);
  }
  ::closedir(d);
  for (const std::string& f : files) {
    // The first failure ends the walk, leaving the directory itself unsynced.
    if (kxerr::Error err = syncPath(f)) return err;
  }
  return kxfs::SyncDir(dir);
}

}  // namespace orvane::qxdbcli::command::cmd_dump
