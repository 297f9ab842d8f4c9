/*
 * Encodes, decodes, orders and prints the identifiers of the schema-0 resource graph. Composite
 * values pass field by field through a FieldEncoder that holds a failure until its Error is
 * checked, so decoders read into locals and assign members only after that check. The 16-byte
 * identities instead copy raw bytes after a length check. The order and width of the encoded
 * fields are the stored format, so swapping two MarshalField calls would misread existing
 * databases.
 */
#include "platform/migrations/schema0/ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace orvane::migrations::schema0 {
namespace {

// The 16-byte identities share the hash value's short-buffer texts, which
// also match db::ErrSmallBuffer.
const kxerr::Error kHashShortWrite =
    kxerr::Mixin(kxerr::New("can't serialize 'Hash128Value' type: small buffer"), db::ErrSmallBuffer);
const kxerr::Error kHashShortRead =
    kxerr::Mixin(kxerr::New("can't deserialize 'Hash128Value' type: small buffer"), db::ErrSmallBuffer);

}  // namespace

db::MarshalResult ResourceID::MarshalTo(db::MutableBytes buffer) const { return db::UInt64(v_).MarshalTo(buffer); }

kxerr::Error ResourceID::UnmarshalBinary(db::ByteView data) {
  db::UInt64 u;
  if (kxerr::Error err = u.UnmarshalBinary(data)) return err;
  v_ = u.value;
  return {};
}

std::string ResourceID::String() const {
  // Zero is tested first because it would otherwise print as NG:0x0. The value 0x4000000000000005
  // has only the local bit beside the number 5 and prints as NL:0x5.
  if (v_ == 0) return "NotSet";
  return fmt::format("{}{}:0x{:X}", IsRoot() ? "R" : "N", IsLocal() ? "L" : "G", ID());
}

ImmutableKey ResourceID::AsImmutableKey() const {
  std::string bytes(8, '\0');
  // Eight bytes into an eight-byte buffer cannot fail.
  (void)MarshalTo(db::MutableBytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  return ImmutableKey(std::move(bytes));
}

int FieldID::Compare(const FieldID& other) const {
  // The resource decides first, and names matter only within one resource. The string comparison
  // may return any positive or negative number, so its sign is reduced to -1, 0 or 1.
  if (rid_ != other.rid_) return rid_ < other.rid_ ? -1 : 1;
  int c = name_.compare(other.name_);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

ImmutableKey FieldID::AsImmutableKey() const {
  // The buffer is sized by Size(), so the key holds just the encoded bytes, with no padding behind
  // them.
  std::string bytes(Size(), '\0');
  db::MarshalResult r = MarshalTo(db::MutableBytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  if (r.err) kxerr::Raise(r.err);
  return ImmutableKey(std::move(bytes));
}

kxerr::Error FieldID::Validate() const {
  if (name_.size() > 65535) {
    return kxerr::Newf("wrong Field ID: field name must be shorter than '{}' bytes", 65535);
  }
  return {};
}

size_t FieldID::Size() const { return 8 + db::String16(name_).Size(); }

db::MarshalResult FieldID::MarshalTo(db::MutableBytes buffer) const {
  if (kxerr::Error err = Validate()) return {0, kxerr::Wrap(err, "can't serialize 'FieldID' type")};
  db::FieldEncoder enc(buffer);
  enc.MarshalField(rid_);
  enc.MarshalField(db::String16(name_));
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'FieldID' type")};
}

kxerr::Error FieldID::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  // The class keyword is needed because the accessor ResourceID() hides the type name inside
  // FieldID.
  class ResourceID rid;
  db::String16 name;
  dec.UnmarshalField(rid);
  dec.UnmarshalField(name);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't deserialize 'FieldID' type");
  rid_ = rid;
  name_ = std::move(name.value);
  return {};
}

// A failure is not returned but stays in dec, so the caller must check dec.Error() before using
// the result. Several reads can be chained this way with one check at the end.
FieldID UnmarshalFieldID(db::FieldEncoder& dec) {
  FieldID f;
  dec.UnmarshalField(f);
  return f;
}

// Each length is stored in one byte, so 255 is the longest name or version that fits. Empty
// strings pass here; a type filter refuses an empty name in its own validation.
kxerr::Error ResourceType::Validate() const {
  if (name_.size() > 255) {
    return kxerr::Wrapf(db::ErrStringTooLong, "resource type name can't be longer than '{}'", 255);
  }
  if (version_.size() > 255) {
    return kxerr::Wrapf(db::ErrStringTooLong, "resource type version can't be longer than '{}'", 255);
  }
  return {};
}

db::MarshalResult ResourceType::MarshalTo(db::MutableBytes buffer) const {
  if (kxerr::Error err = Validate()) return {0, kxerr::Wrap(err, "can't serialize 'ResourceType' type")};
  db::FieldEncoder enc(buffer);
  enc.MarshalField(db::String8(name_));
  enc.MarshalField(db::String8(version_));
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'ResourceType' type")};
}

kxerr::Error ResourceType::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::String8 name;
  db::String8 version;
  dec.UnmarshalField(name);
  dec.UnmarshalField(version);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't deserialize 'ResourceType' type");
  name_ = std::move(name.value);
  version_ = std::move(version.value);
  return kxerr::Wrap(Validate(), "can't deserialize 'ResourceType' type");
}

size_t ResourceType::CopyTo(db::MutableBytes buffer) const {
  db::MarshalResult r = MarshalTo(buffer);
  if (r.err) kxerr::Raise(r.err);
  return r.n;
}

std::string Reference::String() const {
  if (IsFieldRef() && IsResourceRef()) return field_.String() + "|" + resource_.String();
  if (IsFieldRef()) return field_.String();
  if (IsResourceRef()) return resource_.String();
  return "";
}

namespace detail {

bool Identity16::IsSet() const {
  return std::any_of(b_.begin(), b_.end(), [](uint8_t b) { return b != 0; });
}

std::string Identity16::HexText(const Array& b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) return "NotSet";
  std::string out;
  out.reserve(32);
  for (uint8_t x : b) {
    // The high four bits come first: 0x3A gives "3" and then "A", so sixteen bytes fill the 32
    // reserved characters.
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 0xF]);
  }
  return out;
}

