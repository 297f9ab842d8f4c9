// The workflow template controller as the server builds it from the
// `controllers.workflows` section: settings completed and checked, wrapped
// for the controller framework on an in-process network of its own (it
// serves no gRPC, so no server runs there).
#pragma once

#include <memory>

#include "controllers/shared/ctlsdk/group.h"
#include "controllers/workflow/cfg/config.h"
#include "controllers/workflow/tplctl/controller.h"
#include "util/kxerr/kxerr.h"

namespace orvane::workflow::pkg {

// The controller over env's logger and client; it traces nothing of its
// own, so env's tracer is not used. "failed to initialize Template
// controller because of configuration error: <cause>" for settings that do
// not validate. ops: see tplctl::TemplateController.
kx::Result<ctlsdk::Family> NewController(const ctlsdk::FamilyEnv& env, cfg::Config settings,
                                         std::shared_ptr<tplctl::TemplateOperations> ops = nullptr);

}  // namespace orvane::workflow::pkg
