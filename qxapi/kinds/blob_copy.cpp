/*
 * Defines the types and schemas of blob copy and materialize requests, creates them, and reads
 * them and download requests back as records. Each reader takes the blob or storage blob id from
 * an input field and loads that resource too, so one call returns the request together with what
 * it works on. Getters fetch the resource and hand it to the matching reader, which can also be
 * called on a resource already at hand. Storage ids travel in the type names and not in the data,
 * so creating and reading must agree on how those names are built.
 */
#include "qxapi/kinds/blob_copy.h"

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kind_reads.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

using detail::quoted;

// The schemas, creators and readers below share these names, so a change here alters the schemas
// and leaves existing requests unreadable by the new name.
constexpr std::string_view kSourceField = "source";
constexpr std::string_view kCopyIncarnationField = "incarnation";
constexpr std::string_view kBlobField = "blob";

// The returned getter holds a reference to r and not a copy, so r must outlive it; the readers use
// it up within a single call.
FieldGetter inputsOf(const qxapi::StructuralResource& r) {
  return [&r](std::string_view n) { return r.GetInput(n); };
}

// The getters' common path: the resource unless rInfo has its fields, then
// the reader on it.
template <class Rec, class Read>
kx::Result<RecordView<Rec, qxapi::StructuralResource>> getThenRead(
    qxapi::IResourceRead& tx, qxapi::ResourceID id,
    const std::optional<qxapi::StructuralResource>& rInfo, std::string_view kind, Read&& read) {
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "cannot get {} resource {}", kind, quoted(id));
  };
  auto res = detail::requestResource(tx, id, rInfo, kind);
  if (!res) return kx::Err(wrap(res.error()));
  // The reader works on the resource while res still owns it; both are moved into the result
  // afterwards, so the record must not keep references into the resource.
  auto rec = read(*res);
  if (!rec) return kx::Err(wrap(rec.error()));
  return RecordView<Rec, qxapi::StructuralResource>{std::move(*rec), std::move(*res)};
}

}  // namespace

JsonMembers<BlobCopyV1Data> JsonFields(const BlobCopyV1Data*) {
  return qxapi::JsonFieldsOf<BlobCopyV1Data>(
      qxapi::JsonField(&BlobCopyV1Data::max_speed_bytes, "maxSpeedBytes"));
}

std::string BlobCopyV1::DstStorageID() const {
  // The type name joins both storages, so the source id is needed to pick out the destination.
  // Source is filled by ReadBlobCopyV1 but left empty by CreateBlobCopyV1. When no destination can
  // be derived, the whole type name is returned in place of an error.
  return BlobCopyDestination(rType.Name, Source.StorageID).value_or(rType.Name);
}
std::string BlobCopyV1::SourceFieldName() const { return std::string(kSourceField); }
// Built from the record's id, so it is meaningful once a creator or reader has set that id.
qxapi::FieldID BlobCopyV1::SourceFieldID() const { return id.FieldID(SourceFieldName()); }
std::string BlobCopyV1::IncarnationFieldName() const { return std::string(kCopyIncarnationField); }
qxapi::FieldID BlobCopyV1::IncarnationFieldID() const { return id.FieldID(IncarnationFieldName()); }

qxapi::ResourceType BlobCopyV1Type(std::string_view srcID, std::string_view dstID) {
  return {BlobCopyTypeName(srcID, dstID), "1"};
}
qxapi::ResourceSchema BlobCopyV1Schema(std::string_view srcID, std::string_view dstID) {
  // The source is declared as an input because ReadBlobCopyV1 looks for it among the inputs; the
  // incarnation is the output on which the result is given.
  return qxapi::NewResourceSchema(BlobCopyV1Type(srcID, dstID),
                                  {{std::string(kSourceField), qxapi::FieldTypeInput},
                                   {std::string(kCopyIncarnationField), qxapi::FieldTypeOutput}});
}
qxapi::ResourceType BlobMaterializeV1Type(std::string_view dstID) {
  // ReadBlobMaterializeV1 recovers dstID from this name with the same base, so the storage needs
  // no place in the request's data.
  return PerIDType(kBlobMaterializeBase, dstID, "1");
}
qxapi::ResourceSchema BlobMaterializeV1Schema(std::string_view dstID) {
  return qxapi::NewResourceSchema(BlobMaterializeV1Type(dstID),
                                  {{std::string(kBlobField), qxapi::FieldTypeInput},
                                   {std::string(kCopyIncarnationField), qxapi::FieldTypeOutput}});
}

