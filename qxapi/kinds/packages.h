// The software package kinds: the requests to download a package from a
// registry (PackageGet, the older BinaryGet), to unpack an archive
// (PackageInstall) and to register software already on the machine
// (PackageUse); their results (PackageArchive, PackageInstalled,
// ExecutableInfo); and SoftwareInfo, the software description a template pack
// brings. The software package controller serves the requests; the command
// runner and the template controller read the results.
//
// Includes the JSON record coder: only code that codes kind records
// includes this header.
// Thread safety: every function runs on the thread that owns the
// transaction it is given and keeps no state; records are plain values that
// outlive the transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qxapi/kinds/results.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/json_record.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_read.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// Metadata keys of the package kinds. The descriptor is stored as the raw
// bytes, not as JSON.
inline constexpr std::string_view kExecutableMetaKey = "ctl/runner/software/executableMeta";
inline constexpr std::string_view kPackageDescriptorKey = "ctl/runner/package/descriptor";
inline constexpr std::string_view kPackageArchiveMetaKey = "ctl/runner/packages/packageArchive";
inline constexpr std::string_view kPackageInstallationKey = "ctl/runner/package/installation";
inline constexpr std::string_view kPackageNameKey = "ctl/runner/package/name";

// A byte list of a JSON record: Base64 text, null when absent.
using JSONBytes = std::optional<std::vector<uint8_t>>;

// Where a package came from.
struct PackageSourceInfo {
  std::string Registry;     // "registry": the registry's name
  std::string URL;          // "url"
  std::string PackageName;  // "packageName"

  bool IsEmpty() const { return Registry.empty() && URL.empty() && PackageName.empty(); }
  friend bool operator==(const PackageSourceInfo&, const PackageSourceInfo&) = default;
};

struct ExecutableInfoV1Data {
  std::string Path;         // "path", left out when empty
  std::string PackageName;  // "packageName"
  friend bool operator==(const ExecutableInfoV1Data&, const ExecutableInfoV1Data&) = default;
};

struct ExecutableInfoV1Meta {
  std::string Path;            // "path"
  std::string OriginRegistry;  // "originRegistry"
  friend bool operator==(const ExecutableInfoV1Meta&, const ExecutableInfoV1Meta&) = default;
};

struct PackageArchiveV1Data {
  JSONBytes Hash;  // "Hash": this key keeps its capital
  friend bool operator==(const PackageArchiveV1Data&, const PackageArchiveV1Data&) = default;
};

struct PackageArchiveV1Meta {
  std::string Path;          // "path"
  bool IsExternal = false;   // "isExternal"
  PackageSourceInfo Origin;  // "origin"
  JSONBytes Signature;       // "signature"
  friend bool operator==(const PackageArchiveV1Meta&, const PackageArchiveV1Meta&) = default;
};

struct InstalledPackageV1Data {
  JSONBytes Hash;  // "hash"
  friend bool operator==(const InstalledPackageV1Data&, const InstalledPackageV1Data&) = default;
};

struct InstalledPackageV1Meta {
  std::string Path;          // "path"
  bool IsExternal = false;   // "isExternal"
  PackageSourceInfo Origin;  // "origin"

  // Every field zero.
  bool IsEmpty() const { return Path.empty() && !IsExternal && Origin.IsEmpty(); }
  friend bool operator==(const InstalledPackageV1Meta&, const InstalledPackageV1Meta&) = default;
};

// The data of the value resource in the "settings" input of a PackageUse.
struct PackageUseV1Settings {
  JSONBytes Hash;            // "hash"
  std::string Path;          // "path"
  JSONBytes Descriptor;      // "descriptor"
  PackageSourceInfo Origin;  // "origin"
  friend bool operator==(const PackageUseV1Settings&, const PackageUseV1Settings&) = default;
};

// The data of a PackagePutAssetsToWD: the asset paths to copy.
struct PackagePutAssetsToWDV1Data {
  std::vector<std::string> Paths;  // "paths"
  friend bool operator==(const PackagePutAssetsToWDV1Data&, const PackagePutAssetsToWDV1Data&) = default;
};

struct PackageNameV1 {
  std::string Name;     // "name"
  std::string Version;  // "version"
  friend bool operator==(const PackageNameV1&, const PackageNameV1&) = default;
};

