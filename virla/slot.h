// Slot: a value as the virtual machine keeps it on its operand stack. An Int,
// Float or Char is held as a plain number, anything else as a counted
// reference to its object. The identity of a scalar is not observable, so
// the machine computes on plain numbers and boxes a scalar into an Object
// only where the value leaves it (globals, captured cells, containers,
// errors, calls of host functions, operators of other kinds). The scalar
// kinds' own operators compute through ScalarBinaryOp as well, so both
// forms give the same results.
// Thread safety: as for Obj; a Slot itself belongs to one thread.
#pragma once

#include <cstdint>
#include <utility>

#include "virla/object.h"
#include "virla/values.h"

namespace orvane::virla {

[[noreturn]] void ThrowIntegerDivideByZero();

class Slot {
 public:
  // No object.
  Slot() noexcept = default;
  // A scalar object is unboxed: a Slot never holds an Int, Float or Char
  // object, so the kind of a Slot is known from its tag alone.
  Slot(const Obj& o) noexcept { set(o.get(), false); }  // NOLINT(google-explicit-constructor)
  Slot(Obj&& o) noexcept { set(o.release(), true); }    // NOLINT(google-explicit-constructor)
  static Slot FromInt(int64_t v) noexcept { return Slot(kInt, v); }
  static Slot FromFloat(double v) noexcept {
    Slot s(kFloat, 0);
    s.v_.f = v;
    return s;
  }
  static Slot FromChar(int32_t v) noexcept { return Slot(kChar, v); }
  // An object held without a count: the slot, and every copy of it, must
  // be gone or counted (Count) before the holder of o lets it go. The
  // machine holds constants and globals so during a run.
  template <class T>
  static Slot Borrowed(const Ref<T>& o) noexcept {
    return Borrowed(static_cast<Object*>(o.get()));
  }
  [[gnu::always_inline]] static Slot Borrowed(Object* p) noexcept {
    Slot s;
    if (!p) return s;
    switch (p->kind()) {
      case Kind::kInt:
      case Kind::kFloat:
      case Kind::kChar:
        s.set(p, false);
        break;
      default:
        s.v_.p = p;
        break;
    }
    return s;
  }
  bool IsBorrowed() const noexcept { return tag_ == kBare && v_.p != nullptr; }
  // Turns a borrowed object into a counted one.
  void Count() noexcept {
    if (IsBorrowed()) {
      v_.p->AddRef();
      tag_ = kRef;
    }
  }

  [[gnu::always_inline]] Slot(const Slot& o) noexcept : v_(o.v_), tag_(o.tag_) {
    if (counted()) v_.p->AddRef();
  }
  [[gnu::always_inline]] Slot(Slot&& o) noexcept : v_(o.v_), tag_(o.tag_) { o.clear(); }
  [[gnu::always_inline]] Slot& operator=(const Slot& o) noexcept {
    if (o.counted()) o.v_.p->AddRef();
    Object* old = counted() ? v_.p : nullptr;
    v_ = o.v_;
    tag_ = o.tag_;
    if (old) old->Release();
    return *this;
  }
  [[gnu::always_inline]] Slot& operator=(Slot&& o) noexcept {
    if (this != &o) {
      Object* old = counted() ? v_.p : nullptr;
      v_ = o.v_;
      tag_ = o.tag_;
      o.clear();
      if (old) old->Release();
    }
    return *this;
  }
  [[gnu::always_inline]] ~Slot() {
    if (counted()) v_.p->Release();
  }

  // Stores a plain integer in place of the value.
  [[gnu::always_inline]] void SetInt(int64_t v) noexcept {
    Object* old = counted() ? v_.p : nullptr;
    tag_ = kInt;
    v_.i = v;
    if (old) old->Release();
  }
  // Lets the value go and leaves no object, as assigning Slot() does.
  [[gnu::always_inline]] void Reset() noexcept {
    Object* old = counted() ? v_.p : nullptr;
    clear();
    if (old) old->Release();
  }

  // True for a plain Int, Float or Char.
  bool IsScalar() const noexcept { return tag_ >= kInt; }
  // The object, or nullptr for no object and for a scalar.
  Object* Ptr() const noexcept { return tag_ < kInt ? v_.p : nullptr; }
  explicit operator bool() const noexcept { return tag_ >= kInt || v_.p != nullptr; }
  // The value's kind. REQUIRES: an object or a scalar.
  Kind kind() const noexcept {
    switch (tag_) {
      case kInt:
        return Kind::kInt;
      case kFloat:
        return Kind::kFloat;
      case kChar:
        return Kind::kChar;
      default:
        return v_.p->kind();
    }
  }
  bool IsInt() const noexcept { return tag_ == kInt; }
  // REQUIRES: the matching kind.
  int64_t IntValue() const noexcept { return v_.i; }
  double FloatValue() const noexcept { return v_.f; }
  int32_t CharValue() const noexcept { return static_cast<int32_t>(v_.i); }

