// The storage vocabulary of the data controllers and the settings of one
// storage: identifiers, types, modes, the main data configuration that the
// main data manager publishes (MainConfig) and one storage's file-system or
// S3 settings. The section as a whole is service.h; the YAML and JSON forms
// live in the .cpp files so that includers do not pull in their libraries.
//
// Thread safety: plain values, filled once at start and read-only after.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controllers/shared/ctlconfig/compute.h"
#include "util/kxerr/kxerr.h"
#include "util/kxjson/values.h"

namespace orvane::kxafero {
class Fs;
}

namespace orvane::datactl::cfg {

using StorageID = std::string;

enum class StorageType : int { Empty = 0, FS = 1, S3 = 2 };
enum class StorageMode : int { Empty = 0, Primary = 1, Active = 2, Passive = 3 };
enum class UploadMode : int { OnDelete = 0, Immediately = 1 };
enum class S3ChecksumMode : int { ETag = 0, ComputeSHA256 = 1, StorageSHA256 = 2 };

// Text forms. Writing Empty type or mode fails; other unknown values print as
// "StorageType(<n>)" and so on. Reading ignores letter case; "" reads as 0.
kx::Result<std::string> MarshalText(StorageType t);
kx::Result<std::string> MarshalText(StorageMode m);
std::string String(StorageType t);
std::string String(StorageMode m);
std::string String(UploadMode m);
std::string String(S3ChecksumMode m);
kx::Result<StorageType> ParseStorageType(std::string_view text);
kx::Result<StorageMode> ParseStorageMode(std::string_view text);
kx::Result<UploadMode> ParseUploadMode(std::string_view text);
kx::Result<S3ChecksumMode> ParseS3ChecksumMode(std::string_view text);

inline bool IsFS(StorageType t) { return t == StorageType::FS; }
inline bool IsS3(StorageType t) { return t == StorageType::S3; }
inline bool IsPrimary(StorageMode m) { return m == StorageMode::Primary; }
inline bool IsActive(StorageMode m) { return m == StorageMode::Active; }
inline bool IsPassive(StorageMode m) { return m == StorageMode::Passive; }
inline bool IsOnDelete(UploadMode m) { return m == UploadMode::OnDelete; }
inline bool IsImmediately(UploadMode m) { return m == UploadMode::Immediately; }

// Exactly "auto", "force" or "never"; letter case matters.
struct HardlinkMode {
  // No default: "auto" links where both files lie on one file system and
  // copies otherwise, "force" links or fails, "never" always copies.
  std::string value;
  bool IsAuto() const { return value == "auto"; }
  bool IsForced() const { return value == "force"; }
  bool IsNever() const { return value == "never"; }
  // "empty value" or "unknown value %q".
  kxerr::Error Validate() const;
  friend bool operator==(const HardlinkMode&, const HardlinkMode&) = default;
};

// The S3 client's diagnostics flags that logMode may name, in this order.
inline constexpr std::string_view kLogModeFlags[] = {"signing",
                                                     "retries",
                                                     "request",
                                                     "requestWithBody",
                                                     "response",
                                                     "responseWithBody",
                                                     "deprecatedUsage",
                                                     "requestEventMessage",
                                                     "responseEventMessage"};

// A pair of storage identifiers, source first.
struct DirectTransfer {
  // The pair's first identifier: the storage whose blobs are copied.
  StorageID From;
  // Its second: the storage that receives them.
  StorageID To;
  friend bool operator==(const DirectTransfer&, const DirectTransfer&) = default;
};

// One storage as the main data configuration lists it.
struct StorageMeta {
  // YAML "mode". Required. Primary: the one storage that takes client
  // uploads and into which lost data is made again. Active: written by the
  // controllers. Passive: only read (a file-system one through a read-only
  // view).
  StorageMode Mode = StorageMode::Empty;
  // YAML "uploadMode". Default OnDelete: a blob of this storage that is
  // marked for the primary storage is copied there when it is deleted here;
  // Immediately: as soon as it is stored.
  UploadMode Upload = UploadMode::OnDelete;
  // YAML "downloadable". Default false. True: clients may download blobs
  // from this storage.
  bool Downloadable = false;
  // "storage mode parameter is required (empty value)" for an Empty mode.
  kxerr::Error Validate() const;
  friend bool operator==(const StorageMeta&, const StorageMeta&) = default;
};

// The main data configuration (key "main").
struct MainConfig {
  // YAML "storages". Required: every storage of the section, by identifier,
  // with exactly one Primary.
  std::map<StorageID, StorageMeta> Storages;
  // YAML "uploadManager". Default the Primary storage, the only one allowed.
  // Where client uploads go.
  StorageID UploadManager;
  // YAML "workdirManager". Default the only file-system Active storage;
  // required when there is none or several. Where working directories are
  // made.
  StorageID WorkdirManager;
  // YAML "defaultDownloadable". Default the Primary storage when it is
  // downloadable; required, and must be downloadable. Where downloads are
  // served from when the request names no storage.
  StorageID DefaultDownloadable;
  // YAML "transfers", pairs of two identifiers. Default the source and
  // destination of each of the section's transfers; required. The direct
  // copies the transfer controllers serve.
  std::vector<DirectTransfer> Transfers;

