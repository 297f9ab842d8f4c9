#include "controllers/shared/ctlsdk/restore.h"

#include <string>
#include <unordered_map>

#include "qxapi/qxapi/json_record.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxtime/kxtime.h"

namespace orvane::ctlsdk {
namespace {

// Restores one resource; nil also when ctx was cancelled.
kxerr::Error restoreResource(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::Qx& client,
                             BootstrapID bootID, qxapi::Tx& bootTx, const ProcessResourcesConfig& cfg,
                             qxapi::ResourceID id, const qxapi::ResourceInfo& listed) {
  // A fresh back-off per resource: one resource's conflicts do not slow
  // down the next.
  auto conflicts = qxapi::ConflictBackoff();
  bool processed = false;
  kxerr::Error last;
  for (int attempt = 1;; ++attempt) {
    const kxlog::Logger log =
        logger.With(kxlog::String("resource_id", id.String()), qxapi::logfield::Attempt(attempt));
    if (ctx.Done()) {
      log.Warn("restore context canceled");
      return {};
    }
    if (attempt > cfg.MaxRetriesForResource + 1) {
      log.Error("max attempts for resource restore reached", kxlog::Err(last));
      return kxerr::Newf("max attempts for resource {} ({}) restore reached: '{}', last error: {}",
                         kxfmt::Quote(id.String()), cfg.Type.String(), attempt, last);
    }
    kxerr::Error err;
    if (!processed) {
      if (cfg.NeedsProcessing) {
        auto check = CheckNeedsHanding(bootTx, id, *cfg.NeedsProcessing);
        if (check.err) {
          err = check.err;
        } else if (check.needs_processing && check.resource) {
          err = cfg.Process(ctx, client, bootID, bootTx, id, check.resource->Info());
          processed = !err;
        } else {
          log.Debug("resource state restoration was skipped (not needs processing)");
        }
      } else {
        err = cfg.Process(ctx, client, bootID, bootTx, id, listed);
        processed = !err;
      }
    }
    if (!err && cfg.MarkBootstrapped && processed) {
      err = client
                .TxAction(ctx, attempt, "MarkResourceBootstrapped", true,
                          [&](qxapi::Tx& tx, int) { return SetBootstrapMark(tx, id, bootID); })
                .second;
    }
    if (!err) return {};
    if (kxerr::Is(err, kxctx::Canceled)) {
      log.Info("resource state restoration was cancelled");
      return {};
    }
    last = err;
    if (kxerr::Is(err, qxapi::ErrCommitConflict)) {
      log.Debug("failed to restore state from resource", kxlog::Err(err));
      ctx.WaitFor(conflicts->Delay());
      continue;
    }
    if (kxerr::Is(err, qxapi::ErrRetryable)) {
      log.Debug("failed to restore state from resource", kxlog::Err(err));
      ctx.WaitFor(kxtime::Jitter(cfg.RetryDelay, cfg.RetryJitter));
      continue;
    }
    log.Error("failed to restore state from resource", kxlog::Err(err));
    return err;
  }
}

}  // namespace

kxerr::Error RestoreControllerStateSimple(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::Qx& client,
                                          BootstrapID bootID, qxapi::Tx& bootTx,
                                          const RestoreControllerStateConfig& cfg) {
  for (const auto& step : cfg.Restore) {
    ProcessResourcesConfig pass{step.Type,       step.Process,     step.MarkBootstrapped,         step.NeedsProcessing,
                                cfg.RetryDelay, cfg.RetryJitter, cfg.MaxRetriesForResource};
    if (auto err = ProcessResourcesSimple(ctx, logger, client, bootID, bootTx, pass)) return err;
    if (step.OnFinish) {
      if (auto err = step.OnFinish(ctx, bootTx, bootID)) {
        return kxerr::Wrapf(err, "failed to finish {} resources processing", kxfmt::Quote(step.Type.String()));
      }
    }
  }
  return {};
}

kxerr::Error ProcessResourcesSimple(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::Qx& client,
                                    BootstrapID bootID, qxapi::Tx& bootTx, const ProcessResourcesConfig& cfg) {
  if (cfg.Type.Name.empty() && cfg.Type.Version.empty()) {
    return kxerr::New("resource type is required in restore configuration");
  }
  if (!cfg.Process) return kxerr::New("resource process callback is required in restore configuration");
  const kxlog::Logger log = logger.With(kxlog::String("resource_type", cfg.Type.String()));

  std::unordered_map<qxapi::ResourceID, qxapi::ResourceInfo> resources;
  kxerr::Error listErr;
  bootTx.ListResourcesByType(cfg.Type, {.Limit = 0, .After = {}, .LoadFields = true, .ResolveDuplicates = false})(
      [&](kx::Result<qxapi::ResourceInfo> r) {
        if (!r) {
          listErr = r.error();
          return false;
        }
        resources.insert_or_assign(r->ID, std::move(*r));
        return true;
      });
  if (listErr) {
    return kxerr::Wrapf(listErr, "failed to restore state from {} resources", kxfmt::Quote(cfg.Type.String()));
  }
  log.Info("restoring state from resources", kxlog::Uint64("bootstrapID", bootID),
           kxlog::Int("resourceCount", static_cast<int64_t>(resources.size())));
  for (const auto& [id, info] : resources) {
    if (auto err = restoreResource(ctx, log, client, bootID, bootTx, cfg, id, info)) return err;
    if (ctx.Done()) return {};
  }
  return {};
}

kxerr::Error SetBootstrapMark(qxapi::IResourceMetadata& tx, qxapi::ResourceID rID, BootstrapID bootID) {
  std::string value;
  if (auto err = qxapi::EncodeJsonValue(value, bootID)) {
    return qxapi::NewPermanentError(kxerr::Wrap(err, "failed to mark resource as bootstrapped"));
  }
  tx.ResourceKeyValueSet(rID, std::string(kBootstrapDoneKey), value);
  return {};
}

kinds::StateCheckFunc IsResourceBootstrapped(BootstrapID bootID) {
  return [bootID](kinds::StateCheckTx& tx, qxapi::ResourceID id,
                  const std::optional<qxapi::StructuralResource>& resource) -> kinds::StateCheckResult {
    auto got = tx.ResourceKeyValueGetIfExists(id, std::string(kBootstrapDoneKey));
    if (!got) return {false, resource, kxerr::Wrap(got.error(), "bootstrap flag check")};
    if (!*got) return {false, resource, {}};
    BootstrapID stamped = 0;
    if (auto err = qxapi::DecodeJson(**got, stamped)) {
      return {false, resource, kxerr::Wrap(err, "bootstrap flag check")};
    }
    return {stamped == bootID, resource, {}};
  };
}

}  // namespace orvane::ctlsdk
