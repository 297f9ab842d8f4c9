// Registration of a controller with the core: created the first time its
// type is seen, updated on every later start, and read back for the
// identifiers of the controller and of its subscription.
//
// Thread safety: runs on the caller's thread and holds no lock.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/controller_calls.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/schema.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::ctlsdk {

// What RegisterController sends.
struct ControllerSettings {
  std::string Type;
  std::map<std::string, qxapi::NotificationFilter> Filters;
  std::vector<qxapi::ResourceSchema> Schemas;
  std::map<std::string, std::string> URLs;  // alias to URL; written only when not empty
};

struct RegisterResult {
  qxapi::ControllerInfo info;
  bool is_new = false;  // the type was not registered before the call
  kxerr::Error err;
};

// How often, and after which pause, one call of the registration is
// repeated when it fails retryably.
inline constexpr qxapi::RetryOpts kRegisterRetry{
    .Limit = 10, .Delay = std::chrono::milliseconds(100), .Jitter = 0.5};

// Registers or updates settings.Type and reads its registration back; each
// call is repeated while it fails retryably (kRegisterRetry). A failure to
// write the URLs still returns the info, with the error.
RegisterResult RegisterController(const kxctx::Context& ctx, qxapi::Qx& client,
                                  const ControllerSettings& settings);

}  // namespace orvane::ctlsdk
