#include "qxapi/qxapi/notify_loop.h"

#include <chrono>
#include <limits>
#include <memory>
#include <unordered_set>
#include <vector>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "util/kxctx/bind.h"
#include "util/kxgrpc/status.h"
#include "util/kxtime/kxtime.h"
#include "util/tracing/tracing.h"

namespace orvane::qxapi {

namespace detail {

void loadDefaults(NotificationsLoopConfig& cfg) {
  if (cfg.BatchSize == 0) cfg.BatchSize = 1;
  if (cfg.ConflictsLimit == 0) cfg.ConflictsLimit = 1000;
  if (cfg.MaxRetriesPerNotification == 0) cfg.MaxRetriesPerNotification = 10;
  if (!cfg.FailResourceOnLimit) cfg.FailResourceOnLimit = true;
}

namespace {

constexpr uint64_t kNoEvent = std::numeric_limits<uint64_t>::max();

// The read that tells whether a failed notification is still queued: that
// many from the front of the queue, waiting at most that long, as a read of
// an empty queue waits until something comes.
constexpr int kQueuedProbeBatch = 1024;
constexpr auto kQueuedProbeWait = std::chrono::seconds(2);

// The text of the last error in the loop's own errors; a success leaves no
// cause to show.
std::string lastErrorText(const kxerr::Error& err) { return err ? std::string(err.Text()) : "none"; }

// The loop's error with the last error as its cause when there is one.
kxerr::Error withLastError(std::string head, const kxerr::Error& last) {
  if (!last) return kxerr::New(head + lastErrorText(last));
  return kxerr::Wrap(last, head.substr(0, head.size() - 2));
}

bool isCancellation(const kxerr::Error& err) { return kxgrpc::IsCanceled(err); }

// One running loop; lives in the thread that runs it.
class NotificationsLoop {
 public:
  NotificationsLoop(Qx& qx, kxctx::Context ctx, NotificationsLoopConfig cfg, failResourceActionFn failAction)
      : qx_(qx), ctx_(std::move(ctx)), cfg_(std::move(cfg)), fail_action_(std::move(failAction)) {}

  kxerr::Error Run() {
    cfg_.Logger.Info("start listening for notifications");
    kxerr::Error result = loop();
    cfg_.Logger.Info("stopped listening for notifications", result ? kxlog::Err(result) : kxlog::Skip());
    return result;
  }

 private:

