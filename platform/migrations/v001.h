// Internals of step 1 that tests reach directly.
#pragma once

#include <cstdint>

#include "platform/db/storage.h"
#include "platform/migrations/schema0/notification.h"
#include "platform/migrations/schema1/txinfo.h"
#include "util/kxlog/kxlog.h"

namespace orvane::migrations {

// Checks, inside tx, that the schema-1 record under newK reads back equal to
// txInfo; a difference stops the process. Where one field list is a prefix
// of the other, the side without an entry at the first difference is logged
// as "<missing>".
void v001_validateNewTxInfo(const kxlog::Logger& logger, db::LLTx& tx, uint64_t newK, const schema1::TxInfo& txInfo);

// Renumbers the schema-0 value statuses (1 to 3) of every field info of n to
// the current ones (0 to 2). A status with no current counterpart fails, and
// n is then partly converted and must be dropped.
[[nodiscard]] kxerr::Error RenumberValueStatuses(schema0::Notification& n);

// A record handed to the storage transaction, which takes values through
// the marshaler interface.
template <class T>
class StoredRef final : public db::DatabaseMarshaler {
 public:
  explicit StoredRef(const T& v) : v_(v) {}
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override { return v_.MarshalTo(buf); }
  size_t Size() const override { return v_.Size(); }

 private:
  const T& v_;
};

template <class T>
StoredRef<T> ToStored(const T& v) {
  return StoredRef<T>(v);
}

}  // namespace orvane::migrations
