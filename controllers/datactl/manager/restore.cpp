// The manager's restore pass: the work that notifications asked for before a
// restart and that is still pending is done again once, before the
// notification loop starts.
#include "controllers/datactl/manager/controller_impl.h"
#include "controllers/shared/ctlsdk/tasks/tasks.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::datactl::manager {
namespace {

// Ready, without errors, and with an output still waiting for its value.
bool convertPending(const qxapi::ResourceInfo& r) {
  if (!r.ResourceReady) return false;
  if (r.AsStruct().HasErrors()) return false;
  // A request with no output left to set is finished, so the restore pass leaves it alone; one
  // with a single unset output among several still counts as pending.
  return !r.AreAllOutputsSet();
}

kxlog::Logger stepLogger(const kxlog::Logger& base, std::string_view name, qxapi::ResourceID id,
                         const qxapi::ResourceInfo& r) {
  return base.Named(std::string(name))
      .With(kxlog::String("resource_id", id.String()), kxlog::String("resource_type", r.Type.String()));
}

}  // namespace

// The result pairs resource types with the step that restores them. The bootstrap id given here is
// ignored, since each step receives one when it is called.
ctlsdk::RestoreControllerStateConfig Controller::RestoreConfig(ctlsdk::BootstrapID) {
  ctlsdk::RestoreControllerStateConfig c;
  c.ControllerType = Type();
  // Each resource gets one attempt: a failure fails the start rather than
  // leaving a half-restored graph behind.
  auto step = [this](auto fn) {
    // This adapts a member function to the callback's signature and drops the client argument,
    // because the steps use qx_. It captures the controller by pointer, so the controller must
    // outlive the returned configuration.
    return [this, fn](const kxctx::Context& ctx, qxapi::Qx&, ctlsdk::BootstrapID bootID, qxapi::Tx& bootTx,
                      qxapi::ResourceID id, const qxapi::ResourceInfo& r) {
      return (this->*fn)(ctx, bootID, bootTx, id, r);
    };
  };
  c.Restore.push_back({{"StorageBlobConvert", "1"}, step(&Controller::bootstrapConvert)});
  c.Restore.push_back({{"StreamManager", "2"}, step(&Controller::bootstrapStreamManager)});
  c.Restore.push_back({{"Blob", "1"}, step(&Controller::bootstrapLostBlob)});
  return c;
}

// Reads the request through bootTx but writes through transactions of its own on qx_. A request
// that is not pending counts as success.
kxerr::Error Controller::bootstrapConvert(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID, qxapi::Tx& bootTx,
                                          qxapi::ResourceID id, const qxapi::ResourceInfo& r) {
  const kxlog::Logger log = stepLogger(logger_, "storageBlobConvertBootstrap", id, r);
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "failed to handle StorageBlobConvert for resource {}", kxfmt::Quote(id.String()));
  };
  if (!convertPending(r)) {
    log.Debug("resource bootstrap was skipped");
    return {};
  }
  const qxapi::StructuralResource state = r.AsStruct();
  auto req = kinds::GetStorageBlobConvertV1(bootTx, id, state);
  if (!req) {
    const kxerr::Error& err = req.error();
    log.Error("failed to read and parse StorageBlobConvert resource state", kxlog::Err(err));
    // A permanent read failure would come back on each attempt, so it is recorded on the resource
    // itself below. Any other failure is returned and fails the start.
    if (!kxerr::Is(err, qxapi::ErrPermanent)) return wrap(err);
    // Both Retry and Timeouts are dereferenced here and again below, so the common configuration
    // must have them set.
    const auto& retry = *cfg_.common.Retry;
    ctlsdk::tasks::SetResourceErrorSettings s;
    s.Limit = retry.Limit;
    s.Delay = retry.Delay;
    s.Jitter = retry.Jitter;
    s.Logger = log;
    s.RequestTimeout = cfg_.common.Timeouts->Request;
    auto task = ctlsdk::tasks::SetResourceError(qx_, id, err, s);
    task->Start();
    // From here the outcome is that of recording the error: the parse error itself is logged and
    // put on the resource, not returned.
    return wrap(task->Wait(ctx));
  }
  const auto& retry = *cfg_.common.Retry;
  qxapi::TryTxOpts opts;
  opts.Retry = {retry.Limit, retry.Delay, retry.Jitter};
  opts.AttemptTimeout = cfg_.common.Timeouts->Request;
  // The body can run once per attempt, so it changes nothing outside tx; the state and the parsed
  // record were read before and are reused.
  kxerr::Error err = qxapi::TryTx(ctx, *qx_, opts, "Bootstrap.ConvertStorageBlob", [&](qxapi::Tx& tx, uint64_t, int) {
    if (!convertPending(r)) {
      log.Debug("resource bootstrap was skipped");
      return kxerr::Error();
    }
    // The mark and the conversion share one transaction, so neither is committed without the
    // other. Both calls are made before their errors are joined, and an error from either one
    // fails the attempt.
    kxerr::Error mark = ctlsdk::SetBootstrapMark(tx, id, Type(), bootID);
    kxerr::Error conv = router_.ConvertStorageBlob(tx, state, req->record.Incarnation);
    return kxerr::Join(mark, conv);
  });
  if (err) return wrap(err);
  log.Debug("storage blob conversion done in bootstrap");
  return {};
}

// Hands the resource to the stream options and function that the controller supplies, under a
// request context of its own rather than in the bootstrap transaction.
kxerr::Error Controller::bootstrapStreamManager(const kxctx::Context& ctx, ctlsdk::BootstrapID, qxapi::Tx&,
                                                qxapi::ResourceID id, const qxapi::ResourceInfo& r) {
  const kxlog::Logger log = stepLogger(logger_, "streamManagerBootstrap", id, r);
  // A manager listed without its "downloadable" field has nothing to switch
  // to yet; its notification comes when it gets one.
  auto it = r.Inputs.find("downloadable");
  if (it == r.Inputs.end() || !it->second->IsSet()) return {};
  auto [rctx, cancel] = requestCtx(ctx);
  kxerr::Error err = ctlsdk::ProcessChange(rctx, *qx_, log, id, nullptr, streamOptions(), streamFn());
  // The context is released before the error is looked at, so success and failure both pass
  // through here.
  cancel();
  return kxerr::Wrapf(err, "failed to handle StreamManager for resource {}", kxfmt::Quote(id.String()));
}

// There is no pending check here: each Blob passed to this step is taken as lost and goes to
// recoverLostBlob.
kxerr::Error Controller::bootstrapLostBlob(const kxctx::Context& ctx, ctlsdk::BootstrapID, qxapi::Tx&,
                                           qxapi::ResourceID id, const qxapi::ResourceInfo&) {
  const kxlog::Logger log = logger_.With(kxlog::String("resource_id", id.String()));
  log.Warn("blob data was lost in attached storage");
  auto [rctx, cancel] = requestCtx(ctx);
  kxerr::Error err = ctlsdk::ProcessChange(rctx, *qx_, log, id, nullptr, lostBlobOptions(),
                                           [this](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx,
                                                  const qxapi::StructuralResource& res, const qxapi::Notification*) {
                                             // The recovery works in the transaction ProcessChange
                                             // supplies, and its error becomes the result's error;
                                             // the other part of the result stays empty.
                                             return ctlsdk::ProcessChangeResult{{}, recoverLostBlob(tx, res)};
                                           });
  cancel();
  return err;
}

}  // namespace orvane::datactl::manager