db::MarshalResult Identity16::Put(db::MutableBytes buf, std::string_view context) const {
  // A longer buffer is accepted and only its first 16 bytes are written. The context names the
  // concrete identity type, since the shared error text speaks of the hash value.
  if (buf.size() < b_.size()) return {0, kxerr::Wrap(kHashShortWrite, context)};
  std::memcpy(buf.data(), b_.data(), b_.size());
  return {b_.size(), {}};
}

kxerr::Error Identity16::Get(db::ByteView data, std::string_view context) {
  if (data.size() < b_.size()) return kxerr::Wrap(kHashShortRead, context);
  std::memcpy(b_.data(), data.data(), b_.size());
  return {};
}

}  // namespace detail

// Unlike the other identities, the alternative one reports a short buffer as
// the storage layer's own error.
db::MarshalResult AlternativeID::MarshalTo(db::MutableBytes buf) const {
  if (buf.size() < 16) return {0, kxerr::Wrap(db::ErrSmallBuffer, "can't serialize 'AlternativeID' type")};
  std::memcpy(buf.data(), b_.data(), 16);
  return {16, {}};
}

kxerr::Error AlternativeID::UnmarshalBinary(db::ByteView data) {
  if (data.size() < 16) return kxerr::Wrap(db::ErrSmallBuffer, "can't deserialize 'AlternativeID' type");
  std::memcpy(b_.data(), data.data(), 16);
  return {};
}

void TopologicalID::RequireField() const {
  // Only bit 0 is tested, so a placeholder passes as a field: a first byte of 2 is accepted, while
  // 1 and 3 raise.
  if (IsResource()) kxerr::Raise(kxerr::New("illegal argument: field Topological ID is required"));
}

void TopologicalID::RequireResource() const {
  if (!IsResource()) kxerr::Raise(kxerr::New("illegal argument: resource Topological ID is required"));
}

TopologicalID UnmarshalTopologicalID(db::FieldEncoder& dec) {
  TopologicalID t;
  dec.UnmarshalField(t);
  return t;
}

std::string TopologicalID::String() const {
  if (!IsSet()) return "NotSet";
  std::string prefix = IsResource() ? "Res:" : (IsPlaceholder() ? "Placeholder:" : "Field:");
  Array body = b_;
  // The prefix already tells the tag bits, so they are cleared from the digits. A first byte of
  // 0x12 prints as "Placeholder:" followed by 10, and the other fifteen bytes are printed
  // unchanged. An ID with nothing but tag bits set prints its prefix and then "NotSet".
  body[0] &= static_cast<uint8_t>(~3u);
  return prefix + HexText(body);
}

kxerr::Error SubscriptionID::UnmarshalBinary(db::ByteView data) {
  db::UInt64 u;
  if (kxerr::Error err = u.UnmarshalBinary(data)) return err;
  v_ = u.value;
  return {};
}