  // The value as an object: a scalar is boxed into a new object.
  Obj ToObj() const&;
  Obj ToObj() &&;
  [[gnu::always_inline]] bool IsFalsy() const {
    switch (tag_) {
      case kBare:
      case kRef:
        return v_.p->IsFalsy();
      case kFloat:
        return v_.f != v_.f;
      default:
        return v_.i == 0;
    }
  }
  // One of the immortal singletons (true, false, undefined), which need no
  // count. REQUIRES: o is immortal.
  static Slot Immortal(const Obj& o) noexcept {
    Slot s;
    s.v_.p = o.get();
    return s;
  }
  // left's Equals(right), as the objects would answer it.
  friend bool SlotEquals(const Slot& left, const Slot& right);

 private:
  // One tag says both what the payload is and whether the slot holds a
  // count, so that a store writes the payload and one byte, and the test
  // that guards every count change is a single compare.
  enum Tag : uint8_t {
    kBare,  // an object held without a count (see Borrowed), or none
    kRef,   // a counted object, never null
    kInt,
    kFloat,
    kChar,
  };
  Slot(Tag t, int64_t v) noexcept : tag_(t) { v_.i = v; }
  bool counted() const noexcept { return tag_ == kRef; }
  void clear() noexcept {
    v_.p = nullptr;
    tag_ = kBare;
  }
  void set(Object* p, bool adopt) noexcept {
    if (p) {
      switch (p->kind()) {
        case Kind::kInt:
          tag_ = kInt;
          v_.i = static_cast<const Int*>(p)->Value();
          if (adopt) p->Release();
          return;
        case Kind::kFloat:
          tag_ = kFloat;
          v_.f = static_cast<const Float*>(p)->Value();
          if (adopt) p->Release();
          return;
        case Kind::kChar:
          tag_ = kChar;
          v_.i = static_cast<const Char*>(p)->Value();
          if (adopt) p->Release();
          return;
        default:
          if (!adopt) p->AddRef();
          tag_ = kRef;
          break;
      }
    }
    v_.p = p;
  }

  union Value {
    int64_t i = 0;
    double f;
    Object* p;
  };
  Value v_;
  Tag tag_ = kBare;
};

// IntBinaryOp applies op to two integers as Int's BinaryOp does (wrapping
// arithmetic; comparisons give a Bool): into out, or false for an operator
// that integers do not have. Division or remainder by zero unwinds with
// ErrIntegerDivideByZero.
inline bool IntBinaryOp(Op op, int64_t a, int64_t b, Slot& out) {
  const auto ua = static_cast<uint64_t>(a);
  const auto ub = static_cast<uint64_t>(b);
  int64_t res;
  switch (op) {
    case Op::Add:
      res = static_cast<int64_t>(ua + ub);
      break;
    case Op::Sub:
      res = static_cast<int64_t>(ua - ub);
      break;
    case Op::Mul:
      res = static_cast<int64_t>(ua * ub);
      break;
    case Op::Less:
      out = Slot::Immortal(BoolValue(a < b));
      return true;
    case Op::Greater:
      out = Slot::Immortal(BoolValue(a > b));
      return true;
    case Op::LessEq:
      out = Slot::Immortal(BoolValue(a <= b));
      return true;
    case Op::GreaterEq:
      out = Slot::Immortal(BoolValue(a >= b));
      return true;
    case Op::Quo:
      if (b == 0) ThrowIntegerDivideByZero();
      res = b == -1 ? static_cast<int64_t>(0 - ua) : a / b;
      break;
    case Op::Rem:
      if (b == 0) ThrowIntegerDivideByZero();
      res = b == -1 ? 0 : a % b;
      break;
    case Op::And:
      res = a & b;
      break;
    case Op::Or:
      res = a | b;
      break;
    case Op::Xor:
      res = a ^ b;
      break;
    case Op::AndNot:
      res = a & ~b;
      break;
    case Op::Shl:
      res = ub >= 64 ? 0 : static_cast<int64_t>(ua << ub);
      break;
    case Op::Shr:
      res = a >> (ub >= 64 ? 63 : ub);
      break;
    default:
      return false;
  }
  out = Slot::FromInt(res);
  return true;
}

// ScalarBinaryOp applies op to two plain scalars (each an Int, Float or
// Char) as the left kind's BinaryOp does: into out, or false for an operator
// that the pair does not have. A Float result equal to a Float left operand
// is that operand itself (so -0.0 + 0.0 stays -0.0). Comparisons give a
// Bool object. Integer division or remainder by zero unwinds with
// ErrIntegerDivideByZero.
bool ScalarBinaryOp(Op op, const Slot& left, const Slot& right, Slot& out);

}  // namespace orvane::virla
