#include "platform/modules/sysevent/processor.h"

#include <pthread.h>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/modules/sysevent/buckets.h"
#include "platform/modules/sysevent/log_fields.h"
#include "platform/modules/sysevent/tasks.h"
#include "platform/modules/sysevent/tx_tree.h"
#include "util/kxfmt/kxfmt.h"
#include "util/queue/queue.h"
#include "util/service/state.h"

namespace orvane::modules::sysevent {

namespace {

using InfoPtr = std::shared_ptr<const model::TxInfo>;

const std::vector<model::SystemEventInfo>& eventsOf(const model::TxInfo& info) {
  static const std::vector<model::SystemEventInfo> kNone;
  return info.Events ? *info.Events : kNone;
}

const std::vector<model::TxEventId>& handledOf(const model::TxInfo& info) {
  static const std::vector<model::TxEventId> kNone;
  return info.Handled ? *info.Handled : kNone;
}

struct TxInfoMsg {
  uint64_t tx_id = 0;
  InfoPtr info;
};
struct BootstrapMsg {
  uint64_t tx_id = 0;
  InfoPtr info;
};
struct CommitMsg {
  uint64_t tx_id = 0;
  // An event transaction that carries no events of its own: its commit
  // schedules nothing, and only ends what waited for it.
  bool quiet = false;
};
struct DiscardMsg {
  uint64_t tx_id = 0;
};
struct SwitchModeMsg {};
struct SyncRequestMsg {
  std::shared_ptr<SyncRequest> req;
};
struct SyncCtxDoneMsg {
  uint32_t id = 0;
};
using Message = std::variant<TxInfoMsg, BootstrapMsg, CommitMsg, DiscardMsg, SwitchModeMsg, SyncRequestMsg,
                             SyncCtxDoneMsg>;

// The loop's inbox. Posting never blocks: the loop sits on the path of every
// commit, and a sender that waited for it could deadlock with a worker that
// the loop is handing a task to. One FIFO for all senders keeps each
// sender's order.
class Mailbox {
 public:
  // How long, and for how many commits, a quiet commit may wait for the
  // loop's next wake-up while nothing depends on it: it only ends
  // transactions and lets the records' deletion start gathering, which
  // waits longer.
  static constexpr std::chrono::milliseconds kLinger{5};
  static constexpr size_t kMaxLingering = 64;

