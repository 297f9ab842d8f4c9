// The storage driver interface of the storage controller: what one storage
// (a directory tree or an S3 bucket) offers, as a mandatory interface and
// small optional ones that an operation asks for with a run-time test at the
// moment of use, refusing cleanly when the driver lacks it. The records that
// cross the interface live here too.
//
// Thread safety: a driver is shared by the controller's task workers and the
// services' request threads; each driver states what it guards. The records
// are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/qxapi/errors.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/kxio/progress.h"
#include "util/kxio/stream.h"

namespace orvane::datactl::storagectl {

class Controller;
struct uploadState;

// Mixed into the error of every driver's OpenStream for an item that does
// not exist, so that callers test it (or the client library's not-exist
// error) without knowing the driver; the driver's own text stays.
inline const kxerr::Error ErrStreamTargetNotExists =
    kxerr::Mixin(kxerr::New("stream target not exists"), qxapi::ErrNotExist);

// Mixed into a driver's refusal to finalize an upload while parts of it are
// still being written: the upload is left as it was, and a Finalize once
// the parts are in goes through.
inline const kxerr::Error ErrPartsInFlight = kxerr::New("parts are still being written");

using HTTPHeader = std::map<std::string, std::vector<std::string>>;

struct indexResult {
  kinds::BlobV1Data Data;
  kinds::StorageBlobV1Metadata Meta;
  kxerr::Error Err;  // when set, Data and Meta are not used
};

struct ListItem {
  std::string Name;  // relative to the listed location
  uint64_t Size = 0;
  bool IsDir = false;
  std::string FullName;   // the entry's full path or key within the storage
  std::string Directory;  // the location that was listed
  std::chrono::system_clock::time_point LastModified;
  std::string Version;  // changes when the content changes

  friend bool operator==(const ListItem&, const ListItem&) = default;
};

struct DoneChunk {
  std::string ID;  // the storage's part identifier (S3: the part's ETag)
  uint64_t Number = 0;
  uint64_t Size = 0;
  friend bool operator==(const DoneChunk&, const DoneChunk&) = default;
};

struct UploadInfo {
  std::string ItemName;
  std::string UploadID;
  uint64_t TotalSize = 0;
  std::vector<DoneChunk> DoneChunks;

  // The sum of the done chunks' sizes.
  uint64_t DoneSize() const;
  friend bool operator==(const UploadInfo&, const UploadInfo&) = default;
};

struct ChunkUploadURL {
  std::string URL;
  HTTPHeader Headers;  // the client sends them unchanged
  std::string Method;
};

// A presigned address and the headers a client must send with it.
struct SignedURL {
  std::string URL;
  HTTPHeader Headers;
};

struct uploadURLOptions {
  bool isInternalUse = false;   // for a client inside the server's own network
  std::string endpointAddress;  // the endpoint the caller reached
};
using downloadURLOptions = uploadURLOptions;

// What GetUploadResult gives for a finished upload.
struct UploadResult {
  std::string Hash;  // lower-case hexadecimal
  std::string HashOrigin;
  int64_t Size = 0;
};

// An opened item, positioned where the caller asked.
class StreamSource : public kxio::ReadSeeker {
 public:
  virtual std::string Name() const = 0;
  virtual kx::Result<uint64_t> Size() = 0;
};

class driver {
 public:
  virtual ~driver() = default;
  // The hash and place of the item at request.path; a non-empty destination
  // asks for an archived copy there (where the driver makes one). Every
  // failure, cancellation included, comes back in Err.
  // REQUIRES: progress is not null.
  virtual indexResult Index(const kxctx::Context& ctx,
                            const std::shared_ptr<kxio::ProgressWriter>& progress,
                            const kinds::BlobIndexV1& request, const std::string& destination) = 0;
  // Item path elements joined the storage's way (empty parts skipped).
  virtual std::string Join(const std::vector<std::string>& parts) const = 0;
  // Removes the item (a whole tree for a directory); a missing one is no
  // error.
  [[nodiscard]] virtual kxerr::Error Remove(const kxctx::Context& ctx,
                                            const std::string& itemName) = 0;
};

// Exactly driver's Remove, so every driver is one.
using remover = driver;

class lister {
 public:
  virtual ~lister() = default;
  virtual std::string Delimiter() const = 0;
  // The entries directly below location (empty: the root), sorted by name; a
  // missing location matches the operating system's not-exist error.
  virtual kx::Result<std::vector<ListItem>> List(const kxctx::Context& ctx,
                                                 const std::string& location) = 0;
};

class uploader {
 public:
  virtual ~uploader() = default;
  virtual kx::Result<struct ChunkUploadURL> ChunkUploadURL(const kxctx::Context& ctx,
                                                           const uploadURLOptions& options,
                                                           const UploadInfo& upload,
                                                           uint64_t partNumber, uint64_t start,
                                                           uint64_t end) = 0;
  [[nodiscard]] virtual kxerr::Error FinalizeUpload(
      const kxctx::Context& ctx, const UploadInfo& upload,
      const std::shared_ptr<kxio::ProgressWriter>& progress) = 0;
  virtual kx::Result<UploadResult> GetUploadResult(
      const kxctx::Context& ctx, const uploadState* state, const UploadInfo& upload,
      const std::shared_ptr<kxio::ProgressWriter>& progress) = 0;
  // An empty identifier starts a new upload (an empty name lets the driver
  // choose one); a known identifier gives that upload's current state.
  virtual kx::Result<UploadInfo> InitUpload(const kxctx::Context& ctx, const std::string& itemName,
                                            const std::string& uploadID, uint64_t size) = 0;
};

class downloader {
 public:
  virtual ~downloader() = default;
  virtual kx::Result<SignedURL> DownloadURL(const kxctx::Context& ctx, const std::string& itemName,
                                            const downloadURLOptions& options) = 0;
};

class streamer {
 public:
  virtual ~streamer() = default;
  // A missing item's error matches ErrStreamTargetNotExists.
  virtual kx::Result<std::shared_ptr<StreamSource>> OpenStream(const kxctx::Context& ctx,
                                                               const std::string& itemName,
                                                               int64_t offset) = 0;
};

class afterRegisterHook {
 public:
  virtual ~afterRegisterHook() = default;
  [[nodiscard]] virtual kxerr::Error AfterRegister(const kxctx::Context& ctx,
                                                   Controller& controller) = 0;
};

// The parts joined with "/" and cleaned ("." and ".." resolved, empty parts
// skipped); empty when every part is.
std::string joinItemPath(const std::vector<std::string>& parts);

// The extension of an item path as blobs record it: the last element's end
// from its last dot, or from its second-to-last when it has two or more
// ("a/b.tar.gz" -> ".tar.gz", "x.txt" -> ".txt", "name" -> "").
std::string itemExtension(std::string_view path);

}  // namespace orvane::datactl::storagectl
