#include "controllers/datactl/shared/mainconfig.h"

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/readers.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxtime/kxtime.h"

namespace orvane::datactl::shared {

const qxapi::ResourceType& MainConfigType() {
  static const qxapi::ResourceType kType{"FileMainConfig", "1"};
  return kType;
}

kxerr::Error CreateMainConfigResource(const kxctx::Context& ctx, qxapi::Qx& qx,
                                      qxapi::ResourceID owner, const cfg::MainConfig& cfg) {
  auto wrap = [](const kxerr::Error& err) {
    return kxerr::Wrap(err, "failed to store file meta config in platform resource");
  };
  auto opened = qxapi::OpenTransaction(ctx, qx, "RegisterMainConfig", true);
  if (!opened) return wrap(opened.error());
  auto [tx, number] = std::move(*opened);
  (void)number;
  const qxapi::FieldID field = owner.FieldID(std::string(kMainConfigField));
  tx->CreateField(field, qxapi::FieldTypeDynamic);
  tx->ResetField(field);
  kxerr::Error err = SaveMainConfig(*tx, field, cfg);
  if (!err) err = tx->Commit();
  tx->Discard();
  return wrap(err);
}

kxerr::Error SaveMainConfig(qxapi::Tx& tx, const qxapi::FieldID& field,
                            const cfg::MainConfig& cfg) {
  auto id = qxapi::CreateValue(tx, MainConfigType(),
                               [&cfg]() -> kx::Result<std::string> { return cfg.MarshalJSON(); });
  if (!id) return id.error();
  tx.SetFieldToResource(field, *id);
  tx.ResourceNameSet(std::string(kMainConfigResourceName), *id);
  return {};
}

namespace {

// One attempt: found is false only while the name does not exist.
struct Attempt {
  bool found = false;
  kx::Result<cfg::MainConfig> result;
};

Attempt readOnce(const kxctx::Context& ctx, qxapi::Qx& qx, const std::string& name) {
  auto opened = qxapi::OpenTransaction(ctx, qx, "WaitForResource(" + name + ")", false);
  if (!opened) return {true, tl::unexpected(opened.error())};
  auto [tx, number] = std::move(*opened);
  (void)number;
  Attempt a{true, cfg::MainConfig{}};
  auto id = tx->ResourceNameGet(name);
  if (!id) {
    a.found = false;
    if (!kxerr::Is(id.error(), qxapi::ErrResourceNameDoesNotExist)) {
      a.found = true;
      a.result = tl::unexpected(id.error());
    }
  } else {
    auto v = qxapi::GetParseValue(*tx, *id, &cfg::MainConfig::UnmarshalJSON);
    if (!v) {
      a.result = tl::unexpected(v.error());
    } else {
      a.result = std::move(v->record);
    }
  }
  tx->Discard();
  return a;
}

}  // namespace

kx::Result<cfg::MainConfig> WaitForMainConfig(const kxctx::Context& ctx, qxapi::Qx& qx,
                                              const std::string& name,
                                              std::chrono::nanoseconds delay, double jitter) {
  while (true) {
    Attempt a = readOnce(ctx, qx, name);
    if (ctx.Done()) return tl::unexpected(ctx.Cause());
    if (a.found) return std::move(a.result);
    kxtime::Sleep(kxtime::Jitter(delay, jitter));
  }
}

}  // namespace orvane::datactl::shared
