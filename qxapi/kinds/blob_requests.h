// The requests through which data enters a storage and becomes a blob:
// BlobIndex (hash the file at a path of a storage), BlobUpload and its
// per-storage form (a client uploads a local file), BlobImportExternal and
// its per-storage form (fetch a URL), and BlobImportInternal (take a file of
// another storage). The data controllers answer the storage-independent ones
// with per-storage requests that the storage controllers serve.
//
// Thread safety: the records are plain values; every function runs on the
// thread that owns the transaction it is given and keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/hash.h"
#include "qxapi/kinds/json_members.h"
#include "qxapi/kinds/results.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/schema.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"
#include "util/kxjson/values.h"

namespace orvane::kinds {

// The transaction views of the request kinds.
using txGetBlobIndexV1 = qxapi::IResourceOps;
using txGetBlobImportExternalV1 = qxapi::IResourceOps;
using txGetBlobImportInternalV1 = qxapi::IResourceOps;
using txGetBlobImportExternalStorageV1 = qxapi::IResourceRead;
using txGetBlobUploadV1 = qxapi::IResourceRead;
using txCreateBlobIndexV1 = qxapi::ITx;
using txCreateBlobImportExternalStorageV1 = qxapi::ITx;
using txCreateStorageBlobUploadV1 = qxapi::ITx;

// {"path":...,"dataVersion":...,"hash":{...},"archive":...,"maxSpeedBytes":"<decimal>"}.
struct BlobIndexV1Data {
  std::string path;  // where the file lies in the storage
  std::string data_version;
  Hash hash;  // may be empty
  bool archive = false;
  kxjson::BigUInt<uint64_t> max_speed_bytes;  // a speed limit in bytes

  friend bool operator==(const BlobIndexV1Data&, const BlobIndexV1Data&) = default;
};
JsonMembers<BlobIndexV1Data> JsonFields(const BlobIndexV1Data*);

// {"dataVersion":...,"modificationTime":"<Unix seconds>","localPath":...,
// "pathSignature":...,"sizeBytes":"<decimal>"}.
struct BlobUploadV1Data {
  std::string data_version;
  kxjson::UnixTime modification_time;
  std::string local_path;  // on the uploading client's machine
  std::string path_signature;
  kxjson::BigUInt<uint64_t> size_bytes;

  friend bool operator==(const BlobUploadV1Data&, const BlobUploadV1Data&) = default;
};
JsonMembers<BlobUploadV1Data> JsonFields(const BlobUploadV1Data*);

// One request header for the URL, written as the JSON pair ["name","value"].
// Reading keeps the first two strings of the list and leaves missing ones
// empty.
struct DataHeader {
  std::string name;
  std::string value;

  std::string MarshalJSON() const;
  [[nodiscard]] kxerr::Error UnmarshalJSON(std::string_view data);

  friend bool operator==(const DataHeader&, const DataHeader&) = default;
};

// {"dataURL":...,"DataHeaders":[["name","value"],...] or null,"dataVersion":...}.
struct BlobImportExternalV1Data {
  std::string data_url;
  std::optional<std::vector<DataHeader>> data_headers;
  std::string data_version;

  friend bool operator==(const BlobImportExternalV1Data&,
                         const BlobImportExternalV1Data&) = default;
};
JsonMembers<BlobImportExternalV1Data> JsonFields(const BlobImportExternalV1Data*);

// {"storageId":...,"path":...,"dataVersion":...,"maxSpeedBytes":"<decimal>"}.
struct BlobImportInternalV1Data {
  std::string storage_id;  // the storage in which the file lies
  std::string path;
  std::string data_version;
  kxjson::BigUInt<uint64_t> max_speed_bytes;

  friend bool operator==(const BlobImportInternalV1Data&,
                         const BlobImportInternalV1Data&) = default;
};
JsonMembers<BlobImportInternalV1Data> JsonFields(const BlobImportInternalV1Data*);

struct BlobIndexV1 : BlobIndexV1Data {
  qxapi::ResourceID id;
  qxapi::ResourceID hold_id;  // held by "hold"; 0 when none
  bool is_deleted = false;
  std::string StorageID;
  StorageBlobV1 Incarnation;  // empty until the output is set

  qxapi::ResourceID ID() const { return id; }
  // "BlobIndex/<StorageID>", version "1".
  qxapi::ResourceType Type() const;
  // REQUIRES: id is not 0.
  qxapi::FieldID IncarnationFieldID() const;
  bool IsDeleted() const { return is_deleted; }
};

struct BlobUploadV1 {
  qxapi::ResourceID id;
  BlobUploadV1Data Data;
};

struct StorageBlobUploadV1 {
  qxapi::ResourceID id;
  std::string StorageID;
  BlobUploadV1Data Data;

