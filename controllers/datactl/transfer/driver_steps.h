// Steps the three drivers share: the checks of a copy request, the file
// retry, the source steps of a file-system source and the destination steps
// of a file-system destination.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "controllers/datactl/transfer/drivers.h"
#include "util/kxafero/fs.h"
#include "util/kxio/os_file.h"

namespace orvane::datactl::transfer {

// The copy buffer when the settings give none: reads and writes of this size
// keep a byte copy near the speed of the system's own copy tools, where the
// stream's default of 32 KiB takes twice as long.
inline constexpr int64_t kDefaultCopyBuffer = 1 << 20;
// A throttled copy reads no more than one step of its limiter at a time, so
// that it neither reads ahead of its rate nor shows its progress in jumps.
inline int64_t copyBufferOf(const cfg::Common& ctl, uint64_t limit) {
  if (ctl.CopyBufferSize > 0) return ctl.CopyBufferSize;
  if (limit > 0) return std::clamp<int64_t>(static_cast<int64_t>(limit / 20), 1024, kDefaultCopyBuffer);
  return kDefaultCopyBuffer;
}
// The lower of the limits that are set; 0 when neither is.
inline uint64_t lowerLimit(uint64_t a, uint64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

// Attempts of a retried file step, and its back-off.
inline constexpr int kDefaultFSRetries = 15;
std::unique_ptr<kxbackoff::BackoffStrategy> defaultFSBackoff();
kxerr::Error withFileRetry(const std::function<kxerr::Error()>& step);

// The identifiers a task needs before anything else.
kxerr::Error checkBlobCopy(const kinds::BlobCopyV1& bc);

// A writer that writes each piece to the file and then counts it.
class FileAndProgress final : public kxio::Writer {
 public:
  FileAndProgress(kxio::Writer& file, kxio::ProgressWriter& progress)
      : file_(file), progress_(progress) {}
  kxio::IOResult Write(std::string_view p) override;

 private:
  kxio::Writer& file_;
  kxio::ProgressWriter& progress_;
};

// The source side of a file-system source.
struct FsSource {
  cfg::StorageConfig cfg;
  int64_t size = 0;

  // Reads the size into size and the progress total. A source that is there
  // but not of its blob's size is the blob's data lost (CheckBlobItem,
  // recorded in logger), and nothing of it is copied.
  kxerr::Error init(const kxlog::Logger& logger, kxio::ProgressWriter& progress, const kinds::BlobCopyV1& bc);
  kx::Result<bool> sourceIsValid(const kinds::BlobCopyV1& bc) const;
};

// The destination side of a file-system destination.
struct FsDestination {
  cfg::StorageConfig cfg;
  std::shared_ptr<kxrand::RandomIntn> random;

  kx::Result<std::string> itemName(const kinds::BlobCopyV1& bc) const;
  kxerr::Error remove(const kxlog::Logger& logger, const std::string& item) const;
  // The operating-system path of a name of the storage; a name that leads
  // outside the root does not exist.
  kx::Result<std::string> absPath(std::string_view name) const;
};

// The operating-system path of name below the view's root.
kx::Result<std::string> absPathIn(const cfg::StorageConfig& storage, std::string_view name);

}  // namespace orvane::datactl::transfer
