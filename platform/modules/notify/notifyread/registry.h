// The subscription registry: the in-memory index of which subscriptions
// listen to which notification filters. At every commit it tells, for each
// changed resource, which subscriptions get a notification, and makes those
// notifications with fresh event numbers. It is rebuilt from the stored
// subscription and filter resources at start and afterwards changed only by
// the subscription bookkeeping of committing transactions.
//
// Thread safety: the registry is its own read-write lock (writers first).
// None of its operations locks, except Equals: callers hold the shared lock
// to match and generate or to read a queue, and the exclusive lock to change
// the registry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/model/ids.h"
#include "platform/model/filters.h"
#include "platform/model/notifications.h"
#include "platform/modules/notify/notifyread/rwlock.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::modules::notify::notifyread {

// The API's built-in types of the subscription resources, version "1".
inline const model::ResourceType SubscriptionType{"system/subscription", "1"};
inline const model::ResourceType SubscriptionSettingsType{"system/subscription-settings", "1"};
inline const model::ResourceType NotificationFilterType{"system/notification-filter", "1"};

// The source of notification event numbers; must be safe for concurrent use,
// because several commits generate at once under the shared lock.
using IDGenerator = std::function<kx::Result<uint64_t>(const kxctx::Context&)>;

struct FilterInfo;

// One subscription's attachment of one filter.
struct FilterSubscriber {
  // Every name under which the subscription attached the filter.
  std::vector<model::NotificationFilterName> names;
  // The subscription's flag, captured when it first attached the filter.
  bool blocking = false;
};

struct FilterInfo {
  model::NotificationFilter filter;
  model::NotificationFilterID filterID;
  bool isActive = false;
  std::map<model::SubscriptionID, FilterSubscriber> subscriptions;
};

struct SubscriptionInfo {
  model::SubscriptionID id;
  bool blocking = false;
  // The filters attached, by the name of the attachment; owned by the
  // registry's filter index.
  std::map<model::NotificationFilterName, FilterInfo*> filters;
};

// One entry of a match: a notification to make, unless its change carries
// only field content its filter does not ask for.
struct SubscriptionToNotify {
  model::NotificationFilterName FilterName;
  // Valid while the registry's lock is held.
  const FilterInfo* FilterMatched = nullptr;
  model::SubscriptionID ID;
  bool Blocking = false;

  bool TrackFields() const;
};

class Registry : public WriterFirstMutex {
 public:
  // logger is the module's; the registry logs as its child "Registry".
  Registry(const kxlog::Logger& logger, IDGenerator eventIDGenerator);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Stop() {}

  // Takes the exclusive lock of this registry, then of other. Two registries
  // are equal when they index the same subscriptions and filters with the
  // same attachments (names compared as sets).
  bool Equals(Registry& other);

  bool FilterExists(model::NotificationFilterID id) const;
  // An inactive filter without subscribers; a registered ID keeps its record.
  void RegisterFilter(model::NotificationFilterID id, const model::NotificationFilter& filter);
  // Detaches the filter from every subscription and forgets it.
  void DeregisterFilter(model::NotificationFilterID id);
  // The filter attached under name, or the unset ID.
  model::NotificationFilterID GetFilterIDByName(model::SubscriptionID sub,
                                                const model::NotificationFilterName& name) const;

  // A registered subscription stays as it is (its blocking flag never
  // changes).
  void RegisterSubscription(model::SubscriptionID id, bool blocking);
  bool SubscriptionExists(model::SubscriptionID id) const;
  bool SubscriptionHasFilter(model::SubscriptionID id, const model::NotificationFilterName& name) const;
  void DeregisterSubscription(model::SubscriptionID id);

  // REQUIRES: the subscription and the filter are registered (otherwise a
  // broken invariant stops the process).
  void AttachFilter(model::SubscriptionID sub, const model::NotificationFilterName& name,
                    model::NotificationFilterID filterID);
  // The detached filter's ID, or the unset ID when nothing was attached under
  // name. REQUIRES: the subscription is registered.
  model::NotificationFilterID DetachFilter(model::SubscriptionID sub, const model::NotificationFilterName& name);
  void DetachAllFilters(model::SubscriptionID sub);

  // The (subscription, name, filter) entries change reaches, and whether a
  // matched filter tracks fields (then the caller fills the summary's field
  // changes before generating).
  std::pair<std::vector<SubscriptionToNotify>, bool> GetSubscriptionsFor(
      const model::ResourceChangeSummary& change) const;
  // At most one notification per entry, in entry order, each with the next
  // event number; the generator's error is returned alone.
  kx::Result<std::vector<model::Notification>> GenerateNotifications(
      const kxctx::Context& ctx, const model::ResourceChangeSummary& change,
      const std::vector<SubscriptionToNotify>& entries) const;

  size_t SubscriptionCount() const { return all_subscriptions_.size(); }
  size_t FilterCount() const { return all_filters_.size(); }

 private:
  // A bucket of active filters; ordered by ID so that matching visits them
  // the same way every time.
  using FilterIndex = std::map<model::NotificationFilterID, FilterInfo*>;
  template <class K, class H = std::hash<K>>
  using KeyedIndex = std::unordered_map<K, FilterIndex, H>;

  void activateFilter(FilterInfo& f);
  void deactivateFilter(FilterInfo& f);
  SubscriptionInfo& mustGetSubscription(model::SubscriptionID id) const;
  static void matchBucket(const FilterIndex& bucket, const model::ResourceChangeSummary& change,
                          std::vector<SubscriptionToNotify>& out, bool& trackFields);
  static bool sameFilterInfo(const FilterInfo& a, const FilterInfo& b);
  bool equalsLocked(const Registry& other) const;

  kxlog::Logger logger_;
  IDGenerator event_id_generator_;
  // All guarded by the registry's own lock.
  std::map<model::SubscriptionID, std::unique_ptr<SubscriptionInfo>> all_subscriptions_;
  std::map<model::NotificationFilterID, std::unique_ptr<FilterInfo>> all_filters_;
  FilterIndex wildcard_;
  KeyedIndex<std::string> by_type_any_version_;
  std::map<model::ResourceType, FilterIndex> by_type_;
  KeyedIndex<model::ResourceID> by_id_;
};

}  // namespace orvane::modules::notify::notifyread
