// The three 16-byte identities on which deduplication and the recovery of
// computed outputs rest: the canonical identity of content (CanonicalID), the
// topological identity of a position in the graph of computations
// (TopologicalID, tagged as a resource or a field TID in its first byte) and
// the alternative identity of an output field (AlternativeID), with the stored
// records that link them. The engine decides when the records are written;
// this file fixes what they hold.
//
// Thread safety: plain values; every function is pure.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/codec.h"
#include "platform/db/list_codec.h"
#include "platform/db/table_key.h"
#include "platform/model/ids.h"
#include "platform/model/stored.h"
#include "platform/model/tables.h"
#include "util/kxhash/kxhash.h"

namespace orvane::model {

template <class K>
class ResourceIndex;
class AIDRefCounter;
class TIDRefCounter;
struct ResourceTIDtoInputTIDs;

namespace detail {

// The part the three identities share. Unlike the hash value's own codec,
// short input is an error here (never a stop): identities are read from
// stored and outside bytes.
class Identity16Base {
 public:
  using Array = std::array<uint8_t, 16>;

  constexpr Identity16Base() = default;
  constexpr explicit Identity16Base(const Array& b) : b_(b) {}

  bool IsSet() const;
  kxhash::Hash128Value Hash() const;
  const Array& Raw() const { return b_; }
  size_t Size() const { return 16; }

  // The 16 bytes as they are, for runs of record fields. REQUIRES: 16 bytes
  // of room at p.
  static constexpr size_t kFixedWidth = 16;
  void PutFixed(uint8_t* p) const noexcept { std::memcpy(p, b_.data(), b_.size()); }
  void GetFixed(const uint8_t* p) noexcept { std::memcpy(b_.data(), p, b_.size()); }

 protected:
  // Which short-buffer cause an identity's codec reports: the hash value's
  // own texts (which also match db::ErrSmallBuffer) or db::ErrSmallBuffer.
  enum class ShortCause { kHashValue, kSmallBuffer };

  // "NotSet" when all 16 bytes are zero, else 32 upper-case hexadecimal
  // digits.
  static std::string HexText(const Array& b);
  // Copy the 16 bytes out or in; short bytes give the cause wrapped with
  // context, and nothing is written or changed. Inline: identities are
  // fields of every state record; only a failure leaves the line.
  db::MarshalResult Put(db::MutableBytes buf, ShortCause cause, std::string_view context) const {
    if (buf.size() < kFixedWidth) [[unlikely]] return {0, ShortWriteError(cause, context)};
    PutFixed(buf.data());
    return {kFixedWidth, {}};
  }
  kxerr::Error Get(db::ByteView data, ShortCause cause, std::string_view context) {
    if (data.size() < kFixedWidth) [[unlikely]] return ShortReadError(cause, context);
    GetFixed(data.data());
    return {};
  }
  [[gnu::cold]] static kxerr::Error ShortWriteError(ShortCause cause, std::string_view context);
  [[gnu::cold]] static kxerr::Error ShortReadError(ShortCause cause, std::string_view context);

  Array b_{};
};

// Derived compares only with its own kind: a CID never equals a TID.
template <class Derived>
class Identity16 : public Identity16Base {
 public:
  constexpr Identity16() = default;
  constexpr explicit Identity16(const Array& b) : Identity16Base(b) {}

  friend bool operator==(const Derived& a, const Derived& b) { return a.Raw() == b.Raw(); }
  friend auto operator<=>(const Derived& a, const Derived& b) { return a.Raw() <=> b.Raw(); }
};

}  // namespace detail

// CanonicalID: equal content gives an equal CID.
class CanonicalID : public detail::Identity16<CanonicalID> {
 public:
  using Identity16::Identity16;
  explicit CanonicalID(const kxhash::Hash128Value& h);

  db::MarshalResult MarshalTo(db::MutableBytes buf) const {
    return Put(buf, ShortCause::kHashValue, "can't serialize 'CanonicalID' type");
  }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) {
    return Get(data, ShortCause::kHashValue, "can't deserialize 'CanonicalID' type");
  }
  std::string String() const { return HexText(b_); }
  std::string MarshalCLI() const { return String(); }
  std::vector<uint8_t> Slice() const { return {b_.begin(), b_.end()}; }

