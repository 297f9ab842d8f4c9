// The transaction information record (table 0xE102): what one writable
// transaction hands over to the event processor: the events it fired, the
// events of earlier transactions it carried out, and its affected fields.
//
// Thread safety: a plain value; built on the committing thread, read-only
// after the hand-over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/codec.h"
#include "platform/model/event_kinds.h"
#include "platform/model/ids.h"
#include "platform/model/system_events.h"
#include "platform/model/tables.h"
#include "util/tracing/tracing.h"

namespace orvane::model {

// TxInfoKey: table 0xE102 and the transaction ID.
class TxInfoKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  TxInfoKey() = default;
  explicit TxInfoKey(uint64_t id) : id_(id) {}
  uint64_t ID() const { return id_; }

  size_t Size() const override { return 10; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  // "TxInfoKey|0x1A".
  std::string String() const override;

 private:
  uint64_t id_ = 0;
};

// TxInfo is the record. A list or map decoded from a count of 0 is absent
// (nullopt), which the JSON form shows as null; the engine writes an empty,
// present map of affected fields.
class TxInfo final : public db::DatabaseMarshaler, public db::DatabaseUnmarshaler {
 public:
  using FieldsMap = std::map<ResourceID, std::vector<FieldID>>;

  std::optional<FieldsMap> FieldsAffected;
  // Events of earlier transactions, in the order this one carried them out.
  std::optional<std::vector<TxEventId>> Handled;
  // The events this transaction fired, at their event index.
  std::optional<std::vector<SystemEventInfo>> Events;

  size_t Size() const override;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  // Replaces the three fields only when the whole record decodes; otherwise
  // the record keeps what it held. Never reserves more than the remaining
  // bytes could hold, whatever count is stored.
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;

  // "Handled:\n  <id>\n...Generated:\n  <event>\n...FieldsAffected:\n  <rid>:\n    <fid>\n".
  std::string String() const;
  // The record carries no trace context: an empty carrier and path.
  tracing::SpanInfoWithCarrier SpanInfo() const { return {}; }
  // {"FieldsAffected": ..., "Handled": ..., "Events": ...}, the form the
  // database tool prints under "Info".
  std::string MarshalJSON() const;
};

}  // namespace orvane::model
