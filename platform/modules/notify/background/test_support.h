// The cleanup tests' engine views. The engine does not yet apply resource
// schemas, nor run the subscription, filter and notification operations
// itself (they answer ErrOperationNotBuilt); these views stand in for both,
// over a real engine transaction, so that the cleanup runs its real
// transactions through the engine.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/core/transaction/tx.h"
#include "platform/modules/notify/background/controller.h"
#include "platform/modules/notify/module.h"
#include "platform/modules/notify/subscription_ops.h"
#include "qxapiproto/resource_types.pb.h"

namespace orvane::modules::notify::background::testing {

namespace itx = core::transaction::itx;

// The engine transaction as the subscription operations see it, with the
// field "settings" that the subscription type's schema declares created
// with every subscription resource.
class SchemaTx final : public itx::Tx {
 public:
  // Keeps only a reference, so the engine transaction must outlive this view. CleanupTx meets that
  // by declaring its owning pointer before the view.
  explicit SchemaTx(core::transaction::Tx& e) : e_(e) {}

  // The engine creates the resource before withSchema runs, because the call is an argument of it.
  // withSchema then adds the field for the subscription type and leaves other types and failed
  // creations as they were.
  kx::Result<model::ResourceID> CreateRoot(const model::ResourceType& type) override {
    return withSchema(type, e_.CreateRoot(type));
  }
  // Subscriptions can also be created as service resources, so this path needs the same extra step
  // as CreateRoot. The options reach the engine unchanged.
  kx::Result<model::ResourceID> CreateServiceResource(
      const model::ResourceType& type, const itx::CreateServiceResourceOptions& options) override {
    return withSchema(type, e_.CreateServiceResource(type, options));
  }

