// The operations of a scoped key-value store, as the rest of the system holds
// them: a part of the database under a fixed scope, named by short keys of its
// owner's own, inside one storage transaction.
//
// Thread safety: used by the thread of its transaction, one call at a time.
#pragma once

#include <memory>

#include "platform/db/storage.h"

namespace orvane::interfaces::ikv {

class Storage {
 public:
  virtual ~Storage() = default;
  // Deletes every entry of the scope.
  [[nodiscard]] virtual kxerr::Error Clear() = 0;
  // Deleting an absent entry succeeds.
  [[nodiscard]] virtual kxerr::Error Delete(const db::Key& key) = 0;
  // A stored byte other than 0 is true; on any error the flag is false.
  virtual kx::Result<bool> GetFlag(const db::Key& key) = 0;
  // An absent entry gives false and no error.
  virtual kx::Result<bool> GetFlagOptional(const db::Key& key) = 0;
  // An absent entry fails with an error that wraps db::ErrKeyNotFound.
  [[nodiscard]] virtual kxerr::Error GetValue(const db::Key& key, const db::ValueFunc& fn) = 0;
  virtual kx::Result<bool> GetValueIfExists(const db::Key& key, const db::ValueFunc& fn) = 0;
  virtual kx::Result<bool> KeyExists(const db::Key& key) = 0;
  // The entries whose keys begin with prefix, keys without the scope.
  // REQUIRES: closed before the transaction ends.
  virtual std::unique_ptr<db::PrefixIterator> PrefixIterator(const db::Key& prefix) = 0;
  [[nodiscard]] virtual kxerr::Error SetFlag(const db::Key& key, bool flag) = 0;
  [[nodiscard]] virtual kxerr::Error SetNewFlag(const db::Key& key, bool flag) = 0;
  // db::ErrKeyExists when the entry exists.
  [[nodiscard]] virtual kxerr::Error SetNewValue(const db::Key& key, const db::DatabaseMarshaler& value) = 0;
  [[nodiscard]] virtual kxerr::Error SetValue(const db::Key& key, const db::DatabaseMarshaler& value) = 0;
};

}  // namespace orvane::interfaces::ikv
