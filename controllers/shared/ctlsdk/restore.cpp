/*
 * Walks the resources of the configured types at controller start, runs a callback on them and
 * records in their metadata which start handled them. RestoreControllerStateSimple turns each step
 * into a pass; ProcessResourcesSimple lists one type, restores its resources one by one and
 * gathers the processed ids into batches of stamps. Callbacks and batches both go through
 * withAttempts, which decides from the class of an error whether to repeat. SetBootstrapMark
 * writes the stamp that IsResourceBootstrapped later compares, and both build its key with
 * BootstrapMarkKey.
 */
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

// One step of a restore pass, attempted until it succeeds: a resource's
// check and callback, or a batch of stamps. Its result is this attempt's
// error.
using attemptFn = std::function<kxerr::Error(const kxlog::Logger& log)>;

// Repeats attempt after a commit conflict (with a back-off of its own, so
// that one resource's conflicts do not slow down the next) and after another
// retryable error, at most MaxRetriesForResource + 1 times. id names the
// resource in the records and errors (for a batch, its first resource). nil
// also when ctx was cancelled; the caller tests ctx.
kxerr::Error withAttempts(const kxctx::Context& ctx, const kxlog::Logger& logger,
                          const ProcessResourcesConfig& cfg, qxapi::ResourceID id,
                          const attemptFn& attempt) {
  auto conflicts = qxapi::ConflictBackoff();
  kxerr::Error last;
  for (int n = 1;; ++n) {
    const kxlog::Logger log =
        logger.With(kxlog::String("resource_id", id.String()), qxapi::logfield::Attempt(n));
    // The results of the waits below are not used; a cancellation during one is noticed here,
    // before another attempt starts.
    if (ctx.Done()) {
      log.Warn("restore context canceled");
      return {};
    }
    // n is the attempt about to start. With MaxRetriesForResource at 3, attempts 1 to 4 run and
    // the round with n = 5 stops here, so the text names 5 while last holds the error of attempt
    // 4.
    if (n > cfg.MaxRetriesForResource + 1) {
      log.Error("max attempts for resource restore reached", kxlog::Err(last));
      return kxerr::Newf("max attempts for resource {} ({}) restore reached: '{}', last error: {}",
                         kxfmt::Quote(id.String()), cfg.Type.String(), n, last);
    }
    kxerr::Error err = attempt(log);
    if (!err) return {};
    if (kxerr::Is(err, kxctx::Canceled)) {
      log.Info("resource state restoration was cancelled");
      return {};
    }
    last = err;
    // Tested ahead of the general retryable class, so an error that belongs to both waits by the
    // conflict back-off and not by RetryDelay.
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

// Restores one resource; *processed tells whether its callback ran
// successfully (and so whether it is to be stamped).
kxerr::Error restoreResource(const kxctx::Context& ctx, const kxlog::Logger& logger,
                             qxapi::Qx& client, BootstrapID bootID, qxapi::Tx& bootTx,
                             const ProcessResourcesConfig& cfg, qxapi::ResourceID id,
                             const qxapi::ResourceInfo& listed, bool* processed) {
  *processed = false;
  return withAttempts(ctx, logger, cfg, id, [&](const kxlog::Logger& log) -> kxerr::Error {
    kxerr::Error err;
    if (cfg.NeedsProcessing) {
      auto check = CheckNeedsHanding(bootTx, id, *cfg.NeedsProcessing);
      if (!check) return check.error();
      // Success with *processed still false: the caller goes on to the next resource and leaves
      // this one unstamped.
      if (!check->needs_processing || !check->resource) {
        log.Debug("resource state restoration was skipped (not needs processing)");
        return {};
      }
      err = cfg.Process(ctx, client, bootID, bootTx, id, check->resource->Info());
    } else {
      err = cfg.Process(ctx, client, bootID, bootTx, id, listed);
    }
    *processed = !err;
    return err;
  });
}

// Stamps ids in one write transaction, retried as a whole.
kxerr::Error stampBatch(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::Qx& client,
                        BootstrapID bootID, const ProcessResourcesConfig& cfg,
                        const std::vector<qxapi::ResourceID>& ids) {
  // front() below needs at least one id. The final call of a pass may bring an empty batch, which
  // then opens no write transaction.
  if (ids.empty()) return {};
  int attempt = 0;
  return withAttempts(ctx, logger, cfg, ids.front(), [&](const kxlog::Logger&) {
    // attempt counts from 0 and lives outside the lambda, so each repeat of the batch passes
    // TxAction the next number.
    auto number = client.TxAction(ctx, attempt++, {.name = "MarkResourceBootstrapped", .writable = true},
                                  [&](qxapi::Tx& tx, int) -> kxerr::Error {
                                    for (const auto& id : ids) {
                                      if (auto err = SetBootstrapMark(tx, id, cfg.ControllerType,
                                                                      bootID))
                                        return err;
                                    }
                                    return {};
                                  });
    return number ? kxerr::Error() : number.error();
  });
}

}  // namespace

kxerr::Error RestoreControllerStateSimple(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                          qxapi::Qx& client, BootstrapID bootID, qxapi::Tx& bootTx,
                                          const RestoreControllerStateConfig& cfg) {
  for (const auto& step : cfg.Restore) {
    // Filled by position: the order must follow the declaration of ProcessResourcesConfig, so a
    // field added or moved there has to be matched here.
    ProcessResourcesConfig pass{
        cfg.ControllerType,   step.Type,      step.Process,    step.MarkBootstrapped,
        step.NeedsProcessing, cfg.RetryDelay, cfg.RetryJitter, cfg.MaxRetriesForResource};
    if (auto err = ProcessResourcesSimple(ctx, logger, client, bootID, bootTx, pass)) return err;
    if (step.OnFinish) {
      if (auto err = step.OnFinish(ctx, bootTx, bootID)) {
        return kxerr::Wrapf(err, "failed to finish {} resources processing",
                            kxfmt::Quote(step.Type.String()));
      }
    }
  }
  return {};
}

kxerr::Error ProcessResourcesSimple(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                    qxapi::Qx& client, BootstrapID bootID, qxapi::Tx& bootTx,
                                    const ProcessResourcesConfig& cfg) {
  if (cfg.Type.Name.empty() && cfg.Type.Version.empty()) {
    return kxerr::New("resource type is required in restore configuration");
  }
  if (!cfg.Process)
    return kxerr::New("resource process callback is required in restore configuration");
  // The type is the last part of the stamp's key; without it the key would end in a bare slash.
  if (cfg.MarkBootstrapped && cfg.ControllerType.empty()) {
    return kxerr::New("controller type is required to mark restored resources");
  }
  const kxlog::Logger log = logger.With(kxlog::String("resource_type", cfg.Type.String()));

  // The listing is read to its end before the first callback, because checks and callbacks use
  // bootTx too and it serves one call at a time. Since the map is keyed by id, a resource listed
  // twice is restored once, with the later copy of its info. The walk below follows no particular
  // order.
  std::unordered_map<qxapi::ResourceID, qxapi::ResourceInfo> resources;
  kxerr::Error listErr;
  bootTx.ListResourcesByType(
      cfg.Type, {.Limit = 0, .After = {}, .LoadFields = true, .ResolveDuplicates = false})(
      [&](kx::Result<qxapi::ResourceInfo> r) {
        if (!r) {
          listErr = r.error();
          return false;
        }
        resources.insert_or_assign(r->ID, std::move(*r));
        return true;
      });
  if (listErr) {
    return kxerr::Wrapf(listErr, "failed to restore state from {} resources",
                        kxfmt::Quote(cfg.Type.String()));
  }
  log.Info("restoring state from resources", kxlog::Uint64("bootstrapID", bootID),
           kxlog::Int("resourceCount", static_cast<int64_t>(resources.size())));
  std::vector<qxapi::ResourceID> unstamped;
  for (const auto& [id, info] : resources) {
    bool processed = false;
    if (auto err = restoreResource(ctx, log, client, bootID, bootTx, cfg, id, info, &processed))
      return err;
    // A nil error may also mean cancellation, so ctx is tested before anything is stamped. Ids
    // gathered but not yet written stay unstamped.
    if (ctx.Done()) return {};
    if (!cfg.MarkBootstrapped || !processed) continue;
    unstamped.push_back(id);
    // 250 processed resources give two full batches of 100 here and one of 50 after the loop.
    if (unstamped.size() < kBootstrapMarkBatch) continue;
    if (auto err = stampBatch(ctx, log, client, bootID, cfg, unstamped)) return err;
    if (ctx.Done()) return {};
    unstamped.clear();
  }
  // Writes the rest. The list is empty when the count was a multiple of the batch size, when
  // nothing was processed or when stamping is off.
  return stampBatch(ctx, log, client, bootID, cfg, unstamped);
}

std::string BootstrapMarkKey(std::string_view controllerType) {
  // For the type "storage" this gives "ctl/ctlsdk/bootstrapDone/storage".
  return std::string(kBootstrapDoneKey) + "/" + std::string(controllerType);
}

kxerr::Error SetBootstrapMark(qxapi::IResourceMetadata& tx, qxapi::ResourceID rID,
                              std::string_view controllerType, BootstrapID bootID) {
  std::string value;
  if (auto err = qxapi::EncodeJsonValue(value, bootID)) {
    // Marked permanent, since the same number would fail to encode in the same way on a repeat.
    return qxapi::NewPermanentError(kxerr::Wrap(err, "failed to mark resource as bootstrapped"));
  }
  tx.ResourceKeyValueSet(rID, BootstrapMarkKey(controllerType), value);
  return {};
}

kinds::StateCheckFunc IsResourceBootstrapped(std::string controllerType, BootstrapID bootID) {
  // Key and identifier are captured by value, because the returned function outlives this call.
  return [key = BootstrapMarkKey(controllerType), bootID](
             kinds::StateCheckTx& tx, qxapi::ResourceID id,
             const std::optional<qxapi::StructuralResource>& resource) -> kinds::StateCheckResult {
    // The type's own stamp wins even when it names another start: with 1 under the type's key and
    // 3 under the bare prefix, a check for 3 yields false. The bare prefix is read only when this
    // lookup succeeds and finds nothing.
    auto got = tx.ResourceKeyValueGetIfExists(id, key);
    // A database written before stamps were kept per type: its one stamp
    // stands for every type's.
    if (got && !*got) got = tx.ResourceKeyValueGetIfExists(id, std::string(kBootstrapDoneKey));
    if (!got) return {false, resource, kxerr::Wrap(got.error(), "bootstrap flag check")};
    // A missing stamp is an answer and not an error: the resource counts as not restored by this
    // start.
    if (!*got) return {false, resource, {}};
    BootstrapID stamped = 0;
    if (auto err = qxapi::DecodeJson(**got, stamped)) {
      return {false, resource, kxerr::Wrap(err, "bootstrap flag check")};
    }
    return {stamped == bootID, resource, {}};
  };
}

}  // namespace orvane::ctlsdk
