// Virla values: the Object interface that every script value implements, the
// handle through which values are held, and the memory model under them. The
// compiler keeps its constants as Objects, the virtual machine works on them
// only through this interface, and host code (the standard library, the
// template runtime) adds kinds of its own by deriving from ObjectImpl.
//
// The value model
// - Every value is a heap object derived from Object and held through Ref<T>
//   (Obj = Ref<Object>), an intrusive reference count. Counts are atomic
//   (increment relaxed, decrement acq_rel), so a value may be held from
//   several threads at once: constants, closure cells and the builtin table
//   are shared by clones of one compiled script running on different threads.
//   A null Obj is "no object".
// - Int, Float, Bool, Char, String, Bytes and Time are boxed like every other
//   kind (a pointer, never a tagged immediate); their contents never change
//   after construction, so holders share them freely. Their identity is not
//   observable except through the number of objects made, so a virtual
//   machine may keep plain numbers in its own slots and box them only where
//   a value leaves it; host code always sees an Object.
// - TrueValue, FalseValue and UndefinedValue are immortal: statics whose
//   count is never touched, compared by identity, never freed.
// - Freeing is iterative: an object whose count reaches zero is deleted from
//   a per-thread work list, so releasing a million-deep nesting of arrays
//   uses constant stack.
// - Cycles: kinds that hold references (containers, their element stores,
//   errors, closure cells, compiled functions with captured cells,
//   iterators) are "tracked": they report their references through
//   VisitRefs. A tracked object whose count drops to a non-zero value is
//   recorded (once) as a possible cycle root in the Heap current on that
//   thread (Heap::Scope; Heap::Default() when none). Heap::Collect() walks
//   the unshared tracked objects reachable from its roots, subtracts the
//   references they hold among themselves from their counts, keeps
//   everything reachable from an object with a remaining (outside) count,
//   and breaks the references of the rest, which then frees itself. No root
//   set is needed; globals, constants, stacks and host handles keep their
//   objects alive simply by counting as outside references. The list of
//   possible roots holds a reference to each, so a recorded object lives
//   until its heap collects, or prunes (when the list has doubled past 4096
//   entries, those held by the list alone are dropped); a virtual machine
//   runs with its compiled script's Heap current and collects it when a
//   run ends.
// - Shared objects: MarkShared(o) flags o and every tracked object it
//   reaches as shared between threads (a compiled script does so for its
//   constants before it is cloned). The collector neither records nor enters
//   shared objects, so a collection of one run's Heap never reads a count
//   that another thread may be changing. A cycle through a shared object is
//   not collected; it lives as long as the shared graph.
// - Byte budget: ByteBudget counts, per run, the bytes of variable-sized
//   storage (string and byte-string contents, element stores, map entries)
//   that the values made under it hold: live bytes, not bytes ever made.
//   Each such value keeps a HeldBytes, set when it is made or grows and
//   returned when it goes, so the limit bounds what a run holds at once.
//   Every operation that allocates for a script asks CheckBytes before it
//   allocates (concatenation, slices, `append`, `range`, the text and
//   regular expression results, decoders, host functions that build large
//   values) and fails with ErrMemoryLimit instead; constructors count but
//   never refuse, since they cannot fail. Values a clone inherits in its
//   globals were built before its run and are not counted by it.
// - Walks over nested values (String, Equals and Copy of containers and
//   errors, ToInterface, CountObjects) keep their own stack and the
//   containers of the current path: a container met again inside itself
//   prints as "[...]", "{...}" or "error: ...", compares as equal, copies as
//   the copy being made, converts to the object itself and counts once.
// - Failures are returned as errors; the two that unwind (integer division
//   or remainder by zero, ErrIntegerDivideByZero; a kind without TypeName or
//   String, ErrNotImplemented) are thrown as kxerr::Fault carrying that
//   error, for the script interface to turn into the run's error.
// - LiveObjects() counts objects in existence, for tests of the above.
//
// Thread safety: holding, copying and releasing Refs is safe from any thread.
// The scalar kinds never change and may be read concurrently (a String's
// character cache is filled once, atomically). Mutable containers must be
// used by one thread at a time. A Heap's Collect requires that no other
// thread uses the unshared values its roots reach.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "virla/token/token.h"

