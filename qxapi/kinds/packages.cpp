#include "qxapi/kinds/packages.h"

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/string_input.h"
#include "qxapi/qxapi/readers.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/path.h"
#include "util/kxstrings/kxstrings.h"

namespace orvane::kinds {

qxapi::JsonFieldList<PackageSourceInfo> JsonFields(const PackageSourceInfo*) {
  using R = PackageSourceInfo;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::Registry, "registry"),
                                qxapi::JsonField(&R::URL, "url"),
                                qxapi::JsonField(&R::PackageName, "packageName"));
}

qxapi::JsonFieldList<ExecutableInfoV1Data> JsonFields(const ExecutableInfoV1Data*) {
  using R = ExecutableInfoV1Data;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::Path, "path,omitempty"),
                                qxapi::JsonField(&R::PackageName, "packageName"));
}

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

std::string packagePath(bool isExternal, const std::string& path, std::string_view root) {
  if (isExternal) return path;
  return kxfs::Join(root, path);
}

kxerr::Error wrapCreate(const kxerr::Error& err, const qxapi::ResourceType& type) {
  return kxerr::Wrapf(err, "failed to create {}", kxfmt::Quote(type.String()));
}

kxerr::Error wrapGet(const kxerr::Error& err, const qxapi::ResourceType& type) {
  return kxerr::Wrapf(err, "failed to get {}", kxfmt::Quote(type.String()));
}

// The descriptor key's bytes; "" when the key is missing.
kx::Result<std::string> optionalDescriptor(qxapi::IResourceMetadata& tx, qxapi::ResourceID rID) {
  auto got = tx.ResourceKeyValueGetIfExists(rID, std::string(kPackageDescriptorKey));
  if (!got) return kx::Err(got.error());
  return got->value_or("");
}

}  // namespace

std::string BinaryGetV1::Package(std::string_view osName, std::string_view archName) const {
  return kxstrings::SubstPairs(pkg, {"${os}", osName, "${arch}", archName}).first;
}

std::string PackageGetV1::Package(std::string_view osName, std::string_view archName) const {
  return kxstrings::SubstPairs(package_name, {"{os}", osName, "{arch}", archName}).first;
}

std::string PackageArchiveV1::Path(std::string_view packagesRoot) const {
  return packagePath(meta.IsExternal, meta.Path, packagesRoot);
}

std::string InstalledPackageV1::Path(std::string_view packagesRoot) const {
  return packagePath(meta.IsExternal, meta.Path, packagesRoot);
}

std::pair<ExecutableInfoV1, kxerr::Error> CreateExecutableInfoV1(qxapi::ITx& tx,
                                                                 const ExecutableInfoV1Data& data,
                                                                 const ExecutableInfoV1Meta& meta) {
  auto fail = [](const kxerr::Error& err) {
    return std::pair{ExecutableInfoV1{}, wrapCreate(err, ExecutableInfoV1Type)};
  };
  if (meta.Path.empty() && data.Path.empty()) {
    return fail(kxerr::New("local executable path must not be empty"));
  }
  auto local = qxapi::CreateValue(tx, ExecutableInfoV1Type, defaultMarshaler(data));
  if (!local) return fail(local.error());
  auto id = tx.ToPersistentID(*local);
  if (!id) return fail(id.error());
  if (auto err = qxapi::SetMetadata(tx, *id, std::string(kExecutableMetaKey), defaultMarshaler(meta))) {
    return fail(err);
  }
  return {ExecutableInfoV1{*id, data, meta}, {}};
}

std::pair<PackageArchiveV1, kxerr::Error> CreatePackageArchiveV1(qxapi::ITx& tx,
                                                                 const PackageArchiveV1Data& data,
                                                                 const PackageArchiveV1Meta& meta,
                                                                 std::string descriptor) {
  auto fail = [](const kxerr::Error& err) {
    return std::pair{PackageArchiveV1{}, wrapCreate(err, PackageArchiveV1Type)};
  };
  auto local = qxapi::CreateValue(tx, PackageArchiveV1Type, defaultMarshaler(data));
  if (!local) return fail(local.error());
  if (auto err =
          qxapi::SetMetadata(tx, *local, std::string(kPackageArchiveMetaKey), defaultMarshaler(meta))) {
    return fail(err);
  }
  if (!descriptor.empty()) {
    tx.ResourceKeyValueSet(*local, std::string(kPackageDescriptorKey), descriptor);
  }
  auto id = tx.ToPersistentID(*local);
  PackageArchiveV1 out{id.value_or(qxapi::ResourceID()), data, meta, std::move(descriptor)};
  if (!id) return {std::move(out), wrapCreate(id.error(), PackageArchiveV1Type)};
  return {std::move(out), {}};
}

