/*
 * Turns the storage settings between text, JSON and typed values, fills in their defaults and
 * checks them. Defaults come before validation, because several checks reject values that only the
 * defaults supply, such as an empty hardlink mode. StorageConfig hands both steps to the
 * file-system or S3 settings according to its type, while MainConfig stands beside it and refers
 * to storages by identifier only. The enumeration tables at the top serve both the printing and
 * the parsing of the text forms. Most validators collect their errors and report them joined, so
 * one run shows several mistakes.
 */
#include "controllers/datactl/cfg/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "util/kxafero/fs.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/path.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::datactl::cfg {
namespace {

// Compares byte by byte, so only single-byte letters can fold. The casts to unsigned char are
// needed because std::tolower is undefined for a negative char value.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The text forms of one enumeration, indexed by value.
template <class E, size_t N>
kx::Result<E> parseEnum(std::string_view text, const std::string_view (&names)[N],
                        std::string_view what) {
  // Absent text takes the value 0, which is Empty for types and modes but a real choice for the
  // others: OnDelete for the upload mode, ETag for the checksum mode.
  if (text.empty()) return E{};
  for (size_t i = 0; i < N; ++i) {
    // The index is the enumeration value, so each table must list its names in value order from 0
    // without gaps. For example "s3" matches kTypeNames[2] and becomes StorageType::S3.
    if (equalFold(text, names[i])) return static_cast<E>(i);
  }
  return tl::unexpected(kxerr::Newf("unknown {} {}", what, kxfmt::Quote(text)));
}

// The inverse of parseEnum, over the same tables. A value outside the table still prints instead
// of reading past its end: 7 as a StorageType gives "StorageType(7)", which parseEnum does not
// read back.
template <class E, size_t N>
std::string enumString(E v, const std::string_view (&names)[N], std::string_view type) {
  auto i = static_cast<int>(v);
  if (i >= 0 && static_cast<size_t>(i) < N) return std::string(names[i]);
  return fmt::format("{}({})", type, i);
}

// Positions must match the enumeration values in storage.h; a new value needs its name at the same
// index here, or both printing and parsing shift.
constexpr std::string_view kTypeNames[] = {"Empty", "FS", "S3"};
constexpr std::string_view kModeNames[] = {"Empty", "Primary", "Active", "Passive"};
constexpr std::string_view kUploadNames[] = {"OnDelete", "Immediately"};
constexpr std::string_view kChecksumNames[] = {"etag", "compute_sha256", "storage_sha256"};

// Quoted in the error messages for key and secret; keep it in step with the prefixes that
// hasReferencePrefix accepts.
constexpr std::string_view kKeyPrefixes = "static:, env:, file:";

bool hasReferencePrefix(std::string_view v) {
  return v.starts_with("static:") || v.starts_with("env:") || v.starts_with("file:");
}

// The endpoint as the network-URL check writes it back, or as given.
std::string canonicalEndpoint(const std::string& endpoint) {
  if (endpoint.empty()) return endpoint;
  // The empty scheme is allowed here but not in checkEndpoint, so an endpoint given without one
  // has to pass through LoadDefaults before it is validated. A failure is not reported at this
  // point: the text stays as given and Validate produces the error.
  auto u = kxnet::kxurl::ValidateNetworkURL(endpoint, {"https", "http", ""}, true);
  return u ? u->String() : endpoint;
}

// An empty error means the endpoint is good. The option name goes into the message because
// endpoint and presignEndpoint share this check.
kxerr::Error checkEndpoint(const std::string& endpoint, std::string_view option) {
  auto u = kxnet::kxurl::ValidateNetworkURL(endpoint, {"https", "http"}, true);
  if (u) return {};
  return kxerr::Wrapf(u.error(), "S3 endpoint is not a valid URL (configuration option '{}')",
                      option);
}

}  // namespace

