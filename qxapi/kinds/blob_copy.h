// The requests that move or expose blob data: BlobCopy (copy a storage blob
// from one storage to another), BlobMaterialize (make a Blob present in a
// storage) and BlobDownload version 2 (make a Blob downloadable). The data
// controllers create, serve and declare them; the transfer controller serves
// the copies.
//
// Thread safety: the records are plain values; every function runs on the
// thread that owns the transaction it is given and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/json_members.h"
#include "qxapi/kinds/results.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/schema.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"
#include "util/kxjson/values.h"

namespace orvane::kinds {

// The transaction views of the copy, materialise and download kinds.
using txGetBlobCopyV1 = qxapi::IResourceOps;
using txGetBlobDownloadV2 = qxapi::ITx;
using txGetBlobMaterializeV1 = qxapi::ITx;
using txCreateBlobCopyV1 = qxapi::ITx;
using txCreateBlobMaterializeV1 = qxapi::ITx;

// {"maxSpeedBytes":"<decimal>"}, always written.
struct BlobCopyV1Data {
  kxjson::BigUInt<uint64_t> max_speed_bytes;

  friend bool operator==(const BlobCopyV1Data&, const BlobCopyV1Data&) = default;
};
JsonMembers<BlobCopyV1Data> JsonFields(const BlobCopyV1Data*);

struct BlobCopyV1 {
  qxapi::ResourceID id;
  qxapi::ResourceType rType;  // as read or as created
  bool is_deleted = false;
  StorageBlobV1 Source;  // behind "source"; empty in the record a creator returns
  BlobCopyV1Data Settings;

  qxapi::ResourceID ID() const { return id; }
  const qxapi::ResourceType& Type() const { return rType; }
  bool IsDeleted() const { return is_deleted; }
  // The storage of the source storage blob, not a part of the type name.
  const std::string& SrcStorageID() const { return Source.StorageID; }
  // What follows "BlobCopy/", the source's storage id and "To" in the type
  // name; the whole type name when it does not begin so (callers log it).
  std::string DstStorageID() const;
  std::string SourceFieldName() const;
  // REQUIRES: id is not 0.
  qxapi::FieldID SourceFieldID() const;
  std::string IncarnationFieldName() const;
  // REQUIRES: id is not 0.
  qxapi::FieldID IncarnationFieldID() const;
  uint64_t MaxSpeed() const { return Settings.max_speed_bytes.Value(); }
};

struct BlobMaterializeV1 {
  qxapi::ResourceID id;
  std::string StorageID;  // the destination storage
  BlobV1 Blob;
};

struct BlobDownloadV2 {
  qxapi::ResourceID id;
  BlobV1 Blob;  // empty while "blob" is not set
};

// "BlobCopy/<src>To<dst>", version "1": "source" input, "incarnation" output.
qxapi::ResourceType BlobCopyV1Type(std::string_view srcID, std::string_view dstID);
qxapi::ResourceSchema BlobCopyV1Schema(std::string_view srcID, std::string_view dstID);
// "BlobMaterialize/<dst>", version "1": "blob" input, "incarnation" output.
qxapi::ResourceType BlobMaterializeV1Type(std::string_view dstID);
qxapi::ResourceSchema BlobMaterializeV1Schema(std::string_view dstID);

// Creates the copy with its settings, "source" set when src is given.
// Errors are wrapped "failed to create BlobCopy resource".
kx::Result<BlobCopyV1> CreateBlobCopyV1(txCreateBlobCopyV1& tx, std::string_view srcStorage,
                                        std::string_view dstStorage,
                                        const std::optional<qxapi::Reference>& src,
                                        const BlobCopyV1Data& settings);

// Errors are wrapped "cannot get BlobCopy resource %q".
kx::Result<RecordView<BlobCopyV1, qxapi::StructuralResource>> GetBlobCopyV1(
    txGetBlobCopyV1& tx, qxapi::ResourceID resourceID,
    const std::optional<qxapi::StructuralResource>& rInfo);

// Any type named "BlobCopy/..." whatever its version; another name fails
// with an ordinary (retryable) error. "source" is required. Errors are
// wrapped "cannot read BlobCopy resource %q".
kx::Result<BlobCopyV1> ReadBlobCopyV1(txGetBlobCopyV1& tx, const qxapi::StructuralResource& r);

// Creates the request, "blob" set when the blob has an id. Errors are
// wrapped "failed to create BlobMaterialize resource".
kx::Result<BlobMaterializeV1> CreateBlobMaterializeV1(txCreateBlobMaterializeV1& tx,
                                                      std::string_view dstID, const BlobV1& blob);

// Errors are wrapped "cannot get BlobMaterialize resource %q".
kx::Result<RecordView<BlobMaterializeV1, qxapi::StructuralResource>> GetBlobMaterializeV1(
    txGetBlobMaterializeV1& tx, qxapi::ResourceID resourceID, const std::optional<qxapi::StructuralResource>& rInfo);

// Any type named "BlobMaterialize/<dst>" whatever its version; another name
// fails permanently. "blob" is required. Errors are wrapped "cannot read
// BlobMaterialize resource %q".
kx::Result<BlobMaterializeV1> ReadBlobMaterializeV1(txGetBlobMaterializeV1& tx,
                                                    const qxapi::StructuralResource& r);

// Errors are wrapped "cannot get BlobDownload resource %q".
kx::Result<RecordView<BlobDownloadV2, qxapi::StructuralResource>> GetBlobDownloadV2(
    txGetBlobDownloadV2& tx, qxapi::ResourceID resourceID, const std::optional<qxapi::StructuralResource>& rInfo);

// The exact type "BlobDownload":"2" (its error is not wrapped here); an
// unset "blob" leaves Blob empty. The other errors are wrapped "failed to
// read BlobDownload %q state".
kx::Result<BlobDownloadV2> ReadBlobDownloadV2(txGetBlobDownloadV2& tx,
                                              const qxapi::StructuralResource& r);

}  // namespace orvane::kinds
