// The software package controller's class, for the package's own files and
// tests; its users go through controller.h. The operations its handlers
// share live here too: the request context, writing an error to resources,
// the locations in the packages storage and the removal of a file with
// retries.
//
// Thread safety: the framework calls BeforeRegister, SetControllerInfo,
// Bootstrap and Start one after the other on its start-up thread; what they
// write is only read afterwards. The routes are added by the constructor.
// The notification loop runs the routes on its one thread. activeActions has its own lock,
// held only around lookups, insertions and removals; an action's Mutex is
// always taken before that lock. Stop and Wait may come from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/packagectl/softctl/controller.h"
#include "controllers/packagectl/softctl/registry.h"
#include "controllers/shared/ctlsdk/base.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/retry.h"
#include "util/kxmaps/lockable.h"

namespace orvane::kinds {
struct PackageInstallV1;
}  // namespace orvane::kinds

namespace orvane::packagectl::softctl {

// Counts running tasks; Wait returns once the count is back at zero.
class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// One running download, installation or one-step binary request.
struct activeAction {
  WaitGroup wait_group;  // one count while the action's task runs
  std::mutex mutex;      // held while the task writes its result, and by a cancellation
  std::string Location;  // absolute path of what the action writes; empty for a one-step request
  std::function<void(kxerr::Error)> Cancel;
};

class Controller final : public ctlsdk::BaseController, public ctlsdk::IBeforeRegister {
 public:
  Controller(const ctlsdk::ControllerEnv& env, Config config);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Builds one registry per configured one; the first that cannot be built
  // fails the registration.
  [[nodiscard]] kxerr::Error BeforeRegister(const kxctx::Context& ctx) override;
  std::vector<qxapi::ResourceSchema> Schemas() override;

  // A child of ctx that ends after the request timeout.
  std::pair<kxctx::Context, kxctx::CancelFunc> requestCtx(const kxctx::Context& ctx) const;
  // Writes err to every listed resource in one retried transaction named
  // action; a cancelled context counts as done.
  [[nodiscard]] kxerr::Error sendError(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                       const std::string& action, const kxerr::Error& err,
                                       const std::vector<qxapi::ResourceID>& ids);
  // sendError for one resource; a failure is only an error record.
  void mustSendError(const kxctx::Context& ctx, const kxlog::Logger& logger,
                     const std::string& action, qxapi::ResourceID id, const kxerr::Error& err);

  const Config& Cfg() const { return config_; }
  // The registry of that name; null when there is none.
  std::shared_ptr<registry> Registry(const std::string& name) const;

 protected:
  ctlsdk::RestoreControllerStateConfig RestoreConfig(ctlsdk::BootstrapID bootID) override;
  // Records the configuration.
  [[nodiscard]] kxerr::Error OnStart() override;
  // Waits for the running actions.
  [[nodiscard]] kxerr::Error OnStop(const kxerr::Error& cause) override;

 private:

  // Downloads (PackageGet).
  ctlsdk::ProcessChangeResult processPackageGetReady(const kxctx::Context& ctx,
                                                     const kxlog::Logger& logger, qxapi::Tx& tx,
                                                     const qxapi::StructuralResource& r,
                                                     const qxapi::Notification* n);
  kxerr::Error getPackage(qxapi::ResourceID id, const std::string& registryName,
                          const std::string& rawPackageName, const std::string& descriptor);
  kxerr::Error handlePackageGetCancel(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                      qxapi::ResourceID id, const qxapi::Notification& n);

  // Installations (PackageInstall).
  ctlsdk::ProcessChangeResult processPackageInstallReady(const kxctx::Context& ctx,
                                                         const kxlog::Logger& logger,
                                                         qxapi::Tx& tx,
                                                         const qxapi::StructuralResource& r,
                                                         const qxapi::Notification* n);
  kxerr::Error installPackage(const kinds::PackageInstallV1& req);
  kxerr::Error handlePackageInstallCancel(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                          qxapi::ResourceID id, const qxapi::Notification& n);

  // Software already on the machine, and the removal of files whose
  // resources went.
  ctlsdk::ProcessChangeResult processPackageUseReady(const kxctx::Context& ctx,
                                                     const kxlog::Logger& logger, qxapi::Tx& tx,
                                                     const qxapi::StructuralResource& r,
                                                     const qxapi::Notification* n);
  ctlsdk::ProcessChangeResult processInstalledPackageRemove(const kxctx::Context& ctx,
                                                            const kxlog::Logger& logger,
                                                            qxapi::Tx& tx,
                                                            const qxapi::ResourceInfo& r,
                                                            const qxapi::Notification& n);
  ctlsdk::ProcessChangeResult processPackageArchiveRemove(const kxctx::Context& ctx,
                                                          const kxlog::Logger& logger,
                                                          qxapi::Tx& tx,
                                                          const qxapi::ResourceInfo& r,
                                                          const qxapi::Notification& n);

