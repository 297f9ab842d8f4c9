// The views through which the rest of the system uses a client transaction:
// IResourceWrite, IResourceMetadata, IResourceOps (reads, writes and
// metadata together) and ITx, every operation of a transaction. The client
// transaction Tx implements all of them; typed helpers and controllers take
// the narrowest view they need. Also the option records of the create calls.
//
// Thread safety: a transaction belongs to one caller thread at a time (see
// tx.h); the option records are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_read.h"
#include "util/kxerr/kxerr.h"

namespace orvane::qxapi {

struct NotificationFilter;

// The cap in bytes of the message an error resource stores.
inline constexpr int64_t MaxErrorMessageSize = 1048576;

struct CreateStructOptions {
  std::optional<std::string> Data;  // absent: the request carries no data
};

struct CreateEphemeralOptions {
  std::optional<std::string> Data;  // absent: the request carries no data
};

struct CreateValueOptions {
  std::string Data;
  bool ErrorIfExists = false;
};

struct CreateSingletonOptions {
  std::string Data;
  bool ErrorIfExists = false;
};

// How a subscription is made (ITx::CreateSubscription). A default record is
// a subscription of plain notifications that stays until deleted.
struct SubscriptionOptions {
  // Default false. True: its notifications are blocking: the server's
  // system event that made one is complete only once it is acknowledged or
  // discarded.
  bool blocking = false;
  // Default false: a root resource. True: a service resource, which the
  // server's garbage collection removes once nothing holds it.
  bool gc = false;
};

// Writes of whole resources. Creates return the new resource's local
// identifier at once; the other calls are queued: their failure becomes the
// transaction's first error, which Commit returns.
class IResourceWrite {
 public:
  virtual ~IResourceWrite() = default;

  // The server refuses child resources, so the transaction fails with that
  // answer.
  virtual ResourceID CreateChild(const std::string& typeName, const std::string& typeVersion,
                                 const FieldID& parentField) = 0;
  virtual ResourceID CreateEphemeral(const ResourceType& type, const CreateEphemeralOptions& opts) = 0;
  // A "json/resourceError" value resource holding message, capped at
  // MaxErrorMessageSize bytes. Fails (permanently, sending nothing) with
  // "failed to create error resource: <cause>" when it cannot be encoded.
  virtual kx::Result<ResourceID> CreateError(const std::string& message) = 0;
  virtual ResourceID CreateRoot(const ResourceType& type) = 0;
  virtual ResourceID CreateSingleton(const ResourceType& type, const CreateSingletonOptions& opts) = 0;
  virtual ResourceID CreateStruct(const ResourceType& type, const CreateStructOptions& opts) = 0;
  virtual ResourceID CreateValue(const ResourceType& type, const CreateValueOptions& opts) = 0;
  virtual void LockInputs(ResourceID resourceID) = 0;
  virtual void LockOutputs(ResourceID resourceID) = 0;
  // Two requests: the inputs' lock, then the outputs'.
  virtual void LockResource(ResourceID resourceID) = 0;
  // REQUIRES: resourceID is not 0.
  virtual void RemoveResource(ResourceID resourceID) = 0;
  // REQUIRES: neither identifier is 0.
  virtual void SetResourceError(ResourceID resourceID, ResourceID errRID) = 0;
};

// A resource's metadata: a store of byte values (and flags) by key.
class IResourceMetadata {
 public:
  virtual ~IResourceMetadata() = default;

