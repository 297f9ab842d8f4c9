// The storage controller's state of one client upload: what the upload
// service persists in the upload request's metadata, the parts the driver
// reported done, and the progress that clients follow.
//
// Thread safety: the metadata and the done chunks belong to the upload
// service's lock for the upload; the progress writer is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/datactl/storagectl/driver.h"
#include "util/kxctx/kxctx.h"
#include "util/kxio/progress.h"

namespace orvane::datactl::storagectl {

// The upload request's key-value entry that holds uploadStateMetadata.
inline constexpr std::string_view kUploadStateKey = "ctl/file/storage/uploadState";

struct uploadStateMetadata {
  std::string ItemName;
  std::string UploadID;
  uint64_t Size = 0;
  uint64_t ChunkSize = 0;
  bool IsInitialized = false;
  bool IsUploaded = false;
  bool IsFinalized = false;

  // {"ItemName":...,"UploadID":...,"Size":n,"ChunkSize":n,"IsInitialized":b,
  // "IsUploaded":b,"IsFinalized":b}; reading leaves absent keys at zero.
  std::string MarshalJSON() const;
  [[nodiscard]] static kx::Result<uploadStateMetadata> UnmarshalJSON(std::string_view json);
  friend bool operator==(const uploadStateMetadata&, const uploadStateMetadata&) = default;
};

struct uploadState {
  // The state lock. Taken after the upload table's lock, never before it.
  std::mutex mu;
  uploadStateMetadata Meta;
  std::vector<DoneChunk> DoneChunks;
  std::shared_ptr<kxio::ProgressWriter> Progress;
  // Ends the upload's processing (a deleted request, a stopping controller).
  kxctx::Context ctx;
  kxctx::CancelFunc cancel;
  bool isDeleted = false;

  UploadInfo Info() const { return {Meta.ItemName, Meta.UploadID, Meta.Size, DoneChunks}; }
  uint64_t DoneSize() const { return Info().DoneSize(); }
  // REQUIRES: ChunkSize is set. Divided first, so that no size wraps.
  uint64_t ChunksCount() const { return Meta.Size / Meta.ChunkSize + (Meta.Size % Meta.ChunkSize != 0 ? 1 : 0); }
};

// The part size of an upload of size bytes with the configured part size:
// at least 5 MiB, and large enough that no upload needs more than 10,000
// parts.
uint64_t uploadPartSize(int64_t configured, uint64_t size);

// A fresh state: the identifier and size in its metadata, a progress writer
// of that stage and total size, and a processing context of its own.
std::shared_ptr<uploadState> NewUploadState(std::string uploadID, std::string stageName, uint64_t size);

}  // namespace orvane::datactl::storagectl