  bool IsEmpty() const {
    return Storages.empty() && UploadManager.empty() && WorkdirManager.empty();
  }
  void LoadDefaults();
  kxerr::Error Validate() const;

  // REQUIRES: a Primary storage (a fault "wrong configuration: no primary
  // storage" otherwise; validation makes it unreachable).
  StorageID PrimaryID() const;
  bool HasStorage(const StorageID& id) const { return Storages.contains(id); }
  bool HasTransfer(const StorageID& from, const StorageID& to) const;
  std::vector<StorageID> AllSources() const;
  std::vector<StorageID> SourcesFor(const StorageID& id) const;
  std::vector<StorageID> DestinationsFor(const StorageID& id) const;
  std::vector<StorageID> Downloadable() const;
  std::vector<StorageID> Writable() const;

  // The published form: keys "Storages", "UploadManager", "WorkdirManager",
  // "DefaultDownloadable", "Transfers" (null when none).
  std::string MarshalJSON() const;
  // Modes in any letter case; a malformed document is an error.
  [[nodiscard]] static kx::Result<MainConfig> UnmarshalJSON(std::string_view json);

  friend bool operator==(const MainConfig&, const MainConfig&) = default;
};

// A file-system storage.
struct FSStorageConfig {
  // YAML "advanceFactor". Default 2. Multiplies cpu and memory of
  // resources, configured or defaulted (the fraction dropped), so that the
  // storage plans more work than the machine holds at once.
  double AdvanceFactor = 0;
  // YAML "resources". Default from the machine (its usable CPUs, its memory
  // less a reserve; a working-directory manager that sets neither takes the
  // runner's local resources), then multiplied by advanceFactor. The budget the
  // storage's planner divides between its queues.
  ctlconfig::ComputeResources Resources;
  // YAML "queues". Default: "batch" (unlimited), "heavy", "medium", "light"
  // and "ui-tasks" are appended where missing. Unless a standard queue sets
  // a memory limit itself, every standard queue takes the automatic RAM
  // limits of the multiplied memory; each queue then gets the general queue
  // defaults.
  std::vector<ctlconfig::QueueConfig> Queues;
  // YAML "defaultQueueName". Default "heavy" when no queue was configured,
  // else empty. The planner's queue for a request that names none.
  std::string DefaultQueueName;
  // YAML "rootPath". Default empty: "/", the server's whole file system
  // (for the working-directory manager the server takes the runner's
  // storageRoot). The directory the storage's items lie below.
  std::string RootPath;
  // YAML "useHardlinks". Default "auto": files are linked in place of
  // copied when both lie on one file system; "force" demands the link,
  // "never" always copies.
  HardlinkMode UseHardlinks;
  // YAML "allowRemoteAccess". Default false: clients get "storage://" URLs
  // and cannot upload over HTTP. True: presigned URLs on the request's
  // endpoint for downloads and uploads; externalURL is then required.
  bool AllowRemoteAccess = false;
  // YAML "externalURL". Default empty. The URL under which clients reach the
  // storage's HTTP download and upload handlers; set, it turns them on even
  // without allowRemoteAccess, and is checked only with it.
  std::string ExternalURL;
  // YAML "presignedURLExpireIn". Default 1 h. Lifetime of the storage's
  // presigned URLs.
  std::chrono::nanoseconds PresignedURLExpireIn{0};
  // YAML "uploadKeyPrefix". Default empty: the root. Where new uploads are
  // given a free name.
  std::string UploadKeyPrefix;
  // Not from YAML. Default none. Wraps the file-system views FS and
  // FSReadOnly return.
  std::function<std::shared_ptr<kxafero::Fs>(std::shared_ptr<kxafero::Fs>)> FSModifier;
  // Not from YAML: set by the server to the port of the core's HTTP listen
  // address. The storage's own requests reach its handlers on
  // localhost at this port.
  std::string InternalHTTPPort;