  // Everything else goes to the engine as it is.
  kxerr::Error AckNotification(const model::NotificationID& id) override {
    // Reaches the engine's own operation, which answers ErrOperationNotBuilt.
    // CleanupTx::AckNotification does not come through here: it calls notify::AckNotification and
    // passes this view as the transaction to work on.
    return e_.AckNotification(id);
  }
  kxerr::Error AssignFieldError(const model::FieldID& fieldID, model::ResourceID errRef) override {
    return e_.AssignFieldError(fieldID, errRef);
  }
  kxerr::Error AssignFieldFieldRef(const model::FieldID& fieldID,
                                   const model::FieldID& ref) override {
    return e_.AssignFieldFieldRef(fieldID, ref);
  }
  kxerr::Error AssignFieldRef(const model::FieldID& fieldID, const model::Reference& ref) override {
    return e_.AssignFieldRef(fieldID, ref);
  }
  kxerr::Error AssignFieldResourceRef(const model::FieldID& fieldID,
                                      model::ResourceID ref) override {
    return e_.AssignFieldResourceRef(fieldID, ref);
  }
  kxerr::Error AttachFilter(model::SubscriptionID subscriptionID,
                            const model::NotificationFilterName& filterName,
                            model::NotificationFilterID filterID) override {
    return e_.AttachFilter(subscriptionID, filterName, filterID);
  }
  kxerr::Error AttachSubscription(model::ControllerID controllerID,
                                  model::SubscriptionID subscriptionID) override {
    return e_.AttachSubscription(controllerID, subscriptionID);
  }
  kxerr::Error ClearAPIFeatures(const model::ControllerType& ct) override {
    return e_.ClearAPIFeatures(ct);
  }
  kxerr::Error ClearFilters(model::SubscriptionID subscriptionID) override {
    return e_.ClearFilters(subscriptionID);
  }
  // Plain forwarding: a commit made through this view does not run the beforeCommit hook of
  // CleanupTx, which commits on the engine transaction directly.
  kxerr::Error Commit() override { return e_.Commit(); }
  kx::Result<bool> ControllerExists(const model::ControllerType& controllerType) override {
    return e_.ControllerExists(controllerType);
  }
  kx::Result<std::shared_ptr<kvstore::ikv::Storage>> ControllerMetadata(
      const model::ControllerType& cType) override {
    return e_.ControllerMetadata(cType);
  }
  kx::Result<model::ResourceInfo> ConvertTraceToValueResourceState(
      model::ResourceID traceID) override {
    return e_.ConvertTraceToValueResourceState(traceID);
  }
  // Unlike CreateRoot and CreateServiceResource, this and the other creating calls below skip
  // withSchema. A subscription resource made through one of them would get no "settings" field
  // from this view.
  kx::Result<model::ResourceID> CreateChildResource(const model::ResourceType& resourceType,
                                                    const model::FieldID& parentField) override {
    return e_.CreateChildResource(resourceType, parentField);
  }
  kx::Result<model::ControllerID> CreateController(
      const model::ControllerType& controllerType) override {
    return e_.CreateController(controllerType);
  }
  kx::Result<model::ResourceID> CreateEphemeralResource(
      const model::ResourceType& resourceType,
      const itx::CreateEphemeralResourceOptions& options) override {
    return e_.CreateEphemeralResource(resourceType, options);
  }
  kx::Result<model::ResourceID> CreateError(const std::string& message) override {
    return e_.CreateError(message);
  }
  // For a subscription made through CreateRoot or CreateServiceResource, "settings" already exists
  // when that call returns, so callers have only their other fields to create here.
  kxerr::Error CreateField(const model::FieldID& fieldID, model::FieldType fieldType) override {
    return e_.CreateField(fieldID, fieldType);
  }
  kx::Result<model::NotificationFilterID> CreateNotificationFilter(
      const Velmorin::QX::RTypes::NotificationFilter& filter) override {
    return e_.CreateNotificationFilter(filter);
  }
  // Storing a schema here does not change what this view adds on creation: withSchema has the type
  // and the field written into it and does not look schemas up.
  kxerr::Error CreateResourceSchema(const model::ControllerType& cType,
                                    const model::ResourceType& rType,
                                    const model::ResourceSchema& schema) override {
    return e_.CreateResourceSchema(cType, rType, schema);
  }
  kx::Result<model::ResourceID> CreateSingletonResource(
      const model::ResourceType& resourceType,
      const itx::CreateSingletonResourceOptions& options) override {
    return e_.CreateSingletonResource(resourceType, options);
  }
  kx::Result<model::ResourceID> CreateStructResource(
      const model::ResourceType& resourceType,
      const itx::CreateStructResourceOptions& options) override {
    return e_.CreateStructResource(resourceType, options);
  }
  // Forwards to the engine like the rest. The working path is CleanupTx::CreateSubscription, which
  // calls the free function of the same name over this view.
  kx::Result<model::SubscriptionID> CreateSubscription(bool blocking, bool GC) override {
    return e_.CreateSubscription(blocking, GC);
  }
  kx::Result<model::ResourceID> CreateValueResource(
      const model::ResourceType& resourceType,
      const itx::CreateSingletonResourceOptions& options) override {
    return e_.CreateValueResource(resourceType, options);
  }
  kx::Result<itx::DeletedCacheRecords> DeleteExpiredCacheRecords(int64_t maxBatchSize) override {
    return e_.DeleteExpiredCacheRecords(maxBatchSize);
  }
  kxerr::Error DeleteField(const model::FieldID& fID) override { return e_.DeleteField(fID); }
  kxerr::Error DeleteResource(model::ResourceID rID) override { return e_.DeleteResource(rID); }
  kxerr::Error DeregisterAPIFeature(const model::ControllerType& controllerType,
                                    const model::ResourceType& resourceType,
                                    const std::string& featureName) override {
    return e_.DeregisterAPIFeature(controllerType, resourceType, featureName);
  }
  kxerr::Error DetachFilter(model::SubscriptionID subscriptionID,
                            const model::NotificationFilterName& filterName) override {
    return e_.DetachFilter(subscriptionID, filterName);
  }
  void Discard() override { e_.Discard(); }
  kxerr::Error DiscardNotification(const model::NotificationID& id) override {
    return e_.DiscardNotification(id);
  }
  kx::Result<bool> FieldExists(const model::FieldID& fID) override { return e_.FieldExists(fID); }
  kx::Result<model::ControllerInfo> GetController(
      const model::ControllerType& controllerType) override {
    return e_.GetController(controllerType);
  }
  kx::Result<model::ControllerURL> GetControllerURL(const model::ControllerAlias& alias,
                                                    model::ResourceID rid) override {
    return e_.GetControllerURL(alias, rid);
  }
  kxerr::Error GetError(model::ResourceID rID) override { return e_.GetError(rID); }
  kx::Result<model::FieldInfo> GetFieldInfo(const model::FieldID& fID) override {
    return e_.GetFieldInfo(fID);
  }
  kx::Result<std::vector<model::FieldInfo>> GetFields(model::ResourceID rid) override {
    return e_.GetFields(rid);
  }
  kx::Result<model::Notification> GetNotification(const model::NotificationID& id) override {
    return e_.GetNotification(id);
  }
  kx::Result<model::ResourceID> GetOrCreateValueResource(const model::ResourceType& resourceType,
                                                         const db::Bytes& value) override {
    return e_.GetOrCreateValueResource(resourceType, value);
  }
  kx::Result<std::string> GetResourceAPIEndpoint(model::ResourceID rID,
                                                 const std::string& featureName) override {
    return e_.GetResourceAPIEndpoint(rID, featureName);
  }
  kx::Result<model::ResourceID> GetResourceErrorID(model::ResourceID rID) override {
    return e_.GetResourceErrorID(rID);
  }
  // The caller's options are kept here, whereas EngineDriver and EngineReadTx pass default ones.
  kx::Result<model::ResourceInfo> GetResourceInfo(
      model::ResourceID rid, const itx::GetResourceInfoOptions& options) override {
    return e_.GetResourceInfo(rid, options);
  }
  kx::Result<model::ResourceInfo> GetSingletonResource(const model::ResourceType& rType,
                                                       const db::Bytes& data) override {
    return e_.GetSingletonResource(rType, data);
  }
  kx::Result<model::ResourceID> GetValueID(const model::ResourceType& rType,
                                           const db::Bytes& data) override {
    return e_.GetValueID(rType, data);
  }
  // The engine's registry itself, by reference. It is the same one that CleanupTx hands to the
  // subscription bookkeeping, so handlers registered there are seen through this view too.
  modhandlers::Registry& Handlers() override { return e_.Handlers(); }
  uint64_t ID() const override { return e_.ID(); }
  kx::Result<bool> IsResourceSchemaExists(const model::ControllerType& cType,
                                          const model::ResourceType& rType) override {
    return e_.IsResourceSchemaExists(cType, rType);
  }
  // The same low-level transaction that the engine works on. Whatever the subscription operations
  // write through it therefore commits or is discarded together with the engine's own changes.
  db::LLTx& LLTx() override { return e_.LLTx(); }
  kx::Result<std::vector<model::ControllerInfo>> ListControllers(int64_t max) override {
    return e_.ListControllers(max);
  }
  kx::Result<std::unique_ptr<itx::FieldIterator>> ListFields(
      model::ResourceID rID, const model::FieldID& startFrom) override {
    return e_.ListFields(rID, startFrom);
  }
  // A listing has two layers: the outer result says whether it could be started, and the sequence
  // inside then produces the resources. EngineDriver::ListResourcesByType folds both into one
  // callback.
  kx::Result<itx::ResourceInfoSeq> ListResourcesByType(
      const model::ResourceFilter& filter,
      const itx::ListResourcesByTypeOptions& options) override {
    return e_.ListResourcesByType(filter, options);
  }
  kxerr::Error LockInputs(model::ResourceID id) override { return e_.LockInputs(id); }
  kxerr::Error LockOutputs(model::ResourceID id) override { return e_.LockOutputs(id); }
  kxerr::Error RegisterAPIFeature(const model::ResourceAPIFeature& feature) override {
    return e_.RegisterAPIFeature(feature);
  }
  kx::Result<model::SubscriptionID> RemoveController(
      const model::ControllerType& controllerType) override {
    return e_.RemoveController(controllerType);
  }
  kxerr::Error RemoveControllerAliasesAndURLs(
      const model::ControllerType& controllerType) override {
    return e_.RemoveControllerAliasesAndURLs(controllerType);
  }
  kxerr::Error RemoveResourceSchema(const model::ControllerType& cType,
                                    const model::ResourceType& rType) override {
    return e_.RemoveResourceSchema(cType, rType);
  }
  kxerr::Error RemoveSchemasByControllerType(const model::ControllerType& controllerType) override {
    return e_.RemoveSchemasByControllerType(controllerType);
  }
  kxerr::Error ReplaceAPIFeatures(const std::vector<model::ResourceAPIFeature>& features) override {
    return e_.ReplaceAPIFeatures(features);
  }
  kxerr::Error ResetField(const model::FieldID& fID) override { return e_.ResetField(fID); }
  kx::Result<bool> ResourceExists(model::ResourceID rid) override { return e_.ResourceExists(rid); }
  kx::Result<std::shared_ptr<kvstore::ikv::Storage>> ResourceMetadata(
      model::ResourceID rID, const itx::ResourceMetadataOptions& options) override {
    return e_.ResourceMetadata(rID, options);
  }
  kxerr::Error ResourceNameDel(const model::ResourceName& name) override {
    return e_.ResourceNameDel(name);
  }
  kx::Result<bool> ResourceNameExists(const model::ResourceName& name) override {
    return e_.ResourceNameExists(name);
  }
  kx::Result<model::ResourceID> ResourceNameGet(const model::ResourceName& name) override {
    return e_.ResourceNameGet(name);
  }
  kxerr::Error ResourceNameSet(model::ResourceID rID, const model::ResourceName& name) override {
    return e_.ResourceNameSet(rID, name);
  }
  kxerr::Error SetCachePeriod(const model::FieldID& fieldID,
                              std::chrono::nanoseconds period) override {
    return e_.SetCachePeriod(fieldID, period);
  }
  kxerr::Error SetResourceError(model::ResourceID rID, model::ResourceID errRID) override {
    return e_.SetResourceError(rID, errRID);
  }
  kxerr::Error TouchResource(model::ResourceID rID) override { return e_.TouchResource(rID); }
  kxerr::Error WriteControllerAliasesAndURLs(
      const model::ControllerType& controllerType,
      const std::map<model::ControllerAlias, model::ControllerURL>& aliasToURL) override {
    return e_.WriteControllerAliasesAndURLs(controllerType, aliasToURL);
  }

