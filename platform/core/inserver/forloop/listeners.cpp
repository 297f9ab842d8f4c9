#include "platform/core/inserver/forloop/listeners.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/core/inserver/modulesdk/attempts.h"
#include "platform/core/inserver/modulesdk/die.h"
#include "platform/db/storage.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "util/kxtimer/kxtimer.h"

namespace orvane::core::inserver::forloop {
namespace {

using modulesdk::detail::die;

}  // namespace

// One listener's loop state; touched only by the one task of it that is
// queued or running at a time, so it needs no lock of its own.
struct Listeners::Listener {
  kxctx::Context ctx;
  kxlog::Logger logger;
  modulesdk::ProcessNotificationsConfig config;
  OwnFilters filters;
  std::function<void()> ended;
  modulesdk::detail::NotificationAttempts attempts;
  int empty_reads = 0;
  kxerr::Error loop_err;
};

Listeners::Listeners(ReadNotificationsAsyncFunc read, int workers,
                     std::chrono::milliseconds idleEnd)
    : read_(std::move(read)),
      workers_({.name = "loop-listener", .max_threads = std::max(workers, 1), .idle_end = idleEnd}) {}

Listeners::~Listeners() {
  {
    std::lock_guard lk(mu_);
    waiting_.clear();
  }
  // The work queued runs, then the workers are joined.
  workers_.Join();
}

void Listeners::Listen(kxctx::Context ctx, kxlog::Logger logger,
                       modulesdk::ProcessNotificationsConfig config, OwnFilters filters,
                       std::function<void()> ended) {
  auto l = std::make_shared<Listener>();
  l->ctx = std::move(ctx);
  l->logger = std::move(logger);
  l->config = std::move(config);
  l->filters = std::move(filters);
  l->ended = std::move(ended);
  {
    std::lock_guard lk(mu_);
    if (!open_) {
      waiting_.push_back(std::move(l));
      return;
    }
    ++running_;
  }
  start(l);
}

void Listeners::Open() {
  std::vector<Ptr> waiting;
  {
    std::lock_guard lk(mu_);
    open_ = true;
    waiting.swap(waiting_);
    running_ += static_cast<int>(waiting.size());
  }
  for (const Ptr& l : waiting) start(l);
}

void Listeners::Wait() {
  std::unique_lock lk(mu_);
  all_ended_.wait(lk, [this] { return running_ == 0; });
}

void Listeners::post(std::function<void()> task) { workers_.Go(std::move(task)); }

void Listeners::start(const Ptr& l) {
  l->logger.Info("module started listening for notifications");
  post([this, l] { poll(l); });
}

void Listeners::poll(const Ptr& l) {
  l->attempts.CheckLimits(l->logger);
  // The answer may come on a committing thread: it only queues the rest.
  read_(l->ctx, l->config.SubscriptionID, 1,
        [this, l](kx::Result<std::vector<model::Notification>> got) {
          post([this, l, got = std::move(got)]() mutable { onRead(l, std::move(got)); });
        });
}

void Listeners::onRead(const Ptr& l, kx::Result<std::vector<model::Notification>> got) {
  if (!got) {
    const kxerr::Error& err = got.error();
    if (kxerr::Is(err, kxctx::Canceled)) {
      finish(l);
      return;
    }
    if (kxerr::Is(err, modules::notify::notifyread::ErrSubscriptionDoesNotExists)) {
      // Removed under the loop (by a client): this listener is over, the
      // others go on.
      l->logger.Error("listened subscription no longer exists",
                      kxlog::String("subscriptionID", l->config.SubscriptionID.String()),
                      kxlog::Err(err));
      l->loop_err = err;
      finish(l);
      return;
    }
    modulesdk::detail::dieUnlessEvicted(l->logger, l->config.SubscriptionID, err);
    finish(l);
    return;
  }
  if (got->empty()) {
    if (++l->empty_reads > modulesdk::detail::kMaxEmptyReads)
      die(l->logger, "module read failure", kxlog::Err(modulesdk::detail::kTooManyEmptyReads));
    poll(l);
    return;
  }
  l->empty_reads = 0;
  handle(l, got->front());
}

void Listeners::handle(const Ptr& l, const model::Notification& n) {
  l->logger.Debug("got notification", kxlog::String("notification", n.String()));
  const kxlog::Logger logger = l->attempts.Take(l->logger, n);
  const auto& own = l->filters.names;
  if (std::find(own.begin(), own.end(), n.FilterName()) == own.end()) {
    l->loop_err = l->filters.ack_foreign(l->ctx, n);
    if (!l->loop_err) {
      logger.Error("unexpected notification filter",
                   kxlog::String("filterName", n.FilterName().String()));
    }
  } else {
    l->loop_err = l->config.ProcessNotificationFn(l->ctx, logger, n);
  }
  if (!l->loop_err) {
    poll(l);
    return;
  }
  if (kxerr::Is(l->loop_err, kxctx::Canceled)) {
    finish(l);
    return;
  }
  if (kxerr::Is(l->loop_err, db::ErrConflict)) {
    l->logger.Debug("failed to process notification",
                    kxlog::String("notificationID", n.ID().String()), kxlog::Err(l->loop_err));
    // The pause is a timer entry, not a sleeping worker.
    kxtimer::Timer::Shared().After(l->attempts.Conflicted(),
                                   [this, l] { post([this, l] { poll(l); }); });
    return;
  }
  die(l->logger, "failed to process notification", kxlog::String("notificationID", n.ID().String()),
      kxlog::Err(l->loop_err));
}

void Listeners::finish(const Ptr& l) {
  // A conflict left over from the last call is no failure of the loop; any
  // other failure stopped the process before.
  if (kxerr::Is(l->loop_err, db::ErrConflict)) l->loop_err = {};
  l->logger.Info("module stopped listening for notifications", kxlog::Err(l->loop_err));
  if (l->ended) l->ended();
  {
    std::lock_guard lk(mu_);
    --running_;
  }
  all_ended_.notify_all();
}

}  // namespace orvane::core::inserver::forloop
