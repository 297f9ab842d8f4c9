// The for-loop controller: an in-server controller that serves "ForLoop"
// resources. For every field of a loop's dynamic-arguments resource it makes
// one body from the template in the loop's data, wires the static arguments
// and that one dynamic argument into the body's inputs, and gathers each
// named output of all bodies into one output map per name. Arguments may
// arrive over many transactions: each loop gets a subscription of its own and
// a listener on it, until its dynamic arguments are locked.
//
// Thread safety: the controller is driven by the core through the kit;
// its loop listeners share one pool of workers.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/inserver/forloop/listeners.h"
#include "platform/core/inserver/modulesdk/modulesdk.h"
#include "platform/interfaces/iplatform/iplatform.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::inserver::forloop {

inline const kxerr::Error ErrForLoopDoesNotExists = kxerr::New("For loop does not exist");
inline const kxerr::Error ErrNoStaticArgs = kxerr::New("static args resource isn't set");
inline const kxerr::Error ErrNoMap = kxerr::New("map with all dynamic args isn't set");
inline const kxerr::Error ErrNoForLoopIDInPayload = kxerr::New("cannot find forloop ID in payload");

inline constexpr std::string_view kControllerType = "for-loop";
// The filter payload value that names the loop of a loop subscription's
// notification (a JSON number).
inline constexpr std::string_view kPayloadLoopID = "forLoopResourceID";

// The kit object of the for-loop controller. Its loop listeners derive their
// contexts from ctx (the in-server controllers' context) and read through
// readAsync; Run returns only after every one of them has ended.
// REQUIRES: platform outlives the result.
std::unique_ptr<modulesdk::ModuleController> New(const kxctx::Context& ctx, interfaces::iplatform::Platform& platform,
                                                 const kxlog::Logger& logger, ReadNotificationsAsyncFunc readAsync);

}  // namespace orvane::core::inserver::forloop
