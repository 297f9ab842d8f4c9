// The indexes that the engine keeps beside the state records, in the same
// storage transaction: unique resource names and the names of each resource,
// the resources of each type, and the reference counters that drive garbage
// collection. The engine decides when entries change; this file fixes their
// keys and values.
//
// Thread safety: plain values; every function is pure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/db/codec.h"
#include "platform/db/list_codec.h"
#include "platform/db/table_key.h"
#include "platform/model/ids.h"
#include "platform/model/tables.h"

namespace orvane::model {

// ResourceName is the unique name of a resource, stored as a String16.
class ResourceName {
 public:
  ResourceName() = default;
  ResourceName(std::string name) : name_(std::move(name)) {}  // NOLINT: a name is its text

  // db::ErrStringTooLong for 65536 bytes or more.
  [[nodiscard]] kxerr::Error Validate() const { return db::String16(name_).Validate(); }
  // Length + 2; 0 for a name too long to be stored.
  size_t Size() const { return db::String16(name_).Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const { return db::String16(name_).MarshalTo(buf); }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  const std::string& String() const { return name_; }
  // The key under which the name's resource is stored (table 0x2201).
  auto Key() const;

  friend auto operator<=>(const ResourceName&, const ResourceName&) = default;

 private:
  std::string name_;
};

inline auto ResourceName::Key() const { return db::TableKey(TableResourceNameToID, *this); }

// ResourceIndex maps one key to one resource: the name index (ResourceName
// keys, table 0x2201) and the canonical-identity index (CanonicalID keys,
// table 0x2101). The value is the resource's 8 bytes. K is any key type (see
// db::KeyLike); it is not constrained here so that a key type can name its
// own index before it is complete.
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

template <class K>
ResourceIndex<K> NewResourceIndex(K key, db::Table table, ResourceID id) {
  return ResourceIndex<K>(std::move(key), table, id);
}

// ResourceIDToNames: table 0x2301, a resource to its names, in order.
struct ResourceIDToNames {
  std::vector<ResourceName> Names;
  class ResourceID ResourceID;

  db::TableKey<class ResourceID> Key() const { return db::TableKey(TableResourceIDToNames, ResourceID); }
  // Refers to Names: the record must outlive the value while it is written.
  db::Slice16<ResourceName> Value() const { return db::Slice16<ResourceName>(Names); }
  // A stored count of 0 gives no names; the list reader's errors, unwrapped.
  [[nodiscard]] kxerr::Error UnmarshalValue(db::ByteView data);
};

// ResourceTypeIndex is one entry per resource of a type; a key with an Empty
// value. The entries of one type follow each other in the order of their
// identifiers (unsigned, so roots come last); those of one name group by
// version.
class ResourceTypeIndex final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  ResourceTypeIndex() = default;
  ResourceTypeIndex(class ResourceType type, class ResourceID id) : type_(std::move(type)), id_(id) {}

  const class ResourceType& ResourceType() const { return type_; }
  class ResourceID ResourceID() const { return id_; }

  // The prefix of the entries of exactly this name and version.
  db::TableKey<class ResourceType> ResourceTypePrefix() const {
    return db::TableKey(TableResourceTypeToID, type_);
  }
  // The prefix of the entries of this name in every version; the length byte
  // keeps longer names that begin with this one out.
  db::TableKey<db::String8> ResourceTypeNamePrefix() const {
    return db::TableKey(TableResourceTypeToID, db::String8(type_.Name()));
  }

  size_t Size() const override { return 2 + type_.Size() + 8; }
  // An invalid type fails with its own error, wrapped.
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  // "ResourceTypeIndex|Type(abc:1),ID(NG:0x5)".
  std::string String() const override;

 private:
  class ResourceType type_;
  class ResourceID id_;
};

inline ResourceTypeIndex NewResourceTypeIndex(ResourceType type, ResourceID id) {
  return ResourceTypeIndex(std::move(type), id);
}

// ResourceRefCounter: table 0x0401, the key of the total weight of the
// references that hold a resource.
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
  class ResourceID id_;
};

// ResourceRefCounterByResource: table 0x0301, the key of the weight of the
// references from Source to Target. Stored target first, so that all
// references to one target share a prefix.
class ResourceRefCounterByResource final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  ResourceRefCounterByResource() = default;
  ResourceRefCounterByResource(ResourceID source, ResourceID target) : Source(source), Target(target) {}

  size_t Size() const override { return 18; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  // "ResourceRefCounterByResource|<source>-><target>".
  std::string String() const override;

  ResourceID Source;
  ResourceID Target;
};

// ResourceRefCounterByResourcePrefix: the prefix of every per-source counter
// of one target.
class ResourceRefCounterByResourcePrefix final : public db::Key {
 public:
  explicit ResourceRefCounterByResourcePrefix(ResourceID target) : target_(target) {}
  ResourceID Target() const { return target_; }

  size_t Size() const override { return 10; }
  // The codecs' errors, unwrapped.
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  std::string String() const override {
    return "ResourceRefCounterByResourcePrefix|Target:" + target_.String();
  }

 private:
  ResourceID target_;
};

}  // namespace orvane::model
