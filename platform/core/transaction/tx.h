// The engine transaction: the one unit of change of the resource graph. It
// wraps one storage transaction, keeps the working set of every resource and
// field it touched, and at Commit runs its stages ("post-processing",
// "modules", "tx-info", "commit") over the working set before the storage
// commit makes all of it durable and visible at once. The current stage is
// in every log record of the transaction as "txStage".
//
// Thread safety: used by the thread that opened it. Commit and Discard are
// serialised by a lock, so a Discard from another thread waits for a running
// Commit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/transaction/changes_report.h"
#include "platform/core/transaction/settings.h"
#include "platform/core/transaction/stage_logger.h"
#include "platform/core/transaction/tx_modules.h"
#include "platform/core/transaction/working_set.h"
#include "platform/db/storage.h"
#include "platform/interfaces/itx/itx.h"
#include "platform/model/field_state.h"
#include "platform/model/ids.h"
#include "platform/model/indexes.h"
#include "platform/model/listeners.h"
#include "platform/model/resource_state.h"
#include "platform/model/system_events.h"
#include "platform/model/tx_info.h"
#include "util/kxctx/kxctx.h"
#include "util/kxlog/kxlog.h"
#include "util/tracing/tracing.h"

namespace orvane::modules::notify {
class NotifyControl;
class SubsController;
}  // namespace orvane::modules::notify

namespace orvane::model::logfield {
class Section;
}

namespace orvane::core::transaction {

class NotifyTxView;

struct FieldIDHash {
  size_t operator()(const model::FieldID& f) const noexcept;
};

class Tx final : public interfaces::itx::Tx {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The stages a writable Commit runs, in order. A failure before the
  // storage commit leaves the storage transaction open until Discard.
  // A second Commit is refused (matching db::ErrCommitted) without running
  // anything; a Commit after Discard fails naming the transaction number.
  [[nodiscard]] kxerr::Error Commit() override;
  // Rolls the storage transaction back unless it has ended already.
  void Discard() override;
  uint64_t ID() const override { return persistent_id_; }
  const std::string& Name() const { return name_; }
  db::LLTx& LLTx() override { return *t_; }
  modules::modhandlers::Registry& Handlers() override;
  const std::string& Stage() const { return stage_; }
  const kxlog::Logger& Logger() const { return logger_.Get(); }
  // Whether Logger() writes records at level; asked without deriving the
  // stage's logger.
  bool LogEnabled(kxlog::Level level) const { return logger_.Enabled(level); }
  const Settings& settings() const { return settings_; }
  // A copy of the counters.
  Statistics statistics() const { return statistics_; }

  // ---- Statistics: each call counts only with collectStatistics on. ----

  // One lookup; record is the stored record read (nullptr when storage had
  // none), unused when the working set served it.
  void countResourceRead(const model::ResourceState* record, bool fromStorage);
  void countFieldRead(const model::FieldState* record, bool fromStorage);
  // One storage read of bytes (key and value) outside the lookups.
  void countDBRead(size_t bytes);
  // One storage write of bytes: key and value, or the key alone for a
  // deletion.
  void countDBWrite(size_t bytes);
  // Offers a holder count read back after a change; change is the working
  // set's entry of id, when it has one.
  void updateMostReferencedResource(model::ResourceID id, uint64_t refCount,
                                    const ResourceStateChange* change);

