/*
 * Turns the four kinds of listener records into database keys and back. A key is the table number,
 * then the target, then the listener, and Prefix() yields the part before the listener, so a scan
 * with it meets the listeners of one target. Prefix() raises on an empty target, whereas MarshalTo
 * makes no such check here. The sizes given to PrefixOf must agree with the Size() formulas in the
 * header.
 */
#include "platform/model/listeners.h"

#include "platform/model/key_codec.h"

namespace orvane::model {
namespace {

[[noreturn]] void StopBadListener(const char* message) { kxerr::Raise(kxerr::New(message)); }

// Size must be exactly what the table and target take up: the buffer is returned whole, so spare
// bytes would become part of the prefix and it would no longer match the keys.
template <class... F>
db::Bytes PrefixOf(size_t size, const db::Table& table, const F&... target) {
  db::Bytes out(size);
  db::FieldEncoder enc(out);
  // The table goes first and the fold below keeps argument order, which must be the order
  // MarshalTo uses. The error is read once at the end, so this relies on the encoder keeping an
  // earlier failure.
  enc.MarshalField(table);
  (enc.MarshalField(target), ...);
  // The target was checked and sized by the caller: a failure is a broken
  // invariant.
  if (enc.Error()) kxerr::Raise(enc.Error());
  return out;
}

// Decodes into copies and assigns only on success: a failed decode leaves the
// record as it was.
template <class L, class T>
kxerr::Error Decode(db::ByteView data, std::string_view context, const db::Table& table,
                    L& listener, T& target) {
  L l;
  T t;
  // The target is passed before the listener, as in the key, although this function takes them the
  // other way round. Where both have the same type, a swap would compile and reverse who waits for
  // whom.
  if (kxerr::Error err = detail::UnmarshalTableKey(data, context, table, t, l)) return err;
  listener = std::move(l);
  target = std::move(t);
  return {};
}

}  // namespace

// The size varies with the field name: "tt" takes 8 bytes of resource ID, 2 of length and 2 of
// text, 14 with the table. As the length precedes the name, the prefix for "t" does not match keys
// for "tt".
db::Bytes FieldListener::Prefix() const {
  if (target_.IsEmpty())
    StopBadListener("attempt to encode listener prefix for empty target field");
  return PrefixOf(2 + target_.Size(), TableFieldListener, target_);
}

// Swapping target_ and listener_ here would change the stored format and break the prefix scan.
db::MarshalResult FieldListener::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'FieldListener' type",
                                 TableFieldListener, target_, listener_);
}

kxerr::Error FieldListener::UnmarshalBinary(db::ByteView data) {
  return Decode(data, "can't deserialize 'FieldListener' type", TableFieldListener, listener_,
                target_);
}

std::string FieldListener::String() const {
  return "FieldListener|" + target_.String() + " is observed by " + listener_.String();
}

db::Bytes FieldCIDListener::Prefix() const {
  if (!target_.IsSet()) StopBadListener("attempt to encode listener prefix for empty target CID");
  // 18 is 2 bytes of table and 16 of canonical ID.
  return PrefixOf(18, TableFieldCIDListener, target_);
}

// An unset CID still encodes; the check sits in Prefix() alone.
db::MarshalResult FieldCIDListener::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'FieldCIDListener' type",
                                 TableFieldCIDListener, target_, listener_);
}

kxerr::Error FieldCIDListener::UnmarshalBinary(db::ByteView data) {
  return Decode(data, "can't deserialize 'FieldCIDListener' type", TableFieldCIDListener, listener_,
                target_);
}

std::string FieldCIDListener::String() const {
  return "FieldCIDListener|" + target_.String() + " is observed by " + listener_.String();
}

db::Bytes ResourceListener::Prefix() const {
  if (!target_.IsSet())
    StopBadListener("attempt to encode listener prefix for empty target resource ID");
  // 10 is 2 bytes of table and 8 of resource ID.
  return PrefixOf(10, TableResourceListener, target_);
}

db::MarshalResult ResourceListener::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'ResourceListener' type",
                                 TableResourceListener, target_, listener_);
}

kxerr::Error ResourceListener::UnmarshalBinary(db::ByteView data) {
  return Decode(data, "can't deserialize 'ResourceListener' type", TableResourceListener, listener_,
                target_);
}

std::string ResourceListener::String() const {
  return "ResourceListener|" + target_.String() + " is observed by " + listener_.String();
}

// Shares its message with ResourceListener, so the text alone does not tell which table was meant.
db::Bytes OriginalListener::Prefix() const {
  if (!target_.IsSet())
    StopBadListener("attempt to encode listener prefix for empty target resource ID");
  return PrefixOf(10, TableOriginalListener, target_);
}

db::MarshalResult OriginalListener::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'OriginalListener' type",
                                 TableOriginalListener, target_, listener_);
}

// Both members are resource IDs, so the compiler cannot catch them being passed in the wrong
// order.
kxerr::Error OriginalListener::UnmarshalBinary(db::ByteView data) {
  return Decode(data, "can't deserialize 'OriginalListener' type", TableOriginalListener, listener_,
                target_);
}

std::string OriginalListener::String() const {
  return "OriginalListener|" + target_.String() + " is observed by " + listener_.String();
}

}  // namespace orvane::model
