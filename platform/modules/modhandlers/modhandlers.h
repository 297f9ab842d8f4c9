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

#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::modhandlers {

class Registry {
 public:
  explicit Registry(kxlog::Logger logger) : logger_(std::move(logger)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Stop() {}

 private:
  kxlog::Logger logger_;  // made with the registry; nothing is written through it
};

}  // namespace orvane::modhandlers
