// The main data manager's class, for the package's own files and tests; its
// users go through controller.h.
//
// Thread safety: the framework calls SetControllerInfo, AfterRegister,
// Bootstrap and Start one after the other on its start-up thread; what they
// write is only read afterwards. Stop and Wait may come from any thread; the
// stop thread is the only thread the manager starts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controllers/datactl/manager/controller.h"
#include "controllers/datactl/manager/routing.h"
#include "controllers/shared/ctlsdk/base.h"
#include "controllers/shared/ctlsdk/controller.h"
#include "util/service/state.h"

namespace orvane::datactl::manager {

inline constexpr std::string_view kLsProviderName = "LSProvider";
inline constexpr std::string_view kLsProviderField = "ls-provider";

class Controller final : public ctlsdk::BaseController, public ctlsdk::IAfterRegister {
 public:
  Controller(kxlog::Logger logger, std::shared_ptr<tracing::TraceTracer> tracer,
             std::shared_ptr<qxapi::Qx> client, Config config);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  std::vector<qxapi::ResourceSchema> Schemas() override;

  // Publishes the main configuration, then brings the listing provider in
  // step with the passive storages; each retried on its own.
  [[nodiscard]] kxerr::Error AfterRegister(const kxctx::Context& ctx) override;

  // Starts the stop thread; "File/Manager module: <cause>" when the state
  // cannot start.
  [[nodiscard]] kxerr::Error Start() override;
  void Stop(kxerr::Error cause) override;
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx) override;

  const Config& Cfg() const { return cfg_; }
  const std::vector<qxapi::ResourceType>& MaterializeTypes() const { return materialize_types_; }

 protected:
  ctlsdk::RestoreControllerStateConfig RestoreConfig(ctlsdk::BootstrapID bootID) override;
  qxapi::NotificationsLoopConfig LoopConfig() override;

 private:
  [[nodiscard]] kxerr::Error initLSProvider(const kxctx::Context& ctx, int attempt);
  [[nodiscard]] kxerr::Error removeMainConfig(const kxctx::Context& ctx, int attempt);
  void stopThread();
  void addRoutes();
  [[nodiscard]] kxerr::Error dispatch(const kxctx::Context& ctx, const qxapi::Notification& n);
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
  const Router router_{cfg_.M};
  std::map<std::string, std::string> entry_messages_;  // by filter name; filled by the constructor
  service::State state_;

  std::jthread stopper_;  // started by Start
};

}  // namespace orvane::datactl::manager