  // ErrEventProcessorIsStopped once the loop has ended.
  kxerr::Error Post(Message m) {
    // A commit's record is of no use to the loop before the commit's outcome,
    // which its sender always posts after it: the record waits in the queue
    // for that message's wake-up, and each commit wakes the loop once, not
    // twice. A quiet commit waits likewise unless the loop has something
    // that such a commit can release (a sync, an event awaiting a marker).
    const bool waits = std::holds_alternative<TxInfoMsg>(m);
    const auto* commit = std::get_if<CommitMsg>(&m);
    const bool lingers = commit && commit->quiet;
    bool wake = false;
    {
      std::lock_guard l(mu_);
      if (closed_) return ErrEventProcessorIsStopped;
      q_.push_back(std::move(m));
      // Only a reader that will look again on its own leaves it waiting.
      const bool linger = lingers && !eager_ && (timed_ || !waiting_) && ++lingering_ < kMaxLingering;
      if (!waits && !linger) {
        wake = !due_;
        due_ = true;
      }
    }
    // The one reader waits only while nothing is due, so only the post that
    // makes something due wakes it, and after the lock is let go, so that
    // the reader does not wake into a lock still held.
    if (wake) cv_.notify_one();
    return {};
  }
  // Moves every waiting message into out (which must be empty) once one is
  // due; with eager, a quiet commit is due at once, and so is every later one
  // until the next call. With timed, which the loop asks for while event
  // transactions may commit quietly, or with a quiet commit waiting, it takes
  // what waits after kLinger at the latest, even nothing.
  // False once the loop is asked to end, which closes the mailbox: the
  // messages posted before that were handed out by the call before, in a
  // last batch. Those posted later are refused; a sender's record refused
  // or left without its outcome stays stored and is taken up at the next
  // start.
  bool Take(std::deque<Message>& out, bool eager, bool timed) {
    std::unique_lock l(mu_);
    eager_ = eager;
    auto ready = [&] { return due_ || stop_ || (eager_ && lingering_ > 0); };
    timed_ = timed || lingering_ > 0;
    waiting_ = true;
    if (timed_) {
      cv_.wait_for(l, kLinger, ready);
    } else {
      cv_.wait(l, ready);
    }
    waiting_ = false;
    if (closed_) return false;
    if (stop_) closed_ = true;
    out.swap(q_);
    due_ = false;
    lingering_ = 0;
    return true;
  }
  void StopLoop() {
    std::lock_guard l(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> q_;  // guarded by mu_
  // A message other than a record or a lingering commit is in q_; guarded
  // by mu_.
  bool due_ = false;
  // The quiet commits in q_ that woke nobody; guarded by mu_.
  size_t lingering_ = 0;
  // What the loop asked for at its last Take, and whether it waits in it;
  // guarded by mu_.
  bool eager_ = false;
  bool timed_ = false;
  bool waiting_ = false;
  bool stop_ = false;      // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

// The storage transaction hook of one committing transaction.
class txHook final : public db::TxHook {
 public:
  txHook(uint64_t txID, InfoPtr info, std::shared_ptr<Mailbox> mailbox, kxlog::Logger logger)
      : tx_id_(txID),
        info_(std::move(info)),
        mailbox_(std::move(mailbox)),
        logger_(std::move(logger)) {}

  kxerr::Error Flush() override {
    if (auto err = mailbox_->Post(TxInfoMsg{tx_id_, info_})) {
      logger_.Error("failed to register transaction", HexField("txID", tx_id_), kxlog::Err(err));
      return kxerr::Wrapf(err, "cannot register transaction in platform core event processor");
    }
    return {};
  }
  void OnCommit() override {}
  // The commit releases the syncs of the transactions it completes: only
  // after the other hooks have updated the registries they keep (schemas,
  // controller URLs, routes), so that a caller past its sync sees them.
  void AfterCommit() override {
    const bool quiet = (!info_->Events || info_->Events->empty()) && info_->Handled && !info_->Handled->empty();
    if (auto err = mailbox_->Post(CommitMsg{tx_id_, quiet})) {
      logger_.Error("failed to mark transaction as committed", HexField("txID", tx_id_),
                    kxlog::Err(err));
    }
  }
  void OnDiscard() override {
    if (auto err = mailbox_->Post(DiscardMsg{tx_id_})) {
      logger_.Error("failed to mark transaction as discarded", HexField("txID", tx_id_),
                    kxlog::Err(err));
    }
  }

 private:
  const uint64_t tx_id_;
  const InfoPtr info_;
  const std::shared_ptr<Mailbox> mailbox_;
  const kxlog::Logger logger_;
};

struct markerInfo {
  std::vector<model::TxEventId> waiters;  // in order of arrival
  int64_t refs = 0;                       // carriers not yet handled
};

struct txInfoTracker {
  InfoPtr info;
  std::vector<bool> handled;
  size_t handled_count = 0;
  std::unordered_map<model::EventMarker, markerInfo> markerInfos;
  bool committed = false;
};

}  // namespace

struct EventProcessor::Impl {
  Impl(const kxctx::Context& parent, kxlog::Logger logger, std::shared_ptr<tracing::TraceTracer> tracer,
       std::chrono::nanoseconds stopTimeLimit, NewTxFunc newTx, NewLLTxFunc newLLTx, Metrics metrics);

  void start();
  void loop();
  void stopWatcher();
  void handle(Message& m);

  void registerTx(uint64_t txID, InfoPtr info);
  void startTxProcessing(uint64_t txID);
  void scheduleTxEvents(uint64_t txID, txInfoTracker& tr);
  void scheduleEvent(const model::TxEventId& id);
  void scheduleWaiters(uint64_t txID, txInfoTracker& tr, uint32_t index);
  bool onEventHandled(const model::TxEventId& id);
  void onTransactionEnd(uint64_t txID);
  void releaseSyncRequests(uint64_t txID);
  void cleanupRoot(uint64_t txID);
  // Queues a deletion of the gathered records: after cleanupBacklog::kGather,
  // or, at the stop, at once.
  void queueCleanup(bool gather);
  void switchToNormal();
  void registerSyncRequest(std::shared_ptr<SyncRequest> req);
  void processSyncRequestCanceled(uint32_t id);
  kxerr::Error bootstrapTransaction(uint64_t txID, InfoPtr info);

  const kxlog::Logger logger;
  const std::shared_ptr<tracing::TraceTracer> tracer;
  const std::chrono::nanoseconds stop_time_limit;
  const NewTxFunc newTx;
  const NewLLTxFunc newLLTx;
  const Metrics metrics;
  const std::shared_ptr<const eventContext> event_context;

  kxctx::Context ctx;  // the processor's context
  kxctx::CancelFunc stopProcessor;
  kxctx::Context processorStopped;
  kxctx::CancelFunc mark_processor_stopped;
  kxctx::Context loop_stopped;
  kxctx::CancelFunc mark_loop_stopped;

  const std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::unique_ptr<queue::Queue> systemEventQueue;
  std::unique_ptr<queue::Queue> cleanupQueue;
  const std::shared_ptr<cleanupBacklog> cleanups = std::make_shared<cleanupBacklog>();

  // Read by callers, to refuse a bootstrap after EndBootstrap before the
  // loop has even seen it.
  std::atomic<bool> accepts_bootstrap{true};
  // Mirrors of the loop's counts for the stop's summary, which may be
  // written while a stuck loop still runs.
  std::atomic<uint64_t> tx_count_seen{0};
  std::atomic<size_t> active_seen{0};

  // ---- Owned by the loop thread alone. ----
  std::unordered_map<uint64_t, txInfoTracker> transactions;
  TransactionTree txTree;
  bool bootstrapMode = true;
  std::set<model::TxEventId> eventsToProcess;
  // The events waiting in markerInfos for a marker to be released.
  size_t awaiting_events = 0;
  uint64_t txCount = 0;
  uint32_t syncRequestIdCounter = 0;
  struct SyncEntry {
    std::shared_ptr<SyncRequest> req;
    kxctx::StopRegistration on_cancel;
  };
  std::unordered_map<uint32_t, SyncEntry> syncRequestsById;
  std::unordered_map<uint64_t, std::vector<uint32_t>> syncRequestsByTxId;

  std::jthread loop_thread;
  service::StopThread watcher_thread;
};

EventProcessor::Impl::Impl(const kxctx::Context& parent, kxlog::Logger l,
                           std::shared_ptr<tracing::TraceTracer> t, std::chrono::nanoseconds limit,
                           NewTxFunc ntx, NewLLTxFunc nlltx, Metrics m)
    : logger(std::move(l)),
      tracer(t ? std::move(t) : tracing::NewNop()),
      stop_time_limit(limit),
      newTx(std::move(ntx)),
      newLLTx(std::move(nlltx)),
      metrics(std::move(m)),
      event_context(std::make_shared<const eventContext>(newTx, metrics, tracer)),
      txTree(logger, metrics) {
  std::tie(ctx, stopProcessor) = kxctx::WithCancel(parent);
  std::tie(processorStopped, mark_processor_stopped) =
      kxctx::WithCancel(kxctx::Context::Background());
  std::tie(loop_stopped, mark_loop_stopped) = kxctx::WithCancel(kxctx::Context::Background());
  systemEventQueue = queue::New({.Logger = logger,
                                 .Name = "systemEvents",
                                 .Concurrency = 4,
                                 .StopMode = queue::DiscardTasksOnStop,
                                 .ProcessingMode = queue::ProcessFIFO});
  cleanupQueue = queue::New({.Logger = logger,
                             .Name = "cleanup",
                             .Concurrency = 1,
                             .StopMode = queue::KeepTasksOnStop,
                             .ProcessingMode = queue::ProcessFIFO});
}

void EventProcessor::Impl::start() {
  loop_thread = std::jthread([this] { loop(); });
  watcher_thread.Arm(ctx, "sysevent-stop", [this] { stopWatcher(); });
}

void EventProcessor::Impl::loop() {
  pthread_setname_np(pthread_self(), "sysevent-loop");
  std::deque<Message> batch;
  // A task posts its quiet commit before it counts itself done: once none
  // runs, every such commit is in the mailbox already.
  while (mailbox->Take(batch, !syncRequestsById.empty() || awaiting_events > 0,
                       event_context->running.load() > 0)) {
    for (auto& m : batch) handle(m);
    batch.clear();
  }
  logger.Info("event processor was stopped", kxlog::Err(kxctx::Canceled));
  // The waits of cancelled requests end by their own contexts; without the
  // loop nobody would drop their callbacks.
  syncRequestsById.clear();
  syncRequestsByTxId.clear();
  mark_loop_stopped();
}

void EventProcessor::Impl::handle(Message& m) {
  std::visit(
      [&](auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, TxInfoMsg>) {
          registerTx(msg.tx_id, std::move(msg.info));
        } else if constexpr (std::is_same_v<T, CommitMsg>) {
          ++txCount;
          startTxProcessing(msg.tx_id);
        } else if constexpr (std::is_same_v<T, DiscardMsg>) {
          transactions.erase(msg.tx_id);
        } else if constexpr (std::is_same_v<T, BootstrapMsg>) {
          if (!bootstrapMode) {
            logger.Panic("attempt to bootstrap transaction while event processor is not in bootstrap mode");
          }
          ++txCount;
          const InfoPtr info = msg.info;
          registerTx(msg.tx_id, info);
          startTxProcessing(msg.tx_id);
          // Events this committed transaction already carried out never run
          // again, even while its own events are still pending.
          for (const auto& id : handledOf(*info)) eventsToProcess.erase(id);
        } else if constexpr (std::is_same_v<T, SwitchModeMsg>) {
          switchToNormal();
        } else if constexpr (std::is_same_v<T, SyncRequestMsg>) {
          registerSyncRequest(std::move(msg.req));
        } else if constexpr (std::is_same_v<T, SyncCtxDoneMsg>) {
          processSyncRequestCanceled(msg.id);
        }
      },
      m);
  GiveBackBuckets(transactions);
  tx_count_seen.store(txCount, std::memory_order_relaxed);
  active_seen.store(transactions.size(), std::memory_order_relaxed);
}

void EventProcessor::Impl::registerTx(uint64_t txID, InfoPtr info) {
  txInfoTracker tr;
  tr.handled.assign(eventsOf(*info).size(), false);
  for (const auto& ev : eventsOf(*info)) {
    for (auto& marker : ev.Event->Markers()) ++tr.markerInfos[std::move(marker)].refs;
  }
  tr.info = std::move(info);
  transactions.insert_or_assign(txID, std::move(tr));
}

void EventProcessor::Impl::startTxProcessing(uint64_t txID) {
  auto it = transactions.find(txID);
  if (it == transactions.end()) {
    logger.Panic("attempt to start processing of unknown transaction", HexField("txID", txID));
  }
  auto& tr = it->second;
  std::vector<uint64_t> parents;
  for (const auto& id : handledOf(*tr.info)) {
    if (std::find(parents.begin(), parents.end(), id.TxId) == parents.end()) parents.push_back(id.TxId);
  }
  txTree.addTx(txID, std::move(parents));
  tr.committed = true;
  if (tr.handled_count != tr.handled.size()) {
    scheduleTxEvents(txID, tr);
    return;
  }
  // The loop is one thread through which every transaction passes: its
  // debug records' fields are made only for a record that is written.
  if (logger.Enabled(kxlog::Level::kDebug)) logger.Debug("platform transaction completed", HexField("txID", txID));
  onTransactionEnd(txID);
}

void EventProcessor::Impl::scheduleTxEvents(uint64_t txID, txInfoTracker& tr) {
  const auto& events = eventsOf(*tr.info);
  for (uint32_t i = 0; i < events.size(); ++i) {
    const auto& ev = *events[i].Event;
    if (!ev.Schedulable()) continue;
    const auto awaits = ev.Awaits();
    if (!awaits.empty()) {
      if (auto m = tr.markerInfos.find(awaits); m != tr.markerInfos.end()) {
        m->second.waiters.push_back({txID, i});
        ++awaiting_events;
        continue;
      }
    }
    scheduleEvent({txID, i});
  }
  // Events handled before the commit was known (acknowledged notifications)
  // release their markers only now.
  for (uint32_t i = 0; i < tr.handled.size(); ++i) {
    if (tr.handled[i]) scheduleWaiters(txID, tr, i);
  }
}

void EventProcessor::Impl::scheduleEvent(const model::TxEventId& id) {
  auto it = transactions.find(id.TxId);
  if (it == transactions.end()) {
    logger.Panic("unexpected state: attempt to schedule event handler for absent transaction",
                 kxlog::String("eventID", id.String()));
  }
  const auto& tr = it->second;
  if (tr.handled.at(id.EventIndex)) {
    logger.Panic("unexpected state: attempt to schedule event handler for already handled event",
                 kxlog::String("eventID", id.String()));
  }
  if (bootstrapMode) {
    eventsToProcess.insert(id);
    return;
  }
  auto task = std::make_shared<handleSystemEvent>(event_context, tr.info->SpanInfo(),
                                                  eventsOf(*tr.info)[id.EventIndex], id);
  event_context->running.fetch_add(1);
  // MustAddTask's fault, with the task's name made only when it is raised.
  if (auto err = systemEventQueue->AddTask(task)) {
    kxerr::Mustf(err, "failed to add task {} to queue {}", kxfmt::Q{task->Name()}, kxfmt::Q{"systemEvents"});
  }
}

void EventProcessor::Impl::scheduleWaiters(uint64_t txID, txInfoTracker& tr, uint32_t index) {
  const auto& ev = *eventsOf(*tr.info)[index].Event;
  for (const auto& marker : ev.Markers()) {
    auto m = tr.markerInfos.find(marker);
    if (m == tr.markerInfos.end()) {
      std::vector<std::string> active;
      for (const auto& [name, info] : tr.markerInfos) active.push_back(name);
      logger.Panic(
          "events dependencies handling error: event marker was removed from tracker before all events are handled",
          HexField("txID", txID), kxlog::String("lost_marker", marker), kxlog::Strings("active_markers", active));
    }
    if (--m->second.refs < 0) logger.Panic("unexpected state: event marker refs counter decreased below zero");
    if (m->second.refs > 0) continue;
    const auto waiters = std::move(m->second.waiters);
    tr.markerInfos.erase(m);
    awaiting_events -= waiters.size();
    for (const auto& w : waiters) scheduleEvent(w);
  }
}

bool EventProcessor::Impl::onEventHandled(const model::TxEventId& id) {
  auto it = transactions.find(id.TxId);
  if (it == transactions.end() || id.EventIndex >= it->second.handled.size()) {
    logger.Panic("orphan event handled: EventID(" + id.String() + ")");
  }
  auto& tr = it->second;
  if (!tr.handled[id.EventIndex]) {
    tr.handled[id.EventIndex] = true;
    ++tr.handled_count;
  }
  if (!tr.committed) return false;
  scheduleWaiters(id.TxId, tr, id.EventIndex);
  if (tr.handled_count != tr.handled.size()) return false;
  if (logger.Enabled(kxlog::Level::kDebug)) {
    logger.Debug("platform transaction completed", HexField("txID", id.TxId),
                 kxlog::String("latestHandledEvent", id.String()));
  }
  return true;
}

void EventProcessor::Impl::onTransactionEnd(uint64_t first) {
  // Completing one transaction can complete its parents, theirs in turn, and
  // so on up long chains of event transactions: an explicit stack of the
  // transactions whose Handled lists are being walked, not recursion.
  struct Frame {
    InfoPtr info;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto end = [&](uint64_t txID) {
    releaseSyncRequests(txID);
    auto it = transactions.find(txID);
    InfoPtr info = it->second.info;
    transactions.erase(it);
    if (!handledOf(*info).empty()) {
      stack.push_back({std::move(info), 0});
      return;
    }
    // Only a root starts the deletion of records.
    cleanupRoot(txID);
  };
  end(first);
  while (!stack.empty()) {
    auto& f = stack.back();
    const auto& handled = handledOf(*f.info);
    if (f.next == handled.size()) {
      stack.pop_back();
      continue;
    }
    const auto id = handled[f.next++];
    if (onEventHandled(id)) end(id.TxId);
  }
}

void EventProcessor::Impl::releaseSyncRequests(uint64_t txID) {
  auto it = syncRequestsByTxId.find(txID);
  if (it == syncRequestsByTxId.end()) return;
  const bool debug = logger.Enabled(kxlog::Level::kDebug);
  for (uint32_t id : it->second) {
    if (debug) logger.Debug("transaction sync request freed", HexField("txID", txID), kxlog::Uint32("sync_request_id", id));
    auto e = syncRequestsById.find(id);
    e->second.req->mark_ready_();
    syncRequestsById.erase(e);
  }
  if (debug) logger.Debug("transaction sync done", HexField("txID", txID), kxlog::Int("reqs_count", it->second.size()));
  syncRequestsByTxId.erase(it);
}

void EventProcessor::Impl::cleanupRoot(uint64_t txID) {
  auto ids = txTree.delRoot(txID);
  const bool debug = logger.Enabled(kxlog::Level::kDebug);
  if (ids.empty()) {
    if (debug) {
      logger.Debug("root transaction is done, but has other dependencies to be handled before cleanup",
                   HexField("txID", txID));
    }
    return;
  }
  if (debug) {
    logger.Debug("root transaction is done, cleaning up DB", HexField("txID", txID),
                 kxlog::Int("txTreeSize", ids.size()));
  }
  for (uint64_t id : ids) {
    if (transactions.contains(id)) {
      logger.Panic("active transaction was scheduled for removal from DB", HexField("txID", txID),
                   HexField("childTxID", id));
    }
  }
  if (cleanups->Add(ids)) queueCleanup(true);
}

void EventProcessor::Impl::queueCleanup(bool gather) {
  auto task = std::make_shared<cleanupTxInfo>(logger, cleanups, newLLTx);
  constexpr std::chrono::milliseconds kRetryDelay{10};
  constexpr double kRetryJitter = 0.1;
  const int64_t limit = cleanupTxInfo::kAttemptsLimit;
  kxerr::Must(gather
                  ? cleanupQueue->AddDelayedRetriedTask(std::move(task), cleanupBacklog::kGather,
                                                        limit, kRetryDelay, kRetryJitter)
                  : cleanupQueue->AddRetriedTask(std::move(task), limit, kRetryDelay, kRetryJitter),
              "failed to add retried task to queue");
}

void EventProcessor::Impl::switchToNormal() {
  if (!bootstrapMode) return;
  std::vector<std::string> resumed;
  for (const auto& id : eventsToProcess) resumed.push_back(id.String());
  std::vector<uint64_t> active;
  for (const auto& [id, tr] : transactions) active.push_back(id);
  logger.Debug("switching to normal mode", kxlog::Strings("events_resumed", resumed),
               HexListField("active_transactions", active));
  bootstrapMode = false;
  for (const auto& id : eventsToProcess) scheduleEvent(id);
  logger.Info("event processor switched to normal functioning mode", kxlog::Uint("transactions_processed", txCount),
              kxlog::Int("events_resumed", eventsToProcess.size()),
              kxlog::Int("active_transactions", transactions.size()));
  eventsToProcess.clear();
}

void EventProcessor::Impl::registerSyncRequest(std::shared_ptr<SyncRequest> req) {
  const uint64_t txID = req->tx_id_;
  if (!transactions.contains(txID)) {
    if (logger.Enabled(kxlog::Level::kDebug)) logger.Debug("sync request for done transaction", HexField("txID", txID));
    req->mark_ready_();
    return;
  }
  const uint32_t id = syncRequestIdCounter++;
  if (logger.Enabled(kxlog::Level::kDebug)) {
    logger.Debug("new sync request", HexField("txID", txID), kxlog::Uint32("sync_request_id", id));
  }
  syncRequestsByTxId[txID].push_back(id);
  auto& entry = syncRequestsById[id];
  entry.req = req;
  // Registered on the loop thread, outside the mailbox lock: a context that
  // has ended already runs the callback right here, and it posts.
  entry.on_cancel = req->request_ctx_.OnDone([mb = std::weak_ptr<Mailbox>(mailbox), id] {
    // After the loop's end nobody takes the message, and nobody needs it.
    if (auto m = mb.lock()) (void)m->Post(SyncCtxDoneMsg{id});
  });
}

void EventProcessor::Impl::processSyncRequestCanceled(uint32_t id) {
  auto e = syncRequestsById.find(id);
  if (e == syncRequestsById.end()) return;
  const uint64_t txID = e->second.req->tx_id_;
  if (logger.Enabled(kxlog::Level::kDebug)) {
    logger.Debug("sync request cancelled", HexField("txID", txID), kxlog::Uint32("sync_request_id", id));
  }
  syncRequestsById.erase(e);
  auto l = syncRequestsByTxId.find(txID);
  if (l == syncRequestsByTxId.end()) return;
  auto& ids = l->second;
  if (auto pos = std::find(ids.begin(), ids.end(), id); pos != ids.end()) {
    *pos = ids.back();
    ids.pop_back();
  }
  if (ids.empty()) syncRequestsByTxId.erase(l);
}

void EventProcessor::Impl::stopWatcher() {
  logger.Debug("stopping event processor");
  auto [limit, cancelLimit] = kxctx::WithTimeout(kxctx::Context::Background(), stop_time_limit);

  // Running events finish whatever the limit: their commits still need the
  // loop, which is why it stops only afterwards.
  systemEventQueue->MustSetWorkers(0);
  systemEventQueue->WaitWorkers();

  mailbox->StopLoop();
  if (!loop_stopped.WaitUntil(limit.Deadline().value())) {
    logger.Error("event processor internal loop did not stop within timeout", kxlog::Err(limit.Cause()));
  }
  systemEventQueue->Stop();
  if (auto err = systemEventQueue->Wait(limit)) {
    logger.Error("event processor queue did not stop within timeout", kxlog::Err(err));
  }
  // The stop drops a gathering task's delay, not the task's work: the
  // clusters that finished before it are deleted now, as the stop runs every
  // queued deletion. A gathering task that enters meanwhile finds nothing.
  if (cleanups->Waiting()) queueCleanup(false);
  cleanupQueue->Stop();
  if (auto err = cleanupQueue->Wait(limit)) {
    logger.Error("event processor cleanup queue did not stop within timeout", kxlog::Err(err));
  }
  cancelLimit();
  logger.Info("event processor stopped",
              kxlog::Uint("transactions_processed", tx_count_seen.load()),
              kxlog::Int("active_transactions", active_seen.load()));
  mark_processor_stopped();
}

kxerr::Error EventProcessor::Impl::bootstrapTransaction(uint64_t txID, InfoPtr info) {
  if (!accepts_bootstrap.load()) {
    logger.Panic("attempt to bootstrap transaction while event processor is not in bootstrap mode");
  }
  if (auto err = mailbox->Post(BootstrapMsg{txID, std::move(info)})) {
    logger.Error("failed to bootstrap transaction", HexField("txID", txID), kxlog::Err(err));
    return kxerr::Wrapf(err, "failed to bootstrap transaction {}", kxfmt::Quote(kxstrings::Hex(txID)));
  }
  return {};
}

// ---- EventProcessor ----

EventProcessor::EventProcessor(const kxctx::Context& ctx, kxlog::Logger logger,
                               std::shared_ptr<tracing::TraceTracer> tracer, std::chrono::nanoseconds stopTimeLimit,
                               NewTxFunc newTx, NewLLTxFunc newLLTx, Metrics metrics)
    : impl_(std::make_shared<Impl>(ctx, std::move(logger), std::move(tracer), stopTimeLimit, std::move(newTx),
                                   std::move(newLLTx), std::move(metrics))) {
  impl_->start();
}

EventProcessor::~EventProcessor() {
  Stop();
  impl_->watcher_thread.Join();
  impl_->loop_thread.join();
}

void EventProcessor::RegisterTransaction(uint64_t txID, model::TxInfo info, db::LLTx& tx) {
  tx.AddHook(std::make_shared<txHook>(txID, std::make_shared<const model::TxInfo>(std::move(info)), impl_->mailbox,
                                      impl_->logger));
}

kxerr::Error EventProcessor::Bootstrap(db::PrefixIterator& it) {
  impl_->logger.Info("bootstrapping event processor");
  auto err = [&]() -> kxerr::Error {
    for (; it.Valid(); it.Next()) {
      model::TxInfoKey key;
      if (auto e = it.Key([&](db::ByteView b) { return key.UnmarshalBinary(b); })) return e;
      auto info = std::make_shared<model::TxInfo>();
      if (auto e = it.Value([&](db::ByteView b) { return info->UnmarshalBinary(b); })) return e;
      if (auto e = impl_->bootstrapTransaction(key.ID(), std::move(info))) return e;
    }
    return it.Err();
  }();
  return kxerr::Wrapf(err, "failed to bootstrap event processor");
}

void EventProcessor::EndBootstrap() {
  impl_->accepts_bootstrap.store(false);
  if (auto err = impl_->mailbox->Post(SwitchModeMsg{})) {
    impl_->logger.Error("failed to finalize event processor bootstrap", kxlog::Err(err));
  }
}

std::shared_ptr<SyncRequest> EventProcessor::NewSyncRequest(const kxctx::Context& ctx, uint64_t txID) {
  auto req = std::make_shared<SyncRequest>();
  req->tx_id_ = txID;
  std::tie(req->request_ctx_, req->cancel_request_) = kxctx::WithCancel(ctx);
  std::tie(req->ready_, req->mark_ready_) = kxctx::WithCancel(kxctx::Context::Background());
  req->processor_stopped_ = impl_->processorStopped;
  if (auto err = impl_->mailbox->Post(SyncRequestMsg{req})) {
    impl_->logger.Error("failed to create sync request", kxlog::Err(err));
  }
  return req;
}

void EventProcessor::Stop() {
  impl_->stopProcessor();
  impl_->processorStopped.Wait();
}

kxerr::Error SyncRequest::Wait(const kxlog::Logger& logger) {
  std::mutex mu;
  std::condition_variable cv;
  bool woke = false;
  auto wake = [&] {
    std::lock_guard l(mu);
    woke = true;
    cv.notify_all();
  };
  {
    // Declared after what they touch, so they are gone before it is.
    auto onReady = ready_.OnDone(wake);
    auto onCancel = request_ctx_.OnDone(wake);
    auto onStop = processor_stopped_.OnDone(wake);
    std::unique_lock l(mu);
    cv.wait(l, [&] { return woke; });
  }
  return result(logger);
}

struct SyncRequest::Completion {
  std::atomic<bool> fired{false};
  kxlog::Logger logger;
  std::function<void(kxerr::Error)> done;  // taken by the callback that fires
  kxctx::StopRegistration on_ready, on_cancel, on_stop;
};

void SyncRequest::OnComplete(kxlog::Logger logger, std::function<void(kxerr::Error)> done) {
  auto c = std::make_shared<Completion>();
  c->logger = std::move(logger);
  c->done = std::move(done);
  completion_ = c;
  // The callbacks hold the request weakly: a request that its owner dropped
  // is never completed, and its registrations go with it.
  auto fire = [weak = weak_from_this()] {
    std::shared_ptr<SyncRequest> self = weak.lock();
    if (!self) return;
    Completion& c = *self->completion_;
    if (c.fired.exchange(true)) return;
    std::function<void(kxerr::Error)> done = std::move(c.done);
    done(self->result(c.logger));
    // The processor forgets a request still registered; the other callbacks
    // find it fired.
    self->cancel_request_();
  };
  c->on_ready = ready_.OnDone(fire);
  c->on_cancel = request_ctx_.OnDone(fire);
  c->on_stop = processor_stopped_.OnDone(fire);
}

kxerr::Error SyncRequest::result(const kxlog::Logger& logger) const {
  if (ready_.Done()) return {};
  if (request_ctx_.Done()) return request_ctx_.Cause();
  logger.Error("failed to wait for transaction sync", kxlog::Err(ErrEventProcessorIsStopped));
  return ErrEventProcessorIsStopped;
}

}  // namespace orvane::modules::sysevent
