// The catalogue of resource kinds that the controllers, the in-server
// controllers and the workflow templates share: one type (name and version)
// per fixed kind, the field schemas of the kinds with a fixed field set, and
// the naming rule of the kinds that exist once per storage or per runner.
//
// Thread safety: every value here is built during static initialisation and
// only read afterwards; read them from functions, not from other static
// initialisers. The naming functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/schema.h"

namespace orvane::kinds {

// Well-known types, copied from the wire's built-in types so that they always
// equal what the server knows: BinaryV1Type, JsonV1Type, ResourceErrorV1Type,
// ErrorTraceV1Type, StdMapV1Type.
extern const qxapi::ResourceType BinaryV1Type;                    // "binary" "1"
extern const qxapi::ResourceType JsonV1Type;                      // "json/object" "1"
extern const qxapi::ResourceType ResourceErrorV1Type;             // "json/resourceError" "1"
extern const qxapi::ResourceType ErrorTraceV1Type;                // "json/errorTrace" "1"
extern const qxapi::ResourceType StdMapV1Type;                    // "std/map" "1"
extern const qxapi::ResourceType StdEphemeralMapV1Type;           // "EphStdMap" "1"
extern const qxapi::ResourceType BlobMapV1Type;                   // "BlobMap" "1"
extern const qxapi::ResourceType BinaryMapV1Type;                 // "BinaryMap" "1"
extern const qxapi::ResourceType ContentMapV1Type;                // "ContentMap" "1"
extern const qxapi::ResourceType UInt64WithDataV1Type;            // "Uint64WithDataBigEndian" "1"
extern const qxapi::ResourceType BlobV1Type;                      // "Blob" "1"
extern const qxapi::ResourceType BlobDownloadV2Type;              // "BlobDownload" "2"
extern const qxapi::ResourceType BlobImportExternalV1Type;        // "BlobImportExternal" "1"
extern const qxapi::ResourceType BlobImportInternalV1Type;        // "BlobImportInternal" "1"
extern const qxapi::ResourceType StorageBlobConvertV1Type;        // "StorageBlobConvert" "1"
extern const qxapi::ResourceType BlobUploadV1Type;                // "BlobUpload" "1"
extern const qxapi::ResourceType FileV1Type;                      // "File" "1"
extern const qxapi::ResourceType LsProviderV1Type;                // "LSProvider" "1"
extern const qxapi::ResourceType CreateStreamV2Type;              // "CreateStream" "2"
extern const qxapi::ResourceType StreamManagerV1Type;             // "StreamManager" "1"
extern const qxapi::ResourceType StreamManagerV2Type;             // "StreamManager" "2"
extern const qxapi::ResourceType WorkdirV1Type;                   // "WorkingDirectory" "1"
extern const qxapi::ResourceType WorkdirCreateV1Type;             // "WorkdirCreate" "1"
extern const qxapi::ResourceType WorkdirCreateV2Type;             // "WorkdirCreate" "2"
extern const qxapi::ResourceType WorkdirFillV1Type;               // "WorkdirFill" "1"
extern const qxapi::ResourceType WorkdirFillRulesV1Type;          // "WorkdirFill/rules" "1"
extern const qxapi::ResourceType WorkdirSaveV1Type;               // "WorkdirSave" "1"
extern const qxapi::ResourceType WorkdirSaveRulesV1Type;          // "WorkdirSave/rules" "1"
extern const qxapi::ResourceType WorkdirLocalV1Type;              // "WorkingDirectory/local" "1"
extern const qxapi::ResourceType WorkdirFillLocalV1Type;          // "WorkdirFill/local" "1"
extern const qxapi::ResourceType WorkdirPathLocalV1Type;          // "WorkdirPath/local" "1"
extern const qxapi::ResourceType QuotaV1Type;                     // "Quota" "1"
extern const qxapi::ResourceType QuotaLocalV1Type;                // "Quota/local" "1"
extern const qxapi::ResourceType QuotaAllocationLocalV1Type;      // "QuotaAllocation/local" "1"
extern const qxapi::ResourceType QuotaRequestLocalV1Type;         // "QuotaRequest/local" "1"
extern const qxapi::ResourceType RunCommandCmdV1Type;             // "RunCommandCmd" "1"
extern const qxapi::ResourceType RunCommandArgsV1Type;            // "RunCommandArgs" "1"
extern const qxapi::ResourceType RunCommandOptionsV1Type;         // "run-command/options" "1"
extern const qxapi::ResourceType RunCommandRefsV1Type;            // "RunCommandRefs" "1"
extern const qxapi::ResourceType BinaryGetV1Type;                 // "BinaryGet" "1"
extern const qxapi::ResourceType ExecutableInfoV1Type;            // "ExecutableInfo" "1"
extern const qxapi::ResourceType PackageArchiveV1Type;            // "PackageArchive" "1"
extern const qxapi::ResourceType PackageGetV1Type;                // "PackageGet" "1"
extern const qxapi::ResourceType PackageInstallV1Type;            // "PackageInstall" "1"
extern const qxapi::ResourceType InstalledPackageV1Type;          // "PackageInstalled" "1"
extern const qxapi::ResourceType PackagePutAssetsToWDV1Type;      // "PackagePutAssetsToWD" "1"
extern const qxapi::ResourceType PackageUseV1Type;                // "PackageUse" "1"
extern const qxapi::ResourceType SoftwareInfoV1Type;              // "SoftwareInfo" "1"
extern const qxapi::ResourceType VirlaTemplateGetV1Type;          // "VirlaTemplateGet" "1"
extern const qxapi::ResourceType VirlaTemplatePackV1Type;         // "VirlaTemplatePack" "1"
extern const qxapi::ResourceType VirlaTemplatePackConvertV1Type;  // "VirlaTemplatePackConvert" "1"
extern const qxapi::ResourceType VirlaTemplatePackGetV1Type;      // "VirlaTemplatePackGet" "1"
extern const qxapi::ResourceType VirlaTemplateV1Type;             // "VirlaTemplate" "1"
extern const qxapi::ResourceType VirlaLibV1Type;                  // "VirlaLib" "1"
extern const qxapi::ResourceType VirlaTemplateOverrideV1Type;     // "VirlaTemplateOverride" "1"
extern const qxapi::ResourceType RenderTemplateV1Type;            // "RenderTemplate" "1"
extern const qxapi::ResourceType EphRenderTemplateV1Type;         // "EphRenderTemplate" "1"
extern const qxapi::ResourceType BContextV1Type;                  // "BContext" "1"
extern const qxapi::ResourceType BContextEndV1Type;               // "BContextEnd" "1"
extern const qxapi::ResourceType BObjectSpecV1Type;               // "BObjectSpec" "1"
extern const qxapi::ResourceType BResolveSingleV1Type;            // "BResolveSingle" "1"
extern const qxapi::ResourceType BResolveSingleNoResultV1Type;    // "BResolveSingleNoResult" "1"
extern const qxapi::ResourceType BResolveChoiceV1Type;            // "BResolveChoice" "1"
extern const qxapi::ResourceType
    PColumnDataJSONPartitionedV1Type;  // "PColumnData/JsonPartitioned" "1"
extern const qxapi::ResourceType
    PColumnDataBinaryPartitionedV1Type;                    // "PColumnData/BinaryPartitioned" "1"
extern const qxapi::ResourceType PColumnDataDirectV1Type;  // "PColumnData/Direct" "1"
extern const qxapi::ResourceType PColumnDataJSONV1Type;    // "PColumnData/Json" "1"
extern const qxapi::ResourceType ForLoopV1Type;            // "ForLoop" "1"

extern const qxapi::ResourceSchema* const BinaryGetV1Schema;
extern const qxapi::ResourceSchema* const BlobDownloadV2Schema;
extern const qxapi::ResourceSchema* const BlobImportExternalV1Schema;
extern const qxapi::ResourceSchema* const BlobImportInternalV1Schema;
extern const qxapi::ResourceSchema* const StorageBlobConvertV1Schema;
extern const qxapi::ResourceSchema* const BlobUploadV1Schema;
extern const qxapi::ResourceSchema* const BResolveSingleV1Schema;
extern const qxapi::ResourceSchema* const BResolveChoiceV1Schema;
extern const qxapi::ResourceSchema* const CreateStreamV2Schema;
extern const qxapi::ResourceSchema* const FileV1Schema;
extern const qxapi::ResourceSchema* const PackageGetV1Schema;
extern const qxapi::ResourceSchema* const PackageInstallV1Schema;
extern const qxapi::ResourceSchema* const InstalledPackageV1Schema;
extern const qxapi::ResourceSchema* const PackagePutAssetsToWDV1Schema;
extern const qxapi::ResourceSchema* const PackageUseV1Schema;
extern const qxapi::ResourceSchema* const QuotaRequestLocalV1Schema;
extern const qxapi::ResourceSchema* const StreamManagerV1Schema;
extern const qxapi::ResourceSchema* const StreamManagerV2Schema;
extern const qxapi::ResourceSchema* const VirlaTemplateGetV1Schema;
extern const qxapi::ResourceSchema* const VirlaTemplatePackConvertV1Schema;
extern const qxapi::ResourceSchema* const VirlaTemplatePackGetV1Schema;
extern const qxapi::ResourceSchema* const VirlaTemplateOverrideV1Schema;
extern const qxapi::ResourceSchema* const WorkdirV1Schema;
extern const qxapi::ResourceSchema* const WorkdirCreateV1Schema;
extern const qxapi::ResourceSchema* const WorkdirCreateV2Schema;
extern const qxapi::ResourceSchema* const WorkdirFillV1Schema;
extern const qxapi::ResourceSchema* const WorkdirFillLocalV1Schema;
extern const qxapi::ResourceSchema* const WorkdirLocalV1Schema;
extern const qxapi::ResourceSchema* const WorkdirSaveV1Schema;
extern const qxapi::ResourceSchema* const BlobV1Schema;

// The base names of the kinds that carry a storage or runner identifier in
// their type name: "<base>/<identifier>".
inline constexpr std::string_view kStorageBlobBase = "Blob";
inline constexpr std::string_view kStorageBlobUploadBase = "BlobUpload";
inline constexpr std::string_view kBlobIndexBase = "BlobIndex";
inline constexpr std::string_view kBlobImportExternalBase = "BlobImportExternal";
inline constexpr std::string_view kBlobMaterializeBase = "BlobMaterialize";
inline constexpr std::string_view kBlobCopyBase = "BlobCopy";
inline constexpr std::string_view kLsStorageBase = "LS";
inline constexpr std::string_view kStreamWorkdirBase = "StreamWorkdir";
inline constexpr std::string_view kStorageWorkdirBase = "WorkingDirectory";
inline constexpr std::string_view kWorkdirCreateStorageBase = "WorkdirCreate";
inline constexpr std::string_view kWorkdirFillStorageBase = "WorkdirFill";
inline constexpr std::string_view kWorkdirSaveStorageBase = "WorkdirSave";
inline constexpr std::string_view kStorageSpaceRequestBase = "StorageSpaceRequest";
inline constexpr std::string_view kStorageSpaceAllocationBase = "StorageSpaceAllocation";
inline constexpr std::string_view kComputeRequestBase = "ComputeRequest";
inline constexpr std::string_view kComputeAllocationBase = "ComputeAllocation";
inline constexpr std::string_view kRunCommandRunnerBase = "RunCommand";
inline constexpr std::string_view kRunEnvBase = "RunEnv";
inline constexpr std::string_view kSaveRunEnvBase = "SaveRunEnv";

// "<base>/<id>". The identifier goes in unchanged: no escaping, no check for
// a slash, and an empty one leaves the name ending in the slash.
std::string PerIDTypeName(std::string_view base, std::string_view id);
// The same name with its version.
qxapi::ResourceType PerIDType(std::string_view base, std::string_view id, std::string_view version);
// The identifier of a per-storage or per-runner type name: everything after
// "<base>/"; nullopt when the name does not begin with that prefix.
std::optional<std::string> IDFromTypeName(std::string_view typeName, std::string_view base);

// "BlobCopy/<source>To<destination>".
std::string BlobCopyTypeName(std::string_view sourceStorageID,
                             std::string_view destinationStorageID);
// The destination of a BlobCopy type name made for sourceStorageID: what
// follows "BlobCopy/", the source and "To"; nullopt for a name not made so.
std::optional<std::string> BlobCopyDestination(std::string_view typeName,
                                               std::string_view sourceStorageID);

}  // namespace orvane::kinds
