// Stored keys of schema-0 tables that hold resource and field records and
// reference counters. They encode exactly as schema 0 wrote them, which is
// also how the current model writes them; no migration needs to rewrite
// them, so the upgrade reads none of them.
//
// Thread safety: plain values.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/db/codec.h"
#include "platform/db/list_codec.h"
#include "platform/db/table_key.h"
#include "platform/migrations/schema0/ids.h"

namespace orvane::migrations::schema0 {

inline const db::Table TableInstanceMetadata{0x0001};
inline const db::Table TableResourceState{0x0101};
inline const db::Table TableResourceListener{0x0201};
inline const db::Table TableResourceRefCounterByResource{0x0301};
inline const db::Table TableResourceRefCounter{0x0401};
inline const db::Table TableResourceMetadata{0x0501};
inline const db::Table TableOriginalListener{0x0601};
inline const db::Table TableFieldState{0x1101};
inline const db::Table TableFieldListener{0x1201};
inline const db::Table TableFieldCIDListener{0x1301};
inline const db::Table TableOriginalResources{0x2101};
inline const db::Table TableResourceNameToID{0x2201};
inline const db::Table TableResourceIDToNames{0x2301};
inline const db::Table TableResourceTypeToID{0x2401};
inline const db::Table TableAIdToCanonicalId{0x3101};
inline const db::Table TableAIdRefCounter{0x3201};
inline const db::Table TableFieldTIdToAssigned{0x4301};
inline const db::Table TableTIdRefCounter{0x4501};
inline const db::Table TableResourceAPIFeatures{0x7301};
inline const db::Table TableControllerTypeToAliases{0x7401};
inline const db::Table TableControllerAliasToURL{0x7501};
inline const db::Table TableResourceSchema{0x7601};
inline const db::Table TableCacheByTId{0x8101};
inline const db::Table TableCacheByTimestamp{0x8201};
inline const db::Table TableSequence{0xF101};
inline const db::Table TableBackgroundTasks{0xF201};

// Bits of the resource state's stored flag word.
inline constexpr uint16_t resourceStateIsDeleted = 0x0001;
inline constexpr uint16_t resourceStateInputsLocked = 0x0002;
inline constexpr uint16_t resourceStateOutputsLocked = 0x0004;
inline constexpr uint16_t resourceStateHasOriginalListeners = 0x0008;
inline constexpr uint16_t resourceStateHasOriginal = 0x0010;
inline constexpr uint16_t resourceStateHasError = 0x0080;
inline constexpr uint16_t resourceStateHasData = 0x0100;
inline constexpr uint16_t resourceStateHasParent = 0x0200;

// Bits of the field state's stored flag byte.
inline constexpr uint8_t fieldStateValueIsResourceRef = 0x01;
inline constexpr uint8_t fieldStateValueIsFieldRef = 0x02;
inline constexpr uint8_t fieldStateHasError = 0x08;
inline constexpr uint8_t fieldStateValueIsChild = 0x10;
inline constexpr uint8_t fieldStateCIDIsRecovered = 0x20;
inline constexpr uint8_t fieldStateValueIsReady = 0x40;

// StoredValue hands a plain identifier to the storage transaction, which
// takes values through the DatabaseMarshaler interface.
template <db::Marshalable T>
class StoredValue final : public db::DatabaseMarshaler {
 public:
  explicit StoredValue(T v) : v_(std::move(v)) {}
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override { return v_.MarshalTo(buf); }
  size_t Size() const override { return v_.Size(); }
  const T& Get() const { return v_; }