  // The CID index record of table 0x2101; the caller fills in the resource.
  ResourceIndex<CanonicalID> ToOriginalsIndex() const;
};

// AlternativeID: the alternative identity of an output field.
class AlternativeID : public detail::Identity16<AlternativeID> {
 public:
  using Identity16::Identity16;
  explicit AlternativeID(const kxhash::Hash128Value& h);

  db::MarshalResult MarshalTo(db::MutableBytes buf) const {
    return Put(buf, ShortCause::kSmallBuffer, "can't serialize 'AlternativeID' type");
  }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) {
    return Get(data, ShortCause::kSmallBuffer, "can't deserialize 'AlternativeID' type");
  }
  std::string String() const { return HexText(b_); }

  // The key of table 0x3101 for this AID. (Key builders that name their own
  // class in a TableKey are defined below it, once the class is complete.)
  auto ToCanonicalIDKey() const;
  AIDRefCounter RefCounter() const;
};

inline auto AlternativeID::ToCanonicalIDKey() const { return db::TableKey(TableAIdToCanonicalId, *this); }

// Tag bits of the first byte of a TopologicalID.
using TopologicalIDFlag = uint8_t;
inline constexpr TopologicalIDFlag resourceTopologicalID = 1;
inline constexpr TopologicalIDFlag placeholderTopologicalID = 2;

// TopologicalID: the identity of a resource's or a field's position in the
// graph. Bit 0 of byte 0 tags a resource TID, bit 1 a placeholder.
class TopologicalID : public detail::Identity16<TopologicalID> {
 public:
  using Identity16::Identity16;

  bool Equals(const TopologicalID& other) const { return b_ == other.b_; }
  bool IsResource() const { return b_[0] & resourceTopologicalID; }
  bool IsPlaceholder() const { return b_[0] & placeholderTopologicalID; }

  db::MarshalResult MarshalTo(db::MutableBytes buf) const {
    return Put(buf, ShortCause::kHashValue, "can't serialize 'TopologicalID' type");
  }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) {
    return Get(data, ShortCause::kHashValue, "can't deserialize 'TopologicalID' type");
  }
  // "Res:", "Placeholder:" or "Field:" and the digits with the tag bits
  // cleared ("NotSet" for those); "NotSet" alone when all bytes are zero.
  std::string String() const;
  std::string MarshalCLI() const { return String(); }
  std::vector<uint8_t> Slice() const { return {b_.begin(), b_.end()}; }

  // REQUIRES: IsSet() (a fault otherwise).
  TIDRefCounter RefCounter() const;
  // Keys of tables 0x4101 and 0x4201. REQUIRES: a field TID (a fault
  // otherwise).
  auto ToAlternativeIdKey() const;
  auto ToParentKey() const;
  // Key of table 0x4401. REQUIRES: a resource TID (a fault otherwise).
  auto ToInputsKey() const;
  ResourceTIDtoInputTIDs ToInputsBind(std::vector<TopologicalID> inputs) const;

 private:
  // Raises the fault of a key asked for a TID of the wrong tag.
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

// The resource TID of a hash: bit 0 of byte 0 set, bit 1 cleared.
TopologicalID NewResourceTopologicalID(const kxhash::Hash128Value& h);
// The field TID of a hash: bits 0 and 1 of byte 0 cleared.
TopologicalID NewFieldTopologicalID(const kxhash::Hash128Value& h);
// Reads one TID from dec; a failure stays pending in dec.
TopologicalID UnmarshalTopologicalID(db::FieldEncoder& dec);

// FieldAIDtoCID: table 0x3101, the AID of an output field to the CID of its
// value.
struct FieldAIDtoCID {
  AlternativeID FieldAID;
  CanonicalID FieldCID;

  db::TableKey<AlternativeID> Key() const { return FieldAID.ToCanonicalIDKey(); }
  StoredValue<CanonicalID> Value() const { return StoredValue(FieldCID); }
  [[nodiscard]] kxerr::Error UnmarshalValue(db::ByteView data) { return FieldCID.UnmarshalBinary(data); }
};

// FieldTIDtoAID: table 0x4101, a field TID to its AID.
struct FieldTIDtoAID {
  TopologicalID FieldTID;
  AlternativeID FieldAID;

