// The runners of the server as one controller group, "Runner": the local
// executor unless the section switches it off, then the batch runner when
// the section has a Google Batch system. Building the group
// registers and starts nothing: the members do that when the server's
// service chain starts the group.
//
// Thread safety: called once while the server is assembled.
#pragma once

#include <memory>

#include "controllers/runner/cfg/config.h"
#include "controllers/shared/ctlsdk/group.h"
#include "qxapi/qxapi/client.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/tracing/tracing.h"

namespace orvane::runner::pkg {

// The group "Runner" of the runners that config asks for, over env's
// logger, tracer and client. config comes with its defaults filled; each
// runner checks it again, and the first runner's failure is returned
// unchanged, with no group.
kx::Result<ctlsdk::Family> NewController(const ctlsdk::FamilyEnv& env, cfg::Config config);

}  // namespace orvane::runner::pkg
