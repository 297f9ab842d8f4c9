/*
 * Registers a controller type with the core, or updates the registration already there, and then
 * reads it back. The existence check picks the path, and its answer also becomes is_new. Both
 * paths join at the read of the controller info, so the identifiers come from one place whichever
 * path ran. The URL write comes last, which is why its failure can still hand back the info.
 */
#include "controllers/shared/ctlsdk/register.h"

#include <type_traits>

#include "qxapi/qxapi/retry.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::ctlsdk {

namespace {

// Runs one call of the registration again while it fails retryably: a
// registration that lost to a concurrent one (two types with an identical
// filter share its stored value) is answered as such.
template <class Call>
auto retried(const kxctx::Context& ctx, Call&& call) -> decltype(call()) {
  // TryAction hands back only an error, so the value of the latest attempt is kept here, outside
  // the lambda.
  decltype(call()) result{};
  auto err = qxapi::TryAction(ctx, {.Retry = kRegisterRetry}, [&](const kxctx::Context&, int) {
    result = call();
    // The calls come in two shapes: one whose return value is the error itself, and one that holds
    // either a value or an error.
    if constexpr (std::is_same_v<decltype(result), kxerr::Error>) {
      return result;
    } else {
      return result ? kxerr::Error() : result.error();
    }
  });
  if constexpr (std::is_same_v<decltype(result), kxerr::Error>) {
    return err;
  } else {
    if (err) return kx::Err(err);
    return result;
  }
}

}  // namespace

RegisterResult RegisterController(const kxctx::Context& ctx, qxapi::Qx& client,
                                  const ControllerSettings& settings) {
  const std::string quoted = kxfmt::Quote(settings.Type);
  auto exists = retried(ctx, [&] { return client.ControllerExists(ctx, settings.Type); });
  if (!exists)
    return {{},
            false,
            kxerr::Wrapf(exists.error(), "failed to check {} controller registration", quoted)};
  if (*exists) {
    if (auto err = retried(ctx, [&] {
          return client.ControllerUpdate(ctx, settings.Type, settings.Filters, settings.Schemas);
        })) {
      return {{}, false, kxerr::Wrapf(err, "failed to update controller {} settings", quoted)};
    }
  } else {
    // The identifiers are read back below, with the subscription's.
    auto reg = retried(ctx, [&] {
      return client.ControllerRegister(ctx, settings.Type, settings.Filters, settings.Schemas);
    });
    if (!reg)
      return {{}, true, kxerr::Wrapf(reg.error(), "failed to register controller {}", quoted)};
  }
  // Taken from the answer given before the write: asking again at this point would find the type
  // registered on both paths.
  const bool is_new = !*exists;
  auto info = retried(ctx, [&] { return client.GetControllerInfo(ctx, settings.Type); });
  if (!info) {
    return {{},
            is_new,
            kxerr::Wrapf(info.error(), "failed to get controller {} info from Platform", quoted)};
  }
  if (!settings.URLs.empty()) {
    if (auto err = retried(ctx, [&] {
          return client.WriteControllerAliasesAndURLs(ctx, settings.Type, settings.URLs);
        })) {
      return {*info, is_new, kxerr::Wrapf(err, "failed to update URLs for controller {}", quoted)};
    }
  }
  return {*info, is_new, {}};
}

}  // namespace orvane::ctlsdk
