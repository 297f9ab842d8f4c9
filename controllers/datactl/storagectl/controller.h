// The storage controller: one per configured storage, the framework
// controller "File/Storage/<id>" that serves the requests of its one storage
// through its driver. The data family's group makes it here; its class is
// the package's own (controller_impl.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "controllers/datactl/cfg/service.h"
#include "controllers/datactl/cfg/storage.h"
#include "controllers/shared/ctlsdk/controller_fwd.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::datactl::storagectl {

// "File/Storage/<id>".
std::string ControllerType(const cfg::StorageID& id);

struct Config {
  cfg::Common common;          // with defaults
  cfg::StorageConfig service;  // with defaults
  // Testing seam. Waits for the main data configuration (until it is found, reading
  // fails, or ctx ends); absent: the one the main data manager publishes,
  // polled with the retry delay and jitter.
  std::function<kx::Result<cfg::MainConfig>(const kxctx::Context& ctx)> wait_main_config;
};

// The controller, not started. A missing logger discards everything.
kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config);

}  // namespace orvane::datactl::storagectl
