// The software package controller as the server runs it: built from the
// `controllers.packageLoader` section and wrapped for the controller
// framework, with an in-process network of its own for its gRPC server.
//
// Thread safety: NewController runs on the caller's thread; the controller
// it returns is the framework's.
#pragma once

#include <memory>
#include <utility>

#include "controllers/packagectl/cfg/config.h"
#include "controllers/shared/ctlsdk/controller.h"
#include "util/kxlog/kxlog.h"
#include "util/tracing/tracing.h"

namespace orvane::packagectl {

// The settings are used as given: their defaults and their check are the
// caller's. The error is always empty.
std::pair<std::shared_ptr<ctlsdk::Controller>, kxerr::Error> NewController(
    kxlog::Logger logger, std::shared_ptr<tracing::TraceTracer> tracer,
    std::shared_ptr<qxapi::Qx> client, const cfg::Config& config);

}  // namespace orvane::packagectl
