// Working directory kinds: a storage's place for working directories (the
// value resource "WorkingDirectory/<storage>"), one working directory (the
// ephemeral "WorkingDirectory") with the resources it holds and its named
// files, and the per-storage requests that create one ("WorkdirCreate/<storage>",
// versions 1 and 2). The storage controllers create and serve them; the
// runner and the kinds that embed a WorkdirV1 read them with GetWorkdirV1.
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
#include "qxapi/qxapi/schema.h"
#include "qxapi/qxapi/tx_read.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// The transaction views of the working directory kinds.
using txCreateStorageWorkdirV1 = qxapi::ITx;
using txGetStorageWorkdirV1 = qxapi::IResourceRead;
using txCreateWorkdir = qxapi::ITx;
using txCreateWorkdirCreateStorage = qxapi::ITx;

// A storage's place for working directories. Its JSON data is
// {"StorageID":...,"Location":...}; id is not part of it.
struct StorageWorkdirV1 {
  qxapi::ResourceID id;
  std::string StorageID;
  // The directory inside the storage under which working directories are
  // made.
  std::string Location;

  qxapi::ResourceID ID() const { return id; }
  // "WorkingDirectory/<StorageID>", version "1".
  qxapi::ResourceType Type() const;
  // True when id is 0 and both texts are empty.
  bool IsEmpty() const { return id.IsEmpty() && StorageID.empty() && Location.empty(); }

  friend bool operator==(const StorageWorkdirV1&, const StorageWorkdirV1&) = default;
};
JsonMembers<StorageWorkdirV1> JsonFields(const StorageWorkdirV1*);

// A named file of a working directory: Key is its name for the users, Path
// its path relative to the directory's root. JSON keys "Key" and "Path".
struct WorkdirFilePath {
  std::string Key;
  std::string Path;

  friend bool operator==(const WorkdirFilePath&, const WorkdirFilePath&) = default;
};
// The JSON members (qxapi/qxapi/json_record.h codes the records).
JsonMembers<WorkdirFilePath> JsonFields(const WorkdirFilePath*);

// The first entry of paths, in order, whose Key equals key byte for byte.
std::pair<WorkdirFilePath, bool> SelectWorkdirFilePath(
    const std::optional<std::vector<WorkdirFilePath>>& paths, std::string_view key);

// The JSON data of a "WorkingDirectory": {"files":[...],"paths":[...]}. An
// absent list is written as null and reads as an empty one.
struct WorkdirV1Data {
  std::optional<std::vector<std::string>> Files;
  std::optional<std::vector<WorkdirFilePath>> Paths;

  friend bool operator==(const WorkdirV1Data&, const WorkdirV1Data&) = default;
};
JsonMembers<WorkdirV1Data> JsonFields(const WorkdirV1Data*);

// One working directory.
struct WorkdirV1 : WorkdirV1Data {
  qxapi::ResourceID id;
  qxapi::ResourceID hold_id;         // in "resourcesToHold"; 0 when unset
  qxapi::ResourceID system_hold_id;  // in "systemResourcesToHold"; 0 when unset
  StorageWorkdirV1 Storage;          // what the input "storage" points to

  qxapi::ResourceID ID() const { return id; }
  qxapi::ResourceID HoldID() const { return hold_id; }
  qxapi::ResourceID SystemHoldID() const { return system_hold_id; }
  const qxapi::ResourceType& Type() const;
  // The fields "storage", "resourcesToHold" and "systemResourcesToHold" of
  // this resource. REQUIRES: id is not 0.
  qxapi::FieldID StorageFieldID() const;
  qxapi::FieldID HoldFieldID() const;
  qxapi::FieldID SystemHoldFieldID() const;
  // The same record with id 0.
  WorkdirV1 Copy() const;
  // The Path of the first named file whose Key is key; "" and false when
  // none is.
  std::pair<std::string, bool> Path(std::string_view key) const;

  friend bool operator==(const WorkdirV1&, const WorkdirV1&) = default;
};

// The per-storage create requests; they carry no data.
struct WorkdirCreateStorageV1 {
  qxapi::ResourceID id;
  qxapi::ResourceType rType;

  qxapi::FieldID WorkdirFieldID() const;
};

struct WorkdirCreateStorageV2 {
  qxapi::ResourceID id;
  qxapi::ResourceType rType;

  qxapi::FieldID WorkdirFieldID() const;
  qxapi::FieldID AllocationFieldID() const;
};

qxapi::ResourceType StorageWorkdirV1Type(std::string_view storageID);
// "WorkdirCreate/<storage>" in its two versions, with their fields.
qxapi::ResourceType WorkdirCreateStorageV1Type(std::string_view storageID);
qxapi::ResourceType WorkdirCreateStorageV2Type(std::string_view storageID);
qxapi::ResourceSchema WorkdirCreateStorageV1Schema(std::string_view storageID);
qxapi::ResourceSchema WorkdirCreateStorageV2Schema(std::string_view storageID);

// Creates the value resource of the storage's place and waits for its
// persistent id. Errors are wrapped "failed to create %q resource".
kx::Result<StorageWorkdirV1> CreateStorageWorkdirV1(txCreateStorageWorkdirV1& tx,
                                                    std::string_view storageID,
                                                    std::string_view location);

// Reads the value resource; its StorageID is taken from the type name (after
// "WorkingDirectory/"), whatever the data says, and the version is not
// compared. Another name fails with "%q is not a StorageWorkdir resource"; a
// read or parse failure is returned unchanged.
kx::Result<RecordView<StorageWorkdirV1, qxapi::ValueResource>> GetStorageWorkdirV1(
    txGetStorageWorkdirV1& tx, qxapi::ResourceID resourceID);

// Creates the ephemeral "WorkingDirectory" with wdData, its input "storage"
// set to wds and the hold fields set when not 0, and waits for its
// persistent id. A wds without id fails with "unknown
// WorkingDirectory/Storage" and creates nothing. Errors are wrapped "failed
// to create resource %q".
kx::Result<WorkdirV1> CreateWorkdirV1(txCreateWorkdir& tx, const WorkdirV1Data& wdData,
                                      const StorageWorkdirV1& wds, qxapi::ResourceID toHold,
                                      qxapi::ResourceID toHoldSystem);

// Reads a "WorkingDirectory":"1" (exact type) with its storage place. Errors
// are wrapped "failed to get %q %q" (type, id).
kx::Result<RecordView<WorkdirV1, qxapi::StructuralResource>> GetWorkdirV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID resourceID);

// Create the per-storage request without data and wait for its persistent
// id. Version 2 sets "allocation" when one is given. Errors are wrapped
// "failed to create %q resource".
kx::Result<WorkdirCreateStorageV1> CreateWorkdirCreateStorageV1(
    txCreateWorkdirCreateStorage& tx, std::string_view storageID);
kx::Result<WorkdirCreateStorageV2> CreateWorkdirCreateStorageV2(
    txCreateWorkdirCreateStorage& tx, std::string_view storageID,
    const std::optional<qxapi::Reference>& allocation);

// The request with the resource's own type, of whatever type it is; a load
// failure is returned unwrapped.
kx::Result<RecordView<WorkdirCreateStorageV2, qxapi::StructuralResource>>
GetWorkdirCreateStorageV2(qxapi::IResourceRead& tx, qxapi::ResourceID resourceID,
                          const std::optional<qxapi::StructuralResource>& rInfo);

}  // namespace orvane::kinds