  // ---- The interface's operations ----
  kxerr::Error AssignFieldError(const model::FieldID& fieldID, model::ResourceID errRef) override;
  kxerr::Error AssignFieldFieldRef(const model::FieldID& fieldID, const model::FieldID& ref) override;
  kxerr::Error AssignFieldRef(const model::FieldID& fieldID, const model::Reference& ref) override;
  kxerr::Error AssignFieldResourceRef(const model::FieldID& fieldID, model::ResourceID ref) override;
  kxerr::Error AttachSubscription(model::ControllerID controllerID, model::SubscriptionID subscriptionID) override;
  kxerr::Error ClearAPIFeatures(const model::ControllerType& ct) override;
  kx::Result<bool> ControllerExists(const model::ControllerType& controllerType) override;
  kx::Result<std::shared_ptr<interfaces::ikv::Storage>> ControllerMetadata(const model::ControllerType& cType) override;
  kx::Result<model::ResourceInfo> ConvertTraceToValueResourceState(model::ResourceID traceID) override;
  kx::Result<model::ResourceID> CreateChildResource(const model::ResourceType& resourceType,
                                                    const model::FieldID& parentField) override;
  kx::Result<model::ControllerID> CreateController(const model::ControllerType& controllerType) override;
  kx::Result<model::ResourceID> CreateEphemeralResource(const model::ResourceType& resourceType,
                                                        const interfaces::itx::CreateEphemeralResourceOptions& options) override;
  kx::Result<model::ResourceID> CreateError(const std::string& message) override;
  kxerr::Error CreateField(const model::FieldID& fieldID, model::FieldType fieldType) override;
  kxerr::Error CreateResourceSchema(const model::ControllerType& cType, const model::ResourceType& rType,
                                    const model::ResourceSchema& schema) override;
  kx::Result<model::ResourceID> CreateRoot(const model::ResourceType& resourceType) override;
  kx::Result<model::ResourceID> CreateServiceResource(const model::ResourceType& resourceType,
                                                      const interfaces::itx::CreateServiceResourceOptions& options) override;
  kx::Result<model::ResourceID> CreateSingletonResource(const model::ResourceType& resourceType,
                                                        const interfaces::itx::CreateSingletonResourceOptions& options) override;
  kx::Result<model::ResourceID> CreateStructResource(const model::ResourceType& resourceType,
                                                     const interfaces::itx::CreateStructResourceOptions& options) override;
  kx::Result<model::ResourceID> CreateValueResource(const model::ResourceType& resourceType,
                                                    const interfaces::itx::CreateSingletonResourceOptions& options) override;
  kx::Result<interfaces::itx::DeletedCacheRecords> DeleteExpiredCacheRecords(int64_t maxBatchSize) override;
  kxerr::Error DeleteField(const model::FieldID& fID) override;
  kxerr::Error DeleteResource(model::ResourceID rID) override;
  kxerr::Error DeregisterAPIFeature(const model::ControllerType& controllerType,
                                    const model::ResourceType& resourceType, const std::string& featureName) override;
  kx::Result<bool> FieldExists(const model::FieldID& fID) override;
  kx::Result<model::ControllerInfo> GetController(const model::ControllerType& controllerType) override;
  kx::Result<model::ControllerURL> GetControllerURL(const model::ControllerAlias& alias,
                                                    model::ResourceID rid) override;
  kxerr::Error GetError(model::ResourceID rID) override;
  kx::Result<model::FieldInfo> GetFieldInfo(const model::FieldID& fID) override;
  kx::Result<std::vector<model::FieldInfo>> GetFields(model::ResourceID rid) override;
  kx::Result<model::ResourceID> GetOrCreateValueResource(const model::ResourceType& resourceType,
                                                         const db::Bytes& value) override;
  kx::Result<std::string> GetResourceAPIEndpoint(model::ResourceID rID, const std::string& featureName) override;
  kx::Result<model::ResourceID> GetResourceErrorID(model::ResourceID rID) override;
  kx::Result<model::ResourceInfo> GetResourceInfo(model::ResourceID rid,
                                                  const interfaces::itx::GetResourceInfoOptions& options) override;
  kx::Result<model::ResourceInfo> GetSingletonResource(const model::ResourceType& rType,
                                                       const db::Bytes& data) override;
  kx::Result<model::ResourceID> GetValueID(const model::ResourceType& rType, const db::Bytes& data) override;
  kx::Result<bool> IsResourceSchemaExists(const model::ControllerType& cType,
                                          const model::ResourceType& rType) override;
  kx::Result<std::vector<model::ControllerInfo>> ListControllers(int64_t max) override;
  kx::Result<std::unique_ptr<interfaces::itx::FieldIterator>> ListFields(model::ResourceID rID,
                                                             const model::FieldID& startFrom) override;
  kx::Result<interfaces::itx::ResourceInfoSeq> ListResourcesByType(const model::ResourceFilter& filter,
                                                       const interfaces::itx::ListResourcesByTypeOptions& options) override;
  kxerr::Error LockInputs(model::ResourceID id) override;
  kxerr::Error LockOutputs(model::ResourceID id) override;
  kxerr::Error RegisterAPIFeature(const model::ResourceAPIFeature& feature) override;
  kx::Result<model::SubscriptionID> RemoveController(const model::ControllerType& controllerType) override;
  kxerr::Error RemoveControllerAliasesAndURLs(const model::ControllerType& controllerType) override;
  kxerr::Error RemoveResourceSchema(const model::ControllerType& cType, const model::ResourceType& rType) override;
  kxerr::Error RemoveSchemasByControllerType(const model::ControllerType& controllerType) override;
  kxerr::Error ReplaceAPIFeatures(const std::vector<model::ResourceAPIFeature>& features) override;
  kxerr::Error ResetField(const model::FieldID& fID) override;
  kx::Result<bool> ResourceExists(model::ResourceID rid) override;
  kx::Result<std::shared_ptr<interfaces::ikv::Storage>> ResourceMetadata(
      model::ResourceID rID, const interfaces::itx::ResourceMetadataOptions& options) override;
  kxerr::Error ResourceNameDel(const model::ResourceName& name) override;
  kx::Result<bool> ResourceNameExists(const model::ResourceName& name) override;
  kx::Result<model::ResourceID> ResourceNameGet(const model::ResourceName& name) override;
  kxerr::Error ResourceNameSet(model::ResourceID rID, const model::ResourceName& name) override;
  // ResourceNameSet, unless the name is taken (an error matching ErrExists).
  [[nodiscard]] kxerr::Error ResourceNameCreate(model::ResourceID rID, const model::ResourceName& name);
  kxerr::Error SetCachePeriod(const model::FieldID& fieldID, std::chrono::nanoseconds period) override;
  kxerr::Error SetResourceError(model::ResourceID rID, model::ResourceID errRID) override;
  kxerr::Error TouchResource(model::ResourceID rID) override;
  kxerr::Error WriteControllerAliasesAndURLs(
      const model::ControllerType& controllerType,
      const std::map<model::ControllerAlias, model::ControllerURL>& aliasToURL) override;

