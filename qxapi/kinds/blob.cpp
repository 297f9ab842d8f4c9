/*
 * Writes blobs, their per-storage copies and conversion requests into a transaction and reads them
 * back as plain records. Reading a Blob follows a chain: its dynamic incarnation field leads to a
 * dummy, the dummy to a storage blob, and that blob's data and two metadata keys complete the
 * record. A conversion request points at a storage blob directly, through an input. Creators and
 * finders meet on the serialized hash data, so both sides must produce the same JSON bytes.
 * Creators queue their writes against a local id and ask for the persistent id afterwards.
 */
#include "qxapi/kinds/blob.h"

#include <algorithm>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kind_reads.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

// This is the prefix of a dynamic field that a storage id completes, as in "incarnation/library",
// while the next constant is the whole name of an input. The equal text is no link between them,
// so one can change without the other, but fields stored under the old name would no longer be
// found.
constexpr std::string_view kIncarnationPrefix = "incarnation";
constexpr std::string_view kIncarnationInput = "incarnation";

using detail::quoted;

// The Blob of an already-read resource.
kx::Result<BlobV1> loadBlobV1(txGetBlobV1& tx, const qxapi::StructuralResource& r) {
  BlobV1 b;
  // The type is checked before the data is parsed, so a resource of another kind is reported as a
  // type mismatch and not as a JSON error.
  if (auto err = qxapi::CheckType(r.ID(), r.Type(), BlobV1Type)) return kx::Err(err);
  b.id = r.ID();
  b.is_deleted = r.IsDeleted();
  // The cast limits parsing to the two hash fields; the id and the deleted flag come from the
  // resource and are not part of the stored JSON.
  if (auto err = unmarshalJSON(r.Data().value_or(""), static_cast<BlobV1Data&>(b))) {
    return kx::Err(kxerr::Wrapf(err, "parse Blob {} data", quoted(b.id)));
  }
  auto names = r.DynamicsWithPrefix(kIncarnationPrefix);
  if (!names) {
    return kx::Err(kxerr::Wrapf(names.error(), "get fields by prefix {}",
                                kxfmt::Quote(kIncarnationPrefix)));
  }
  // A Blob without an incarnation field is a valid result, with a zero dummy_id. The return also
  // protects front() below, which is undefined on an empty list.
  if (names->empty()) return b;
  // Normally there is one; the listing has no order of its own, so the
  // choice among several is made stable.
  std::sort(names->begin(), names->end());
  // Given "incarnation/b" and "incarnation/a" in either order, the sort puts "incarnation/a"
  // first, so repeated reads choose the same field.
  const std::string& name = names->front();
  b.IncarnationStorage = qxapi::TrimPrefix(name, "*");
  auto field = r.GetDynamicField(name);
  if (!field) return kx::Err(kxerr::Wrapf(field.error(), "get {} field", kxfmt::Quote(name)));
  // Both values are recorded before the early return, so a caller can tell a broken field (the
  // flag is set) from one without a value (the flag is clear and dummy_id is zero).
  b.incarnation_broken = (*field)->HasError();
  b.dummy_id = (*field)->Value;
  if (b.dummy_id.IsEmpty() || b.incarnation_broken) return b;
  auto blobID = tx.GetDummyValue(b.dummy_id.Ref());
  if (!blobID) return kx::Err(blobID.error());
  // The dummy exists but holds nothing: the caller sees a nonzero dummy_id beside an empty
  // Incarnation.
  if (blobID->IsEmpty()) return b;
  // Once the dummy names a storage blob, failing to read it fails the whole load, so an unreadable
  // copy is not mistaken for an absent one.
  auto incarnation = GetStorageBlobV1(tx, *blobID);
  if (!incarnation) {
    return kx::Err(kxerr::Wrapf(incarnation.error(), "read {} dummy field value {}",
                                kxfmt::Quote(b.IncarnationStorage), quoted(*blobID)));
  }
  b.Incarnation = std::move(incarnation->record);
  return b;
}

}  // namespace

JsonMembers<BlobV1Data> JsonFields(const BlobV1Data*) {
  // These keys are part of the bytes by which blobs are looked up; renaming one would make
  // existing blobs unfindable by their data.
  return qxapi::JsonFieldsOf<BlobV1Data>(qxapi::JsonField(&BlobV1Data::hash_origin, "hashOrigin"),
                                         qxapi::JsonField(&BlobV1Data::hash_value, "hashValue"));
}

