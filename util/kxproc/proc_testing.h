// Test helpers that show what a child-process user may leave behind: open
// descriptors of this process and children not yet reaped.
#pragma once

#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include "util/kxtesting/wait.h"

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

// Waits until want descriptors are open, at most limit; the last count. A
// thread that still runs beside the count (one that destroys what it held
// after it woke its waiter, say) may hold a descriptor for a moment: the
// undefined-behaviour sanitizer tests memory through a pipe of its own the
// first time it checks a dynamic type. A leaked descriptor stays.
inline int WaitForFdCount(int want, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  int n = 0;
  (void)kxtesting::WaitUntil(  // the caller compares the count it gets back
      "the open descriptors' count",
      [&] {
        n = OpenFdCount();
        return n == want;
      },
      limit);
  return n;
}

// No child of this process is left, running or zombie.
inline bool NoChildren() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

}  // namespace orvane::kxproc::proctest