  // A missing key fails matching ErrMetadataDoesNotExist; the transaction
  // goes on.
  virtual kx::Result<std::string> ResourceKeyValueGet(ResourceID rID, const std::string& key) = 0;
  virtual kx::Result<bool> ResourceKeyValueGetFlag(ResourceID rID, const std::string& key) = 0;
  // None for a missing key; a missing resource fails matching
  // ErrResourceDoesNotExist and the transaction goes on.
  virtual kx::Result<std::optional<std::string>> ResourceKeyValueGetIfExists(ResourceID rID,
                                                                             const std::string& key) = 0;
  virtual void ResourceKeyValueSet(ResourceID rID, const std::string& key, const std::string& value) = 0;
  virtual void ResourceKeyValueSetFlag(ResourceID rID, const std::string& key, bool value) = 0;
};

// Reads, writes and metadata of resources.
class IResourceOps : public IResourceRead, public IResourceWrite, public IResourceMetadata {};

// Every operation of a client transaction. Fields are named by FieldID; what
// a field is set to is a Reference (the Ref() of a ResourceID or a FieldID).
class ITx : public IResourceOps {
 public:
  virtual void AckNotification(uint64_t subscriptionID, uint64_t eventID) = 0;
  virtual void AttachFilter(ResourceID subscriptionID, const std::string& filterName, ResourceID filterID) = 0;
  virtual void CacheDeleteExpiredRecords() = 0;
  virtual void CacheSetToField(const FieldID& fID, std::chrono::nanoseconds period) = 0;
  [[nodiscard]] virtual kxerr::Error Commit() = 0;
  // Every error answer, a missing key included, also fails the transaction.
  virtual kx::Result<std::string> ControllerKeyValueGet(const std::string& controllerType,
                                                        const std::string& key) = 0;
  virtual kx::Result<std::optional<std::string>> ControllerKeyValueGetIfExists(const std::string& controllerType,
                                                                               const std::string& key) = 0;
  virtual void ControllerKeyValueSet(const std::string& controllerType, const std::string& key,
                                     const std::string& value) = 0;
  // (watcher, result): the "resource" and "result" fields of a new
  // create-map resource gathering the fields named fieldPrefix + "/"...
  virtual std::pair<FieldID, FieldID> CreateDynamicMap(FieldType fieldType, const std::string& fieldPrefix) = 0;
  virtual void CreateField(const FieldID& fieldID, FieldType fieldType) = 0;
  // (watcher, futureID): the "resource" and "result" fields of a new
  // get-field resource that follows the field fieldName of the resource its
  // watcher is set to.
  virtual std::pair<FieldID, FieldID> CreateFutureFieldID(FieldType fieldType, const std::string& fieldName,
                                                          bool structural) = 0;
  virtual ResourceID CreateNotificationFilter(const NotificationFilter& filterSettings) = 0;
  virtual ResourceID CreateSubscription(SubscriptionOptions options) = 0;
  virtual void DetachFilter(ResourceID subscriptionID, const std::string& filterName) = 0;
  virtual void Discard() = 0;
  virtual kx::Result<bool> FieldExists(const FieldID& fieldID) = 0;
  // The value behind a dummy: ref names the dummy itself or a field that
  // refers to it. REQUIRES: ref is present.
  virtual kx::Result<ResourceID> GetDummyValue(const std::optional<Reference>& ref) = 0;
  // A missing field fails matching ErrFieldNotExists, and so does the
  // transaction.
  virtual kx::Result<Field> GetField(const FieldID& field) = 0;
  // The resource the field refers to, 0 when it is empty; a field holding an
  // error fails permanently with "field %q has error: <error>".
  virtual kx::Result<ResourceID> GetFieldValue(const FieldID& field) = 0;
  virtual FieldID GetFutureFieldByField(const FieldID& target, FieldType fType, const std::string& fName,
                                        bool structural) = 0;
  virtual FieldID GetFutureFieldByResource(ResourceID target, FieldType fType, const std::string& fName,
                                           bool structural) = 0;
  virtual kx::Result<uint64_t> ID() = 0;
  virtual const std::string& Name() const = 0;
  virtual void RemoveField(const FieldID& fieldID) = 0;
  virtual void ResetField(const FieldID& field) = 0;
  // (watcher, futureID) of a chain of get-field resources, one per name;
  // nothing is sent without names.
  virtual std::pair<FieldID, FieldID> ResolveFutureOutputsChain(bool structural,
                                                                const std::vector<std::string>& fieldNames) = 0;
  // A new dummy resource that field refers to, whose input "value" refers to
  // val when given.
  virtual ResourceID SetDummy(const FieldID& field, const std::optional<Reference>& val) = 0;
  virtual void SetField(const FieldID& field, const Reference& val) = 0;
  virtual void SetFieldToError(const FieldID& field, ResourceID errResourceID) = 0;
  // CreateError, then SetFieldToError; CreateError's failure (nothing sent).
  [[nodiscard]] virtual kxerr::Error SetFieldToErrorMessage(const FieldID& field, const std::string& message) = 0;
  virtual void SetFieldToField(const FieldID& field, const FieldID& value) = 0;
  virtual void SetFieldToResource(const FieldID& field, ResourceID value) = 0;
  // An identifier as it is (not local), else the persistent identifier of a
  // resource this transaction created, once its answer arrived.
  // ErrPersistentIDNotExists for a local identifier it never handed out.
  virtual kx::Result<ResourceID> ToPersistentID(ResourceID id) = 0;
};

}  // namespace orvane::qxapi
