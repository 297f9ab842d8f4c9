/*
 * Holds the steps that file storage needs around a copy: checking the request, measuring the
 * source, choosing and removing the destination's item, and retrying file work. FsSource::init
 * measures the source and compares it with the blob's record, while FileAndProgress reports bytes
 * as they are written. FsDestination turns item names into absolute paths for the file calls.
 */
#include "controllers/datactl/transfer/driver_steps.h"

#include "controllers/datactl/shared/blob_item.h"
#include "controllers/datactl/shared/names.h"
#include "util/kxafero/kxafero.h"
#include "util/kxbackoff/kxbackoff.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"

namespace orvane::datactl::transfer {

std::unique_ptr<kxbackoff::BackoffStrategy> defaultFSBackoff() {
  return kxbackoff::Factor(std::chrono::milliseconds(50), std::chrono::milliseconds(500), 2, 0.3);
}

// The step may run more than once, so it must be repeatable.
kxerr::Error withFileRetry(const std::function<kxerr::Error()>& step) {
  auto backoff = defaultFSBackoff();
  return kxbackoff::TryN(kDefaultFSRetries, *backoff, step);
}

kxerr::Error checkBlobCopy(const kinds::BlobCopyV1& bc) {
  if (bc.ID().IsEmpty()) return kxerr::New("Transfer task initialization error: unknown BlobCopy resource ID");
  if (bc.Source.ID().IsEmpty()) {
    return kxerr::Newf("Transfer task {} initialization error: unknown source resource ID",
                       kxfmt::Quote(bc.ID().String()));
  }
  return {};
}

// Progress counts what the file took: if 8 of 10 bytes are written, it gets the first 8, and the
// caller still gets the file's own result.
kxio::IOResult FileAndProgress::Write(std::string_view p) {
  auto r = file_.Write(p);
  if (r.n > 0) progress_.Write(p.substr(0, static_cast<size_t>(r.n)));
  return r;
}

kxerr::Error FsSource::init(const kxlog::Logger& logger, kxio::ProgressWriter& progress,
                            const kinds::BlobCopyV1& bc) {
  auto sz = kxafero::FileSize(*cfg.FS.FS(), bc.Source.path);
  if (!sz) {
    if (kxerr::Is(sz.error(), kxfs::ErrNotExist)) {
      // Joined, so that kxerr::Is finds both the storage's error and the file system's.
      return kxerr::Join(kxerr::Wrapf(shared::ErrItemNotFound, "failed to get {} size", kxfmt::Quote(bc.Source.path)),
                         sz.error());
    }
    return sz.error();
  }
  size = *sz;
  progress.SetTotalSize(size);
  return shared::CheckBlobItem(logger, cfg.ID, bc.Source.ID(), bc.Source.path, bc.Source.size_bytes.Value(),
                               static_cast<uint64_t>(size));
}

// False means the item is missing or unreadable; any other failure is returned as an error,
// because it leaves the question open.
kx::Result<bool> FsSource::sourceIsValid(const kinds::BlobCopyV1& bc) const {
  auto st = cfg.FS.FS()->Stat(bc.Source.path);
  if (st) return true;
  if (kxerr::Is(st.error(), kxfs::ErrNotExist) || kxerr::Is(st.error(), kxfs::ErrPermission)) return false;
  return kx::Err(st.error());
}

kx::Result<std::string> absPathIn(const cfg::StorageConfig& storage, std::string_view name) {
  return kxafero::FullBaseFsPath(*storage.FS.FS(), name);
}

kx::Result<std::string> FsDestination::absPath(std::string_view name) const {
  return absPathIn(cfg, name);
}

kx::Result<std::string> FsDestination::itemName(const kinds::BlobCopyV1& bc) const {
  return shared::FindFreeName(cfg.ID, cfg.FS.RootPath, bc.Source.extension, *random,
                              [](const std::string& path) { return kxfs::Exists(path); });
}

// An item that is already gone counts as removed, so a removal can be repeated.
kxerr::Error FsDestination::remove(const kxlog::Logger& logger, const std::string& item) const {
  logger.Info("removing file from storage", kxlog::String("itemName", item));
  auto path = absPath(item);
  if (!path) return kxerr::Is(path.error(), kxfs::ErrNotExist) ? kxerr::Error() : path.error();
  kxerr::Error err = kxfs::Remove(*path);
  if (!err || kxerr::Is(err, kxfs::ErrNotExist)) return {};
  return kxerr::Wrapf(err, "failed to remove file {} from storage {}", kxfmt::Quote(item), kxfmt::Quote(cfg.ID));
}

}  // namespace orvane::datactl::transfer
