/*
 * Keeps the links between subscriptions and filters in both directions and files each filter that
 * has a subscriber under the kind of resource it listens to. A change is then matched by a few
 * lookups instead of a walk over all filters. Attaching the first subscriber puts a filter into
 * its index, and detaching the last takes it out while the filter stays registered.
 * GetSubscriptionsFor yields entries that GenerateNotifications turns into numbered notifications;
 * the entries point into filter records, so the caller keeps the lock across both calls.
 */
#include "platform/modules/notify/notifyread/registry.h"

#include <algorithm>
#include <mutex>

namespace orvane::modules::notify::notifyread {

namespace {

kxlog::Field filterIDField(model::NotificationFilterID id) { return kxlog::String("filterID", id.String()); }
kxlog::Field subscriptionIDField(model::SubscriptionID id) { return kxlog::String("subscriptionID", id.String()); }

}  // namespace

bool SubscriptionToNotify::TrackFields() const { return FilterMatched->filter.TrackFields(); }

Registry::Registry(const kxlog::Logger& logger, IDGenerator eventIDGenerator)
    : logger_(logger.Named("Registry")), event_id_generator_(std::move(eventIDGenerator)) {}

bool Registry::FilterExists(model::NotificationFilterID id) const {
  return all_filters_.count(id) != 0;
}

// The record sits in its own allocation and keeps its address until the filter is deregistered,
// because subscriptions and index buckets hold plain pointers to it.
void Registry::RegisterFilter(model::NotificationFilterID id, const model::NotificationFilter& filter) {
  if (!all_filters_.count(id)) {
    auto f = std::make_unique<FilterInfo>();
    f->filter = filter;
    f->filterID = id;
    all_filters_.emplace(id, std::move(f));
  }
  logger_.Debug("new filter", filterIDField(id), kxlog::String("filterSettings", filter.String()));
}

// Erasing the record frees it, so everything that points to it has to go first: the names in the
// subscriptions, then the index bucket. An unknown ID is ignored. The closing log line uses id,
// not f, which no longer exists by then.
void Registry::DeregisterFilter(model::NotificationFilterID id) {
  auto it = all_filters_.find(id);
  if (it == all_filters_.end()) return;
  FilterInfo& f = *it->second;
  for (const auto& [subID, subscriber] : f.subscriptions) {
    auto s = all_subscriptions_.find(subID);
    if (s == all_subscriptions_.end()) continue;
    for (const auto& name : subscriber.names) s->second->filters.erase(name);
  }
  f.subscriptions.clear();
  deactivateFilter(f);
  all_filters_.erase(it);
  logger_.Debug("filter removed", filterIDField(id));
}

model::NotificationFilterID Registry::GetFilterIDByName(model::SubscriptionID sub,
                                                        const model::NotificationFilterName& name) const {
  auto s = all_subscriptions_.find(sub);
  if (s == all_subscriptions_.end()) return {};
  auto f = s->second->filters.find(name);
  if (f == s->second->filters.end()) return {};
  return f->second->filterID;
}

void Registry::RegisterSubscription(model::SubscriptionID id, bool blocking) {
  if (all_subscriptions_.count(id)) return;
  auto s = std::make_unique<SubscriptionInfo>();
  s->id = id;
  s->blocking = blocking;
  all_subscriptions_.emplace(id, std::move(s));
  logger_.Debug("new subscription", subscriptionIDField(id), kxlog::Bool("isBlocking", blocking));
}

bool Registry::SubscriptionExists(model::SubscriptionID id) const {
  return all_subscriptions_.count(id) != 0;
}

bool Registry::SubscriptionHasFilter(model::SubscriptionID id, const model::NotificationFilterName& name) const {
  auto s = all_subscriptions_.find(id);
  return s != all_subscriptions_.end() && s->second->filters.count(name) != 0;
}

// Detaching comes first because the filter records list their subscribers themselves. If the
// subscription were just erased, matching would go on producing entries for it. An unknown ID
// passes through both steps without effect.
void Registry::DeregisterSubscription(model::SubscriptionID id) {
  DetachAllFilters(id);
  all_subscriptions_.erase(id);
}

SubscriptionInfo& Registry::mustGetSubscription(model::SubscriptionID id) const {
  auto s = all_subscriptions_.find(id);
  if (s == all_subscriptions_.end())
    logger_.Panic("subscription is not in index", subscriptionIDField(id));
  return *s->second;
}

void Registry::AttachFilter(model::SubscriptionID sub, const model::NotificationFilterName& name,
                            model::NotificationFilterID filterID) {
  SubscriptionInfo& s = mustGetSubscription(sub);
  auto fit = all_filters_.find(filterID);
  if (fit == all_filters_.end()) {
    // "flterName" is the key the log readers know.
    logger_.Panic("attempt to attach unknown filter to subscription", subscriptionIDField(sub),
                  kxlog::String("flterName", name.String()), filterIDField(filterID));
  }
  FilterInfo& f = *fit->second;
  // An attachment is recorded on both sides: the subscription maps the name to the filter, and the
  // filter lists the name under the subscription. Detaching and deregistering undo both, and
  // matching reads the filter's side alone.
  s.filters[name] = &f;
  // A subscription that attaches one filter as "a" and "b" has a single entry here with two names.
  // The blocking flag is copied in so that matching needs no lookup of the subscription.
  auto [entry, created] = f.subscriptions.try_emplace(sub);
  if (created) entry->second.blocking = s.blocking;
  entry->second.names.push_back(name);
  activateFilter(f);
  logger_.Debug("new filter in subscription", subscriptionIDField(sub), filterIDField(filterID),
                kxlog::String("flterName", name.String()));
}

model::NotificationFilterID Registry::DetachFilter(model::SubscriptionID sub,
                                                   const model::NotificationFilterName& name) {
  SubscriptionInfo& s = mustGetSubscription(sub);
  auto it = s.filters.find(name);
  if (it == s.filters.end()) return {};
  FilterInfo& f = *it->second;
  s.filters.erase(it);
  auto entry = f.subscriptions.find(sub);
  if (entry != f.subscriptions.end()) {
    auto& names = entry->second.names;
    auto n = std::find(names.begin(), names.end(), name);
    // The last name fills the gap, so removing "a" from a, b, c leaves c, b. The order of names
    // carries no meaning, which is why sameFilterInfo sorts before comparing.
    if (n != names.end()) {
      *n = std::move(names.back());
      names.pop_back();
    }
    // An entry without names must not stay, because an empty subscriptions map is the sign below
    // that the filter can be deactivated.
    if (names.empty()) f.subscriptions.erase(entry);
  }
  logger_.Debug("filter detach from subscription", subscriptionIDField(sub), filterIDField(f.filterID),
                kxlog::String("flterName", name.String()));
  if (f.subscriptions.empty()) deactivateFilter(f);
  return f.filterID;
}

void Registry::DetachAllFilters(model::SubscriptionID sub) {
  auto s = all_subscriptions_.find(sub);
  if (s == all_subscriptions_.end()) return;
  // The names are copied first because DetachFilter erases from the very map they come from, which
  // would break a loop over it. It also still uses the name after that erase, so a reference to
  // the map's key would dangle.
  std::vector<model::NotificationFilterName> names;
  for (const auto& [name, f] : s->second->filters) names.push_back(name);
  for (const auto& name : names) DetachFilter(sub, name);
}

// A filter goes into exactly one index, so a change cannot meet it twice. A type filter for "blob"
// with version "*" is filed under the name "blob" alone, while one for version "1" is filed under
// the full type. A mode that fits no index is a broken invariant and panics.
void Registry::activateFilter(FilterInfo& f) {
  if (f.isActive) return;
  const auto mode = f.filter.Mode();
  if (mode == model::ResourceFilterModeWildcard) {
    wildcard_.emplace(f.filterID, &f);
  } else if (mode == model::ResourceFilterModeByType) {
    const auto& rt = f.filter.ResourceType();
    if (rt.Version() == "*") {
      by_type_any_version_[rt.Name()].emplace(f.filterID, &f);
    } else {
      by_type_[rt].emplace(f.filterID, &f);
    }
  } else if (mode == model::ResourceFilterModeByID) {
    by_id_[f.filter.ResourceID()].emplace(f.filterID, &f);
  } else {
    logger_.Panic("filter can't be indexed by registry", filterIDField(f.filterID));
  }
  f.isActive = true;
}

namespace {

// Removes the bucket along with its last filter. The emptiness checks in GetSubscriptionsFor and
// the size comparisons in equalsLocked count on no empty bucket staying behind.
template <class Index, class Key>
void dropFromBucket(Index& index, const Key& key, model::NotificationFilterID id) {
  auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(id);
  if (it->second.empty()) index.erase(it);
}

}  // namespace

// Finds the bucket by working out the same key from the filter's settings as activateFilter did,
// so the two must branch alike and the settings must not change while the filter is active.
void Registry::deactivateFilter(FilterInfo& f) {
  if (!f.isActive) return;
  const auto mode = f.filter.Mode();
  if (mode == model::ResourceFilterModeWildcard) {
    wildcard_.erase(f.filterID);
  } else if (mode == model::ResourceFilterModeByType) {
    const auto& rt = f.filter.ResourceType();
    if (rt.Version() == "*") {
      dropFromBucket(by_type_any_version_, rt.Name(), f.filterID);
    } else {
      dropFromBucket(by_type_, rt, f.filterID);
    }
  } else if (mode == model::ResourceFilterModeByID) {
    dropFromBucket(by_id_, f.filter.ResourceID(), f.filterID);
  } else {
    logger_.Panic("inconsistent filter register/deregister logic", filterIDField(f.filterID));
  }
  f.isActive = false;
  logger_.Debug("filter deactivated", filterIDField(f.filterID));
}

// A bucket holds candidates only; Accept has the final say, for example on the kind of event. An
// accepted filter yields one entry per name, so a subscription with two names for it gets two
// notifications. trackFields is raised but never cleared here, which lets one flag collect the
// answer over several buckets.
void Registry::matchBucket(const FilterIndex& bucket, const model::ResourceChangeSummary& change,
                           std::vector<SubscriptionToNotify>& out, bool& trackFields) {
  for (const auto& [id, f] : bucket) {
    if (!f->filter.Accept(change)) continue;
    if (!f->subscriptions.empty() && f->filter.TrackFields()) trackFields = true;
    for (const auto& [subID, subscriber] : f->subscriptions) {
      for (const auto& name : subscriber.names) {
        out.push_back(SubscriptionToNotify{name, f, subID, subscriber.blocking});
      }
    }
  }
}

// A change of "blob" version "1" tries the filters for any version of "blob", those for exactly
// this version, those for the resource's ID and finally the wildcards. This order also decides the
// event numbers, as generation follows the order of the entries.
std::pair<std::vector<SubscriptionToNotify>, bool> Registry::GetSubscriptionsFor(
    const model::ResourceChangeSummary& change) const {
  std::vector<SubscriptionToNotify> out;
  bool trackFields = false;
  const auto& rt = change.ResourceType;
  if (!by_type_any_version_.empty()) {
    if (auto it = by_type_any_version_.find(rt.Name()); it != by_type_any_version_.end()) {
      matchBucket(it->second, change, out, trackFields);
    }
  }
  if (!by_type_.empty()) {
    if (auto it = by_type_.find(rt); it != by_type_.end())
      matchBucket(it->second, change, out, trackFields);
  }
  if (!by_id_.empty()) {
    if (auto it = by_id_.find(change.ResourceID); it != by_id_.end()) {
      matchBucket(it->second, change, out, trackFields);
    }
  }
  matchBucket(wildcard_, change, out, trackFields);
  return {std::move(out), trackFields};
}

kx::Result<std::vector<model::Notification>> Registry::GenerateNotifications(
    const kxctx::Context& ctx, const model::ResourceChangeSummary& change,
    const std::vector<SubscriptionToNotify>& entries) const {
  const bool fieldContent = change.HasFieldChanges();
  const bool onlyFields = change.HasOnlyFieldChanges();
  // One summary record is shared by every notification of the change;
  // filters that do not track fields share one copy without field changes.
  auto full = std::make_shared<const model::ResourceChangeSummary>(change);
  // Without field changes both pointers share one record, and the second copy is made only when
  // there is something to strip.
  auto fieldless = full;
  if (fieldContent) {
    auto copy = std::make_shared<model::ResourceChangeSummary>(change);
    copy->FieldChanges.reset();
    fieldless = std::move(copy);
  }
  std::vector<model::Notification> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    const bool track = e.TrackFields();
    // Skipped before a number is asked for, so a filter that does not want fields uses none up.
    // With one tracking and one other entry for a change of fields alone, a single number is
    // taken.
    if (onlyFields && !track) continue;
    auto eventID = event_id_generator_(ctx);
    if (!eventID) return kx::Err(eventID.error());
    out.push_back(model::NewNotification(model::NotificationID(e.ID, *eventID), track ? full : fieldless, e.Blocking,
                                         e.FilterName, e.FilterMatched->filterID,
                                         e.FilterMatched->filter.HasPayload()));
  }
  return out;
}

