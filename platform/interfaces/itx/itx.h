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
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/parsed_iterator.h"
#include "platform/db/storage.h"
#include "platform/interfaces/ikv/ikv.h"
#include "platform/interfaces/itx/tx_options.h"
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
#include "util/kxerr/kxerr.h"

namespace orvane::modules::modhandlers {
class Registry;
}

// The API's notification filter message, stored as given.
namespace Velmorin::QX::RTypes {
class NotificationFilter;
}

namespace orvane::interfaces::itx {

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
  int64_t deleted = 0;
  bool more = false;
};

// Tx is one engine transaction as its users see it: operations, then Commit
// or Discard. Operations that change state refuse a read-only transaction
// with ErrReadOnly before they change anything.
class Tx {
 public:
  virtual ~Tx() = default;

  // Deletes the stored notification; the system event a blocking one is
  // bound to counts as handled once this transaction commits. ErrReadOnly;
  // ErrNotExists for a notification that is not stored.
  [[nodiscard]] virtual kxerr::Error AckNotification(const model::NotificationID& id) = 0;

  // Gives the field errRef as its error. ErrReadOnly, ErrFieldNotExists;
  // ErrFieldHasValue when the field has a resolved value; an unset errRef is
  // refused before anything changes.
  [[nodiscard]] virtual kxerr::Error AssignFieldError(const model::FieldID& fieldID,
                                                      model::ResourceID errRef) = 0;

  // Points the field at the field ref; the value follows at commit. No change
  // when it points there already. ErrReadOnly, ErrFieldNotExists (for either
  // field); ErrFieldHasValue for a one-time-writable field that is not empty.
  [[nodiscard]] virtual kxerr::Error AssignFieldFieldRef(const model::FieldID& fieldID,
                                                         const model::FieldID& ref) = 0;

  // AssignFieldFieldRef or AssignFieldResourceRef by the kind of ref.
  // REQUIRES: ref is a field or a resource reference (a fault otherwise).
  [[nodiscard]] virtual kxerr::Error AssignFieldRef(const model::FieldID& fieldID,
                                                    const model::Reference& ref) = 0;

  // Points the field at the resource ref; resolved at commit. No change when it
  // points or resolved to ref already. ErrReadOnly, ErrFieldNotExists,
  // ErrResourceNotExists for a target that is not live; ErrFieldHasValue for a
  // one-time-writable field that is not empty.
  [[nodiscard]] virtual kxerr::Error AssignFieldResourceRef(const model::FieldID& fieldID,
                                                            model::ResourceID ref) = 0;

  // Attaches the filter to the subscription under filterName; it applies
  // from the commit on. ErrReadOnly, then ErrNotificationsNotEnabled.
  [[nodiscard]] virtual kxerr::Error AttachFilter(model::SubscriptionID subscriptionID,
                                                  const model::NotificationFilterName& filterName,
                                                  model::NotificationFilterID filterID) = 0;

  // Points the controller's "subscription" field at the subscription.
  // ErrReadOnly, then the errors of AssignFieldResourceRef.
  [[nodiscard]] virtual kxerr::Error AttachSubscription(model::ControllerID controllerID,
                                                        model::SubscriptionID subscriptionID) = 0;

  // Stages the removal of every API feature of the controller type.
  // ErrReadOnly, then ErrResourceAPIFeaturesNotEnabled.
  [[nodiscard]] virtual kxerr::Error ClearAPIFeatures(const model::ControllerType& ct) = 0;

  // Detaches every filter of the subscription. ErrReadOnly, then
  // ErrNotificationsNotEnabled.
  [[nodiscard]] virtual kxerr::Error ClearFilters(model::SubscriptionID subscriptionID) = 0;

  // Runs the commit stages, then makes every change durable and visible at
  // once. ErrConflict when another commit changed what this one read; after
  // any failure nothing is written and the caller still calls Discard. A
  // second Commit fails matching db::ErrCommitted.
  [[nodiscard]] virtual kxerr::Error Commit() = 0;

