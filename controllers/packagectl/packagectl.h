// The software package controller as the server runs it: built from the
// `controllers.packageLoader` section and wrapped for the controller
// framework, with an in-process network of its own for its gRPC server.
//
// Thread safety: NewController runs on the caller's thread; the controller
// it returns is the framework's.
#pragma once

#include "controllers/packagectl/cfg/config.h"
#include "controllers/shared/ctlsdk/group.h"
#include "util/kxerr/kxerr.h"

namespace orvane::packagectl {

// The controller over env's logger, tracer and client. The settings are
// used as given: their defaults and their check are the caller's. Never
// fails.
kx::Result<ctlsdk::Family> NewController(const ctlsdk::FamilyEnv& env, const cfg::PackageCfg& config);

}  // namespace orvane::packagectl