std::pair<InstalledPackageV1, kxerr::Error> CreateInstalledPackageV1(
    qxapi::ITx& tx, const InstalledPackageV1Data& data, const InstalledPackageV1Meta& meta,
    std::string descriptor) {
  auto fail = [](const kxerr::Error& err) {
    return std::pair{InstalledPackageV1{}, wrapCreate(err, InstalledPackageV1Type)};
  };
  if (descriptor.empty()) return fail(kxerr::New("empty package descriptor"));
  auto local = qxapi::CreateStruct(tx, InstalledPackageV1Type, defaultMarshaler(data));
  if (!local) return fail(local.error());
  if (auto err =
          qxapi::SetMetadata(tx, *local, std::string(kPackageInstallationKey), defaultMarshaler(meta))) {
    return fail(err);
  }
  tx.ResourceKeyValueSet(*local, std::string(kPackageDescriptorKey), descriptor);
  auto id = tx.ToPersistentID(*local);
  if (!id) return fail(id.error());
  return {InstalledPackageV1{*id, data, meta, std::move(descriptor)}, {}};
}

std::pair<SoftwareInfoV1, kxerr::Error> CreateSoftwareInfoV1(
    qxapi::ITx& tx, std::string swYaml, const PackageNameV1& pkgName,
    const std::optional<qxapi::Reference>& blob) {
  auto fail = [](const kxerr::Error& err) {
    return std::pair{SoftwareInfoV1{}, wrapCreate(err, SoftwareInfoV1Type)};
  };
  auto local = qxapi::CreateStruct(tx, SoftwareInfoV1Type, qxapi::RawMarshaler(swYaml));
  if (!local) return fail(local.error());
  if (auto err = qxapi::SetMetadata(tx, *local, std::string(kPackageNameKey), defaultMarshaler(pkgName))) {
    return fail(err);
  }
  SoftwareInfoV1 out{qxapi::ResourceID(), std::move(swYaml), pkgName, false};
  if (blob) {
    const qxapi::FieldID field = local->FieldID("softwareBlob");
    tx.CreateField(field, qxapi::FieldTypeInput);
    tx.SetField(field, *blob);
    out.has_attached_blob = true;
  }
  tx.LockInputs(*local);
  auto id = tx.ToPersistentID(*local);
  if (!id) return fail(id.error());
  out.id = *id;
  return {std::move(out), {}};
}

std::tuple<BinaryGetV1, std::optional<qxapi::StructuralResource>, kxerr::Error> GetBinaryGetV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r) {
  BinaryGetV1 out;
  std::optional<qxapi::StructuralResource> res;
  kxerr::Error err;
  std::tie(res, err) = loadResourceFields(tx, rID, r);
  if (err) return {out, res, wrapGet(err, BinaryGetV1Type)};
  out.id = rID;
  auto registry = readStringInput(tx, *res, "registry");
  if (!registry) return {out, res, wrapGet(registry.error(), BinaryGetV1Type)};
  out.registry = std::move(*registry);
  auto pkg = readStringInput(tx, *res, "package");
  if (!pkg) return {out, res, wrapGet(pkg.error(), BinaryGetV1Type)};
  out.pkg = std::move(*pkg);
  return {out, res, {}};
}

std::tuple<PackageGetV1, std::optional<qxapi::StructuralResource>, kxerr::Error> GetPackageGetV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r) {
  PackageGetV1 out;
  std::optional<qxapi::StructuralResource> res;
  kxerr::Error err;
  std::tie(res, err) = loadResourceFields(tx, rID, r);
  if (err) return {out, res, wrapGet(err, PackageGetV1Type)};
  out.id = rID;
  auto registry = readStringInput(tx, *res, "registry");
  if (!registry) return {out, res, wrapGet(registry.error(), PackageGetV1Type)};
  out.registry = std::move(*registry);
  auto name = readStringInput(tx, *res, "packageName");
  if (!name) return {out, res, wrapGet(name.error(), PackageGetV1Type)};
  out.package_name = std::move(*name);
  auto descriptor = optionalDescriptor(tx, rID);
  if (!descriptor) {
    return {out, res,
            wrapGet(kxerr::Wrap(descriptor.error(),
                                "failed to read package descriptor from resource metadata"),
                    PackageGetV1Type)};
  }
  out.descriptor = std::move(*descriptor);
  return {out, res, {}};
}