  // Whether a controller of the type is registered (one created in this
  // transaction counts only once it is committed). ErrControllersNotEnabled.
  virtual kx::Result<bool> ControllerExists(const model::ControllerType& controllerType) = 0;

  // The metadata store of the controller type. ErrControllersNotEnabled.
  virtual kx::Result<std::shared_ptr<interfaces::ikv::Storage>> ControllerMetadata(
      const model::ControllerType& cType) = 0;

  // The error value that the error trace traceID stands for, described under
  // traceID's identifier; nothing is created. Fails when traceID does not
  // read back as a chain of traces.
  virtual kx::Result<model::ResourceInfo> ConvertTraceToValueResourceState(
      model::ResourceID traceID) = 0;

  // A child resource held by the output field parentField, which now points
  // at it. ErrReadOnly, ErrFieldNotExists, ErrFieldIsNotOutput, ErrFieldHasValue;
  // a reserved type is refused.
  virtual kx::Result<model::ResourceID> CreateChildResource(const model::ResourceType& resourceType,
                                                            const model::FieldID& parentField) = 0;

  // Registers a controller of the type (a root and its settings value).
  // ErrReadOnly, ErrControllersNotEnabled, and the engine's ErrControllerExists
  // when one is committed already.
  virtual kx::Result<model::ControllerID> CreateController(
      const model::ControllerType& controllerType) = 0;

  // A new ephemeral resource of the type with options.Data (canonical when it
  // is JSON) and the fields of its type's schema. ErrReadOnly; a reserved or
  // invalid type and oversized data are refused.
  virtual kx::Result<model::ResourceID> CreateEphemeralResource(
      const model::ResourceType& resourceType, const CreateEphemeralResourceOptions& options) = 0;

  // The untyped error value of message: the existing equal one, or a new one
  // (ErrReadOnly when one has to be made).
  virtual kx::Result<model::ResourceID> CreateError(const std::string& message) = 0;

  // Creates the field; a live field of that name stays as it is, whatever type
  // was asked for. ErrReadOnly, ErrReservedName, ErrResourceDoesNotExists for a
  // resource that is not live; refused on locked inputs or outputs.
  [[nodiscard]] virtual kxerr::Error CreateField(const model::FieldID& fieldID,
                                                 model::FieldType fieldType) = 0;

  // The filter of the message: equal messages are one filter. ErrReadOnly,
  // then ErrNotificationsNotEnabled.
  virtual kx::Result<model::NotificationFilterID> CreateNotificationFilter(
      const Velmorin::QX::RTypes::NotificationFilter& filter) = 0;

  // Stages the schema of rType for the controller type. ErrReadOnly, then
  // ErrResourceSchemasNotEnabled.
  [[nodiscard]] virtual kxerr::Error CreateResourceSchema(const model::ControllerType& cType,
                                                          const model::ResourceType& rType,
                                                          const model::ResourceSchema& schema) = 0;

  // A new root resource of the type with the fields of its schema.
  // ErrReadOnly; a reserved or invalid type is refused.
  virtual kx::Result<model::ResourceID> CreateRoot(const model::ResourceType& resourceType) = 0;

  // A new service resource; as CreateEphemeralResource otherwise.
  virtual kx::Result<model::ResourceID> CreateServiceResource(
      const model::ResourceType& resourceType, const CreateServiceResourceOptions& options) = 0;

  // The singleton of the type and data: the existing one, else a new one
  // (ErrReadOnly only then). With options.ErrorIfExists an existing one comes
  // back as an error matching ErrResourceExists. A reserved type is refused.
  virtual kx::Result<model::ResourceID> CreateSingletonResource(
      const model::ResourceType& resourceType, const CreateSingletonResourceOptions& options) = 0;

