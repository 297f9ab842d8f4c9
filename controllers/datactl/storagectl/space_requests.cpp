// Storage space requests of the storage that makes working directories: each
// request is filed with the storage's quota manager, a grant becomes an
// allocation resource, a request deleted before its grant is withdrawn and a
// deleted allocation gives its budget back. Every call into the manager runs
// on the notification thread; the manager's own checks are fatal, so
// client-shaped queue names and amounts are checked first.
#include <fmt/format.h>

#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/shared/ctlsdk/compute/planner.h"
#include "controllers/shared/ctlsdk/process.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "qxapi/kinds/compute.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::datactl::storagectl {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;

// Marks an error that a repeat of the same request cannot cure, such as an unusable queue or
// amounts over the limits. Errors passed on unmarked, such as a failed read, may go away on a
// later try.
kxerr::Error permanent(kxerr::Error err) { return kxerr::Mixin(std::move(err), qxapi::ErrPermanent); }

}  // namespace

// Gives the cores and memory for amounts a request leaves at zero, cut down to what the queue has.
// For "heavy" with 8 cores and a soft limit of 64 GiB the row says 16 cores and 32 GiB, and the
// result is 8 cores and 32 GiB.
std::pair<int64_t, int64_t> storageSpaceDefaults(const std::string& queue, int64_t cores, int64_t softLimit) {
  struct Row {
    std::string_view name;
    int64_t cores, memory;
  };
  static constexpr Row kRows[] = {{"heavy", 16, 32 * kGiB},
                                  {"medium", 2, kGiB},
                                  {"light", 1, 512 * kMiB},
                                  {"ui-tasks", 1, 100 * kMiB}};
  for (const auto& r : kRows) {
    if (r.name == queue) return {std::min(cores, r.cores), std::min(softLimit, r.memory)};
  }
  // A queue without a row gets one core whatever the cores argument says; only the memory is
  // capped by the queue here.
  return {1, std::min(softLimit, kGiB)};
}

// Must come before a queue name is handed to limits_. The request path turns the error into a
// permanent one, while the two deletion paths log a warning and report success.
kxerr::Error Controller::checkQueue(const std::string& queue) const {
  if (queueUsable(queue)) return {};
  return kxerr::Newf("queue {} is not configured and default queue is not configured", kxfmt::Quote(queue));
}

kxerr::Error Controller::ackUnhandledSpaceRequest(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                  const qxapi::Notification& n) {
  logger.Error("unhandled resource event", kxlog::String("event", n.String()));
  // The timeout bounds the acknowledgement alone. cancel has to follow the call on every path, so
  // an early return must not be put between them.
  auto [actx, cancel] = kxctx::WithTimeout(ctx, cfg_.common.Timeouts->Request);
  kxerr::Error err = qx_->AckNotification(actx, n, "AckUnhandledEvent");
  cancel();
  return err;
}

kxerr::Error Controller::processStorageSpaceRequestReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                         const qxapi::Notification& n) {
  ctlsdk::ProcessChangeOptions opts;
  opts.DesiredType = types_.ssRequestRType;
  opts.AllowEvents.ResourceReady = true;
  opts.SkipFn = ctlsdk::IsResourceBootstrapped(Type(), BootID());
  return ctlsdk::ProcessChange(ctx, *qx_, logger, n.ResourceID, &n, opts,
                               [&](const kxctx::Context& c, const kxlog::Logger& l, qxapi::Tx& tx,
                                   const qxapi::StructuralResource&,
                                   const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
                                 // The default options leave the acknowledgement and the commit to
                                 // ProcessChange, unlike allocateStorageSpace, which commits by
                                 // itself.
                                 return {{}, handleStorageSpaceRequestReady(c, l, tx, n.ResourceID)};
                               });
}

