// The driver of a file-system storage: items are files below the storage's
// root, reached only through the storage's file-system view, so that a name
// resolving outside the root does not exist for any operation. Indexing
// hashes a file and archives it by a hard link, a clone or a copy; uploads are
// written in parts into a preallocated file and tracked in memory; the
// storage serves its items itself at presigned addresses.
//
// Thread safety: every operation may run on several threads at once. After
// initURLSigner the driver's settings do not change; the upload store has
// its own lock. Two calls on the same item are not coordinated.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/datactl/cfg/storage.h"
#include "controllers/datactl/storagectl/driver.h"
#include "controllers/datactl/storagectl/url_signer.h"
#include "util/kxfs/kxfs.h"
#include "util/kxlog/kxlog.h"
#include "util/kxrand/kxrand.h"

namespace orvane::kxafero {
class Fs;
}

namespace orvane::datactl::storagectl {

// The driver's bookkeeping of client uploads, in memory only: empty after
// every start. Callers get copies of the records.
class uploadStore {
 public:
  // The record of uploadID, and whether the store holds it.
  std::pair<UploadInfo, bool> LoadUploadInfo(const kxctx::Context& ctx,
                                             const std::string& itemName,
                                             const std::string& uploadID) const;
  // A known identifier's record and true; otherwise a new record without
  // done chunks, stored, and false.
  std::pair<UploadInfo, bool> InitUpload(const kxctx::Context& ctx, const std::string& itemName,
                                         const std::string& uploadID, uint64_t size);
  // Records a part once per chunk id (a part sent twice keeps its first
  // size). "upload with id=%q not found" for an unknown upload; a chunk id
  // that is not a part number is refused.
  [[nodiscard]] kxerr::Error AddDoneChunk(const kxctx::Context& ctx, const std::string& uploadID,
                                          const std::string& chunkID, uint64_t size);
  // Notes the bytes [start, end) of part number of uploadID, as its address
  // hands them out: the address does not sign its range, so the store is
  // what a part's range is checked against.
  void AddPartRange(const std::string& uploadID, uint64_t number, uint64_t start, uint64_t end);
  // Admits a write of [from, to) for the part chunkID of uploadID: only the
  // range handed out for that part, inside the upload's size, of an upload
  // not finalised. ErrUploadNotFound for an unknown (or finalised) upload,
  // ErrPartRange for any other refusal. An admitted write ends with EndPart.
  [[nodiscard]] kxerr::Error BeginPart(const std::string& uploadID, const std::string& chunkID, int64_t from,
                                       int64_t to);
  void EndPart(const std::string& uploadID);
  // Forgets the upload, so that it takes no more parts; refused while a
  // part is still being written into it.
  [[nodiscard]] kxerr::Error FinalizeUpload(const kxctx::Context& ctx, const UploadInfo& upload);

