// What the rest of the server sees of an engine transaction: the interface Tx
// through which the API server, the in-server controllers, the core and the
// modules drive one transaction, the option records its operations take, and
// the error values callers test for (always with kxerr::Is, through the whole
// chain of causes).
//
// Thread safety: a Tx is used by one thread at a time; only Commit and
// Discard may meet from two threads (a Discard then waits for the Commit).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/parsed_iterator.h"
#include "platform/db/storage.h"
#include "platform/model/api_features.h"
#include "platform/model/controller.h"
#include "platform/model/event_kinds.h"
#include "platform/model/field_info.h"
#include "platform/model/filters.h"
#include "platform/model/ids.h"
#include "platform/model/indexes.h"
#include "platform/model/kinds.h"
#include "platform/model/notifications.h"
#include "platform/model/resource_info.h"
#include "platform/modules/kvstore/ikv/ikv.h"
#include "util/kxerr/kxerr.h"

namespace orvane::modhandlers {
class Registry;
}

// The API's notification filter message, stored as given.
namespace Velmorin::QX::RTypes {
class NotificationFilter;
}

namespace orvane::core::transaction::itx {

// The storage layer's own values under the engine's names.
inline const kxerr::Error& ErrConflict = db::ErrConflict;
inline const kxerr::Error& ErrNotExists = db::ErrKeyNotFound;
inline const kxerr::Error& ErrExists = db::ErrKeyExists;

inline const kxerr::Error ErrReadOnly = kxerr::New("read-only transaction");
inline const kxerr::Error ErrReservedName = kxerr::New("name is reserved");
inline const kxerr::Error ErrResourceExists = kxerr::New("resource already exists");
// Does not match ErrNotExists: the in-server controllers tell it apart from a
// lookup that found nothing.
inline const kxerr::Error ErrResourceDoesNotExists = kxerr::New("resource does not exist");
// Same text, but a caller that only cares about "not found" sees it as one.
inline const kxerr::Error ErrResourceNotExists =
    kxerr::Mixin(kxerr::New("resource does not exist"), ErrNotExists);
inline const kxerr::Error ErrResourceGCEnabled =
    kxerr::New("garbage collection is enabled for resource");
inline const kxerr::Error ErrResourceIsHeld =
    kxerr::New("resource is referenced by other resources");
inline const kxerr::Error ErrFieldNotExists =
    kxerr::Mixin(kxerr::New("field does not exist"), ErrNotExists);
inline const kxerr::Error ErrReferenceNotAllowed = kxerr::New("reference is not allowed");
inline const kxerr::Error ErrFieldHasValue = kxerr::New("field already has value");
inline const kxerr::Error ErrFieldNotResolved = kxerr::New("field has no resolved value");
inline const kxerr::Error ErrFieldIsNotOutput = kxerr::New("not an output field");
inline const kxerr::Error ErrFieldIsNotInput = kxerr::New("not an input field");

// The longest error message assembled for one resource error: 1 MiB.
inline constexpr size_t MaxErrorMessageSize = 1048576;

// Option records; a zero record means the defaults.
struct GetResourceInfoOptions {
  // Describe the original when the resource is a duplicate.
  bool ResolveDuplicates = false;
};
struct ResourceMetadataOptions {
  // Open the original's metadata when the resource has one.
  bool ResolveDuplicates = false;
};
struct CreateStructResourceOptions {
  std::optional<db::Bytes> Data;
};
struct CreateEphemeralResourceOptions {
  std::optional<db::Bytes> Data;
};
struct CreateServiceResourceOptions {
  std::optional<db::Bytes> Data;
};
struct CreateSingletonResourceOptions {
  // An existing resource is returned together with ErrResourceExists.
  bool ErrorIfExists = false;
  std::optional<db::Bytes> Data;
};
struct ListResourcesByTypeOptions {
  // 0 or less: no limit.
  int64_t Limit = 0;
  // Start after this resource.
  model::ResourceID After;
  bool ResolveDuplicates = false;
};

// A lazily evaluated sequence: calling it walks the items, handing each to
// yield until yield returns false or the items end.
using ResourceInfoYield = std::function<bool(const model::ResourceInfo&, const kxerr::Error&)>;
using ResourceInfoSeq = std::function<void(const ResourceInfoYield&)>;

using FieldIterator = db::ParsedIterator<model::FieldID, model::FieldInfo>;

// The number of records deleted and whether more remain.
struct DeletedCacheRecords {
  int64_t Deleted = 0;
  bool More = false;
};

// Tx is one engine transaction as its users see it: operations, then Commit
// or Discard. Operations that change state refuse a read-only transaction
// with ErrReadOnly before they change anything.
class Tx {
 public:
  virtual ~Tx() = default;