 private:
  // Takes the outcome of a creation that has already happened and completes it. Returning the same
  // result type lets the two creating methods wrap the engine call in a single expression.
  kx::Result<model::ResourceID> withSchema(const model::ResourceType& type,
                                           kx::Result<model::ResourceID> id) {
    // A failed creation has no ID to add a field to, so its error goes back untouched. An ID of
    // another type also goes back as it is.
    if (!id || type != SubscriptionType) return id;
    // The name and type must match the schema that Module::Bootstrap declares for subscriptions,
    // since this line does by hand what that schema describes. If the field cannot be created, the
    // caller gets the error instead of the ID, although the resource has already been created in
    // this transaction.
    if (auto err = e_.CreateField(id->Field("settings"), model::FieldTypeGenericOTW))
      return kx::Err(err);
    return id;
  }

  core::transaction::Tx& e_;
};

// What the subscription bookkeeping reads, from the engine transaction.
class EngineDriver final : public Driver {
 public:
  // Borrows the transaction. The driver is meant to live beside the object that owns it, as in
  // CleanupTx.
  explicit EngineDriver(core::transaction::Tx& e) : e_(e) {}
  kx::Result<model::ResourceInfo> GetResourceInfo(model::ResourceID id) override {
    // The Driver interface has no options argument, so the engine gets a default-constructed one.
    return e_.GetResourceInfo(id, {});
  }
  kx::Result<model::FieldInfo> GetFieldInfo(const model::FieldID& id) override {
    return e_.GetFieldInfo(id);
  }
  kx::Result<std::vector<model::FieldInfo>> GetFields(model::ResourceID id) override {
    return e_.GetFields(id);
  }
  // Returns nothing, so yield is the one channel for errors as well as for resources. A caller has
  // to check the error argument on each call before using the resource.
  void ListResourcesByType(const model::ResourceType& type,
                           const ResourceInfoYield& yield) override {
    auto seq = e_.ListResourcesByType(model::ResourceFilterOf(type), {});
    // When the listing cannot start, yield is called once with an empty ResourceInfo and the
    // error, and the method ends there. Without the return, the code would go on to dereference a
    // result that holds no sequence.
    if (!seq) {
      yield(model::ResourceInfo(), seq.error());
      return;
    }
    (*seq)(yield);
  }

