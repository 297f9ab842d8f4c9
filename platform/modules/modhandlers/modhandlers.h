// The per-transaction registry through which modules react, inside the
// committing transaction, to what happened to resources of one exact type.
// A module registers handlers under a filter naming that type; in the
// commit's "modules" stage the engine hands every changed resource's summary
// to the handlers whose filter accepts it. A handler's error fails the
// commit.
//
// Thread safety: belongs to one transaction and is used by its thread; no
// lock.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/model/filters.h"
#include "platform/model/ids.h"
#include "platform/model/notifications.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::modules::modhandlers {

// A handler sees one resource's change summary, field changes included.
using EventHandler = std::function<kxerr::Error(const model::ResourceChangeSummary&)>;

class Registry {
 public:
  explicit Registry(kxlog::Logger logger) : logger_(std::move(logger)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // REQUIRES: filter selects by type, with an exact version (anything else
  // is a programming error and raises a fault).
  void Register(EventHandler handler, const model::NotificationFilter& filter);
  // The same for a filter that outlives the registry, such as one a module
  // builds once for all its transactions: it is used in place, not copied.
  void Register(EventHandler handler, const model::NotificationFilter* filter);
  // Runs, filter by filter in the order the filters were first registered,
  // the handlers of every filter of change's type that accepts change, each
  // filter's in registration order; stops at the first error and returns it
  // unchanged. A type nobody
  // registered for runs nothing and succeeds.
  [[nodiscard]] kxerr::Error Handle(const model::ResourceChangeSummary& change) const;
  // Whether Handle would run anything for a change of type: a caller that
  // gets false may skip building the summary.
  bool HasHandlersFor(const model::ResourceType& type) const;
  void Stop() {}

 private:
  // A registry is made for every transaction and takes a handful of
  // handlers, so they are kept in one array in registration order rather
  // than in a node per type, filter and list.
  struct entry {
    const model::NotificationFilter* filter;  // owned, or outlives the registry
    std::unique_ptr<const model::NotificationFilter> owned;
    EventHandler handler;
    size_t group;  // the index of the first entry registered under filter
  };

  void add(EventHandler handler, const model::NotificationFilter* filter,
           std::unique_ptr<const model::NotificationFilter> owned);

  kxlog::Logger logger_;  // made with the registry; nothing is written through it
  std::vector<entry> entries_;
};

}  // namespace orvane::modules::modhandlers
