// The client library's own names for resources, fields, transactions, leases
// and canonical identities, used by every caller of the library instead of
// the wire messages, and the resource filter that selects resources by
// identifier or by type.
//
// Thread safety: every type here is a plain copyable value, except that the
// copies of one TxID share its server number slot, which is safe to fill and
// read from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"
#include "util/kxhash/kxhash.h"

namespace Velmorin::QX::Base {
class ResourceType;
}

namespace orvane::qxapi {

struct FieldID;
class ResourceFilter;
struct Reference;

inline constexpr uint64_t resourceIDRootMask = uint64_t{1} << 63;
inline constexpr uint64_t resourceIDLocalMask = uint64_t{1} << 62;
inline constexpr uint64_t resourceIDIDMask = resourceIDLocalMask - 1;

// ResourceID is the wire's 64-bit resource identifier: bit 63 marks a root,
// bit 62 an identifier local to one transaction, the low 62 bits are the
// number. 0 is "not set".
class ResourceID {
 public:
  constexpr ResourceID() = default;
  constexpr explicit ResourceID(uint64_t v) : v_(v) {}
  constexpr uint64_t Uint64() const { return v_; }

  constexpr bool IsEmpty() const { return v_ == 0; }
  constexpr bool IsEqual(ResourceID other) const { return v_ == other.v_; }
  // The number without the root and local marks.
  constexpr uint64_t ID() const { return v_ & resourceIDIDMask; }
  constexpr bool IsLocal() const { return v_ & resourceIDLocalMask; }
  constexpr bool IsRoot() const { return v_ & resourceIDRootMask; }

  Reference Ref() const;
  // REQUIRES: not empty ("attempt to create field ID from empty resource ID").
  struct FieldID FieldID(std::string name) const;
  // {prefix + "/" + name, this}. REQUIRES: not empty.
  struct FieldID FieldIDWithPrefix(std::string_view prefix, std::string_view name) const;
  // The filter of this one resource.
  ResourceFilter Filter() const;

  // "NotSet" for 0; otherwise R or N (root), L or G (local), ":0x" and the
  // number in upper-case hexadecimal: NG:0x1A, RL:0x3. The server prints its
  // identifiers the same way.
  std::string String() const;
  // "0x" and the number without the marks, for file and directory names.
  std::string PathString() const;

  friend constexpr bool operator==(ResourceID, ResourceID) = default;

 private:
  uint64_t v_ = 0;
};

// NewResourceID refuses 0 with "resource ID '0x0' can't be equal to zero":
// where a server answer must name a resource, 0 is an error, not "none".
kx::Result<ResourceID> NewResourceID(uint64_t number);

// The identifiers a transaction hands out for the resources it creates.
// REQUIRES: 1 <= n <= resourceIDIDMask; otherwise a fault "id N should be
// less than 4611686018427387903" or "id should be more than 0".
ResourceID newLocalID(uint64_t n);
ResourceID newLocalRootID(uint64_t n);

// FieldID names the field Name of the resource Resource.
struct FieldID {
  std::string Name;
  ResourceID Resource;

  Reference Ref() const;
  // The resource's text, "/", the name.
  std::string String() const;
  bool IsEqual(const FieldID& other) const {
    return Resource == other.Resource && Name == other.Name;
  }
  // Only the resource decides: a named field of resource 0 is empty.
  bool IsEmpty() const { return Resource.IsEmpty(); }
  FieldID AddPrefix(std::string_view prefix) const;
  bool HasPrefix(std::string_view prefix) const;
  FieldID TrimPrefix(std::string_view prefix) const;

  friend bool operator==(const FieldID& a, const FieldID& b) { return a.IsEqual(b); }
};

// REQUIRES: resource is not 0 (a fault "assertion error: Resource ID can't be
// zero, name: \"<name>\"").
FieldID NewFieldID(ResourceID resource, std::string name);

// Reference is what a field can be set to: a resource or a field.
struct Reference {
  ResourceID R;
  FieldID F;

  bool IsResourceRef() const { return !R.IsEmpty(); }
  bool IsFieldRef() const { return !F.Name.empty() || !F.Resource.IsEmpty(); }
  bool IsEmpty() const { return R.IsEmpty() && F.Name.empty() && F.Resource.IsEmpty(); }
};

// Referable is anything that yields a Reference: identifiers and the views
// that a field can be set to.
template <class T>
concept Referable = requires(const T& t) {
  { t.Ref() } -> std::same_as<Reference>;
};

inline Reference ResourceID::Ref() const { return Reference{*this, {}}; }
inline Reference FieldID::Ref() const { return Reference{ResourceID(), *this}; }

// TrimPrefix removes prefix + "/" from the start of name. The prefix "*"
// stands for any first segment: everything up to and including the first "/"
// goes. A name that does not begin so is returned unchanged.
std::string TrimPrefix(std::string_view name, std::string_view prefix);
// TrimPrefixAndSuffix removes prefix + "/" when present ("*" is literal
// here), then suffix (no "/" added) when the rest ends with it.
std::string TrimPrefixAndSuffix(std::string_view name, std::string_view prefix,
                                std::string_view suffix);

// FieldType is a field's type in the wire numbering. There is no constant for
// 0 and 5: no converted field holds them, but a value read as 5 still prints.
class FieldType {
 public:
  constexpr FieldType() = default;
  constexpr explicit FieldType(int32_t v) : v_(v) {}
  constexpr int32_t Value() const { return v_; }