kx::Result<BlobCopyV1> CreateBlobCopyV1(txCreateBlobCopyV1& tx, std::string_view srcStorage,
                                        std::string_view dstStorage,
                                        const std::optional<qxapi::Reference>& src,
                                        const BlobCopyV1Data& settings) {
  auto wrap = [](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to create BlobCopy resource"));
  };
  BlobCopyV1 c;
  // The type is set first because the resource is created from it, and the returned record then
  // carries exactly the type that was queued.
  c.rType = BlobCopyV1Type(srcStorage, dstStorage);
  c.Settings = settings;
  auto local = qxapi::CreateStruct(tx, c.rType, defaultMarshaler(settings));
  if (!local) return wrap(local.error());
  // Without src the input stays unset and the request can still be created, but ReadBlobCopyV1
  // will fail on it until the input has a value. The returned record leaves Source empty, since
  // the source is given by reference and not loaded here.
  if (src) tx.SetField(local->FieldID(std::string(kSourceField)), *src);
  auto id = tx.ToPersistentID(*local);
  if (!id) return wrap(id.error());
  c.id = *id;
  return c;
}

kx::Result<RecordView<BlobCopyV1, qxapi::StructuralResource>> GetBlobCopyV1(
    txGetBlobCopyV1& tx, qxapi::ResourceID resourceID,
    const std::optional<qxapi::StructuralResource>& rInfo) {
  return getThenRead<BlobCopyV1>(
      tx, resourceID, rInfo, "BlobCopy",
      [&](const qxapi::StructuralResource& r) { return ReadBlobCopyV1(tx, r); });
}

kx::Result<BlobCopyV1> ReadBlobCopyV1(txGetBlobCopyV1& tx, const qxapi::StructuralResource& r) {
  auto fail = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "cannot read BlobCopy resource {}", quoted(r.ID())));
  };
  BlobCopyV1 c;
  c.id = r.ID();
  c.rType = r.Type();
  c.is_deleted = r.IsDeleted();
  // The settings are parsed before the type is checked, so a resource of another kind whose data
  // does not parse is reported as a parse error.
  if (auto err = unmarshalJSON(r.Data().value_or(""), c.Settings)) return fail(err);
  if (!IDFromTypeName(c.rType.Name, kBlobCopyBase)) {
    // Not marked permanent: callers that retry ordinary errors retry this one.
    return fail(kxerr::Newf("{} is not a BlobCopy resource", kxfmt::Quote(c.rType.String())));
  }
  auto sourceID = getFieldValue(tx, inputsOf(r), kSourceField);
  if (!sourceID) return fail(kxerr::Wrapf(sourceID.error(), "cannot read source ID"));
  // The copy's own data holds just its settings; the hash, path and storage of the source come
  // from this second read, and DstStorageID depends on it.
  auto source = GetStorageBlobV1(tx, *sourceID);
  if (!source) return fail(kxerr::Wrapf(source.error(), "failed to read source info"));
  c.Source = std::move(source->record);
  return c;
}

kx::Result<BlobMaterializeV1> CreateBlobMaterializeV1(txCreateBlobMaterializeV1& tx,
                                                      std::string_view dstID, const BlobV1& blob) {
  const qxapi::ResourceID local = tx.CreateStruct(BlobMaterializeV1Type(dstID), {});
  // A blob without an id leaves the input unset. The request is created all the same, but
  // ReadBlobMaterializeV1 needs that input and will fail without it.
  if (!blob.id.IsEmpty()) tx.SetFieldToResource(local.FieldID(std::string(kBlobField)), blob.id);
  auto id = tx.ToPersistentID(local);
  if (!id) return kx::Err(kxerr::Wrapf(id.error(), "failed to create BlobMaterialize resource"));
  return BlobMaterializeV1{*id, std::string(dstID), blob};
}

