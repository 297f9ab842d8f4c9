// The watch listeners of the get-field controller: one per waiting getField
// or createMap, each reading its watch subscription through asynchronous
// long polls, all of them handled on one dispatcher thread instead of a
// thread each. A listener keeps the kit's loop rules (attempt and conflict
// limits, back-off, empty reads), waits for the controller's Start before
// its first read, and ends when its context ends or its subscription is
// gone. Internal to the package.
//
// Thread safety: Dispatcher::Post from any thread; a listener's state is
// touched only on the dispatcher thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/core/inserver/getfield/controller.h"
#include "platform/core/inserver/modulesdk/attempts.h"
#include "platform/model/ids.h"
#include "platform/model/notifications.h"
#include "util/kxctx/kxctx.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::inserver::getfield {

// One thread running posted tasks in order.
class Dispatcher {
 public:
  Dispatcher();
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs task on the dispatcher thread; dropped once Stop has begun.
  void Post(std::function<void()> task);
  // Runs what is queued, then ends and joins the thread. Later calls do
  // nothing. REQUIRES: not called on the dispatcher thread.
  void Stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::jthread thread_;
};

class WatchListener : public std::enable_shared_from_this<WatchListener> {
 public:
  WatchListener(Controller& owner, std::shared_ptr<Dispatcher> dispatcher, kxctx::Context ctx,
                model::ResourceID watcherID, model::SubscriptionID sub, kxlog::Logger logger);
  WatchListener(const WatchListener&) = delete;
  WatchListener& operator=(const WatchListener&) = delete;

  // Starts the listener: it waits for the gate, then reads.
  void Begin();
  // After the gate opened: the first read. On the dispatcher thread.
  void Open();
  const std::shared_ptr<DoneSignal>& Done() const { return done_; }
  const std::string& ID() const { return id_; }

 private:
  enum class Phase { kNew, kGated, kPolling, kHandling, kWaiting, kEnded };

  void post(void (WatchListener::*step)());
  // On the dispatcher: through the gate, or parked until Start.
  void enter();
  void poll();
  void onRead(kx::Result<std::vector<model::Notification>> got);
  void handle(const model::Notification& n);
  // A notification of a filter this listener never attached (a client's):
  // acknowledged in a transaction of its own, so that it neither blocks the
  // watch nor reaches the handlers.
  [[nodiscard]] kxerr::Error skipForeign(const kxlog::Logger& logger, const model::Notification& n);
  void onCancel();
  void finish();

  Controller& owner_;
  std::shared_ptr<Dispatcher> dispatcher_;
  kxctx::Context ctx_;
  model::ResourceID watcher_id_;
  model::SubscriptionID sub_;
  kxlog::Logger logger_;
  std::string id_;
  std::shared_ptr<DoneSignal> done_ = std::make_shared<DoneSignal>();
  kxctx::StopRegistration on_cancel_;

  // Touched only on the dispatcher thread.
  Phase phase_ = Phase::kNew;
  modulesdk::detail::NotificationAttempts attempts_;
  int empty_reads_ = 0;
  kxerr::Error last_err_;
};

}  // namespace orvane::core::inserver::getfield
