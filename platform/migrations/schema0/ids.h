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
#include <vector>

#include "platform/db/codec.h"
#include "platform/db/table_key.h"
#include "util/kxhash/kxhash.h"

namespace orvane::migrations::schema0 {

class CanonicalID;
class FieldCIDListener;
class FieldID;
class FieldListener;
class FieldStateKey;
class FieldStateKeyPrefix;
class NotificationID;
class NotificationKeyPrefix;
class OriginalListener;
class Reference;
class ResourceFilter;
class ResourceListener;
class ResourceRefCounter;
class ResourceRefCounterByResourcePrefix;
class ResourceStateKey;
class TIDRefCounter;
struct ResourceTIDtoInputTIDs;
template <class K>
class ResourceIndex;

// ImmutableKey holds the binary form of an identifier, to key in-memory maps.
class ImmutableKey {
 public:
  ImmutableKey() = default;
  explicit ImmutableKey(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& Bytes() const { return bytes_; }
  friend auto operator<=>(const ImmutableKey&, const ImmutableKey&) = default;

 private:
  std::string bytes_;
};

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
  constexpr bool IsSet() const { return v_ != 0; }
  constexpr bool Equals(ResourceID o) const { return v_ == o.v_; }

  class FieldID Field(std::string name) const;
  class Reference Reference() const;
  // The filter that selects this one resource.
  class ResourceFilter ResourceFilter() const;

  size_t Size() const { return 8; }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // "NotSet" for 0; else R|N, G|L, ":0x" and the number (RG:0x1F).
  std::string String() const;
  std::string MarshalCLI() const { return String(); }
  ImmutableKey AsImmutableKey() const;

  ResourceStateKey StateKey() const;
  FieldStateKeyPrefix FieldStatePrefix() const;
  // The prefixes of the fields listening to this resource and of the
  // duplicates listening to it as their original. REQUIRES: IsSet().
  db::Bytes ResourceListenersPrefix() const;
  db::Bytes OriginalListenersPrefix() const;
  // The record in which this resource listens to its original target.
  class OriginalListener OriginalListener(ResourceID target) const;
  ResourceRefCounter RefCounter() const;
  ResourceRefCounterByResourcePrefix RefCounterPrefix() const;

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
  bool IsSet() const { return !IsEmpty(); }
  bool Equals(const FieldID& o) const { return rid_ == o.rid_ && name_ == o.name_; }
  // By resource (unsigned), then by name byte-wise: -1, 0 or 1.
  int Compare(const FieldID& other) const;

  [[nodiscard]] kxerr::Error Validate() const;
  size_t Size() const;
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  std::string String() const { return rid_.String() + "/" + name_; }
  std::string MarshalCLI() const { return String(); }
  // REQUIRES: Validate() passes (the encoding error stops the process).
  ImmutableKey AsImmutableKey() const;
  class Reference Reference() const;

  FieldStateKey StateKey() const;
  // The records in which this field listens to target.
  class FieldListener FieldListener(FieldID target) const;
  class ResourceListener ResourceListener(class ResourceID target) const;
  FieldCIDListener CIDListener(const class CanonicalID& target) const;
  // The prefix of the listeners of this field. REQUIRES: IsSet().
  db::Bytes FieldListenersPrefix() const;

  friend bool operator==(const FieldID& a, const FieldID& b) { return a.Equals(b); }
  friend std::strong_ordering operator<=>(const FieldID& a, const FieldID& b) { return a.Compare(b) <=> 0; }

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
  bool IsEmpty() const { return name_.empty() && version_.empty(); }
  bool AcceptsAnyVersion() const { return version_ == "*"; }
  ResourceType Clone() const { return *this; }
  [[nodiscard]] kxerr::Error Validate() const;
  size_t Size() const { return 2 + name_.size() + version_.size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buffer) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // MarshalTo for a validated, sized buffer: a failure stops the process.
  size_t CopyTo(db::MutableBytes buffer) const;
  std::string String() const { return name_ + ":" + version_; }
  // The filter that selects the resources of this type.
  class ResourceFilter ResourceFilter() const;
  friend bool operator==(const ResourceType&, const ResourceType&) = default;

