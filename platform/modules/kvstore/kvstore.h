// KVStore puts a fixed scope key in front of every key that it reads, writes,
// deletes or walks inside one storage transaction, so that its owner names
// entries by short keys and never sees the scope. There is no staging: every
// write goes straight into the transaction. Resource metadata uses scopes of
// table 0x0501 and a resource identifier (Fabric); the instance metadata uses
// the empty scope.
//
// Thread safety: used by the thread of its transaction, one call at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/db/storage.h"
#include "platform/db/table_key.h"
#include "platform/interfaces/ikv/ikv.h"

namespace orvane::modules::kvstore {

class KVStore final : public interfaces::ikv::Storage, public db::TxHook {
 public:
  // Use New.
  KVStore(db::LLTx& llTx, db::Bytes scopeBytes, std::string scopeString);

  kxerr::Error Clear() override;
  kxerr::Error Delete(const db::Key& key) override;
  kx::Result<bool> GetFlag(const db::Key& key) override;
  kx::Result<bool> GetFlagOptional(const db::Key& key) override;
  kxerr::Error GetValue(const db::Key& key, const db::ValueFunc& fn) override;
  kx::Result<bool> GetValueIfExists(const db::Key& key, const db::ValueFunc& fn) override;
  kx::Result<bool> KeyExists(const db::Key& key) override;
  std::unique_ptr<db::PrefixIterator> PrefixIterator(const db::Key& prefix) override;
  kxerr::Error SetFlag(const db::Key& key, bool flag) override;
  kxerr::Error SetNewFlag(const db::Key& key, bool flag) override;
  kxerr::Error SetNewValue(const db::Key& key, const db::DatabaseMarshaler& value) override;
  kxerr::Error SetValue(const db::Key& key, const db::DatabaseMarshaler& value) override;

  // Whether the scope holds no entry; fails with the walk's read error.
  kx::Result<bool> IsEmpty();

  // The store stages nothing: its hook calls do nothing.
  kxerr::Error Flush() override { return {}; }
  void OnCommit() override {}
  void OnDiscard() override {}

  const db::Bytes& scopeBytes() const { return scope_bytes_; }
  const std::string& scopeString() const { return scope_string_; }

 private:
  class StoredKey;
  class Iterator;

  db::LLTx& ll_tx_;  // borrowed; never committed or discarded here
  db::Bytes scope_bytes_;
  std::string scope_string_;
};

// New makes a store over llTx with scope and registers it as a hook of llTx.
// A scope that cannot be encoded fails with the encoder's error, and nothing
// is registered.
kx::Result<std::shared_ptr<KVStore>> New(db::LLTx& llTx, const db::Key& scope);

// Fabric hands out stores whose scope is the table key {table, scope}.
template <db::KeyLike S>
class Fabric {
 public:
  explicit Fabric(db::Table table) : table_(table) {}
  kx::Result<std::shared_ptr<KVStore>> Store(db::LLTx& tx, const S& scope) const {
    return New(tx, db::TableKey<S>(table_, scope));
  }
  void Stop() {}

 private:
  db::Table table_;
};

template <db::KeyLike S>
Fabric<S> NewFabric(db::Table table) {
  return Fabric<S>(table);
}

}  // namespace orvane::modules::kvstore
