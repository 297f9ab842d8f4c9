/*
 * Translates the software package kinds between plain records and the resources, inputs and
 * metadata keys that hold them. The field lists fix the JSON names under which the records are
 * coded. A creator queues the resource with its data, adds metadata and returns a record carrying
 * the persistent id. A reader takes the caller's view or loads one, collects data, inputs and
 * metadata from it, and returns the record with that view. The install and asset readers follow
 * their inputs through the archive and installed package readers.
 */
#include "qxapi/kinds/packages.h"

#include <tuple>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/string_input.h"
#include "qxapi/qxapi/readers.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/path.h"
#include "util/kxstrings/kxstrings.h"

namespace orvane::kinds {

// The pointer argument is never read; its type alone picks the overload. The names belong to the
// stored form, so renaming one cuts the code off from records already written under the old name.
qxapi::JsonFieldList<PackageSourceInfo> JsonFields(const PackageSourceInfo*) {
  using R = PackageSourceInfo;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::Registry, "registry"),
                                qxapi::JsonField(&R::URL, "url"),
                                qxapi::JsonField(&R::PackageName, "packageName"));
}

// An empty path is a normal case, since the metadata may carry it instead. A record with only
// PackageName set to tool is written as a single packageName key, with no path key.
qxapi::JsonFieldList<ExecutableInfoV1Data> JsonFields(const ExecutableInfoV1Data*) {
  using R = ExecutableInfoV1Data;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::Path, "path,omitempty"),
                                qxapi::JsonField(&R::PackageName, "packageName"));
}

// Here path is written even when empty; ExecutableInfoV1::Path takes the empty text as not set and
// falls back to the data.
qxapi::JsonFieldList<ExecutableInfoV1Meta> JsonFields(const ExecutableInfoV1Meta*) {
  using R = ExecutableInfoV1Meta;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::Path, "path"),
                                qxapi::JsonField(&R::OriginRegistry, "originRegistry"));
}

qxapi::JsonFieldList<PackageArchiveV1Data> JsonFields(const PackageArchiveV1Data*) {
  using R = PackageArchiveV1Data;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::Hash, "Hash"));
}

qxapi::JsonFieldList<PackageArchiveV1Meta> JsonFields(const PackageArchiveV1Meta*) {
  using R = PackageArchiveV1Meta;
  return qxapi::JsonFieldsOf<R>(
      qxapi::JsonField(&R::Path, "path"), qxapi::JsonField(&R::IsExternal, "isExternal"),
      qxapi::JsonField(&R::Origin, "origin"), qxapi::JsonField(&R::Signature, "signature"));
}

// The same single field as in the archive data, but under a lower-case key, so the two lists
// cannot be merged.
qxapi::JsonFieldList<InstalledPackageV1Data> JsonFields(const InstalledPackageV1Data*) {
  using R = InstalledPackageV1Data;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::Hash, "hash"));
}

qxapi::JsonFieldList<InstalledPackageV1Meta> JsonFields(const InstalledPackageV1Meta*) {
  using R = InstalledPackageV1Meta;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::Path, "path"),
                                qxapi::JsonField(&R::IsExternal, "isExternal"),
                                qxapi::JsonField(&R::Origin, "origin"));
}

// The descriptor is part of the JSON here, as Base64 text, whereas archives and installed packages
// keep it as raw bytes under a metadata key of its own.
qxapi::JsonFieldList<PackageUseV1Settings> JsonFields(const PackageUseV1Settings*) {
  using R = PackageUseV1Settings;
  return qxapi::JsonFieldsOf<R>(
      qxapi::JsonField(&R::Hash, "hash"), qxapi::JsonField(&R::Path, "path"),
      qxapi::JsonField(&R::Descriptor, "descriptor"), qxapi::JsonField(&R::Origin, "origin"));
}

qxapi::JsonFieldList<PackagePutAssetsToWDV1Data> JsonFields(const PackagePutAssetsToWDV1Data*) {
  using R = PackagePutAssetsToWDV1Data;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::Paths, "paths"));
}