  // A new structural resource; as CreateEphemeralResource otherwise.
  virtual kx::Result<model::ResourceID> CreateStructResource(
      const model::ResourceType& resourceType, const CreateStructResourceOptions& options) = 0;

  // A new subscription (a service resource with GC, else a root). ErrReadOnly,
  // then ErrNotificationsNotEnabled.
  virtual kx::Result<model::SubscriptionID> CreateSubscription(model::SubscriptionOptions options) = 0;

  // The value resource of the type and data; as CreateSingletonResource
  // otherwise.
  virtual kx::Result<model::ResourceID> CreateValueResource(
      const model::ResourceType& resourceType, const CreateSingletonResourceOptions& options) = 0;

  // Deletes the cache records expired by the clock, at most maxBatchSize when
  // it is positive, and releases what they held; More when expired ones
  // remain. ErrReadOnly.
  virtual kx::Result<DeletedCacheRecords> DeleteExpiredCacheRecords(int64_t maxBatchSize) = 0;

  // Marks a multiple-times-writable field deleted; a field that is missing or
  // deleted already: nothing. ErrReadOnly; other field types are refused.
  [[nodiscard]] virtual kxerr::Error DeleteField(const model::FieldID& fID) = 0;

  // Marks the resource deleted; the commit removes it. ErrReadOnly,
  // ErrResourceIsHeld while other resources hold it, ErrResourceGCEnabled for
  // a resource that only the collector removes.
  [[nodiscard]] virtual kxerr::Error DeleteResource(model::ResourceID rID) = 0;

  // Stages the removal of one API feature. ErrReadOnly, then
  // ErrResourceAPIFeaturesNotEnabled.
  [[nodiscard]] virtual kxerr::Error DeregisterAPIFeature(
      const model::ControllerType& controllerType, const model::ResourceType& resourceType,
      const std::string& featureName) = 0;

  // Detaches the filter named filterName. ErrReadOnly, then
  // ErrNotificationsNotEnabled.
  [[nodiscard]] virtual kxerr::Error DetachFilter(
      model::SubscriptionID subscriptionID, const model::NotificationFilterName& filterName) = 0;

  // Ends the transaction without writing anything. Never fails; a no-op after
  // the first call or after a commit.
  virtual void Discard() = 0;

  // As AckNotification, for a notification the client gives up on.
  [[nodiscard]] virtual kxerr::Error DiscardNotification(const model::NotificationID& id) = 0;

  // Whether the field exists and is not deleted, as this transaction sees it.
  virtual kx::Result<bool> FieldExists(const model::FieldID& fID) = 0;

  // The registered controller of the type. ErrControllersNotEnabled.
  virtual kx::Result<model::ControllerInfo> GetController(
      const model::ControllerType& controllerType) = 0;

  // The URL of alias for the resource (for a duplicate, its original's).
  // ErrControllerURLsNotEnabled, ErrResourceNotExists for a resource that is not
  // live; refused for a deduplicated type before its status is final (but
  // for the alias "file_stream").
  virtual kx::Result<model::ControllerURL> GetControllerURL(const model::ControllerAlias& alias,
                                                            model::ResourceID rid) = 0;

  // The resource's error as an error value: the value itself, or for a trace
  // the chain it leads to. ErrResourceDoesNotExists for a missing resource.
  [[nodiscard]] virtual kxerr::Error GetError(model::ResourceID rID) = 0;

  // The field as this transaction sees it. ErrFieldNotExists for a missing
  // or deleted field.
  virtual kx::Result<model::FieldInfo> GetFieldInfo(const model::FieldID& fID) = 0;

  // Every live field of the resource, as this transaction sees it.
  virtual kx::Result<std::vector<model::FieldInfo>> GetFields(model::ResourceID rid) = 0;

  // The stored notification. ErrNotificationsNotEnabled.
  virtual kx::Result<model::Notification> GetNotification(const model::NotificationID& id) = 0;

