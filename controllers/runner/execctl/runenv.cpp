// Saving run environments from working directories below the packages root,
// and removing their directories when they are deleted.
#include <openssl/evp.h>

#include <memory>

#include "controllers/runner/execctl/controller_impl.h"
#include "controllers/runner/execctl/workdir_location.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxafero/fs.h"
#include "util/kxafero/kxafero.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/path.h"

namespace orvane::runner::execctl {
namespace {

constexpr std::string_view kRunEnvDir = "run-environments";

// The SHA-256 of everything fed to it, in lower-case hexadecimal.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Write(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), d, &n);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kDigits[d[i] >> 4];
      out += kDigits[d[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

bool cancelled(const kxctx::Context& ctx) { return static_cast<bool>(ctx.Err()); }

}  // namespace

kxerr::Error Controller::processSaveRunEnvReady(const kxctx::Context& ctx,
                                                const kxlog::Logger& logger,
                                                const qxapi::Notification& n) {
  logger.Info("new run environment save request");
  auto [rctx, cancel] = requestCtx(ctx);
  ctlsdk::ProcessChangeOptions o;
  o.DesiredType = saveRunEnvType;
  o.LockResource = ctlsdk::InputValueLocker("workdirIn");
  o.SkipFn = ctlsdk::IsResourceBootstrapped(Type(), BootID());
  o.AllowEvents.ResourceReady = true;
  kxerr::Error err = ctlsdk::ProcessChange(
      rctx, *qx_, logger, n.ResourceID, &n, o,
      [&](const kxctx::Context&, const kxlog::Logger& log, qxapi::Tx& tx,
          const qxapi::StructuralResource& r,
          const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
        auto read = kinds::GetSaveRunEnvV1(tx, kRunnerType, r.ID(), r);
        if (!read) return {{}, read.error()};
        kinds::SaveRunEnvV1 req = std::move(read->record);
        // The save reads every listed file of this place: it must lie
        // strictly below the storage root.
        if (kxerr::Error e = CheckWorkdirLocation(req.wd.Storage.Location)) return {{}, e};
        auto task = newActiveTask(req.id);
        if (!task) return {{}, {}};
        goBackground(
            [this, log, task, req = std::move(req)] { saveRunEnvironment(log, task, req); });
        return {{}, {}};
      });
  cancel();
  return err;
}

void Controller::saveRunEnvironment(const kxlog::Logger& logger,
                                    const std::shared_ptr<cancelableTask>& task,
                                    const kinds::SaveRunEnvV1& request) {
  const kxctx::Context& ctx = task->ctx;
  const std::string rootPath = std::string(kRunEnvDir) + "/" + request.id.PathString();
  auto finish = [&] {
    std::lock_guard lock(*active_tasks_);
    active_tasks_->UDel(request.id);
  };
  // A failed step ends the save: a run environment of a partial copy would
  // be published as if it were whole. A cancellation writes nothing.
  auto fail = [&](const kxerr::Error& err) {
    {
      std::lock_guard lock(task->mu);
      if (!cancelled(ctx)) reportError(ctx, request.id, err);
    }
    finish();
  };

  auto src = storageFS({request.wd.Storage.Location});
  auto packages = packagesFS();
  if (kxerr::Error err = packages->MkdirAll(rootPath, 0750)) return fail(err);
  auto dst = packagesFS({rootPath});
  if (kxerr::Error err = kxafero::Copy(ctx, *src, *dst, {.Paths = request.settings.paths}))
    return fail(err);

  Sha256 digest;
  kxerr::Error hashErr = kxafero::HashDir(ctx, *dst, [&](std::string_view data) -> kxerr::Error {
    digest.Write(data);
    return {};
  });
  if (hashErr) return fail(hashErr);
  const std::string hex = digest.Hex();

  std::unique_lock taskLock(task->mu);
  if (cancelled(ctx)) {
    taskLock.unlock();
    return finish();
  }
  // A failure is on the resource already (processResource sets it) or ends with the controller's context;
  // nothing is left to report.
  (void)processResource(
      ctx, "ReturnSaveRunEnvResult", request.id,
      [&](qxapi::Tx& tx, uint64_t, int attempt, const qxapi::StructuralResource&) -> kxerr::Error {
        const kxlog::Logger log = logger.With(qxapi::logfield::Attempt(attempt));
        kinds::RunEnvV1Data data{kinds::Hash(kinds::HashAlgorithm("sha256"), hex)};
        kinds::RunEnvV1Metadata meta{request.settings.type, rootPath};
        qxapi::Reference packagesMap;
        packagesMap.F = request.id.FieldID("packagesMap");
        auto env = kinds::CreateRunEnvV1(tx, kRunnerType, data, meta, {}, packagesMap);
        if (!env) return env.error();
        tx.SetFieldToResource(request.id.FieldID("runEnv"), env->ID());
        kinds::WorkdirV1 out;
        if (kxerr::Error e = createWDResource(tx, request.wd, out)) {
          log.Error("failed to create workdir resource after run env save operation",
                    kxlog::Err(e));
          return e;
        }
        tx.SetFieldToResource(request.id.FieldID("workdirOut"), out.id);
        return {};
      });
  taskLock.unlock();
  finish();
}

kxerr::Error Controller::processSaveRunEnvCancel(const kxctx::Context& ctx,
                                                 const kxlog::Logger& logger,
                                                 const qxapi::Notification& n) {
  logger.Info("save run env request was canceled");
  auto [rctx, cancel] = requestCtx(ctx);
  kxerr::Error err = ctlsdk::ProcessDeleted(
      rctx, *qx_, logger, n, {.DesiredType = saveRunEnvType, .TxName = ""},
      [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx&, const qxapi::ResourceInfo&,
          const qxapi::Notification& dn) -> ctlsdk::ProcessChangeResult {
        const std::string what =
            "'" + dn.ResourceID.String() + "' (" + dn.ResourceType.String() + ")";
        cancelActiveTask(dn.ResourceID, kxerr::Newf("{} was deleted", kxfmt::Quote(what)));
        return {{}, {}};
      });
  cancel();
  return err;
}


kxerr::Error Controller::handleRunEnvDelete(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                            qxapi::ResourceID runEnvID,
                                            const qxapi::Notification& n) {
  logger.Info("run env was removed");
  auto [rctx, cancel] = requestCtx(ctx);
  kxerr::Error err = ctlsdk::ProcessDeleted(
      rctx, *qx_, logger, n, {.DesiredType = runEnvType, .TxName = ""},
      [&](const kxctx::Context&, const kxlog::Logger& log, qxapi::Tx& tx,
          const qxapi::ResourceInfo&, const qxapi::Notification&) -> ctlsdk::ProcessChangeResult {
        auto read = kinds::GetRunEnvV1(tx, kRunnerType, runEnvID, std::nullopt, {});
        if (!read) {
          const kxerr::Error& readErr = read.error();
          log.Error("failed to read run environment resource", kxlog::Err(readErr));
          // A client-made environment that can never be read would end the
          // notification loop on its retries: it is acknowledged instead.
          // A lost connection fails the acknowledgement as well, and the
          // notification comes again.
          if (kxerr::Is(readErr, kxctx::Canceled) || kxerr::Is(readErr, kxctx::DeadlineExceeded)) {
            return {{}, readErr};
          }
          return {{}, {}};
        }
        const kinds::RunEnvV1& env = read->record;
        const std::string path = kxfs::Clean(env.Meta().root_path);
        // Clients write the root path: one that names the packages root
        // itself would take every installed package with it.
        if (path.empty() || path == "." || path == "/") {
          log.Error("run environment root path names the packages root: nothing is removed",
                    kxlog::String("path", env.Meta().root_path),
                    kxlog::String("resource_id", runEnvID.String()));
          return {{}, {}};
        }
        log.Debug("removing run environment", kxlog::String("path", path));
        goBackground([this, log, path] {
          auto fs = packagesFS();
          safeRemoveItem(log, *fs, path);
        });
        log.Info("RunEnvironment was scheduled for removal after resource",
                 kxlog::String("location", path));
        return {{}, {}};
      });
  cancel();
  return err;
}

}  // namespace orvane::runner::execctl
