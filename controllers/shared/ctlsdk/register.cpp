#include "controllers/shared/ctlsdk/register.h"

#include "util/kxfmt/kxfmt.h"

namespace orvane::ctlsdk {

RegisterResult RegisterController(const kxctx::Context& ctx, qxapi::Qx& client, const ControllerSettings& settings) {
  const std::string quoted = kxfmt::Quote(settings.Type);
  auto exists = client.ControllerExists(ctx, settings.Type);
  if (!exists) return {{}, false, kxerr::Wrapf(exists.error(), "failed to check {} controller registration", quoted)};
  if (*exists) {
    if (auto err = client.ControllerUpdate(ctx, settings.Type, settings.Filters, settings.Schemas)) {
      return {{}, false, kxerr::Wrapf(err, "failed to update controller {} settings", quoted)};
    }
  } else {
    // The identifiers are read back below, with the subscription's.
    auto reg = client.ControllerRegister(ctx, settings.Type, settings.Filters, settings.Schemas);
    if (!reg) return {{}, true, kxerr::Wrapf(reg.error(), "failed to register controller {}", quoted)};
  }
  const bool is_new = !*exists;
  auto info = client.GetControllerInfo(ctx, settings.Type);
  if (!info) {
    return {{}, is_new, kxerr::Wrapf(info.error(), "failed to get controller {} info from Platform", quoted)};
  }
  if (!settings.URLs.empty()) {
    if (auto err = client.WriteControllerAliasesAndURLs(ctx, settings.Type, settings.URLs)) {
      return {*info, is_new, kxerr::Wrapf(err, "failed to update URLs for controller {}", quoted)};
    }
  }
  return {*info, is_new, {}};
}

}  // namespace orvane::ctlsdk