  // The wire name ("ONE_TIME_WRITABLE"); empty for a number without one.
  std::string String() const;
  // The wire name with only its first letter upper-case, as a JSON string
  // ("\"One_time_writable\""); "\"\"" for a number without a name.
  std::string MarshalJSON() const;
  // Reads a JSON string naming a wire type in any letter case. An unknown
  // name fails with "unknown field type <name>"; JSON that is no string
  // fails with the JSON reader's error. On failure the value is unchanged.
  [[nodiscard]] kxerr::Error UnmarshalJSON(std::string_view data);

  friend constexpr bool operator==(FieldType, FieldType) = default;

 private:
  int32_t v_ = 0;
};

inline constexpr FieldType FieldTypeInput{1};
inline constexpr FieldType FieldTypeOutput{2};
inline constexpr FieldType FieldTypeDynamic{3};
inline constexpr FieldType FieldTypeOneTimeWritable{4};
inline constexpr FieldType FieldTypeService{6};

// TxID is one transaction's identity: the client-wide running number fixed at
// creation, and the server's number, filled once when the open answer has
// been processed. Copies share the server number.
class TxID {
 public:
  explicit TxID(uint64_t local);

  uint64_t Local() const { return local_; }
  // Records the server's number (0 for a read-only transaction or a failed
  // open) and wakes every waiting String. REQUIRES: not filled yet.
  void SetGlobal(uint64_t global) const;
  // REQUIRES: both local numbers non-zero ("assertion error: attempt to
  // compare empty transaction IDs").
  bool IsEqual(const TxID& other) const;
  // Blocks until the server number is filled, then "0x" and it in upper-case
  // hexadecimal.
  std::string String() const;

 private:
  struct Global;
  uint64_t local_;
  std::shared_ptr<Global> global_;
};

// LeaseID is the 16-byte identifier of a lease as the server answers it.
class LeaseID {
 public:
  using Array = std::array<uint8_t, 16>;
  LeaseID() = default;
  const Array& Bytes() const { return b_; }
  friend bool operator==(const LeaseID&, const LeaseID&) = default;

 private:
  friend kx::Result<LeaseID> NewLeaseID(std::string_view bytes);
  Array b_{};
};

// Exactly 16 bytes; anything else fails with "lease ID must be 16 bytes long".
kx::Result<LeaseID> NewLeaseID(std::string_view bytes);

// CanonicalID is a resource's 16-byte canonical identity; all zero is "none".
class CanonicalID {
 public:
  CanonicalID() = default;
  explicit CanonicalID(const kxhash::Hash128Value& h) : h_(h) {}

  const kxhash::Hash128Value& Hash() const { return h_; }
  // No bytes for "none", otherwise a copy of the 16 bytes.
  std::string ToBinary() const;
  friend bool operator==(const CanonicalID&, const CanonicalID&) = default;

 private:
  kxhash::Hash128Value h_;
};

// No bytes give "none", 16 bytes the identity; other lengths fail with
// "convert to CanonicalID: " and the hash value's length error.
kx::Result<CanonicalID> NewCanonicalID(std::string_view bytes);

// ResourceType is a type name and version (JSON keys "name" and "version").
struct ResourceType {
  std::string Name;
  std::string Version;

  // The name, ":", the version.
  std::string String() const { return Name + ":" + Version; }
  // A new wire record with the same name and version.
  ::Velmorin::QX::Base::ResourceType ToProto() const;
  // The filter of the resources of this type.
  ResourceFilter Filter() const;

  friend bool operator==(const ResourceType&, const ResourceType&) = default;
  friend auto operator<=>(const ResourceType&, const ResourceType&) = default;
};

// The wire record's name and version; null gives the empty type.
ResourceType ResourceTypeFromAPI(const ::Velmorin::QX::Base::ResourceType* t);

// ResourceKind is the wire kind with the same numbers; a converted resource is
// never Invalid.
class ResourceKind {
 public:
  constexpr ResourceKind() = default;
  constexpr explicit ResourceKind(int8_t v) : v_(v) {}
  constexpr int8_t Value() const { return v_; }
  // "Invalid", "Structural", "Value"; otherwise "ResourceKind(<signed n>)".
  std::string String() const;
  friend constexpr bool operator==(ResourceKind, ResourceKind) = default;

 private:
  int8_t v_ = 0;
};

inline constexpr ResourceKind ResourceKindInvalid{0};
inline constexpr ResourceKind ResourceKindStructural{1};
inline constexpr ResourceKind ResourceKindValue{2};

// ResourceFilter selects one resource (a non-zero identifier wins) or the
// resources of one type.
class ResourceFilter {
 public:
  // The empty filter: no identifier, the empty type.
  ResourceFilter() = default;

  class ResourceID ResourceID() const {
    return id_;
  }
  const struct ResourceType& ResourceType() const { return type_; }
  // The identifier's text when it is set, else "name:version".
  std::string String() const;

  friend bool operator==(const ResourceFilter&, const ResourceFilter&) = default;

 private:
  friend ResourceFilter NewResourceTypeFilter(std::string name, std::string version);
  friend ResourceFilter NewResourceIDFilter(class ResourceID id);

  struct ResourceType type_;
  class ResourceID id_;
};

ResourceFilter NewResourceTypeFilter(std::string name, std::string version);
ResourceFilter NewResourceIDFilter(ResourceID id);

inline ResourceFilter ResourceID::Filter() const { return NewResourceIDFilter(*this); }
inline ResourceFilter ResourceType::Filter() const { return NewResourceTypeFilter(Name, Version); }

}  // namespace orvane::qxapi

template <>
struct std::hash<orvane::qxapi::ResourceID> {
  size_t operator()(orvane::qxapi::ResourceID id) const noexcept {
    return std::hash<uint64_t>()(id.Uint64());
  }
};
