/*
 * Keeps event handlers in one flat array and runs them filter by filter. Both Register overloads
 * end in add, which checks the filter and gives the entry a group: the index of the first entry
 * with an equal filter. Handle finds each group's first entry by that number, tests the change
 * once against its filter, and then walks on through the array for the other members.
 */
#include "platform/modules/modhandlers/modhandlers.h"

#include <utility>

namespace orvane::modules::modhandlers {
namespace {

// What a transaction's modules register at most, for one allocation.
constexpr size_t kTypicalHandlers = 8;

}  // namespace

void Registry::Register(EventHandler handler, const model::NotificationFilter& filter) {
  auto owned = std::make_unique<const model::NotificationFilter>(filter);
  // Taken before the call: arguments are initialised in no fixed order, so owned could already be
  // empty if get() were called there.
  const model::NotificationFilter* f = owned.get();
  add(std::move(handler), f, std::move(owned));
}

void Registry::Register(EventHandler handler, const model::NotificationFilter* filter) {
  add(std::move(handler), filter, nullptr);
}

void Registry::add(EventHandler handler, const model::NotificationFilter* filter,
                   std::unique_ptr<const model::NotificationFilter> owned) {
  if (filter->Mode() != model::ResourceFilterModeByType) {
    kxerr::Raise(kxerr::New("modnotify module error: only resource type filters are accepted"));
  }
  if (filter->ResourceType().Version() == "*") {
    kxerr::Raise(kxerr::New(
        "modnotify module error: only strict resource type version filtration is available"));
  }
  // Without a match group ends at entries_.size(), the index the new entry is about to get;
  // filters A, B, A receive groups 0, 1, 0.
  size_t group = 0;
  while (group < entries_.size() && entries_[group].filter != filter &&
         !(*entries_[group].filter == *filter)) {
    ++group;
  }
  if (entries_.empty()) entries_.reserve(kTypicalHandlers);
  entries_.push_back(entry{filter, std::move(owned), std::move(handler), group});
}

kxerr::Error Registry::Handle(const model::ResourceChangeSummary& change) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const entry& first = entries_[i];
    if (first.group != i || first.filter->ResourceType() != change.ResourceType ||
        !first.filter->Accept(change))
      continue;
    for (size_t k = i; k < entries_.size(); ++k) {
      if (entries_[k].group != i) continue;
      if (kxerr::Error err = entries_[k].handler(change)) return err;
    }
  }
  return {};
}

bool Registry::HasHandlersFor(const model::ResourceType& type) const {
  for (const entry& e : entries_) {
    if (e.filter->ResourceType() == type) return true;
  }
  return false;
}

}  // namespace orvane::modules::modhandlers