std::tuple<PackageArchiveV1, std::optional<qxapi::ValueResource>, kxerr::Error>
GetPackageArchiveV1(qxapi::IResourceOps& tx, qxapi::ResourceID rID,
                    const std::optional<qxapi::ValueResource>& r) {
  auto fail = [&](const kxerr::Error& err, std::optional<qxapi::ValueResource> used) {
    return std::tuple{PackageArchiveV1{}, std::move(used), wrapGet(err, PackageArchiveV1Type)};
  };
  PackageArchiveV1 out;
  std::optional<qxapi::ValueResource> used = r;
  if (!r) {
    auto [data, got, err] = qxapi::GetCheckParseValue(
        tx, rID, PackageArchiveV1Type, false, qxapi::DefaultUnmarshaler<PackageArchiveV1Data>);
    if (err) return fail(err, std::move(got));
    out.data = std::move(data);
    used = std::move(got);
  } else {
    // A caller with the view in hand decides by the metadata alone: the
    // hash is kept as far as it decodes, and a foreign type gives none.
    auto [data, err] = qxapi::CheckParse(tx, r->Info(), PackageArchiveV1Type,
                                         qxapi::DefaultUnmarshaler<PackageArchiveV1Data>);
    (void)err;  // not reported: see above
    out.data = std::move(data);
  }
  auto [meta, merr] = qxapi::GetMetadata(tx, rID, std::string(kPackageArchiveMetaKey),
                                         qxapi::DefaultUnmarshaler<PackageArchiveV1Meta>);
  if (merr) return fail(kxerr::Wrap(merr, "failed to read metadata"), std::move(used));
  out.meta = std::move(meta);
  auto descriptor = optionalDescriptor(tx, rID);
  if (!descriptor) {
    return fail(
        kxerr::Wrap(descriptor.error(), "failed to read software descriptor from resource metadata"),
        std::move(used));
  }
  out.descriptor = std::move(*descriptor);
  out.id = rID;
  return {std::move(out), std::move(used), {}};
}

std::tuple<PackageInstallV1, std::optional<qxapi::StructuralResource>, kxerr::Error>
GetPackageInstallV1(qxapi::IResourceOps& tx, qxapi::ResourceID rID,
                    const std::optional<qxapi::StructuralResource>& r) {
  PackageInstallV1 out;
  std::optional<qxapi::StructuralResource> res;
  kxerr::Error err;
  std::tie(res, err) = loadResourceFields(tx, rID, r);
  if (err) return {out, res, wrapGet(err, PackageInstallV1Type)};
  out.id = rID;
  const qxapi::StructuralResource& loaded = *res;
  auto archiveID = getFieldValueOptional(
      tx, [&loaded](std::string_view n) { return loaded.GetInput(n); }, "archive");
  if (!archiveID) return {out, res, wrapGet(archiveID.error(), PackageInstallV1Type)};
  if (!archiveID->IsEmpty()) {
    auto [archive, view, aerr] = GetPackageArchiveV1(tx, *archiveID, std::nullopt);
    (void)view;  // only the record is kept
    if (aerr) return {out, res, wrapGet(aerr, PackageInstallV1Type)};
    out.pkg = std::move(archive);
  }
  return {out, res, {}};
}

std::tuple<InstalledPackageV1, std::optional<qxapi::ResourceInfo>, kxerr::Error>
GetInstalledPackageV1(qxapi::IResourceOps& tx, qxapi::ResourceID rID,
                      const std::optional<qxapi::ResourceInfo>& r) {
  auto fail = [&](const kxerr::Error& err, std::optional<qxapi::ResourceInfo> used) {
    return std::tuple{InstalledPackageV1{}, std::move(used), wrapGet(err, InstalledPackageV1Type)};
  };
  InstalledPackageV1 out;
  std::optional<qxapi::ResourceInfo> used = r;
  if (!r) {
    auto [data, got, err] = qxapi::GetCheckParse(tx, rID, InstalledPackageV1Type, false,
                                                 qxapi::DefaultUnmarshaler<InstalledPackageV1Data>);
    if (err) return fail(err, std::move(got));
    out.data = std::move(data);
    used = std::move(got);
  } else {
    // As for archives: with the view in hand, the metadata decides.
    auto [data, err] = qxapi::CheckParse(tx, *r, InstalledPackageV1Type,
                                         qxapi::DefaultUnmarshaler<InstalledPackageV1Data>);
    (void)err;  // not reported: see above
    out.data = std::move(data);
  }
  auto [meta, merr] = qxapi::GetMetadata(tx, rID, std::string(kPackageInstallationKey),
                                         qxapi::DefaultUnmarshaler<InstalledPackageV1Meta>);
  if (merr) return fail(kxerr::Wrap(merr, "failed to read metadata"), std::move(used));
  out.meta = std::move(meta);
  auto descriptor = tx.ResourceKeyValueGet(rID, std::string(kPackageDescriptorKey));
  if (!descriptor) {
    return fail(kxerr::Wrap(descriptor.error(), "failed to read package descriptor"),
                std::move(used));
  }
  out.package_desc = std::move(*descriptor);
  out.id = rID;
  return {std::move(out), std::move(used), {}};
}