  // ---- Subscriptions, filters and notifications ----
  // The refusals, in order: a read-only transaction (for those that change
  // something), then a server without notifications (not for the
  // acknowledgements, which only delete a stored record).
  kx::Result<model::SubscriptionID> CreateSubscription(model::SubscriptionOptions options) override;
  kx::Result<model::NotificationFilterID> CreateNotificationFilter(
      const Velmorin::QX::RTypes::NotificationFilter& filter) override;
  kxerr::Error AttachFilter(model::SubscriptionID subscriptionID, const model::NotificationFilterName& filterName,
                            model::NotificationFilterID filterID) override;
  kxerr::Error DetachFilter(model::SubscriptionID subscriptionID,
                            const model::NotificationFilterName& filterName) override;
  kxerr::Error ClearFilters(model::SubscriptionID subscriptionID) override;
  kxerr::Error AckNotification(const model::NotificationID& id) override;
  kxerr::Error DiscardNotification(const model::NotificationID& id) override;
  kx::Result<model::Notification> GetNotification(const model::NotificationID& id) override;
  // Commit stage, last of the post-processing: the notifications of the
  // working set, made against the registry as it was before this commit;
  // each blocking one is bound to a WaitForNotification event.
  [[nodiscard]] kxerr::Error postNotifySubscribers();

  // ---- Engine internals: the working set and the checks, for the engine's
  // operations and stages. ----

