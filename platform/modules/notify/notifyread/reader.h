// The notification reader: reads one subscription's queue (table 0x7001) and
// serves the long poll through which controllers learn of work. A read that
// finds nothing waits until a commit writes a notification for that
// subscription or the caller's context ends; at most one long poll waits per
// subscription, and a newer one evicts the one waiting. It also reads single
// notifications for the engine and attaches filter payloads.
//
// Thread safety: every method may be called from any thread; any number of
// long polls run at once for different subscriptions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/storage.h"
#include "platform/model/ids.h"
#include "platform/model/notifications.h"
#include "platform/model/resource_info.h"
#include "platform/modules/notify/notifyread/registry.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/signalbroker/signalbroker.h"

namespace orvane::modules::notify::notifyread {

// "notifications reader module was stopped, long-poll reads are not available"
inline const kxerr::Error ErrReaderStopped =
    kxerr::New("notifications reader module was stopped, long-poll reads are not available");
// "subscription does not exists"
inline const kxerr::Error ErrSubscriptionDoesNotExists = kxerr::New("subscription does not exists");

// Where each subscription's queue may start. A consumed notification is
// deleted, and a walk from the queue's prefix steps over every deletion the
// storage still holds, which grow with the notifications a subscriber has
// consumed; a read starts past them instead. Notification numbers are taken
// before their transactions commit, and commits land in any order, so a
// read that found the first live notification at number n may later see
// one below n appear: the start a read leaves is below every number in
// flight (taken and neither committed nor discarded) when it began, and
// below every number taken after that.
//
// Thread safety: every method may be called from any thread.
class QueueStarts {
 public:
  // The next number from take, counted in flight until Settle.
  kx::Result<uint64_t> Take(const std::function<kx::Result<uint64_t>()>& take);
  // id's transaction committed or was discarded.
  void Settle(uint64_t id);
  // The lowest number a notification not yet committed can have, taken
  // before a read's snapshot.
  uint64_t Floor() const;
  // Where a read of sub's queue starts: 0 from the start of the queue.
  uint64_t Start(model::SubscriptionID sub) const;
  // A read taken after floor found the first live notification of sub at
  // first (absent: none from its start on).
  void Advance(model::SubscriptionID sub, uint64_t floor, std::optional<uint64_t> first);
  // sub is gone: its start is forgotten.
  void Forget(model::SubscriptionID sub);

 private:
  mutable std::mutex mu_;
  std::multiset<uint64_t> in_flight_;  // guarded by mu_
  uint64_t next_ = 0;                  // past the last number taken; guarded by mu_
  std::map<model::SubscriptionID, uint64_t> starts_;  // guarded by mu_
};

// What the reader uses of an engine transaction.
class ReadTx {
 public:
  virtual ~ReadTx() = default;
  virtual db::LLTx& LLTx() = 0;
  // Without resolving duplicates.
  virtual kx::Result<model::ResourceInfo> GetResourceInfo(model::ResourceID id) = 0;
  virtual void Discard() = 0;
};

// Who waits in a long poll. The server's own polls (the queue cleanup's, the
// in-server controllers', those that arrive on the in-process server) are
// never evicted by a client's: a client's poll that finds one of them
// ends at once with signalbroker::ErrWaiterEvicted. The blocking long poll
// is always the server's.
enum class PollOwner { kServer, kClient };

// Opens an engine transaction; the reader asks only for read-only ones.
using NewTxFunc =
    std::function<kx::Result<std::unique_ptr<ReadTx>>(const kxctx::Context& ctx, std::string_view name, bool writable)>;

// The notifications a read collected, and why it ended early (empty error:
// it did not). Both may be set: a failing read returns what it read before.
struct ReadResult {
  std::vector<model::Notification> notifications;
  kxerr::Error err;
};

class Reader {
 public:
  // The broker of the long polls lives until ctx ends or Stop. logger is the
  // module's; the reader logs as its child "Reader".
  Reader(const kxctx::Context& ctx, const kxlog::Logger& logger, NewTxFunc newTx, Registry& registry);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Every waiting long poll ends with ErrReaderStopped, and none can wait
  // any more; reads that find notifications still return them.
  void Stop();

  // The starts of the queues, which the numbering of new notifications
  // keeps.
  QueueStarts& Starts() { return starts_; }

  // Wakes the long poll waiting on sub, if any; with none nothing happens and
  // nothing is remembered.
  void ReportNewNotification(model::SubscriptionID sub);