// Stricter than String, which prints "Empty" for the unset value: a caller that writes settings
// out gets an error instead of a type that validation would later refuse.
kx::Result<std::string> MarshalText(StorageType t) {
  if (t == StorageType::Empty)
    return tl::unexpected(kxerr::New("invalid storage type cannot be transformed into string"));
  return String(t);
}
kx::Result<std::string> MarshalText(StorageMode m) {
  if (m == StorageMode::Empty)
    return tl::unexpected(kxerr::New("invalid storage mode cannot be transformed into string"));
  return String(m);
}
std::string String(StorageType t) { return enumString(t, kTypeNames, "StorageType"); }
std::string String(StorageMode m) { return enumString(m, kModeNames, "StorageMode"); }
std::string String(UploadMode m) { return enumString(m, kUploadNames, "UploadMode"); }
std::string String(S3ChecksumMode m) { return enumString(m, kChecksumNames, "S3ChecksumMode"); }
kx::Result<StorageType> ParseStorageType(std::string_view text) {
  return parseEnum<StorageType>(text, kTypeNames, "storage type");
}
kx::Result<StorageMode> ParseStorageMode(std::string_view text) {
  return parseEnum<StorageMode>(text, kModeNames, "storage mode");
}
kx::Result<UploadMode> ParseUploadMode(std::string_view text) {
  return parseEnum<UploadMode>(text, kUploadNames, "upload mode");
}
kx::Result<S3ChecksumMode> ParseS3ChecksumMode(std::string_view text) {
  return parseEnum<S3ChecksumMode>(text, kChecksumNames, "s3 checksum mode");
}

// Accepts only the three exact spellings, so "Auto" is refused. An empty value fails too, which is
// why FSStorageConfig::LoadDefaults puts "auto" there first.
kxerr::Error HardlinkMode::Validate() const {
  if (value.empty()) return kxerr::New("empty value");
  if (!IsAuto() && !IsForced() && !IsNever())
    return kxerr::Newf("unknown value {}", kxfmt::Quote(value));
  return {};
}

kxerr::Error StorageMeta::Validate() const {
  if (Mode == StorageMode::Empty)
    return kxerr::New("storage mode parameter is required (empty value)");
  return {};
}

// ---- MainConfig

void MainConfig::LoadDefaults() {
  // WorkdirManager gets no default in this method, since StorageMeta does not carry the storage
  // type that the choice depends on. It must be set before Validate, which refuses an empty one.
  if (IsEmpty()) return;
  StorageID primary;
  for (const auto& [id, meta] : Storages) {
    // With several primaries the last in identifier order wins; Validate rejects such a
    // configuration afterwards. With none, primary stays empty and serves as the "not found" mark
    // below.
    if (IsPrimary(meta.Mode)) primary = id;
  }
  // The emptiness test also guards at(), which throws for an unknown identifier. A primary that is
  // not downloadable leaves the setting empty, and Validate then asks for an explicit choice.
  if (DefaultDownloadable.empty() && !primary.empty() && Storages.at(primary).Downloadable) {
    DefaultDownloadable = primary;
  }
  if (UploadManager.empty()) UploadManager = primary;
}

// An empty configuration counts as absent and passes. Otherwise the checks all run, and one wrong
// setting may add more than one error.
kxerr::Error MainConfig::Validate() const {
  if (IsEmpty()) return {};
  std::vector<kxerr::Error> errs;
  int primaries = 0;
  StorageID primary;
  for (const auto& [id, meta] : Storages) {
    if (auto err = meta.Validate())
      errs.push_back(kxerr::Wrapf(err, "storage {} error", kxfmt::Quote(id)));
    if (IsPrimary(meta.Mode)) {
      ++primaries;
      primary = id;
    }
  }
  if (primaries == 0) errs.push_back(kxerr::New("no primary storage is configured"));
  if (primaries > 1)
    errs.push_back(kxerr::New("only one storage can be primary (`mode` = 'primary')"));
  if (!UploadManager.empty()) {
    if (!HasStorage(UploadManager)) {
      errs.push_back(
          kxerr::Newf("'uploadManager': no storage with ID {}", kxfmt::Quote(UploadManager)));
    }
    // Looked up again instead of returning early, so an unknown identifier yields both messages:
    // no such storage, and not the primary one.
    auto it = Storages.find(UploadManager);
    if (it == Storages.end() || !IsPrimary(it->second.Mode)) {
      errs.push_back(
          kxerr::New("'uploadManager': only primary storage could be upload manager in current "
                     "version of Data Controller"));
    }
  }
  if (WorkdirManager.empty()) {
    errs.push_back(kxerr::New(
        "`workdirManager` option is required when configuration has several active storages"));
  } else if (!HasStorage(WorkdirManager)) {
    errs.push_back(
        kxerr::Newf("`workdirManager`: no storage with ID {}", kxfmt::Quote(WorkdirManager)));
  }
  if (DefaultDownloadable.empty()) {
    errs.push_back(
        kxerr::New("'defaultDownloadable': data controller needs default downloadable storage "
                   "setting (empty storage ID)"));
  } else {
    auto it = Storages.find(DefaultDownloadable);
    if (it == Storages.end()) {
      errs.push_back(kxerr::Newf("'defaultDownloadable': no storage with ID {}",
                                 kxfmt::Quote(DefaultDownloadable)));
    }
    // Testing for end() first keeps the iterator from being dereferenced when the identifier is
    // unknown; such an identifier is reported as missing and as not downloadable.
    if (it == Storages.end() || !it->second.Downloadable) {
      errs.push_back(kxerr::Newf(
          "'defaultDownloadable': storage {} is not downloadable (`downloadable` = false)",
          kxfmt::Quote(DefaultDownloadable)));
    }
  }
  return kxerr::JoinList(errs);
}