  // The change of a resource, loaded on first use; a resource that does not
  // exist is kept as a change with both copies absent.
  kx::Result<ResourceStateChange*> getResourceStateChange(model::ResourceID id);
  // The new copy, or nullptr when it is absent.
  kx::Result<model::ResourceState*> getResourceStateRef(model::ResourceID id);
  // Registers a resource this transaction creates. Faults when the working
  // set holds the resource already.
  ResourceStateChange* setNewResourceState(model::ResourceID id, model::ResourceState state);
  // Drops every edit of this transaction and sets the deletion time; a
  // resource created here ends with no copy at all.
  void markResourceDeleted(ResourceStateChange& change);
  kx::Result<FieldStateChange*> getFieldStateChange(const model::FieldID& fid);
  // The new copy becomes a copy of state (an absent state allowed), and the
  // output calculations are scheduled.
  kx::Result<FieldStateChange*> setFieldState(const model::FieldID& fid, const model::FieldState& state);
  [[nodiscard]] kxerr::Error markFieldDeleted(const model::FieldID& fid);
  // Brings every stored field of the resource into the working set (once).
  kx::Result<ResourceStateChange*> loadAllFieldsForResource(model::ResourceID rid);
  // Every resource change, in no defined order.
  const std::unordered_map<model::ResourceID, std::unique_ptr<ResourceStateChange>>& resourceStateChanges() const {
    return resource_state_changes_;
  }
  // The field changes of one type (Unknown ones are not indexed by type).
  const std::unordered_map<model::FieldID, FieldStateChange*, FieldIDHash>& fieldsOfType(model::FieldType t);
  // Records an event of this transaction. An event whose key equals an
  // earlier one's merges into it and keeps its index; indexes are dense, in
  // the order of first firing.
  model::TxEventId fireEvent(std::shared_ptr<model::SystemEvent> event);
  // The events fired so far, at their indexes.
  std::vector<model::SystemEventInfo> generatedEvents() const;
  // The clock's time, cut to whole milliseconds.
  db::Time now() const;

  // "resource type %q is reserved" for a type the reserved-names registry
  // holds; nothing when the settings carry no registry.
  [[nodiscard]] kxerr::Error refuseReservedType(const model::ResourceType& type) const;
  // ErrReservedName for a field name the registry holds.
  [[nodiscard]] kxerr::Error refuseReservedFieldName(const std::string& name) const;
  [[nodiscard]] kxerr::Error assertResourceDataSize(const db::Bytes& data) const;
  [[nodiscard]] kxerr::Error assertResourceExists(model::ResourceID id);
  [[nodiscard]] kxerr::Error assertResourceCanSetOutputs(model::ResourceID id);
  [[nodiscard]] kxerr::Error assertResourceCanCreateOutputs(model::ResourceID id);
  [[nodiscard]] kxerr::Error assertFieldExists(const model::FieldID& fid);
  [[nodiscard]] kxerr::Error assertRefTargetIsNotDynamicField(const model::FieldID& target);
  [[nodiscard]] kxerr::Error assertRefTargetIsNotImmuneToGC(model::ResourceID target);
  [[nodiscard]] kxerr::Error assertRefTargetIsNotImmuneToDeduplication(model::ResourceID fromID,
                                                                      model::ResourceID targetID);

  // ---- Creation, field values, names and the write stages ----

  // The kind's state constructor: type, canonical data, the clock's now.
  using StateFactory =
      model::ResourceState (*)(const model::ResourceType&, std::optional<db::Bytes>, const db::Time&);
  // Creates a resource of a regular kind (not a child) after the read-only,
  // size and type checks, with its data canonicalised; errors are wrapped
  // "cannot create %q resource %q".
  kx::Result<model::ResourceID> createRegularResource(std::string_view kindName, const model::ResourceType& type,
                                                      const std::optional<db::Bytes>& data, StateFactory factory);
  // Takes the next number (bit 63 for a root) and registers the state.
  kx::Result<model::ResourceID> createResourceWithState(model::ResourceState state);
  // The canonical form of JSON-like data, counted in the canonical JSON
  // metrics; anything else comes back unchanged.
  kx::Result<std::optional<db::Bytes>> canonizeIfJSONMetrics(const std::optional<db::Bytes>& data);
  // isExternalCall: a duplicate may not get new outputs.
  [[nodiscard]] kxerr::Error createFieldWithCaller(const model::FieldID& fid, model::FieldType type,
                                                   bool isExternalCall);
  kx::Result<model::FieldID> createResourceErrorField(model::ResourceID rid);
  // Changes the field's new copy and its resource's new copy in place;
  // returns wasUpdated, which becomes the field's resolve-reference mark.
  using FieldAction = std::function<kx::Result<bool>(model::FieldState& field, model::ResourceState& resource)>;
  // The frame of every value change: read-only refusal, existence of a live
  // field on a live resource, the wraps, the resolve-reference mark.
  [[nodiscard]] kxerr::Error updateFieldValue(const model::FieldID& fid, const FieldAction& action);
  // Every field of the resource carrying an error, of one of the types (0 for
  // a field marked deleted).
  kx::Result<std::map<model::FieldID, model::ResourceID>> collectFieldErrors(
      ResourceStateChange& rc, const std::vector<model::FieldType>& types);
  // The resource's metadata store, opened once per transaction.
  kx::Result<std::shared_ptr<modules::kvstore::KVStore>> getResourceMetadataForChange(ResourceStateChange& rc,
                                                                             bool skipFeatureCheck);

