// The compute and storage-space kinds: a quota (the queue, user, cores and
// memory that work asks for), the compute request and allocation of a
// runner, the storage-space request and allocation of a storage, and the
// limits record they share. The command runner and the storage controller
// read the requests and answer them with allocations; command rendering
// reads the limits through ToMap.
//
// Includes the JSON record coder: only code that codes kind records
// includes this header.
// Thread safety: every function runs on the thread that owns the
// transaction it is given and keeps no state; records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qxapi/kinds/results.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/json_record.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/schema.h"
#include "qxapi/qxapi/tx_read.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"
#include "util/kxjson/json.h"
#include "util/kxjson/values.h"

namespace orvane::kinds {

// The limits of a quota or an allocation. Every key is left out of the JSON
// when its field is zero or empty.
struct ComputeLimitsInfo {
  std::string Queue;      // "queue"
  std::string User;       // "user"
  int64_t CPU = 0;        // "cpuCores": whole cores
  kxjson::SizeUnit RAM;   // "memory": a size text ("20MB"); a JSON number is refused
  std::string QueueName;  // "queueName": preferred by the allocations over Queue
  int64_t MemoryBytes = 0;  // "memoryBytes": preferred by the compute allocation over RAM

  friend bool operator==(const ComputeLimitsInfo&, const ComputeLimitsInfo&) = default;
};

inline qxapi::JsonFieldList<ComputeLimitsInfo> JsonFields(const ComputeLimitsInfo*) {
  using R = ComputeLimitsInfo;
  return qxapi::JsonFieldsOf<R>(qxapi::JsonField(&R::Queue, "queue,omitempty"),
                                qxapi::JsonField(&R::User, "user,omitempty"),
                                qxapi::JsonField(&R::CPU, "cpuCores,omitempty"),
                                qxapi::JsonField(&R::RAM, "memory,omitempty"),
                                qxapi::JsonField(&R::QueueName, "queueName,omitempty"),
                                qxapi::JsonField(&R::MemoryBytes, "memoryBytes,omitempty"));
}

// The limits as command rendering sees them: "cpu", "ram" (a map of the
// memory in "bytes", "b", "kb", "mb", "gb", "kib", "mib", "gib") and the
// same eight sizes as "memory_bytes", "memory_b", "memory_kb" and so on, ten
// keys in all. The memory is RAM (MemoryBytes is not used), each size
// divided with the remainder dropped. Nothing for no record.
std::optional<kxjson::Json> ToMap(const ComputeLimitsInfo* limits);

// A quota: a "Quota" value resource whose data is its limits.
struct QuotaV1 {
  qxapi::ResourceID id;
  ComputeLimitsInfo data;

  qxapi::ResourceID ID() const { return id; }
  const std::string& QueueName() const { return data.Queue; }
  const std::string& UserName() const { return data.User; }
  int64_t CPU() const { return data.CPU; }
  int64_t Memory() const { return data.RAM.Int64(); }
};

// The request kinds share their record: the input "request" names the
// quota.
struct LimitsRequest {
  qxapi::ResourceID id;
  qxapi::ResourceID quota_id;
  QuotaV1 quota;

  qxapi::ResourceID ID() const { return id; }
};

struct ComputeRequestV1 : LimitsRequest {};

struct StorageSpaceRequestV1 : LimitsRequest {
  qxapi::FieldID RequestFieldID() const { return id.FieldID("request"); }
  qxapi::FieldID AllocationFieldID() const { return id.FieldID("allocation"); }
};

// What was granted: an ephemeral resource whose data is the limits. The two
// allocation kinds differ only in which memory they report.
struct LimitsAllocation {
  qxapi::ResourceID id;
  ComputeLimitsInfo data;

