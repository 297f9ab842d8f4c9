// Client uploads into a file-system storage: the upload file, the part
// addresses, the parts written at their offsets and the in-memory store.
#include <algorithm>
#include <fcntl.h>

#include <sys/statvfs.h>

#include <charconv>
#include <limits>
#include <mutex>

#include "controllers/datactl/shared/names.h"
#include "controllers/datactl/storagectl/fs_driver.h"
#include "controllers/datactl/storagectl/hashing.h"
#include "controllers/datactl/storagectl/urls.h"
#include "util/kxafero/fs.h"
#include "util/kxfs/atomic.h"
#include "util/kxfs/kxfs.h"
#include "util/kxgrpc/status.h"
#include "util/kxio/kxio.h"
#include "util/kxos/kxos.h"

namespace orvane::datactl::storagectl {
namespace {

// The upload file at its full size, so that parts land at their offsets in
// any order. It holds a client's data: readable by the server's user alone,
// like every other file of the storage.
// It is made through the storage's view, so that no link leads it outside.
kxerr::Error createPreallocated(kxafero::Fs& fs, const std::string& item, uint64_t size) {
  if (kxerr::Error err = fs.MkdirAll(kxfs::Dir(item), 0750)) return err;
  auto f = fs.OpenFile(item, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!f) return f.error();
  kxerr::Error err;
  if (size > 0) {
    auto pos = (*f)->Seek(static_cast<int64_t>(size) - 1, kxio::Whence::kStart);
    if (!pos) {
      err = pos.error();
    } else {
      err = kxio::WriteTo(**f, std::string_view("\0", 1)).err;
    }
  }
  kxerr::Error close_err = (*f)->Close();
  // A size within a signed offset that the file system's files cannot
  // reach: the client's request, told without the server's paths.
  if (const int e = kxos::ErrnoOf(err); e == EINVAL || e == EFBIG) {
    (void)fs.Remove(item);  // the empty file made above; it held nothing
    return kxgrpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          fmt::format("upload size {} is larger than any file of this storage can be", size));
  }
  return err ? err : close_err;
}

}  // namespace

uint64_t UploadInfo::DoneSize() const {
  uint64_t sum = 0;
  for (const auto& c : DoneChunks) sum += c.Size;
  return sum;
}

std::pair<UploadInfo, bool> uploadStore::LoadUploadInfo(const kxctx::Context&, const std::string&,
                                                        const std::string& uploadID) const {
  std::shared_lock lock(mu_);
  auto it = store_.find(uploadID);
  if (it == store_.end()) return {UploadInfo{}, false};
  return {it->second, true};
}

std::pair<UploadInfo, bool> uploadStore::InitUpload(const kxctx::Context&,
                                                    const std::string& itemName,
                                                    const std::string& uploadID, uint64_t size) {
  std::unique_lock lock(mu_);
  auto [it, added] = store_.try_emplace(uploadID, UploadInfo{itemName, uploadID, size, {}});
  return {it->second, !added};
}

kxerr::Error uploadStore::AddDoneChunk(const kxctx::Context&, const std::string& uploadID,
                                       const std::string& chunkID, uint64_t size) {
  std::unique_lock lock(mu_);
  auto it = store_.find(uploadID);
  if (it == store_.end()) return kxerr::Newf("upload with id={:?} not found", uploadID);
  auto& chunks = it->second.DoneChunks;
  for (const auto& c : chunks) {
    if (c.ID == chunkID) return {};
  }
  uint64_t number = 0;
  auto [end, ec] = std::from_chars(chunkID.data(), chunkID.data() + chunkID.size(), number);
  // The addresses of this driver carry the part number; anything else would
  // be reported to the client as a part it never sent.
  if (ec != std::errc() || end != chunkID.data() + chunkID.size() || number == 0)
    return kxerr::Newf("chunk id {:?} is not a part number", chunkID);
  chunks.push_back(DoneChunk{chunkID, number, size});
  return {};
}

void uploadStore::AddPartRange(const std::string& uploadID, uint64_t number, uint64_t start, uint64_t end) {
  std::unique_lock lock(mu_);
  if (store_.contains(uploadID)) ranges_[uploadID][number] = {start, end};
}

