// A stand-in for the transaction engine, for the processor's tests and its
// kill helper: transactions whose records list the events they fired and the
// events they carried out, written and registered the way the engine's
// commit does, over a real database. What an event's handler fires is
// scripted by the event's text, and every carried-out event adds 1 to a
// counter of its own in the handler's transaction, so that a test can tell
// how many times an event was handled for good.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/db/storage.h"
#include "platform/db/table_key.h"
#include "platform/model/tables.h"
#include "platform/modules/sysevent/processor.h"

namespace orvane::modules::sysevent::testing {

using namespace std::chrono_literals;
using EventPtr = std::shared_ptr<model::SystemEvent>;

inline EventPtr StateChanged(uint64_t r) {
  return std::make_shared<model::SystemEventResourceStateChanged>(model::ResourceID(r));
}
inline EventPtr FieldChanged(uint64_t r, std::string f) {
  return std::make_shared<model::SystemEventFieldStateChanged>(model::FieldID(std::move(f), model::ResourceID(r)));
}
inline EventPtr SingleDuplicate(uint64_t r) {
  return std::make_shared<model::SystemEventUpdateSingleDuplicate>(model::ResourceID(r));
}
inline EventPtr ResourceReady(uint64_t r) {
  return std::make_shared<model::SystemEventSendResourceReady>(model::ResourceID(r));
}
inline EventPtr RemoveRef(uint64_t s, uint64_t t) {
  return std::make_shared<model::SystemEventRemoveResourceRef>(model::ResourceID(s), model::ResourceID(t), 1);
}

// The table of the handled-counters; no engine table uses it.
inline db::TableKey<db::String16> HandledCounterKey(const std::string& eventText) {
  return db::TableKey(db::Table(0x7F01), db::String16(eventText));
}

class Engine {
 public:
  Engine(db::LLDb& db, kxlog::Logger logger) : db_(db), logger_(std::move(logger)) {}
  ~Engine() { proc.reset(); }

  // Bootstrap takes up the stored records first, as the core's start does.
  void Start(bool bootstrap, Metrics metrics = {}) {
    NewTxFunc newTx = [this](const kxctx::Context&, std::string_view name,
                             bool) -> kx::Result<std::unique_ptr<Tx>> {
      return std::make_unique<FakeTx>(*this, ++next_id, std::string(name));
    };
    NewLLTxFunc newLLTx = [this](const kxctx::Context& ctx, std::string_view name, bool writable) {
      auto tx = db_.NewTransaction(ctx, name, writable);
      if (name == "TxInfoCleanup") tx->AddHook(std::make_shared<CleanupHook>(*this));
      return tx;
    };
    proc = std::make_unique<EventProcessor>(kxctx::Context::Background(), logger_, nullptr, 60s, newTx, newLLTx,
                                            std::move(metrics));
    if (bootstrap) {
      auto tx = db_.NewTransaction(kxctx::Context::Background(), "PlatformBootstrap", false);
      auto it = tx->PrefixIterator(model::TableTransactionInformation);
      uint64_t last = 0;
      {
        auto scan = tx->PrefixIterator(model::TableTransactionInformation);
        for (; scan->Valid(); scan->Next()) {
          model::TxInfoKey k;
          if (!scan->Key([&](db::ByteView b) { return k.UnmarshalBinary(b); })) last = std::max(last, k.ID());
        }
        scan->Close();
      }
      // Numbers of a run before a restart are never handed out again.
      next_id = std::max<uint64_t>(next_id, last + 1000);
      bootstrap_err = proc->Bootstrap(*it);
      it->Close();
      tx->Discard();
    }
    proc->EndBootstrap();
  }

  kxerr::Error commitRecord(db::LLTx& tx, uint64_t id, const std::vector<EventPtr>& events,
                            const std::vector<model::TxEventId>& handled) {
    model::TxInfo info;
    info.FieldsAffected.emplace();
    info.Handled = handled;
    info.Events.emplace();
    for (const auto& e : events) info.Events->push_back({e, id});
    if (auto err = tx.SetValue(model::TxInfoKey(id), info)) return err;
    proc->RegisterTransaction(id, info, tx);
    return tx.Commit();
  }

  // A client commit that fired events; returns its number.
  uint64_t Commit(const std::vector<EventPtr>& events) {
    const uint64_t id = ++next_id;
    auto tx = db_.NewTransactionWithID(kxctx::Context::Background(), "client", true, id);
    commit_err = commitRecord(*tx, id, events, {});
    return id;
  }

