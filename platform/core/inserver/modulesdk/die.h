// How the kit stops the process on a broken invariant: the panic-level
// record first, then an abort, so that no thread goes on with the state that
// broke. Internal to the kit.
#pragma once

#include <cstdlib>
#include <string_view>

#include "platform/model/ids.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::inserver::modulesdk::detail {

template <class... F>
[[noreturn]] void die(const kxlog::Logger& logger, std::string_view message, const F&... fields) {
  try {
    logger.Panic(message, fields...);
  } catch (const kxerr::Fault&) {
    // The record is written; the fault only carries it.
  }
  std::abort();
}

// How a notification loop over sub takes a failed read that is neither a
// cancellation nor the end of its subscription: when another server loop
// evicted it (a newer long poll of the same subscription), it returns after
// a warning record and the loop ends quietly, since one reader is enough
// and the process goes on for the others; any other failure stops the
// process ("module notification read timeout", "module read failure").
void dieUnlessEvicted(const kxlog::Logger& logger, model::SubscriptionID sub,
                      const kxerr::Error& err);

}  // namespace orvane::core::inserver::modulesdk::detail
