/*
 * Encodes, decodes and prints the record a transaction leaves behind, together with its 10-byte
 * key. The record is three count-prefixed parts in a fixed order: handled event IDs, fired events,
 * then the map of affected fields. Size and MarshalTo walk these parts in step and UnmarshalBinary
 * reads them back in the same order, so a layout change has to touch all three. ReadList leaves
 * its failures in the decoder, where UnmarshalBinary picks them up and names the part that broke.
 */
#include "platform/model/tx_info.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/db/list_codec.h"
#include "platform/model/key_codec.h"
#include "util/kxstrings/kxstrings.h"

namespace orvane::model {
namespace {

// An 8-byte TxId and a 4-byte EventIndex. Size multiplies by this, so it must be the exact encoded
// size, while the two minimums below just cap reservations.
constexpr size_t kTxEventIdSize = 12;
// CreatedBy, kind and the smallest body.
constexpr size_t kMinEnvelopeSize = 17;
// Resource ID and an empty field list.
constexpr size_t kMinFieldIDSize = 10;

// A stored count bounds nothing by itself: the room reserved for it is what
// the remaining bytes could hold at the smallest element size.
size_t ReserveFor(uint64_t count, const db::FieldEncoder& dec, size_t minElement) {
  // With a count of 0xFFFFFFFF, 8 bytes left and a minimum of 12 this gives 8 / 12 = 0: nothing is
  // reserved, and reading the first element then reports the failure.
  return static_cast<size_t>(std::min<uint64_t>(count, dec.FreeBytes().size() / minElement));
}

// A count-prefixed list whose elements decode in place; stops at the first
// failure. A count of 0 gives no list.
template <class T>
std::optional<std::vector<T>> ReadList(db::FieldEncoder& dec, size_t minElement) {
  db::UInt32 count;
  dec.UnmarshalField(count);
  // A failed read and a count of 0 both come back as nullopt, so the caller has to ask dec.Error()
  // to tell them apart.
  if (dec.Error() || count.value == 0) return std::nullopt;
  std::vector<T> out;
  out.reserve(ReserveFor(count.value, dec, minElement));
  for (uint32_t i = 0; i < count.value; ++i) {
    T v;
    dec.UnmarshalField(v);
    // The elements read so far are still returned; callers discard them once they see the
    // decoder's error.
    if (dec.Error()) break;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

db::MarshalResult TxInfoKey::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'TxInfoKey' type",
                                 TableTransactionInformation, db::UInt64(id_));
}

kxerr::Error TxInfoKey::UnmarshalBinary(db::ByteView data) {
  db::UInt64 id;
  // Decoding goes into a local, so id_ keeps its old value when the bytes are refused.
  if (kxerr::Error err = detail::UnmarshalTableKey(data, "can't deserialize 'TxInfoKey' type",
                                                   TableTransactionInformation, id)) {
    return err;
  }
  id_ = id.value;
  return {};
}

std::string TxInfoKey::String() const { return "TxInfoKey|" + kxstrings::Hex(id_); }

size_t TxInfo::Size() const {
  // An absent part still costs its 4-byte count, so a record with nothing in it takes 12 bytes.
  size_t n = 4 + kTxEventIdSize * (Handled ? Handled->size() : 0);
  n += 4;
  if (Events) {
    for (const SystemEventInfo& e : *Events) n += e.Size();
  }
  n += 4;
  if (FieldsAffected) {
    for (const auto& [rid, fields] : *FieldsAffected) {
      n += 8 + 4;
      for (const FieldID& f : fields) n += f.Size();
    }
  }
  return n;
}

db::MarshalResult TxInfo::MarshalTo(db::MutableBytes buf) const {
  constexpr std::string_view ctx = "can't serialize 'TxInfo' type";
  if (buf.size() < Size()) return {0, kxerr::Wrap(db::ErrSmallBuffer, ctx)};
  // Shared empty vectors make both arms of the conditionals below const lvalues of one type, so
  // choosing between them copies no list.
  static const std::vector<TxEventId> kNoIds;
  static const std::vector<SystemEventInfo> kNoEvents;
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::Slice32<TxEventId>(Handled ? *Handled : kNoIds));
  enc.MarshalField(db::Slice32<SystemEventInfo>(Events ? *Events : kNoEvents));
  // An absent map and an empty one both write 0 here; the difference does not survive a round
  // trip.
  enc.MarshalField(db::UInt32(static_cast<uint32_t>(FieldsAffected ? FieldsAffected->size() : 0)));
  if (FieldsAffected) {
    for (const auto& [rid, fields] : *FieldsAffected) {
      enc.MarshalField(rid);
      enc.MarshalField(db::Slice32<FieldID>(fields));
    }
  }
  return {enc.Size(), kxerr::Wrap(enc.Error(), ctx)};
}

kxerr::Error TxInfo::UnmarshalBinary(db::ByteView data) {
  constexpr std::string_view ctx = "can't deserialize 'TxInfo' type";
  db::FieldEncoder dec(data);
  auto handled = ReadList<TxEventId>(dec, kTxEventIdSize);
  if (dec.Error()) {
    return kxerr::Wrap(
        kxerr::Wrap(dec.Error(), "can't deserialize '[]TxEventId' type (Handled field)"), ctx);
  }
  auto events = ReadList<SystemEventInfo>(dec, kMinEnvelopeSize);
  if (dec.Error()) {
    return kxerr::Wrap(
        kxerr::Wrap(dec.Error(), "can't deserialize '[]SystemEvent' type (Events field)"), ctx);
  }
  std::optional<FieldsMap> fields;
  db::UInt32 count;
  dec.UnmarshalField(count);
  if (!dec.Error() && count.value != 0) {
    // A sorted map needs no room reserved; the count only bounds the loop,
    // which stops at the first entry the bytes do not hold.
    fields.emplace();
    for (uint32_t i = 0; i < count.value && !dec.Error(); ++i) {
      ResourceID rid;
      dec.UnmarshalField(rid);
      if (dec.Error()) break;
      // A field count of 0 gives nullopt without an error and is kept as an empty vector, so the
      // resource stays in the map. When a resource ID repeats, the later entry replaces the
      // earlier one.
      auto list = ReadList<FieldID>(dec, kMinFieldIDSize);
      if (dec.Error()) break;
      (*fields)[rid] = list ? std::move(*list) : std::vector<FieldID>();
    }
  }
  if (dec.Error()) {
    return kxerr::Wrap(
        kxerr::Wrap(dec.Error(),
                    "can't deserialize 'map[ResourceID][]FieldID' type (FieldsAffected field)"),
        ctx);
  }
  // Reached once all three parts have decoded; from here on nothing can fail halfway.
  Handled = std::move(handled);
  Events = std::move(events);
  FieldsAffected = std::move(fields);
  return {};
}

std::string TxInfo::String() const {
  std::string out = "Handled:\n";
  if (Handled) {
    for (const TxEventId& id : *Handled) out += "  " + id.String() + "\n";
  }
  out += "Generated:\n";
  if (Events) {
    // An envelope whose Event pointer is null prints as an indented blank line.
    for (const SystemEventInfo& e : *Events)
      out += "  " + (e.Event ? e.Event->String() : std::string()) + "\n";
  }
  out += "FieldsAffected:\n";
  if (FieldsAffected) {
    for (const auto& [rid, list] : *FieldsAffected) {
      out += "  " + rid.String() + ":\n";
      for (const FieldID& f : list) out += "    " + f.String() + "\n";
    }
  }
  return out;
}

std::string TxInfo::MarshalJSON() const {
  using json = nlohmann::ordered_json;
  // The ordered form keeps insertion order, so the assignments below fix the order of the output's
  // members.
  json out;
  if (FieldsAffected) {
    // Keys are the decimal identifiers, in the order of their texts.
    std::map<std::string, size_t> byText;
    // Text order is not numeric order: resources 9 and 10 come out as "10", then "9". The list
    // length is enough here, because a field is written as an empty object.
    for (const auto& [rid, list] : *FieldsAffected)
      byText[std::to_string(rid.Uint64())] = list.size();
    json m = json::object();
    for (const auto& [key, n] : byText) {
      // A list is only ever empty here when it was decoded from a count of 0.
      json list = n == 0 ? json(nullptr) : json::array();
      for (size_t i = 0; i < n; ++i) list.push_back(json::object());
      m[key] = std::move(list);
    }
    out["FieldsAffected"] = std::move(m);
  } else {
    out["FieldsAffected"] = nullptr;
  }
  if (Handled) {
    json list = json::array();
    for (const TxEventId& id : *Handled)
      list.push_back(json{{"TxId", id.TxId}, {"EventIndex", id.EventIndex}});
    out["Handled"] = std::move(list);
  } else {
    out["Handled"] = nullptr;
  }
  if (Events) {
    json list = json::array();
    for (const SystemEventInfo& e : *Events) {
      json ej;
      e.ToJSON(ej);
      list.push_back(std::move(ej));
    }
    out["Events"] = std::move(list);
  } else {
    out["Events"] = nullptr;
  }
  return out.dump();
}

}  // namespace orvane::model
