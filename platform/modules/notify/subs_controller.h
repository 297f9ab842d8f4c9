// The subscription bookkeeping of one engine transaction, and the restore of
// the registry at start. Subscriptions and filters live in the resource graph;
// the registry is only an index of them. The bookkeeping watches the
// transaction's subscription and filter resources at commit, stages what they
// change, and applies it to the registry exactly when the storage commit
// succeeds, holding the registry's exclusive lock from Flush until OnCommit or
// OnDiscard, so that registry changes become visible with the commit.
//
// Thread safety: a SubsController belongs to one transaction and is used by
// its committing thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/db/storage.h"
#include "platform/model/field_info.h"
#include "platform/model/ids.h"
#include "platform/model/logfield/logfield.h"
#include "platform/model/notifications.h"
#include "platform/model/resource_info.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "platform/modules/notify/notifyread/registry.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/kxsync/locks.h"

namespace orvane::modules::modhandlers {
class Registry;
}

namespace orvane::modules::notify {


// What the bookkeeping and the restore use of an engine transaction.
class Driver {
 public:
  // Hands each listed resource (or a listing error) to yield until it
  // returns false.
  using ResourceInfoYield = std::function<bool(const model::ResourceInfo&, const kxerr::Error&)>;

  virtual ~Driver() = default;
  // Without resolving duplicates.
  virtual kx::Result<model::ResourceInfo> GetResourceInfo(model::ResourceID id) = 0;
  virtual kx::Result<model::FieldInfo> GetFieldInfo(const model::FieldID& id) = 0;
  virtual kx::Result<std::vector<model::FieldInfo>> GetFields(model::ResourceID id) = 0;
  // Every resource of the exact type, without limit.
  virtual void ListResourcesByType(const model::ResourceType& type, const ResourceInfoYield& yield) = 0;
};

class SubsController final : public db::TxHook {
 public:
  // REQUIRES: registry and driver outlive the controller.
  SubsController(notifyread::Registry& registry, Driver& driver, std::string fieldNamePrefix,
                 const kxlog::Logger& logger);

  // Marks the transaction as one that carries out a system event, where a
  // failure caused by client data would fail the event at every start; such
  // failures are then logged and skipped instead of failing the commit.
  // REQUIRES: called before the transaction's commit.
  void SetEventTransaction() { event_transaction_ = true; }

  // The module handlers: each gets the change summary of a changed resource
  // that still has a state.
  // system/subscription, ResourceCreated.
  [[nodiscard]] kxerr::Error HandleSubscriptionCreate(const model::ResourceChangeSummary& change);
  // system/subscription, DynamicChanged.
  [[nodiscard]] kxerr::Error HandleSubscriptionUpdate(const model::ResourceChangeSummary& change);
  // system/subscription, ResourceDeleted.
  [[nodiscard]] kxerr::Error HandleSubscriptionDelete(const model::ResourceChangeSummary& change);
  // system/notification-filter, ResourceDeleted.
  [[nodiscard]] kxerr::Error HandleFilterDelete(const model::ResourceChangeSummary& change);

  // Registers the four handlers below in the transaction's module handler
  // registry, each for its exact type and one event.
  // REQUIRES: the controller outlives the transaction's commit.
  void RegisterHandlers(modhandlers::Registry& handlers);

  // Takes the registry's exclusive lock when anything is staged.
  [[nodiscard]] kxerr::Error Flush() override;
  // Applies the staged changes, then releases the lock.
  void OnCommit() override;
  void OnDiscard() override;

  bool HasChanges() const;

  // Adds the section "SubscriptionChanges" to report when anything is
  // staged. Deleted filters are not reported.
  void UpdateCommitReport(model::logfield::Section& report) const;

 private:
  [[nodiscard]] kxerr::Error filterAttached(model::SubscriptionID sub, model::ResourceID filterID,
                                            const model::FieldInfo& field);
  // In an event transaction, a client-made failure is logged and dropped.
  [[nodiscard]] kxerr::Error tolerate(kxerr::Error err, model::SubscriptionID sub);

  notifyread::Registry& registry_;
  Driver& driver_;
  std::string field_name_prefix_;
  kxlog::Logger logger_;
  bool event_transaction_ = false;
  kxsync::Locker locker_;

  std::map<model::SubscriptionID, bool> subscriptions_created_;  // the blocking flag
  std::set<model::SubscriptionID> subscriptions_deleted_;
  std::map<model::NotificationFilterID, model::NotificationFilter> filters_created_;
  std::set<model::NotificationFilterID> filters_deleted_;
  std::map<model::SubscriptionID,
           std::map<model::NotificationFilterName, model::NotificationFilterID>>
      filters_attached_;
  std::map<model::SubscriptionID,
           std::map<model::NotificationFilterName, model::NotificationFilterID>>
      filters_detached_;
};

// Rebuilds the registry from the stored filter and subscription resources,
// under the registry's exclusive lock. A filter resource that has no data or
// does not decode is skipped with an error record naming it, and so is every
// attachment of a value that is not a registered filter: clients can create
// such resources, and one of them must not keep the server from starting.
[[nodiscard]] kxerr::Error RestoreState(Driver& tx, notifyread::Registry& registry,
                                        const std::string& fieldNamePrefix,
                                        const kxlog::Logger& logger);

// The filter decoder of the API's filter message, used by the bookkeeping
// and the restore.
kx::Result<model::NotificationFilter> DecodeFilter(const db::Bytes& data);
// The blocking flag of the API's subscription settings message.
kx::Result<bool> DecodeSubscriptionBlocking(const db::Bytes& data);

}  // namespace orvane::modules::notify
