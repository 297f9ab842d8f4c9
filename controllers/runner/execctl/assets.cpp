// Putting the assets of an installed package into a working directory: the
// copy runs in the background and its outcome is recorded on the request.
#include "controllers/runner/execctl/controller_impl.h"
#include "controllers/runner/execctl/workdir_location.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxafero/fs.h"
#include "util/kxafero/kxafero.h"

namespace orvane::runner::execctl {

kxerr::Error Controller::processPackagePutAssetDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                       const qxapi::Notification& n) {
  logger.Info("package put assets request was deleted");
  return ctlsdk::ProcessDeleted(
      ctx, *qx_, logger, n, {.DesiredType = putAssetType, .TxName = "CancelPutAssetsAction"},
      [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx&, const qxapi::ResourceInfo&,
          const qxapi::Notification& dn) -> ctlsdk::ProcessChangeResult {
        const std::string what = "'" + dn.ResourceID.String() + "' (" + dn.ResourceType.String() + ")";
        cancelActiveTask(dn.ResourceID, kxerr::Newf("put assets task was canceled: resource {} was deleted", what));
        return {{}, {}};
      });
}

kxerr::Error Controller::processPackagePutAssetReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                     const qxapi::Notification& n) {
  logger.Info("new package put assets request");
  ctlsdk::ProcessChangeOptions o;
  o.DesiredType = putAssetType;
  o.SkipFn = ctlsdk::IsResourceBootstrapped(Type(), BootID());
  o.AllowEvents.ResourceReady = true;
  return ctlsdk::ProcessChange(
      ctx, *qx_, logger, n.ResourceID, &n, o,
      [&](const kxctx::Context&, const kxlog::Logger& log, qxapi::Tx& tx, const qxapi::StructuralResource& r,
          const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
        auto read = kinds::GetPackagePutAssetsToWDV1(tx, r.ID(), r);
        if (!read) return {{}, read.error()};
        kinds::PackagePutAssetsToWDV1 req = std::move(read->record);
        // The copy writes into this place: it must lie strictly below the
        // storage root.
        if (kxerr::Error e = CheckWorkdirLocation(req.wd.Storage.Location)) return {{}, e};
        auto task = newActiveTask(req.id);
        if (!task) return {{}, {}};
        goBackground([this, log, task, req = std::move(req)] { copyAssets(log, task, req); });
        return {{}, {}};
      });
}

void Controller::copyAssets(const kxlog::Logger& logger,
                            const std::shared_ptr<cancelableTask>& task,
                            const kinds::PackagePutAssetsToWDV1& request) {
  const kxctx::Context& ctx = task->ctx;
  auto src = kxafero::NewBasePathFs(kxafero::NewOsFs(), request.pkg.Path(config_.service.PackagesRoot));
  auto dst = storageFS({request.wd.Storage.Location});
  const kxerr::Error copyErr = kxafero::Copy(ctx, *src, *dst, {.Paths = request.data.Paths});
  // A cancellation waits on this lock, so no result is written after it
  // has returned; one that came first leaves nothing to write.
  if (!ctx.Err()) {
    std::lock_guard lock(task->mu);
    kxerr::Error err = processResource(
        ctx, "ReturnPutAssetsResult", request.id,
        [&](qxapi::Tx& tx, uint64_t, int attempt,
            const qxapi::StructuralResource&) -> kxerr::Error {
          const kxlog::Logger log = logger.With(qxapi::logfield::Attempt(attempt));
          if (copyErr) {
            log.Debug("put assets failed with error, reporting error to resource",
                      kxlog::Err(copyErr));
            return copyErr;
          }
          kinds::WorkdirV1 out;
          if (kxerr::Error e = createWDResource(tx, request.wd, out)) {
            log.Error("failed to create workdir resource after put assets operation",
                      kxlog::Err(e));
            return e;
          }
          tx.SetFieldToResource(request.WorkdirOutFieldID(), out.id);
          return {};
        });
    // A lost core is no broken invariant: the request stays as it is.
    if (err && !kxerr::Is(err, kxctx::Canceled)) {
      logger.Error("failed to set PutAssets result to resource after operation", kxlog::Err(err));
    }
  }
  std::lock_guard lock(*active_tasks_);
  active_tasks_->UDel(request.id);
}

}  // namespace orvane::runner::execctl