JsonMembers<StorageBlobV1Metadata> JsonFields(const StorageBlobV1Metadata*) {
  // This record is stored beside the value and takes no part in lookup, so two records with
  // different paths can describe the same storage blob resource.
  return qxapi::JsonFieldsOf<StorageBlobV1Metadata>(
      qxapi::JsonField(&StorageBlobV1Metadata::path, "path"),
      qxapi::JsonField(&StorageBlobV1Metadata::size_bytes, "sizeBytes"),
      qxapi::JsonField(&StorageBlobV1Metadata::extension, "extension"));
}

qxapi::ResourceType StorageBlobV1::Type() const { return StorageBlobV1Type(StorageID); }

// The defaulted comparison covers both base parts too, so a record with nothing but StorageID set
// is not empty. CreateBlobV1 needs this to tell an omitted incarnation from an unsaved one.
bool StorageBlobV1::IsEmpty() const { return *this == StorageBlobV1{}; }

qxapi::ResourceType StorageBlobV1Type(std::string_view storageID) {
  return PerIDType(kStorageBlobBase, storageID, "1");
}

Partial<BlobV1> CreateBlobV1(txCreateBlobV1& tx, const BlobV1Data& data,
                             const StorageBlobV1& incarnation) {
  auto wrap = [](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "failed to create Blob resource");
  };
  // A default StorageBlobV1 passes and gives a Blob without an incarnation field. One with
  // StorageID "library" and a zero id is stopped here, before anything is queued, because the
  // field would have nothing to point at.
  if (incarnation.id.IsEmpty() && !incarnation.IsEmpty()) {
    return {BlobV1{},
            wrap(kxerr::New("Blob incarnation resource was not saved to Platform (no ID)"))};
  }
  auto bytes = marshalJSON(data);
  if (!bytes) {
    return {BlobV1{}, wrap(kxerr::Wrapf(bytes.error(), "failed to serialize Blob resource data"))};
  }
  // With ErrorIfExists false, creating the same hash twice yields the same Blob, so callers need
  // not look for it first.
  const qxapi::ResourceID local =
      tx.CreateSingleton(BlobV1Type, {.Data = std::move(*bytes), .ErrorIfExists = false});
  qxapi::ResourceID dummy;
  if (!incarnation.id.IsEmpty()) {
    // The field has to exist before a dummy can be set on it. The storage blob's id goes behind
    // the dummy, which is why loadBlobV1 needs two lookups to reach it.
    qxapi::FieldID field = local.FieldIDWithPrefix(kIncarnationPrefix, incarnation.StorageID);
    tx.CreateField(field, qxapi::FieldTypeDynamic);
    dummy = tx.SetDummy(field, incarnation.id.Ref());
  }
  auto id = tx.ToPersistentID(local);
  if (!id) return {BlobV1{}, wrap(id.error())};
  // The record is filled from the arguments and not read back, so if the Blob already existed, its
  // stored state, such as a deleted flag, does not show here.
  BlobV1 b;
  static_cast<BlobV1Data&>(b) = data;
  b.id = *id;
  b.Incarnation = incarnation;
  b.IncarnationStorage = incarnation.StorageID;
  auto dummyID = tx.ToPersistentID(dummy);
  if (!dummyID) return {b, wrap(dummyID.error())};
  b.dummy_id = *dummyID;
  return {b, {}};
}

kx::Result<RecordView<BlobV1, qxapi::StructuralResource>> GetBlobV1(
    txGetBlobV1& tx, qxapi::ResourceID resourceID,
    const std::optional<qxapi::StructuralResource>& rInfo) {
  auto wrap = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "cannot read Blob resource {} state", quoted(resourceID)));
  };
  // The resource must come with its fields, since loadBlobV1 searches them for the incarnation; it
  // is moved into the result after that search is done.
  auto res = loadResourceFields(tx, resourceID, rInfo);
  if (!res) return wrap(res.error());
  auto b = loadBlobV1(tx, *res);
  if (!b) return wrap(b.error());
  return RecordView<BlobV1, qxapi::StructuralResource>{std::move(*b), std::move(*res)};
}

kx::Result<std::optional<BlobV1>> FindBlobV1(txGetBlobV1& tx, const BlobV1Data& data) {
  auto wrap = [](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "cannot find Blob resource by data"));
  };
  auto bytes = marshalJSON(data);
  if (!bytes) return wrap(bytes.error());
  // The bytes must match those CreateBlobV1 stored. LoadFields is needed because loadBlobV1 takes
  // the incarnation field from this same resource.
  auto r = tx.GetSingleton(BlobV1Type, {.Data = std::move(*bytes), .LoadFields = true});
  if (!r) {
    if (kxerr::Is(r.error(), qxapi::ErrResourceDoesNotExist)) return std::optional<BlobV1>();
    return wrap(kxerr::Wrapf(r.error(), "find Blob resource by data"));
  }
  auto b = loadBlobV1(tx, *r);
  if (!b) return wrap(b.error());
  return std::optional<BlobV1>(std::move(*b));
}

