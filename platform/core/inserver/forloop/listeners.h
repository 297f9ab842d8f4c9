// The for-loop's per-loop listeners: each is the kit's notification loop
// (the same read, attempt and conflict rules, the same records) over one
// loop's subscription, but it waits in an asynchronous long poll instead of
// on a thread of its own, so that idle loops cost no thread. Handlers run on
// a small pool of workers: several listeners are handled at the same time,
// each one notification at a time. A worker starts when work finds none
// idle, and ends after a while without work, so that loops at rest cost no
// thread either.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/inserver/modulesdk/modulesdk.h"
#include "platform/model/ids.h"
#include "platform/model/notifications.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/service/background.h"

namespace orvane::core::inserver::forloop {

// The end of a long poll: the notifications, or the error that ended it.
using NotificationsDone = std::function<void(kx::Result<std::vector<model::Notification>>)>;
// A long poll of at most max notifications of sub, completed through done
// exactly once (on the calling thread when the answer is known at once);
// done must not block.
using ReadNotificationsAsyncFunc =
    std::function<void(const kxctx::Context& ctx, model::SubscriptionID sub, int max, NotificationsDone done)>;

// The filters that a listener's subscription was given, and how a
// notification of any other filter (one a client attached) is acknowledged
// in a transaction of its own instead of reaching the handler.
struct OwnFilters {
  std::vector<model::NotificationFilterName> names;
  std::function<kxerr::Error(const kxctx::Context& ctx, const model::Notification& n)> ack_foreign;
};

// How long a worker waits for work before it ends: work after a rest pays
// for one thread's start.
inline constexpr std::chrono::milliseconds kWorkerIdleEnd = std::chrono::seconds(10);

class Listeners {
 public:
  // At most workers handlers run at once; a worker idle for idleEnd ends.
  Listeners(ReadNotificationsAsyncFunc read, int workers,
            std::chrono::milliseconds idleEnd = kWorkerIdleEnd);
  // Listeners that were never opened are dropped; the work queued runs, and
  // the workers are joined.
  // REQUIRES: no started listener is still running (Wait returned).
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // A listener of config.SubscriptionID that runs until ctx ends or the
  // subscription is gone; then ended runs on a worker. Listeners added
  // before Open wait for it. Notifications of filters not in filters are
  // skipped with an error record.
  void Listen(kxctx::Context ctx, kxlog::Logger logger, modulesdk::ProcessNotificationsConfig config,
              OwnFilters filters, std::function<void()> ended);
  // Starts the waiting listeners; later ones start at once.
  void Open();
  // Blocks until every started listener has ended.
  void Wait();

 private:
  struct Listener;
  using Ptr = std::shared_ptr<Listener>;

  void post(std::function<void()> task);
  void start(const Ptr& l);
  void poll(const Ptr& l);
  void onRead(const Ptr& l, kx::Result<std::vector<model::Notification>> got);
  void handle(const Ptr& l, const model::Notification& n);
  void finish(const Ptr& l);

  const ReadNotificationsAsyncFunc read_;

  std::mutex mu_;
  std::condition_variable all_ended_;
  bool open_ = false;         // guarded by mu_
  std::vector<Ptr> waiting_;  // guarded by mu_: added before Open
  int running_ = 0;           // guarded by mu_: started, not yet ended
  // Last: its work reaches the members above, and the destructor joins it
  // before they go.
  service::Background workers_;
};

}  // namespace orvane::core::inserver::forloop
