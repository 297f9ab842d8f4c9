#include "util/kxfs/sparse.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/kxos/kxos.h"

namespace orvane::kxfs {
namespace {

bool AllZero(std::string_view b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

}  // namespace

kxio::IOResult SparseWriter::Write(std::string_view p) {
  int64_t done = 0;
  while (done < static_cast<int64_t>(p.size())) {
    const size_t within = static_cast<size_t>(offset_ % kBlock);
    const size_t len = std::min(kBlock - within, p.size() - static_cast<size_t>(done));
    std::string_view chunk = p.substr(static_cast<size_t>(done), len);
    if (!(within == 0 && len == kBlock && AllZero(chunk))) {
      for (size_t put = 0; put < chunk.size();) {
        const ssize_t n = ::pwrite(file_.Fd(), chunk.data() + put, chunk.size() - put, offset_ + static_cast<int64_t>(put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {done + static_cast<int64_t>(put), kxos::PathErrno("write", file_.Name(), n < 0 ? errno : EIO)};
        put += static_cast<size_t>(n);
      }
    }
    offset_ += static_cast<int64_t>(len);
    done += static_cast<int64_t>(len);
  }
  return {done, {}};
}

kxerr::Error SparseWriter::Finish() {
  if (::ftruncate(file_.Fd(), offset_) != 0) return kxos::PathErrno("truncate", file_.Name(), errno);
  return {};
}

namespace {

// The copy_file_range half of CopyInKernel: up to the offset reached, or
// the first error.
KernelCopy copyDataRanges(const kxio::OsFile& src, kxio::OsFile& dst, int64_t length,
                          const std::function<kxerr::Error(int64_t)>& after) {
  // Pieces small enough that a cancelled copy ends soon and progress moves.
  constexpr int64_t kPiece = int64_t{64} << 20;
  const int in = src.Fd(), out = dst.Fd();
  bool wrote = false;
  int64_t off = 0;
  while (off < length) {
    off_t data = ::lseek(in, off, SEEK_DATA);
    off_t hole = length;
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole to the end
    if (data < 0) {
      data = off;  // a file system that cannot tell: all of it is data
    } else {
      hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) hole = length;
    }
    if (data >= length) break;
    off = data;
    const int64_t end = std::min<int64_t>(hole, length);
    while (off < end) {
      loff_t from = off, to = off;
      const ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(std::min(end - off, kPiece)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        if (!wrote && (e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EBADF)) {
          (void)::lseek(in, 0, SEEK_SET);
          return {.unsupported = true};
        }
        return {off, kxos::PathErrno("copy to", dst.Name(), e)};
      }
      if (n == 0) return {off, {}};
      wrote = true;
      off += n;
      if (kxerr::Error err = after(off)) return {off, std::move(err)};
    }
  }
  // Up to the source's end, should it have shrunk to within a hole.
  struct stat st {};
  if (::fstat(in, &st) != 0) return {off, kxos::PathErrno("stat", src.Name(), errno)};
  return {std::min<int64_t>(length, st.st_size), {}};
}

}  // namespace

KernelCopy CopyInKernel(const kxio::OsFile& src, kxio::OsFile& dst, int64_t length,
                        const std::function<kxerr::Error(int64_t)>& after, KernelWays ways) {
  KernelCopy k;
  if (::ioctl(dst.Fd(), FICLONE, src.Fd()) == 0) {
    k.cloned = true;
    k.n = length;  // cut to the clone's length below
  } else {
    // Whatever a failed clone left, the copy starts from nothing.
    if (::ftruncate(dst.Fd(), 0) != 0) return {0, kxos::PathErrno("truncate", dst.Name(), errno)};
    if (ways == KernelWays::kCloneOnly) return {.unsupported = true};
    k = copyDataRanges(src, dst, length, after);
    if (k.err || k.unsupported) return k;
  }
  // The length of the copy: a hole at its end has no block to set it, and a
  // clone has the source's whole length. Only a length that differs is set:
  // a truncation to the same length may still unshare a clone's last block.
  struct stat st {};
  if (::fstat(dst.Fd(), &st) != 0) return {0, kxos::PathErrno("stat", dst.Name(), errno), k.cloned};
  if (k.cloned) k.n = std::min<int64_t>(k.n, st.st_size);
  if (st.st_size != k.n && ::ftruncate(dst.Fd(), k.n) != 0)
    return {k.n, kxos::PathErrno("truncate", dst.Name(), errno), k.cloned};
  if (k.cloned) {
    if (kxerr::Error err = after(k.n)) return {k.n, std::move(err), true};
  }
  return k;
}

}  // namespace orvane::kxfs
