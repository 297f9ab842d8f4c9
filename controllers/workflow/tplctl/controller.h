// The workflow template controller "templateController": it fetches template
// packs from registries and turns them into template resources, compiles
// and evaluates templates when render-template resources ask for it, and
// keeps ephemeral render templates listening for changes. The workflow
// family makes it here; its class and its TemplateOperations are the
// package's own (controller_impl.h).
#pragma once

#include <memory>
#include <string_view>

#include "controllers/shared/ctlsdk/controller_fwd.h"
#include "controllers/workflow/cfg/config.h"
#include "util/kxerr/kxerr.h"

namespace orvane::workflow::tplctl {

inline constexpr std::string_view kControllerType = "templateController";

// The compilation, the listeners and the handlers the controller runs; null
// for its own.
class TemplateOperations;

struct Config {
  ctlconfig::Common common;  // defaults already filled
  cfg::Service service;      // defaults already filled
  // Testing seam; absent: the controller's own.
  std::shared_ptr<TemplateOperations> ops;
};

// The controller, not started; its logger is env's named "ctrl". Never
// fails.
kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config);

}  // namespace orvane::workflow::tplctl
