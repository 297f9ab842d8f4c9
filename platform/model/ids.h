// The identifiers of the resource graph: resources, fields, resource types,
// references and subscriptions, with their stored binary forms and their text
// forms (log records, error texts and the command line read the text forms
// back). ImmutableKey is the binary form of an identifier as an in-memory map
// key.
//
// Thread safety: plain values; every function is pure.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/db/codec.h"
#include "util/kxerr/kxerr.h"

namespace orvane::model {

class FieldID;
class Reference;
class ResourceRefCounter;
class ResourceRefCounterByResourcePrefix;

// ImmutableKey holds the binary form of an identifier so that identifiers can
// key in-memory maps and sets.
class ImmutableKey {
 public:
  ImmutableKey() = default;
  explicit ImmutableKey(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& Bytes() const { return bytes_; }
  friend auto operator<=>(const ImmutableKey&, const ImmutableKey&) = default;

 private:
  std::string bytes_;
};

inline constexpr uint64_t ResourceIDRootMask = 0x8000000000000000ULL;
inline constexpr uint64_t ResourceIDLocalMask = 0x4000000000000000ULL;
inline constexpr uint64_t ResourceIDNumberMask = 0x3FFFFFFFFFFFFFFFULL;

// ResourceID identifies a resource: bit 63 marks a root resource, bit 62 an
// identifier local to one client transaction, the low 62 bits are the number.
// 0 is "not set". Stored as 8 bytes big-endian, flags included.
class ResourceID {
 public:
  constexpr ResourceID() = default;
  constexpr explicit ResourceID(uint64_t v) : v_(v) {}
  constexpr uint64_t Uint64() const { return v_; }

  // The low 62 bits.
  constexpr uint64_t ID() const { return v_ & ResourceIDNumberMask; }
  constexpr bool IsRoot() const { return v_ & ResourceIDRootMask; }
  constexpr bool IsLocal() const { return v_ & ResourceIDLocalMask; }
  constexpr bool IsSet() const { return v_ != 0; }
  constexpr bool Equals(ResourceID other) const { return v_ == other.v_; }

  FieldID Field(std::string name) const;
  class Reference Reference() const;
  ResourceRefCounter RefCounter() const;
  ResourceRefCounterByResourcePrefix RefCounterPrefix() const;

  size_t Size() const { return 8; }
  // Through the UInt64 codec; its errors are returned as they are.
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const { return db::UInt64(v_).MarshalTo(buffer); }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) {
    db::UInt64 u;
    if (kxerr::Error err = u.UnmarshalBinary(data)) [[unlikely]] return err;
    v_ = u.value;
    return {};
  }
  // As the UInt64 codec, for runs of record fields. REQUIRES: 8 bytes of room
  // at p.
  static constexpr size_t kFixedWidth = 8;
  void PutFixed(uint8_t* p) const noexcept { db::UInt64::StoreFixed(p, v_); }
  void GetFixed(const uint8_t* p) noexcept { v_ = db::UInt64::LoadFixed(p); }

  // "NotSet" for 0; otherwise R or N (root), G or L (local), ":0x" and the
  // number in upper-case hexadecimal, for example RG:0x1F.
  std::string String() const;
  // String's text appended to out, without a formatting pass: the texts of
  // events and of a commit's report name identifiers for every commit.
  void AppendText(std::string& out) const;
  std::string MarshalCLI() const { return String(); }
  ImmutableKey AsImmutableKey() const;

  friend constexpr auto operator<=>(ResourceID, ResourceID) = default;

 private:
  uint64_t v_ = 0;
};

// "0x" and v in upper-case hexadecimal, as the identifiers' text forms write
// numbers, appended to out.
void AppendHexText(std::string& out, uint64_t v);

// NewResourceId makes the identifier of a number, with bit 63 set for a root.
// REQUIRES: number <= ResourceIDNumberMask (a larger one raises a fault).
ResourceID NewResourceId(bool root, uint64_t number);

// ParseResourceID reads the text form of String back. The third byte is not
// examined; the letters are case-sensitive, the hexadecimal digits are not;
// bits 62 and 63 of the number are kept as read and only ever set.
kx::Result<ResourceID> ParseResourceID(std::string_view text);

// FieldID identifies one field of one resource. Stored as the resource's 8
// bytes, then the name as a String16.
class FieldID {
 public:
  FieldID() = default;
  FieldID(std::string name, class ResourceID rid) : name_(std::move(name)), rid_(rid) {}

  class ResourceID ResourceID() const { return rid_; }
  const std::string& Name() const { return name_; }
  bool IsEmpty() const { return !rid_.IsSet() && name_.empty(); }
  bool IsSet() const { return !IsEmpty(); }

