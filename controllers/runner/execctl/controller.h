// The local executor, the controller "Runner/executor": it runs the commands
// of run-command resources as processes of the server's machine, plans CPU
// and memory for them through compute requests, keeps the runner's secrets
// fresh, and routes every notification of its subscription by the exact
// resource type. The runner family makes it here; its class is the
// package's own (controller_impl.h).
#pragma once

#include <memory>
#include <string_view>

#include "controllers/runner/cfg/config.h"
#include "controllers/shared/ctlsdk/controller_fwd.h"
#include "util/kxerr/kxerr.h"

namespace orvane::runner::execctl {

inline constexpr std::string_view kRunnerType = "executor";

// The executor, not started. The settings are validated again; their failure
// is returned unchanged.
using Config = cfg::Config;

kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config);

}  // namespace orvane::runner::execctl
