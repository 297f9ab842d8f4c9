/*
 * Encodes, decodes and prints a transaction record and its key, with the width of the list counts
 * as a template parameter. The record is three counted lists in a fixed order, Handled, Events and
 * FieldsAffected, and each entry of the last holds a counted list of its own. Size, MarshalTo and
 * UnmarshalBinary each spell out this layout, so a change to one must be matched in the others.
 * Errors gather in the FieldEncoder and are wrapped on return.
 */
#include "platform/migrations/schema0/txinfo.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/db/list_codec.h"

namespace orvane::migrations::schema0 {
namespace {

// Maps a count width in bytes to its codec and largest count. The primary template has no body, so
// encoding with a width other than 2 or 4 does not compile.
template <int CountBytes>
struct Count;
template <>
struct Count<2> {
  using Codec = db::UInt16;
  static constexpr uint64_t kMax = std::numeric_limits<uint16_t>::max();
};
template <>
struct Count<4> {
  using Codec = db::UInt32;
  static constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
};

template <int CountBytes>
void PutCount(db::FieldEncoder& enc, size_t n) {
  // Checked before the narrowing cast: with two-byte counts 65535 passes, while 65536 would be
  // cast to 0. The error stays in the encoder until MarshalTo returns it.
  if (n > Count<CountBytes>::kMax) {
    enc.SetError(db::ErrSliceTooLong);
    return;
  }
  enc.MarshalField(typename Count<CountBytes>::Codec(static_cast<decltype(Count<CountBytes>::Codec::value)>(n)));
}

template <int CountBytes, class T, class F>
std::vector<T> GetList(db::FieldEncoder& dec, F&& element) {
  if constexpr (CountBytes == 2) {
    return db::UnmarshalSlice16<T>(dec, std::forward<F>(element));
  } else {
    return db::UnmarshalSlice32<T>(dec, std::forward<F>(element));
  }
}

}  // namespace

template <uint16_t TableNo>
std::string TxInfoKeyT<TableNo>::String() const {
  return fmt::format("TxInfoKey|0x{:X}", id_);
}

// A Handled entry takes 12 bytes. With two-byte counts, one such entry and one affected resource
// without fields give 2 + 12 + 2 + 2 + (8 + 2) = 28.
template <int CountBytes>
size_t TxInfoT<CountBytes>::Size() const {
  size_t n = CountBytes + 12 * Handled.size() + CountBytes;
  for (const SystemEventInfo& e : Events) n += e.Size();
  n += CountBytes;
  for (const auto& [rid, fields] : FieldsAffected) {
    n += 8 + CountBytes;
    for (const FieldID& f : fields) n += f.Size();
  }
  return n;
}

template <int CountBytes>
db::MarshalResult TxInfoT<CountBytes>::MarshalTo(db::MutableBytes buf) const {
  if (buf.size() < Size()) return {0, kxerr::Wrap(db::ErrSmallBuffer, "can't serialize 'TxInfo' type")};
  db::FieldEncoder enc(buf);
  PutCount<CountBytes>(enc, Handled.size());
  for (const TxEventId& h : Handled) enc.MarshalField(h);
  PutCount<CountBytes>(enc, Events.size());
  for (const SystemEventInfo& e : Events) enc.MarshalField(e);
  PutCount<CountBytes>(enc, FieldsAffected.size());
  for (const auto& [rid, fields] : FieldsAffected) {
    enc.MarshalField(rid);
    PutCount<CountBytes>(enc, fields.size());
    for (const FieldID& f : fields) enc.MarshalField(f);
  }
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'TxInfo' type")};
}

// Decodes into locals and moves them into the members only after all three lists succeed, so a
// failed call leaves the object unchanged.
template <int CountBytes>
kxerr::Error TxInfoT<CountBytes>::UnmarshalBinary(db::ByteView data) {
  constexpr std::string_view kCtx = "can't deserialize 'TxInfo' type";
  db::FieldEncoder dec(data);
  std::vector<TxEventId> handled = GetList<CountBytes, TxEventId>(dec, UnmarshalTxEventId);
  if (dec.Error()) {
    return kxerr::Wrap(kxerr::Wrap(dec.Error(), "can't deserialize '[]TxEventId' type (Handled field)"), kCtx);
  }
  std::vector<SystemEventInfo> events = GetList<CountBytes, SystemEventInfo>(dec, UnmarshalSystemEventInfo);
  if (dec.Error()) {
    return kxerr::Wrap(kxerr::Wrap(dec.Error(), "can't deserialize '[]SystemEvent' type (Events field)"), kCtx);
  }
  typename Count<CountBytes>::Codec count;
  dec.UnmarshalField(count);
  FieldsAffectedMap affected;
  // With two-byte counts and 100 bytes left, a count of 65535 reserves only 100 / 10 = 10 entries.
  if (!dec.Error() && count.value > 0) {
    // Each entry takes at least 8 + CountBytes bytes: a corrupt count never
    // sizes the map beyond what the data could hold.
    affected.reserve(std::min<size_t>(count.value, dec.FreeBytes().size() / (8 + CountBytes)));
    for (uint64_t i = 0; i < count.value && !dec.Error(); ++i) {
      ResourceID rid;
      dec.UnmarshalField(rid);
      if (dec.Error()) break;
      std::vector<FieldID> fields = GetList<CountBytes, FieldID>(dec, UnmarshalFieldID);
      if (dec.Error()) break;
      // If a resource id occurs twice, the list read last wins.
      affected.insert_or_assign(rid, std::move(fields));
    }
  }
  if (dec.Error()) {
    return kxerr::Wrap(
        kxerr::Wrap(dec.Error(), "can't deserialize 'map[ResourceID][]FieldID' type (FieldsAffected field)"), kCtx);
  }
  Handled = std::move(handled);
  Events = std::move(events);
  FieldsAffected = std::move(affected);
  return {};
}

template <int CountBytes>
std::string TxInfoT<CountBytes>::String() const {
  std::string out = "Handled:\n";
  for (const TxEventId& h : Handled) out += "  " + h.String() + "\n";
  out += "Generated:\n";
  // An entry without an event prints as a line holding only the indent.
  for (const SystemEventInfo& e : Events) out += "  " + (e.Event ? e.Event->String() : std::string()) + "\n";
  out += "FieldsAffected:\n";
  for (const auto& [rid, fields] : FieldsAffected) {
    out += "  " + rid.String() + ":\n";
    for (const FieldID& f : fields) out += "    " + f.String() + "\n";
  }
  return out;
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations listed here. Another count width or table number needs its own line.
template class TxInfoT<2>;
template class TxInfoT<4>;
template class TxInfoKeyT<0xE101>;
template class TxInfoKeyT<0xE102>;

}  // namespace orvane::migrations::schema0
