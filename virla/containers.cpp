/*
 * Script arrays and maps are handles that hold a reference to a store, so several handles can act
 * on the same elements. Array operations first resolve the stretch they cover through Value(),
 * while map operations turn the index into text and look it up in the entry table. A read that
 * finds nothing gives undefined, whereas an array write out of range is an error. Slicing reuses
 * the store, joining non-empty arrays builds a new one, and Splice swaps a new one in. Iterators
 * hold the store itself, not the handle they came from.
 */
#include "virla/containers.h"

#include <algorithm>

#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/values.h"
#include "virla/walk.h"

namespace orvane::virla {

void ObjectList::VisitRefs(RefVisitor& v) {
  for (Obj& o : items) {
    // A slot may hold a null reference, which the visitor is never given.
    if (o) v.Visit(o);
  }
}

// Without a current budget the entries are not walked and nothing is set here. With one, the count
// is 320 for the store plus EntryBytes for each key; the values add nothing to it.
ObjectMap::ObjectMap(Entries e) noexcept : ObjectImpl(kKind, true), entries(std::move(e)) {
  if (!ByteBudget::Current()) return;
  int64_t n = kMapBytes;
  for (const auto& entry : entries) n += EntryBytes(entry.first);
  held_.Set(n);
}

void ObjectMap::VisitRefs(RefVisitor& v) {
  for (auto& [k, o] : entries) {
    if (o) v.Visit(o);
  }
}

// ---- arrays ----

ArrayBase::ArrayBase(Kind kind, Ref<ObjectList> list, size_t off, int64_t len) noexcept
    : ObjectImpl(kind, true), list_(std::move(list)), off_(off), len_(len) {}

// The span points into the store's vector, so it must not be used after that vector reallocates or
// the store is released.
std::span<Obj> ArrayBase::Value() const noexcept {
  auto& items = list_->items;
  if (len_ < 0) return {items.data(), items.size()};
  // The offset is clamped first so that the subtraction below cannot wrap. With an offset of 3, a
  // length of 4 and a store cut to 5 items, the span covers 2 items.
  const size_t off = std::min(off_, items.size());
  const size_t len = std::min(static_cast<size_t>(len_), items.size() - off);
  return {items.data() + off, len};
}

std::string ArrayBase::String() const { return DeepString(*this); }
bool ArrayBase::Equals(const Obj& x) const { return DeepEquals(*this, x); }
Obj ArrayBase::Copy() const { return DeepCopy(*this); }

// Only an Int is taken as an index here, with no conversion, so the text "1" is an error although
// IndexSet accepts it.
ObjResult ArrayBase::IndexGet(const Obj& index) const {
  const Int* i = As<Int>(index);
  if (!i) return kx::Err(ErrInvalidIndexType);
  auto v = Value();
  if (i->Value() < 0 || i->Value() >= static_cast<int64_t>(v.size())) return UndefinedValue;
  return v[i->Value()];
}

// The iterator starts at position 0, before the first element, and its length is fixed now. It
// keeps the current store, so a later Splice of this array does not change what the walk sees.
Ref<Iterator> ArrayBase::Iterate() const {
  const size_t off = len_ < 0 ? 0 : std::min(off_, list_->items.size());
  return MakeRef<ArrayIterator>(list_, off, 0, static_cast<int64_t>(Len()));
}

void ArrayBase::VisitRefs(RefVisitor& v) { VisitRef(v, list_); }

Array::Array(std::vector<Obj> v) : ArrayBase(kKind, MakeRef<ObjectList>(std::move(v)), 0, -1) {}
Array::Array(Ref<ObjectList> list) noexcept : ArrayBase(kKind, std::move(list), 0, -1) {}
Array::Array(Ref<ObjectList> list, size_t off, size_t len) noexcept
    : ArrayBase(kKind, std::move(list), off, static_cast<int64_t>(len)) {}

// The index goes through ToInt, so digit text, floats, chars and bools work as well. NaN and
// floats out of range become the lowest int64, which the negative check rejects.
kxerr::Error Array::IndexSet(const Obj& index, const Obj& value) {
  const auto i = ToInt(index);
  if (!i) return ErrInvalidIndexType;
  auto v = Value();
  if (*i < 0 || *i >= static_cast<int64_t>(v.size())) return ErrIndexOutOfBounds;
  v[*i] = value;
  return {};
}

namespace {

std::vector<Obj> Join(std::span<const Obj> a, std::span<const Obj> b) {
  std::vector<Obj> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

ObjResult Array::BinaryOp(Op op, const Obj& rhs) {
  const Array* r = As<Array>(rhs);
  if (op != Op::Add || !r) return kx::Err(ErrInvalidOperator);
  // Adding nothing gives the left array itself: assignments through the
  // result reach the left operand.
  if (r->Len() == 0) return Self();
  // The size of the result is checked before Join allocates anything, so a refused addition leaves
  // both operands as they were.
  if (auto err = CheckBytes(static_cast<int64_t>(Len() + r->Len()) * kElementBytes)) {
    return kx::Err(err);
  }
  return Obj(MakeRef<Array>(Join(Value(), r->Value())));
}

// The new view refers to the underlying store, not to this array, so views of views do not chain.
// Slice(1, 2) on a view with offset 1 gives offset 2 and length 1.
Ref<Array> Array::Slice(size_t lo, size_t hi) const {
  const size_t base = len_ < 0 ? 0 : std::min(off_, list_->items.size());
  return MakeRef<Array>(list_, base + lo, hi - lo);
}

// The stretch is passed on as it is: a length of -1 stays -1, so the immutable form of a whole
// array still follows the store's size.
Ref<ImmutableArray> Array::Immutable() const { return MakeRef<ImmutableArray>(list_, off_, len_); }

// Both results are built from copies before the store is replaced, so items may point into this
// same array. Splicing [1, 2, 3, 4] at 1 with count 2 and items [x] returns [2, 3] and leaves [1,
// x, 4].
Ref<Array> Array::Splice(size_t start, size_t count, std::span<const Obj> items) {
  auto v = Value();
  auto removed = MakeRef<Array>(std::vector<Obj>(v.begin() + start, v.begin() + start + count));
  std::vector<Obj> rest;
  rest.reserve(v.size() - count + items.size());
  rest.insert(rest.end(), v.begin(), v.begin() + start);
  rest.insert(rest.end(), items.begin(), items.end());
  rest.insert(rest.end(), v.begin() + start + count, v.end());
  list_ = MakeRef<ObjectList>(std::move(rest));
  // A view's old offset and length describe the store it has just left, so they are reset to cover
  // the whole of the new one.
  off_ = 0;
  len_ = -1;
  return removed;
}

ImmutableArray::ImmutableArray(std::vector<Obj> v)
    : ArrayBase(kKind, MakeRef<ObjectList>(std::move(v)), 0, -1) {}
ImmutableArray::ImmutableArray(Ref<ObjectList> list) noexcept
    : ArrayBase(kKind, std::move(list), 0, -1) {}
ImmutableArray::ImmutableArray(Ref<ObjectList> list, size_t off, int64_t len) noexcept
    : ArrayBase(kKind, std::move(list), off, len) {}

// Both sides must be immutable, yet the result is a mutable array. An empty right side has no
// shortcut here, so a successful addition yields a new object.
ObjResult ImmutableArray::BinaryOp(Op op, const Obj& rhs) {
  const ImmutableArray* r = As<ImmutableArray>(rhs);
  if (op != Op::Add || !r) return kx::Err(ErrInvalidOperator);
  if (auto err = CheckBytes(static_cast<int64_t>(Len() + r->Len()) * kElementBytes)) {
    return kx::Err(err);
  }
  return Obj(MakeRef<Array>(Join(Value(), r->Value())));
}

// ---- maps ----

MapBase::MapBase(Kind kind, Ref<ObjectMap> map) noexcept
    : ObjectImpl(kind, true), map_(std::move(map)) {}

std::string MapBase::String() const { return DeepString(*this); }
bool MapBase::Equals(const Obj& x) const { return DeepEquals(*this, x); }
Obj MapBase::Copy() const { return DeepCopy(*this); }

std::string MapStoreObject::String() const { return DeepString(*this); }
bool MapStoreObject::Equals(const Obj& x) const { return DeepEquals(*this, x); }
Obj MapStoreObject::Copy() const { return DeepCopy(*this); }
void MapStoreObject::VisitRefs(RefVisitor& v) { VisitRef(v, map_); }

const MapStoreObject* AsMapStore(const Object* o) noexcept {
  // Only host kinds can be one; the cast is skipped for the core's own.
  return o && o->kind() == Kind::kOther ? dynamic_cast<const MapStoreObject*>(o) : nullptr;
}

// Keys are compared as text, so 1 and "1" name the same entry. An index without a text form, such
// as undefined, is an error, while a missing key gives undefined.
ObjResult MapBase::IndexGet(const Obj& index) const {
  const auto key = ToString(index);
  if (!key) return kx::Err(ErrInvalidIndexType);
  auto it = map_->entries.find(*key);
  if (it == map_->entries.end()) return UndefinedValue;
  return it->second;
}

// The keys are copied up front, so inserting or erasing entries during the walk cannot invalidate
// it. Their order is that of the hash table, which is unspecified.
Ref<Iterator> MapBase::Iterate() const {
  auto keys = std::make_shared<std::vector<std::string>>();
  keys->reserve(map_->entries.size());
  for (const auto& [k, v] : map_->entries) keys->push_back(k);
  const auto n = static_cast<int64_t>(keys->size());
  return MakeRef<MapIterator>(map_, std::move(keys), 0, n);
}

void MapBase::VisitRefs(RefVisitor& v) { VisitRef(v, map_); }

Map::Map(ObjectMap::Entries e) : MapBase(kKind, MakeRef<ObjectMap>(std::move(e))) {}

kxerr::Error Map::IndexSet(const Obj& index, const Obj& value) {
  auto key = ToString(index);
  if (!key) return ErrInvalidIndexType;
  // The size is taken now because the key is moved into the table below.
  const int64_t bytes = ObjectMap::EntryBytes(*key);
  // Overwriting an existing key needs no room, so the budget is asked only for a new one, and
  // before the table changes.
  if (ByteBudget::Current() && !map_->entries.contains(*key)) {
    if (auto err = CheckBytes(bytes)) return err;
  }
  auto [it, added] = map_->entries.insert_or_assign(std::move(*key), value);
  // The count covers keys, not values, so an overwrite leaves it alone.
  if (added) map_->Held(bytes);
  return {};
}

Ref<ImmutableMap> Map::Immutable() const { return MakeRef<ImmutableMap>(map_); }

ImmutableMap::ImmutableMap(ObjectMap::Entries e)
    : MapBase(kKind, MakeRef<ObjectMap>(std::move(e))) {}

// ---- iterators ----

Obj ArrayIterator::Copy() const { return MakeRef<ArrayIterator>(v_, off_, i_, l_); }
// Next has already moved the position one past the current element: after the first Next it is 1
// and the key is 0.
Obj ArrayIterator::Key() { return NewInt(i_ - 1); }
Obj ArrayIterator::Value() { return *ValueRef(); }
// The pointer leads into the store's vector and lasts only until that vector reallocates or the
// slot goes away.
const Obj* ArrayIterator::ValueRef() {
  const size_t at = off_ + static_cast<size_t>(i_ - 1);
  if (at >= v_->items.size()) return &UndefinedValue;
  return &v_->items[at];
}
void ArrayIterator::VisitRefs(RefVisitor& v) { VisitRef(v, v_); }

// The copy continues from the same position and shares the key list, which is never changed once
// made.
Obj MapIterator::Copy() const { return MakeRef<MapIterator>(v_, k_, i_, l_); }
// The key list is indexed without a check, so Key and Value need a preceding Next that returned
// true.
Obj MapIterator::Key() { return NewString((*k_)[i_ - 1]); }
Obj MapIterator::Value() {
  auto it = v_->entries.find((*k_)[i_ - 1]);
  if (it == v_->entries.end()) return UndefinedValue;
  return it->second;
}
void MapIterator::VisitRefs(RefVisitor& v) { VisitRef(v, v_); }

}  // namespace orvane::virla
