#include "qxapi/kinds/blob_requests.h"

#include <functional>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kind_reads.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/json.h"

namespace orvane::kinds {
namespace {

using detail::quoted;
using detail::quotedType;

constexpr std::string_view kHoldField = "hold";
constexpr std::string_view kIncarnationField = "incarnation";

// The identifier after "<base>/", or the whole name when it does not begin
// so: the readers of these kinds take any type.
std::string idOrName(const qxapi::ResourceType& t, std::string_view base) {
  return IDFromTypeName(t.Name, base).value_or(t.Name);
}

// A structural request with settings as its data, waited for.
template <class D>
kx::Result<qxapi::ResourceID> createRequest(qxapi::ITx& tx, const qxapi::ResourceType& rType,
                                            const D& settings,
                                            const std::function<void(qxapi::ResourceID)>& fill) {
  auto local = qxapi::CreateStruct(tx, rType, defaultMarshaler(settings));
  if (!local) return local;
  if (fill) fill(*local);
  return tx.ToPersistentID(*local);
}

// The resource read unless rInfo has its fields, its data decoded without a
// type check: the readers of the uploads.
template <class D>
kx::Result<RecordView<D, qxapi::StructuralResource>> readAnyUpload(
    qxapi::IResourceRead& tx, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& rInfo) {
  auto res = loadResourceFields(tx, rID, rInfo);
  if (!res) return kx::Err(res.error());
  auto data = qxapi::DefaultUnmarshaler<D>(res->Data().value_or(""));
  if (!data) return kx::Err(kxerr::Wrapf(data.error(), "failed to parse resource data"));
  return RecordView<D, qxapi::StructuralResource>{std::move(*data), std::move(*res)};
}

// The exact-type reads of the imports: read, type check, data.
template <class D>
kx::Result<RecordView<D, qxapi::StructuralResource>> readImport(
    qxapi::IResourceRead& tx, qxapi::ResourceID id,
    const std::optional<qxapi::StructuralResource>& rInfo, const qxapi::ResourceType& rType) {
  auto res = detail::requestResource(tx, id, rInfo, rType.Name);
  if (!res) return kx::Err(res.error());
  if (auto err = qxapi::CheckType(res->ID(), res->Type(), rType)) return kx::Err(err);
  D data;
  if (auto err = detail::parseResourceData(*res, data, rType.Name)) return kx::Err(err);
  return RecordView<D, qxapi::StructuralResource>{std::move(data), std::move(*res)};
}

}  // namespace

JsonMembers<BlobIndexV1Data> JsonFields(const BlobIndexV1Data*) {
  return qxapi::JsonFieldsOf<BlobIndexV1Data>(
      qxapi::JsonField(&BlobIndexV1Data::path, "path"),
      qxapi::JsonField(&BlobIndexV1Data::data_version, "dataVersion"),
      qxapi::JsonField(&BlobIndexV1Data::hash, "hash"),
      qxapi::JsonField(&BlobIndexV1Data::archive, "archive"),
      qxapi::JsonField(&BlobIndexV1Data::max_speed_bytes, "maxSpeedBytes"));
}

JsonMembers<BlobUploadV1Data> JsonFields(const BlobUploadV1Data*) {
  return qxapi::JsonFieldsOf<BlobUploadV1Data>(
      qxapi::JsonField(&BlobUploadV1Data::data_version, "dataVersion"),
      qxapi::JsonField(&BlobUploadV1Data::modification_time, "modificationTime"),
      qxapi::JsonField(&BlobUploadV1Data::local_path, "localPath"),
      qxapi::JsonField(&BlobUploadV1Data::path_signature, "pathSignature"),
      qxapi::JsonField(&BlobUploadV1Data::size_bytes, "sizeBytes"));
}

JsonMembers<BlobImportExternalV1Data> JsonFields(const BlobImportExternalV1Data*) {
  // "DataHeaders" keeps its capitals: the stored requests have always
  // carried it so.
  return qxapi::JsonFieldsOf<BlobImportExternalV1Data>(
      qxapi::JsonField(&BlobImportExternalV1Data::data_url, "dataURL"),
      qxapi::JsonField(&BlobImportExternalV1Data::data_headers, "DataHeaders"),
      qxapi::JsonField(&BlobImportExternalV1Data::data_version, "dataVersion"));
}

JsonMembers<BlobImportInternalV1Data> JsonFields(const BlobImportInternalV1Data*) {
  return qxapi::JsonFieldsOf<BlobImportInternalV1Data>(
      qxapi::JsonField(&BlobImportInternalV1Data::storage_id, "storageId"),
      qxapi::JsonField(&BlobImportInternalV1Data::path, "path"),
      qxapi::JsonField(&BlobImportInternalV1Data::data_version, "dataVersion"),
      qxapi::JsonField(&BlobImportInternalV1Data::max_speed_bytes, "maxSpeedBytes"));
}

std::string DataHeader::MarshalJSON() const {
  std::string out = "[";
  kxjson::AppendString(out, name);
  out.push_back(',');
  kxjson::AppendString(out, value);
  out.push_back(']');
  return out;
}

kxerr::Error DataHeader::UnmarshalJSON(std::string_view data) {
  auto j = kxjson::ParseJson(data);
  if (!j) return j.error();
  if (!j->is_array()) {
    return kxerr::Newf("json: cannot unmarshal {} into a value of type [2]string",
                       qxapi::detail::jsonTypeName(*j));
  }
  DataHeader h;
  std::string* parts[] = {&h.name, &h.value};
  for (size_t i = 0; i < j->size() && i < 2; ++i) {
    const auto& e = (*j)[i];
    if (e.is_null()) continue;
    if (!e.is_string()) {
      return kxerr::Newf("json: cannot unmarshal {} into a value of type string",
                         qxapi::detail::jsonTypeName(e));
    }
    *parts[i] = e.get<std::string>();
  }
  *this = std::move(h);
  return {};
}

qxapi::ResourceType BlobIndexV1::Type() const { return BlobIndexV1Type(StorageID); }
qxapi::FieldID BlobIndexV1::IncarnationFieldID() const {
  return id.FieldID(std::string(kIncarnationField));
}
qxapi::ResourceType StorageBlobUploadV1::Type() const { return StorageBlobUploadV1Type(StorageID); }

qxapi::ResourceType BlobIndexV1Type(std::string_view storageID) {
  return PerIDType(kBlobIndexBase, storageID, "1");
}
qxapi::ResourceSchema BlobIndexV1Schema(std::string_view storageID) {
  return qxapi::NewResourceSchema(BlobIndexV1Type(storageID),
                                  {{std::string(kHoldField), qxapi::FieldTypeOneTimeWritable},
                                   {std::string(kIncarnationField), qxapi::FieldTypeOutput}});
}
qxapi::ResourceType StorageBlobUploadV1Type(std::string_view storageID) {
  return PerIDType(kStorageBlobUploadBase, storageID, "1");
}
qxapi::ResourceSchema StorageBlobUploadV1Schema(std::string_view storageID) {
  return qxapi::NewResourceSchema(StorageBlobUploadV1Type(storageID),
                                  {{"blob", qxapi::FieldTypeOutput}});
}
qxapi::ResourceType BlobImportExternalStorageV1Type(std::string_view storageID) {
  return PerIDType(kBlobImportExternalBase, storageID, "1");
}
qxapi::ResourceSchema BlobImportExternalStorageV1Schema(std::string_view storageID) {
  return qxapi::NewResourceSchema(
      BlobImportExternalStorageV1Type(storageID),
      {{"handle", qxapi::FieldTypeOutput}, {"blob", qxapi::FieldTypeOutput}});
}

kx::Result<RecordView<BlobIndexV1, qxapi::StructuralResource>> GetBlobIndexV1(
    txGetBlobIndexV1& tx, qxapi::ResourceID resourceID,
    const std::optional<qxapi::StructuralResource>& rInfo) {
  auto wrap = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "cannot get BlobIndex {}", quoted(resourceID)));
  };
  auto res = detail::requestResource(tx, resourceID, rInfo, "BlobIndex");
  if (!res) return wrap(res.error());
  const qxapi::StructuralResource& r = *res;
  auto storageID = IDFromTypeName(r.Type().Name, kBlobIndexBase);
  if (!storageID) {
    return wrap(qxapi::NewPermanentError(
        kxerr::Newf("unexpected BlobIndex type {}: resource {} is probably not a BlobIndex",
                    quotedType(r.Type()), quoted(r.ID()))));
  }
  BlobIndexV1 bi;
  bi.id = r.ID();
  bi.is_deleted = r.IsDeleted();
  bi.StorageID = std::move(*storageID);
  if (auto err = detail::parseResourceData(r, static_cast<BlobIndexV1Data&>(bi), "BlobIndex")) {
    return wrap(err);
  }
  auto hold = getFieldValueOptional(
      tx, [&](std::string_view n) { return r.GetOneTimeWritable(n); }, kHoldField);
  if (!hold) return wrap(kxerr::Wrapf(hold.error(), "cannot read hold ID"));
  bi.hold_id = *hold;
  auto incarnation = getFieldValueOptional(
      tx, [&](std::string_view n) { return r.GetOutput(n); }, kIncarnationField);
  if (!incarnation) return wrap(kxerr::Wrapf(incarnation.error(), "cannot read incarnation ID"));
  if (!incarnation->IsEmpty()) {
    auto sb = GetStorageBlobV1(tx, *incarnation);
    if (!sb) return wrap(kxerr::Wrapf(sb.error(), "cannot read incarnation info"));
    bi.Incarnation = std::move(sb->record);
  }
  return RecordView<BlobIndexV1, qxapi::StructuralResource>{std::move(bi), std::move(*res)};
}