std::tuple<PackagePutAssetsToWDV1, std::optional<qxapi::StructuralResource>, kxerr::Error>
GetPackagePutAssetsToWDV1(qxapi::IResourceOps& tx, qxapi::ResourceID rID,
                          const std::optional<qxapi::StructuralResource>& r) {
  PackagePutAssetsToWDV1 out;
  std::optional<qxapi::StructuralResource> res;
  kxerr::Error err;
  std::tie(res, err) = loadResourceFields(tx, rID, r);
  auto fail = [&](const kxerr::Error& e) {
    return std::tuple{out, res, wrapGet(e, PackagePutAssetsToWDV1Type)};
  };
  if (err) return fail(err);
  out.id = rID;
  auto [data, derr] = qxapi::CheckParse(tx, res->Info(), PackagePutAssetsToWDV1Type,
                                        qxapi::DefaultUnmarshaler<PackagePutAssetsToWDV1Data>);
  if (derr) return fail(derr);
  out.data = std::move(data);
  const qxapi::StructuralResource& loaded = *res;
  auto input = [&loaded](std::string_view n) { return loaded.GetInput(n); };
  auto pkgID = getFieldValue(tx, input, "package");
  if (!pkgID) return fail(pkgID.error());
  auto [pkg, pview, perr] = GetInstalledPackageV1(tx, *pkgID, std::nullopt);
  (void)pview;  // only the record is kept
  if (perr) return fail(perr);
  out.pkg = std::move(pkg);
  auto wdID = getFieldValue(tx, input, "workdirIn");
  if (!wdID) return fail(wdID.error());
  auto wd = GetWorkdirV1(tx, *wdID);
  if (!wd) return fail(wd.error());
  out.wd = std::move(wd->record);
  return {std::move(out), res, {}};
}

std::tuple<PackageUseV1, std::optional<qxapi::StructuralResource>, kxerr::Error> GetPackageUseV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r) {
  PackageUseV1 out;
  std::optional<qxapi::StructuralResource> res;
  kxerr::Error err;
  std::tie(res, err) = loadResourceFields(tx, rID, r);
  if (err) return {out, res, wrapGet(err, PackageUseV1Type)};
  out.id = rID;
  const qxapi::StructuralResource& loaded = *res;
  auto settingsID = getFieldValueOptional(
      tx, [&loaded](std::string_view n) { return loaded.GetInput(n); }, "settings");
  if (!settingsID) return {out, res, wrapGet(settingsID.error(), PackageUseV1Type)};
  if (!settingsID->IsEmpty()) {
    auto [settings, info, serr] =
        qxapi::GetParseData(tx, *settingsID, qxapi::DefaultUnmarshaler<PackageUseV1Settings>);
    (void)info;  // only the settings are kept
    if (serr) return {out, res, wrapGet(serr, PackageUseV1Type)};
    out.settings = std::move(settings);
  }
  return {out, res, {}};
}

std::tuple<ExecutableInfoV1, std::optional<qxapi::ValueResource>, kxerr::Error>
GetExecutableInfoV1(qxapi::IResourceOps& tx, qxapi::ResourceID rID,
                    const std::optional<qxapi::ValueResource>& r) {
  std::optional<qxapi::ValueResource> used = r;
  if (!used) {
    auto got = tx.GetValue(rID);
    if (!got) return {ExecutableInfoV1{}, std::nullopt, got.error()};
    used = std::move(*got);
  }
  ExecutableInfoV1 out;
  if (auto err = unmarshalJSON(used->Data().value_or(""), out.data)) {
    return {ExecutableInfoV1{}, used, err};
  }
  out.id = rID;
  auto meta = tx.ResourceKeyValueGetIfExists(rID, std::string(kExecutableMetaKey));
  if (!meta) return {out, used, meta.error()};
  if (*meta) {
    if (auto err = unmarshalJSON(**meta, out.meta)) return {out, used, err};
  }
  return {out, used, {}};
}

std::tuple<SoftwareInfoV1, std::optional<qxapi::StructuralResource>, kxerr::Error>
GetSoftwareInfoV1(qxapi::IResourceOps& tx, qxapi::ResourceID rID,
                  const std::optional<qxapi::StructuralResource>& r) {
  std::optional<qxapi::StructuralResource> res;
  kxerr::Error err;
  std::tie(res, err) = loadResourceFields(tx, rID, r);
  if (err) return {SoftwareInfoV1{}, res, err};
  SoftwareInfoV1 out;
  out.id = rID;
  out.descriptor = res->Data().value_or("");
  out.has_attached_blob = res->HasInput("softwareBlob");
  auto [name, found, nerr] = qxapi::GetMetadataOptional(tx, rID, std::string(kPackageNameKey),
                                                        qxapi::DefaultUnmarshaler<PackageNameV1>);
  (void)found;  // a missing name leaves it empty
  out.pkg_name = std::move(name);
  return {std::move(out), res, nerr};
}

}  // namespace orvane::kinds