db::MarshalResult NotificationID::MarshalTo(db::MutableBytes buf) const {
  if (buf.size() < 16) return {0, kxerr::Wrap(db::ErrSmallBuffer, "can't serialize 'NotificationID' type")};
  db::FieldEncoder enc(buf);
  enc.MarshalField(sub_);
  enc.MarshalField(db::UInt64(ev_));
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'NotificationID' type")};
}

kxerr::Error NotificationID::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  class SubscriptionID s;
  db::UInt64 ev;
  dec.UnmarshalField(s);
  dec.UnmarshalField(ev);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't deserialize 'NotificationID' type");
  sub_ = s;
  ev_ = ev.value;
  return {};
}

// The subscription is printed as the whole 64-bit word, flag bits included, unlike
// SubscriptionID::String, which shows them as letters.
std::string NotificationID::String() const { return fmt::format("S:0x{:X},Ev:0x{:X}", sub_.Uint64(), ev_); }

db::MarshalResult NotificationKeyPrefix::MarshalTo(db::MutableBytes buf) const {
  if (buf.size() < 10) return {0, kxerr::Wrap(db::ErrSmallBuffer, "can't serialize 'NotificationKeyPrefix' type")};
  db::FieldEncoder enc(buf);
  enc.MarshalField(TableNotificationQueue);
  enc.MarshalField(sub_);
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'NotificationKeyPrefix' type")};
}

std::string NotificationKeyPrefix::String() const {
  return fmt::format("NotificationKeyPrefix(S:0x{:X})", sub_.Uint64());
}

db::MarshalResult NotificationKey::MarshalTo(db::MutableBytes buf) const {
  if (buf.size() < 18) return {0, kxerr::Wrap(db::ErrSmallBuffer, "can't serialize 'NotificationKey' type")};
  db::FieldEncoder enc(buf);
  // The table and the subscription fill the first ten bytes, the same bytes NotificationKeyPrefix
  // writes, so that prefix covers the subscription's whole queue. Putting the event number before
  // the subscription would break this.
  enc.MarshalField(TableNotificationQueue);
  enc.MarshalField(id_.SubscriptionID());
  enc.MarshalField(db::UInt64(id_.EventID()));
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'NotificationKey' type")};
}

kxerr::Error NotificationKey::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec = db::NewTableKeyDecoder(data, TableNotificationQueue);
  class SubscriptionID s;
  db::UInt64 ev;
  dec.UnmarshalField(s);
  dec.UnmarshalField(ev);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't deserialize 'NotificationKey' type");
  id_ = schema0::NotificationID(s, ev.value);
  return {};
}

// Flags are only turned on here, so the order of merges does not matter and an empty set changes
// nothing. The fields are listed by hand: a kind added to ResourceEvents but not here would be
// lost on merge.
void ResourceEvents::Merge(const ResourceEvents& o) {
  ResourceCreated |= o.ResourceCreated;
  ResourceDeleted |= o.ResourceDeleted;
  ResourceReady |= o.ResourceReady;
  ResourceDuplicate |= o.ResourceDuplicate;
  ResourceError |= o.ResourceError;
  InputsLocked |= o.InputsLocked;
  OutputsLocked |= o.OutputsLocked;
  FieldCreated |= o.FieldCreated;
  FieldGotError |= o.FieldGotError;
  InputSet |= o.InputSet;
  AllInputsSet |= o.AllInputsSet;
  OutputSet |= o.OutputSet;
  AllOutputsSet |= o.AllOutputsSet;
  GenericOTWSet |= o.GenericOTWSet;
  DynamicChanged |= o.DynamicChanged;
}

db::MarshalResult TxEventId::MarshalTo(db::MutableBytes buf) const {
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::UInt64(TxId));
  enc.MarshalField(db::UInt32(EventIndex));
  // Eight bytes of TxId and four of EventIndex make the 12 that Size() reports. The error is
  // passed on without naming the type, unlike in the other composite identifiers.
  return {enc.Size(), enc.Error()};
}

kxerr::Error TxEventId::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::UInt64 tx;
  db::UInt32 idx;
  dec.UnmarshalField(tx);
  dec.UnmarshalField(idx);
  // Both fields are read before either is assigned, so input that ends after the transaction
  // number leaves the old value whole.
  if (dec.Error()) return dec.Error();
  TxId = tx.value;
  EventIndex = idx.value;
  return {};
}

std::string TxEventId::String() const { return fmt::format("0x{:X}:0x{:X}", TxId, EventIndex); }

TxEventId UnmarshalTxEventId(db::FieldEncoder& dec) {
  TxEventId id;
  dec.UnmarshalField(id);
  return id;
}

}  // namespace orvane::migrations::schema0