// Reads the request, settles queue and amounts, and files them with limits_. Nothing is written to
// tx here: the allocation resource is made later, in a transaction of its own, when the manager
// calls OnAllocate.
kxerr::Error Controller::handleStorageSpaceRequestReady(const kxctx::Context&, const kxlog::Logger& logger,
                                                        qxapi::Tx& tx, qxapi::ResourceID id) {
  auto got = kinds::GetStorageSpaceRequestV1(tx, cfg_.service.ID, id, std::nullopt);
  if (!got) return kxerr::Wrap(got.error(), "StorageSpaceRequest.Ready");
  const kinds::StorageSpaceRequestV1& request = got->record;
  if (!limits_) {
    return permanent(kxerr::Newf("storage {} of type {} does not grant storage space: only file-system storages do",
                                 kxfmt::Quote(cfg_.service.ID), kxfmt::Quote(cfg::String(cfg_.service.Type))));
  }
  const kinds::QuotaV1& quota = request.quota;
  // An empty queue name means the storage's default queue. The name chosen here is used for the
  // check, the queue's limits and the filing alike.
  const std::string queue = quota.QueueName().empty() ? cfg_.service.FS.DefaultQueueName : quota.QueueName();
  if (kxerr::Error qerr = checkQueue(queue)) return permanent(qerr);
  const ctlconfig::QueueConfig qc = limits_->GetQueueConfig(queue);
  const auto [cores, memory] = storageSpaceDefaults(queue, qc.Cores, qc.RAMSoftLimit.Int64());
  // Zero stands for "not given" and is filled one amount at a time. A request for 0 cores and 4
  // GiB in "medium", on a queue with 8 cores and a 16 GiB soft limit, is filed as 2 cores and 4
  // GiB.
  ctlsdk::compute::Request amounts{quota.UserName(), quota.CPU() != 0 ? quota.CPU() : cores,
                                   quota.Memory() != 0 ? quota.Memory() : memory};
  if (kxerr::Error verr = limits_->Validate(queue, amounts.User, amounts)) return permanent(verr);
  ctlsdk::compute::Callbacks cb;
  // The callback holds a bare this, so the controller must outlive the requests it has filed. It
  // needs nothing else from this call, because the quota carries the request id.
  cb.OnAllocate = [this](const ctlsdk::compute::QuotaPtr& q) {
    hooks_.allocateStorageSpace(*this, q);
  };
  // The resource id doubles as the manager's request id: the grant finds the resource by it, and a
  // deletion withdraws the request by it.
  limits_->Request(queue, id, amounts, std::move(cb));
  logger.Debug("storage space request was filed", kxlog::String("queue", queue));
  return {};
}

// Turns a grant into an allocation resource bound to the request, then tells the manager its id.
// It runs on the controller's own context, as a grant comes without a notification, and a retry
// after a commit that did get through must find the first allocation instead of making a second.
void Controller::allocateStorageSpace(const ctlsdk::compute::QuotaPtr& quota) {
  const kxlog::Logger log =
      logger_.With(kxlog::String("storageSpaceRequestID", quota->RequestID().String()),
                   kxlog::String("queueName", quota->QueueName()), kxlog::String("userName", quota->Limits().User));
  const auto& retry = *cfg_.common.Retry;
  // ProcessChange and TryAction hand back just an error, so the id and the outcome leave the
  // nested callbacks through these two variables.
  qxapi::ResourceID allocation;
  bool granted = false;
  kxerr::Error err = qxapi::TryAction(
      Ctx(), {.Retry = {retry.Limit, retry.Delay, retry.Jitter}, .ConflictsLimit = 0},
      [&](const kxctx::Context& actx, int attempt) {
        // Cleared on each attempt, so that the flag speaks for the last one.
        granted = false;
        const kxlog::Logger alog = log.With(kxlog::Int("attempt", attempt));
        ctlsdk::ProcessChangeOptions opts;
        opts.DesiredType = types_.ssRequestRType;
        opts.TxName = "StorageSpaceRequest.Allocate";
        // The callback looks at the outputs itself, because a request whose output is already set
        // still has to be booked with the manager.
        opts.DontCheckOutputs = true;
        return ctlsdk::ProcessChange(
            actx, *qx_, alog, quota->RequestID(), nullptr, opts,
            [&](const kxctx::Context&, const kxlog::Logger& l, qxapi::Tx& tx, const qxapi::StructuralResource& r,
                const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
              auto got = kinds::GetStorageSpaceRequestV1(tx, cfg_.service.ID, quota->RequestID(), r);
              if (!got) {
                l.Error("failed to read StorageSpaceRequest resource state", kxlog::Err(got.error()));
                return {{}, got.error()};
              }
              const kinds::StorageSpaceRequestV1& request = got->record;
              ctlsdk::ProcessChangeMod mod;
              // The allocation exists already, for instance from an attempt that committed and
              // then failed. Its id is read back and reported as granted, and nothing new is
              // created.
              if (r.AreAllOutputsAssigned()) {
                auto bound = tx.GetFieldValue(request.AllocationFieldID());
                if (!bound) return {{}, bound.error()};
                allocation = *bound;
                granted = true;
                return {{}, {}};
              }
              auto made = kinds::CreateStorageSpaceAllocationV1(tx, cfg_.service.ID, request.quota.data);
              if (!made) {
                l.Error("failed to create StorageSpaceAllocation resource", kxlog::Err(made.error()));
                return {{}, made.error()};
              }
              // This binding is what AreAllOutputsAssigned sees on a later attempt. It is
              // committed together with the new allocation, so neither exists without the other.
              tx.SetFieldToResource(request.AllocationFieldID(), made->id);
              // The booking must carry the allocation's lasting id, which the
              // commit gives: the deletion of the allocation names it.
              mod.SkipAckAndCommit = true;
              // From here on the returns carry mod, failures included, so that ProcessChange does
              // not try to commit this transaction again.
              if (kxerr::Error commit = tx.Commit()) return {mod, commit};
              auto lasting = tx.ToPersistentID(made->id);
              if (!lasting) return {mod, lasting.error()};
              allocation = *lasting;
              granted = true;
              return {mod, {}};
            });
      });
  // Cancellation ends the work without a booking and is logged as information, not as a failure.
  if (err && kxerr::Is(err, kxctx::Canceled)) {
    log.Info("storage space request processing was cancelled", kxlog::Err(Ctx().Cause()),
             kxlog::Err(err));
    return;
  }
  if (err) {
    log.Error("failed to process storage space request after several attempts",
              kxlog::Int("retryLimit", retry.Limit), kxlog::Err(err));
    return;
  }
  // The absence of an error is not enough: if the callback did not run, granted is still false and
  // allocation is empty, and an empty id must not be booked.
  if (granted) quota->Allocated(allocation);
}

