// The transfer controller's class, for the package's own files and tests;
// its users go through controller.h.
//
// Thread safety: the framework calls BeforeRegister, SetControllerInfo,
// Bootstrap and Start one after the other before the notification loop; what
// they write is only read afterwards. The task table has its own lock; Stop
// and Wait may come from any thread; the progress calls come from the gRPC
// server's threads.
#pragma once

#include <memory>
#include <string>

#include "controllers/datactl/transfer/controller.h"
#include "controllers/datactl/transfer/drivers.h"
#include "controllers/shared/ctlsdk/base.h"
#include "util/kxmaps/del_delay.h"

namespace orvane::queue {
class Queue;
}

namespace orvane::datactl::transfer {

inline constexpr std::string_view kReadyHandledKey = "ctl/file/transfer/readyHandled";

class Controller final : public ctlsdk::BaseController,
                         public ctlsdk::IBeforeRegister,
                         public ctlsdk::IGRPCController {
 public:
  Controller(const ctlsdk::ControllerEnv& env, Config config);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  [[nodiscard]] kxerr::Error BeforeRegister(const kxctx::Context& ctx) override;
  struct ctlsdk::GRPC GRPC() override;

  const qxapi::ResourceType& CopyType() const { return copy_type_; }
  const cfg::MainConfig& MainCfg() const { return main_cfg_; }
  const Config& Cfg() const { return config_; }
  // The task of a request, also while its removal is pending.
  std::shared_ptr<taskTransfer> Task(qxapi::ResourceID id);
  // Whether the request's "incarnation" holds a value.
  kx::Result<bool> checkTransferDone(const kxctx::Context& ctx, qxapi::ResourceID id);
  // For tests: how long an S3 request of a copy may wait for its answer.
  void SetStallLimit(std::chrono::nanoseconds limit) { stall_limit_ = limit; }

 protected:
  ctlsdk::RestoreControllerStateConfig RestoreConfig(ctlsdk::BootstrapID bootID) override;
  // The workers of the queue.
  [[nodiscard]] kxerr::Error OnStart() override;
  // Stops the queue and, after the stop timeout, the running copies; done
  // when the queue has stopped.
  [[nodiscard]] kxerr::Error OnStop(const kxerr::Error& cause) override;

 private:
  kxerr::Error handleBlobCopyReady(const kxctx::Context& ctx, const kxlog::Logger& logger, const qxapi::Notification& n);
  kxerr::Error handleBlobCopyDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                     const qxapi::Notification& n);
  DriverEnv driverEnv() const;
  taskResult newTransferTask(const kxlog::Logger& logger, const kinds::BlobCopyV1& request);
  // For an answered copy: aborts, in the background, the upload that its
  // record says it left open (kLeftUploadKey).
  kxerr::Error abortLeftUploadOf(qxapi::Tx& tx, qxapi::ResourceID id, const kxlog::Logger& log);
  kxerr::Error bootstrapCopy(const kxctx::Context& ctx, qxapi::Tx& tx, qxapi::ResourceID id,
                             const qxapi::ResourceInfo& info);
  kxerr::Error writeResourceError(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::ResourceID id,
                                  const kxerr::Error& resErr);
  kxerr::Error sourceMismatch(const kinds::BlobCopyV1& request) const;

  using taskMap = kxmaps::DelDelay<qxapi::ResourceID, std::shared_ptr<taskTransfer>>;

  Config config_;
  cfg::MainConfig main_cfg_;
  const kxlog::Logger logger_;  // the base's
  const std::shared_ptr<qxapi::Qx> qx_;
  const qxapi::ResourceType copy_type_;
  std::shared_ptr<kxrand::RandomIntn> random_;
  std::unique_ptr<queue::Queue> queue_;
  std::shared_ptr<taskMap> transfer_tasks_;
  std::shared_ptr<void> progress_service_;  // the Progress service, made by GRPC
  std::chrono::nanoseconds stall_limit_ = kStallLimit;

  std::mutex stop_mu_;
  std::vector<std::jthread> stoppers_;  // guarded by stop_mu_; timers of delayed task stops
};

}  // namespace orvane::datactl::transfer