 private:
  T v_;
};

class ResourceStateKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  ResourceStateKey() = default;
  explicit ResourceStateKey(schema0::ResourceID id) : id_(id) {}
  schema0::ResourceID ResourceID() const { return id_; }
  size_t Size() const override { return 10; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override { return "ResourceStateKey|" + id_.String(); }

 private:
  schema0::ResourceID id_;
};

// The prefix of every field state of one resource: the 10 bytes before the
// name.
class FieldStateKeyPrefix final : public db::Key {
 public:
  FieldStateKeyPrefix() = default;
  explicit FieldStateKeyPrefix(schema0::ResourceID id) : id_(id) {}
  schema0::ResourceID ResourceID() const { return id_; }
  size_t Size() const override { return 10; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  std::string String() const override { return "FieldStateKeyPrefix|" + id_.String(); }

 private:
  schema0::ResourceID id_;
};

class FieldStateKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  FieldStateKey() = default;
  explicit FieldStateKey(FieldID id) : id_(std::move(id)) {}
  const FieldID& FieldId() const { return id_; }
  size_t Size() const override { return 2 + id_.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override { return "FieldStateKey|" + id_.String(); }

 private:
  FieldID id_;
};

class ResourceRefCounter final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  ResourceRefCounter() = default;
  explicit ResourceRefCounter(ResourceID id) : id_(id) {}
  ResourceID ResourceId() const { return id_; }
  size_t Size() const override { return 10; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override { return "ResourceRefCounter|" + id_.String(); }

 private:
  ResourceID id_;
};

// Stored target first, then source.
class ResourceRefCounterByResource final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  ResourceRefCounterByResource() = default;
  ResourceRefCounterByResource(ResourceID source, ResourceID target) : Source(source), Target(target) {}
  size_t Size() const override { return 18; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override {
    return "ResourceRefCounterByResource|" + Source.String() + "->" + Target.String();
  }
  ResourceID Source;
  ResourceID Target;
};

// The prefix of every per-source counter of one target.
class ResourceRefCounterByResourcePrefix final : public db::Key {
 public:
  explicit ResourceRefCounterByResourcePrefix(ResourceID target) : target_(target) {}
  ResourceID Target() const { return target_; }
  size_t Size() const override { return 10; }
  // The codecs' errors, unwrapped.
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  std::string String() const override { return "ResourceRefCounterByResourcePrefix|Target:" + target_.String(); }

 private:
  ResourceID target_;
};

// The key of table 0x4501; the count is the value under it.
class TIDRefCounter final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  TIDRefCounter() = default;
  explicit TIDRefCounter(TopologicalID tid) : tid_(tid) {}
  const TopologicalID& TopologicalId() const { return tid_; }
  kxhash::Hash128Value Hash() const { return tid_.Hash(); }
  size_t Size() const override { return 18; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override { return "TIDRefCounter|" + tid_.String(); }

 private:
  TopologicalID tid_;
};

// ResourceIndex maps one key to one resource; the value is the resource's 8
// bytes. Schema 0 keeps the CID index (CanonicalID keys, table 0x2101) so.
template <class K>
class ResourceIndex {
 public:
  ResourceIndex() = default;
  ResourceIndex(K key, db::Table table, class ResourceID id) : key_(std::move(key)), table_(table), id_(id) {}
  const K& IndexKey() const { return key_; }
  db::Table Table() const { return table_; }
  class ResourceID ResourceID() const { return id_; }
  void SetResourceID(class ResourceID id) { id_ = id; }

  db::TableKey<K> Key() const { return db::TableKey(table_, key_); }
  db::UInt64 Value() const { return db::UInt64(id_.Uint64()); }
  // The UInt64 codec's errors, unwrapped.
  [[nodiscard]] kxerr::Error UnmarshalValue(db::ByteView data) { return id_.UnmarshalBinary(data); }

 private:
  K key_;
  db::Table table_;
  class ResourceID id_;
};

// Table 0x4101: a field TID to its AID.
struct FieldTIDtoAID {
  TopologicalID FieldTID;
  AlternativeID FieldAID;

  auto Key() const { return FieldTID.ToAlternativeIdKey(); }
  StoredValue<AlternativeID> Value() const { return StoredValue(FieldAID); }
  [[nodiscard]] kxerr::Error UnmarshalValue(db::ByteView data) { return FieldAID.UnmarshalBinary(data); }
};

// Table 0x4201: a field TID to its resource's TID.
struct FieldTIDtoParentTID {
  TopologicalID FieldTID;
  TopologicalID ParentResourceTID;

