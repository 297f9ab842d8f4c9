/*
 * Walks nested arrays, maps and errors depth first to print, compare, copy, convert or count them.
 * Each walk has a step that settles a leaf at once, or records a container and pushes a frame for
 * it; a loop then takes one child at a time from the top frame. A container leaves the record when
 * its frame is popped, so cycles are cut while a container shared by siblings is walked again at
 * each place. String, equality and copy treat host kinds over a map store as maps, whereas
 * ToInterface and CountObjects go by kind() alone.
 */
#include "virla/walk.h"

#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "virla/callables.h"
#include "virla/containers.h"
#include "virla/host.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

enum class Shape { kLeaf, kArray, kMap, kError };

// A null pointer counts as a leaf, so the walks can pass unset children here unchecked.
Shape ShapeOf(const Object* o) {
  if (!o) return Shape::kLeaf;
  switch (o->kind()) {
    case Kind::kArray:
    case Kind::kImmutableArray: return Shape::kArray;
    case Kind::kMap:
    case Kind::kImmutableMap: return Shape::kMap;
    case Kind::kError: return Shape::kError;
    default: return Shape::kLeaf;
  }
}

// The shape for String, Equals and Copy, which also walk host kinds over a
// map store as maps.
Shape WalkShapeOf(const Object* o) {
  const Shape s = ShapeOf(o);
  return s == Shape::kLeaf && AsMapStore(o) ? Shape::kMap : s;
}

// Call this only for objects of map shape: whatever is not a map store is cast to MapBase without
// a check.
ObjectMap::Entries& EntriesOf(const Object* o) {
  if (const MapStoreObject* h = AsMapStore(o)) return h->Value();
  return static_cast<const MapBase*>(o)->Value();
}

// Whether map-shaped a may equal map-shaped b: a host kind decides by its own
// rule; a core map equals only core maps.
bool MayEqual(const Object* a, const Object* b) {
  // Only a's rule is asked, never b's. A true result merely allows the match; sizes and entries
  // are still compared afterwards.
  if (const MapStoreObject* h = AsMapStore(a)) return h->MayEqual(*b);
  return !AsMapStore(b);
}

// The children of one container on the walk's stack: elements, entries (in
// the map's order at the time the container was reached) or an error's value.
// Arrays are walked in place; only maps take a snapshot of their entries.
struct Frame {
  const Object* obj;
  Shape shape;
  size_t next = 0;
  std::span<const Obj> elems;
  // Points at the map's own keys and values rather than copying them, so those entries must
  // outlive the frame.
  std::vector<std::pair<const std::string*, const Obj*>> entries;

  Frame(const Object* o, Shape s) : obj(o), shape(s) {
    switch (s) {
      case Shape::kArray: elems = static_cast<const ArrayBase*>(o)->Value(); break;
      case Shape::kMap:
        entries.reserve(EntriesOf(o).size());
        for (const auto& [k, v] : EntriesOf(o)) entries.emplace_back(&k, &v);
        break;
      case Shape::kError: {
        const Obj& v = static_cast<const Error*>(o)->Value();
        // An unset error value leaves elems empty, so the frame is done at once.
        if (v) elems = std::span<const Obj>(&v, 1);
        break;
      }
      case Shape::kLeaf: break;
    }
  }
  size_t Size() const { return shape == Shape::kMap ? entries.size() : elems.size(); }
  bool Done() const { return next >= Size(); }
  // The key is null for arrays and errors, which is how callers tell an element from a map entry.
  std::pair<const std::string*, const Obj*> At(size_t i) const {
    if (shape == Shape::kMap) return entries[i];
    return {nullptr, &elems[i]};
  }
};

}  // namespace

std::string DeepString(const Object& root) {
  std::string out;
  std::vector<Frame> stack;
  std::unordered_set<const Object*> path;
  auto open = [&](const Object* o) {
    const Shape s = WalkShapeOf(o);
    if (s == Shape::kLeaf) {
      out += o ? o->String() : UndefinedValue->String();
      return;
    }
    // Tests the current path, not everything seen: an array x in [x, x] is printed in full twice,
    // and only an x inside itself is cut.
    if (path.count(o)) {
      out += s == Shape::kArray ? "[...]" : s == Shape::kMap ? "{...}" : "error: ...";
      return;
    }
    if (s == Shape::kError && !static_cast<const Error*>(o)->Value()) {
      out += "error";
      return;
    }
    out += s == Shape::kArray ? "[" : s == Shape::kMap ? "{" : "error: ";
    path.insert(o);
    stack.emplace_back(o, s);
  };
  open(&root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.Done()) {
      if (f.shape == Shape::kArray) out += ']';
      if (f.shape == Shape::kMap) out += '}';
      path.erase(f.obj);
      stack.pop_back();
      continue;
    }
    auto [key, child] = f.At(f.next);
    // The index moves on before open, which may grow the stack and invalidate f. For [1, 2] it is
    // 0 at the first child, giving no separator, and 1 at the second, giving ", ".
    if (f.next++ > 0) out += ", ";
    if (key) {
      out += *key;
      out += ": ";
    }
    open(child->get());
  }
  return out;
}