  // Commit stage: consequences of the deletions in the working set.
  [[nodiscard]] kxerr::Error postHandleResourceDelete();
  // Commit stage: every field whose reference changed or was marked takes
  // over what its target offers now.
  [[nodiscard]] kxerr::Error postResolveFieldReferences();
  // Commit stage: state, type index, name and metadata records of every change.
  [[nodiscard]] kxerr::Error postWriteStates();
  [[nodiscard]] kxerr::Error postHandleResourceMarkedDeleted(model::ResourceID id, bool useSystemEvents);
  // Drops the changes of every field without a live resolved value and
  // clears its reference.
  kx::Result<ResourceStateChange*> clearNotResolvedResourceFields(model::ResourceID id);

  // Single-record storage steps; storage errors come back as they are.
  [[nodiscard]] kxerr::Error dropResourceState(model::ResourceID id);
  [[nodiscard]] kxerr::Error dropResourceListener(const model::ResourceListener& l);
  [[nodiscard]] kxerr::Error dropFieldState(const model::FieldID& fid);
  [[nodiscard]] kxerr::Error dropFieldListener(const model::FieldListener& l);
  [[nodiscard]] kxerr::Error dropCIDListener(const model::FieldCIDListener& l);
  [[nodiscard]] kxerr::Error dropOriginalListener(const model::OriginalListener& l);
  [[nodiscard]] kxerr::Error dropTypeToRID(const model::ResourceType& type, model::ResourceID id);
  // Fails with the key-exists error when the CID has an original already.
  [[nodiscard]] kxerr::Error addCIDtoRID(const model::CanonicalID& cid, model::ResourceID id);
  [[nodiscard]] kxerr::Error dropCIDtoRID(db::Table table, const model::CanonicalID& cid);
  [[nodiscard]] kxerr::Error dropAIDtoCID(const model::AlternativeID& aid);
  [[nodiscard]] kxerr::Error dropRIDtoNames(model::ResourceID id);
  [[nodiscard]] kxerr::Error dropNameToRID(db::Table table, const model::ResourceName& name);
  [[nodiscard]] kxerr::Error dropTIDtoInputs(const model::TopologicalID& tid);
  [[nodiscard]] kxerr::Error dropTIDtoAID(const model::TopologicalID& tid);
  [[nodiscard]] kxerr::Error dropTIDtoParent(const model::TopologicalID& tid);
  // The link's own table; a parent link faults on a resource TID.
  [[nodiscard]] kxerr::Error dropTIDtoTID(const model::TIDtoTIDLink& link);
  [[nodiscard]] kxerr::Error dropTIDtoAssigned(const model::TopologicalID& tid);

  // ---- Cached fields, deduplication and the resource and field stages ----