 private:
  // Not owned, and never ended from here: the driver neither commits nor discards.
  core::transaction::Tx& e_;
};

// The reader's view of a read-only engine transaction.
class EngineReadTx final : public ReadTx {
 public:
  // Takes ownership, unlike EngineDriver: the reader gets one object that both reads and keeps the
  // engine transaction alive.
  explicit EngineReadTx(std::unique_ptr<core::transaction::Tx> e) : e_(std::move(e)) {}
  db::LLTx& LLTx() override { return e_->LLTx(); }
  kx::Result<model::ResourceInfo> GetResourceInfo(model::ResourceID id) override {
    return e_->GetResourceInfo(id, {});
  }
  // Ends the engine transaction but does not free it. The object stays allocated until this view
  // is destroyed, so references obtained from LLTx must not be kept beyond that.
  void Discard() override { e_->Discard(); }

 private:
  std::unique_ptr<core::transaction::Tx> e_;
};

// The cleanup's view of an engine transaction. The operations the engine
// answers with ErrOperationNotBuilt go to the subscription operations over
// the engine transaction: CreateSubscription, CreateNotificationFilter,
// AttachFilter, AckNotification and DiscardNotification; the rest to the
// engine. An acknowledged notification's system event is not recorded as
// handled: only the engine's own operation can do that. The transaction
// carries the subscription bookkeeping, so the registry follows its commit.
class CleanupTx final : public Tx {
 public:
  // beforeCommit, when set, runs first in Commit; discarded counts the
  // notifications discarded so far.
  using CommitHook = std::function<void(const CleanupTx& tx)>;

