// Steps the three drivers share: the checks of a copy request, the file
// retry, the source steps of a file-system source and the destination steps
// of a file-system destination.
#pragma once

#include <fcntl.h>

#include <memory>
#include <string>

#include "controllers/datactl/transfer/drivers.h"
#include "util/kxafero/fs.h"
#include "util/kxio/os_file.h"

namespace orvane::datactl::transfer {

// Attempts of a retried file step, and its back-off.
inline constexpr int kDefaultFSRetries = 15;
std::unique_ptr<kxbackoff::BackoffStrategy> defaultFSBackoff();
kxerr::Error withFileRetry(const std::function<kxerr::Error()>& step);

// The identifiers a task needs before anything else.
kxerr::Error checkBlobCopy(const kinds::BlobCopyV1& bc);

// A writer that writes each piece to the file and then counts it.
class fileAndProgress final : public kxio::Writer {
 public:
  fileAndProgress(kxio::Writer& file, kxio::ProgressWriter& progress) : file_(file), progress_(progress) {}
  kxio::IOResult Write(std::string_view p) override;

 private:
  kxio::Writer& file_;
  kxio::ProgressWriter& progress_;
};

// The source side of a file-system source.
struct fsSource {
  cfg::StorageConfig cfg;
  int64_t size = 0;

  // Reads the size into size and the progress total.
  kxerr::Error init(kxio::ProgressWriter& progress, const kinds::BlobCopyV1& bc);
  kx::Result<bool> sourceIsValid(const kinds::BlobCopyV1& bc) const;
};

// The destination side of a file-system destination.
struct fsDestination {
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
