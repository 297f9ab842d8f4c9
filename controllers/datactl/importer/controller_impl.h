// The importer's class, for the package's own files and tests; its users go
// through controller.h.
//
// Thread safety: the framework calls BeforeRegister, SetControllerInfo,
// Bootstrap and Start one after the other; what they write is only read
// afterwards. Imports run on threads of their own; activeImports is locked.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "controllers/datactl/importer/controller.h"
#include "controllers/datactl/importer/loader.h"
#include "controllers/shared/ctlsdk/base.h"
#include "qxapi/kinds/blob_requests.h"
#include "util/kxnet/kxnet.h"

namespace orvane::datactl::importer {

class Controller final : public ctlsdk::BaseController, public ctlsdk::IBeforeRegister {
 public:
  Controller(const ctlsdk::ControllerEnv& env, Config config);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  std::vector<qxapi::ResourceSchema> Schemas() override;
  // Waits for the main configuration, which names the served type, and adds
  // the routes of that type.
  [[nodiscard]] kxerr::Error BeforeRegister(const kxctx::Context& ctx) override;

  const qxapi::ResourceType& ImportType() const { return import_type_; }
  // The imports running now.
  size_t ActiveImports() const;

 protected:
  ctlsdk::RestoreControllerStateConfig RestoreConfig(ctlsdk::BootstrapID bootID) override;
  // Waits for the running imports.
  [[nodiscard]] kxerr::Error OnStop(const kxerr::Error& cause) override;
  // Acknowledges a notification of another type or filter; the import
  // type's routes take the rest.
  [[nodiscard]] kxerr::Error HandleNotification(const kxctx::Context& ctx, const kxlog::Logger& log,
                                                const qxapi::Notification& n) override;

 private:
  struct ActiveImport;

  [[nodiscard]] kxerr::Error bootstrapImport(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID,
                                             qxapi::Tx& bootTx, qxapi::ResourceID id, const qxapi::ResourceInfo& r);
  void importData(const kxlog::Logger& log, const kinds::BlobImportExternalStorageV1& req);
  void runImport(const kxlog::Logger& log, const kxctx::Context& ctx, kxctx::CancelCauseFunc cancel,
                 const kinds::BlobImportExternalStorageV1& req, const std::shared_ptr<ActiveImport>& entry);
  [[nodiscard]] kxerr::Error tryImport(const kxctx::Context& ctx, const kinds::BlobImportExternalStorageV1& req);
  kx::Result<kinds::StorageBlobUploadV1> createUpload(const kxctx::Context& ctx, uint64_t size,
                                                      const std::string& version,
                                                      const kinds::BlobImportExternalStorageV1& req);
  [[nodiscard]] kxerr::Error sendError(const kxctx::Context& ctx, qxapi::ResourceID id, const kxerr::Error& err);
  std::string randomVersion();

  const Config cfg_;
  const kxlog::Logger logger_;  // the base's
  const std::shared_ptr<qxapi::Qx> qx_;
  const std::shared_ptr<kxnet::Dialer> dialer_;
  const DataLoader loader_;

  // Written by BeforeRegister and Bootstrap before the loop starts.
  cfg::MainConfig main_;
  qxapi::ResourceType import_type_;

  mutable std::mutex mu_;
  std::unordered_map<qxapi::ResourceID, std::shared_ptr<ActiveImport>> active_;  // guarded by mu_
  size_t running_ = 0;                                                 // guarded by mu_
  std::condition_variable idle_;                                       // running_ reached 0
};

}  // namespace orvane::datactl::importer