kxerr::Error uploadStore::BeginPart(const std::string& uploadID, const std::string& chunkID, int64_t from,
                                    int64_t to) {
  std::unique_lock lock(mu_);
  auto it = store_.find(uploadID);
  if (it == store_.end()) return kxerr::Wrapf(ErrUploadNotFound, "upload with id={:?} not found", uploadID);
  uint64_t number = 0;
  auto [end, ec] = std::from_chars(chunkID.data(), chunkID.data() + chunkID.size(), number);
  if (ec != std::errc() || end != chunkID.data() + chunkID.size() || number == 0)
    return kxerr::Wrapf(ErrPartRange, "chunk id {:?} is not a part number", chunkID);
  const auto& handed = ranges_[uploadID];
  auto part = handed.find(number);
  if (part == handed.end())
    return kxerr::Wrapf(ErrPartRange, "no address was handed out for part {} of upload {:?}", number, uploadID);
  const auto [start, stop] = part->second;
  // The handed-out range lies inside the upload; the check holds even for a
  // record that did not come from this store's own addresses.
  if (from < 0 || to <= from || static_cast<uint64_t>(from) != start || static_cast<uint64_t>(to) != stop ||
      stop > it->second.TotalSize) {
    return kxerr::Wrapf(ErrPartRange, "range bytes={}-{} is not part {} of upload {:?} (bytes={}-{} of {} bytes)",
                        from, to, number, uploadID, start, stop, it->second.TotalSize);
  }
  ++writing_[uploadID];
  return {};
}

void uploadStore::EndPart(const std::string& uploadID) {
  std::unique_lock lock(mu_);
  if (auto it = writing_.find(uploadID); it != writing_.end() && --it->second <= 0) writing_.erase(it);
}

kxerr::Error uploadStore::FinalizeUpload(const kxctx::Context&, const UploadInfo& upload) {
  std::unique_lock lock(mu_);
  // The item is hashed next: a part still arriving would change it after
  // its parts were counted.
  if (writing_.contains(upload.UploadID))
    return kxerr::Mixin(kxerr::Newf("parts of upload {:?} are still being written", upload.UploadID),
                        ErrPartsInFlight);
  store_.erase(upload.UploadID);
  ranges_.erase(upload.UploadID);
  return {};
}

kx::Result<std::string> drvFS::newUploadItemName(const kxctx::Context&) {
  auto name = shared::FindFreeName(
      opts_.storage_id, opts_.fs.UploadKeyPrefix, "", *opts_.random,
      [this](const std::string& path) -> kx::Result<bool> {
        auto st = fs_->Stat(path);
        if (st) return true;
        if (kxerr::Is(st.error(), kxfs::ErrNotExist)) return false;
        return kx::Err(st.error());
      });
  if (!name) return name;
  // The name is written where it was found free: below the upload prefix.
  std::string item = Join({opts_.fs.UploadKeyPrefix, *name});
  logger_.Debug("found unique object key for new upload", kxlog::String("itemName", item));
  return item;
}

kx::Result<UploadInfo> drvFS::InitUpload(const kxctx::Context& ctx, const std::string& itemNameIn,
                                         const std::string& uploadIDIn, uint64_t size) {
  kxlog::Logger log =
      logger_.With(kxlog::String("itemName", itemNameIn), kxlog::String("uploadID", uploadIDIn));
  log.Info("InitUpload");
  std::string itemName = itemNameIn;
  if (itemName.empty()) {
    auto fresh = newUploadItemName(ctx);
    if (!fresh) return kx::Err(fresh.error());
    itemName = *fresh;
  }
  std::string uploadID = uploadIDIn;
  if (!uploadID.empty()) {
    auto [info, exists] = upload_store_.LoadUploadInfo(ctx, itemName, uploadID);
    log.Info("InitUpload.MultipartUploadWithIDExists", kxlog::Bool("exists", exists));
    if (exists) return info;
  } else {
    uploadID = newUUID();
  }
  if (kxerr::Error err = checkUploadFits(size)) return kx::Err(err);
  auto abs = fs_->OsPath(itemName, true);
  if (!abs) return kx::Err(kxerr::Wrapf(abs.error(), "failed to get abs path of {:?}", itemName));
  if (kxerr::Error err = createPreallocated(*fs_, itemName, size)) {
    if (kxgrpc::StatusOf(err) != nullptr) return kx::Err(err);
    // The client hears of the item below its storage; the log has the path.
    log.Error("failed to create upload file", kxlog::String("path", *abs), kxlog::Err(err));
    return kx::Err(kxerr::Newf("failed to create file {:?}: {}", itemName, ClientText(err)));
  }
  auto [info, known] = upload_store_.InitUpload(ctx, itemName, uploadID, size);
  (void)known;  // a concurrent init of the same identifier shares its record
  log.Info("created multipart upload for new object");
  return info;
}

