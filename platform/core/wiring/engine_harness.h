// Test-only: the engine wired to its after-commit modules over one database
// by the core's own wiring (platform/core/wiring): the sequences, the event
// processor, the factory, and on request the notification module with the
// resource schema registry, its queue cleanup and the periodic cache
// cleanup. It also lets a test watch and steer the event transactions, and
// wait for their commits and for record cleanups with a deadline.
//
// Thread safety: Start, Stop and the destructor from the test's thread; the
// rest from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/transaction/tx.h"
#include "platform/core/wiring/wiring.h"
#include "platform/model/tables.h"
#include "platform/model/tx_info.h"
#include "platform/modules/cachecleanup/cachecleanup.h"
#include "platform/modules/notify/module.h"

namespace orvane::core::transaction::testing {

using namespace std::chrono_literals;
namespace sysevent = modules::sysevent;
namespace cachecleanup = modules::cachecleanup;
namespace notify = modules::notify;

// A clock the test moves by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::milliseconds start) : ms_(start.count()) {}
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void Advance(std::chrono::milliseconds d) { ms_ += d.count(); }

 private:
  std::atomic<int64_t> ms_;
};

inline uint16_t TableOf(const db::Bytes& key) { return key.size() < 2 ? 0 : uint16_t(key[0] << 8 | key[1]); }

// Every stored record but the transaction records and the sequences: what
// the graph is, whatever transaction numbers made it.
inline std::map<db::Bytes, db::Bytes> GraphDump(db::LLDb& database) {
  auto t = database.NewTransaction(kxctx::Context::Background(), "dump", false);
  auto it = t->PrefixIterator(db::Empty());
  std::map<db::Bytes, db::Bytes> out;
  for (; it->Valid(); it->Next()) {
    db::Bytes key = it->KeyCopy();
    const uint16_t table = TableOf(key);
    if (table == model::TableTransactionInformation.value || table == model::TableSequence.value) continue;
    out.emplace(std::move(key), it->ValueCopy());
  }
  if (it->Err()) kxerr::Raise(it->Err());
  it->Close();
  t->Discard();
  return out;
}

using EventTxWrap = wiring::EventTxWrap;
using CleanupTxWrap = wiring::CleanupTxWrap;

// An event transaction passed through, with a test's hooks around the steps
// of an event that was carried out.
class HookedEventTx final : public sysevent::Tx {
 public:
  using Hook = std::function<void(const model::TxEventId& id, const model::SystemEvent& event)>;
  struct Hooks {
    Hook before_commit;
    Hook committed;  // after a successful commit
  };
  HookedEventTx(std::unique_ptr<sysevent::Tx> tx, Hooks hooks) : tx_(std::move(tx)), hooks_(std::move(hooks)) {}
  kxerr::Error Commit() override {
    if (event_ && hooks_.before_commit) hooks_.before_commit(id_, *event_);
    kxerr::Error err = tx_->Commit();
    if (!err && event_ && hooks_.committed) hooks_.committed(id_, *event_);
    return err;
  }
  void Discard() override { tx_->Discard(); }
  std::string Name() const override { return tx_->Name(); }
  kxerr::Error ProcessSystemEvent(const model::TxEventId& id, const model::SystemEventInfo& info) override {
    kxerr::Error err = tx_->ProcessSystemEvent(id, info);
    if (!err) {
      id_ = id;
      event_ = info.Event;
    }
    return err;
  }

 private:
  std::unique_ptr<sysevent::Tx> tx_;
  const Hooks hooks_;
  model::TxEventId id_;
  std::shared_ptr<model::SystemEvent> event_;  // set once carried out
};

inline EventTxWrap HookEventTx(HookedEventTx::Hooks hooks) {
  return [hooks = std::move(hooks)](std::unique_ptr<sysevent::Tx> tx) -> std::unique_ptr<sysevent::Tx> {
    return std::make_unique<HookedEventTx>(std::move(tx), hooks);
  };
}

struct HarnessOptions {
  // Absent: the system clock.
  std::shared_ptr<const Clock> clock;
  std::chrono::nanoseconds stop_time_limit = 60s;
  // Wraps every event transaction the processor opens.
  EventTxWrap wrap_event_tx;
  // The notification module, enabled in every transaction and bootstrapped
  // after the processor; notifyCleanup makes it too and also starts its
  // queue cleanup, each of whose transactions wrapCleanupTx wraps when set.
  bool notifications = false;
  bool notify_cleanup = false;
  CleanupTxWrap wrap_cleanup_tx;

  // ---- Modules (the controller, schema and notification tests) ----
  // Turns on the modules the engine runs with; applied to the shared
  // settings before the factory is made.
  std::function<void(Settings&)> enable_modules;
};

class EngineHarness {
 public:
  using Options = HarnessOptions;