kx::Result<BlobIndexV1> CreateBlobIndexV1(txCreateBlobIndexV1& tx, std::string_view storageID,
                                          const BlobIndexV1Data& settings, qxapi::ResourceID hold) {
  auto id = createRequest(tx, BlobIndexV1Type(storageID), settings, [&](qxapi::ResourceID local) {
    if (!hold.IsEmpty()) tx.SetFieldToResource(local.FieldID(std::string(kHoldField)), hold);
  });
  if (!id) {
    return kx::Err(kxerr::Wrapf(id.error(), "failed to create BlobIndex/{} resource", storageID));
  }
  BlobIndexV1 bi;
  static_cast<BlobIndexV1Data&>(bi) = settings;
  bi.id = *id;
  bi.hold_id = hold;
  bi.StorageID = std::string(storageID);
  return bi;
}

kx::Result<RecordView<BlobUploadV1, qxapi::StructuralResource>> GetBlobUploadV1(
    txGetBlobUploadV1& tx, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& rInfo) {
  auto read = readAnyUpload<BlobUploadV1Data>(tx, rID, rInfo);
  if (!read) return kx::Err(kxerr::Wrapf(read.error(), "cannot get {}", quotedType(BlobUploadV1Type)));
  return RecordView<BlobUploadV1, qxapi::StructuralResource>{
      BlobUploadV1{rID, std::move(read->record)}, std::move(read->view)};
}

