// How the kit stops the process on a broken invariant: the panic-level
// record first, then an abort, so that no thread goes on with the state that
// broke. Internal to the kit.
#pragma once

#include <cstdlib>
#include <string_view>

#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::modules::modulesdk::detail {

template <class... F>
[[noreturn]] void die(const kxlog::Logger& logger, std::string_view message, const F&... fields) {
  try {
    logger.Panic(message, fields...);
  } catch (const kxerr::Fault&) {
    // The record is written; the fault only carries it.
  }
  std::abort();
}

}  // namespace orvane::modules::modulesdk::detail