  qxapi::ResourceID ID() const { return id; }
  const std::string& QueueName() const {
    return data.QueueName.empty() ? data.Queue : data.QueueName;
  }
  const std::string& UserName() const { return data.User; }
  int64_t CPU() const { return data.CPU; }
};

struct ComputeAllocationV1 : LimitsAllocation {
  // "memoryBytes" when set, else "memory".
  int64_t Memory() const { return data.MemoryBytes != 0 ? data.MemoryBytes : data.RAM.Int64(); }
};

struct StorageSpaceAllocationV1 : LimitsAllocation {
  // "memory" only: unlike the compute allocation, "memoryBytes" is not read.
  int64_t Memory() const { return data.RAM.Int64(); }
};

// "ComputeRequest/<runner>" "1": input "request", output "allocation".
qxapi::ResourceType ComputeRequestV1Type(std::string_view runnerID);
qxapi::ResourceSchema ComputeRequestV1Schema(std::string_view runnerID);
// "ComputeAllocation/<runner>" "1".
qxapi::ResourceType ComputeAllocationV1Type(std::string_view runnerID);
// "StorageSpaceRequest/<storage>" "1", or "StorageSpaceRequest" for an empty
// storage id (the storage-independent request); input "request", output
// "allocation".
qxapi::ResourceType StorageSpaceRequestV1Type(std::string_view storageID);
qxapi::ResourceSchema StorageSpaceRequestV1Schema(std::string_view storageID);
// "StorageSpaceAllocation/<storage>" "1".
qxapi::ResourceType StorageSpaceAllocationV1Type(std::string_view storageID);

// The quota and the view it was read from, its type checked exactly
// against QuotaV1Type; errors wrapped
// "cannot get check and parse type %q, id %q".
kx::Result<RecordView<QuotaV1, qxapi::ResourceInfo>> GetQuotaV1(qxapi::IResourceRead& tx,
                                                                 qxapi::ResourceID quotaID);

// The request of the runner (storage) and its quota; r is used when its
// fields are loaded. The type must equal the request type of the id; an
// unset "request" is "field %q is empty". Errors are wrapped "failed to get
// %q %q" (the expected type, the id).
kx::Result<RecordView<ComputeRequestV1, qxapi::StructuralResource>> GetComputeRequestV1(
    qxapi::IResourceRead& tx, std::string_view runnerID, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r);
kx::Result<RecordView<StorageSpaceRequestV1, qxapi::StructuralResource>> GetStorageSpaceRequestV1(
    qxapi::IResourceRead& tx, std::string_view storageID, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r);

// An ephemeral request of the storage whose "request" is quota. The request
// is queued before the quota is looked at: without one the call fails with
// "quota was not saved to Orvane Backend before being used as input of %q"
// and the request stays in tx. The result carries only the id. Errors are
// wrapped "failed to create resource %q".
kx::Result<StorageSpaceRequestV1> CreateStorageSpaceRequestV1(qxapi::ITx& tx, std::string_view storageID,
                                                              const std::optional<qxapi::Reference>& quota);

// An ephemeral allocation with the limits as data. Errors are wrapped
// "failed to create %q".
kx::Result<ComputeAllocationV1> CreateComputeAllocationV1(qxapi::ITx& tx, std::string_view runnerID,
                                                          const ComputeLimitsInfo& allocation);
kx::Result<StorageSpaceAllocationV1> CreateStorageSpaceAllocationV1(qxapi::ITx& tx, std::string_view storageID,
                                                                    const ComputeLimitsInfo& allocation);

// The allocation; r, when given, is used without reading again. The type
// must equal the allocation type of the id. Errors are wrapped "failed to
// get %q %q" (the expected type, the id).
kx::Result<RecordView<ComputeAllocationV1, qxapi::StructuralResource>> GetComputeAllocationV1(
    qxapi::IResourceRead& tx, std::string_view runnerID, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r);
kx::Result<RecordView<StorageSpaceAllocationV1, qxapi::StructuralResource>> GetStorageSpaceAllocationV1(
    qxapi::IResourceRead& tx, std::string_view storageID, qxapi::ResourceID rID,
    const std::optional<qxapi::StructuralResource>& r);

}  // namespace orvane::kinds
