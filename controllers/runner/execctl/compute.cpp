// Compute requests and allocations of the local executor: a ready request
// is registered with the planner after its transaction commits, a grant
// becomes an allocation resource, a deleted waiting request is withdrawn
// and a deleted allocation gives its grant back.
#include "controllers/runner/execctl/core.h"
#include "controllers/shared/ctlsdk/compute/planner.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"

namespace orvane::runner::execctl {
namespace {

kxlog::Field ComputeRequestID(qxapi::ResourceID id) { return kxlog::String("computeRequestID", id.String()); }
kxlog::Field ComputeAllocationID(qxapi::ResourceID id) { return kxlog::String("computeAllocationID", id.String()); }
kxlog::Field ComputeRequestSettings(const ctlsdk::compute::Request& r) {
  return kxlog::RawJSON("computeRequestSettings", r.MarshalJSON());
}

}  // namespace

namespace {
kxerr::Error ackUnhandled(qxapi::Qx& qx, const kxctx::Context& ctx, const kxlog::Logger& logger,
                          const qxapi::Notification& n) {
  logger.Error("unhandled resource event", kxlog::String("event", n.ShortString()));
  auto tx = qx.NewTx(ctx, {.name = "AckUnhandledEvent", .writable = true});
  if (!tx) return tx.error();
  return qxapi::AckAndCommit(**tx, &n);
}
}  // namespace

kxerr::Error RunnerCore::ackUnhandledEvent(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                           const qxapi::Notification& n) {
  auto [ackCtx, cancel] = requestCtx(ctx);
  kxerr::Error err = ackUnhandled(*qx_, ackCtx, logger, n);
  cancel();
  return err;
}

kxerr::Error RunnerCore::processComputeRequestReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                    qxapi::ResourceID requestID, const qxapi::Notification* n) {
  bool registered = false;
  std::string queue;
  ctlsdk::compute::Request request;
  ctlsdk::ProcessChangeOptions o;
  o.DesiredType = computeRequestType;
  o.RequireReadyForCalculation = true;
  o.SkipFn = ctlsdk::IsResourceBootstrapped(controller_type_, BootID());
  o.AllowEvents.ResourceReady = true;
  kxerr::Error err = ctlsdk::ProcessChange(
      ctx, *qx_, logger, requestID, n, o,
      [&](const kxctx::Context&, const kxlog::Logger& log, qxapi::Tx& tx, const qxapi::StructuralResource& r,
          const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
        registered = false;
        auto got = kinds::GetComputeRequestV1(tx, runner_type, r.ID(), r);
        if (!got) {
          log.Error("failed to read compute request settings", kxlog::Err(got.error()));
          return {{}, got.error()};
        }
        const kinds::ComputeRequestV1& req = got->record;
        queue = req.quota.QueueName();
        const std::string& user = req.quota.UserName();
        // The planner has no queue to put such a request in; refusing it
        // here keeps a client's queue name from reaching the planner.
        if (kxerr::Error e = checkQueueUsable(queue)) {
          log.Error("computation resources request cannot be met", kxlog::Err(e));
          return {{}, e};
        }
        const kinds::ComputeLimitsInfo defaults = defaultLimits(queue, user);
        request.User = user;
        request.CPU = req.quota.CPU() != 0 ? req.quota.CPU() : defaults.CPU;
        request.RAM = req.quota.Memory() != 0 ? req.quota.Memory() : defaults.RAM.Int64();
        if (kxerr::Error e = limits_->Validate(queue, user, request)) {
          log.Error("computation resources request cannot be met", kxlog::Err(e));
          return {{}, qxapi::NewPermanentError(kxerr::Wrap(e, "computation resources request cannot be met"))};
        }
        registered = true;
        return {{}, {}};
      });
  if (err || !registered) return err;
  logger.Info("compute request was registered", ComputeRequestSettings(request));
  ctlsdk::compute::Callbacks cb;
  cb.OnAllocate = onQuotaAllocated(logger);
  limits_->Request(queue, requestID, request, std::move(cb));
  return {};
}