// Takes the first primary in identifier order, which is the only one once Validate has passed.
StorageID MainConfig::PrimaryID() const {
  for (const auto& [id, meta] : Storages) {
    if (IsPrimary(meta.Mode)) return id;
  }
  kxerr::Raise(kxerr::New("wrong configuration: no primary storage"));
}

// Direction counts: a transfer from "a" to "b" does not answer for "b" to "a".
bool MainConfig::HasTransfer(const StorageID& from, const StorageID& to) const {
  return std::find(Transfers.begin(), Transfers.end(), DirectTransfer{from, to}) != Transfers.end();
}

std::vector<StorageID> MainConfig::AllSources() const {
  // The set removes repeats and sorts: transfers a-b, c-b and a-d give {"a", "c"}. SourcesFor and
  // DestinationsFor do neither; they keep the order of Transfers and any repeated pair.
  std::set<StorageID> seen;
  for (const auto& t : Transfers) seen.insert(t.From);
  return {seen.begin(), seen.end()};
}

std::vector<StorageID> MainConfig::SourcesFor(const StorageID& id) const {
  std::vector<StorageID> out;
  for (const auto& t : Transfers) {
    if (t.To == id) out.push_back(t.From);
  }
  return out;
}

std::vector<StorageID> MainConfig::DestinationsFor(const StorageID& id) const {
  std::vector<StorageID> out;
  for (const auto& t : Transfers) {
    if (t.From == id) out.push_back(t.To);
  }
  return out;
}

std::vector<StorageID> MainConfig::Downloadable() const {
  std::vector<StorageID> out;
  for (const auto& [id, meta] : Storages) {
    if (meta.Downloadable) out.push_back(id);
  }
  return out;
}

std::vector<StorageID> MainConfig::Writable() const {
  std::vector<StorageID> out;
  for (const auto& [id, meta] : Storages) {
    // Anything but Passive counts as writable, so the primary storage is included. An Empty mode
    // would be too, but Validate does not let one through.
    if (!IsPassive(meta.Mode)) out.push_back(id);
  }
  return out;
}

// The ordered JSON type keeps keys in the order they are inserted, so equal configurations give
// identical text, with storages sorted by identifier.
std::string MainConfig::MarshalJSON() const {
  nlohmann::ordered_json storages = nlohmann::ordered_json::object();
  for (const auto& [id, meta] : Storages) {
    storages[id] = {{"Mode", String(meta.Mode)},
                    {"UploadMode", String(meta.Upload)},
                    {"Downloadable", meta.Downloadable}};
  }
  // Starts as null and becomes an array at the first push_back, so no transfers are written as
  // null and not as []. UnmarshalJSON reads null and a missing key alike as none.
  nlohmann::ordered_json transfers = nullptr;
  for (const auto& t : Transfers) transfers.push_back({t.From, t.To});
  nlohmann::ordered_json j = {{"Storages", storages},
                              {"UploadManager", UploadManager},
                              {"WorkdirManager", WorkdirManager},
                              {"DefaultDownloadable", DefaultDownloadable},
                              {"Transfers", transfers}};
  return j.dump();
}