kxerr::Error drvFS::checkUploadFits(uint64_t size) const {
  // A file's size is a signed 64-bit offset.
  if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return kxgrpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          fmt::format("upload size {} is larger than any file can be", size));
  // Free space comes and goes; a size above the whole file system never fits.
  struct statvfs vfs{};
  if (::statvfs(opts_.fs.Root().c_str(), &vfs) != 0) return {};  // the file's creation reports it
  const unsigned __int128 capacity = static_cast<unsigned __int128>(vfs.f_blocks) * vfs.f_frsize;
  if (size > capacity)
    return kxgrpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          fmt::format("upload size {} is larger than storage {:?} can hold ({} bytes)", size,
                                      opts_.storage_id, static_cast<uint64_t>(capacity)));
  return {};
}

kx::Result<struct ChunkUploadURL> drvFS::ChunkUploadURL(const kxctx::Context&,
                                                        const uploadURLOptions& options,
                                                        const UploadInfo& upload,
                                                        uint64_t partNumber, uint64_t start,
                                                        uint64_t end) {
  auto endpoint = endpointFor(options, true);
  if (!endpoint) return kx::Err(endpoint.error());
  auto u = kxnet::kxurl::Parse(*endpoint);
  if (!u) return kx::Err(kxerr::Wrap(u.error(), "failed to parse endpoint host"));
  kxnet::kxurl::URL full =
      joinURLPath(*u, {"/api/storage", opts_.storage_id, "upload", upload.ItemName});
  auto signer = URLSigner();
  if (!signer) return kx::Err(kxerr::New("URL signer is not ready: the storage is not registered"));
  auto signed_url = signer->Sign(full.String(), {}, std::chrono::system_clock::now());
  if (!signed_url) return kx::Err(kxerr::Wrap(signed_url.error(), "failed to sign URL"));
  auto parsed = kxnet::kxurl::Parse(signed_url->URL);
  kx::Result<queryPairs> query =
      parsed ? parseQuery(parsed->raw_query) : kx::Result<queryPairs>(kx::Err(parsed.error()));
  if (!query) return kx::Err(kxerr::Wrap(query.error(), "failed to parse URL"));
  // Outside the signature: the upload service may hand the same part to
  // another range or upload without signing anew.
  query->emplace_back("range", fmt::format("bytes={}-{}", start, end));
  query->emplace_back("chunk-id", std::to_string(partNumber));
  query->emplace_back("upload-id", upload.UploadID);
  parsed->raw_query = encodeQuery(std::move(*query));
  parsed->force_query = false;
  upload_store_.AddPartRange(upload.UploadID, partNumber, start, end);
  return ::orvane::datactl::storagectl::ChunkUploadURL{parsed->String(),
                                                       std::move(signed_url->Headers), "PUT"};
}

kxerr::Error drvFS::FinalizeUpload(const kxctx::Context& ctx, const UploadInfo& upload,
                                   const std::shared_ptr<kxio::ProgressWriter>&) {
  if (kxerr::Error err = upload_store_.FinalizeUpload(ctx, upload)) return err;
  if (kxerr::Error err = checkUploadedSize(upload)) return err;
  if (kxerr::Error err = syncUploadItem(upload.ItemName)) return err;
  logger_.With(kxlog::String("itemName", upload.ItemName), kxlog::String("uploadID", upload.UploadID))
      .Info("object upload done, multipart upload finalized",
            kxlog::String("objectKey", upload.ItemName), kxlog::String("uploadID", upload.UploadID));
  return {};
}

kx::Result<std::string> drvFS::fileHash(const kxctx::Context& ctx, const std::string& itemName,
                                        const std::string& path,
                                        const std::shared_ptr<kxio::ProgressWriter>& progress) {
  auto wrap = [&](kxerr::Error err) {
    return kx::Err(kxerr::Wrapf(err, "failed to hash file {:?}", path));
  };
  auto f = fs_->OpenFile(itemName, O_RDONLY | O_CLOEXEC, 0);
  if (!f) return wrap(kxerr::Wrapf(f.error(), "cannot open file {}", path));
  auto hash = initHashFunction("sha256");
  if (!hash) return wrap(hash.error());
  auto r = kxio::ContextReadSeekCloser(ctx, *f);
  std::vector<kxio::Writer*> writers{hash->get()};
  if (progress) writers.push_back(progress.get());
  TeeWriter all(std::move(writers));
  kxio::CopyResult copied = kxio::CopyBufferSize(all, *r, opts_.buffer_size);
  (void)r->Close();  // read-only: nothing is lost when the close fails
  if (copied.err) return wrap(kxerr::Wrapf(copied.err, "cannot copy file {}", path));
  return (*hash)->HexDigest();
}

