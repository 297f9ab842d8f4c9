// Test helpers that show what a child-process user may leave behind: open
// descriptors of this process and children not yet reaped.
#pragma once

#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>

namespace orvane::kxproc::proctest {

// The descriptors open in this process.
inline int OpenFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// No child of this process is left, running or zombie.
inline bool NoChildren() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

}  // namespace orvane::kxproc::proctest
