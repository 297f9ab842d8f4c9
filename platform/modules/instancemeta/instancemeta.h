// Facts about the database instance as a whole, under plain names, in the same
// database as everything else: a scoped store with the empty scope whose entry
// keys are the names as String32 (4-byte length first). Every name shorter
// than 65536 bytes therefore begins with two zero bytes, which no table number
// uses, so these entries never fall inside a table. The one entry the system
// keeps is "DBSchemaVersion" (a UInt32: migration steps applied).
//
// Thread safety: used by the thread of its transaction, one call at a time.
#pragma once

#include <memory>
#include <string_view>

#include "platform/db/storage.h"
#include "platform/db/table_key.h"
#include "platform/modules/kvstore/kvstore.h"

namespace orvane::modules::instancemeta {

// The table number of the instance metadata; keys carry no table prefix.
inline const db::Table TableInstanceMetadata(0x0001);

class KVStore {
 public:
  explicit KVStore(std::shared_ptr<kvstore::KVStore> kv) : kv_(std::move(kv)) {}

  [[nodiscard]] kxerr::Error SetValue(std::string_view name, const db::DatabaseMarshaler& value);
  // db::ErrKeyExists when the entry exists.
  [[nodiscard]] kxerr::Error SetNewValue(std::string_view name, const db::DatabaseMarshaler& value);
  kx::Result<bool> KeyExists(std::string_view name);
  // An absent entry fails with an error that wraps db::ErrKeyNotFound.
  [[nodiscard]] kxerr::Error GetValue(std::string_view name, const db::ValueFunc& fn);
  kx::Result<bool> GetValueIfExists(std::string_view name, const db::ValueFunc& fn);
  [[nodiscard]] kxerr::Error Delete(std::string_view name);
  [[nodiscard]] kxerr::Error SetFlag(std::string_view name, bool flag);
  [[nodiscard]] kxerr::Error SetNewFlag(std::string_view name, bool flag);
  kx::Result<bool> GetFlag(std::string_view name);
  // An absent entry gives false and no error.
  kx::Result<bool> GetFlagOptional(std::string_view name);
  // The entries whose stored key begins with prefix's String32 encoding, its
  // length included; keys come back in their String32 form.
  std::unique_ptr<db::PrefixIterator> PrefixIterator(std::string_view prefix);

 private:
  std::shared_ptr<kvstore::KVStore> kv_;
};

// New is the scoped store of llTx with the empty scope (registered as a hook
// of llTx).
kx::Result<KVStore> New(db::LLTx& llTx);

class Fabric {
 public:
  explicit Fabric(db::Table table) : table_(table) {}
  kx::Result<KVStore> Store(db::LLTx& tx) const { return New(tx); }
  void Stop() {}
  db::Table table() const { return table_; }

 private:
  db::Table table_;
};

Fabric NewFabric();

}  // namespace orvane::modules::instancemeta