 private:
  std::string name_;
  std::string version_;
};

// Reference: a field, a resource, or nothing.
class Reference {
 public:
  Reference() = default;
  Reference(class FieldID field, class ResourceID resource) : field_(std::move(field)), resource_(resource) {}
  bool IsEmpty() const { return !IsFieldRef() && !IsResourceRef(); }
  bool IsFieldRef() const { return field_.IsSet(); }
  bool IsResourceRef() const { return resource_.IsSet(); }
  const class FieldID& FieldID() const { return field_; }
  class ResourceID ResourceID() const { return resource_; }
  bool Equals(const Reference& o) const { return field_ == o.field_ && resource_ == o.resource_; }
  // "field|resource" when both are set, else the one that is; "" for none.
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
inline FieldID ResourceID::Field(std::string name) const { return FieldID(std::move(name), *this); }

namespace detail {
// The 16-byte identities: "NotSet" when all zero, else 32 upper-case digits.
class Identity16 {
 public:
  using Array = std::array<uint8_t, 16>;
  constexpr Identity16() = default;
  constexpr explicit Identity16(const Array& b) : b_(b) {}
  bool IsSet() const;
  kxhash::Hash128Value Hash() const { return kxhash::Hash128Value(b_); }
  std::vector<uint8_t> Slice() const { return {b_.begin(), b_.end()}; }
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
  std::string MarshalCLI() const { return String(); }
  // The index record of table 0x2101; the caller fills in the resource.
  ResourceIndex<CanonicalID> ToOriginalsIndex() const;
  // The prefix of the fields listening to this CID. REQUIRES: IsSet().
  db::Bytes FieldListenersPrefix() const;
  friend bool operator==(const CanonicalID& a, const CanonicalID& b) { return a.b_ == b.b_; }
};

// AlternativeID: the alternative identity of an output field; no schema-0
// record of the frozen package is keyed by it.
class AlternativeID : public detail::Identity16 {
 public:
  using Identity16::Identity16;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  std::string String() const { return HexText(b_); }
  friend bool operator==(const AlternativeID& a, const AlternativeID& b) { return a.b_ == b.b_; }
};

using TopologicalIDFlag = uint8_t;
inline constexpr TopologicalIDFlag resourceTopologicalID = 1;
inline constexpr TopologicalIDFlag placeholderTopologicalID = 2;

inline const db::Table TableFieldTIdToAlternativeId{0x4101};
inline const db::Table TableFieldTIdToParent{0x4201};
inline const db::Table TableResourceTIdToInputs{0x4401};

// TopologicalID: bit 0 of byte 0 tags a resource TID, bit 1 a placeholder.
class TopologicalID : public detail::Identity16 {
 public:
  using Identity16::Identity16;
  bool Equals(const TopologicalID& o) const { return b_ == o.b_; }
  bool IsResource() const { return b_[0] & resourceTopologicalID; }
  bool IsPlaceholder() const { return b_[0] & placeholderTopologicalID; }
  std::string MarshalCLI() const { return String(); }
  // REQUIRES: IsSet() (stops the process otherwise).
  TIDRefCounter RefCounter() const;
  // Keys of tables 0x4101 and 0x4201. REQUIRES: a field TID.
  auto ToAlternativeIdKey() const;
  auto ToParentKey() const;
  // Key of table 0x4401. REQUIRES: a resource TID.
  auto ToInputsKey() const;
  ResourceTIDtoInputTIDs ToInputsBind(std::vector<TopologicalID> inputs) const;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const {
    return Put(buf, "can't serialize 'TopologicalID' type");
  }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) {
    return Get(data, "can't deserialize 'TopologicalID' type");
  }
  std::string String() const;
  friend bool operator==(const TopologicalID& a, const TopologicalID& b) { return a.b_ == b.b_; }

 private:
  void RequireField() const;
  void RequireResource() const;
};

inline auto TopologicalID::ToAlternativeIdKey() const {
  RequireField();
  return db::TableKey(TableFieldTIdToAlternativeId, *this);
}
inline auto TopologicalID::ToParentKey() const {
  RequireField();
  return db::TableKey(TableFieldTIdToParent, *this);
}
inline auto TopologicalID::ToInputsKey() const {
  RequireResource();
  return db::TableKey(TableResourceTIdToInputs, *this);
}

// Reads one TID from dec; a failure stays pending in dec.
TopologicalID UnmarshalTopologicalID(db::FieldEncoder& dec);

class SubscriptionID {
 public:
  constexpr SubscriptionID() = default;
  constexpr explicit SubscriptionID(uint64_t v) : v_(v) {}
  constexpr uint64_t Uint64() const { return v_; }
  class ResourceID ResourceID() const { return schema0::ResourceID(v_); }
  class NotificationID NotificationID(uint64_t eventID) const;
  // The prefix of this subscription's queue.
  class NotificationKeyPrefix NotificationKeyPrefix() const;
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
  class NotificationKeyPrefix KeyPrefix() const;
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

// The prefix of one subscription's queue: the table and the subscription.
class NotificationKeyPrefix final : public db::Key {
 public:
  NotificationKeyPrefix() = default;
  explicit NotificationKeyPrefix(class SubscriptionID sub) : sub_(sub) {}
  class SubscriptionID SubscriptionID() const { return sub_; }
  size_t Size() const override { return 10; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  std::string String() const override;

 private:
  class SubscriptionID sub_;
};

inline NotificationKey NotificationID::Key() const { return NotificationKey(*this); }
inline NotificationKeyPrefix NotificationID::KeyPrefix() const { return NotificationKeyPrefix(sub_); }
inline NotificationID SubscriptionID::NotificationID(uint64_t eventID) const {
  return schema0::NotificationID(*this, eventID);
}
inline NotificationKeyPrefix SubscriptionID::NotificationKeyPrefix() const {
  return schema0::NotificationKeyPrefix(*this);
}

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
  std::string MarshalCLI() const { return String(); }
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
