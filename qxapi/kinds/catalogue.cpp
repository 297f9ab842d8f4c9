/*
 * Defines the shared resource type and field schema constants, and builds and takes apart type
 * names that carry an identifier. The constants are filled in from top to bottom during static
 * initialisation: first the types, then the schemas, which read those types and are stored in one
 * deque inside fixedSchema. The naming functions touch none of that state. PerIDTypeName is the
 * single place that joins a base and an identifier, and IDFromTypeName is its inverse; the
 * BlobCopy pair adds a source and destination layer on top of them.
 */
#include "qxapi/kinds/catalogue.h"

#include <deque>
#include <initializer_list>

#include "qxapi/qxapiproto/types.h"

namespace orvane::kinds {
namespace {

// Takes a reference so that the address can be passed on whether the wire accessor returns a
// reference or a temporary. The result is a value of its own, so the constant does not depend on
// the wire object afterwards.
qxapi::ResourceType fromWire(const ::Velmorin::QX::Base::ResourceType& t) {
  return qxapi::ResourceTypeFromAPI(&t);
}

// The schemas live as long as the process; a deque keeps their addresses
// stable while later ones are added.
const qxapi::ResourceSchema* fixedSchema(const qxapi::ResourceType& type,
                                         std::initializer_list<qxapi::FieldSchema> fields) {
  // Being local to the function, the deque is constructed on the first call, before the first
  // schema needs it. The push_back below takes no lock; that holds because the calls all come from
  // this file's static initialisers, which run one after another. A call from a running thread
  // would need its own synchronisation.
  static std::deque<qxapi::ResourceSchema> schemas;
  schemas.push_back(qxapi::NewResourceSchema(type, std::vector<qxapi::FieldSchema>(fields)));
  // The address of the element just added is what the schema constant keeps for good. push_back on
  // a deque leaves references to existing elements valid, whereas a vector could move them when it
  // grows and leave earlier constants dangling.
  return &schemas.back();
}

}  // namespace

// Definitions in one file are initialised in the order they appear, so the types must stay above
// the schemas: a schema moved above its type would copy strings that are not constructed yet. The
// extern declarations in the header give these constants external linkage, which a namespace-scope
// const would otherwise lack.
const qxapi::ResourceType BinaryV1Type = fromWire(qxapiproto::BinaryV1());
const qxapi::ResourceType JsonV1Type = fromWire(qxapiproto::JsonV1());
const qxapi::ResourceType ResourceErrorV1Type = fromWire(qxapiproto::ResourceErrorV1());
const qxapi::ResourceType ErrorTraceV1Type = fromWire(qxapiproto::ErrorTraceV1());
const qxapi::ResourceType StdMapV1Type = fromWire(qxapiproto::MapV1());
// From here on the name and version are literals. The string, not the constant's identifier, is
// what makes the type, so changing a literal creates a different kind even though the code still
// compiles.
const qxapi::ResourceType StdEphemeralMapV1Type{"EphStdMap", "1"};
const qxapi::ResourceType BlobMapV1Type{"BlobMap", "1"};
const qxapi::ResourceType BinaryMapV1Type{"BinaryMap", "1"};
const qxapi::ResourceType ContentMapV1Type{"ContentMap", "1"};
// The literal spells "Uint64" where the constant has UInt64; the two spellings are independent and
// the literal is the one that counts.
const qxapi::ResourceType UInt64WithDataV1Type{"Uint64WithDataBigEndian", "1"};
const qxapi::ResourceType BlobV1Type{"Blob", "1"};
const qxapi::ResourceType BlobDownloadV2Type{"BlobDownload", "2"};
const qxapi::ResourceType BlobImportExternalV1Type{"BlobImportExternal", "1"};
const qxapi::ResourceType BlobImportInternalV1Type{"BlobImportInternal", "1"};
const qxapi::ResourceType StorageBlobConvertV1Type{"StorageBlobConvert", "1"};
const qxapi::ResourceType BlobUploadV1Type{"BlobUpload", "1"};
const qxapi::ResourceType FileV1Type{"File", "1"};
const qxapi::ResourceType LsProviderV1Type{"LSProvider", "1"};
const qxapi::ResourceType CreateStreamV2Type{"CreateStream", "2"};
const qxapi::ResourceType StreamManagerV1Type{"StreamManager", "1"};
// Shares its name with the type above and differs in version alone, so code that tells the two
// apart has to compare the whole type and not just the name.
const qxapi::ResourceType StreamManagerV2Type{"StreamManager", "2"};
const qxapi::ResourceType WorkdirV1Type{"WorkingDirectory", "1"};
const qxapi::ResourceType WorkdirCreateV1Type{"WorkdirCreate", "1"};
const qxapi::ResourceType WorkdirCreateV2Type{"WorkdirCreate", "2"};
const qxapi::ResourceType WorkdirFillV1Type{"WorkdirFill", "1"};
// IDFromTypeName with base "WorkdirFill" reads this fixed name as the identifier "rules", just as
// it reads the "/local" names as "local". Code that handles both fixed and per-storage kinds has
// to compare with the fixed types before it parses.
const qxapi::ResourceType WorkdirFillRulesV1Type{"WorkdirFill/rules", "1"};
const qxapi::ResourceType WorkdirSaveV1Type{"WorkdirSave", "1"};
const qxapi::ResourceType WorkdirSaveRulesV1Type{"WorkdirSave/rules", "1"};
const qxapi::ResourceType WorkdirLocalV1Type{"WorkingDirectory/local", "1"};
const qxapi::ResourceType WorkdirFillLocalV1Type{"WorkdirFill/local", "1"};
const qxapi::ResourceType WorkdirPathLocalV1Type{"WorkdirPath/local", "1"};
const qxapi::ResourceType QuotaV1Type{"Quota", "1"};
const qxapi::ResourceType QuotaLocalV1Type{"Quota/local", "1"};
const qxapi::ResourceType QuotaAllocationLocalV1Type{"QuotaAllocation/local", "1"};
const qxapi::ResourceType QuotaRequestLocalV1Type{"QuotaRequest/local", "1"};
const qxapi::ResourceType RunCommandCmdV1Type{"RunCommandCmd", "1"};
const qxapi::ResourceType RunCommandArgsV1Type{"RunCommandArgs", "1"};
// The one literal here written in lower case with a hyphen; it does not follow the pattern of its
// neighbours, so it cannot be derived from them.
const qxapi::ResourceType RunCommandOptionsV1Type{"run-command/options", "1"};
const qxapi::ResourceType RunCommandRefsV1Type{"RunCommandRefs", "1"};
const qxapi::ResourceType BinaryGetV1Type{"BinaryGet", "1"};
const qxapi::ResourceType ExecutableInfoV1Type{"ExecutableInfo", "1"};
const qxapi::ResourceType PackageArchiveV1Type{"PackageArchive", "1"};
const qxapi::ResourceType PackageGetV1Type{"PackageGet", "1"};
const qxapi::ResourceType PackageInstallV1Type{"PackageInstall", "1"};
// Constant and literal put the words in opposite order: InstalledPackage here, "PackageInstalled"
// in the type name.
const qxapi::ResourceType InstalledPackageV1Type{"PackageInstalled", "1"};
const qxapi::ResourceType PackagePutAssetsToWDV1Type{"PackagePutAssetsToWD", "1"};
const qxapi::ResourceType PackageUseV1Type{"PackageUse", "1"};
const qxapi::ResourceType SoftwareInfoV1Type{"SoftwareInfo", "1"};
const qxapi::ResourceType VirlaTemplateGetV1Type{"VirlaTemplateGet", "1"};
const qxapi::ResourceType VirlaTemplatePackV1Type{"VirlaTemplatePack", "1"};
const qxapi::ResourceType VirlaTemplatePackConvertV1Type{"VirlaTemplatePackConvert", "1"};
const qxapi::ResourceType VirlaTemplatePackGetV1Type{"VirlaTemplatePackGet", "1"};
const qxapi::ResourceType VirlaTemplateV1Type{"VirlaTemplate", "1"};
const qxapi::ResourceType VirlaLibV1Type{"VirlaLib", "1"};
const qxapi::ResourceType VirlaTemplateOverrideV1Type{"VirlaTemplateOverride", "1"};
const qxapi::ResourceType RenderTemplateV1Type{"RenderTemplate", "1"};
const qxapi::ResourceType EphRenderTemplateV1Type{"EphRenderTemplate", "1"};
const qxapi::ResourceType BContextV1Type{"BContext", "1"};
const qxapi::ResourceType BContextEndV1Type{"BContextEnd", "1"};
const qxapi::ResourceType BObjectSpecV1Type{"BObjectSpec", "1"};
const qxapi::ResourceType BResolveSingleV1Type{"BResolveSingle", "1"};
const qxapi::ResourceType BResolveSingleNoResultV1Type{"BResolveSingleNoResult", "1"};
const qxapi::ResourceType BResolveChoiceV1Type{"BResolveChoice", "1"};
// The part after the slash is a fixed variant of the data layout and not a storage or runner
// identifier. The literals write "Json" where the constants write JSON.
const qxapi::ResourceType PColumnDataJSONPartitionedV1Type{"PColumnData/JsonPartitioned", "1"};
const qxapi::ResourceType PColumnDataBinaryPartitionedV1Type{"PColumnData/BinaryPartitioned", "1"};
const qxapi::ResourceType PColumnDataDirectV1Type{"PColumnData/Direct", "1"};
const qxapi::ResourceType PColumnDataJSONV1Type{"PColumnData/Json", "1"};
const qxapi::ResourceType ForLoopV1Type{"ForLoop", "1"};

// Until its initialiser has run, a schema constant is a null pointer, since static storage starts
// zeroed. That is why another file's static initialiser cannot rely on it. Each row gives a field
// name and its field type, and the names are matched as plain strings by whoever uses the schema.
const qxapi::ResourceSchema* const BinaryGetV1Schema =
    fixedSchema(BinaryGetV1Type, {{"package", qxapi::FieldTypeInput},
                                  {"registry", qxapi::FieldTypeInput},
                                  {"executable", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const BlobDownloadV2Schema =
    fixedSchema(BlobDownloadV2Type,
                {{"blob", qxapi::FieldTypeInput}, {"downloadable", qxapi::FieldTypeOutput}});
// Both fields are outputs and there is no input. The internal import and the upload declare the
// same pair, but each gets a schema of its own because a schema is built from one type.
const qxapi::ResourceSchema* const BlobImportExternalV1Schema =
    fixedSchema(BlobImportExternalV1Type,
                {{"handle", qxapi::FieldTypeOutput}, {"blob", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const BlobImportInternalV1Schema =
    fixedSchema(BlobImportInternalV1Type,
                {{"handle", qxapi::FieldTypeOutput}, {"blob", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const StorageBlobConvertV1Schema =
    fixedSchema(StorageBlobConvertV1Type,
                {{"incarnation", qxapi::FieldTypeInput}, {"blob", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const BlobUploadV1Schema = fixedSchema(
    BlobUploadV1Type, {{"handle", qxapi::FieldTypeOutput}, {"blob", qxapi::FieldTypeOutput}});
// Differs from the choice variant below by the extra "address" output, so code shared by the two
// cannot count on that field.
const qxapi::ResourceSchema* const BResolveSingleV1Schema =
    fixedSchema(BResolveSingleV1Type, {{"ctx", qxapi::FieldTypeInput},
                                       {"data", qxapi::FieldTypeOutput},
                                       {"spec", qxapi::FieldTypeOutput},
                                       {"address", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const BResolveChoiceV1Schema =
    fixedSchema(BResolveChoiceV1Type, {{"ctx", qxapi::FieldTypeInput},
                                       {"data", qxapi::FieldTypeOutput},
                                       {"spec", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const CreateStreamV2Schema =
    fixedSchema(CreateStreamV2Type, {{"workdir", qxapi::FieldTypeInput},
                                     {"filePath", qxapi::FieldTypeInput},
                                     {"stream", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const FileV1Schema = fixedSchema(
    FileV1Type, {{"extension", qxapi::FieldTypeInput}, {"blob", qxapi::FieldTypeInput}});
const qxapi::ResourceSchema* const PackageGetV1Schema =
    fixedSchema(PackageGetV1Type, {{"packageName", qxapi::FieldTypeInput},
                                   {"registry", qxapi::FieldTypeInput},
                                   {"archive", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const PackageInstallV1Schema =
    fixedSchema(PackageInstallV1Type,
                {{"archive", qxapi::FieldTypeInput}, {"package", qxapi::FieldTypeOutput}});
// The sole field is one-time writable, neither input nor output, unlike the "archive" input that
// PackageInstall declares under the same name.
const qxapi::ResourceSchema* const InstalledPackageV1Schema =
    fixedSchema(InstalledPackageV1Type, {{"archive", qxapi::FieldTypeOneTimeWritable}});
const qxapi::ResourceSchema* const PackagePutAssetsToWDV1Schema =
    fixedSchema(PackagePutAssetsToWDV1Type, {{"package", qxapi::FieldTypeInput},
                                             {"workdirIn", qxapi::FieldTypeInput},
                                             {"workdirOut", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const PackageUseV1Schema = fixedSchema(
    PackageUseV1Type, {{"settings", qxapi::FieldTypeInput}, {"package", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const QuotaRequestLocalV1Schema =
    fixedSchema(QuotaRequestLocalV1Type, {{"quota", qxapi::FieldTypeInput},
                                          {"trigger", qxapi::FieldTypeInput},
                                          {"allocation", qxapi::FieldTypeOutput}});
// "stream" is a dynamic field here and in version 2, while CreateStream declares a field of the
// same name as an output. The two StreamManager versions list identical fields and need separate
// schemas only for their types.
const qxapi::ResourceSchema* const StreamManagerV1Schema =
    fixedSchema(StreamManagerV1Type,
                {{"downloadable", qxapi::FieldTypeInput}, {"stream", qxapi::FieldTypeDynamic}});
const qxapi::ResourceSchema* const StreamManagerV2Schema =
    fixedSchema(StreamManagerV2Type,
                {{"downloadable", qxapi::FieldTypeInput}, {"stream", qxapi::FieldTypeDynamic}});
const qxapi::ResourceSchema* const VirlaTemplateGetV1Schema =
    fixedSchema(VirlaTemplateGetV1Type, {{"registry", qxapi::FieldTypeInput},
                                         {"templateURI", qxapi::FieldTypeInput},
                                         {"template", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const VirlaTemplatePackConvertV1Schema =
    fixedSchema(VirlaTemplatePackConvertV1Type,
                {{"templatePack", qxapi::FieldTypeInput}, {"template", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const VirlaTemplatePackGetV1Schema =
    fixedSchema(VirlaTemplatePackGetV1Type, {{"registry", qxapi::FieldTypeInput},
                                             {"templateURI", qxapi::FieldTypeInput},
                                             {"templatePack", qxapi::FieldTypeOutput}});
// The single use of the service field type in this catalogue.
const qxapi::ResourceSchema* const VirlaTemplateOverrideV1Schema =
    fixedSchema(VirlaTemplateOverrideV1Type, {{"tpl", qxapi::FieldTypeService}});
const qxapi::ResourceSchema* const WorkdirV1Schema =
    fixedSchema(WorkdirV1Type, {{"storage", qxapi::FieldTypeInput},
                                {"resourcesToHold", qxapi::FieldTypeOneTimeWritable},
                                {"systemResourcesToHold", qxapi::FieldTypeOneTimeWritable}});
const qxapi::ResourceSchema* const WorkdirCreateV1Schema =
    fixedSchema(WorkdirCreateV1Type, {{"workdir", qxapi::FieldTypeOutput}});
// Version 2 adds the "allocation" input; version 1 has no inputs at all. A caller moving from one
// to the other has one more field to set.
const qxapi::ResourceSchema* const WorkdirCreateV2Schema =
    fixedSchema(WorkdirCreateV2Type,
                {{"allocation", qxapi::FieldTypeInput}, {"workdir", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const WorkdirFillV1Schema =
    fixedSchema(WorkdirFillV1Type, {{"workdirIn", qxapi::FieldTypeInput},
                                    {"rules", qxapi::FieldTypeInput},
                                    {"blobsIn", qxapi::FieldTypeInput},
                                    {"dataIn", qxapi::FieldTypeInput},
                                    {"workdirOut", qxapi::FieldTypeOutput}});
// The same five roles as WorkdirFill above, but in snake case: "workdir_in" here against
// "workdirIn" there. A field name taken from one schema does not exist in the other.
const qxapi::ResourceSchema* const WorkdirFillLocalV1Schema =
    fixedSchema(WorkdirFillLocalV1Type, {{"workdir_in", qxapi::FieldTypeInput},
                                         {"rules", qxapi::FieldTypeInput},
                                         {"blobs_in", qxapi::FieldTypeInput},
                                         {"data_in", qxapi::FieldTypeInput},
                                         {"workdir_out", qxapi::FieldTypeOutput}});
const qxapi::ResourceSchema* const WorkdirLocalV1Schema =
    fixedSchema(WorkdirLocalV1Type, {{"path", qxapi::FieldTypeOneTimeWritable},
                                     {"blobs_to_hold", qxapi::FieldTypeOneTimeWritable}});
// Saving has four outputs, so "workdirOut" is one result among several, where filling has it as
// its only output.
const qxapi::ResourceSchema* const WorkdirSaveV1Schema =
    fixedSchema(WorkdirSaveV1Type, {{"workdirIn", qxapi::FieldTypeInput},
                                    {"rules", qxapi::FieldTypeInput},
                                    {"progress", qxapi::FieldTypeOutput},
                                    {"blobsOut", qxapi::FieldTypeOutput},
                                    {"dataOut", qxapi::FieldTypeOutput},
                                    {"workdirOut", qxapi::FieldTypeOutput}});
// The empty list makes a schema with no fields, which is different from a kind that has no schema
// constant: the pointer is set and the field set is known to be empty.
const qxapi::ResourceSchema* const BlobV1Schema = fixedSchema(BlobV1Type, {});

// An identifier with a slash survives the round trip, because IDFromTypeName cuts at the length of
// the base and not at the last slash: "Blob" and "a/b" give "Blob/a/b", which reads back as "a/b".
std::string PerIDTypeName(std::string_view base, std::string_view id) {
  std::string name(base);
  name += '/';
  name += id;
  return name;
}

// Copies its views into owned strings, so the arguments need to live only for the call.
// "WorkdirCreate", "s1" and "2" give the name "WorkdirCreate/s1" with version "2".
qxapi::ResourceType PerIDType(std::string_view base, std::string_view id,
                              std::string_view version) {
  return {PerIDTypeName(base, id), std::string(version)};
}

std::optional<std::string> IDFromTypeName(std::string_view typeName, std::string_view base) {
  // The size test comes first and keeps the index in range. The slash test stops one base from
  // matching a longer one: "BlobUpload/x" starts with "Blob", but its fifth character is 'U', so
  // it is not a Blob name.
  if (typeName.size() <= base.size() || !typeName.starts_with(base) ||
      typeName[base.size()] != '/') {
    return std::nullopt;
  }
  // For "Blob/" this is substr(5) of five characters, an empty string and not nullopt, so callers
  // must treat an empty identifier as a case of its own.
  return std::string(typeName.substr(base.size() + 1));
}

// "main" and "backup" give "BlobCopy/mainTobackup". Nothing escapes a "To" inside an identifier,
// so "xToyToz" could be x to yToz or xToy to z. The name alone does not settle the split, which is
// why BlobCopyDestination asks for the source.
std::string BlobCopyTypeName(std::string_view sourceStorageID,
                             std::string_view destinationStorageID) {
  std::string id(sourceStorageID);
  id += "To";
  id += destinationStorageID;
  return PerIDTypeName(kBlobCopyBase, id);
}

std::optional<std::string> BlobCopyDestination(std::string_view typeName,
                                               std::string_view sourceStorageID) {
  auto id = IDFromTypeName(typeName, kBlobCopyBase);
  std::string prefix(sourceStorageID);
  prefix += "To";
  // The missing identifier is tested first, so the dereference is reached only with a value. The
  // comparison includes "To": with source "main" the prefix is "mainTo", which "main2Tobackup"
  // does not start with.
  if (!id || !id->starts_with(prefix)) return std::nullopt;
  // "mainTobackup" loses the six characters of "mainTo" and leaves "backup". A name that ends
  // right after "To" gives an empty string, not nullopt.
  return id->substr(prefix.size());
}

}  // namespace orvane::kinds