namespace orvane::virla {

// Binary operators are named by their tokens: the token number is also the
// operand of the compiled binary-operation instruction.
using Op = token::Token;

// The kinds of this package, for cheap kind tests; host kinds are kOther.
enum class Kind : uint8_t {
  kOther,
  kInt,
  kFloat,
  kBool,
  kChar,
  kString,
  kBytes,
  kTime,
  kUndefined,
  kArray,
  kImmutableArray,
  kMap,
  kImmutableMap,
  kError,
  kCompiledFunction,
  kBuiltinFunction,
  kUserFunction,
  kObjectPtr,
  kIterator,
  kObjectList,
  kObjectMap,
};

class Object;
class Iterator;

// Ref is an intrusive counted handle to an object of kind T (or none).
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  explicit Ref(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  Ref(const Ref& o) noexcept : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  Ref(const Ref<U>& o) noexcept : Ref(static_cast<T*>(o.get())) {}  // NOLINT
  template <class U>
  Ref(Ref<U>&& o) noexcept : p_(static_cast<T*>(o.release())) {}  // NOLINT
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives up the reference without releasing it.
  T* release() noexcept { return std::exchange(p_, nullptr); }
  // Takes over a reference given up by release().
  static Ref Adopt(T* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }

  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

using Obj = Ref<Object>;
// An operation's object and error: an error, or an object (which may be null:
// "no object and no error").
using ObjResult = kx::Result<Obj>;

template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
  T* p = new T(std::forward<Args>(args)...);
  // No other thread can see the object yet: its first count is a plain
  // store.
  p->rc_.store(1, std::memory_order_relaxed);
  return Ref<T>::Adopt(p);
}

// RefVisitor sees the references that a tracked object holds; it may move a
// reference out (the collector does so to break cycles).
class RefVisitor {
 public:
  virtual void Visit(Obj& ref) = 0;

 protected:
  ~RefVisitor() = default;
};

template <class T>
void VisitRef(RefVisitor& v, Ref<T>& ref);

// Object is the value interface; the twelve operations come in their fixed
// order. BinaryOp and Equals are called on the left operand.
class Object {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  virtual ObjResult BinaryOp(Op op, const Obj& rhs) = 0;
  virtual ObjResult Call(std::span<const Obj> args) = 0;
  virtual bool CanCall() const = 0;
  virtual bool CanIterate() const = 0;
  virtual Obj Copy() const = 0;
  virtual bool Equals(const Obj& x) const = 0;
  virtual ObjResult IndexGet(const Obj& index) const = 0;
  virtual kxerr::Error IndexSet(const Obj& index, const Obj& value) = 0;
  virtual bool IsFalsy() const = 0;
  virtual Ref<Iterator> Iterate() const = 0;
  virtual std::string String() const = 0;
  virtual std::string TypeName() const = 0;

  // The references this object holds, for the cycle collector. Kinds that
  // hold references pass tracked = true to the constructor and override it.
  virtual void VisitRefs(RefVisitor& /*visitor*/) {}

  Kind kind() const noexcept { return kind_; }
  bool tracked() const noexcept { return tracked_; }
  bool shared() const noexcept { return shared_.load(std::memory_order_relaxed); }
  // A new handle to this very object.
  Obj Self() const noexcept;
  // The current reference count (for tests and the collector).
  uint32_t RefCount() const noexcept { return rc_.load(std::memory_order_relaxed); }