  // CreateValueResource with value as its data and ErrorIfExists off.
  virtual kx::Result<model::ResourceID> GetOrCreateValueResource(
      const model::ResourceType& resourceType, const db::Bytes& value) = 0;

  // The endpoint of featureName for the resource's type.
  // ErrResourceAPIFeaturesNotEnabled, ErrResourceNotExists for a resource that is
  // not live.
  virtual kx::Result<std::string> GetResourceAPIEndpoint(model::ResourceID rID,
                                                         const std::string& featureName) = 0;

  // The error on the resource (its "resourceError" field); unset when it has
  // none.
  virtual kx::Result<model::ResourceID> GetResourceErrorID(model::ResourceID rID) = 0;

  // The resource as this transaction sees it (one marked deleted here
  // included); with ResolveDuplicates a duplicate's original.
  // ErrResourceNotExists for a resource without state.
  virtual kx::Result<model::ResourceInfo> GetResourceInfo(
      model::ResourceID rid, const GetResourceInfoOptions& options) = 0;

  // The singleton of the type and data. ErrResourceNotExists when there is
  // none.
  virtual kx::Result<model::ResourceInfo> GetSingletonResource(const model::ResourceType& rType,
                                                               const db::Bytes& data) = 0;

  // The value resource of the type and data. ErrResourceNotExists when there is
  // none.
  virtual kx::Result<model::ResourceID> GetValueID(const model::ResourceType& rType,
                                                   const db::Bytes& data) = 0;

  // The per-transaction registry of module handlers.
  virtual modules::modhandlers::Registry& Handlers() = 0;

  // The transaction number; 0 for a read-only transaction.
  virtual uint64_t ID() const = 0;

  // Whether the controller type has a schema for rType.
  // ErrResourceSchemasNotEnabled.
  virtual kx::Result<bool> IsResourceSchemaExists(const model::ControllerType& cType,
                                                  const model::ResourceType& rType) = 0;

  // The storage transaction underneath; what is written through it bypasses
  // the working set and the commit stages.
  virtual db::LLTx& LLTx() = 0;

  // Always empty today: the controllers module keeps no list to give, and
  // max is unused. ErrControllersNotEnabled.
  virtual kx::Result<std::vector<model::ControllerInfo>> ListControllers(int64_t max) = 0;

  // A cursor over the resource's stored fields in key order, from startFrom's
  // name when it has one; the working set's changes are not in it.
  // REQUIRES: the cursor is closed before the transaction ends.
  virtual kx::Result<std::unique_ptr<FieldIterator>> ListFields(
      model::ResourceID rID, const model::FieldID& startFrom) = 0;

  // The resources of the filter's type (any version when it accepts any) in
  // index order, after options.After, at most options.Limit; each walk reads
  // storage and ends at its first error, which it hands as the last item.
  // Refused at once: no type name, or After with any version.
  virtual kx::Result<ResourceInfoSeq> ListResourcesByType(
      const model::ResourceFilter& filter, const ListResourcesByTypeOptions& options) = 0;

  // No input or service field may be created on the resource from now on.
  // ErrReadOnly, ErrResourceNotExists for a resource that is not live.
  [[nodiscard]] virtual kxerr::Error LockInputs(model::ResourceID id) = 0;

  // No output field may be created on the resource from now on. ErrReadOnly,
  // ErrResourceNotExists for a resource that is not live.
  [[nodiscard]] virtual kxerr::Error LockOutputs(model::ResourceID id) = 0;

  // Stages the API feature. ErrReadOnly, then ErrResourceAPIFeaturesNotEnabled.
  [[nodiscard]] virtual kxerr::Error RegisterAPIFeature(
      const model::ResourceAPIFeature& feature) = 0;

  // Deletes the controller and stages the removal of its API features;
  // returns its subscription, which stays. ErrReadOnly, ErrControllersNotEnabled.
  virtual kx::Result<model::SubscriptionID> RemoveController(
      const model::ControllerType& controllerType) = 0;