  void LoadDefaults();
  // The same with the machine's figures given.
  void LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit);
  kxerr::Error Validate() const;

  // The parts joined and cleaned ("." and ".." resolved) into a relative path.
  std::string Path(const std::vector<std::string>& parts) const;
  // The directory the items lie below: RootPath, or "/" when it is empty
  // (the server's whole file system, as the "host" library offers it), never
  // the process's working directory.
  std::string Root() const { return RootPath.empty() ? std::string("/") : RootPath; }
  // Root() joined with Path(parts), cleaned.
  std::string AbsPath(const std::vector<std::string>& parts) const;
  // A view rooted at Root() over the operating system's files (through
  // FSModifier when set), whose links never lead out of the root;
  // FSReadOnly over a read-only view.
  std::shared_ptr<kxafero::Fs> FS() const;
  std::shared_ptr<kxafero::Fs> FSReadOnly() const;
  bool IsHTTPAccessEnabled() const { return !ExternalURL.empty(); }
};

// The connection to an S3 service.
struct S3ServiceConfig {
  // YAML "endpoint". Default empty: https://s3.<region>.amazonaws.com.
  // Given, it is written back in its checked form, a missing scheme
  // becoming https; its host must resolve.
  std::string Endpoint;
  // YAML "presignEndpoint". Default the endpoint. The base of the presigned
  // URLs handed to clients; checked like the endpoint when it differs.
  std::string PresignEndpoint;
  // YAML "region". Default empty: requests are signed for "auto".
  std::string Region;
  // YAML "bucketName". Required.
  std::string BucketName;
  // YAML "forcePathStyle". Default true when an endpoint is set, else
  // absent (virtual-host addressing). True: the bucket goes into the path,
  // not the host name.
  std::optional<bool> ForcePathStyle;
  // YAML "urlexpiration". Default 1 min. Lifetime of presigned URLs.
  std::chrono::nanoseconds URLExpiration{0};
  // YAML "key". Default empty: the S3 client's standard credentials. The
  // access key as a reference "static:<value>", "env:<variable>" or
  // "file:<path>"; a secret, so String() prints "***".
  std::string Key;
  // YAML "secret". Default empty. The secret key, referenced the same way.
  std::string Secret;
  // YAML "doNotSignHeaders". Default absent, or "Accept-Encoding" for an
  // endpoint of storage.googleapis.com. Headers left out of request
  // signatures, for services that rewrite them.
  std::optional<std::vector<std::string>> DoNotSignHeaders;
  // YAML "disableDataIntegrityChecks". Default absent (checks on), or true
  // for an endpoint of storage.googleapis.com. True: request signatures
  // carry the unsigned-payload marker in place of the body's hash.
  std::optional<bool> DisableDataIntegrityChecks;
  // YAML "logMode". Default empty. The S3 client's diagnostics to log, from
  // kLogModeFlags.
  std::vector<std::string> LogModeFlags;