kx::Result<RecordView<StorageBlobV1, qxapi::ValueResource>> GetStorageBlobV1(
    txGetStorageBlobV1& tx, qxapi::ResourceID resourceID) {
  auto wrap = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "cannot get StorageBlob {}", quoted(resourceID)));
  };
  auto v = tx.GetValue(resourceID);
  if (!v) return wrap(kxerr::Wrapf(v.error(), "failed to request StorageBlob resource from Platform"));
  auto sb = ReadStorageBlobV1(tx, *v);
  if (!sb) return wrap(sb.error());
  return RecordView<StorageBlobV1, qxapi::ValueResource>{std::move(*sb), std::move(*v)};
}

kx::Result<std::optional<StorageBlobV1>> FindStorageBlobV1(txGetStorageBlobV1& tx,
                                                          std::string_view storageID,
                                                          const BlobV1Data& data) {
  auto wrap = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "cannot find Blob/{} resource by data", storageID));
  };
  auto bytes = marshalJSON(data);
  if (!bytes) return wrap(bytes.error());
  // The lookup key is the type together with the bytes, so one hash kept in storages "a" and "b"
  // has two separate ids.
  auto id = tx.GetValueID(StorageBlobV1Type(storageID), *bytes);
  if (!id) {
    if (kxerr::Is(id.error(), qxapi::ErrResourceDoesNotExist)) return std::optional<StorageBlobV1>();
    return wrap(kxerr::Wrapf(id.error(), "find Blob/{} resource by data", storageID));
  }
  auto v = tx.GetValue(*id);
  // The id was already found, so a failure here is an error even if it says that the resource does
  // not exist; nullopt comes from the id lookup alone.
  if (!v) {
    return wrap(kxerr::Wrapf(v.error(), "failed to request Blob/{} resource from Platform", storageID));
  }
  auto sb = ReadStorageBlobV1(tx, *v);
  if (!sb) return wrap(sb.error());
  return std::optional<StorageBlobV1>(std::move(*sb));
}

// A storage blob is a value resource that clients may create too: data,
// metadata or a flag that it lacks or that does not parse is that blob's
// fault, which retrying cannot mend, and the request reading it gets the
// error; it must not end the controller's loop. A failed read stays as it
// is (the call, not the blob, failed).
namespace {
// The test looks at the original cause, while the permanent mark goes on the wrapped error, which
// keeps the message naming the resource.
kxerr::Error ownFault(const kxerr::Error& cause, const kxerr::Error& err) {
  return kxerr::Is(cause, qxapi::ErrMetadataDoesNotExist) ? qxapi::NewPermanentError(err) : err;
}
}  // namespace

kx::Result<StorageBlobV1> ReadStorageBlobV1(txGetStorageBlobV1& tx,
                                            const qxapi::ValueResource& resource) {
  const qxapi::ResourceID id = resource.ID();
  auto storageID = IDFromTypeName(resource.Type().Name, kStorageBlobBase);
  if (!storageID) {
    return kx::Err(qxapi::NewPermanentError(
        kxerr::Newf("unexpected Storage Blob type {}: resource {} is probably not a Storage Blob",
                    kxfmt::Quote(resource.Type().String()), quoted(id))));
  }
  StorageBlobV1 sb;
  sb.id = id;
  sb.is_deleted = resource.IsDeleted();
  sb.StorageID = std::move(*storageID);
  // Parsing through the base part keeps the hash data apart from the metadata, which is parsed
  // into the other base from its own key below.
  if (auto err = unmarshalJSON(resource.Data().value_or(""), static_cast<BlobV1Data&>(sb))) {
    return kx::Err(qxapi::NewPermanentError(
        kxerr::Wrapf(err, "failed to parse Storage Blob resource {} data as JSON", quoted(id))));
  }
  auto meta = tx.ResourceKeyValueGet(id, std::string(kStorageBlobInfoKey));
  if (!meta) {
    return kx::Err(ownFault(meta.error(),
                            kxerr::Wrapf(meta.error(), "failed to read Storage Blob resource {} metadata", quoted(id))));
  }
  if (auto err = unmarshalJSON(*meta, static_cast<StorageBlobV1Metadata&>(sb))) {
    return kx::Err(qxapi::NewPermanentError(
        kxerr::Wrapf(err, "failed to parse Storage Blob resource {} metadata as JSON", quoted(id))));
  }
  auto flag = tx.ResourceKeyValueGetFlag(id, std::string(kStorageBlobUploadToPrimaryKey));
  if (!flag) {
    return kx::Err(ownFault(flag.error(), kxerr::Wrapf(flag.error(),
                                                       "failed to parse Storage Blob resource {} UploadToPrimary flag",
                                                       quoted(id))));
  }
  sb.UploadToPrimary = *flag;
  return sb;
}