qxapi::JsonFieldList<PackageNameV1> JsonFields(const PackageNameV1*) {
  using R = PackageNameV1;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::Name, "name"),
                                qxapi::JsonField(&R::Version, "version"));
}

namespace {

// With root /pkgs and path a/b the result is /pkgs/a/b. For an external package the root is
// ignored and the path comes back unchanged.
std::string packagePath(bool isExternal, const std::string& path, std::string_view root) {
  if (isExternal) return path;
  return kxfs::Join(root, path);
}

kxerr::Error wrapCreate(const kxerr::Error& err, const qxapi::ResourceType& type) {
  return kxerr::Wrapf(err, "failed to create {}", kxfmt::Quote(type.String()));
}

// Nested readers each add their own layer, so a broken archive behind an install request names the
// install type first and the archive type after it.
kxerr::Error wrapGet(const kxerr::Error& err, const qxapi::ResourceType& type) {
  return kxerr::Wrapf(err, "failed to get {}", kxfmt::Quote(type.String()));
}

// The descriptor key's bytes; "" when the key is missing.
kx::Result<std::string> optionalDescriptor(qxapi::IResourceMetadata& tx, qxapi::ResourceID rID) {
  // The result has two levels: a failed read is an error, a missing key is a success without a
  // value. Callers therefore cannot tell a missing descriptor from an empty one.
  auto got = tx.ResourceKeyValueGetIfExists(rID, std::string(kPackageDescriptorKey));
  if (!got) return kx::Err(got.error());
  return got->value_or("");
}

}  // namespace

// For linux and x64, tool-${os}-${arch} becomes tool-linux-x64.
std::string BinaryGetV1::Package(std::string_view osName, std::string_view archName) const {
  return kxstrings::SubstPairs(pkg, {"${os}", osName, "${arch}", archName}).first;
}

// The placeholders differ from those of BinaryGetV1: a name written for that kind, tool-${os},
// would become tool-$linux here.
std::string PackageGetV1::Package(std::string_view osName, std::string_view archName) const {
  return kxstrings::SubstPairs(package_name, {"{os}", osName, "{arch}", archName}).first;
}

std::string PackageArchiveV1::Path(std::string_view packagesRoot) const {
  return packagePath(meta.IsExternal, meta.Path, packagesRoot);
}

std::string InstalledPackageV1::Path(std::string_view packagesRoot) const {
  return packagePath(meta.IsExternal, meta.Path, packagesRoot);
}

kx::Result<ExecutableInfoV1> CreateExecutableInfoV1(qxapi::ITx& tx, const ExecutableInfoV1Data& data,
                                                    const ExecutableInfoV1Meta& meta) {
  auto fail = [](const kxerr::Error& err) { return kx::Err(wrapCreate(err, ExecutableInfoV1Type)); };
  // One path is enough, because the record's Path falls back from metadata to data. This check has
  // to stay ahead of CreateValue so that a refusal leaves the transaction untouched.
  if (meta.Path.empty() && data.Path.empty()) {
    return fail(kxerr::New("local executable path must not be empty"));
  }
  auto local = qxapi::CreateValue(tx, ExecutableInfoV1Type, defaultMarshaler(data));
  if (!local) return fail(local.error());
  // Unlike the other creators, this one asks for the persistent id before it sets the metadata,
  // and keys the metadata by that id.
  auto id = tx.ToPersistentID(*local);
  if (!id) return fail(id.error());
  if (auto err = qxapi::SetMetadata(tx, *id, std::string(kExecutableMetaKey), defaultMarshaler(meta))) {
    return fail(err);
  }
  return ExecutableInfoV1{*id, data, meta};
}