bool DeepEquals(const Object& root, const Obj& other) {
  struct Pair {
    Frame frame;
    const Object* b;
  };
  std::vector<Pair> stack;
  // Pairs of containers now on the stack. The pair matters, not the single object, since one
  // container may be compared with several others.
  std::set<std::pair<const Object*, const Object*>> comparing;
  // False when the pair differs; pushes the pair when its children decide.
  auto compare = [&](const Object* a, const Obj& b) -> bool {
    const Shape s = WalkShapeOf(a);
    if (s == Shape::kArray) {
      if (ShapeOf(b.get()) != Shape::kArray) return false;
      if (static_cast<const ArrayBase*>(a)->Len() != static_cast<const ArrayBase*>(b.get())->Len()) {
        return false;
      }
    } else if (s == Shape::kMap) {
      if (WalkShapeOf(b.get()) != Shape::kMap || !MayEqual(a, b.get())) return false;
      // With equal sizes, finding each key of a in b is enough to prove the key sets equal.
      // Without this check {x: 1} would equal {x: 1, y: 2}.
      if (EntriesOf(a).size() != EntriesOf(b.get()).size()) return false;
    } else {
      // Leaves and errors decide by their own Equals; a null equals only a null.
      return a ? a->Equals(b) : !b;
    }
    // With a = [a] and b = [b], the child pair is (a, b) again. It is taken as equal here, and any
    // real difference is still found by the frames below.
    if (!comparing.insert({a, b.get()}).second) return true;
    // Keeps a bare pointer to the other side, so the container holding that object must go on
    // holding it during the walk.
    stack.push_back({Frame(a, s), b.get()});
    return true;
  };
  if (!compare(&root, other)) return false;
  while (!stack.empty()) {
    Pair& p = stack.back();
    if (p.frame.Done()) {
      comparing.erase({p.frame.obj, p.b});
      stack.pop_back();
      continue;
    }
    auto [key, child] = p.frame.At(p.frame.next);
    const size_t at = p.frame.next++;
    Obj theirs;
    if (key) {
      const auto& entries = EntriesOf(p.b);
      auto it = entries.find(*key);
      if (it == entries.end()) return false;
      theirs = it->second;
    } else {
      auto elems = static_cast<const ArrayBase*>(p.b)->Value();
      if (at >= elems.size()) return false;
      theirs = elems[at];
    }
    if (!compare(child->get(), theirs)) return false;
  }
  return true;
}

// DeepCopier builds copies in place while it walks, so it may set an error's
// value after making the error.
class DeepCopier {
 public:
  // Returns the root's copy, which is made empty first and filled through the stack; a leaf root
  // pushes nothing and is returned at once.
  Obj Run(const Object& root) {
    Obj top = Open(&root);
    while (!stack_.empty()) {
      Item& it = stack_.back();
      if (it.frame.Done()) {
        path_.erase(it.frame.obj);
        stack_.pop_back();
        continue;
      }
      auto [key, child] = it.frame.At(it.frame.next++);
      // Open may grow the stack and move this frame.
      const size_t at = stack_.size() - 1;
      // The child's copy is placed while still empty. Later steps fill it through the reference
      // kept in its own item.
      Obj copy = Open(child->get());
      Place(stack_[at], key, std::move(copy));
    }
    return top;
  }

 private:
  struct Item {
    Frame frame;
    Obj copy;
    Ref<ObjectMap> into;  // the store a map-shaped copy's entries go into
  };

  // Gives the copy for o, pushing an item if it has children to fill. Immutable arrays and maps
  // become plain Array and Map copies.
  Obj Open(const Object* o) {
    const Shape s = WalkShapeOf(o);
    if (s == Shape::kLeaf) return o ? o->Copy() : Obj();
    if (auto it = path_.find(o); it != path_.end()) return it->second;
    Obj copy;
    Ref<ObjectMap> into;
    if (s == Shape::kArray) {
      std::vector<Obj> v;
      v.reserve(static_cast<const ArrayBase*>(o)->Len());
      copy = MakeRef<Array>(std::move(v));
    } else if (const MapStoreObject* h = AsMapStore(o)) {
      // Entries are written only to the returned store, so the new object must read from that same
      // store.
      auto [made, store] = h->NewCopy();
      copy = std::move(made);
      store->entries.reserve(h->Value().size());
      into = std::move(store);
    } else if (s == Shape::kMap) {
      ObjectMap::Entries e;
      e.reserve(static_cast<const MapBase*>(o)->Value().size());
      auto m = MakeRef<Map>(std::move(e));
      into = m->Store();
      copy = std::move(m);
    } else {
      copy = MakeRef<Error>();
    }
    // Recorded before any child is visited, so a child that refers back to o gets this copy
    // instead of starting another.
    path_.emplace(o, copy);
    stack_.push_back({Frame(o, s), copy, std::move(into)});
    return copy;
  }