kx::Result<StorageBlobV1> CreateStorageBlobV1(txCreateStorageBlobV1& tx, std::string_view storageID,
                                              bool uploadToPrimary, const BlobV1Data& data,
                                              const StorageBlobV1Metadata& metadata) {
  auto wrap = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to create StorageBlob resource for storage {}",
                                kxfmt::Quote(storageID)));
  };
  // Refused before the type name is built, so no value is queued under a name that lacks its
  // storage.
  if (storageID.empty()) return wrap(qxapi::NewPermanentError(kxerr::New("empty StorageID")));
  // The value's bytes hold the hash data alone. Calls with the same data and storage but different
  // paths therefore address one resource, and the path goes into its metadata.
  auto local = qxapi::CreateValue(tx, StorageBlobV1Type(storageID), defaultMarshaler(data));
  if (!local) return wrap(local.error());
  if (auto err = qxapi::SetMetadata(tx, *local, std::string(kStorageBlobInfoKey),
                                    defaultMarshaler(metadata))) {
    return wrap(err);
  }
  // Written for false as well, because ReadStorageBlobV1 fails permanently when the key is
  // missing.
  tx.ResourceKeyValueSetFlag(*local, std::string(kStorageBlobUploadToPrimaryKey), uploadToPrimary);
  auto id = tx.ToPersistentID(*local);
  if (!id) return wrap(id.error());
  StorageBlobV1 sb;
  static_cast<BlobV1Data&>(sb) = data;
  static_cast<StorageBlobV1Metadata&>(sb) = metadata;
  sb.id = *id;
  sb.StorageID = std::string(storageID);
  sb.UploadToPrimary = uploadToPrimary;
  return sb;
}

kx::Result<StorageBlobConvertV1> CreateStorageBlobConvertV1(txCreateStorageBlobConvertV1& tx,
                                                            const StorageBlobV1& incarnation) {
  const qxapi::ResourceID local = tx.CreateStruct(StorageBlobConvertV1Type, {});
  // Without an id the input stays unset, and GetStorageBlobConvertV1 will then fail on this
  // request, although the record returned here still carries the incarnation.
  if (!incarnation.id.IsEmpty()) {
    tx.SetFieldToResource(local.FieldID(std::string(kIncarnationInput)), incarnation.id);
  }
  auto id = tx.ToPersistentID(local);
  if (!id) return kx::Err(kxerr::Wrapf(id.error(), "failed to create StorageBlobConvert resource"));
  return StorageBlobConvertV1{*id, incarnation};
}

kx::Result<RecordView<StorageBlobConvertV1, qxapi::StructuralResource>>
GetStorageBlobConvertV1(txGetStorageBlobConvertV1& tx, qxapi::ResourceID resourceID,
                        const std::optional<qxapi::StructuralResource>& rInfo) {
  auto wrap = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "cannot get StorageBlobConvert resource {}", quoted(resourceID)));
  };
  auto res = detail::requestResource(tx, resourceID, rInfo, "StorageBlobConvert");
  if (!res) return wrap(res.error());
  // The whole type is compared, version included, whereas ReadStorageBlobV1 looks at the name
  // alone.
  if (res->Type() != StorageBlobConvertV1Type) {
    return wrap(qxapi::NewPermanentError(kxerr::Newf("{} is not a StorageBlobConvert resource",
                                                     kxfmt::Quote(res->Type().String()))));
  }
  // This refers into res, so it must not be used once res is moved into the result.
  const qxapi::StructuralResource& r = *res;
  // An empty input names no storage blob: that is the error, rather than a
  // read of resource 0.
  auto blobID = getFieldValue(
      tx, [&](std::string_view n) { return r.GetInput(n); }, kIncarnationInput);
  if (!blobID) return wrap(kxerr::Wrapf(blobID.error(), "cannot get Storage Blob ID"));
  auto sb = GetStorageBlobV1(tx, *blobID);
  if (!sb) return wrap(kxerr::Wrapf(sb.error(), "failed to read Storage Blob"));
  return RecordView<StorageBlobConvertV1, qxapi::StructuralResource>{
      StorageBlobConvertV1{resourceID, std::move(sb->record)}, std::move(*res)};
}

}  // namespace orvane::kinds
