// Copies that keep holes: the file-system copies of the storages (saves,
// fills, transfers) go through the kernel where it can copy (a clone, or
// copy_file_range over the data), else write through the sparse writer, so
// that a sparse source, or a long run of zeros, takes its real size on the
// disk and not its length.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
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

// What CopyInKernel did: dst holds the first n bytes of src, or err says
// what stopped it. cloned: dst shares src's blocks, no data was written.
// unsupported: the kernel can do neither way between these two files;
// nothing was written and the source's offset is back at 0.
struct KernelCopy {
  int64_t n = 0;
  kxerr::Error err;
  bool cloned = false;
  bool unsupported = false;
};

// The ways CopyInKernel may take.
enum class KernelWays {
  // A clone where the file system has one, else copy_file_range.
  kCloneOrCopy,
  // A clone only: for a caller whose bytes pass through its own buffer
  // anyway (to hash or to pace them), to which a copy in the kernel would
  // add a pass.
  kCloneOnly,
};

// A length for CopyInKernel: whatever the source holds.
inline constexpr int64_t kWholeFile = std::numeric_limits<int64_t>::max();

// Copies the first length bytes of src into dst at the same offsets, in
// the kernel, leaving src's holes as holes: a clone that shares src's
// blocks where the file system has one (a later write to either copies
// what it touches), else copy_file_range over src's data ranges (which may
// share the blocks, or copy them without a pass through user space). after
// is told the offset reached after each piece (a clone is one piece); its
// error stops the copy. A source that ends early ends the copy there. dst
// is given the length n, a hole at its end included. REQUIRES: dst is
// empty.
KernelCopy CopyInKernel(const kxio::OsFile& src, kxio::OsFile& dst, int64_t length,
                        const std::function<kxerr::Error(int64_t)>& after,
                        KernelWays ways = KernelWays::kCloneOrCopy);

}  // namespace orvane::kxfs
