// The transaction information record and its key in the two layouts that the
// upgrade to schema 1 moves between. Both are built from the schema-0 element
// types, which encode exactly like the current ones; they differ only in the
// table of the key and the width of the counts (16 bits in schema 0, 32 bits
// in schema 1). schema0::TxInfo is the frozen record of table 0xE101; the
// schema-1 package names the other instance.
//
// Thread safety: plain values, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/db/codec.h"
#include "platform/db/table_key.h"
#include "platform/migrations/schema0/events.h"
#include "platform/migrations/schema0/ids.h"
#include "util/tracing/tracing.h"

namespace orvane::migrations::schema0 {

using FieldsAffectedMap = std::unordered_map<ResourceID, std::vector<FieldID>>;

// TxInfoKeyT is the table number and the transaction number (10 bytes).
template <uint16_t TableNo>
class TxInfoKeyT final : public db::Key {
 public:
  TxInfoKeyT() = default;
  explicit TxInfoKeyT(uint64_t id) : id_(id) {}
  uint64_t ID() const { return id_; }
  size_t Size() const override { return 10; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override {
    if (buf.size() < 10) return {0, kxerr::Wrap(db::ErrSmallBuffer, "can't serialize 'TxInfoKey' type")};
    db::FieldEncoder enc(buf);
    enc.MarshalField(db::Table(TableNo));
    enc.MarshalField(db::UInt64(id_));
    return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'TxInfoKey' type")};
  }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) {
    db::FieldEncoder dec = db::NewTableKeyDecoder(data, db::Table(TableNo));
    db::UInt64 id;
    dec.UnmarshalField(id);
    if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't deserialize 'TxInfoKey' type");
    id_ = id.value;
    return {};
  }
  std::string String() const override;

 private:
  uint64_t id_ = 0;
};

// TxInfoT is the record: Handled, Events, FieldsAffected, each count of
// CountBytes (2 or 4) bytes.
template <int CountBytes>
class TxInfoT {
 public:
  FieldsAffectedMap FieldsAffected;
  std::vector<TxEventId> Handled;
  std::vector<SystemEventInfo> Events;

  size_t Size() const;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  // Replaces the three members only when every part decodes.
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // "Handled:", "Generated:" and "FieldsAffected:" sections, one line each.
  std::string String() const;
  // The record carries no trace context: an empty carrier and path.
  tracing::SpanInfoWithCarrier SpanInfo() const { return {}; }
};

extern template class TxInfoT<2>;
extern template class TxInfoT<4>;
extern template class TxInfoKeyT<0xE101>;
extern template class TxInfoKeyT<0xE102>;

using TxInfoKey = TxInfoKeyT<0xE101>;
using TxInfo = TxInfoT<2>;

}  // namespace orvane::migrations::schema0
