#include "platform/modules/modhandlers/modhandlers.h"

#include <utility>

namespace orvane::modules::modhandlers {

void filterHandlers::add(const model::NotificationFilter& filter, EventHandler handler) {
  handlers_[filter].push_back(std::move(handler));
}

kxerr::Error filterHandlers::handle(const model::ResourceChangeSummary& change) const {
  for (const auto& [filter, handlers] : handlers_) {
    if (!filter.Accept(change)) continue;
    for (const EventHandler& h : handlers) {
      if (kxerr::Error err = h(change)) return err;
    }
  }
  return {};
}

void Registry::Register(EventHandler handler, const model::NotificationFilter& filter) {
  if (filter.Mode() != model::ResourceFilterModeByType) {
    kxerr::Raise(kxerr::New("modnotify module error: only resource type filters are accepted"));
  }
  if (filter.ResourceType().Version() == "*") {
    kxerr::Raise(kxerr::New(
        "modnotify module error: only strict resource type version filtration is available"));
  }
  by_type_[filter.ResourceType()].add(filter, std::move(handler));
}

kxerr::Error Registry::Handle(const model::ResourceChangeSummary& change) const {
  auto it = by_type_.find(change.ResourceType);
  if (it == by_type_.end()) return {};
  return it->second.handle(change);
}

}  // namespace orvane::modules::modhandlers