  kxerr::Error loop() {
    loadDefaults(cfg_);
    const int64_t maxRetries = cfg_.MaxRetriesPerNotification;
    backoff_ = ConflictBackoff();
    for (;;) {
      if (ctx_.Done() && kxerr::Is(ctx_.Err(), kxctx::Canceled)) {
        cfg_.Logger.Warn("loop context canceled");
        return {};
      }
      if (reads_ - conflicts_ > maxRetries) {
        if (*cfg_.FailResourceOnLimit && last_notification_) {
          kxerr::Error err = failResource(*last_notification_, reads_ + 1, conflicts_, last_err_);
          if (!err) {
            forgetGivenUp();
            continue;
          }
          // The owner stopping the loop while the give-up commit was under
          // way is its stop, not a failure: that commit may well have landed.
          if (ctx_.Done() && kxerr::Is(ctx_.Err(), kxctx::Canceled)) {
            cfg_.Logger.Warn("loop context canceled");
            return {};
          }
          cfg_.Logger.Error(
              "failed to automatically set resource error message because of max attempts in notification processing",
              kxlog::Err(err));
        }
        return withLastError(fmt::format("max attempts for notification '0x{:X}:0x{:X}' reached: '{}' (conflicts '{}'), "
                                         "last error: ",
                                         cfg_.SubscriptionID, last_event_id_, reads_ - conflicts_ + 1, conflicts_),
                             last_err_);
      }
      if (conflicts_ >= cfg_.ConflictsLimit) {
        return withLastError(
            fmt::format("conflict safety limit for notification '0x{:X}:0x{:X}' reached: '{}' (attempts '{}'), "
                        "last error: ",
                        cfg_.SubscriptionID, last_event_id_, conflicts_, reads_ - conflicts_ + 1),
            last_err_);
      }
      ++reads_;
      kxlog::Logger readLogger =
          cfg_.Logger.With(kxlog::Int("attempt", reads_ - conflicts_), kxlog::Int("conflicts", conflicts_));

      auto batch = getNotifications(readLogger);
      if (!batch) {
        kxerr::Error err = batch.error();
        last_err_ = err;
        if (isCancellation(err)) {
          if (ctx_.Done()) {
            readLogger.Debug("loop context cancelled");
            return {};
          }
          // The server or a proxy cancelled the read while the loop is
          // meant to run: the controller would be gone unreported. The
          // error must not read as the caller's own stop, yet it keeps the
          // status: a stopping core cancels its calls, and that code is how
          // the caller tells that its core went away.
          readLogger.Error("failed to read notification from platform", kxlog::Err(err));
          const kxgrpc::StatusError* st = kxgrpc::StatusOf(err);
          return kxerr::WithMessage(
              kxgrpc::Status(grpc::StatusCode::CANCELLED, st ? st->Message() : std::string(err.Text())),
              "notifications read cancelled while the loop runs: " + std::string(err.Text()));
        }
        if (kxerr::Is(err, ErrRetryable)) {
          readLogger.Debug("failed to read notification from platform", kxlog::Err(err),
                           kxlog::Int("attempt", reads_ - conflicts_),
                           logfield::NotificationID(cfg_.SubscriptionID, last_event_id_));
          pause(kxtime::Jitter(cfg_.RetryDelay, cfg_.RetryJitter));
          continue;
        }
        if (kxerr::Is(err, ErrSubcriptionDoesNotExist)) {
          readLogger.Info("subscription was deleted", kxlog::Err(err));
        } else {
          readLogger.Error("failed to read notification from platform", kxlog::Err(err));
        }
        return err;
      }
      last_err_ = {};
      if (auto err = processBatch(*batch, readLogger)) return err;
    }
  }

  // Handles a batch in order; an error ends the loop.
  kxerr::Error processBatch(const std::vector<Notification>& batch, const kxlog::Logger& readLogger) {
    std::unordered_set<ResourceID> skipped;
    for (const Notification& n : batch) {
      if (skipped.contains(n.ResourceID)) continue;
      if (n.EventID != last_event_id_) {
        last_notification_ = n;
        event_changed_ = true;
      }
      last_event_id_ = n.EventID;
      kxlog::Logger nLogger = readLogger.With(logfield::NotificationID(cfg_.SubscriptionID, n.EventID));
      kxerr::Error err = processNotification(n);
      last_err_ = err;
      if (!err) {
        if (event_changed_) {
          backoff_->Reset();
          reads_ = 0;
          conflicts_ = 0;
        }
        event_changed_ = false;
        continue;
      }
      if (kxerr::Is(err, ErrCommitConflict)) {
        pause(backoff_->Delay());
        ++conflicts_;
      } else if (kxerr::Is(err, ErrRetryable)) {
        nLogger.Debug("failed to process notification", kxlog::Err(err));
        pause(kxtime::Jitter(cfg_.RetryDelay, cfg_.RetryJitter));
      } else if (stoppedByOwner(err)) {
        // The handler was cut short by the loop's own stop: nothing failed,
        // and the notification stays queued for the next start.
        nLogger.Debug("failed to process notification", kxlog::Err(err));
        return {};
      } else if (acknowledgedMeanwhile(n)) {
        // Another handling acknowledged it first (an attempt whose commit
        // went through after its caller had given up on the answer, read
        // again before that commit ended): its work is done, and this
        // handling failed only on the second acknowledgement.
        nLogger.Info("notification was acknowledged by another handling", kxlog::Err(err));
        continue;
      } else if (overOneTransactionsLimit(err) && *cfg_.FailResourceOnLimit) {
        // The handling stages more than the core takes in one transaction,
        // and every try would stage as much: the resource gets the refusal
        // as its error, and the loop goes on with the other resources.
        // Ending it would stop the controller over what a client put in one
        // request.
        nLogger.Warn("failed to process notification", kxlog::Err(err));
        if (kxerr::Error ferr = giveUp(n, err)) {
          nLogger.Error("failed to set the resource's error after its handling was refused", kxlog::Err(ferr));
          return err;
        }
        forgetGivenUp();
        continue;
      } else if (timedOut(err)) {
        // The handling outran its own time limit (a loaded machine, or a
        // resource whose data takes long to work through) and its commit,
        // if it was sent, has not landed: the notification is still queued
        // and goes round again like a retryable failure, until the limit of
        // tries gives it up on its resource. Ending the loop would stop the
        // controller over what a client put in one resource.
        if (repeatedTimeout(n)) {
          nLogger.Debug("failed to process notification again", kxlog::Err(err));
        } else {
          nLogger.Warn("failed to process notification", kxlog::Err(err));
        }
        pause(kxtime::Jitter(cfg_.RetryDelay, cfg_.RetryJitter));
      } else {
        nLogger.Error("failed to process notification", kxlog::Err(err));
        return err;
      }
      if (cfg_.OrderingMode == OrderingModeStrict) return {};
      if (cfg_.OrderingMode == OrderingModeResource) skipped.insert(n.ResourceID);
    }
    return {};
  }