  // The one-step form (BinaryGet) and the removal of its executables.
  ctlsdk::ProcessChangeResult processBinaryGetReady(const kxctx::Context& ctx,
                                                    const kxlog::Logger& logger, qxapi::Tx& tx,
                                                    const qxapi::StructuralResource& r,
                                                    const qxapi::Notification* n);
  kxerr::Error getBinary(qxapi::ResourceID id, const std::string& registryName,
                         const std::string& rawPackage);
  void reportBinGetError(const kxctx::Context& ctx, const kxlog::Logger& logger,
                         qxapi::ResourceID id, const std::string& registryName,
                         const std::string& pkgName, const kxerr::Error& err);
  kxerr::Error handleBinaryGetCancel(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                     qxapi::ResourceID id, const qxapi::Notification& n);
  kxerr::Error handleExecutableInfoRemove(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                          qxapi::ResourceID id, const qxapi::Notification& n);

  // The restore steps of the three request kinds.
  kxerr::Error bootstrapRequest(const kxctx::Context& ctx, qxapi::Tx& bootTx, qxapi::ResourceID id,
                                const qxapi::ResourceInfo& resource, int kind);

  // The shared parts of the action protocol.
  // Stores a fresh action under id unless one is there; false when one was.
  bool insertAction(qxapi::ResourceID id, const std::shared_ptr<activeAction>& action);
  void dropAction(qxapi::ResourceID id, const std::shared_ptr<activeAction>& action);
  // Runs body on a task of its own, counted by both wait groups; on every
  // way out the action is cancelled, its entry removed and the counts
  // lowered.
  void runAction(qxapi::ResourceID id, std::shared_ptr<activeAction> action,
                 std::function<void()> body);
  // The cancellation after a deletion: in one retried transaction named
  // txName, the action (if still in the table) is cancelled with cause under
  // its Mutex and cleanup is started after it ended; the notification is
  // acknowledged.
  kxerr::Error cancelAction(const kxctx::Context& ctx, const kxlog::Logger& logger,
                            const qxapi::Notification& n, const std::string& txName,
                            const kxerr::Error& cause, const std::string& cleanupFailure,
                            const std::function<std::string(qxapi::Tx&, kxerr::Error&)>& where);
  qxapi::TryTxOpts txOpts() const;
  using readyFn = ctlsdk::ProcessChangeResult (Controller::*)(
      const kxctx::Context&, const kxlog::Logger&, qxapi::Tx&, const qxapi::StructuralResource&,
      const qxapi::Notification*);
  using removeFn = ctlsdk::ProcessChangeResult (Controller::*)(
      const kxctx::Context&, const kxlog::Logger&, qxapi::Tx&, const qxapi::ResourceInfo&,
      const qxapi::Notification&);
  // A ready request through the framework's change path, skipped when this
  // start's restore already took it up.
  kxerr::Error changeRoute(const kxctx::Context& ctx, const kxlog::Logger& logger,
                           qxapi::ResourceID id, const qxapi::Notification& n,
                           const qxapi::ResourceType& type, readyFn fn);
  kxerr::Error deletedRoute(const kxctx::Context& ctx, const kxlog::Logger& logger,
                            const qxapi::Notification& n, const qxapi::ResourceType& type,
                            removeFn fn);
  // Whether the request a result is for still exists; its absence is
  // recorded.
  kx::Result<bool> requestStillThere(qxapi::Tx& tx, qxapi::ResourceID id, const kxlog::Logger& l,
                                     const std::string& kind);
  std::pair<kxctx::Context, kxctx::CancelCauseFunc> actionCtx() const;
  // A notification whose events its filter never delivers: recorded and
  // acknowledged, so that it does not come back.
  kxerr::Error unexpectedEvent(const kxctx::Context& ctx, const kxlog::Logger& logger,
                               const qxapi::Notification& n, std::string_view message);

  const Config config_;
  const kxlog::Logger logger_;  // the base's

  WaitGroup active_actions_wg_;
  kxmaps::Lockable<qxapi::ResourceID, std::shared_ptr<activeAction>> active_actions_;
  // Filled by BeforeRegister before any other operation runs; read-only after.
  std::map<std::string, std::shared_ptr<registry>> registries_;
  const qxapi::ResourceType r_type_pkg_get_, r_type_pkg_install_, r_type_pkg_use_;
  const std::shared_ptr<qxapi::Qx> qx_;
};

// Locations below the packages root; suffix is "." and the request id's
// path form. An archive keeps its extension after the suffix, an installed
// package drops it.
std::string ArchiveLocation(std::string_view registryName, std::string_view pkgName,
                            std::string_view suffix);
std::string installedLocation(std::string_view registryName, std::string_view pkgName,
                              std::string_view suffix);

// Removes one file (or empty directory) with retries; the last failure is
// only an error record.
void safeRemoveItem(const kxlog::Logger& logger, std::string_view location);

// root joined with metaPath when that lies strictly inside root; empty
// otherwise. Metadata paths are joined onto the root unchecked, so every
// removal goes through this first.
std::string removableLocation(std::string_view root, std::string_view metaPath);
// RemoveAll of root joined with metaPath, only when it lies strictly inside
// root; false when nothing was tried.
bool removeInsideRoot(std::string_view root, std::string_view metaPath, kxerr::Error& err);

// The settings as the start record shows them: secrets as "***".
std::string describeConfig(const Config& c);

}  // namespace orvane::packagectl::softctl
