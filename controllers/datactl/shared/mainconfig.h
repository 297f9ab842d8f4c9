// The main data configuration as the main data manager publishes it and the
// other data controllers wait for it before they register: a value resource
// "FileMainConfig" holding its JSON, bound to the global name
// "ctl/file/main-config" and held by a field of the manager's own resource.
//
// Thread safety: each call runs on the caller's thread; CreateMainConfigResource
// and WaitForMainConfig use transactions of their own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "controllers/datactl/cfg/storage.h"
#include "qxapi/qxapi/ids.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::qxapi {
class Qx;
class Tx;
}  // namespace orvane::qxapi

namespace orvane::datactl::shared {

inline constexpr std::string_view kMainConfigResourceName = "ctl/file/main-config";
inline constexpr std::string_view kMainConfigField = "main-config";
const qxapi::ResourceType& MainConfigType();  // "FileMainConfig" "1"

// Publishes cfg under the field "main-config" of the resource owner (created
// as a dynamic field, its old value dropped) in a transaction of its own,
// "RegisterMainConfig". Every failure reads "failed to store file meta config
// in platform resource: <cause>". No retries: the caller retries.
[[nodiscard]] kxerr::Error CreateMainConfigResource(const kxctx::Context& ctx, qxapi::Qx& qx,
                                                    qxapi::ResourceID owner,
                                                    const cfg::MainConfig& cfg);

// Creates the value resource of cfg in tx, sets field to it and moves the
// global name onto it. Only the serialisation can fail here (permanently);
// the rest reports at commit.
[[nodiscard]] kxerr::Error SaveMainConfig(qxapi::Tx& tx, const qxapi::FieldID& field,
                                          const cfg::MainConfig& cfg);

// Reads the configuration bound to name, one read-only transaction per
// attempt, sleeping delay spread by jitter between attempts while the name
// does not exist yet. Any other failure ends the wait at once (an unreadable
// document permanently: "failed to parse resource data: ..."); once ctx has
// ended its cause is returned, whatever the last attempt found. The sleep
// itself is not cut short by ctx.
kx::Result<cfg::MainConfig> WaitForMainConfig(const kxctx::Context& ctx, qxapi::Qx& qx,
                                              const std::string& name,
                                              std::chrono::nanoseconds delay, double jitter);

}  // namespace orvane::datactl::shared
