// The container kinds of Virla (Array, ImmutableArray, Map, ImmutableMap),
// their element stores and their iterators. A container holds references to
// its elements; an Array may be a view over a stretch of another array's
// store, and an immutable container wraps the same store as the mutable one it
// was made from, so a write through one is seen through the others.
// Containers carry no locks: a mutable container, and any iterator over it,
// must be used by one thread at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "virla/object.h"

namespace orvane::virla {

// ObjectList is the element store of arrays (and the host's "list of
// Object"). It is never a script value itself.
class ObjectList final : public ObjectImpl {
 public:
  static constexpr Kind kKind = Kind::kObjectList;
  ObjectList() noexcept : ObjectImpl(kKind, true) {}
  explicit ObjectList(std::vector<Obj> v) noexcept
      : ObjectImpl(kKind, true), items(std::move(v)), held_(Footprint()) {}
  std::string TypeName() const override { return "object-list"; }
  std::string String() const override { return "<object-list>"; }
  void VisitRefs(RefVisitor& v) override;

  std::vector<Obj> items;
  // The store's block and the array's over it.
  static constexpr int64_t kListBytes = 2 * 96;

 private:
  int64_t Footprint() const noexcept {
    return kListBytes + static_cast<int64_t>(items.capacity()) * kElementBytes;
  }
  // The slots with their spare capacity, counted when the store is made:
  // the script operations that grow an array (append, splice,
  // concatenation) make a new store.
  HeldBytes held_;
};

// ObjectMap is the entry store of maps (and the host's "map from text to
// Object", and a builtin module's members).
class ObjectMap final : public ObjectImpl {
 public:
  static constexpr Kind kKind = Kind::kObjectMap;
  using Entries = std::unordered_map<std::string, Obj>;
  ObjectMap() noexcept : ObjectImpl(kKind, true), held_(kMapBytes) {}
  explicit ObjectMap(Entries e) noexcept;
  std::string TypeName() const override { return "object-map"; }
  std::string String() const override { return "<object-map>"; }
  void VisitRefs(RefVisitor& v) override;
  // The count of an entry with this key, for Held's callers.
  static int64_t EntryBytes(const std::string& key) noexcept {
    return kEntryBytes + TextBytes(key.size());
  }
  // Held adjusts the budget's count by n bytes after entries changed.
  void Held(int64_t n) noexcept { held_.Add(n); }
  // The store's block, the map's over it and the first buckets.
  static constexpr int64_t kMapBytes = 2 * 96 + 128;

  Entries entries;

 private:
  HeldBytes held_;
};

class ImmutableArray;
class ImmutableMap;

// ArrayBase holds what Array and ImmutableArray share: a store and, for a
// view, the stretch of it that the array covers.
class ArrayBase : public ObjectImpl {
 public:
  // The elements (clamped to the store should a host shrink it).
  std::span<Obj> Value() const noexcept;
  size_t Len() const noexcept { return Value().size(); }
  const Ref<ObjectList>& List() const noexcept { return list_; }
  bool IsView() const noexcept { return len_ >= 0; }

  std::string String() const override;
  bool IsFalsy() const override { return Len() == 0; }
  bool Equals(const Obj& x) const override;
  Obj Copy() const override;
  ObjResult IndexGet(const Obj& index) const override;
  Ref<Iterator> Iterate() const override;
  bool CanIterate() const override { return true; }
  void VisitRefs(RefVisitor& v) override;

 protected:
  ArrayBase(Kind kind, Ref<ObjectList> list, size_t off, int64_t len) noexcept;

  Ref<ObjectList> list_;
  size_t off_;
  int64_t len_;  // -1: the whole store, however long it is
};

class Array final : public ArrayBase {
 public:
  static constexpr Kind kKind = Kind::kArray;
  // A new array with a store of its own.
  explicit Array(std::vector<Obj> v = {});
  // An array over the whole of list (shared, not copied).
  explicit Array(Ref<ObjectList> list) noexcept;
  // A view over list[off, off+len).
  Array(Ref<ObjectList> list, size_t off, size_t len) noexcept;

  std::string TypeName() const override { return "array"; }
  kxerr::Error IndexSet(const Obj& index, const Obj& value) override;
  ObjResult BinaryOp(Op op, const Obj& rhs) override;

  // A view over elements [lo, hi) of this array. REQUIRES: lo <= hi <= Len().
  Ref<Array> Slice(size_t lo, size_t hi) const;
  // The immutable form over the same elements.
  Ref<ImmutableArray> Immutable() const;
  // Removes count elements from start, puts items in their place and returns
  // the removed ones. The array then holds a store of its own: views of it,
  // arrays it views and immutable forms keep the elements they saw.
  // REQUIRES: start <= Len(), start + count <= Len().
  Ref<Array> Splice(size_t start, size_t count, std::span<const Obj> items);
};

class ImmutableArray final : public ArrayBase {
 public:
  static constexpr Kind kKind = Kind::kImmutableArray;
  explicit ImmutableArray(std::vector<Obj> v = {});
  explicit ImmutableArray(Ref<ObjectList> list) noexcept;
  ImmutableArray(Ref<ObjectList> list, size_t off, int64_t len) noexcept;

