// The storage controller: one per configured storage, the framework
// controller "File/Storage/<id>" that serves the requests of its one storage
// through its driver. The data family's group makes it here; its class is
// the package's own (controller_impl.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "controllers/datactl/cfg/service.h"
#include "controllers/datactl/cfg/storage.h"
#include "controllers/shared/ctlsdk/controller_fwd.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::datactl::storagectl {

// "File/Storage/<id>".
std::string ControllerType(const cfg::StorageID& id);

struct Config {
  cfg::Common Ctl;             // with defaults
  cfg::StorageConfig Storage;  // with defaults
  // How long the storage value of a working directory (and with it the
  // directory on disk) is kept after a successful or a failed fill or save;
  // 0 sets no cache period. The storage's workdirCacheOnSuccess and
  // workdirCacheOnFailure.
  std::chrono::nanoseconds WorkdirCacheOnSuccess{0};
  std::chrono::nanoseconds WorkdirCacheOnFailure{0};
  // Waits for the main data configuration (until it is found, reading
  // fails, or ctx ends); absent: the one the main data manager publishes,
  // polled with the retry delay and jitter.
  std::function<kx::Result<cfg::MainConfig>(const kxctx::Context& ctx)> wait_main_config;
};

// The controller, not started. A missing logger discards everything.
std::shared_ptr<ctlsdk::IBasicController> New(kxlog::Logger logger,
                                              std::shared_ptr<tracing::TraceTracer> tracer,
                                              std::shared_ptr<qxapi::Qx> client, Config config);

}  // namespace orvane::datactl::storagectl