  auto Key() const { return FieldTID.ToParentKey(); }
  StoredValue<TopologicalID> Value() const { return StoredValue(ParentResourceTID); }
  [[nodiscard]] kxerr::Error UnmarshalValue(db::ByteView data) { return ParentResourceTID.UnmarshalBinary(data); }
};

// Table 0x4401: a resource TID to the TIDs of its inputs, in order.
struct ResourceTIDtoInputTIDs {
  std::vector<TopologicalID> Inputs;
  TopologicalID ResourceTID;

  // REQUIRES: a resource TID.
  auto Key() const { return ResourceTID.ToInputsKey(); }
  // Refers to Inputs: the record must outlive the value while it is written.
  db::Slice32<TopologicalID> Value() const { return db::Slice32<TopologicalID>(Inputs); }
  // A stored count of 0 gives no inputs.
  [[nodiscard]] kxerr::Error UnmarshalValue(db::ByteView data);
};

// The key of one sequence's record: table 0xF101 and the sequence number.
class SequenceKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  constexpr SequenceKey() = default;
  constexpr explicit SequenceKey(uint8_t number) : number_(number) {}
  constexpr uint8_t Number() const { return number_; }
  size_t Size() const override { return 3; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  // "Sequence|" and the number in decimal.
  std::string String() const override;

 private:
  uint8_t number_ = 0;
};

inline const SequenceKey ResourceIdSequenceKey{1};
inline const SequenceKey TransactionIdSequenceKey{2};
inline const SequenceKey EventIDSequenceKey{5};

// The four listener tables: the target first, so that one prefix scan finds
// every listener of a target.

// 0x1201: a field listening to another field.
class FieldListener final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  FieldListener() = default;
  FieldListener(FieldID listener, FieldID target) : listener_(std::move(listener)), target_(std::move(target)) {}
  const FieldID& ListenerField() const { return listener_; }
  const FieldID& TargetField() const { return target_; }
  // Table and target. REQUIRES: a set target (stops the process otherwise).
  db::Bytes Prefix() const;
  void marshalPrefix(db::FieldEncoder& enc) const;
  size_t Size() const override { return 2 + target_.Size() + listener_.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override;

 private:
  FieldID listener_;
  FieldID target_;
};

// 0x1301: an output field being recovered listening to its CID.
class FieldCIDListener final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  FieldCIDListener() = default;
  FieldCIDListener(FieldID listener, CanonicalID target) : listener_(std::move(listener)), target_(target) {}
  const FieldID& ListenerField() const { return listener_; }
  const CanonicalID& TargetCID() const { return target_; }
  db::Bytes Prefix() const;
  void marshalPrefix(db::FieldEncoder& enc) const;
  size_t Size() const override { return 18 + listener_.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override;

 private:
  FieldID listener_;
  CanonicalID target_;
};

// 0x0201: a field listening to a resource.
class ResourceListener final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  ResourceListener() = default;
  ResourceListener(FieldID listener, ResourceID target) : listener_(std::move(listener)), target_(target) {}
  const FieldID& ListenerField() const { return listener_; }
  ResourceID TargetResource() const { return target_; }
  db::Bytes Prefix() const;
  void marshalPrefix(db::FieldEncoder& enc) const;
  size_t Size() const override { return 10 + listener_.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override;

 private:
  FieldID listener_;
  ResourceID target_;
};

// 0x0601: a duplicate listening to its original.
class OriginalListener final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  OriginalListener() = default;
  OriginalListener(ResourceID listener, ResourceID target) : listener_(listener), target_(target) {}
  ResourceID ListenerResource() const { return listener_; }
  ResourceID TargetResource() const { return target_; }
  db::Bytes Prefix() const;
  void marshalPrefix(db::FieldEncoder& enc) const;
  size_t Size() const override { return 18; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override;

 private:
  ResourceID listener_;
  ResourceID target_;
};

}  // namespace orvane::migrations::schema0
