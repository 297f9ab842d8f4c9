// StoredValue lets a model value that meets the codec contract structurally
// (an identifier, a list of them) be handed to the storage transaction, which
// takes values through the DatabaseMarshaler interface. Identifiers stay
// plain values without a virtual table; only the value on its way to storage
// pays for one.
#pragma once

#include <utility>

#include "platform/db/codec.h"

namespace orvane::model {

template <db::Marshalable T>
class StoredValue final : public db::DatabaseMarshaler {
 public:
  explicit StoredValue(T v) : v_(std::move(v)) {}
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override { return v_.MarshalTo(buf); }
  size_t Size() const override { return v_.Size(); }
  const T& Get() const { return v_; }

 private:
  T v_;
};

template <db::Marshalable T>
StoredValue(T) -> StoredValue<T>;

}  // namespace orvane::model