  // REQUIRES: a field TID.
  db::TableKey<TopologicalID> Key() const { return FieldTID.ToAlternativeIdKey(); }
  StoredValue<AlternativeID> Value() const { return StoredValue(FieldAID); }
  [[nodiscard]] kxerr::Error UnmarshalValue(db::ByteView data) { return FieldAID.UnmarshalBinary(data); }
};

// TIDtoTIDLink is a link from a field TID to another TID. A missing link is a
// null pointer to it: TIdToTIdLinkEquals takes pointers so that an absent
// record compares as it stands.
class TIDtoTIDLink {
 public:
  virtual ~TIDtoTIDLink() = default;
  virtual const TopologicalID& From() const = 0;
  virtual const TopologicalID& To() const = 0;
  virtual db::TableKey<TopologicalID> Key() const = 0;
  virtual StoredValue<TopologicalID> Value() const = 0;
};

// FieldTIDtoParentTID: table 0x4201, a field TID to its resource's TID.
struct FieldTIDtoParentTID final : TIDtoTIDLink {
  FieldTIDtoParentTID() = default;
  FieldTIDtoParentTID(TopologicalID field, TopologicalID parent) : FieldTID(field), ParentResourceTID(parent) {}

  TopologicalID FieldTID;
  TopologicalID ParentResourceTID;

  const TopologicalID& From() const override { return FieldTID; }
  const TopologicalID& To() const override { return ParentResourceTID; }
  // REQUIRES: a field TID.
  db::TableKey<TopologicalID> Key() const override { return FieldTID.ToParentKey(); }
  StoredValue<TopologicalID> Value() const override { return StoredValue(ParentResourceTID); }
  [[nodiscard]] kxerr::Error UnmarshalValue(db::ByteView data) {
    return ParentResourceTID.UnmarshalBinary(data);
  }
};

// FieldTIDtoAssignedTID: table 0x4301, a field TID to the TID assigned to it.
struct FieldTIDtoAssignedTID final : TIDtoTIDLink {
  FieldTIDtoAssignedTID() = default;
  FieldTIDtoAssignedTID(TopologicalID field, TopologicalID assigned) : FieldTID(field), AssignedTID(assigned) {}

  TopologicalID FieldTID;
  TopologicalID AssignedTID;

  const TopologicalID& From() const override { return FieldTID; }
  const TopologicalID& To() const override { return AssignedTID; }
  // No tag check: either kind of TID may be assigned.
  db::TableKey<TopologicalID> Key() const override {
    return db::TableKey(TableFieldTIdToAssigned, FieldTID);
  }
  StoredValue<TopologicalID> Value() const override { return StoredValue(AssignedTID); }
  [[nodiscard]] kxerr::Error UnmarshalValue(db::ByteView data) { return AssignedTID.UnmarshalBinary(data); }
};

// Both absent: equal; one absent: different; else equal ends.
bool TIdToTIdLinkEquals(const TIDtoTIDLink* l1, const TIDtoTIDLink* l2);

// ResourceTIDtoInputTIDs: table 0x4401, a resource TID to the TIDs of its
// inputs, in order.
struct ResourceTIDtoInputTIDs {
  std::vector<TopologicalID> Inputs;
  TopologicalID ResourceTID;

  // REQUIRES: a resource TID.
  db::TableKey<TopologicalID> Key() const { return ResourceTID.ToInputsKey(); }
  // Refers to Inputs: the record must outlive the value while it is written.
  db::Slice32<TopologicalID> Value() const { return db::Slice32<TopologicalID>(Inputs); }
  // A stored count of 0 gives no inputs.
  [[nodiscard]] kxerr::Error UnmarshalValue(db::ByteView data);
};

// The counter keys of tables 0x3201 and 0x4501; the counts are the values
// under them, kept by the storage transaction's counter operations.
class AIDRefCounter final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  AIDRefCounter() = default;
  explicit AIDRefCounter(AlternativeID aid) : aid_(aid) {}
  const AlternativeID& AlternativeId() const { return aid_; }

  size_t Size() const override { return 18; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  std::string String() const override { return "AIDRefCounter|" + aid_.String(); }

 private:
  AlternativeID aid_;
};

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

}  // namespace orvane::model