  // Fails when the name has 65536 bytes or more.
  [[nodiscard]] kxerr::Error Validate() const;
  bool Equals(const FieldID& other) const { return rid_ == other.rid_ && name_ == other.name_; }
  // By resource identifier (unsigned), then by name byte-wise: -1, 0 or 1.
  int Compare(const FieldID& other) const;

  // 10 plus the name's length; 8 for a name too long to be stored.
  size_t Size() const { return 8 + db::String16::SizeOf(name_); }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const;
  // On failure the identifier is left as it was.
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // For record codecs that check the room of a whole record once: whether
  // the name can be stored, the encoding written at p without checks, and
  // read back. Both return the end. REQUIRES: Storable() and Size() bytes of
  // room at p to write; a whole encoding at p to read, whose size
  // EncodedSizeAt gives from its first kPrefixWidth bytes.
  static constexpr size_t kPrefixWidth = 10;
  bool Storable() const noexcept { return name_.size() <= kMaxNameLen; }
  uint8_t* PutUnchecked(uint8_t* p) const noexcept {
    db::UInt64::StoreFixed(p, rid_.Uint64());
    db::UInt16::StoreFixed(p + 8, static_cast<uint16_t>(name_.size()));
    db::detail::CopyBytes(p + kPrefixWidth, reinterpret_cast<const uint8_t*>(name_.data()), name_.size());
    return p + kPrefixWidth + name_.size();
  }
  static size_t EncodedSizeAt(const uint8_t* p) noexcept {
    return kPrefixWidth + db::UInt16::LoadFixed(p + 8);
  }
  const uint8_t* GetUnchecked(const uint8_t* p) {
    rid_ = model::ResourceID(db::UInt64::LoadFixed(p));
    const size_t len = db::UInt16::LoadFixed(p + 8);
    db::detail::AssignText(name_, p + kPrefixWidth, len);
    return p + kPrefixWidth + len;
  }

  // The resource's text, "/" and the name.
  std::string String() const;
  std::string MarshalCLI() const { return String(); }
  // REQUIRES: Validate() passes (otherwise raises the encoding error).
  ImmutableKey AsImmutableKey() const;
  class Reference Reference() const;

  friend bool operator==(const FieldID& a, const FieldID& b) { return a.Equals(b); }
  friend std::strong_ordering operator<=>(const FieldID& a, const FieldID& b) {
    return a.Compare(b) <=> 0;
  }

 private:
  static constexpr size_t kMaxNameLen = 65535;

  [[gnu::cold]] static kxerr::Error SerializeError(const kxerr::Error& cause);
  [[gnu::cold]] static kxerr::Error DeserializeError(const kxerr::Error& cause);

  std::string name_;
  class ResourceID rid_;
};

// Field identifiers are part of every field state and listener record, so
// their codec is inline, and it calls the two codecs straight, without a
// field encoder of its own. The resource is written with the UInt64 codec, as
// ResourceID's own codec does.
inline db::MarshalResult FieldID::MarshalTo(db::MutableBytes buffer) const {
  if (name_.size() > kMaxNameLen) [[unlikely]] return {0, SerializeError(Validate())};
  if (db::MarshalResult r = db::UInt64(rid_.Uint64()).MarshalTo(buffer); r.err) [[unlikely]] {
    return {0, SerializeError(r.err)};
  }
  db::MarshalResult r = db::String16::MarshalValue(name_, buffer.subspan(8));
  if (r.err) [[unlikely]] return {8, SerializeError(r.err)};
  return {8 + r.n, {}};
}

inline kxerr::Error FieldID::UnmarshalBinary(db::ByteView data) {
  db::UInt64 rid;
  if (kxerr::Error err = rid.UnmarshalBinary(data)) [[unlikely]] return DeserializeError(err);
  // Decoding into the old name's storage spares an allocation when one
  // identifier is read again and again; a failed decode leaves it as it was.
  if (kxerr::Error err = db::String16::UnmarshalValue(name_, data.subspan(8))) [[unlikely]] {
    return DeserializeError(err);
  }
  rid_ = model::ResourceID(rid.value);
  return {};
}

// UnmarshalFieldID reads one FieldID from dec; a failure stays pending in dec.
FieldID UnmarshalFieldID(db::FieldEncoder& dec);

inline FieldID ResourceID::Field(std::string name) const { return FieldID(std::move(name), *this); }

// ResourceType is a name and a version, each under 256 bytes. The version "*"
// stands for any version of the name. Stored as two String8.
class ResourceType {
 public:
  ResourceType() = default;
  ResourceType(std::string name, std::string version)
      : name_(std::move(name)), version_(std::move(version)) {}

  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }
  bool IsEmpty() const { return name_.empty() && version_.empty(); }
  bool AcceptsAnyVersion() const { return version_ == "*"; }
  ResourceType Clone() const { return *this; }