  // The members are initialised in the order of their declaration. By the time schema_ and driver_
  // bind to *e_, the member already owns the transaction, while the parameter e has been moved
  // from and is null, so the trailing underscore matters. The bookkeeping is made in the body
  // because it needs driver_ complete, and it is in place before any operation can run on the
  // view.
  CleanupTx(std::unique_ptr<core::transaction::Tx> e, std::string name, Module& module,
            CommitHook beforeCommit)
      : e_(std::move(e)),
        name_(std::move(name)),
        schema_(*e_),
        driver_(*e_),
        beforeCommit_(std::move(beforeCommit)) {
    bookkeeping_ = module.NewSubscriptionController(driver_, e_->LLTx(), e_->Handlers(), false);
  }

  // The name given at construction. Together with Discarded it lets a commit hook tell which
  // transaction it was called for and how far that one has got.
  const std::string& Name() const { return name_; }
  // Counts successful discards on this view alone. Discarding the whole transaction does not set
  // it back.
  int Discarded() const { return discarded_; }

  kx::Result<bool> ResourceNameExists(const model::ResourceName& name) override {
    return e_->ResourceNameExists(name);
  }
  kx::Result<model::ResourceID> ResourceNameGet(const model::ResourceName& name) override {
    return e_->ResourceNameGet(name);
  }
  kxerr::Error ResourceNameSet(model::ResourceID id, const model::ResourceName& name) override {
    return e_->ResourceNameSet(id, name);
  }
  // The notify:: prefix is required, because the unqualified name would find this member and not
  // the free function. The argument is schema_ and not *e_, so that a subscription resource
  // created on the way receives its "settings" field.
  kx::Result<model::SubscriptionID> CreateSubscription(bool blocking, bool gc) override {
    return notify::CreateSubscription(schema_, blocking, gc);
  }
  kx::Result<model::NotificationFilterID> CreateNotificationFilter(
      const Velmorin::QX::RTypes::NotificationFilter& filter) override {
    // Kept in a local because the byte range below needs begin and end of one and the same string;
    // two separate calls would give iterators into two different temporaries. A message with no
    // field set serialises to zero bytes, which are passed on like any others.
    const std::string bytes = filter.SerializeAsString();
    return notify::CreateNotificationFilter(schema_, db::Bytes(bytes.begin(), bytes.end()));
  }
  // The filter and the subscription may both have been created earlier in this same transaction,
  // as all these operations work over the one engine transaction.
  kxerr::Error AttachFilter(model::SubscriptionID sub, const model::NotificationFilterName& name,
                            model::NotificationFilterID filter) override {
    return notify::AttachFilter(schema_, sub, name, filter);
  }
  // Shares ack with DiscardNotification but leaves the counter alone, so Discarded tells the two
  // outcomes apart.
  kxerr::Error AckNotification(const model::NotificationID& id) override { return ack(id, false); }
  kxerr::Error DiscardNotification(const model::NotificationID& id) override {
    // An error converts to true, so a failure leaves before the counter moves. With three calls of
    // which the second fails, Discarded() gives 2.
    if (auto err = ack(id, true)) return err;
    ++discarded_;
    return {};
  }
  db::LLTx& LLTx() override { return e_->LLTx(); }
  kxerr::Error Commit() override {
    // Runs while the transaction is still open, so the hook can act between the last operation and
    // the commit. It returns nothing, so it cannot report an error to stop the commit. The test
    // for an empty hook is needed because calling an empty std::function throws.
    if (beforeCommit_) beforeCommit_(*this);
    // The low-level transaction carries the bookkeeping as a hook, so the commit has to go through
    // the engine transaction for the registry to learn its outcome.
    return e_->Commit();
  }
  // Does not call beforeCommit, which belongs to commits alone.
  void Discard() override { e_->Discard(); }

 private:
  // The common path of acknowledging and discarding; the flag alone separates them.
  kxerr::Error ack(const model::NotificationID& id, bool discard) {
    // Runs over schema_, so reads and writes stay in the engine transaction, and logs to that
    // transaction's logger.
    auto event = notify::AckNotification(schema_, e_->Logger(), id, discard);
    // On success the returned event is dropped and an empty error, which means success, is given
    // back. On failure the operation's error is passed on unchanged.
    return event ? kxerr::Error() : event.error();
  }

  // Must stay the first data member. Being constructed first and destroyed last, it outlives
  // schema_ and driver_, which hold references to it.
  std::unique_ptr<core::transaction::Tx> e_;
  std::string name_;
  SchemaTx schema_;
  // The bookkeeping is handed a reference to this member, so a CleanupTx has to stay at the
  // address where it was constructed.
  EngineDriver driver_;
  CommitHook beforeCommit_;
  // Shared because the low-level transaction is given the same object as a hook; this pointer
  // keeps it alive for as long as the view exists.
  std::shared_ptr<SubsController> bookkeeping_;
  int discarded_ = 0;
};

}  // namespace orvane::modules::notify::background::testing
