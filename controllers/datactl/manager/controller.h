// The main data manager, the one controller "File/Manager" of the data
// controllers: it publishes the main data configuration that every other
// data controller waits for before it registers, keeps the listing provider
// in step with the passive storages, and receives the storage-independent
// requests that it hands on to the storage that must serve them. The data
// family's group makes it here; its class is the package's own
// (controller_impl.h).
#pragma once

#include <memory>
#include <string_view>

#include "controllers/datactl/cfg/service.h"
#include "controllers/datactl/cfg/storage.h"
#include "controllers/shared/ctlsdk/controller_fwd.h"
#include "util/kxerr/kxerr.h"

namespace orvane::datactl::manager {

inline constexpr std::string_view kControllerType = "File/Manager";

struct Config {
  cfg::Common common;  // with defaults
  cfg::MainConfig service;
};

// The manager, not started. A missing logger discards everything.
kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config);

}  // namespace orvane::datactl::manager