  // "BlobUpload/<StorageID>", version "1".
  qxapi::ResourceType Type() const;
};

struct BlobImportExternalV1 : BlobImportExternalV1Data {
  qxapi::ResourceID id;
};

struct BlobImportExternalStorageV1 : BlobImportExternalV1Data {
  qxapi::ResourceID id;
  std::string StorageID;
};

struct BlobImportInternalV1 : BlobImportInternalV1Data {
  qxapi::ResourceID id;
};

qxapi::ResourceType BlobIndexV1Type(std::string_view storageID);
qxapi::ResourceSchema BlobIndexV1Schema(std::string_view storageID);
qxapi::ResourceType StorageBlobUploadV1Type(std::string_view storageID);
qxapi::ResourceSchema StorageBlobUploadV1Schema(std::string_view storageID);
qxapi::ResourceType BlobImportExternalStorageV1Type(std::string_view storageID);
qxapi::ResourceSchema BlobImportExternalStorageV1Schema(std::string_view storageID);

// Any type named "BlobIndex/<storage>" whatever its version; another name
// fails permanently. Errors are wrapped "cannot get BlobIndex %q".
kx::Result<RecordView<BlobIndexV1, qxapi::StructuralResource>> GetBlobIndexV1(
    txGetBlobIndexV1& tx, qxapi::ResourceID resourceID,
    const std::optional<qxapi::StructuralResource>& rInfo);

// Creates the request with its settings, "hold" set when hold is not 0.
// Errors are wrapped "failed to create BlobIndex/%s resource".
kx::Result<BlobIndexV1> CreateBlobIndexV1(txCreateBlobIndexV1& tx, std::string_view storageID,
                                          const BlobIndexV1Data& settings, qxapi::ResourceID hold);

// A resource of any type read as an upload: only its data is decoded.
// Errors are wrapped "cannot get %q" (BlobUploadV1Type).
kx::Result<RecordView<BlobUploadV1, qxapi::StructuralResource>> GetBlobUploadV1(
    txGetBlobUploadV1& tx, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& rInfo);

// Errors are wrapped "cannot create %q" (the per-storage type).
kx::Result<StorageBlobUploadV1> CreateStorageBlobUploadV1(txCreateStorageBlobUploadV1& tx,
                                                          std::string_view storageID,
                                                          const BlobUploadV1Data& settings);

// As GetBlobUploadV1; StorageID is the name after "BlobUpload/", or the
// whole name when it does not begin so. Errors are wrapped "cannot get
// storage blob upload".
kx::Result<RecordView<StorageBlobUploadV1, qxapi::StructuralResource>>
GetStorageBlobUploadV1(txGetBlobUploadV1& tx, qxapi::ResourceID rID,
                       const std::optional<qxapi::StructuralResource>& rInfo);

// The exact type "BlobImportExternal":"1". Errors are wrapped "cannot get
// BlobImportExternal %q".
kx::Result<RecordView<BlobImportExternalV1, qxapi::StructuralResource>>
GetBlobImportExternalV1(txGetBlobImportExternalV1& tx, qxapi::ResourceID resourceID,
                        const std::optional<qxapi::StructuralResource>& rInfo);

// Any type; StorageID as in GetStorageBlobUploadV1 with "BlobImportExternal/".
// Errors are wrapped "cannot get BlobImportExternal/<Storage> %q".
kx::Result<RecordView<BlobImportExternalStorageV1, qxapi::StructuralResource>>
GetBlobImportExternalStorageV1(txGetBlobImportExternalStorageV1& tx, qxapi::ResourceID resourceID,
                               const std::optional<qxapi::StructuralResource>& rInfo);

// Errors are wrapped "failed to create %q resource" (the per-storage type).
kx::Result<BlobImportExternalStorageV1> CreateBlobImportExternalStorageV1(
    txCreateBlobImportExternalStorageV1& tx, std::string_view storageID,
    const BlobImportExternalV1Data& settings);

// The exact type "BlobImportInternal":"1". Errors are wrapped "cannot get
// BlobImportInternal %q".
kx::Result<RecordView<BlobImportInternalV1, qxapi::StructuralResource>>
GetBlobImportInternalV1(txGetBlobImportInternalV1& tx, qxapi::ResourceID resourceID,
                        const std::optional<qxapi::StructuralResource>& rInfo);

}  // namespace orvane::kinds