  kxerr::Error Sync(uint64_t id) {
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), 20s);
    return proc->NewSyncRequest(ctx, id)->Wait(logger_);
  }

  size_t StoredRecords() {
    auto tx = db_.NewTransaction(kxctx::Context::Background(), "count", false);
    auto it = tx->PrefixIterator(model::TableTransactionInformation);
    size_t n = 0;
    for (; it->Valid(); it->Next()) ++n;
    if (it->Err()) n = SIZE_MAX;
    it->Close();
    tx->Discard();
    return n;
  }

  // How many committed handler transactions carried the event out.
  uint64_t HandledCount(const EventPtr& e) {
    auto tx = db_.NewTransaction(kxctx::Context::Background(), "count", false);
    auto v = tx->GetCounter(HandledCounterKey(e->String()));
    tx->Discard();
    return v ? *v : 0;
  }

  bool WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, pred);
  }
  // Position of an event's run among the carried-out events; -1 if none.
  int RanAt(const EventPtr& e) {
    std::lock_guard l(mu);
    auto it = std::find(executed.begin(), executed.end(), e->String());
    return it == executed.end() ? -1 : static_cast<int>(it - executed.begin());
  }
  int Runs(const EventPtr& e) {
    std::lock_guard l(mu);
    return runs[e->String()];
  }
  void Fires(const EventPtr& e, std::vector<EventPtr> then) {
    std::lock_guard l(mu);
    fires[e->String()] = std::move(then);
  }

  std::unique_ptr<EventProcessor> proc;
  std::atomic<uint64_t> next_id{0};
  kxerr::Error bootstrap_err;
  kxerr::Error commit_err;
  // Called after every committed handler transaction with their count.
  std::function<void(int)> after_handler_commit;
  // Called in every record deletion before its storage commit.
  std::function<void()> before_cleanup_commit;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> executed;             // carried out, in order; guarded by mu
  std::map<std::string, int> runs;               // attempts per event; guarded by mu
  std::map<std::string, std::vector<EventPtr>> fires;  // guarded by mu
  std::map<std::string, int> conflicts_left;           // guarded by mu
  std::set<std::string> conflict_forever;              // guarded by mu
  std::map<std::string, int> refusals_left;  // commits the disk refuses; guarded by mu
  int cleanups = 0;                              // committed record deletions; guarded by mu
  int handler_commits = 0;                       // guarded by mu

 private:
  class FakeTx final : public Tx {
   public:
    FakeTx(Engine& e, uint64_t id, std::string name)
        : e_(e), id_(id), name_(std::move(name)),
          tx_(e.db_.NewTransactionWithID(kxctx::Context::Background(), name_, true, id)) {}
    kxerr::Error Commit() override {
      {
        std::lock_guard l(e_.mu);
        if (e_.refusals_left[text_] > 0) {
          --e_.refusals_left[text_];
          return kxerr::Wrapf(db::ErrWriteRefused, "scripted");
        }
      }
      if (auto err = e_.commitRecord(*tx_, id_, fired_, handled_)) return err;
      int n;
      {
        std::lock_guard l(e_.mu);
        n = ++e_.handler_commits;
      }
      if (e_.after_handler_commit) e_.after_handler_commit(n);
      return {};
    }
    void Discard() override { tx_->Discard(); }
    std::string Name() const override { return name_; }
    kxerr::Error ProcessSystemEvent(const model::TxEventId& id, const model::SystemEventInfo& info) override {
      text_ = info.Event->String();
      std::lock_guard l(e_.mu);
      ++e_.runs[text_];
      if (e_.conflicts_left[text_] > 0 || e_.conflict_forever.contains(text_)) {
        --e_.conflicts_left[text_];
        e_.cv.notify_all();
        return kxerr::Wrapf(db::ErrConflict, "scripted");
      }
      if (auto r = tx_->IncrementCounter(HandledCounterKey(text_)); r.err) return r.err;
      fired_ = e_.fires[text_];
      handled_ = {id};
      // Noted before the commit: a sync may return as soon as it is done.
      e_.executed.push_back(text_);
      e_.cv.notify_all();
      return {};
    }

   private:
    Engine& e_;
    const uint64_t id_;
    const std::string name_;
    std::unique_ptr<db::LLTx> tx_;
    std::string text_;
    std::vector<EventPtr> fired_;
    std::vector<model::TxEventId> handled_;
  };

  class CleanupHook final : public db::TxHook {
   public:
    explicit CleanupHook(Engine& e) : e_(e) {}
    kxerr::Error Flush() override {
      if (e_.before_cleanup_commit) e_.before_cleanup_commit();
      return {};
    }
    void OnCommit() override {
      std::lock_guard l(e_.mu);
      ++e_.cleanups;
      e_.cv.notify_all();
    }
    void OnDiscard() override {}

   private:
    Engine& e_;
  };

  db::LLDb& db_;
  kxlog::Logger logger_;
};

}  // namespace orvane::modules::sysevent::testing
