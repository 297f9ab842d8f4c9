#include "util/kxfs/sparse.h"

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

}  // namespace orvane::kxfs
