// A writer that keeps holes: the file-system copies of the storages (saves,
// fills, transfers) write through it, so that a sparse source, or a long
// run of zeros, takes its real size on the disk and not its length.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>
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

}  // namespace orvane::kxfs
