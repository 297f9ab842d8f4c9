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
  StorageID From, To;
  friend bool operator==(const DirectTransfer&, const DirectTransfer&) = default;
};

struct StorageMeta {
  StorageMode Mode = StorageMode::Empty;
  UploadMode Upload = UploadMode::OnDelete;
  bool Downloadable = false;
  // "storage mode parameter is required (empty value)" for an Empty mode.
  kxerr::Error Validate() const;
  friend bool operator==(const StorageMeta&, const StorageMeta&) = default;
};

// The main data configuration (key "main").
struct MainConfig {
  std::map<StorageID, StorageMeta> Storages;
  StorageID UploadManager;
  StorageID WorkdirManager;
  StorageID DefaultDownloadable;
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
  double AdvanceFactor = 0;  // default 2; multiplies the resources
  ctlconfig::ComputeResources Resources;
  std::vector<ctlconfig::QueueConfig> Queues;
  std::string DefaultQueueName;  // "heavy" when no queue was configured
  std::string RootPath;
  HardlinkMode UseHardlinks;  // default "auto"
  bool AllowRemoteAccess = false;
  std::string ExternalURL;
  std::chrono::nanoseconds PresignedURLExpireIn{0};  // default 1 h
  std::string UploadKeyPrefix;
  // Not from YAML: wraps the file-system views FS and FSReadOnly return.
  std::function<std::shared_ptr<kxafero::Fs>(std::shared_ptr<kxafero::Fs>)> FSModifier;
  // Not from YAML: the port of the core's HTTP listen address.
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
  std::string Endpoint;
  std::string PresignEndpoint;  // default the endpoint
  std::string Region;
  std::string BucketName;
  std::optional<bool> ForcePathStyle;         // default true when an endpoint is set
  std::chrono::nanoseconds URLExpiration{0};  // default 1 min
  // References "static:<value>", "env:<variable>" or "file:<path>"; secrets,
  // so String() prints them as "***".
  std::string Key;
  std::string Secret;
  std::optional<std::vector<std::string>> DoNotSignHeaders;
  std::optional<bool> DisableDataIntegrityChecks;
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
  S3ServiceConfig Service;
  std::string KeyPrefix;
  std::string UploadKeyPrefix;
  kxjson::SizeUnit UploadChunkSize;
  kxjson::SizeUnit TransferPutSizeLimit;        // YAML "uploadPutSizeLimit"
  int64_t TransferMultipartMaxConcurrency = 0;  // YAML "uploadMultipartMaxConcurrency"
  bool CreateBucket = false;
  S3ChecksumMode ChecksumMode = S3ChecksumMode::ETag;
  std::string KeyNameDelimiter;  // default "/"

  bool IsEmpty() const;
  void LoadDefaults();
  kxerr::Error Validate() const { return Service.Validate(); }
};

// One storage.
struct StorageConfig {
  StorageType Type = StorageType::Empty;
  StorageID ID;
  std::chrono::nanoseconds IndexCachePeriod{0};
  // How long a working directory's storage value (and with it the directory)
  // is kept after a save or fill; each outcome's own period, when unset,
  // is workdirCache.
  std::chrono::nanoseconds WorkdirCache{0};
  std::optional<std::chrono::nanoseconds> WorkdirCacheOnSuccess;
  std::optional<std::chrono::nanoseconds> WorkdirCacheOnFailure;
  S3StorageConfig S3;
  FSStorageConfig FS;

  void LoadDefaults();
  kxerr::Error Validate() const;
  void SkipCacheRequirementsCheck() { skip_cache_req_check_ = true; }
  bool ShouldCheckCacheRequirements() const { return !skip_cache_req_check_; }

 private:
  bool skip_cache_req_check_ = false;
};

}  // namespace orvane::datactl::cfg
