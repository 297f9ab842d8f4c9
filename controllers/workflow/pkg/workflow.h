// The workflow template controller as the server builds it from the
// `controllers.workflows` section: settings completed and checked, wrapped
// for the controller framework on an in-process network of its own (it
// serves no gRPC, so no server runs there).
#pragma once

#include <memory>
#include <utility>

#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/workflow/cfg/config.h"
#include "controllers/workflow/tplctl/controller.h"
#include "qxapi/qxapi/client.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::workflow::pkg {

// "failed to initialize Template controller because of configuration
// error: <cause>" for settings that do not validate. ops: see
// tplctl::TemplateController.
std::pair<std::shared_ptr<ctlsdk::Controller>, kxerr::Error> NewController(
    const kxlog::Logger& logger, std::shared_ptr<qxapi::Qx> client, cfg::Config settings,
    std::shared_ptr<tplctl::TemplateOperations> ops = nullptr);

}  // namespace orvane::workflow::pkg