qxapi::JsonFieldList<PackageSourceInfo> JsonFields(const PackageSourceInfo*);
qxapi::JsonFieldList<ExecutableInfoV1Data> JsonFields(const ExecutableInfoV1Data*);
qxapi::JsonFieldList<ExecutableInfoV1Meta> JsonFields(const ExecutableInfoV1Meta*);
qxapi::JsonFieldList<PackageArchiveV1Data> JsonFields(const PackageArchiveV1Data*);
qxapi::JsonFieldList<PackageArchiveV1Meta> JsonFields(const PackageArchiveV1Meta*);
qxapi::JsonFieldList<InstalledPackageV1Data> JsonFields(const InstalledPackageV1Data*);
qxapi::JsonFieldList<InstalledPackageV1Meta> JsonFields(const InstalledPackageV1Meta*);
qxapi::JsonFieldList<PackageUseV1Settings> JsonFields(const PackageUseV1Settings*);
qxapi::JsonFieldList<PackagePutAssetsToWDV1Data> JsonFields(const PackagePutAssetsToWDV1Data*);
qxapi::JsonFieldList<PackageNameV1> JsonFields(const PackageNameV1*);

// The older one-step request for an executable.
struct BinaryGetV1 {
  qxapi::ResourceID id;
  std::string registry;
  std::string pkg;  // the package name as requested

  qxapi::ResourceID ID() const { return id; }
  const std::string& Registry() const { return registry; }
  const std::string& RawPackage() const { return pkg; }
  // The name with every "${os}" and "${arch}" replaced, in one pass.
  std::string Package(std::string_view osName, std::string_view archName) const;
  qxapi::FieldID RegistryFieldID() const { return id.FieldID("registry"); }
  qxapi::FieldID PackageFieldID() const { return id.FieldID("package"); }
  qxapi::FieldID ExecutableFieldID() const { return id.FieldID("executable"); }
};

struct ExecutableInfoV1 {
  qxapi::ResourceID id;
  ExecutableInfoV1Data data;
  ExecutableInfoV1Meta meta;

  qxapi::ResourceID ID() const { return id; }
  // The metadata path when set, else the data path.
  const std::string& Path() const { return meta.Path.empty() ? data.Path : meta.Path; }
  const std::string& PackageName() const { return data.PackageName; }
  const std::string& OriginRegistry() const { return meta.OriginRegistry; }
};

struct PackageGetV1 {
  qxapi::ResourceID id;
  std::string registry;
  std::string package_name;
  std::string descriptor;

  qxapi::ResourceID ID() const { return id; }
  const std::string& Registry() const { return registry; }
  const std::string& Descriptor() const { return descriptor; }
  const std::string& RawPackage() const { return package_name; }
  // The name with every "{os}" and "{arch}" replaced, in one pass. Unlike
  // BinaryGetV1, a "${os}" keeps its dollar sign.
  std::string Package(std::string_view osName, std::string_view archName) const;
  qxapi::FieldID RegistryFieldID() const { return id.FieldID("registry"); }
  qxapi::FieldID PackageNameFieldID() const { return id.FieldID("packageName"); }
  qxapi::FieldID ArchiveFieldID() const { return id.FieldID("archive"); }
};

struct PackageArchiveV1 {
  qxapi::ResourceID id;
  PackageArchiveV1Data data;
  PackageArchiveV1Meta meta;
  std::string descriptor;

  qxapi::ResourceID ID() const { return id; }
  const std::string& Descriptor() const { return descriptor; }
  // An external archive's path as stored; else the path under packagesRoot.
  std::string Path(std::string_view packagesRoot) const;
};

struct PackageInstallV1 {
  qxapi::ResourceID id;
  PackageArchiveV1 pkg;  // the archive of input "archive"

  qxapi::ResourceID ID() const { return id; }
  qxapi::FieldID ArchiveFieldID() const { return id.FieldID("archive"); }
  qxapi::FieldID PackageFieldID() const { return id.FieldID("package"); }
};

struct InstalledPackageV1 {
  qxapi::ResourceID id;
  InstalledPackageV1Data data;
  InstalledPackageV1Meta meta;
  std::string package_desc;

  qxapi::ResourceID ID() const { return id; }
  // An external package's path as stored; else the path under packagesRoot.
  std::string Path(std::string_view packagesRoot) const;
  const InstalledPackageV1Meta& Meta() const { return meta; }
  qxapi::FieldID ArchiveFieldID() const { return id.FieldID("archive"); }
  // No id, no hash and empty metadata; the descriptor is not looked at.
  bool IsEmpty() const { return id.IsEmpty() && !data.Hash && meta.IsEmpty(); }
};

// A request to copy a package's assets into a working directory.
struct PackagePutAssetsToWDV1 {
  qxapi::ResourceID id;
  WorkdirV1 wd;            // of input "workdirIn"
  InstalledPackageV1 pkg;  // of input "package"
  PackagePutAssetsToWDV1Data data;