  bool IsEmpty() const;
  void LoadDefaults();
  kxerr::Error Validate() const;
  // The logMode names as bits in kLogModeFlags order; unknown names add nothing.
  uint32_t LogMode() const;
  // For logs: every field, key and secret as "***" when set.
  std::string String() const;
};

// An S3 storage: the service keys beside these.
struct S3StorageConfig {
  // Keys inline. Default: see S3ServiceConfig.
  S3ServiceConfig Service;
  // YAML "keyPrefix". Default empty. Put in front of every object key of
  // the storage; one that does not end in keyNameDelimiter is warned about.
  std::string KeyPrefix;
  // YAML "uploadKeyPrefix". Default empty: the root. Where new uploads are
  // given a free name.
  std::string UploadKeyPrefix;
  // YAML "uploadChunkSize". Default 0: 5 MiB. The part size of client
  // uploads, never below 5 MiB, and raised where 10000 parts would not hold
  // the file.
  kxjson::SizeUnit UploadChunkSize;
  // YAML "uploadPutSizeLimit". Default 0: every non-empty file goes in
  // parts. The largest file a copy into this storage writes in one request;
  // larger ones go in parts of half of it, at least 5 MiB.
  kxjson::SizeUnit TransferPutSizeLimit;
  // YAML "uploadMultipartMaxConcurrency". Default 0: one part at a time.
  // Parts a copy into this storage uploads at once; negative: all at once.
  int64_t TransferMultipartMaxConcurrency = 0;
  // YAML "createBucket". Default false. True: a missing bucket is created
  // when the storage starts.
  bool CreateBucket = false;
  // YAML "checksumMode". Default "etag": indexing an object records its
  // ETag; "compute_sha256" reads the object and hashes it; "storage_sha256"
  // takes the SHA-256 the service keeps.
  S3ChecksumMode ChecksumMode = S3ChecksumMode::ETag;
  // YAML "keyNameDelimiter". Default "/". What separates the levels of an
  // object key when the storage lists it.
  std::string KeyNameDelimiter;

  bool IsEmpty() const;
  void LoadDefaults();
  kxerr::Error Validate() const { return Service.Validate(); }
};

// One storage.
struct StorageConfig {
  // YAML "type": "FS" or "S3", in any letter case. Required.
  StorageType Type = StorageType::Empty;
  // YAML "id". Required. Names the storage in the main configuration and in
  // resource type and field names.
  StorageID ID;
  // YAML "indexCachePeriod". Default 0; for an Active storage 1 h when it is
  // the working-directory manager, else 1 min, and at least 1 min unless
  // SkipCacheRequirementsCheck. The cache period of the storage's index
  // results (when above 1 ms) and of the results of transfers into it
  // (when above 0).
  std::chrono::nanoseconds IndexCachePeriod{0};
  // YAML "workdirCache". Default 0. How long a working directory's storage
  // value (and with it the directory) is kept after a save or fill; each
  // outcome's own period below, when unset, is this one; 0 sets none.
  std::chrono::nanoseconds WorkdirCache{0};
  // YAML "workdirCacheOnSuccess". Default absent: workdirCache.
  std::optional<std::chrono::nanoseconds> WorkdirCacheOnSuccess;
  // YAML "workdirCacheOnFailure". Default absent: workdirCache.
  std::optional<std::chrono::nanoseconds> WorkdirCacheOnFailure;
  // Keys inline, read for type S3 only.
  S3StorageConfig S3;
  // Keys inline, read for type FS only.
  FSStorageConfig FS;

  void LoadDefaults();
  kxerr::Error Validate() const;
  void SkipCacheRequirementsCheck() { skip_cache_req_check_ = true; }
  bool ShouldCheckCacheRequirements() const { return !skip_cache_req_check_; }

 private:
  // Not read from YAML. Set by SkipCacheRequirementsCheck, for tests whose
  // storage has no cache to check.
  bool skip_cache_req_check_ = false;
};

}  // namespace orvane::datactl::cfg