  void AddRef() const noexcept {
    if (!immortal_) rc_.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() const noexcept {
    if (!immortal_) ReleaseCounted();
  }

 protected:
  explicit Object(Kind kind = Kind::kOther, bool tracked = false) noexcept;
  // For the process-wide singletons.
  struct ImmortalTag {};
  Object(Kind kind, ImmortalTag) noexcept;

 private:
  friend class Heap;
  friend void MarkShared(const Obj& o);
  template <class T, class... Args>
  friend Ref<T> MakeRef(Args&&... args);
  void ReleaseCounted() const noexcept;

  mutable std::atomic<uint32_t> rc_{0};
  const Kind kind_;
  const bool tracked_;
  const bool immortal_;
  std::atomic<bool> shared_{false};
  mutable std::atomic<bool> buffered_{false};
  // Scratch of Heap::Collect (which runs alone over unshared objects): 0 not
  // seen, 1 seen, 2 reachable from outside; and the count less internal
  // references. Kept here, in the header's padding, so a collection needs no
  // side table.
  uint8_t gc_state_ = 0;
  int32_t gc_refs_ = 0;
};

// ObjectImpl gives every operation its default.
class ObjectImpl : public Object {
 public:
  // Unwinds with ErrNotImplemented (a kxerr::Fault).
  std::string TypeName() const override;
  std::string String() const override;
  ObjResult BinaryOp(Op op, const Obj& rhs) override;  // ErrInvalidOperator
  Obj Copy() const override { return nullptr; }
  bool IsFalsy() const override { return false; }
  // Never true: the very same bare ObjectImpl is never a value.
  bool Equals(const Obj& x) const override;
  ObjResult IndexGet(const Obj& index) const override;                 // ErrNotIndexable
  kxerr::Error IndexSet(const Obj& index, const Obj& value) override;  // ErrNotIndexAssignable
  Ref<Iterator> Iterate() const override;
  bool CanIterate() const override { return false; }
  ObjResult Call(std::span<const Obj> args) override;  // no object, no error
  bool CanCall() const override { return false; }

 protected:
  using Object::Object;
};

// Iterator walks a value: Next moves to the next element and reports whether
// there is one; Key and Value are asked only after a Next that gave true.
class Iterator : public ObjectImpl {
 public:
  virtual bool Next() = 0;
  virtual Obj Key() = 0;
  virtual Obj Value() = 0;
  // The value Value would give, in place, for an iterator that holds it
  // (the virtual machine then takes no new handle); nullptr otherwise.
  virtual const Obj* ValueRef() { return nullptr; }

 protected:
  using ObjectImpl::ObjectImpl;
};

// VisitRef shows a typed reference to a visitor without touching its count.
template <class T>
void VisitRef(RefVisitor& v, Ref<T>& ref) {
  if (!ref) return;
  Obj o = Obj::Adopt(ref.release());
  v.Visit(o);
  ref = Ref<T>::Adopt(static_cast<T*>(o.release()));
}

// As gives the object as kind T when it is one (by the kind tag for this
// package's kinds), else nullptr.
template <class T>
T* As(const Obj& o) noexcept {
  return o && o->kind() == T::kKind ? static_cast<T*>(o.get()) : nullptr;
}
template <class T>
const T* As(const Object* o) noexcept {
  return o && o->kind() == T::kKind ? static_cast<const T*>(o) : nullptr;
}

// MarkShared flags o and every tracked object it reaches as shared between
// threads: the cycle collector leaves them alone from then on.
// REQUIRES: no other thread changes the graph meanwhile.
void MarkShared(const Obj& o);

// LiveObjects is the number of objects in existence (immortals excluded).
int64_t LiveObjects() noexcept;

// Heap holds the possible cycle roots recorded on the threads where it is
// current, and collects the cycles among them.
class Heap {
 public:
  Heap() = default;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  ~Heap();

  // Collect frees every unshared cycle reachable from the recorded roots
  // that nothing outside holds, and forgets the roots.
  // REQUIRES: no other thread uses the unshared values the roots reach.
  void Collect();
  // The number of recorded roots.
  size_t Roots() const;

  // Scope makes a heap current on this thread for its lifetime.
  class Scope {
   public:
    explicit Scope(Heap& heap) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Heap* prev_;
  };

  // The heap of threads without a current one.
  static Heap& Default();
  static Heap& Current() noexcept;

 private:
  friend class Object;
  void Record(const Object* o);
  void Prune(std::vector<Obj>& out);