  // Whether n is no longer queued. A read that fails, or fills its batch
  // without n, cannot tell: the failure stands. An empty queue holds the
  // read until its deadline; a read that slow on a queue that still holds n
  // only passes n over, and n comes back with a later read.
  bool acknowledgedMeanwhile(const Notification& n) {
    auto [probe, cancel] = kxctx::WithTimeout(ctx_, kQueuedProbeWait);
    auto queued = qx_.NotificationsGet(probe, cfg_.SubscriptionID, kQueuedProbeBatch);
    cancel();
    if (ctx_.Done()) return false;
    if (!queued) {
      return kxerr::Is(queued.error(), kxctx::DeadlineExceeded) ||
             kxgrpc::Code(queued.error()) == grpc::StatusCode::DEADLINE_EXCEEDED;
    }
    if (queued->size() >= static_cast<size_t>(kQueuedProbeBatch)) return false;
    for (const Notification& m : *queued) {
      if (m.EventID == n.EventID) return false;
    }
    return true;
  }

  // Whether a try of n timed out before: a retry that fails the same way
  // writes one record, not one a try (the texts differ only in where the
  // limit struck). The limit of tries reports the last error anyway.
  bool repeatedTimeout(const Notification& n) {
    const bool again = n.EventID == timed_out_event_;
    timed_out_event_ = n.EventID;
    return again;
  }

  static bool timedOut(const kxerr::Error& err) {
    return kxerr::Is(err, kxctx::DeadlineExceeded) ||
           kxgrpc::Code(err) == grpc::StatusCode::DEADLINE_EXCEEDED;
  }

  // Whether err is the cancellation that the end of the loop's context
  // brought (the handler's context ends with it, after the grace period);
  // a cancellation while the loop is meant to run is a failure.
  bool stoppedByOwner(const kxerr::Error& err) const {
    return ctx_.Done() && (isCancellation(err) || timedOut(err));
  }

  kx::Result<std::vector<Notification>> getNotifications(const kxlog::Logger& readLogger) {
    auto got = qx_.NotificationsGet(ctx_, cfg_.SubscriptionID, cfg_.BatchSize);
    // Whatever was read is dropped once the loop is stopped: it stays queued
    // on the server.
    if (ctx_.Done() || !got) {
      kxerr::Error err = ctx_.Done() ? ctx_.Err() : got.error();
      if (kxerr::Is(err, kxctx::DeadlineExceeded) || kxgrpc::Code(err) == grpc::StatusCode::DEADLINE_EXCEEDED) {
        err = kxerr::Mixin(kxerr::WithMessage(err, std::string(err.Text())), ErrRetryable);
      }
      return kx::Err(err);
    }
    if (got->empty()) {
      readLogger.Debug("empty notifications read from platform");
      return kx::Err(kxerr::Mixin(kxerr::New("empty notifications read"), ErrRetryable));
    }
    readLogger.Info("got notification", kxlog::String("notification", got->front().String()));
    return got;
  }