  // Removes the controller type's aliases and URLs. ErrReadOnly, then
  // ErrControllerURLsNotEnabled.
  [[nodiscard]] virtual kxerr::Error RemoveControllerAliasesAndURLs(
      const model::ControllerType& controllerType) = 0;

  // Stages the removal of rType's schema. ErrReadOnly, then
  // ErrResourceSchemasNotEnabled.
  [[nodiscard]] virtual kxerr::Error RemoveResourceSchema(const model::ControllerType& cType,
                                                          const model::ResourceType& rType) = 0;

  // Stages the removal of every schema of the controller type. ErrReadOnly,
  // then ErrResourceSchemasNotEnabled.
  [[nodiscard]] virtual kxerr::Error RemoveSchemasByControllerType(
      const model::ControllerType& controllerType) = 0;

  // The features become the whole set of each controller they name.
  // ErrReadOnly, then ErrResourceAPIFeaturesNotEnabled.
  [[nodiscard]] virtual kxerr::Error ReplaceAPIFeatures(
      const std::vector<model::ResourceAPIFeature>& features) = 0;

  // Clears the field's value and reference. ErrReadOnly, ErrFieldNotExists;
  // refused for a one-time-writable field.
  [[nodiscard]] virtual kxerr::Error ResetField(const model::FieldID& fID) = 0;

  // Whether the resource is live, as this transaction sees it.
  virtual kx::Result<bool> ResourceExists(model::ResourceID rid) = 0;

  // The resource's metadata store (with ResolveDuplicates its original's).
  // ErrResourceMetadataNotEnabled, ErrResourceNotExists, and the engine's
  // ErrMetadataDisabledForResource for a type without metadata.
  virtual kx::Result<std::shared_ptr<interfaces::ikv::Storage>> ResourceMetadata(
      model::ResourceID rID, const ResourceMetadataOptions& options) = 0;

  // Removes the name, written at once; an unknown name: nothing. ErrReadOnly.
  [[nodiscard]] virtual kxerr::Error ResourceNameDel(const model::ResourceName& name) = 0;

  // Whether the name points at a resource.
  virtual kx::Result<bool> ResourceNameExists(const model::ResourceName& name) = 0;

  // The resource the name points at. ErrNotExists for an unknown name.
  virtual kx::Result<model::ResourceID> ResourceNameGet(const model::ResourceName& name) = 0;

  // Points the name at the resource, written at once; the resource that held
  // it loses it. ErrReadOnly, ErrResourceNotExists for a resource not live.
  [[nodiscard]] virtual kxerr::Error ResourceNameSet(model::ResourceID rID,
                                                     const model::ResourceName& name) = 0;

  // How long the value of a one-time-writable field outlives its deletion.
  // ErrReadOnly, ErrFieldNotExists; refused: under 1 ms, other field types.
  [[nodiscard]] virtual kxerr::Error SetCachePeriod(const model::FieldID& fieldID,
                                                    std::chrono::nanoseconds period) = 0;

  // Puts the error value or trace errRID on the resource and sets its status
  // to Error. ErrResourceNotExists for either without state; an errRID that
  // is neither an error value nor a trace is refused.
  [[nodiscard]] virtual kxerr::Error SetResourceError(model::ResourceID rID,
                                                      model::ResourceID errRID) = 0;

  // Marks the resource changed by this transaction; nothing for a resource
  // without a new copy.
  [[nodiscard]] virtual kxerr::Error TouchResource(model::ResourceID rID) = 0;

  // Stores the controller type's aliases and their URLs, written at once.
  // ErrReadOnly, then ErrControllerURLsNotEnabled.
  [[nodiscard]] virtual kxerr::Error WriteControllerAliasesAndURLs(
      const model::ControllerType& controllerType,
      const std::map<model::ControllerAlias, model::ControllerURL>& aliasToURL) = 0;
};

}  // namespace orvane::interfaces::itx
