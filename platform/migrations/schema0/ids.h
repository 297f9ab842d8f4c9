// The identifiers of the resource graph as a schema-0 database stores them:
// resources, fields, resource types, the 16-byte identities, subscriptions,
// notification identifiers and keys, event sets and event identifiers. The
// package is a frozen copy kept for the schema migrations alone: its bytes and
// texts must stay as they were written by the builds of schema 0, whatever the
// current model becomes, so it shares no type with the current model.
//
// Thread safety: plain values; every function is pure.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/db/codec.h"
#include "platform/db/table_key.h"

namespace orvane::migrations::schema0 {

inline const db::Table TableNotificationQueue{0x7001};
// Schema 0 kept transaction records here; schema 1 moved them to 0xE102.
inline const db::Table TableTransactionInformation{0xE101};

inline constexpr uint64_t ResourceIDRootMask = 0x8000000000000000ULL;
inline constexpr uint64_t ResourceIDLocalMask = 0x4000000000000000ULL;
inline constexpr uint64_t ResourceIDNumberMask = 0x3FFFFFFFFFFFFFFFULL;

// ResourceID: bit 63 root, bit 62 local, the low 62 bits the number; 8 bytes.
class ResourceID {
 public:
  constexpr ResourceID() = default;
  constexpr explicit ResourceID(uint64_t v) : v_(v) {}
  constexpr uint64_t Uint64() const { return v_; }
  constexpr uint64_t ID() const { return v_ & ResourceIDNumberMask; }
  constexpr bool IsRoot() const { return v_ & ResourceIDRootMask; }
  constexpr bool IsLocal() const { return v_ & ResourceIDLocalMask; }
  constexpr bool Equals(ResourceID o) const { return v_ == o.v_; }

  size_t Size() const { return 8; }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // "NotSet" for 0; else R|N, G|L, ":0x" and the number (RG:0x1F).
  std::string String() const;

  friend constexpr auto operator<=>(ResourceID, ResourceID) = default;

 private:
  uint64_t v_ = 0;
};

// FieldID: the resource's 8 bytes, then the name as String16.
class FieldID {
 public:
  FieldID() = default;
  FieldID(std::string name, ResourceID rid) : name_(std::move(name)), rid_(rid) {}
  class ResourceID ResourceID() const { return rid_; }
  const std::string& Name() const { return name_; }
  bool IsEmpty() const { return rid_.Uint64() == 0 && name_.empty(); }
  bool Equals(const FieldID& o) const { return rid_ == o.rid_ && name_ == o.name_; }

  [[nodiscard]] kxerr::Error Validate() const;
  size_t Size() const;
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  std::string String() const { return rid_.String() + "/" + name_; }

  friend bool operator==(const FieldID& a, const FieldID& b) { return a.Equals(b); }

 private:
  std::string name_;
  class ResourceID rid_;
};

FieldID UnmarshalFieldID(db::FieldEncoder& dec);

// ResourceType: name and version, two String8.
class ResourceType {
 public:
  ResourceType() = default;
  ResourceType(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}
  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }
  [[nodiscard]] kxerr::Error Validate() const;
  size_t Size() const { return 2 + name_.size() + version_.size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  std::string String() const { return name_ + ":" + version_; }
  friend bool operator==(const ResourceType&, const ResourceType&) = default;

 private:
  std::string name_;
  std::string version_;
};

namespace detail {
// The 16-byte identities: "NotSet" when all zero, else 32 upper-case digits.
class Identity16 {
 public:
  using Array = std::array<uint8_t, 16>;
  constexpr Identity16() = default;
  constexpr explicit Identity16(const Array& b) : b_(b) {}
  bool IsSet() const;
  const Array& Raw() const { return b_; }
  size_t Size() const { return 16; }

 protected:
  static std::string HexText(const Array& b);
  db::MarshalResult Put(db::MutableBytes buf, std::string_view context) const;
  kxerr::Error Get(db::ByteView data, std::string_view context);
  Array b_{};
};
}  // namespace detail

class CanonicalID : public detail::Identity16 {
 public:
  using Identity16::Identity16;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const { return Put(buf, "can't serialize 'CanonicalID' type"); }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) {
    return Get(data, "can't deserialize 'CanonicalID' type");
  }
  std::string String() const { return HexText(b_); }
  friend bool operator==(const CanonicalID& a, const CanonicalID& b) { return a.b_ == b.b_; }
};