  // Keeps the old copy's final value and TID for its cache period when the
  // field is deleted.
  [[nodiscard]] kxerr::Error processFieldCache(FieldStateChange& fc);
  [[nodiscard]] kxerr::Error cacheResource(model::ResourceID rid, const db::Time& expiration,
                                           const model::TopologicalID& fieldTID);
  [[nodiscard]] kxerr::Error performDeduplication(ResourceStateChange& rc);
  [[nodiscard]] kxerr::Error transitionResourceToOriginal(ResourceStateChange& rc);
  [[nodiscard]] kxerr::Error transitionResourceToDuplicate(ResourceStateChange& rc,
                                                           model::ResourceID original);
  [[nodiscard]] kxerr::Error munchausen(ResourceStateChange& rc);
  // Commit stage: child conversion, identities, deduplication, the
  // broken-original rule and the counting of a new TID, per changed resource.
  [[nodiscard]] kxerr::Error postHandleResourceStateChange();
  [[nodiscard]] kxerr::Error processChildResourceConversion(ResourceStateChange& rc);
  // The input fields' TIDs in name order when the TID was calculated.
  kx::Result<std::vector<model::TopologicalID>> calculateResourceIDs(ResourceStateChange& rc);
  [[nodiscard]] kxerr::Error processResourceBecameBroken(ResourceStateChange& rc);
  [[nodiscard]] kxerr::Error processResourceTIDChange(ResourceStateChange& rc,
                                                      const std::vector<model::TopologicalID>& inputs);
  // A null link is an absent record.
  [[nodiscard]] kxerr::Error processTIDtoTIDLinkChange(const model::TIDtoTIDLink* oldLink,
                                                       const model::TIDtoTIDLink* newLink);
  // Commit stage: broken inputs become the resource's error, a resource's
  // new error goes to its outputs without a value.
  [[nodiscard]] kxerr::Error postHandleResourceError();
  [[nodiscard]] kxerr::Error propagateErrorToResource(ResourceStateChange& rc);
  [[nodiscard]] kxerr::Error propagateErrorToAllOutputs(ResourceStateChange& rc);
  // Only an Output without a live value; ErrFieldHasValue otherwise.
  [[nodiscard]] kxerr::Error propagateErrorToSingleOutput(FieldStateChange& fc);
  [[nodiscard]] kxerr::Error assignOutputError(FieldStateChange& fc, model::ResourceID errID);
  // Commit stages before the resource stages, whose decisions read the
  // counters these keep: resolutions of service fields; identities, values,
  // finality and errors of input fields. An input's error may only appear
  // (clearing or replacing it is a fault).
  [[nodiscard]] kxerr::Error postHandleServiceFieldStateChange();
  [[nodiscard]] kxerr::Error postHandleInputFieldStateChange();
  [[nodiscard]] kxerr::Error processServiceFieldCountersUpdate(FieldStateChange& fc);
  void processInputFieldErrorChange(FieldStateChange& fc);
  [[nodiscard]] kxerr::Error processInputFieldTidChange(FieldStateChange& fc);
  [[nodiscard]] kxerr::Error processInputFieldCidChange(FieldStateChange& fc);
  [[nodiscard]] kxerr::Error processInputFieldCountersUpdate(FieldStateChange& fc);
  // Commit stage after the resource stages: a new output of a broken
  // resource takes its error, outputs get their TIDs and AIDs, lost values
  // are recovered, and the output counters, the glossary and the links
  // follow each output's state.
  [[nodiscard]] kxerr::Error postHandleOutputFieldStateChange();
  [[nodiscard]] kxerr::Error updateGlossaryAndCounters(FieldStateChange& fc);
  [[nodiscard]] kxerr::Error processOutputFieldCountersUpdate(FieldStateChange& fc);
  // Null records are absent ones. A record that would disappear or change
  // other than by clearing is a fault.
  [[nodiscard]] kxerr::Error processTopologyFieldAIDtoCIDChange(FieldStateChange& fc,
                                                                const model::FieldAIDtoCID* oldRec,
                                                                const model::FieldAIDtoCID* newRec);
  // A record already stored with the same bytes is not counted again.
  [[nodiscard]] kxerr::Error processTopologyFieldTIDtoAIDChange(FieldStateChange& fc,
                                                                const model::FieldTIDtoAID* oldRec,
                                                                const model::FieldTIDtoAID* newRec);
  // Commit stage, per changed field: the one-time-writable deletion ban, the
  // caching of a lost value, the holds on what the field refers to, the
  // count of its TID, its listener records and the wake-up of its own
  // listeners.
  [[nodiscard]] kxerr::Error postHandleAllFieldStateChange();
  [[nodiscard]] kxerr::Error updateFieldResourceHoldCounters(FieldStateChange& fc);
  [[nodiscard]] kxerr::Error processFieldTIDChange(FieldStateChange& fc);
  [[nodiscard]] kxerr::Error processFieldReferenceChange(FieldStateChange& fc);
  // Commit stage after the states are written.
  [[nodiscard]] kxerr::Error postNotifyDuplicates();