kx::Result<PackageArchiveV1> CreatePackageArchiveV1(qxapi::ITx& tx, const PackageArchiveV1Data& data,
                                                    const PackageArchiveV1Meta& meta, std::string descriptor) {
  auto fail = [](const kxerr::Error& err) { return kx::Err(wrapCreate(err, PackageArchiveV1Type)); };
  auto local = qxapi::CreateValue(tx, PackageArchiveV1Type, defaultMarshaler(data));
  if (!local) return fail(local.error());
  // The metadata is queued under the client-local id; the persistent id is asked for only after
  // everything is queued.
  if (auto err =
          qxapi::SetMetadata(tx, *local, std::string(kPackageArchiveMetaKey), defaultMarshaler(meta))) {
    return fail(err);
  }
  // Leaving the key out loses nothing: GetPackageArchiveV1 reads a missing descriptor back as the
  // same empty text.
  if (!descriptor.empty()) {
    tx.ResourceKeyValueSet(*local, std::string(kPackageDescriptorKey), descriptor);
  }
  auto id = tx.ToPersistentID(*local);
  if (!id) return fail(id.error());
  return PackageArchiveV1{*id, data, meta, std::move(descriptor)};
}

kx::Result<InstalledPackageV1> CreateInstalledPackageV1(qxapi::ITx& tx, const InstalledPackageV1Data& data,
                                                        const InstalledPackageV1Meta& meta,
                                                        std::string descriptor) {
  auto fail = [](const kxerr::Error& err) { return kx::Err(wrapCreate(err, InstalledPackageV1Type)); };
  // Stricter than for archives, in step with the reader, which fails on an installed package
  // without a descriptor key.
  if (descriptor.empty()) return fail(kxerr::New("empty package descriptor"));
  // A structural resource rather than a value, because it has the field archive beside its data.
  // Nothing is locked here, as that field is still to be filled in.
  auto local = qxapi::CreateStruct(tx, InstalledPackageV1Type, defaultMarshaler(data));
  if (!local) return fail(local.error());
  if (auto err =
          qxapi::SetMetadata(tx, *local, std::string(kPackageInstallationKey), defaultMarshaler(meta))) {
    return fail(err);
  }
  tx.ResourceKeyValueSet(*local, std::string(kPackageDescriptorKey), descriptor);
  auto id = tx.ToPersistentID(*local);
  if (!id) return fail(id.error());
  return InstalledPackageV1{*id, data, meta, std::move(descriptor)};
}

kx::Result<SoftwareInfoV1> CreateSoftwareInfoV1(qxapi::ITx& tx, std::string swYaml, const PackageNameV1& pkgName,
                                                const std::optional<qxapi::Reference>& blob) {
  auto fail = [](const kxerr::Error& err) { return kx::Err(wrapCreate(err, SoftwareInfoV1Type)); };
  // The YAML is stored as it stands, not coded as a JSON string, so the reader can return the data
  // directly as the descriptor.
  auto local = qxapi::CreateStruct(tx, SoftwareInfoV1Type, qxapi::RawMarshaler(swYaml));
  if (!local) return fail(local.error());
  if (auto err = qxapi::SetMetadata(tx, *local, std::string(kPackageNameKey), defaultMarshaler(pkgName))) {
    return fail(err);
  }
  // swYaml is moved away here, so this must stay below the CreateStruct call that uses it. The id
  // is filled in last.
  SoftwareInfoV1 out{qxapi::ResourceID(), std::move(swYaml), pkgName, false};
  if (blob) {
    const qxapi::FieldID field = local->FieldID("softwareBlob");
    tx.CreateField(field, qxapi::FieldTypeInput);
    tx.SetField(field, *blob);
    out.has_attached_blob = true;
  }
  // Must follow the optional input above: once the inputs are locked, softwareBlob can no longer
  // be added.
  tx.LockInputs(*local);
  auto id = tx.ToPersistentID(*local);
  if (!id) return fail(id.error());
  out.id = *id;
  return out;
}

kx::Result<RecordView<BinaryGetV1, qxapi::StructuralResource>> GetBinaryGetV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& r) {
  auto fail = [](const kxerr::Error& err) { return kx::Err(wrapGet(err, BinaryGetV1Type)); };
  BinaryGetV1 out;
  std::optional<qxapi::StructuralResource> res;
  auto full = loadResourceFields(tx, rID, r);
  if (!full) return fail(full.error());
  res = std::move(*full);
  // The id is taken from rID even when the caller passes r, so both must name the same resource.
  out.id = rID;
  auto registry = readStringInput(tx, *res, "registry");
  if (!registry) return fail(registry.error());
  out.registry = std::move(*registry);
  auto pkg = readStringInput(tx, *res, "package");
  if (!pkg) return fail(pkg.error());
  out.pkg = std::move(*pkg);
  return RecordView<BinaryGetV1, qxapi::StructuralResource>{std::move(out), std::move(res)};
}