kx::Result<StorageBlobUploadV1> CreateStorageBlobUploadV1(txCreateStorageBlobUploadV1& tx,
                                                          std::string_view storageID,
                                                          const BlobUploadV1Data& settings) {
  const qxapi::ResourceType rType = StorageBlobUploadV1Type(storageID);
  auto id = createRequest(tx, rType, settings, nullptr);
  if (!id) return kx::Err(kxerr::Wrapf(id.error(), "cannot create {}", quotedType(rType)));
  return StorageBlobUploadV1{*id, std::string(storageID), settings};
}

kx::Result<RecordView<StorageBlobUploadV1, qxapi::StructuralResource>>
GetStorageBlobUploadV1(txGetBlobUploadV1& tx, qxapi::ResourceID rID,
                       const std::optional<qxapi::StructuralResource>& rInfo) {
  auto read = readAnyUpload<BlobUploadV1Data>(tx, rID, rInfo);
  if (!read) return kx::Err(kxerr::Wrapf(read.error(), "cannot get storage blob upload"));
  std::string storageID = idOrName(read->view->Type(), kStorageBlobUploadBase);
  return RecordView<StorageBlobUploadV1, qxapi::StructuralResource>{
      StorageBlobUploadV1{rID, std::move(storageID), std::move(read->record)}, std::move(read->view)};
}

