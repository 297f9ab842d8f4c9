// Blob kinds: the storage-independent Blob (a singleton per hash whose data
// is its identity) with its current incarnation, the storage blob (the value
// resource "Blob/<storage>" of one copy, with the copy's path, size and
// extension in its metadata), and StorageBlobConvert, the request to turn a
// storage blob into its Blob. The storage and data controllers create, find
// and read them; the request kinds of blob_requests.h and blob_copy.h build
// on these records.
//
// Thread safety: the records are plain values; every function runs on the
// thread that owns the transaction it is given and keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qxapi/kinds/json_members.h"
#include "qxapi/kinds/results.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"
#include "util/kxjson/values.h"

namespace orvane::kinds {

// The metadata of a storage blob: its BlobInfo record (JSON, required) and
// the flag set while the copy still has to reach the primary storage.
inline constexpr std::string_view kStorageBlobInfoKey = "ctl/file/blobInfo";
inline constexpr std::string_view kStorageBlobUploadToPrimaryKey = "ctl/file/uploadToPrimary";

// The transaction views of the blob kinds.
using txGetBlobV1 = qxapi::ITx;
using txGetStorageBlobV1 = qxapi::IResourceOps;
using txGetStorageBlobConvertV1 = qxapi::IResourceOps;
using txCreateBlobV1 = qxapi::ITx;
using txCreateStorageBlobV1 = qxapi::ITx;
using txCreateStorageBlobConvertV1 = qxapi::ITx;

// Where a hash came from and with which algorithm; content hashes read
// "Content/" and the algorithm in capitals ("Content/SHA256").
using BlobHashOrigin = std::string;

// The identity of a blob, the data of the Blob and of every storage blob:
// {"hashOrigin":...,"hashValue":...}, both always written, the hex text as
// it was given. Singletons and value resources are found by these bytes, so
// every writer must produce them alike.
struct BlobV1Data {
  BlobHashOrigin hash_origin;
  kxjson::Hex hash_value;

  friend bool operator==(const BlobV1Data&, const BlobV1Data&) = default;
};
JsonMembers<BlobV1Data> JsonFields(const BlobV1Data*);

// The value of "ctl/file/blobInfo": {"path":...,"sizeBytes":"<decimal>",
// "extension":...}, all always written.
struct StorageBlobV1Metadata {
  std::string path;  // where the copy lies in its storage
  kxjson::BigUInt<uint64_t> size_bytes;
  std::string extension;

  friend bool operator==(const StorageBlobV1Metadata&, const StorageBlobV1Metadata&) = default;
};
JsonMembers<StorageBlobV1Metadata> JsonFields(const StorageBlobV1Metadata*);

// One copy of a blob in one storage.
struct StorageBlobV1 : BlobV1Data, StorageBlobV1Metadata {
  qxapi::ResourceID id;
  bool is_deleted = false;
  std::string StorageID;
  bool UploadToPrimary = false;

  qxapi::ResourceID ID() const { return id; }
  // "Blob/<StorageID>", version "1".
  qxapi::ResourceType Type() const;
  bool IsDeleted() const { return is_deleted; }
  // True only when every field has its zero value.
  bool IsEmpty() const;

  friend bool operator==(const StorageBlobV1&, const StorageBlobV1&) = default;
};

// A blob with its current incarnation: the storage blob behind the dynamic
// field "incarnation/<storage>" (through a dummy resource).
struct BlobV1 : BlobV1Data {
  qxapi::ResourceID id;
  bool is_deleted = false;
  qxapi::ResourceID dummy_id;       // the dummy behind the incarnation field; 0 when none
  bool incarnation_broken = false;  // the incarnation field holds an error
  StorageBlobV1 Incarnation;        // empty when there is none or it is broken
  std::string IncarnationStorage;   // the storage named by the incarnation field

  qxapi::ResourceID ID() const { return id; }

  friend bool operator==(const BlobV1&, const BlobV1&) = default;
};

// The request to turn the storage blob in its input "incarnation" into its
// Blob, given on the output "blob".
struct StorageBlobConvertV1 {
  qxapi::ResourceID id;
  StorageBlobV1 Incarnation;
};

qxapi::ResourceType StorageBlobV1Type(std::string_view storageID);

// Creates (or takes, when one with this data exists) the Blob of data, and,
// when the incarnation has an id, its field "incarnation/<storage>" through
// a dummy that holds the incarnation. An incarnation that is not empty but
// has no id fails with "Blob incarnation resource was not saved to Platform
// (no ID)" and queues nothing. A failure to resolve the dummy comes with the
// filled record. Errors are wrapped "failed to create Blob resource".
Partial<BlobV1> CreateBlobV1(txCreateBlobV1& tx, const BlobV1Data& data,
                             const StorageBlobV1& incarnation);

// The Blob resourceID, read with its fields unless rInfo has them. A broken
// incarnation and a dummy without value are no errors. Errors are wrapped
// "cannot read Blob resource %q state".
kx::Result<RecordView<BlobV1, qxapi::StructuralResource>> GetBlobV1(
    txGetBlobV1& tx, qxapi::ResourceID resourceID,
    const std::optional<qxapi::StructuralResource>& rInfo);

// The Blob of data: nullopt without error when there is none; a Blob that
// exists but cannot be read is an error. Errors are wrapped "cannot find
// Blob resource by data".
kx::Result<std::optional<BlobV1>> FindBlobV1(txGetBlobV1& tx, const BlobV1Data& data);

// The storage blob resourceID. Errors are wrapped "cannot get StorageBlob %q".
kx::Result<RecordView<StorageBlobV1, qxapi::ValueResource>> GetStorageBlobV1(
    txGetStorageBlobV1& tx, qxapi::ResourceID resourceID);

// The storage blob of data in storageID, as FindBlobV1. Errors are wrapped
// "cannot find Blob/%s resource by data".
kx::Result<std::optional<StorageBlobV1>> FindStorageBlobV1(txGetStorageBlobV1& tx,
                                                          std::string_view storageID,
                                                          const BlobV1Data& data);

// A storage blob already read: any type named "Blob/<storage>" whatever its
// version (another name fails permanently), its data and both metadata keys.
kx::Result<StorageBlobV1> ReadStorageBlobV1(txGetStorageBlobV1& tx,
                                            const qxapi::ValueResource& resource);

// Creates (or takes) the storage blob of data in storageID and writes both
// metadata keys, the flag also when false. An empty storage id fails
// permanently with "empty StorageID". Errors are wrapped "failed to create
// StorageBlob resource for storage %q".
kx::Result<StorageBlobV1> CreateStorageBlobV1(txCreateStorageBlobV1& tx, std::string_view storageID,
                                              bool uploadToPrimary, const BlobV1Data& data,
                                              const StorageBlobV1Metadata& metadata);

// Creates the request, its input set when the incarnation has an id. Errors
// are wrapped "failed to create StorageBlobConvert resource".
kx::Result<StorageBlobConvertV1> CreateStorageBlobConvertV1(txCreateStorageBlobConvertV1& tx,
                                                            const StorageBlobV1& incarnation);

// The request with its incarnation; an empty input fails with "field %q is
// empty". Errors are wrapped "cannot get StorageBlobConvert resource %q".
kx::Result<RecordView<StorageBlobConvertV1, qxapi::StructuralResource>>
GetStorageBlobConvertV1(txGetStorageBlobConvertV1& tx, qxapi::ResourceID resourceID,
                        const std::optional<qxapi::StructuralResource>& rInfo);

}  // namespace orvane::kinds