// The descriptor is metadata, not an input, which is why this reader takes a wider view of the
// transaction than the one for BinaryGetV1.
kx::Result<RecordView<PackageGetV1, qxapi::StructuralResource>> GetPackageGetV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& r) {
  auto fail = [](const kxerr::Error& err) { return kx::Err(wrapGet(err, PackageGetV1Type)); };
  PackageGetV1 out;
  std::optional<qxapi::StructuralResource> res;
  auto full = loadResourceFields(tx, rID, r);
  if (!full) return fail(full.error());
  res = std::move(*full);
  out.id = rID;
  auto registry = readStringInput(tx, *res, "registry");
  if (!registry) return fail(registry.error());
  out.registry = std::move(*registry);
  auto name = readStringInput(tx, *res, "packageName");
  if (!name) return fail(name.error());
  out.package_name = std::move(*name);
  auto descriptor = optionalDescriptor(tx, rID);
  if (!descriptor) {
    return fail(kxerr::Wrap(descriptor.error(), "failed to read package descriptor from resource metadata"));
  }
  out.descriptor = std::move(*descriptor);
  return RecordView<PackageGetV1, qxapi::StructuralResource>{std::move(out), std::move(res)};
}

kx::Result<RecordView<PackageArchiveV1, qxapi::ValueResource>> GetPackageArchiveV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::ValueResource>& r) {
  auto fail = [](const kxerr::Error& err) { return kx::Err(wrapGet(err, PackageArchiveV1Type)); };
  PackageArchiveV1 out;
  // Starts as a copy of the caller's view and is replaced only when none was given, so the
  // returned view is the one the data came from.
  std::optional<qxapi::ValueResource> used = r;
  if (!r) {
    auto got = qxapi::GetCheckParseValue(tx, rID, PackageArchiveV1Type, false,
                                         qxapi::DefaultUnmarshaler<PackageArchiveV1Data>);
    if (!got) return fail(got.error());
    out.data = std::move(got->record);
    used = std::move(got->view);
  } else {
    // A caller with the view in hand decides by the metadata alone: the
    // hash is kept as far as it decodes, and a foreign type gives none.
    if (!qxapi::CheckType(r->ID(), r->Type(), PackageArchiveV1Type)) {
      (void)qxapi::DecodeJson(r->Data().value_or(""), out.data);  // not reported: see above
    }
  }
  // Read by rID on both paths, so a caller's view of a foreign type still fails here if the
  // resource has no archive metadata.
  auto meta = qxapi::GetMetadata(tx, rID, std::string(kPackageArchiveMetaKey),
                                 qxapi::DefaultUnmarshaler<PackageArchiveV1Meta>);
  if (!meta) return fail(kxerr::Wrap(meta.error(), "failed to read metadata"));
  out.meta = std::move(*meta);
  auto descriptor = optionalDescriptor(tx, rID);
  if (!descriptor) {
    return fail(kxerr::Wrap(descriptor.error(), "failed to read software descriptor from resource metadata"));
  }
  out.descriptor = std::move(*descriptor);
  out.id = rID;
  return RecordView<PackageArchiveV1, qxapi::ValueResource>{std::move(out), std::move(used)};
}

