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
#include "util/kxerr/kxerr.h"

namespace orvane::packagectl::softctl {

inline constexpr std::string_view kControllerType = "Runner/Software";

struct Config {
  cfg::Common common;           // with defaults
  cfg::SoftwareConfig service;  // with defaults, validated
};

// A controller that is not started. A missing logger discards everything.
kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config);

}  // namespace orvane::packagectl::softctl
