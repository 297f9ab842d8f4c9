// The importer, the controller "File/ImportExternal": it brings data at
// allowed external addresses into the upload storage of the main data
// configuration. Each import request runs in a task of its own: the source
// is downloaded and fed part by part into a client upload of that storage
// through the storage's upload service, as an outside client would, with
// addresses meant for use inside the server. The data family's group makes
// it here; its class is the package's own (controller_impl.h).
#pragma once

#include <memory>
#include <string_view>

#include "controllers/datactl/cfg/service.h"
#include "controllers/datactl/cfg/storage.h"
#include "controllers/shared/ctlsdk/controller_fwd.h"
#include "util/kxerr/kxerr.h"

namespace orvane::datactl::importer {

inline constexpr std::string_view kControllerType = "File/ImportExternal";

struct Config {
  cfg::Common common;  // with defaults
  cfg::ImporterConfig service;
};

// The importer, not started; it reaches the storages' upload services
// through env's dialer. A missing logger discards everything.
kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config);

}  // namespace orvane::datactl::importer