kx::Result<RecordView<PackageInstallV1, qxapi::StructuralResource>> GetPackageInstallV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& r) {
  auto fail = [](const kxerr::Error& err) { return kx::Err(wrapGet(err, PackageInstallV1Type)); };
  PackageInstallV1 out;
  std::optional<qxapi::StructuralResource> res;
  auto full = loadResourceFields(tx, rID, r);
  if (!full) return fail(full.error());
  res = std::move(*full);
  out.id = rID;
  // The lambda below refers into res, so res may be moved out only after the last input lookup.
  const qxapi::StructuralResource& loaded = *res;
  auto archiveID = getFieldValueOptional(
      tx, [&loaded](std::string_view n) { return loaded.GetInput(n); }, "archive");
  if (!archiveID) return fail(archiveID.error());
  // A request without an archive is still read successfully; pkg then keeps its defaults and shows
  // this by its empty id.
  if (!archiveID->IsEmpty()) {
    // Passing no view makes the archive reader load the resource itself and insist on its type.
    auto archive = GetPackageArchiveV1(tx, *archiveID, std::nullopt);
    if (!archive) return fail(archive.error());
    out.pkg = std::move(archive->record);  // only the record is kept
  }
  return RecordView<PackageInstallV1, qxapi::StructuralResource>{std::move(out), std::move(res)};
}

kx::Result<RecordView<InstalledPackageV1, qxapi::ResourceInfo>> GetInstalledPackageV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::ResourceInfo>& r) {
  auto fail = [](const kxerr::Error& err) { return kx::Err(wrapGet(err, InstalledPackageV1Type)); };
  InstalledPackageV1 out;
  std::optional<qxapi::ResourceInfo> used = r;
  if (!r) {
    // The fields are not loaded, so the view returned from this path cannot be used to look up the
    // archive input.
    auto got = qxapi::GetCheckParse(tx, rID, InstalledPackageV1Type, false,
                                    qxapi::DefaultUnmarshaler<InstalledPackageV1Data>);
    if (!got) return fail(got.error());
    out.data = std::move(got->record);
    used = std::move(got->view);
  } else {
    // As for archives: with the view in hand, the metadata decides.
    if (!qxapi::CheckType(r->ID, r->Type, InstalledPackageV1Type)) {
      (void)qxapi::DecodeJson(r->Data.value_or(""), out.data);  // not reported: see above
    }
  }
  auto meta = qxapi::GetMetadata(tx, rID, std::string(kPackageInstallationKey),
                                 qxapi::DefaultUnmarshaler<InstalledPackageV1Meta>);
  if (!meta) return fail(kxerr::Wrap(meta.error(), "failed to read metadata"));
  out.meta = std::move(*meta);
  // Reads the key directly instead of through optionalDescriptor, which would turn a missing
  // descriptor into an empty text and hide the failure.
  auto descriptor = tx.ResourceKeyValueGet(rID, std::string(kPackageDescriptorKey));
  if (!descriptor) return fail(kxerr::Wrap(descriptor.error(), "failed to read package descriptor"));
  out.package_desc = std::move(*descriptor);
  out.id = rID;
  return RecordView<InstalledPackageV1, qxapi::ResourceInfo>{std::move(out), std::move(used)};
}

kx::Result<RecordView<PackagePutAssetsToWDV1, qxapi::StructuralResource>> GetPackagePutAssetsToWDV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& r) {
  auto fail = [](const kxerr::Error& e) { return kx::Err(wrapGet(e, PackagePutAssetsToWDV1Type)); };
  PackagePutAssetsToWDV1 out;
  std::optional<qxapi::StructuralResource> res;
  auto full = loadResourceFields(tx, rID, r);
  if (!full) return fail(full.error());
  res = std::move(*full);
  out.id = rID;
  // The type is checked on the loaded view, so unlike in the archive reader a foreign type fails
  // even when the caller supplied r.
  auto data = qxapi::CheckParse(tx, res->Info(), PackagePutAssetsToWDV1Type,
                                qxapi::DefaultUnmarshaler<PackagePutAssetsToWDV1Data>);
  if (!data) return fail(data.error());
  out.data = std::move(*data);
  const qxapi::StructuralResource& loaded = *res;
  auto input = [&loaded](std::string_view n) { return loaded.GetInput(n); };
  // Both inputs of this request are required: the id is used at once, without the emptiness test
  // that follows getFieldValueOptional elsewhere.
  auto pkgID = getFieldValue(tx, input, "package");
  if (!pkgID) return fail(pkgID.error());
  auto pkg = GetInstalledPackageV1(tx, *pkgID, std::nullopt);
  if (!pkg) return fail(pkg.error());
  out.pkg = std::move(pkg->record);  // only the record is kept
  auto wdID = getFieldValue(tx, input, "workdirIn");
  if (!wdID) return fail(wdID.error());
  auto wd = GetWorkdirV1(tx, *wdID);
  if (!wd) return fail(wd.error());
  out.wd = std::move(wd->record);
  return RecordView<PackagePutAssetsToWDV1, qxapi::StructuralResource>{std::move(out), std::move(res)};
}