// Looks from a to b, so an additional subscriber in b goes unnoticed here. equalsLocked makes up
// for that by comparing, for each subscription, the number of attachments and the filter behind
// each name.
bool Registry::sameFilterInfo(const FilterInfo& a, const FilterInfo& b) {
  if (!(a.filter == b.filter) || a.filterID != b.filterID || a.isActive != b.isActive) return false;
  for (const auto& [subID, subscriber] : a.subscriptions) {
    auto o = b.subscriptions.find(subID);
    if (o == b.subscriptions.end()) return false;
    auto x = subscriber.names;
    auto y = o->second.names;
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    if (x != y) return false;
  }
  return true;
}

// The sizes are compared first so that one direction is enough afterwards: with equally many keys,
// finding each key of one map in the other means that the key sets match.
bool Registry::equalsLocked(const Registry& other) const {
  if (all_subscriptions_.size() != other.all_subscriptions_.size() ||
      all_filters_.size() != other.all_filters_.size() ||
      wildcard_.size() != other.wildcard_.size() ||
      by_type_any_version_.size() != other.by_type_any_version_.size() ||
      by_type_.size() != other.by_type_.size() || by_id_.size() != other.by_id_.size()) {
    return false;
  }
  for (const auto& [id, s] : all_subscriptions_) {
    auto o = other.all_subscriptions_.find(id);
    if (o == other.all_subscriptions_.end()) return false;
    const auto& t = *o->second;
    if (s->blocking != t.blocking || s->id != t.id || s->filters.size() != t.filters.size()) return false;
    for (const auto& [name, f] : s->filters) {
      auto g = t.filters.find(name);
      if (g == t.filters.end() || !sameFilterInfo(*f, *g->second)) return false;
    }
  }
  auto sameIndex = [](const FilterIndex& a, const FilterIndex& b) {
    for (const auto& [id, f] : a) {
      auto g = b.find(id);
      if (g == b.end() || !sameFilterInfo(*f, *g->second)) return false;
    }
    return true;
  };
  for (const auto& [id, f] : all_filters_) {
    auto g = other.all_filters_.find(id);
    if (g == other.all_filters_.end() || !sameFilterInfo(*f, *g->second)) return false;
  }
  if (!sameIndex(wildcard_, other.wildcard_)) return false;
  auto sameKeyed = [&](const auto& a, const auto& b) {
    for (const auto& [key, bucket] : a) {
      auto g = b.find(key);
      if (g == b.end() || !sameIndex(bucket, g->second)) return false;
    }
    return true;
  };
  return sameKeyed(by_type_any_version_, other.by_type_any_version_) &&
         sameKeyed(by_type_, other.by_type_) && sameKeyed(by_id_, other.by_id_);
}

bool Registry::Equals(Registry& other) {
  std::lock_guard self(*this);
  // Has to come before the second lock, which would otherwise be requested on a mutex this thread
  // already holds.
  if (&other == this) return true;
  std::lock_guard theirs(other);
  return equalsLocked(other);
}

}  // namespace orvane::modules::notify::notifyread