  [[nodiscard]] virtual kxerr::Error AckNotification(const model::NotificationID& id) = 0;
  [[nodiscard]] virtual kxerr::Error AssignFieldError(const model::FieldID& fieldID,
                                                      model::ResourceID errRef) = 0;
  [[nodiscard]] virtual kxerr::Error AssignFieldFieldRef(const model::FieldID& fieldID,
                                                         const model::FieldID& ref) = 0;
  [[nodiscard]] virtual kxerr::Error AssignFieldRef(const model::FieldID& fieldID,
                                                    const model::Reference& ref) = 0;
  [[nodiscard]] virtual kxerr::Error AssignFieldResourceRef(const model::FieldID& fieldID,
                                                            model::ResourceID ref) = 0;
  [[nodiscard]] virtual kxerr::Error AttachFilter(model::SubscriptionID subscriptionID,
                                                  const model::NotificationFilterName& filterName,
                                                  model::NotificationFilterID filterID) = 0;
  [[nodiscard]] virtual kxerr::Error AttachSubscription(model::ControllerID controllerID,
                                                        model::SubscriptionID subscriptionID) = 0;
  [[nodiscard]] virtual kxerr::Error ClearAPIFeatures(const model::ControllerType& ct) = 0;
  [[nodiscard]] virtual kxerr::Error ClearFilters(model::SubscriptionID subscriptionID) = 0;
  // Commits: see the engine transaction for the stages.
  [[nodiscard]] virtual kxerr::Error Commit() = 0;
  virtual kx::Result<bool> ControllerExists(const model::ControllerType& controllerType) = 0;
  virtual kx::Result<std::shared_ptr<kvstore::ikv::Storage>> ControllerMetadata(
      const model::ControllerType& cType) = 0;
  virtual kx::Result<model::ResourceInfo> ConvertTraceToValueResourceState(
      model::ResourceID traceID) = 0;
  virtual kx::Result<model::ResourceID> CreateChildResource(const model::ResourceType& resourceType,
                                                            const model::FieldID& parentField) = 0;
  virtual kx::Result<model::ControllerID> CreateController(
      const model::ControllerType& controllerType) = 0;
  virtual kx::Result<model::ResourceID> CreateEphemeralResource(
      const model::ResourceType& resourceType, const CreateEphemeralResourceOptions& options) = 0;
  virtual kx::Result<model::ResourceID> CreateError(const std::string& message) = 0;
  [[nodiscard]] virtual kxerr::Error CreateField(const model::FieldID& fieldID,
                                                 model::FieldType fieldType) = 0;
  virtual kx::Result<model::NotificationFilterID> CreateNotificationFilter(
      const Velmorin::QX::RTypes::NotificationFilter& filter) = 0;
  [[nodiscard]] virtual kxerr::Error CreateResourceSchema(const model::ControllerType& cType,
                                                          const model::ResourceType& rType,
                                                          const model::ResourceSchema& schema) = 0;
  virtual kx::Result<model::ResourceID> CreateRoot(const model::ResourceType& resourceType) = 0;
  virtual kx::Result<model::ResourceID> CreateServiceResource(
      const model::ResourceType& resourceType, const CreateServiceResourceOptions& options) = 0;
  virtual kx::Result<model::ResourceID> CreateSingletonResource(
      const model::ResourceType& resourceType, const CreateSingletonResourceOptions& options) = 0;
  virtual kx::Result<model::ResourceID> CreateStructResource(
      const model::ResourceType& resourceType, const CreateStructResourceOptions& options) = 0;
  virtual kx::Result<model::SubscriptionID> CreateSubscription(bool blocking, bool GC) = 0;
  virtual kx::Result<model::ResourceID> CreateValueResource(
      const model::ResourceType& resourceType, const CreateSingletonResourceOptions& options) = 0;
  // At most maxBatchSize records when it is positive.
  virtual kx::Result<DeletedCacheRecords> DeleteExpiredCacheRecords(int64_t maxBatchSize) = 0;
  [[nodiscard]] virtual kxerr::Error DeleteField(const model::FieldID& fID) = 0;
  [[nodiscard]] virtual kxerr::Error DeleteResource(model::ResourceID rID) = 0;
  [[nodiscard]] virtual kxerr::Error DeregisterAPIFeature(
      const model::ControllerType& controllerType, const model::ResourceType& resourceType,
      const std::string& featureName) = 0;
  [[nodiscard]] virtual kxerr::Error DetachFilter(
      model::SubscriptionID subscriptionID, const model::NotificationFilterName& filterName) = 0;
  // Never fails; a no-op after the first call or after a commit.
  virtual void Discard() = 0;
  [[nodiscard]] virtual kxerr::Error DiscardNotification(const model::NotificationID& id) = 0;
  virtual kx::Result<bool> FieldExists(const model::FieldID& fID) = 0;
  virtual kx::Result<model::ControllerInfo> GetController(
      const model::ControllerType& controllerType) = 0;
  virtual kx::Result<model::ControllerURL> GetControllerURL(const model::ControllerAlias& alias,
                                                            model::ResourceID rid) = 0;
  // The resource's error as an error value.
  [[nodiscard]] virtual kxerr::Error GetError(model::ResourceID rID) = 0;
  virtual kx::Result<model::FieldInfo> GetFieldInfo(const model::FieldID& fID) = 0;
  virtual kx::Result<std::vector<model::FieldInfo>> GetFields(model::ResourceID rid) = 0;
  virtual kx::Result<model::Notification> GetNotification(const model::NotificationID& id) = 0;
  virtual kx::Result<model::ResourceID> GetOrCreateValueResource(
      const model::ResourceType& resourceType, const db::Bytes& value) = 0;
  virtual kx::Result<std::string> GetResourceAPIEndpoint(model::ResourceID rID,
                                                         const std::string& featureName) = 0;
  virtual kx::Result<model::ResourceID> GetResourceErrorID(model::ResourceID rID) = 0;
  virtual kx::Result<model::ResourceInfo> GetResourceInfo(
      model::ResourceID rid, const GetResourceInfoOptions& options) = 0;
  virtual kx::Result<model::ResourceInfo> GetSingletonResource(const model::ResourceType& rType,
                                                               const db::Bytes& data) = 0;
  virtual kx::Result<model::ResourceID> GetValueID(const model::ResourceType& rType,
                                                   const db::Bytes& data) = 0;
  // The per-transaction registry of module handlers.
  virtual modhandlers::Registry& Handlers() = 0;
  // The transaction number; 0 for a read-only transaction.
  virtual uint64_t ID() const = 0;
  virtual kx::Result<bool> IsResourceSchemaExists(const model::ControllerType& cType,
                                                  const model::ResourceType& rType) = 0;
  // The storage transaction underneath.
  virtual db::LLTx& LLTx() = 0;
  virtual kx::Result<std::vector<model::ControllerInfo>> ListControllers(int64_t max) = 0;
  virtual kx::Result<std::unique_ptr<FieldIterator>> ListFields(
      model::ResourceID rID, const model::FieldID& startFrom) = 0;
  virtual kx::Result<ResourceInfoSeq> ListResourcesByType(
      const model::ResourceFilter& filter, const ListResourcesByTypeOptions& options) = 0;
  [[nodiscard]] virtual kxerr::Error LockInputs(model::ResourceID id) = 0;
  [[nodiscard]] virtual kxerr::Error LockOutputs(model::ResourceID id) = 0;
  [[nodiscard]] virtual kxerr::Error RegisterAPIFeature(
      const model::ResourceAPIFeature& feature) = 0;
  virtual kx::Result<model::SubscriptionID> RemoveController(
      const model::ControllerType& controllerType) = 0;
  [[nodiscard]] virtual kxerr::Error RemoveControllerAliasesAndURLs(
      const model::ControllerType& controllerType) = 0;
  [[nodiscard]] virtual kxerr::Error RemoveResourceSchema(const model::ControllerType& cType,
                                                          const model::ResourceType& rType) = 0;
  [[nodiscard]] virtual kxerr::Error RemoveSchemasByControllerType(
      const model::ControllerType& controllerType) = 0;
  [[nodiscard]] virtual kxerr::Error ReplaceAPIFeatures(
      const std::vector<model::ResourceAPIFeature>& features) = 0;
  [[nodiscard]] virtual kxerr::Error ResetField(const model::FieldID& fID) = 0;
  virtual kx::Result<bool> ResourceExists(model::ResourceID rid) = 0;
  virtual kx::Result<std::shared_ptr<kvstore::ikv::Storage>> ResourceMetadata(
      model::ResourceID rID, const ResourceMetadataOptions& options) = 0;
  [[nodiscard]] virtual kxerr::Error ResourceNameDel(const model::ResourceName& name) = 0;
  virtual kx::Result<bool> ResourceNameExists(const model::ResourceName& name) = 0;
  virtual kx::Result<model::ResourceID> ResourceNameGet(const model::ResourceName& name) = 0;
  [[nodiscard]] virtual kxerr::Error ResourceNameSet(model::ResourceID rID,
                                                     const model::ResourceName& name) = 0;
  [[nodiscard]] virtual kxerr::Error SetCachePeriod(const model::FieldID& fieldID,
                                                    std::chrono::nanoseconds period) = 0;
  [[nodiscard]] virtual kxerr::Error SetResourceError(model::ResourceID rID,
                                                      model::ResourceID errRID) = 0;
  [[nodiscard]] virtual kxerr::Error TouchResource(model::ResourceID rID) = 0;
  [[nodiscard]] virtual kxerr::Error WriteControllerAliasesAndURLs(
      const model::ControllerType& controllerType,
      const std::map<model::ControllerAlias, model::ControllerURL>& aliasToURL) = 0;
};

}  // namespace orvane::core::transaction::itx