  // The name is checked first; both errors match db::ErrStringTooLong.
  [[nodiscard]] kxerr::Error Validate() const;

  size_t Size() const { return 2 + name_.size() + version_.size(); }
  // Validates first.
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const;
  // Decodes the texts into the storage the type already has; what String8
  // reads is never too long for a type.
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // MarshalTo for callers that have validated and sized: a failure is a broken
  // invariant and raises a fault. Returns Size().
  size_t CopyTo(db::MutableBytes buffer) const;

  // The name, ":" and the version.
  std::string String() const { return name_ + ":" + version_; }

  friend auto operator<=>(const ResourceType&, const ResourceType&) = default;

 private:
  static constexpr size_t kMaxTextLen = 255;

  [[gnu::cold]] static kxerr::Error SerializeError(const kxerr::Error& cause);
  [[gnu::cold]] static kxerr::Error DeserializeError(const kxerr::Error& cause);

  std::string name_;
  std::string version_;
};

// Every resource state holds a type, so its codec is inline, and it writes
// and reads the texts in place rather than through codec values holding
// copies of them.
inline db::MarshalResult ResourceType::MarshalTo(db::MutableBytes buffer) const {
  if (name_.size() > kMaxTextLen || version_.size() > kMaxTextLen) [[unlikely]] {
    return {0, SerializeError(Validate())};
  }
  db::MarshalResult r = db::String8::MarshalValue(name_, buffer);
  if (r.err) [[unlikely]] return {0, SerializeError(r.err)};
  db::MarshalResult v = db::String8::MarshalValue(version_, buffer.subspan(r.n));
  if (v.err) [[unlikely]] return {r.n, SerializeError(v.err)};
  return {r.n + v.n, {}};
}

inline kxerr::Error ResourceType::UnmarshalBinary(db::ByteView data) {
  if (kxerr::Error err = db::String8::UnmarshalValue(name_, data)) [[unlikely]] return DeserializeError(err);
  if (kxerr::Error err = db::String8::UnmarshalValue(version_, data.subspan(1 + name_.size()))) [[unlikely]] {
    return DeserializeError(err);
  }
  return {};
}

// Reference is what a field points at: a field, a resource, or nothing. The
// constructors set one member; the text form also covers both being set.
class Reference {
 public:
  Reference() = default;
  Reference(class FieldID field, class ResourceID resource)
      : field_(std::move(field)), resource_(resource) {}

  bool IsEmpty() const { return !IsFieldRef() && !IsResourceRef(); }
  bool IsFieldRef() const { return field_.IsSet(); }
  bool IsResourceRef() const { return resource_.IsSet(); }
  const class FieldID& FieldID() const { return field_; }
  class ResourceID ResourceID() const { return resource_; }
  bool Equals(const Reference& other) const {
    return field_ == other.field_ && resource_ == other.resource_;
  }
  std::string String() const;

  friend bool operator==(const Reference& a, const Reference& b) { return a.Equals(b); }

 private:
  class FieldID field_;
  class ResourceID resource_;
};

inline Reference NewFieldReference(FieldID field) { return Reference(std::move(field), ResourceID()); }
inline Reference NewResourceReference(ResourceID resource) { return Reference(FieldID(), resource); }
inline Reference ResourceID::Reference() const { return NewResourceReference(*this); }
inline Reference FieldID::Reference() const { return NewFieldReference(*this); }

// SubscriptionID is the identifier of the subscription resource that owns a
// notification queue.
class SubscriptionID {
 public:
  constexpr SubscriptionID() = default;
  constexpr explicit SubscriptionID(uint64_t v) : v_(v) {}
  constexpr uint64_t Uint64() const { return v_; }
  constexpr class ResourceID ResourceID() const { return ::orvane::model::ResourceID(v_); }

  size_t Size() const { return 8; }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  std::string String() const { return ResourceID().String(); }

  friend constexpr auto operator<=>(SubscriptionID, SubscriptionID) = default;

 private:
  uint64_t v_ = 0;
};

}  // namespace orvane::model

template <>
struct std::hash<orvane::model::ImmutableKey> {
  size_t operator()(const orvane::model::ImmutableKey& k) const noexcept {
    return std::hash<std::string>()(k.Bytes());
  }
};
template <>
struct std::hash<orvane::model::ResourceID> {
  size_t operator()(orvane::model::ResourceID id) const noexcept {
    return std::hash<uint64_t>()(id.Uint64());
  }
};