  qxapi::ResourceID ID() const { return id; }
  const PackagePutAssetsToWDV1Data& Data() const { return data; }
  qxapi::FieldID WorkdirOutFieldID() const { return id.FieldID("workdirOut"); }
};

struct PackageUseV1 {
  qxapi::ResourceID id;
  PackageUseV1Settings settings;

  qxapi::FieldID SoftwareFieldID() const { return id.FieldID("package"); }
};

struct SoftwareInfoV1 {
  qxapi::ResourceID id;
  std::string descriptor;  // the resource's data: YAML, carried unread
  PackageNameV1 pkg_name;
  bool has_attached_blob = false;

  qxapi::ResourceID ID() const { return id; }
  const std::string& Descriptor() const { return descriptor; }
  const PackageNameV1& PkgName() const { return pkg_name; }
  bool HasAttachedBlob() const { return has_attached_blob; }
  qxapi::FieldID SoftwareBlobFieldID() const { return id.FieldID("softwareBlob"); }
};

// The creators queue the resource and its metadata and return the record
// with the persistent id. Every error is wrapped "failed to create %q" (the
// kind's type). What was queued before a failure stays in tx.

// Both paths empty: "local executable path must not be empty", nothing
// queued.
kx::Result<ExecutableInfoV1> CreateExecutableInfoV1(qxapi::ITx& tx, const ExecutableInfoV1Data& data,
                                                    const ExecutableInfoV1Meta& meta);
// An empty descriptor stores no descriptor key.
kx::Result<PackageArchiveV1> CreatePackageArchiveV1(qxapi::ITx& tx, const PackageArchiveV1Data& data,
                                                    const PackageArchiveV1Meta& meta, std::string descriptor);
// An empty descriptor: "empty package descriptor", nothing queued. The
// field "archive" is left to the software package controller.
kx::Result<InstalledPackageV1> CreateInstalledPackageV1(qxapi::ITx& tx, const InstalledPackageV1Data& data,
                                                        const InstalledPackageV1Meta& meta,
                                                        std::string descriptor);
// swYaml as the resource's data, unchanged; with blob, an input
// "softwareBlob" set to it. The inputs are locked either way.
kx::Result<SoftwareInfoV1> CreateSoftwareInfoV1(qxapi::ITx& tx, std::string swYaml, const PackageNameV1& pkgName,
                                                const std::optional<qxapi::Reference>& blob);

// The readers use r when given (structural kinds: when its fields are
// loaded) and return the record with the view they used. Unless said
// otherwise, errors are wrapped "failed to get %q" (the kind's type).

// Unset "registry" and "package" give empty texts. No type check.
kx::Result<RecordView<BinaryGetV1, qxapi::StructuralResource>> GetBinaryGetV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& r);
// Also the descriptor, when the key exists. No type check.
kx::Result<RecordView<PackageGetV1, qxapi::StructuralResource>> GetPackageGetV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& r);
// Without r: the type is checked and a bad one fails. With r: its type and
// data are looked at without failing (a foreign type gives no hash), and the
// metadata of rID decides. The archive metadata is required, the descriptor
// not.
kx::Result<RecordView<PackageArchiveV1, qxapi::ValueResource>> GetPackageArchiveV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::ValueResource>& r);
// The archive of the optional input "archive", through GetPackageArchiveV1.
kx::Result<RecordView<PackageInstallV1, qxapi::StructuralResource>> GetPackageInstallV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& r);
// As GetPackageArchiveV1 (r read without fields when not given), with the
// installation metadata and the descriptor both required.
kx::Result<RecordView<InstalledPackageV1, qxapi::ResourceInfo>> GetInstalledPackageV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::ResourceInfo>& r);
// The own data (the type checked exactly), the required "package" through
// GetInstalledPackageV1 and the required "workdirIn" through GetWorkdirV1.
kx::Result<RecordView<PackagePutAssetsToWDV1, qxapi::StructuralResource>> GetPackagePutAssetsToWDV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& r);
// The optional "settings", a value resource of any type decoded as
// PackageUseV1Settings.
kx::Result<RecordView<PackageUseV1, qxapi::StructuralResource>> GetPackageUseV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& r);
// Any value resource whose data decodes; no type check and no wrapping.
kx::Result<RecordView<ExecutableInfoV1, qxapi::ValueResource>> GetExecutableInfoV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::ValueResource>& r);
// No type check and no wrapping; a missing name leaves it empty.
kx::Result<RecordView<SoftwareInfoV1, qxapi::StructuralResource>> GetSoftwareInfoV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& r);

}  // namespace orvane::kinds