  // The long poll: the deliverable notifications of sub's queue in event
  // order, at most max of them (0: all); when there are none, waits for a
  // commit that writes one, then reads again. Errors, wrapped "cannot read
  // new notifications for subscriber": ErrSubscriptionDoesNotExists,
  // signalbroker::ErrWaiterEvicted (a newer long poll of sub),
  // ErrReaderStopped, the context's end, read failures.
  ReadResult NotificationsForSubscriber(const kxctx::Context& ctx, model::SubscriptionID sub, int max);

  // The same long poll, completed through done instead of a waiting thread:
  // done runs exactly once, on the calling thread when the first read
  // decides, otherwise on the thread of the commit that wakes it, of the
  // context's end, or of the eviction or stop that ends it. done must not
  // block for long.
  void NotificationsForSubscriberAsync(const kxctx::Context& ctx, model::SubscriptionID sub, int max,
                                       std::function<void(ReadResult)> done);
  // The same, for owner: a client's poll ends at once, evicted, while a
  // poll of the server waits on sub.
  void NotificationsForSubscriberAsync(const kxctx::Context& ctx, model::SubscriptionID sub, int max,
                                       PollOwner owner, std::function<void(ReadResult)> done);

  // Waits until a long poll of the server is under way on sub, or one of a
  // client waits there, at most timeout; whether it happened. Lets tests
  // order their calls without sleeping.
  bool WaitForPollForTest(model::SubscriptionID sub, std::chrono::milliseconds timeout);

  // The stored notification of id with its payload attached; a missing key
  // or a record that does not decode gives no notification. A payload
  // failure is returned beside the notification.
  std::pair<std::optional<model::Notification>, kxerr::Error> GetNotification(ReadTx& tx,
                                                                              const model::NotificationID& id);

 private:
  struct AsyncPoll;
  struct SubscriptionHash {
    size_t operator()(model::SubscriptionID id) const noexcept { return std::hash<uint64_t>()(id.Uint64()); }
  };
  using Broker = signalbroker::SignalBroker<model::SubscriptionID, bool, SubscriptionHash>;

  // One read of the queue under the registry's shared lock.
  ReadResult readNotificationsFromDB(const kxctx::Context& ctx, model::SubscriptionID sub, int max);
  [[nodiscard]] kxerr::Error attachPayload(ReadTx& tx, model::Notification& n);
  kx::Result<std::optional<model::FilterPayload>> loadFilterPayload(ReadTx& tx, model::NotificationFilterID id);
  void attemptAsync(const std::shared_ptr<AsyncPoll>& poll);
  // REQUIRES: asyncMu_ held. The async poll waiting on sub, if any, ends
  // with an eviction (at once, through ended, or after its read).
  // REQUIRES: async_mu_ held. Whether a poll of the server other than poll is
  // under way on sub.
  bool serverPollLocked(model::SubscriptionID sub, const AsyncPoll* poll) const;
  void evictAsyncLocked(model::SubscriptionID sub, std::vector<std::shared_ptr<AsyncPoll>>& ended);
  void stopAsync();
  void finishAsync(const std::shared_ptr<AsyncPoll>& poll, ReadResult result);

  kxlog::Logger logger_;
  NewTxFunc new_tx_;
  Registry& registry_;
  QueueStarts starts_;
  std::unique_ptr<Broker> signals_;

  // Taken before the broker's own lock, never while the registry's lock is
  // held or a completion callback runs.
  std::mutex async_mu_;
  bool stopped_ = false;  // guarded by asyncMu_
  // Re-reads handed to the shared timer and not yet done; the destructor
  // waits for them.
  int pending_wakes_ = 0;  // guarded by asyncMu_
  std::condition_variable wakes_done_;
  // The async poll registered for each subscription: at most one, and none
  // while a blocking one of the same subscription waits.
  std::map<model::SubscriptionID, std::shared_ptr<AsyncPoll>>
      async_waiting_;  // guarded by asyncMu_
  kxctx::StopRegistration ctx_reg_;
  // The blocking long polls under way, by subscription.
  std::map<model::SubscriptionID, int> server_polls_;  // guarded by async_mu_
  // Notified when a poll starts or begins to wait.
  std::condition_variable polls_changed_;

  std::mutex payloads_mu_;
  // A filter is an immutable resource, so its payload never changes; an
  // absent payload is cached too.
  std::map<model::NotificationFilterID, std::optional<model::FilterPayload>> payloads_;  // guarded by payloadsMu_
};

}  // namespace orvane::modules::notify::notifyread