kx::Result<RecordView<PackageUseV1, qxapi::StructuralResource>> GetPackageUseV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& r) {
  auto fail = [](const kxerr::Error& err) { return kx::Err(wrapGet(err, PackageUseV1Type)); };
  PackageUseV1 out;
  std::optional<qxapi::StructuralResource> res;
  auto full = loadResourceFields(tx, rID, r);
  if (!full) return fail(full.error());
  res = std::move(*full);
  out.id = rID;
  const qxapi::StructuralResource& loaded = *res;
  auto settingsID = getFieldValueOptional(
      tx, [&loaded](std::string_view n) { return loaded.GetInput(n); }, "settings");
  if (!settingsID) return fail(settingsID.error());
  // Without settings the request is still returned, with every settings field at its default.
  if (!settingsID->IsEmpty()) {
    auto settings =
        qxapi::GetParseData(tx, *settingsID, qxapi::DefaultUnmarshaler<PackageUseV1Settings>);
    if (!settings) return fail(settings.error());
    out.settings = std::move(settings->record);  // only the settings are kept
  }
  return RecordView<PackageUseV1, qxapi::StructuralResource>{std::move(out), std::move(res)};
}

kx::Result<RecordView<ExecutableInfoV1, qxapi::ValueResource>> GetExecutableInfoV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::ValueResource>& r) {
  std::optional<qxapi::ValueResource> used = r;
  if (!used) {
    auto got = tx.GetValue(rID);
    if (!got) return kx::Err(got.error());
    used = std::move(*got);
  }
  ExecutableInfoV1 out;
  if (auto err = unmarshalJSON(used->Data().value_or(""), out.data)) return kx::Err(err);
  out.id = rID;
  // There are three outcomes: a failed read is returned, a missing key leaves the metadata empty,
  // and a present one must decode. With the key missing and the data path /opt/tool, the record's
  // Path gives /opt/tool.
  auto meta = tx.ResourceKeyValueGetIfExists(rID, std::string(kExecutableMetaKey));
  if (!meta) return kx::Err(meta.error());
  if (*meta) {
    if (auto err = unmarshalJSON(**meta, out.meta)) return kx::Err(err);
  }
  return RecordView<ExecutableInfoV1, qxapi::ValueResource>{std::move(out), std::move(used)};
}

kx::Result<RecordView<SoftwareInfoV1, qxapi::StructuralResource>> GetSoftwareInfoV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID, const std::optional<qxapi::StructuralResource>& r) {
  std::optional<qxapi::StructuralResource> res;
  auto full = loadResourceFields(tx, rID, r);
  if (!full) return kx::Err(full.error());
  res = std::move(*full);
  SoftwareInfoV1 out;
  out.id = rID;
  out.descriptor = res->Data().value_or("");
  // Tests only that the input exists, not that it has resolved, so the flag can be true before the
  // blob itself can be read.
  out.has_attached_blob = res->HasInput("softwareBlob");
  auto name = qxapi::GetMetadataOptional(tx, rID, std::string(kPackageNameKey),
                                         qxapi::DefaultUnmarshaler<PackageNameV1>);
  if (!name) return kx::Err(name.error());
  out.pkg_name = name->value_or(PackageNameV1{});  // a missing name leaves it empty
  return RecordView<SoftwareInfoV1, qxapi::StructuralResource>{std::move(out), std::move(res)};
}

}  // namespace orvane::kinds
