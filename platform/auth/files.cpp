#include "platform/auth/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/kxos/kxos.h"

namespace orvane::auth::detail {

kx::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kx::Err(kxos::PathErrno("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return kx::Err(kxos::PathErrno("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace orvane::auth::detail
