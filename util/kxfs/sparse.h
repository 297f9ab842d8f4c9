// A writer that keeps holes: the file-system copies of the storages (saves,
// fills, transfers) write through it, so that a sparse source, or a long
// run of zeros, takes its real size on the disk and not its length.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "util/kxio/os_file.h"
#include "util/kxio/stream.h"

namespace orvane::kxfs {

class SparseWriter final : public kxio::Writer {
 public:
  // Writes at the file's offset 0 on. REQUIRES: file is empty and outlives
  // the writer.
  explicit SparseWriter(kxio::OsFile& file) : file_(file) {}

  // Writes p after what came before; a whole aligned block of zeros is not
  // written but left as a hole.
  kxio::IOResult Write(std::string_view p) override;
  // Gives the file the length of everything written (a hole at its end has
  // no block to set it). REQUIRES: called once, after the last Write.
  [[nodiscard]] kxerr::Error Finish();
  int64_t Written() const { return offset_; }

  static constexpr size_t kBlock = 4096;

 private:
  kxio::OsFile& file_;
  int64_t offset_ = 0;
};

// What CopyDataInKernel did: n bytes of the source's length done, or the
// error that stopped it. unsupported: the kernel cannot copy between these
// two files; nothing was written and the source's offset is back at 0.
struct KernelCopy {
  int64_t n = 0;
  kxerr::Error err;
  bool unsupported = false;
};

// Copies the first length bytes of src into dst at the same offsets, in
// the kernel (which may share the blocks, or copy them without a pass
// through user space), leaving src's holes as holes. after is told the
// offset reached after each piece; its error stops the copy. A source that
// ends early ends the copy there. REQUIRES: dst is empty; the caller gives
// dst its length.
KernelCopy CopyDataInKernel(const kxio::OsFile& src, kxio::OsFile& dst, int64_t length,
                            const std::function<kxerr::Error(int64_t)>& after);

}  // namespace orvane::kxfs
