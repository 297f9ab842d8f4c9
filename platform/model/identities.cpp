/*
 * Builds the three identities from 128-bit hashes, prints them, and encodes the keys of their
 * reference counters. A TID gives two bits of its first byte to tags, which leaves 126 bits of the
 * hash, while the other two identities keep all 128. The inline codecs in the header copy the
 * bytes themselves and call in here only to make a short-buffer error. Keys that depend on the
 * kind of a TID pass through RequireField or RequireResource first, so a wrong tag raises a fault
 * before a key exists.
 */
#include "platform/model/identities.h"

#include <algorithm>
#include <cstring>

#include "platform/model/indexes.h"
#include "platform/model/key_codec.h"

namespace orvane::model {
namespace {

// The hash value's own short-buffer texts. They also match db::ErrSmallBuffer,
// so that callers test every short buffer of a record the same way.
const kxerr::Error kHashShortWrite =
    kxerr::Mixin(kxerr::New("can't serialize 'Hash128Value' type: small buffer"), db::ErrSmallBuffer);
const kxerr::Error kHashShortRead =
    kxerr::Mixin(kxerr::New("can't deserialize 'Hash128Value' type: small buffer"), db::ErrSmallBuffer);

// The mask is 3. Its complement is computed as an int, which is why the results below are cast
// back to uint8_t.
constexpr uint8_t kTagBits = resourceTopologicalID | placeholderTopologicalID;

}  // namespace

namespace detail {

bool Identity16Base::IsSet() const {
  return std::any_of(b_.begin(), b_.end(), [](uint8_t b) { return b != 0; });
}

kxhash::Hash128Value Identity16Base::Hash() const { return kxhash::Hash128Value(b_); }

std::string Identity16Base::HexText(const Array& b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) return "NotSet";
  std::string out;
  out.reserve(32);
  for (uint8_t x : b) {
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 0xF]);
  }
  return out;
}

kxerr::Error Identity16Base::ShortWriteError(ShortCause cause, std::string_view context) {
  return kxerr::Wrap(cause == ShortCause::kHashValue ? kHashShortWrite : db::ErrSmallBuffer, context);
}

kxerr::Error Identity16Base::ShortReadError(ShortCause cause, std::string_view context) {
  return kxerr::Wrap(cause == ShortCause::kHashValue ? kHashShortRead : db::ErrSmallBuffer, context);
}

}  // namespace detail

CanonicalID::CanonicalID(const kxhash::Hash128Value& h) : Identity16(h.Array()) {}

// Defined here because the header only declares ResourceIndex; indexes.h completes the type.
ResourceIndex<CanonicalID> CanonicalID::ToOriginalsIndex() const {
  return NewResourceIndex(*this, TableOriginalResources, ResourceID());
}

AlternativeID::AlternativeID(const kxhash::Hash128Value& h) : Identity16(h.Array()) {}

AIDRefCounter AlternativeID::RefCounter() const { return AIDRefCounter(*this); }

std::string TopologicalID::String() const {
  if (!IsSet()) return "NotSet";
  // The resource bit is tested first, so a TID with both tags prints as "Res:".
  std::string prefix = IsResource() ? "Res:" : (IsPlaceholder() ? "Placeholder:" : "Field:");
  // Clearing the tags on a copy leaves the identity itself intact. A first byte of 0x05 prints as
  // "Res:04" and the remaining digits.
  Array body = b_;
  body[0] &= static_cast<uint8_t>(~kTagBits);
  return prefix + HexText(body);
}

TIDRefCounter TopologicalID::RefCounter() const {
  if (!IsSet()) kxerr::Raise(kxerr::New("illegal argument: Topological ID is not set"));
  return TIDRefCounter(*this);
}

// Only bit 0 is looked at, so a placeholder TID passes as well.
void TopologicalID::RequireField() const {
  if (IsResource()) kxerr::Raise(kxerr::New("illegal argument: field Topological ID is required"));
}

void TopologicalID::RequireResource() const {
  if (!IsResource()) kxerr::Raise(kxerr::New("illegal argument: resource Topological ID is required"));
}

// The tag is not checked here; a field TID faults later, when the record's Key() is called.
ResourceTIDtoInputTIDs TopologicalID::ToInputsBind(std::vector<TopologicalID> inputs) const {
  return ResourceTIDtoInputTIDs{std::move(inputs), *this};
}

// A first byte of 0xFE becomes 0xFD here and 0xFC in NewFieldTopologicalID, so one hash gives two
// distinct TIDs.
TopologicalID NewResourceTopologicalID(const kxhash::Hash128Value& h) {
  auto b = h.Array();
  b[0] = static_cast<uint8_t>((b[0] & ~kTagBits) | resourceTopologicalID);
  return TopologicalID(b);
}

TopologicalID NewFieldTopologicalID(const kxhash::Hash128Value& h) {
  auto b = h.Array();
  b[0] &= static_cast<uint8_t>(~kTagBits);
  return TopologicalID(b);
}

TopologicalID UnmarshalTopologicalID(db::FieldEncoder& dec) {
  TopologicalID t;
  dec.UnmarshalField(t);
  return t;
}

bool TIdToTIdLinkEquals(const TIDtoTIDLink* l1, const TIDtoTIDLink* l2) {
  // With at least one null pointer, comparing the pointers is true only when both are null.
  if (l1 == nullptr || l2 == nullptr) return l1 == l2;
  return l1->From().Equals(l2->From()) && l1->To().Equals(l2->To());
}

kxerr::Error ResourceTIDtoInputTIDs::UnmarshalValue(db::ByteView data) {
  db::FieldEncoder dec(data);
  // Inputs is assigned before the error is known, so its content counts only if the returned error
  // is empty. ResourceTID is not part of the value and stays as it was.
  Inputs = db::UnmarshalSlice32<TopologicalID>(dec, UnmarshalTopologicalID);
  return dec.Error();
}

db::MarshalResult AIDRefCounter::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'AIDRefCounter' type", TableAIdRefCounter, aid_);
}

kxerr::Error AIDRefCounter::UnmarshalBinary(db::ByteView data) {
  return detail::UnmarshalTableKey(data, "can't deserialize 'AIDRefCounter' type", TableAIdRefCounter, aid_);
}

// Both counter keys are 18 bytes long, so the table constant is what tells them apart; writer and
// reader must name the same one.
db::MarshalResult TIDRefCounter::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'TIDRefCounter' type", TableTIdRefCounter, tid_);
}

kxerr::Error TIDRefCounter::UnmarshalBinary(db::ByteView data) {
  return detail::UnmarshalTableKey(data, "can't deserialize 'TIDRefCounter' type", TableTIdRefCounter, tid_);
}

}  // namespace orvane::model