  // A duplicate takes over its original's outputs and error; a failed copy
  // becomes a deduplication error on the duplicate, not a failure of the
  // update. A deleted duplicate is skipped; one without original is a fault.
  [[nodiscard]] kxerr::Error updateDuplicateFromOriginal(ResourceStateChange& rc);
  struct CopiedOutputs {
    std::vector<std::string> names;  // every output of the original, in entry order
    std::vector<kxerr::Error> errors;
  };
  // REQUIRES: all fields of from are loaded.
  CopiedOutputs copyAllOutputs(ResourceStateChange& from, model::ResourceID to);
  [[nodiscard]] kxerr::Error copyField(FieldStateChange& from, model::ResourceID to);
  [[nodiscard]] kxerr::Error copyResourceError(ResourceStateChange& from, model::ResourceID to);
  [[nodiscard]] kxerr::Error setErrorToAllExcessDuplicateOutputs(ResourceStateChange& rc,
                                                                 const std::vector<std::string>& skipNames);
  // ---- System event execution (the events package) ----

  // Marks this as a transaction the event processor opened for a stored
  // event: subscription changes that client data breaks no longer fail it.
  void markEventTransaction();
  // Lists eventID as handled in this transaction's record; the event counts
  // as done once this transaction commits.
  void listHandledEvent(const model::TxEventId& eventID) { events_handled_.push_back(eventID); }

 private:
  friend std::unique_ptr<Tx> New(const kxctx::Context& ctx, uint64_t persistentID, std::string name,
                                 std::unique_ptr<db::LLTx> t, Settings settings);
  Tx(const kxctx::Context& ctx, uint64_t persistentID, std::string name, std::unique_ptr<db::LLTx> t,
     Settings settings);

  void setStage(std::string_view name);
  [[nodiscard]] kxerr::Error writableCommit();
  [[nodiscard]] kxerr::Error postProcess();
  [[nodiscard]] kxerr::Error runModuleHandlers();
  kx::Result<model::TxInfo> persistTxInfo();
  // A producer span of a commit step under the transaction's span, carrying
  // "short.name"; it ends when destroyed.
  class ProducerSpan {
   public:
    ProducerSpan(kxctx::Context ctx, tracing::Span span) : ctx_(std::move(ctx)), span_(std::move(span)) {}
    ~ProducerSpan() { span_.End(); }
    ProducerSpan(const ProducerSpan&) = delete;
    ProducerSpan& operator=(const ProducerSpan&) = delete;
    const kxctx::Context& Context() const { return ctx_; }

   private:
    kxctx::Context ctx_;
    tracing::Span span_;
  };
  ProducerSpan startProducerSpan(std::string_view name, std::string_view shortName) const;
  void assertStateRightBeforeCommit() const;
  // ErrReadOnly on a read-only transaction.
  [[nodiscard]] kxerr::Error checkWritable(std::string_view op) const;
  // Whether the working set holds id as a resource this transaction created.
  bool createdHere(model::ResourceID id) const;
  FieldStateChange* enterFieldChange(model::FieldID fid, model::FieldState old, ResourceStateChange* rc);
  void indexByType(FieldStateChange* fc);