std::function<void(const std::shared_ptr<ctlsdk::compute::Quota>&)> RunnerCore::onQuotaAllocated(
    const kxlog::Logger& logger) {
  return [this, logger](const std::shared_ptr<ctlsdk::compute::Quota>& quota) {
    qxapi::ResourceID allocationID;
    bool created = false;
    kxerr::Error err = tryAction(Ctx(), [&](const kxctx::Context& actx, int attempt) -> kxerr::Error {
      auto [rctx, cancel] = requestCtx(actx);
      const kxlog::Logger log = logger.With(qxapi::logfield::Attempt(attempt));
      kxerr::Error e = ctlsdk::ProcessChange(
          rctx, *qx_, log, quota->RequestID(), nullptr, {},
          [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx, const qxapi::StructuralResource& r,
              const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
            created = false;
            kinds::ComputeLimitsInfo granted;
            granted.Queue = quota->QueueName();
            granted.User = quota->Limits().User;
            granted.CPU = quota->Limits().CPU;
            granted.RAM = kxjson::SizeUnit(quota->Limits().RAM);
            auto alloc = kinds::CreateComputeAllocationV1(tx, runner_type, granted);
            if (!alloc) return {{}, alloc.error()};
            tx.SetFieldToResource(r.ID().FieldID("allocation"), alloc->id);
            allocationID = alloc->id;
            created = true;
            return {{}, {}};
          });
      cancel();
      return e;
    });
    if (!err && created) {
      quota->Allocated(allocationID);
      logger.Info("compute request was allocated", ComputeRequestID(quota->RequestID()),
                  ComputeAllocationID(allocationID), ComputeRequestSettings(quota->Limits()));
      return;
    }
    if (kxerr::Is(err, kxctx::Canceled)) {
      logger.Info("compute request allocation was cancelled", kxlog::Err(err));
      return;
    }
    if (err) {
      logger.Error("failed to process compute request allocation: cannot create allocation resource",
                   kxlog::Err(err));
    }
  };
}

kxerr::Error RunnerCore::processComputeRequestDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                      qxapi::ResourceID requestID, const qxapi::Notification& n) {
  logger.Info("compute resources request deleted");
  auto [rctx, cancel] = requestCtx(ctx);
  kxerr::Error err = ctlsdk::ProcessDeleted(
      rctx, *qx_, logger, n, {},
      [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx, const qxapi::ResourceInfo& info,
          const qxapi::Notification&) -> ctlsdk::ProcessChangeResult {
        if (!info.IsFinal) return {{}, {}};
        auto got = kinds::GetComputeRequestV1(tx, runner_type, requestID, std::nullopt);
        if (!got) return {{}, got.error()};
        const kinds::ComputeRequestV1& req = got->record;
        // A queue the planner cannot resolve never held the request.
        if (!checkQueueUsable(req.quota.QueueName())) {
          limits_->Cancel(req.quota.QueueName(), req.quota.UserName(), requestID);
        }
        return {{}, {}};
      });
  cancel();
  return err;
}

kxerr::Error RunnerCore::processComputeAllocationDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                         qxapi::ResourceID allocationID,
                                                         const qxapi::Notification& n) {
  logger.Info("compute allocation freed");
  auto [rctx, cancel] = requestCtx(ctx);
  kxerr::Error err = ctlsdk::ProcessDeleted(
      rctx, *qx_, logger, n, {},
      [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx, const qxapi::ResourceInfo&,
          const qxapi::Notification&) -> ctlsdk::ProcessChangeResult {
        auto got = kinds::GetComputeAllocationV1(tx, runner_type, allocationID, std::nullopt);
        if (!got) return {{}, got.error()};
        const kinds::ComputeAllocationV1& alloc = got->record;
        const std::string queue = alloc.QueueName();
        if (checkQueueUsable(queue)) return {{}, {}};
        if (auto quota = limits_->GetAllocation(queue, alloc.UserName(), allocationID))
          limits_->Free(quota);
        return {{}, {}};
      });
  cancel();
  return err;
}

}  // namespace orvane::runner::execctl