  std::string TypeName() const override { return "immutable-array"; }
  ObjResult BinaryOp(Op op, const Obj& rhs) override;
};

class MapBase : public ObjectImpl {
 public:
  ObjectMap::Entries& Value() const noexcept { return map_->entries; }
  const Ref<ObjectMap>& Store() const noexcept { return map_; }

  std::string String() const override;
  bool IsFalsy() const override { return map_->entries.empty(); }
  bool Equals(const Obj& x) const override;
  Obj Copy() const override;
  ObjResult IndexGet(const Obj& index) const override;
  Ref<Iterator> Iterate() const override;
  bool CanIterate() const override { return true; }
  void VisitRefs(RefVisitor& v) override;

 protected:
  MapBase(Kind kind, Ref<ObjectMap> map) noexcept;
  Ref<ObjectMap> map_;
};

class Map final : public MapBase {
 public:
  static constexpr Kind kKind = Kind::kMap;
  explicit Map(ObjectMap::Entries e = {});
  explicit Map(Ref<ObjectMap> map) noexcept : MapBase(kKind, std::move(map)) {}

  std::string TypeName() const override { return "map"; }
  kxerr::Error IndexSet(const Obj& index, const Obj& value) override;
  // The immutable form over the same entries.
  Ref<ImmutableMap> Immutable() const;
};

class ImmutableMap final : public MapBase {
 public:
  static constexpr Kind kKind = Kind::kImmutableMap;
  explicit ImmutableMap(ObjectMap::Entries e = {});
  explicit ImmutableMap(Ref<ObjectMap> map) noexcept : MapBase(kKind, std::move(map)) {}

  std::string TypeName() const override { return "immutable-map"; }
};

// MapStoreObject is the base of host kinds over a map store (records,
// strict maps): the nested-value walks treat them as maps, so one that holds
// itself prints "{...}" inside itself, compares and copies without end of
// recursion, and any depth of nesting costs heap, not call stack. A kind
// keeps its own type name, its own rule for what it may equal and its own
// copy kind.
class MapStoreObject : public ObjectImpl {
 public:
  const Ref<ObjectMap>& Store() const noexcept { return map_; }
  ObjectMap::Entries& Value() const noexcept { return map_->entries; }
  // Whether x may equal this value: when it may, the two are equal iff their
  // entries are (same count, equal values under each of this one's keys).
  // REQUIRES: x is a map or a MapStoreObject.
  virtual bool MayEqual(const Object& x) const = 0;
  // A new, empty value of this value's copy kind, and the store the copy's
  // entries go into.
  virtual std::pair<Obj, Ref<ObjectMap>> NewCopy() const = 0;

  std::string String() const override;
  bool Equals(const Obj& x) const override;
  Obj Copy() const override;
  bool IsFalsy() const override { return map_->entries.empty(); }
  void VisitRefs(RefVisitor& v) override;

 protected:
  explicit MapStoreObject(Ref<ObjectMap> map) noexcept
      : ObjectImpl(Kind::kOther, true), map_(std::move(map)) {}
  Ref<ObjectMap> map_;
};

// The map-store host kind behind o, or nullptr.
const MapStoreObject* AsMapStore(const Object* o) noexcept;

class ArrayIterator final : public Iterator {
 public:
  static constexpr Kind kKind = Kind::kIterator;
  ArrayIterator(Ref<ObjectList> v, size_t off, int64_t i, int64_t l) noexcept
      : Iterator(kKind, true), v_(std::move(v)), off_(off), i_(i), l_(l) {}
  std::string TypeName() const override { return "array-iterator"; }
  std::string String() const override { return "<array-iterator>"; }
  bool IsFalsy() const override { return true; }
  Obj Copy() const override;
  bool Next() override { return ++i_ <= l_; }
  Obj Key() override;
  // The element when it is reached; undefined if the store has shrunk.
  Obj Value() override;
  const Obj* ValueRef() override;
  void VisitRefs(RefVisitor& v) override;

 private:
  Ref<ObjectList> v_;
  size_t off_;
  int64_t i_;
  int64_t l_;
};

class MapIterator final : public Iterator {
 public:
  static constexpr Kind kKind = Kind::kIterator;
  MapIterator(Ref<ObjectMap> v, std::shared_ptr<const std::vector<std::string>> k, int64_t i,
              int64_t l) noexcept
      : Iterator(kKind, true), v_(std::move(v)), k_(std::move(k)), i_(i), l_(l) {}
  std::string TypeName() const override { return "map-iterator"; }
  std::string String() const override { return "<map-iterator>"; }
  bool IsFalsy() const override { return true; }
  Obj Copy() const override;
  bool Next() override { return ++i_ <= l_; }
  Obj Key() override;
  // The live value under the key; undefined for a key deleted meanwhile.
  Obj Value() override;
  void VisitRefs(RefVisitor& v) override;

 private:
  Ref<ObjectMap> v_;
  std::shared_ptr<const std::vector<std::string>> k_;
  int64_t i_;
  int64_t l_;
};

}  // namespace orvane::virla