  mutable std::mutex mu_;
  std::vector<Obj> roots_;  // guarded by mu_
  size_t prune_at_ = 4096;  // guarded by mu_
};

// ByteBudget limits the bytes that the values of a run hold (see the model
// above). Several threads may count against one budget.
class ByteBudget {
 public:
  // max < 0: no limit; such a budget is never made current, so values cost
  // nothing to count.
  explicit ByteBudget(int64_t max) noexcept;
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Check gives ErrMemoryLimit when n more bytes would take the held bytes
  // past the limit; it counts nothing (the values that hold them do).
  [[nodiscard]] kxerr::Error Check(int64_t n) const noexcept;
  // The bytes held now by values made under this budget.
  int64_t Used() const noexcept { return used_.load(std::memory_order_relaxed); }
  // The largest Used() seen, for tests.
  int64_t Peak() const noexcept { return peak_.load(std::memory_order_relaxed); }
  uint64_t Id() const noexcept { return id_; }
  // Add counts n bytes (negative: returns them). It never refuses: what
  // cannot fail still counts, so the next Check sees it.
  void Add(int64_t n) noexcept;

  class Scope {
   public:
    explicit Scope(ByteBudget& budget) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ByteBudget* prev_;
  };
  // The budget current on this thread, or nullptr.
  static ByteBudget* Current() noexcept;

 private:
  const int64_t max_;
  const uint64_t id_;
  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> peak_{0};
};

namespace detail {
// The budget current on this thread; a plain thread-local pointer, so that a
// value made outside any limited run pays one load for its counting.
extern constinit thread_local ByteBudget* current_budget;
}  // namespace detail

// HeldBytes is the count a value keeps of the bytes of storage it holds,
// charged to the budget that was current when the count was last set and
// returned to it when the value goes, if that budget is the one current on
// the freeing thread then (a value that outlives its run, or is freed by
// another run, returns nothing). Not thread-safe: it belongs to its value.
class HeldBytes {
 public:
  HeldBytes() noexcept = default;
  explicit HeldBytes(int64_t n) noexcept {
    if (n != 0) Set(n);
  }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() {
    if (bytes_ != 0) Drop();
  }

  // Set makes the count n against the current budget; without one the
  // count is left as it was.
  void Set(int64_t n) noexcept {
    if (ByteBudget* b = detail::current_budget) SetSlow(b, n);
  }
  // Add grows (or, negative, shrinks) the count by n.
  void Add(int64_t n) noexcept { Set(bytes_ + n); }
  int64_t Bytes() const noexcept { return bytes_; }

 private:
  void SetSlow(ByteBudget* b, int64_t n) noexcept;
  void Drop() noexcept;

  uint64_t budget_ = 0;  // the Id() of the budget charged; 0: none
  int64_t bytes_ = 0;
};

// CheckBytes is ByteBudget::Check on the current budget; no error without
// one.
[[nodiscard]] inline kxerr::Error CheckBytes(int64_t n) noexcept {
  ByteBudget* b = detail::current_budget;
  return b ? b->Check(n) : kxerr::Error();
}

// The bytes the allocator takes for a request of n: its header, rounded up
// to 16, at least 32. What the budget counts is blocks, not requests.
inline constexpr int64_t BlockBytes(size_t n) noexcept {
  const auto block = static_cast<int64_t>((n + 8 + 15) & ~size_t{15});
  return block < 32 ? 32 : block;
}
// The bytes a script value keeps per element of an array store: the handle
// and, for the boxed number that it most often is, the number's block.
inline constexpr int64_t kElementBytes = 8 + 48;
// The bytes a map entry keeps besides its key's text: the node's block, its
// bucket and the boxed value's block.
inline constexpr int64_t kEntryBytes = 64 + 8 + 48;
// The heap bytes of a text of n bytes of capacity (short texts live in the
// string).
inline constexpr int64_t TextBytes(size_t n) noexcept { return n < 16 ? 0 : BlockBytes(n + 1); }

}  // namespace orvane::virla