  static void Place(Item& owner, const std::string* key, Obj copy) {
    switch (owner.frame.shape) {
      // Children arrive in source order, so appending keeps each element at its index.
      case Shape::kArray: As<Array>(owner.copy)->List()->items.push_back(std::move(copy)); break;
      case Shape::kMap: owner.into->entries.emplace(*key, std::move(copy)); break;
      case Shape::kError: As<Error>(owner.copy)->value_ = std::move(copy); break;
      case Shape::kLeaf: break;
    }
  }

  std::vector<Item> stack_;
  std::unordered_map<const Object*, Obj> path_;
};

Obj DeepCopy(const Object& o) { return DeepCopier().Run(o); }

// ---- host values and counts ----

HostValue ToInterface(const Obj& root) {
  // Builds the host value top-down: each container on the stack knows the
  // host list or map it fills.
  struct Item {
    Frame frame;
    HostValue* target;
  };
  HostValue result;
  std::vector<Item> stack;
  std::unordered_set<const Object*> path;
  auto convert = [&](const Obj& o, HostValue* out) {
    if (!o) {
      *out = std::monostate{};
      return;
    }
    switch (o->kind()) {
      case Kind::kInt: *out = As<Int>(o)->Value(); return;
      case Kind::kString: *out = As<Str>(o)->Value(); return;
      case Kind::kFloat: *out = As<Float>(o)->Value(); return;
      // Truth is decided by identity with the shared TrueValue object, not by reading a value.
      case Kind::kBool: *out = o.get() == TrueValue.get(); return;
      case Kind::kChar: *out = static_cast<char32_t>(As<Char>(o)->Value()); return;
      case Kind::kBytes: *out = As<Bytes>(o)->Shared(); return;
      case Kind::kTime: *out = As<Time>(o)->Value(); return;
      // Errors become their printed text here, so past the leaf check below only arrays and maps
      // remain.
      case Kind::kError: *out = HostError{o->String()}; return;
      case Kind::kUndefined: *out = std::monostate{}; return;
      default: break;
    }
    const Shape s = ShapeOf(o.get());
    // A container met again on its path is handed over as the object itself, which ends the cycle.
    if (s == Shape::kLeaf || path.count(o.get())) {
      *out = o;
      return;
    }
    if (s == Shape::kArray) {
      HostList list;
      // The reserved buffer moves along with the list, so later appends do not reallocate under a
      // slot still being filled.
      list.reserve(static_cast<const ArrayBase*>(o.get())->Len());
      *out = std::move(list);
    } else {
      *out = HostMap{};
    }
    path.insert(o.get());
    stack.push_back({Frame(o.get(), s), out});
  };
  convert(root, &result);
  while (!stack.empty()) {
    Item& it = stack.back();
    if (it.frame.Done()) {
      path.erase(it.frame.obj);
      stack.pop_back();
      continue;
    }
    auto [key, child] = it.frame.At(it.frame.next++);
    HostValue* slot;
    if (auto* list = std::get_if<HostList>(it.target)) {
      slot = &list->emplace_back();
    } else {
      slot = &std::get<HostMap>(*it.target)[*key];
    }
    // The slot stays put: a list is reserved to its final size and map nodes
    // never move.
    convert(*child, slot);
  }
  return result;
}

// Counts containers and leaves alike, nulls included: [1, [2]] gives 4. A container reached by two
// separate paths is counted twice with its contents.
int64_t CountObjects(const Obj& root) {
  int64_t n = 0;
  std::vector<Frame> stack;
  std::unordered_set<const Object*> path;
  auto visit = [&](const Object* o) {
    const Shape s = ShapeOf(o);
    if (s == Shape::kLeaf) {
      n++;
      return;
    }
    // A container already on its path adds nothing, so an array holding only itself counts as 1.
    if (!path.insert(o).second) return;
    n++;
    stack.emplace_back(o, s);
  };
  visit(root.get());
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.Done()) {
      path.erase(f.obj);
      stack.pop_back();
      continue;
    }
    visit(f.At(f.next++).second->get());
  }
  return n;
}

}  // namespace orvane::virla