// TopologicalID: bit 0 of byte 0 tags a resource TID, bit 1 a placeholder.
class TopologicalID : public detail::Identity16 {
 public:
  using Identity16::Identity16;
  bool IsResource() const { return b_[0] & 1; }
  bool IsPlaceholder() const { return b_[0] & 2; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const {
    return Put(buf, "can't serialize 'TopologicalID' type");
  }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) {
    return Get(data, "can't deserialize 'TopologicalID' type");
  }
  std::string String() const;
  friend bool operator==(const TopologicalID& a, const TopologicalID& b) { return a.b_ == b.b_; }
};

class SubscriptionID {
 public:
  constexpr SubscriptionID() = default;
  constexpr explicit SubscriptionID(uint64_t v) : v_(v) {}
  constexpr uint64_t Uint64() const { return v_; }
  class ResourceID ResourceID() const { return schema0::ResourceID(v_); }
  size_t Size() const { return 8; }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const { return db::UInt64(v_).MarshalTo(buffer); }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  std::string String() const { return ResourceID().String(); }
  friend constexpr auto operator<=>(SubscriptionID, SubscriptionID) = default;

 private:
  uint64_t v_ = 0;
};

class NotificationKey;

// NotificationID: subscription (8 bytes), event number (8 bytes).
class NotificationID {
 public:
  NotificationID() = default;
  NotificationID(class SubscriptionID s, uint64_t ev) : sub_(s), ev_(ev) {}
  class SubscriptionID SubscriptionID() const { return sub_; }
  uint64_t EventID() const { return ev_; }
  NotificationKey Key() const;
  size_t Size() const { return 16; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // S:0x1F,Ev:0x3
  std::string String() const;
  friend bool operator==(const NotificationID&, const NotificationID&) = default;

 private:
  class SubscriptionID sub_;
  uint64_t ev_ = 0;
};

// The key of table 0x7001: the table, the subscription, the event number.
class NotificationKey final : public db::Key {
 public:
  NotificationKey() = default;
  explicit NotificationKey(class NotificationID id) : id_(id) {}
  const class NotificationID& NotificationID() const { return id_; }
  size_t Size() const override { return 18; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  std::string String() const override { return "NotificationKey(" + id_.String() + ")"; }

 private:
  class NotificationID id_;
};

inline NotificationKey NotificationID::Key() const { return NotificationKey(*this); }

// The fifteen kinds of resource change.
struct ResourceEvents {
  bool ResourceCreated = false;
  bool ResourceDeleted = false;
  bool ResourceReady = false;
  bool ResourceDuplicate = false;
  bool ResourceError = false;
  bool InputsLocked = false;
  bool OutputsLocked = false;
  bool FieldCreated = false;
  bool FieldGotError = false;
  bool InputSet = false;
  bool AllInputsSet = false;
  bool OutputSet = false;
  bool AllOutputsSet = false;
  bool GenericOTWSet = false;
  bool DynamicChanged = false;

  void Merge(const ResourceEvents& o);
  bool IsEmpty() const { return *this == ResourceEvents{}; }
  friend bool operator==(const ResourceEvents&, const ResourceEvents&) = default;
};

// TxEventId: one event of one transaction; 12 bytes.
struct TxEventId {
  uint64_t TxId = 0;
  uint32_t EventIndex = 0;

  size_t Size() const { return 12; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // 0x1A:0x0
  std::string String() const;
  friend bool operator==(const TxEventId&, const TxEventId&) = default;
};

TxEventId UnmarshalTxEventId(db::FieldEncoder& dec);

}  // namespace orvane::migrations::schema0

template <>
struct std::hash<orvane::migrations::schema0::ResourceID> {
  size_t operator()(orvane::migrations::schema0::ResourceID id) const noexcept {
    return std::hash<uint64_t>()(id.Uint64());
  }
};