  kxerr::Error processNotification(const Notification& n) {
    auto [hctx, cancel] = kxctx::WithDelay(ctx_, cfg_.GracefulShutdownTimeout);
    hctx = n.TxSpan.UpdateCtx(hctx);
    auto [sctx, span] = tracing::Start(
        hctx, *qx_.Tracer(), "handleNotification",
        {tracing::WithSpanKind(tracing::SpanKind::kConsumer), tracing::WithAttributes({{"short.name", n.ShortString()}})});
    kxlog::Logger hLogger = cfg_.Logger.With(kxlog::String("notification", n.String()), span.LogField());
    kxerr::Error err = cfg_.ProcessNotificationFn(sctx, n);
    if (!err) hLogger.Info("notification handled");
    span.End();
    cancel();
    return err;
  }

  // After a give-up: the next notification starts with fresh counts.
  void forgetGivenUp() {
    backoff_->Reset();
    reads_ = 0;
    conflicts_ = 0;
    last_notification_.reset();
    last_event_id_ = kNoEvent;
  }

  // The core's refusal of an operation that would take one transaction past
  // its staged limit (the core's text names the setting). The limit for all
  // open transactions together is a pressure that passes, no resource's
  // fault, and stays a failure of the loop as before.
  static bool overOneTransactionsLimit(const kxerr::Error& err) {
    return kxgrpc::Code(err) == grpc::StatusCode::RESOURCE_EXHAUSTED &&
           err.Text().find("(setting core.txStagedLimit)") != std::string_view::npos;
  }

  // The give-up transaction of n with err's text as the resource's error.
  kxerr::Error giveUp(const Notification& n, const kxerr::Error& err) {
    const std::string message = fmt::format("notification '0x{:X}:0x{:X}' cannot be handled in one transaction: {}",
                                            cfg_.SubscriptionID, n.EventID, err.Text());
    ActionOpts opts;
    opts.Retry = RetryOpts{cfg_.MaxRetriesPerNotification, cfg_.RetryDelay, cfg_.RetryJitter};
    return qx_.TxWithRetry(
        ctx_, "NotificationProcessingRefused", [&](Tx& tx, int) { return fail_action_(tx, n, message); }, opts);
  }

  kxerr::Error failResource(const Notification& n, int64_t tries, int64_t conflicts, const kxerr::Error& last) {
    const std::string message =
        fmt::format("max attempts for notification '0x{:X}:0x{:X}' reached: '{}' (conflicts '{}'), last error: {}",
                    cfg_.SubscriptionID, n.EventID, tries - conflicts, conflicts, lastErrorText(last));
    ActionOpts opts;
    opts.Retry = RetryOpts{cfg_.MaxRetriesPerNotification, cfg_.RetryDelay, cfg_.RetryJitter};
    return qx_.TxWithRetry(
        ctx_, "NotificationProcessingMaxAttempts",
        [&](Tx& tx, int) { return fail_action_(tx, n, message); }, opts);
  }

  Qx& qx_;
  kxctx::Context ctx_;
  NotificationsLoopConfig cfg_;
  failResourceActionFn fail_action_;

  int64_t reads_ = 0;      // R: reads since the last reset
  int64_t conflicts_ = 0;  // C: commit conflicts since the last reset
  std::optional<Notification> last_notification_;
  uint64_t last_event_id_ = kNoEvent;
  bool event_changed_ = false;
  std::unique_ptr<kxbackoff::BackoffStrategy> backoff_;
  kxerr::Error last_err_;
  uint64_t timed_out_event_ = kNoEvent;  // the notification whose try timed out last
};

}  // namespace

std::function<kxerr::Error()> listenForNotifications(Qx& qx, kxctx::Context ctx, NotificationsLoopConfig cfg,
                                                     failResourceActionFn failAction) {
  return [&qx, ctx = std::move(ctx), cfg = std::move(cfg), failAction = std::move(failAction)] {
    NotificationsLoop loop(qx, ctx, cfg, failAction);
    return loop.Run();
  };
}

}  // namespace detail
}  // namespace orvane::qxapi