 private:
  struct PartRange {
    uint64_t start = 0, end = 0;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, UploadInfo> store_;  // by upload identifier; guarded by mu_
  // By upload identifier, guarded by mu_: the ranges handed out by part
  // number, and the part writes in progress.
  std::map<std::string, std::map<uint64_t, PartRange>> ranges_;
  std::map<std::string, int> writing_;
};

// A part write refused by the part store: no such upload (or no longer).
inline const kxerr::Error ErrUploadNotFound = kxerr::New("upload not found");
// A part write refused by the part store: a range that is not its part's.
inline const kxerr::Error ErrPartRange = kxerr::New("range does not match the part");
// A part's body longer than its range.
inline const kxerr::Error ErrPartTooLong = kxerr::New("part body is longer than its range");

struct FsDriverOptions {
  cfg::StorageID storage_id;
  cfg::FSStorageConfig fs;  // with defaults
  bool read_only = false;   // a Passive storage: the view refuses writes
  int64_t buffer_size = 0;  // the copy buffer; 0 lets the copy choose
  uint64_t max_speed = 0;   // bytes per second; 0 is no limit
  kxlog::Logger logger = kxlog::Nop();  // the controller's
  std::shared_ptr<kxrand::RandomIntn> random;  // fresh upload names; absent: a source of its own
};

class drvFS final : public driver,
                    public lister,
                    public uploader,
                    public downloader,
                    public streamer,
                    public afterRegisterHook {
 public:
  explicit drvFS(FsDriverOptions opts);

  indexResult Index(const kxctx::Context& ctx, const std::shared_ptr<kxio::ProgressWriter>& progress,
                    const kinds::BlobIndexV1& request, const std::string& destination) override;
  std::string Join(const std::vector<std::string>& parts) const override;
  kxerr::Error Remove(const kxctx::Context& ctx, const std::string& itemName) override;

  std::string Delimiter() const override { return "/"; }
  // Errors are wrapped "fs.List()"; a missing location reads "%q not found".
  kx::Result<std::vector<ListItem>> List(const kxctx::Context& ctx,
                                         const std::string& location) override;

  // The file stays open until ctx ends.
  kx::Result<std::shared_ptr<StreamSource>> OpenStream(const kxctx::Context& ctx,
                                                       const std::string& itemName,
                                                       int64_t offset) override;

  // Presigned at the storage's own endpoint with remote access, otherwise
  // "storage://<id>/<escaped name>" for a client that reads the file itself.
  kx::Result<SignedURL> DownloadURL(const kxctx::Context& ctx, const std::string& itemName,
                                    const downloadURLOptions& options) override;

  kx::Result<struct ChunkUploadURL> ChunkUploadURL(const kxctx::Context& ctx,
                                                   const uploadURLOptions& options,
                                                   const UploadInfo& upload, uint64_t partNumber,
                                                   uint64_t start, uint64_t end) override;
  kxerr::Error FinalizeUpload(const kxctx::Context& ctx, const UploadInfo& upload,
                              const std::shared_ptr<kxio::ProgressWriter>& progress) override;
  kx::Result<UploadResult> GetUploadResult(
      const kxctx::Context& ctx, const uploadState* state, const UploadInfo& upload,
      const std::shared_ptr<kxio::ProgressWriter>& progress) override;
  kx::Result<UploadInfo> InitUpload(const kxctx::Context& ctx, const std::string& itemName,
                                    const std::string& uploadID, uint64_t size) override;

  // Makes the signer (initURLSigner); never fails.
  kxerr::Error AfterRegister(const kxctx::Context& ctx, Controller& controller) override;
  // A fresh random secret and the signer over it.
  void initURLSigner();
  // The signer over secret, for a client that signs with its own tools.
  void initURLSigner(std::string secret);
  // Null before initURLSigner.
  std::shared_ptr<const awsV4Signer> URLSigner() const { return url_signer_.load(); }

  // A reader of the item that a download path names, from `from`, limited
  // to to - from bytes when to > from; to <= 0 or to == from reads to the
  // end; "to-from is negative: %d-%d" when from > 0 and to < from.
  kx::Result<std::shared_ptr<kxio::Reader>> FileReader(const kxctx::Context& ctx,
                                                       std::string_view requestPath, int64_t from,
                                                       int64_t to);
  // The item name in a path of the storage's endpoints for the operation
  // ("download", "upload"): the rest after the prefix, still with its "/";
  // another path unchanged.
  std::string itemNameFromURL(std::string_view requestPath, std::string_view operation) const;
  // Writes the source into the item from `from` (at most to - from bytes
  // when to > 0), creating it (0600, parents 0750) without truncation.
  kx::Result<int64_t> writeUploadPart(const std::string& itemName, kxio::Reader& source,
                                      int64_t from, int64_t to);
  // The item opened for writing a part at `from`, as writeUploadPart opens it.
  kxerr::Error syncUploadItem(const std::string& itemName);
  kx::Result<kxfs::FilePtr> openUploadPart(const std::string& itemName, int64_t from);

  // err's text as a client may see it: the storage's root is taken out of
  // every path, which then names the item below its storage. The log keeps
  // the whole text.
  std::string ClientText(const kxerr::Error& err) const;

  uploadStore& Uploads() { return upload_store_; }
  const std::string& StorageID() const { return opts_.storage_id; }
  const std::string& ExternalAddressForInternalUsage() const { return internal_address_; }

 private:
  struct openedFile;
  kx::Result<openedFile> openRead(const std::string& name);
  // Refuses an upload of size that no file (InvalidArgument) or not even
  // the whole file system (ResourceExhausted) could hold.
  kxerr::Error checkUploadFits(uint64_t size) const;
  kx::Result<std::string> endpointFor(const uploadURLOptions& options, bool upload) const;
  kx::Result<std::string> newUploadItemName(const kxctx::Context& ctx);
  // The upload's file holds exactly the declared number of bytes.
  kxerr::Error checkUploadedSize(const UploadInfo& upload);
  // The SHA-256 of the item, read through the view; path names it in errors.
  kx::Result<std::string> fileHash(const kxctx::Context& ctx, const std::string& itemName, const std::string& path,
                                   const std::shared_ptr<kxio::ProgressWriter>& progress);
  kinds::StorageBlobV1Metadata formatMeta(const kinds::BlobIndexV1& request,
                                          const std::string& destination, int64_t size) const;

  const FsDriverOptions opts_;
  const std::shared_ptr<kxafero::Fs> fs_;
  const kxlog::Logger logger_;
  const std::string algorithm_ = "sha256";
  const std::string internal_address_;
  std::atomic<std::shared_ptr<const awsV4Signer>> url_signer_;
  uploadStore upload_store_;
};

// The driver of a controller's file-system storage.
kx::Result<std::shared_ptr<drvFS>> newFSDriver(FsDriverOptions opts);

// A fresh random (version 4) UUID in its 36-character text form.
std::string newUUID();

}  // namespace orvane::datactl::storagectl
