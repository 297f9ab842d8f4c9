// The software package controller "Runner/Software": it builds the package
// registries when it registers, dispatches the notifications of its seven
// filters to the handlers of its request and result kinds, keeps the table
// of running background downloads and installations, and waits for them at
// the stop. The package family makes it here; its class is the package's
// own (controller_impl.h).
#pragma once

#include <memory>
#include <string_view>

#include "controllers/packagectl/cfg/config.h"
#include "controllers/shared/ctlsdk/controller_fwd.h"
#include "util/kxlog/kxlog.h"

namespace orvane::packagectl::softctl {

inline constexpr std::string_view kControllerType = "Runner/Software";

struct Config {
  cfg::Common Ctl;        // with defaults
  cfg::SoftwareConfig S;  // with defaults, validated
};

// A controller that is not started. A missing logger discards everything.
std::shared_ptr<ctlsdk::IBasicController> New(kxlog::Logger logger,
                                              std::shared_ptr<tracing::TraceTracer> tracer,
                                              std::shared_ptr<qxapi::Qx> client, Config config);

}  // namespace orvane::packagectl::softctl
