// The main data manager's class, for the package's own files and tests; its
// users go through controller.h.
//
// Thread safety: the framework calls SetControllerInfo, AfterRegister,
// Bootstrap and Start one after the other on its start-up thread; what they
// write is only read afterwards. OnStop runs on the base's stop thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controllers/datactl/manager/controller.h"
#include "controllers/datactl/manager/routing.h"
#include "controllers/shared/ctlsdk/base.h"
#include "controllers/shared/ctlsdk/controller.h"

namespace orvane::datactl::manager {

inline constexpr std::string_view kLsProviderName = "LSProvider";
inline constexpr std::string_view kLsProviderField = "ls-provider";

class Controller final : public ctlsdk::BaseController, public ctlsdk::IAfterRegister {
 public:
  Controller(const ctlsdk::ControllerEnv& env, Config config);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  std::vector<qxapi::ResourceSchema> Schemas() override;

  // Publishes the main configuration, then brings the listing provider in
  // step with the passive storages; each retried on its own.
  [[nodiscard]] kxerr::Error AfterRegister(const kxctx::Context& ctx) override;

  const Config& Cfg() const { return cfg_; }
  const std::vector<qxapi::ResourceType>& MaterializeTypes() const { return materialize_types_; }

 protected:
  ctlsdk::RestoreControllerStateConfig RestoreConfig(ctlsdk::BootstrapID bootID) override;
  // Removes the main configuration from the core.
  [[nodiscard]] kxerr::Error OnStop(const kxerr::Error& cause) override;
  // The entry record of a notification the manager serves, then its route,
  // all within one request's time.
  [[nodiscard]] kxerr::Error HandleNotification(const kxctx::Context& ctx, const kxlog::Logger& log,
                                                const qxapi::Notification& n) override;

 private:
  [[nodiscard]] kxerr::Error initLSProvider(const kxctx::Context& ctx, int attempt);
  [[nodiscard]] kxerr::Error removeMainConfig(const kxctx::Context& ctx, int attempt);
  void addRoutes();
  // A blob whose incarnation broke gets a new copy in the primary storage.
  [[nodiscard]] kxerr::Error recoverLostBlob(qxapi::Tx& tx, const qxapi::StructuralResource& blob) const;
  static ctlsdk::ProcessChangeOptions streamOptions();
  static ctlsdk::ProcessChangeFn streamFn();
  static ctlsdk::ProcessChangeOptions lostBlobOptions();
  [[nodiscard]] kxerr::Error bootstrapConvert(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID,
                                              qxapi::Tx& bootTx, qxapi::ResourceID id, const qxapi::ResourceInfo& r);
  [[nodiscard]] kxerr::Error bootstrapStreamManager(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID,
                                                    qxapi::Tx& bootTx, qxapi::ResourceID id,
                                                    const qxapi::ResourceInfo& r);
  [[nodiscard]] kxerr::Error bootstrapLostBlob(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID,
                                               qxapi::Tx& bootTx, qxapi::ResourceID id, const qxapi::ResourceInfo& r);
  std::pair<kxctx::Context, kxctx::CancelFunc> requestCtx(const kxctx::Context& parent) const;

  const Config cfg_;
  const kxlog::Logger logger_;  // the base's
  const std::shared_ptr<qxapi::Qx> qx_;
  const std::vector<qxapi::ResourceType> materialize_types_;
  const Router router_{cfg_.service};
  std::map<std::string, std::string> entry_messages_;  // by filter name; filled by the constructor
};

}  // namespace orvane::datactl::manager