  kxctx::Context ctx_;
  Settings settings_;
  StageLogger logger_;
  Statistics statistics_;
  uint64_t persistent_id_;
  std::string name_;
  std::string stage_;
  std::mutex commit_mu_;
  bool discarded_ = false;  // guarded by commitMu_
  bool commit_entered_ = false;  // guarded by commitMu_
  std::unique_ptr<db::LLTx> t_;
  struct eventWithIndex {
    uint32_t index = 0;
    std::shared_ptr<model::SystemEvent> event;
  };
  std::unordered_map<model::ImmutableKey, eventWithIndex> events_generated_;
  uint32_t next_event_index_ = 0;
  // Nothing fills it; the record carries it empty.
  model::TxInfo::FieldsMap fields_affected_;
  std::vector<model::TxEventId> events_handled_;
  std::unordered_map<model::ResourceID, std::unique_ptr<ResourceStateChange>>
      resource_state_changes_;
  std::unordered_map<model::FieldID, std::unique_ptr<FieldStateChange>, FieldIDHash>
      field_id_index_;
  std::map<uint8_t, std::unordered_map<model::FieldID, FieldStateChange*, FieldIDHash>>
      field_type_index_;
  std::unique_ptr<modules::modhandlers::Registry> module_handlers_;
  std::set<model::ResourceID> resources_named_;
  std::map<model::ResourceID, std::shared_ptr<modules::kvstore::KVStore>> resource_metadata_;

  // ---- Subscriptions, filters and notifications ----
  [[nodiscard]] kxerr::Error removeNotification(const model::NotificationID& id, bool discard);
  // ErrReadOnly on a read-only transaction, then ErrNotificationsNotEnabled
  // without the notification module.
  [[nodiscard]] kxerr::Error refuseSubscriptionChange() const;
  // The module's view of this transaction, the driver of the bookkeeping.
  std::unique_ptr<NotifyTxView> notify_view_;
  // Both present exactly when notifications are enabled.
  std::shared_ptr<modules::notify::NotifyControl> notify_control_;
  std::shared_ptr<modules::notify::SubsController> subscription_control_;

  // ---- The commit report ----
  friend kxlog::Field ChangesSummary(const Tx& tx);
  // A per-transaction module object registers its report section here when
  // it is made; the report calls the sections in ReportSection order.
  void setReportSection(ReportSection which, ReportSectionFunc add) {
    report_sections_[static_cast<size_t>(which)] = std::move(add);
  }
  ReportSections report_sections_;
  // The storage writes that count themselves.
  [[nodiscard]] kxerr::Error countedDelete(const db::Key& key);
  [[nodiscard]] kxerr::Error countedSet(const db::Key& key, const db::DatabaseMarshaler* value);

  // ---- Controllers, API features and resource schemas (tx_controllers.cpp) ----
 public:
  // Gives a resource just created the fields of its type's schema and locks
  // its inputs and outputs; nothing for a type without a schema or without
  // resource schemas. A failure is wrapped "cannot create fields of resource
  // %q by schema"; what the fill made so far stays in the working set.
  [[nodiscard]] kxerr::Error fillBySchema(model::ResourceID id, const model::ResourceType& type);

 private:
  // The transaction's API feature staging, made on first use (which makes it
  // a hook of the storage transaction); ErrResourceAPIFeaturesNotEnabled
  // when the server runs without API features.
  kx::Result<modules::features::Features*> getResourceAPIFeatures();
  // ErrControllersNotEnabled without the controllers module.
  kx::Result<modules::controllers::TxModule*> controllersTxModule();
  // ErrResourceSchemasNotEnabled without resource schemas.
  kx::Result<modules::resourceschema::Store*> schemaStore();

  ControllersDriver controllers_driver_{*this};
  FeaturesTransaction features_transaction_{*this};
  // Made in the constructor when resource schemas are on, first among the
  // module objects, so its hook runs last in the storage commit.
  std::shared_ptr<modules::resourceschema::Store> resource_schemas_;
  // Made in the constructor when controllers are on, last among the module
  // objects; its handlers go into moduleHandlers_.
  std::unique_ptr<modules::controllers::TxModule> controllers_module_;
  std::shared_ptr<modules::features::Features> resource_features_;
};

// A new transaction over t: the settings are taken (a missing logger
// becomes one that drops everything), the stage is "open", the working set
// is empty. Writability is t's. Never fails.
std::unique_ptr<Tx> New(const kxctx::Context& ctx, uint64_t persistentID, std::string name,
                        std::unique_ptr<db::LLTx> t, Settings settings);

}  // namespace orvane::core::transaction