kx::Result<RecordView<BlobMaterializeV1, qxapi::StructuralResource>> GetBlobMaterializeV1(
    txGetBlobMaterializeV1& tx, qxapi::ResourceID resourceID, const std::optional<qxapi::StructuralResource>& rInfo) {
  return getThenRead<BlobMaterializeV1>(
      tx, resourceID, rInfo, "BlobMaterialize",
      [&](const qxapi::StructuralResource& r) { return ReadBlobMaterializeV1(tx, r); });
}

kx::Result<BlobMaterializeV1> ReadBlobMaterializeV1(txGetBlobMaterializeV1& tx,
                                                    const qxapi::StructuralResource& r) {
  auto fail = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "cannot read BlobMaterialize resource {}", quoted(r.ID())));
  };
  BlobMaterializeV1 m;
  m.id = r.ID();
  auto storageID = IDFromTypeName(r.Type().Name, kBlobMaterializeBase);
  // Marked permanent, unlike the same mismatch in ReadBlobCopyV1, so callers that retry ordinary
  // errors treat the two differently.
  if (!storageID) {
    return fail(qxapi::NewPermanentError(
        kxerr::Newf("{} is not a BlobMaterialize resource", kxfmt::Quote(r.Type().String()))));
  }
  m.StorageID = std::move(*storageID);
  auto blobID = getFieldValue(tx, inputsOf(r), kBlobField);
  if (!blobID) return fail(kxerr::Wrapf(blobID.error(), "cannot get source blob ID"));
  // With nullopt, GetBlobV1 fetches the Blob and its fields itself. It accepts a Blob whose
  // incarnation is absent or broken, so callers must check m.Blob before relying on a copy.
  auto blob = GetBlobV1(tx, *blobID, std::nullopt);
  if (!blob) return fail(kxerr::Wrapf(blob.error(), "failed to read source blob info"));
  m.Blob = std::move(blob->record);
  return m;
}

kx::Result<RecordView<BlobDownloadV2, qxapi::StructuralResource>> GetBlobDownloadV2(
    txGetBlobDownloadV2& tx, qxapi::ResourceID resourceID, const std::optional<qxapi::StructuralResource>& rInfo) {
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "cannot get BlobDownload resource {}", quoted(resourceID));
  };
  auto res = loadResourceFields(tx, resourceID, rInfo);
  if (!res) return kx::Err(wrap(res.error()));
  auto d = ReadBlobDownloadV2(tx, *res);
  if (!d) return kx::Err(wrap(d.error()));
  return RecordView<BlobDownloadV2, qxapi::StructuralResource>{std::move(*d), std::move(*res)};
}

kx::Result<BlobDownloadV2> ReadBlobDownloadV2(txGetBlobDownloadV2& tx,
                                              const qxapi::StructuralResource& r) {
  // A type mismatch is returned without the wrapping used below, since CheckType is given the id
  // and both types itself.
  if (auto err = qxapi::CheckType(r.ID(), r.Type(), BlobDownloadV2Type)) return kx::Err(err);
  auto fail = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to read BlobDownload {} state", quoted(r.ID())));
  };
  BlobDownloadV2 d;
  d.id = r.ID();
  // The optional lookup makes an unset input a normal state: the caller gets a record with its id
  // and an empty Blob. A materialize request in the same state is an error.
  auto blobID = getFieldValueOptional(tx, inputsOf(r), kBlobField);
  if (!blobID) return fail(blobID.error());
  if (blobID->IsEmpty()) return d;
  auto blob = GetBlobV1(tx, *blobID, std::nullopt);
  if (!blob) return fail(blob.error());
  d.Blob = std::move(blob->record);
  return d;
}

}  // namespace orvane::kinds
