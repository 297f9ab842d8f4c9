// The metadata stores a read-only transaction hands out: reads pass through,
// writes are refused with interfaces::itx::ErrReadOnly. The storage transaction under
// them takes a write for a programming error, but any caller (a client's
// request, an in-server controller) may ask for one: that is the caller's
// error, never a stop of the server.
//
// Thread safety: that of the wrapped store.
#pragma once

#include <memory>
#include <utility>

#include "platform/interfaces/ikv/ikv.h"
#include "platform/interfaces/itx/itx.h"

namespace orvane::core::transaction {

class ReadOnlyStore final : public interfaces::ikv::Storage {
 public:
  explicit ReadOnlyStore(std::shared_ptr<interfaces::ikv::Storage> inner) : inner_(std::move(inner)) {}

  kxerr::Error Clear() override { return interfaces::itx::ErrReadOnly; }
  kxerr::Error Delete(const db::Key&) override { return interfaces::itx::ErrReadOnly; }
  kxerr::Error SetFlag(const db::Key&, bool) override { return interfaces::itx::ErrReadOnly; }
  kxerr::Error SetNewFlag(const db::Key&, bool) override { return interfaces::itx::ErrReadOnly; }
  kxerr::Error SetNewValue(const db::Key&, const db::DatabaseMarshaler&) override {
    return interfaces::itx::ErrReadOnly;
  }
  kxerr::Error SetValue(const db::Key&, const db::DatabaseMarshaler&) override {
    return interfaces::itx::ErrReadOnly;
  }

  kx::Result<bool> GetFlag(const db::Key& key) override { return inner_->GetFlag(key); }
  kx::Result<bool> GetFlagOptional(const db::Key& key) override {
    return inner_->GetFlagOptional(key);
  }
  kxerr::Error GetValue(const db::Key& key, const db::ValueFunc& fn) override {
    return inner_->GetValue(key, fn);
  }
  kx::Result<bool> GetValueIfExists(const db::Key& key, const db::ValueFunc& fn) override {
    return inner_->GetValueIfExists(key, fn);
  }
  kx::Result<bool> KeyExists(const db::Key& key) override { return inner_->KeyExists(key); }
  std::unique_ptr<db::PrefixIterator> PrefixIterator(const db::Key& prefix) override {
    return inner_->PrefixIterator(prefix);
  }

 private:
  std::shared_ptr<interfaces::ikv::Storage> inner_;
};

// store itself in a writable transaction, its read-only view otherwise.
inline std::shared_ptr<interfaces::ikv::Storage> GuardedStore(
    std::shared_ptr<interfaces::ikv::Storage> store, bool readOnly) {
  if (!readOnly) return store;
  return std::make_shared<ReadOnlyStore>(std::move(store));
}

}  // namespace orvane::core::transaction
