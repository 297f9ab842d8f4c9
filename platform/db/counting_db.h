// A database wrapper for tests that counts transactions by name (opened,
// committed, still alive) and can act after each commit: the migrations'
// kill helper stops its own process there.
//
// Thread safety: one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/db/storage.h"

namespace orvane::db::testing {

// Each call goes on to inner_, and each transaction comes back wrapped in a Tx that holds a
// reference to this object. So the wrapped database must outlive this one, and this one must
// outlive every transaction it hands out: even a Tx destructor writes to live_.
class CountingDB final : public db::LLDb {
 public:
  // Called after every successful commit with the transaction's name and the
  // number of commits of that name so far.
  using AfterCommit = std::function<void(const std::string& name, int count)>;

  // An empty callback is fine, because Commit tests it before calling.
  explicit CountingDB(db::LLDb& inner, AfterCommit after = {}) : inner_(inner), after_(std::move(after)) {}

  void Close() override { inner_.Close(); }
  std::unique_ptr<db::LLTx> NewTransaction(const kxctx::Context& ctx, std::string_view name, bool writable) override {
    // The inner transaction is opened before the Tx constructor runs, so if opening throws,
    // nothing is counted. The name is copied into a string because the view may not live as long
    // as the transaction.
    return std::make_unique<Tx>(*this, inner_.NewTransaction(ctx, name, writable), std::string(name));
  }
  std::unique_ptr<db::LLTx> NewTransactionWithID(const kxctx::Context& ctx, std::string_view name, bool writable,
                                                 uint64_t txID) override {
    return std::make_unique<Tx>(*this, inner_.NewTransactionWithID(ctx, name, writable, txID), std::string(name));
  }
  // The comma expression drops the reference that inner_ returns and yields this wrapper, so a
  // chained call stays on the counting object.
  LLDb& SetLogReads(bool on) override { return inner_.SetLogReads(on), *this; }
  LLDb& SetLogScans(bool on) override { return inner_.SetLogScans(on), *this; }
  LLDb& SetLogWrites(bool on) override { return inner_.SetLogWrites(on), *this; }

  // Looks up with find, because operator[] would insert an entry and cannot be used in a const
  // method. A name never committed gives 0.
  int Commits(const std::string& name) const {
    auto it = commits_.find(name);
    return it == commits_.end() ? 0 : it->second;
  }
  // Transactions handed out and not yet destroyed.
  int Live() const { return live_; }
  // Counts read-only and writable transactions alike, whatever became of them: three opened under
  // one name with two successful commits give 3 here and 2 from Commits.
  int Opened(const std::string& name) const {
    auto it = opened_.find(name);
    return it == opened_.end() ? 0 : it->second;
  }

 private:
  class Tx final : public db::LLTx {
   public:
    Tx(CountingDB& db, std::unique_ptr<db::LLTx> inner, std::string name)
        : db_(db), inner_(std::move(inner)), name_(std::move(name)) {
      // Uses the member name_, since the parameter name has already been moved from.
      ++db_.opened_[name_];
      ++db_.live_;
    }
    // The live count falls here and not in Commit or Discard, so a finished transaction that is
    // still held counts as live.
    ~Tx() override { --db_.live_; }
    void AddHook(std::shared_ptr<db::TxHook> hook) override { inner_->AddHook(std::move(hook)); }
    kxerr::Error Commit() override {
      kxerr::Error err = inner_->Commit();
      if (!err) {
        // The count goes up before the callback runs, so the first successful commit reports 1 and
        // Commits called from the callback already includes it. A failed commit changes no count
        // and calls nothing.
        int n = ++db_.commits_[name_];
        // Runs inside Commit, after the inner commit succeeded but before the caller sees the
        // result. A callback that ends the process here leaves a finished commit whose caller
        // never went on.
        if (db_.after_) db_.after_(name_, n);
      }
      return err;
    }
    db::DecrementResult DecrementCounter(const db::Key& key) override { return inner_->DecrementCounter(key); }
    db::DecrementResult DecrementCounterBy(const db::Key& key, uint64_t d) override {
      return inner_->DecrementCounterBy(key, d);
    }
    kxerr::Error Delete(const db::Key& key) override { return inner_->Delete(key); }
    kxerr::Error DeleteBytes(db::ByteView key) override { return inner_->DeleteBytes(key); }
    void Discard() override { inner_->Discard(); }
    kx::Result<uint64_t> GetCounter(const db::Key& key) override { return inner_->GetCounter(key); }
    kxerr::Error GetValue(const db::Key& key, const db::ValueFunc& fn) override { return inner_->GetValue(key, fn); }
    kx::Result<db::Bytes> GetValueCopy(const db::Key& key) override { return inner_->GetValueCopy(key); }
    kx::Result<bool> GetValueIfExists(const db::Key& key, const db::ValueFunc& fn) override {
      return inner_->GetValueIfExists(key, fn);
    }
    db::IncrementResult IncrementCounter(const db::Key& key) override { return inner_->IncrementCounter(key); }
    db::IncrementResult IncrementCounterBy(const db::Key& key, uint64_t d) override {
      return inner_->IncrementCounterBy(key, d);
    }
    bool IsReadOnly() const override { return inner_->IsReadOnly(); }
    kx::Result<bool> KeyExists(const db::Key& key) override { return inner_->KeyExists(key); }
    std::unique_ptr<db::PrefixIterator> PrefixIterator(const db::Key& prefix) override {
      return inner_->PrefixIterator(prefix);
    }
    kxerr::Error SetKeyValue(const db::KeyValue& kv) override { return inner_->SetKeyValue(kv); }
    kxerr::Error SetNewKeyValue(const db::KeyValue& kv) override { return inner_->SetNewKeyValue(kv); }
    kxerr::Error SetNewValue(const db::Key& key, const db::DatabaseMarshaler* v) override {
      return inner_->SetNewValue(key, v);
    }
    kxerr::Error SetValue(const db::Key& key, const db::DatabaseMarshaler* v) override {
      return inner_->SetValue(key, v);
    }

   private:
    CountingDB& db_;
    std::unique_ptr<db::LLTx> inner_;
    std::string name_;
  };

  db::LLDb& inner_;
  AfterCommit after_;
  std::map<std::string, int> commits_;
  std::map<std::string, int> opened_;
  int live_ = 0;
};

}  // namespace orvane::db::testing