  EngineHarness(db::LLDb& database, kxlog::Logger logger, Options options = {})
      : db_(database), logger_(std::move(logger)), options_(std::move(options)) {}
  ~EngineHarness() {
    Stop();
    cache_cleanup_.reset();
    engine_.reset();
  }
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  // The core's start, up to the switch of the processor to normal mode (and
  // the queue cleanup when asked for).
  [[nodiscard]] kxerr::Error Start() {
    wiring::Options o;
    o.logger = logger_;
    o.clock = options_.clock;
    o.stop_time_limit = options_.stop_time_limit;
    o.notifications = options_.notifications || options_.notify_cleanup;
    o.notify_cleanup = options_.notify_cleanup;
    o.modules = false;
    o.adjust_settings = options_.enable_modules;
    o.wrap_event_tx = [this](std::unique_ptr<sysevent::Tx> tx) {
      // Every committed event transaction wakes the waiters.
      std::unique_ptr<sysevent::Tx> out = std::make_unique<HookedEventTx>(
          std::move(tx),
          HookedEventTx::Hooks{.committed = [this](auto&, auto&) { bump(event_commits_); }});
      if (options_.wrap_event_tx) out = options_.wrap_event_tx(std::move(out));
      return out;
    };
    o.on_storage_tx = [this](std::string_view name, db::LLTx& t) {
      if (name == "TxInfoCleanup") t.AddHook(std::make_shared<CleanupWatch>(*this));
    };
    o.wrap_cleanup_tx = options_.wrap_cleanup_tx;
    auto e = wiring::Engine::Start(kxctx::Context::Background(), db_, std::move(o));
    if (!e) return e.error();
    engine_ = std::move(*e);
    return {};
  }

  // The cache cleanup first, then the notifications, then the processor, as
  // the core's shutdown.
  void Stop() {
    if (cache_cleanup_) cache_cleanup_->Stop();
    if (engine_) engine_->Stop();
  }

  void StartCacheCleanup(std::chrono::nanoseconds interval) {
    cache_cleanup_ = cachecleanup::NewCacheCleanup(logger_.Named("CacheCleanup"), interval);
    engine_->StartCacheCleanup(*cache_cleanup_);
  }

  kx::Result<std::unique_ptr<Tx>> NewTx(const kxctx::Context& ctx, interfaces::itx::TxOptions options) {
    return engine_->NewTx(ctx, options);
  }

  std::unique_ptr<Tx> Open(bool writable = true, std::string_view name = "test") {
    auto tx = engine_->NewTx(kxctx::Context::Background(), {.name = name, .writable = writable});
    if (!tx) kxerr::Raise(tx.error());
    return std::move(*tx);
  }

  // The core's sync: returns once the transaction is complete.
  [[nodiscard]] kxerr::Error Sync(uint64_t txID) {
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), 60s);
    return engine_->Processor().NewSyncRequest(ctx, txID)->Wait(logger_);
  }

  // Waits until pred holds, checking after every committed event
  // transaction and record cleanup; false when the deadline passes first.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds deadline = 60s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, deadline, pred);
  }
  // Waits until the cleanup has deleted every transaction record.
  bool WaitUntilNoRecords() {
    return WaitUntil([&] { return StoredRecords() == 0; });
  }

  size_t StoredRecords() {
    auto t = db_.NewTransaction(kxctx::Context::Background(), "count", false);
    auto it = t->PrefixIterator(model::TableTransactionInformation);
    size_t n = 0;
    for (; it->Valid(); it->Next()) ++n;
    if (it->Err()) n = SIZE_MAX;
    it->Close();
    t->Discard();
    return n;
  }

  int Cleanups() {
    std::lock_guard l(mu_);
    return cleanups_;
  }

  // REQUIRES: started with notifications.
  notify::Module& notifications() { return *engine_->Notifications(); }
  sysevent::EventProcessor& processor() { return engine_->Processor(); }

 private:
  class CleanupWatch final : public db::TxHook {
   public:
    explicit CleanupWatch(EngineHarness& h) : h_(h) {}
    kxerr::Error Flush() override { return {}; }
    void OnCommit() override { h_.bump(h_.cleanups_); }
    void OnDiscard() override {}

   private:
    EngineHarness& h_;
  };

  void bump(int& counter) {
    std::lock_guard l(mu_);
    ++counter;
    cv_.notify_all();
  }

  db::LLDb& db_;
  const kxlog::Logger logger_;
  const Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  int event_commits_ = 0;  // guarded by mu_
  int cleanups_ = 0;      // guarded by mu_
  std::unique_ptr<wiring::Engine> engine_;
  std::unique_ptr<cachecleanup::CacheControl> cache_cleanup_;
};

}  // namespace orvane::core::transaction::testing