kx::Result<RecordView<BlobImportExternalV1, qxapi::StructuralResource>>
GetBlobImportExternalV1(txGetBlobImportExternalV1& tx, qxapi::ResourceID resourceID,
                        const std::optional<qxapi::StructuralResource>& rInfo) {
  auto read = readImport<BlobImportExternalV1Data>(tx, resourceID, rInfo, BlobImportExternalV1Type);
  if (!read) {
    return kx::Err(
        kxerr::Wrapf(read.error(), "cannot get BlobImportExternal {}", quoted(resourceID)));
  }
  BlobImportExternalV1 out;
  static_cast<BlobImportExternalV1Data&>(out) = std::move(read->record);
  out.id = resourceID;
  return RecordView<BlobImportExternalV1, qxapi::StructuralResource>{std::move(out),
                                                                     std::move(read->view)};
}

kx::Result<RecordView<BlobImportExternalStorageV1, qxapi::StructuralResource>>
GetBlobImportExternalStorageV1(txGetBlobImportExternalStorageV1& tx, qxapi::ResourceID resourceID,
                               const std::optional<qxapi::StructuralResource>& rInfo) {
  // "<Storage>" stands in these texts as it is.
  constexpr std::string_view kKind = "BlobImportExternal/<Storage>";
  auto wrap = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "cannot get {} {}", kKind, quoted(resourceID)));
  };
  auto res = detail::requestResource(tx, resourceID, rInfo, kKind);
  if (!res) return wrap(res.error());
  BlobImportExternalStorageV1 out;
  out.id = resourceID;
  out.StorageID = idOrName(res->Type(), kBlobImportExternalBase);
  if (auto err =
          detail::parseResourceData(*res, static_cast<BlobImportExternalV1Data&>(out), kKind)) {
    return wrap(err);
  }
  return RecordView<BlobImportExternalStorageV1, qxapi::StructuralResource>{std::move(out),
                                                                            std::move(*res)};
}

kx::Result<BlobImportExternalStorageV1> CreateBlobImportExternalStorageV1(
    txCreateBlobImportExternalStorageV1& tx, std::string_view storageID,
    const BlobImportExternalV1Data& settings) {
  const qxapi::ResourceType rType = BlobImportExternalStorageV1Type(storageID);
  auto id = createRequest(tx, rType, settings, nullptr);
  if (!id)
    return kx::Err(kxerr::Wrapf(id.error(), "failed to create {} resource", quotedType(rType)));
  BlobImportExternalStorageV1 out;
  static_cast<BlobImportExternalV1Data&>(out) = settings;
  out.id = *id;
  out.StorageID = std::string(storageID);
  return out;
}

kx::Result<RecordView<BlobImportInternalV1, qxapi::StructuralResource>>
GetBlobImportInternalV1(txGetBlobImportInternalV1& tx, qxapi::ResourceID resourceID,
                        const std::optional<qxapi::StructuralResource>& rInfo) {
  auto read = readImport<BlobImportInternalV1Data>(tx, resourceID, rInfo, BlobImportInternalV1Type);
  if (!read) {
    return kx::Err(
        kxerr::Wrapf(read.error(), "cannot get BlobImportInternal {}", quoted(resourceID)));
  }
  BlobImportInternalV1 out;
  static_cast<BlobImportInternalV1Data&>(out) = std::move(read->record);
  out.id = resourceID;
  return RecordView<BlobImportInternalV1, qxapi::StructuralResource>{std::move(out),
                                                                     std::move(read->view)};
}

}  // namespace orvane::kinds