kx::Result<UploadResult> drvFS::GetUploadResult(
    const kxctx::Context& ctx, const uploadState*, const UploadInfo& upload,
    const std::shared_ptr<kxio::ProgressWriter>& progress) {
  auto abs = kxafero::FullBaseFsPath(*fs_, upload.ItemName);
  if (!abs) return kx::Err(kxerr::Wrap(abs.error(), "failed to get file path for finalize upload"));
  auto st = fs_->Stat(upload.ItemName);
  if (!st) return kx::Err(kxerr::Wrapf(st.error(), "failed to stat {:?}", *abs));
  auto hash = fileHash(ctx, upload.ItemName, *abs, progress);
  if (!hash) return kx::Err(hash.error());
  // The blob describes the declared bytes or nothing.
  if (kxerr::Error err = checkUploadedSize(upload)) return kx::Err(err);
  return UploadResult{*hash, "Content/SHA256", st->size};
}

kxerr::Error drvFS::checkUploadedSize(const UploadInfo& upload) {
  auto abs = kxafero::FullBaseFsPath(*fs_, upload.ItemName);
  if (!abs) return kxerr::Wrap(abs.error(), "failed to get file path for finalize upload");
  // Through the view: a link that leads out of the storage is no upload file.
  auto st = fs_->Stat(upload.ItemName);
  if (!st) return kxerr::Wrapf(st.error(), "failed to stat {:?}", *abs);
  if (st->size < 0 || static_cast<uint64_t>(st->size) != upload.TotalSize)
    return kxerr::Newf("uploaded file {:?} has {} bytes, the upload declared {}", upload.ItemName, st->size,
                       upload.TotalSize);
  return {};
}

// The parts were written without a sync: the item and its directory entry
// are made durable before its blob is committed, so that a crash of the
// machine never leaves an acknowledged upload empty.
kxerr::Error drvFS::syncUploadItem(const std::string& itemName) {
  auto abs = kxafero::FullBaseFsPath(*fs_, itemName);
  if (!abs) return kxerr::Wrap(abs.error(), "failed to get file path for finalize upload");
  auto f = fs_->OpenFile(itemName, O_RDONLY | O_CLOEXEC, 0);
  if (!f) return kxerr::Wrapf(f.error(), "failed to open {:?} to sync it", *abs);
  kxerr::Error err = (*f)->Sync();
  (void)(*f)->Close();  // read-only: the sync's outcome is the one reported
  if (!err) err = kxfs::SyncDir(kxfs::Dir(*abs));
  if (err) return kxerr::Wrapf(err, "failed to sync uploaded file {:?}", *abs);
  return {};
}

kx::Result<kxfs::FilePtr> drvFS::openUploadPart(const std::string& itemName, int64_t from) {
  if (kxerr::Error err = fs_->MkdirAll(kxfs::Dir(itemName), 0750))
    return kx::Err(err);
  auto f = fs_->OpenFile(itemName, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (!f) return kx::Err(f.error());
  if (from > 0) {
    auto pos = (*f)->Seek(from, kxio::Whence::kStart);
    if (!pos) {
      (void)(*f)->Close();  // the seek's failure is the one reported
      return kx::Err(pos.error());
    }
  }
  return *f;
}

kx::Result<int64_t> drvFS::writeUploadPart(const std::string& itemName, kxio::Reader& source,
                                           int64_t from, int64_t to) {
  auto f = openUploadPart(itemName, from);
  if (!f) return kx::Err(f.error());
  struct closer {
    kxfs::FilePtr f;
    ~closer() { (void)f->Close(); }  // the copy's outcome is the one reported
  } close_at_end{*f};
  // A range whose end lies below its start writes nothing.
  kxio::LimitedReader limited(&source, to > 0 ? std::max<int64_t>(to - from, 0) : 0);
  kxio::Reader& r = to > 0 ? static_cast<kxio::Reader&>(limited) : source;
  kxio::CopyResult copied = kxio::Copy(**f, r);
  if (copied.err) return kx::Err(copied.err);
  return copied.n;
}

}  // namespace orvane::datactl::storagectl