kxerr::Error Controller::processStorageSpaceRequestDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                           const qxapi::Notification& n) {
  return ctlsdk::ProcessDeleted(
      ctx, *qx_, logger, n, {},
      [&](const kxctx::Context&, const kxlog::Logger& l, qxapi::Tx& tx, const qxapi::ResourceInfo&,
          const qxapi::Notification&) -> ctlsdk::ProcessChangeResult {
        // Nothing was filed where no manager hands out space.
        if (!limits_) return {{}, {}};
        // Cancel wants the queue and the user besides the id, and the notification names just the
        // resource, so the deleted request is read once more in this transaction.
        auto got = kinds::GetStorageSpaceRequestV1(tx, cfg_.service.ID, n.ResourceID, std::nullopt);
        if (!got) return {{}, got.error()};
        const kinds::StorageSpaceRequestV1& request = got->record;
        const std::string& queue = request.quota.QueueName();
        if (kxerr::Error qerr = checkQueue(queue)) {
          l.Warn("deleted storage space request names no usable queue", kxlog::Err(qerr));
          return {{}, {}};
        }
        limits_->Cancel(queue, request.quota.UserName(), n.ResourceID);
        return {{}, {}};
      });
}

kxerr::Error Controller::processStorageSpaceAllocationChange(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                             const qxapi::Notification& n) {
  logger.Info("storage space allocation freed");
  auto [rctx, cancel] = kxctx::WithTimeout(ctx, cfg_.common.Timeouts->Request);
  kxerr::Error err;
  // Other events on an allocation change nothing in the budget and are merely acknowledged. This
  // branch returns early and so needs its own cancel.
  if (!n.ResourceDeleted) {
    err = qx_->AckNotification(rctx, n, "AckUnhandledEvent");
    cancel();
    return err;
  }
  ctlsdk::ProcessDeletedOptions opts;
  opts.DesiredType = types_.ssAllocationRType;
  opts.TxName = "StorageSpaceAllocation.Del";
  err = ctlsdk::ProcessDeleted(
      rctx, *qx_, logger, n, opts,
      [&](const kxctx::Context&, const kxlog::Logger& l, qxapi::Tx& tx, const qxapi::ResourceInfo&,
          const qxapi::Notification&) -> ctlsdk::ProcessChangeResult {
        if (!limits_) return {{}, {}};
        auto got = kinds::GetStorageSpaceAllocationV1(tx, cfg_.service.ID, n.ResourceID, std::nullopt);
        if (!got) return {{}, kxerr::Wrap(got.error(), "StorageSpaceAllocation delete")};
        const kinds::StorageSpaceAllocationV1& alloc = got->record;
        const std::string queue = alloc.QueueName();
        if (kxerr::Error qerr = checkQueue(queue)) {
          l.Warn("deleted storage space allocation names no usable queue", kxlog::Err(qerr));
          return {{}, {}};
        }
        // The lookup uses the allocation's lasting id, the one allocateStorageSpace booked through
        // Allocated. When the manager knows no such allocation there is no budget to give back,
        // and the deletion still counts as handled.
        if (auto q = limits_->GetAllocation(queue, alloc.UserName(), n.ResourceID)) limits_->Free(q);
        return {{}, {}};
      });
  cancel();
  return err;
}

}  // namespace orvane::datactl::storagectl