// Reads what MarshalJSON writes, but neither fills defaults nor validates. A storage without
// "Mode" is therefore accepted with the Empty mode, and it is Validate that refuses it.
kx::Result<MainConfig> MainConfig::UnmarshalJSON(std::string_view json) {
  MainConfig m;
  // The JSON library throws on bad syntax and on values of the wrong type, such as a number for
  // "UploadManager". The handler below turns both into an error result, and the partly filled
  // configuration is dropped.
  try {
    auto j = nlohmann::json::parse(json);
    if (auto s = j.find("Storages"); s != j.end() && !s->is_null()) {
      for (const auto& [id, v] : s->items()) {
        StorageMeta meta;
        auto mode = ParseStorageMode(v.value("Mode", std::string()));
        if (!mode) return tl::unexpected(mode.error());
        auto up = ParseUploadMode(v.value("UploadMode", std::string()));
        if (!up) return tl::unexpected(up.error());
        meta.Mode = *mode;
        meta.Upload = *up;
        meta.Downloadable = v.value("Downloadable", false);
        m.Storages[id] = meta;
      }
    }
    m.UploadManager = j.value("UploadManager", std::string());
    m.WorkdirManager = j.value("WorkdirManager", std::string());
    m.DefaultDownloadable = j.value("DefaultDownloadable", std::string());
    if (auto t = j.find("Transfers"); t != j.end() && !t->is_null()) {
      for (const auto& pair : *t) {
        if (!pair.is_array() || pair.size() != 2)
          return tl::unexpected(kxerr::New("a direct transfer is two storage IDs"));
        m.Transfers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(kxerr::New(e.what()));
  }
  return m;
}

// ---- FSStorageConfig

void FSStorageConfig::LoadDefaults() {
  LoadDefaults(ctlconfig::UsableCPUCount(), ctlconfig::DefaultRAMLimit());
}

// Call it once per configuration: the multiplication by AdvanceFactor is stored back into
// Resources, so a second call would multiply again.
void FSStorageConfig::LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit) {
  if (UseHardlinks.value.empty()) UseHardlinks.value = "auto";
  Resources.LoadDefaults(usable_cpus, default_ram_limit);
  // Zero stands for "not set". The factor has to follow Resources.LoadDefaults so that defaulted
  // figures are multiplied as well: 8 CPUs become 16 at factor 2, and 5 CPUs at factor 1.5 become
  // 7, the fraction being cut off.
  if (AdvanceFactor == 0) AdvanceFactor = 2;
  Resources.CPU = static_cast<int64_t>(static_cast<double>(Resources.CPU) * AdvanceFactor);
  Resources.RAM = kxjson::SizeUnit(
      static_cast<int64_t>(static_cast<double>(Resources.RAM.Int64()) * AdvanceFactor));

  // Names and limits are gathered before queues are added, so that only what was configured
  // decides which queues are missing and whether the automatic limits apply.
  std::set<std::string> present;
  bool priority_limited = false;
  for (const auto& q : Queues) {
    present.insert(q.Name);
    if (ctlconfig::IsStandardQueue(q.Name) &&
        (q.RAMSoftLimit.Int64() != 0 || q.RAMHardLimit.Int64() != 0)) {
      priority_limited = true;
    }
  }
  // Has to come before the loop below, which appends queues and would make the emptiness test
  // fail.
  if (Queues.empty() && DefaultQueueName.empty())
    DefaultQueueName = std::string(ctlconfig::kQueueHeavy);
  for (std::string_view name :
       {std::string_view("batch"), ctlconfig::kQueueHeavy, ctlconfig::kQueueMedium,
        ctlconfig::kQueueLight, ctlconfig::kQueueUITasks}) {
    if (present.contains(std::string(name))) continue;
    ctlconfig::QueueConfig q;
    q.Name = std::string(name);
    q.Unlimited = name == "batch";
    Queues.push_back(std::move(q));
  }
  // One memory limit on one standard queue switches the automatic limits off for all of them. A
  // limit on a queue with another name does not. The limits are computed from the RAM already
  // multiplied by AdvanceFactor.
  if (!priority_limited) {
    auto limits = ctlconfig::GetAutomaticRAMLimits(Resources.RAM.Int64());
    for (auto& q : Queues) {
      auto it = limits.find(q.Name);
      // Queues the limits do not name keep their own settings.
      if (it == limits.end()) continue;
      q.RAMSoftLimit = it->second.SoftLimit;
      q.RAMHardLimit = it->second.HardLimit;
    }
  }
  // Runs after the missing queues and the automatic limits are in place, so that it covers the
  // appended queues and finds those limits already set.
  for (auto& q : Queues) q.LoadDefaults(usable_cpus, default_ram_limit);
  if (PresignedURLExpireIn.count() == 0) PresignedURLExpireIn = std::chrono::hours(1);
}

kxerr::Error FSStorageConfig::Validate() const {
  std::vector<kxerr::Error> errs;
  for (size_t i = 0; i < Queues.size(); ++i) {
    const auto& q = Queues[i];
    // A nameless queue is identified by its position in hexadecimal, counted from 0: the eleventh
    // is "0xA".
    std::string name = q.Name.empty() ? fmt::format("0x{:X}", i) : q.Name;
    if (auto err = q.Validate()) errs.push_back(kxerr::Wrapf(err, "queue {}", name));
  }
  if (auto err = UseHardlinks.Validate()) errs.push_back(kxerr::Wrap(err, "useHardlinks"));
  if (AllowRemoteAccess) {
    if (ExternalURL.empty())
      errs.push_back(kxerr::New("externalURL is required when allowRemoteAccess is true"));
    auto u = kxnet::kxurl::ValidateNetworkURL(ExternalURL, {"http", "https"}, false);
    if (!u) errs.push_back(kxerr::Wrapf(u.error(), "externalURL {}", kxfmt::Quote(ExternalURL)));
  }
  return kxerr::JoinList(errs);
}

std::string FSStorageConfig::Path(const std::vector<std::string>& parts) const {
  std::string out;
  for (const auto& p : parts) out = kxfs::Join(out, p);
  // No parts, or only empty ones, give "" and skip the cleaning, so the result can stand for the
  // root itself.
  return out.empty() ? out : kxfs::Clean(out);
}

std::string FSStorageConfig::AbsPath(const std::vector<std::string>& parts) const {
  return kxfs::Clean(kxfs::Join(Root(), Path(parts)));
}

std::shared_ptr<kxafero::Fs> FSStorageConfig::FS() const {
  std::shared_ptr<kxafero::Fs> base = kxafero::NewOsFs();
  // The modifier wraps the file system before the root is applied, so the rooted view sits on top
  // of whatever it returns.
  if (FSModifier) base = FSModifier(base);
  return kxafero::NewBasePathFs(base, Root(), true);
}

std::shared_ptr<kxafero::Fs> FSStorageConfig::FSReadOnly() const {
  // The read-only layer lies beneath the modifier, which is handed a view that already refuses
  // writes.
  std::shared_ptr<kxafero::Fs> base = kxafero::NewReadOnlyFs(kxafero::NewOsFs());
  if (FSModifier) base = FSModifier(base);
  return kxafero::NewBasePathFs(base, Root(), true);
}

// ---- S3

bool S3ServiceConfig::IsEmpty() const {
  // For the optional fields presence is what counts: an explicit false in ForcePathStyle makes the
  // settings non-empty, while a header list that is present but empty does not.
  return Endpoint.empty() && PresignEndpoint.empty() && BucketName.empty() &&
         (!DoNotSignHeaders || DoNotSignHeaders->empty()) && Key.empty() && Secret.empty() &&
         !ForcePathStyle;
}

void S3ServiceConfig::LoadDefaults() {
  if (IsEmpty()) return;
  if (URLExpiration.count() == 0) URLExpiration = std::chrono::minutes(1);
  // The endpoint is rewritten before it is copied, so a defaulted presign endpoint equals it
  // exactly and Validate can skip checking the same URL twice.
  Endpoint = canonicalEndpoint(Endpoint);
  if (PresignEndpoint.empty()) PresignEndpoint = Endpoint;
  PresignEndpoint = canonicalEndpoint(PresignEndpoint);
  // Only an absent value is replaced; a configured false keeps virtual-host addressing even with
  // an endpoint set.
  if (!Endpoint.empty() && !ForcePathStyle) ForcePathStyle = true;
  // A service that refuses parts of the newest request format.
  if (Endpoint.find("storage.googleapis.com") != std::string::npos) {
    // Both settings are tested for presence, so an empty header list or an explicit false from the
    // configuration is kept.
    if (!DoNotSignHeaders) DoNotSignHeaders = std::vector<std::string>{"Accept-Encoding"};
    if (!DisableDataIntegrityChecks) DisableDataIntegrityChecks = true;
  }
}

kxerr::Error S3ServiceConfig::Validate() const {
  std::vector<kxerr::Error> errs;
  if (!Endpoint.empty()) errs.push_back(checkEndpoint(Endpoint, "endpoint"));
  if (!PresignEndpoint.empty() && PresignEndpoint != Endpoint) {
    errs.push_back(checkEndpoint(PresignEndpoint, "presignEndpoint"));
  }
  if (BucketName.empty()) errs.push_back(kxerr::New("empty S3 bucket name ('bucketName' option)"));
  for (const auto& f : LogModeFlags) {
    if (std::find(std::begin(kLogModeFlags), std::end(kLogModeFlags), f) ==
        std::end(kLogModeFlags)) {
      errs.push_back(kxerr::Newf("invalid S3 log mode: {}", f));
    }
  }
  // An empty key is allowed. A bare value is refused because a key must be given as a reference:
  // "env:S3_KEY" passes, "S3_KEY" alone does not.
  if (!Key.empty() && !hasReferencePrefix(Key)) {
    errs.push_back(kxerr::Newf(
        "S3 'key' option has unknown format. Use one of supported prefixes in value: {}",
        kKeyPrefixes));
  }
  if (!Secret.empty() && !hasReferencePrefix(Secret)) {
    errs.push_back(kxerr::Newf(
        "S3 'secret' option has unknown format. Use one of supported prefixes in value: {}",
        kKeyPrefixes));
  }
  return kxerr::JoinList(errs);
}

uint32_t S3ServiceConfig::LogMode() const {
  uint32_t out = 0;
  for (const auto& f : LogModeFlags) {
    auto it = std::find(std::begin(kLogModeFlags), std::end(kLogModeFlags), f);
    // The bit is the name's index in kLogModeFlags, so reordering that array changes the result.
    // "signing" is bit 0 and "request" bit 2, which together give 5; a repeated name changes
    // nothing.
    if (it != std::end(kLogModeFlags)) out |= 1u << (it - std::begin(kLogModeFlags));
  }
  return out;
}

std::string S3ServiceConfig::String() const {
  // An unset value prints as "" and a set one as "***", so a log shows whether a credential was
  // given without revealing it or its length.
  auto secret = [](const std::string& v) { return v.empty() ? std::string() : std::string("***"); };
  return fmt::format(
      "{{endpoint: {}, presignEndpoint: {}, region: {}, bucketName: {}, forcePathStyle: {}, "
      "urlexpiration: {}ns, "
      "key: {}, secret: {}}}",
      kxfmt::Quote(Endpoint), kxfmt::Quote(PresignEndpoint), kxfmt::Quote(Region),
      kxfmt::Quote(BucketName), ForcePathStyle ? (*ForcePathStyle ? "true" : "false") : "unset",
      URLExpiration.count(), kxfmt::Quote(secret(Key)), kxfmt::Quote(secret(Secret)));
}

bool S3StorageConfig::IsEmpty() const {
  // Compares with the values of a fresh object, so a checksum mode set to "etag" explicitly looks
  // the same as one left out.
  return Service.IsEmpty() && KeyPrefix.empty() && UploadKeyPrefix.empty() &&
         UploadChunkSize.Int64() == 0 && TransferPutSizeLimit.Int64() == 0 &&
         TransferMultipartMaxConcurrency == 0 && !CreateBucket &&
         ChecksumMode == S3ChecksumMode::ETag && KeyNameDelimiter.empty();
}

void S3StorageConfig::LoadDefaults() {
  if (IsEmpty()) return;
  // The service settings make their own emptiness test: with only a key prefix given, the
  // delimiter is filled in here but the service part stays untouched.
  Service.LoadDefaults();
  if (KeyNameDelimiter.empty()) KeyNameDelimiter = "/";
}

// ---- StorageConfig

void StorageConfig::LoadDefaults() {
  // The settings of the other type are left as they are, and an Empty type gets no defaults at
  // all.
  if (IsFS(Type)) FS.LoadDefaults();
  if (IsS3(Type)) S3.LoadDefaults();
}

// Stops at the first problem, because the type decides which settings are checked next. The part
// that does not match the type is not looked at.
kxerr::Error StorageConfig::Validate() const {
  if (Type == StorageType::Empty)
    return kxerr::New("storage type parameter is required (empty value)");
  if (ID.empty()) return kxerr::New("storage ID parameter is required (empty value)");
  if (IsFS(Type)) return FS.Validate();
  if (IsS3(Type)) return S3.Service.Validate();
  return {};
}

}  // namespace orvane::datactl::cfg
