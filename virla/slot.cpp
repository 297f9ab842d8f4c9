/*
 * Computes operators and equality on slots and boxes them back into objects. ScalarBinaryOp picks
 * a path by both kinds: two integers go to the inline IntBinaryOp, a Float paired with a Float or
 * Int to FloatOp, and a Char paired with a Char or Int to Compare or CharOp. The operands are read
 * before out is written, so out may be one of them, and it stays untouched when the answer is
 * false.
 */
#include "virla/slot.h"

#include <utility>

#include "virla/errors.h"

namespace orvane::virla {
namespace {

bool IsComparison(Op op) {
  return op == Op::Less || op == Op::Greater || op == Op::LessEq || op == Op::GreaterEq;
}

template <class T>
void Compare(Op op, const T& a, const T& b, Slot& out) {
  bool r;
  switch (op) {
    case Op::Less:
      r = a < b;
      break;
    case Op::Greater:
      r = a > b;
      break;
    case Op::LessEq:
      r = a <= b;
      break;
    // Stands for GreaterEq: callers pass only operators that IsComparison accepts. With a NaN
    // operand all four comparisons give false.
    default:
      r = a >= b;
      break;
  }
  out = Slot::Immortal(BoolValue(r));
}

// keep_same: a result equal to a is a itself (the left operand's own value).
bool FloatOp(Op op, double a, double b, bool keep_same, Slot& out) {
  double r;
  switch (op) {
    case Op::Add:
      r = a + b;
      break;
    case Op::Sub:
      r = a - b;
      break;
    case Op::Mul:
      r = a * b;
      break;
    case Op::Quo:
      r = a / b;
      break;
    default:
      if (!IsComparison(op)) return false;
      Compare(op, a, b, out);
      return true;
  }
  // For example 0.0 * -1.0 gives -0.0, which equals a, so out gets 0.0. A NaN result equals
  // nothing and passes through.
  if (keep_same && r == a) r = a;
  out = Slot::FromFloat(r);
  return true;
}

// Char arithmetic in 32 bits with wrap-around.
void CharOp(Op op, uint32_t a, uint32_t b, Slot& out) {
  // An Int operand arrives cut to its low 32 bits: Char 97 + Int 4294967297 gives Char 98.
  out = Slot::FromChar(static_cast<int32_t>(op == Op::Add ? a + b : a - b));
}

}  // namespace

void ThrowIntegerDivideByZero() { throw kxerr::Fault(ErrIntegerDivideByZero); }

Obj Slot::ToObj() const& {
  switch (tag_) {
    case kInt:
      return NewInt(v_.i);
    case kFloat:
      return NewFloat(v_.f);
    case kChar:
      return NewChar(static_cast<int32_t>(v_.i));
    default:
      // An empty slot gives a null Obj.
      return Obj(v_.p);
  }
}

Obj Slot::ToObj() && {
  switch (tag_) {
    case kRef:
      // The slot's count moves into the Obj, so the tag must leave kRef; otherwise the destructor
      // would call Release through the pointer nulled below.
      tag_ = kBare;
      return Obj::Adopt(std::exchange(v_.p, nullptr));
    case kBare:
      // There is no count to hand over here, so the Obj takes its own.
      return Obj(std::exchange(v_.p, nullptr));
    default:
      return std::as_const(*this).ToObj();
  }
}

bool SlotEquals(const Slot& left, const Slot& right) {
  switch (left.tag_) {
    case Slot::kInt:
      // Kinds must match: Int 97 and Char 97 are unequal here, although ScalarBinaryOp answers
      // true to 97 <= Char 97.
      return right.tag_ == Slot::kInt && right.v_.i == left.v_.i;
    case Slot::kFloat:
      return right.tag_ == Slot::kFloat && right.v_.f == left.v_.f;
    case Slot::kChar:
      return right.tag_ == Slot::kChar && right.v_.i == left.v_.i;
    default:
      // REQUIRES: left holds an object, since the pointer is used unchecked.
      return left.v_.p->Equals(right.ToObj());
  }
}

bool ScalarBinaryOp(Op op, const Slot& left, const Slot& right, Slot& out) {
  switch (left.kind()) {
    case Kind::kInt: {
      const int64_t a = left.IntValue();
      switch (right.kind()) {
        case Kind::kInt:
          return IntBinaryOp(op, a, right.IntValue(), out);
        case Kind::kFloat:
          return FloatOp(op, static_cast<double>(a), right.FloatValue(), false, out);
        case Kind::kChar:
          if (op == Op::Add || op == Op::Sub) {
            CharOp(op, static_cast<uint32_t>(a), static_cast<uint32_t>(right.CharValue()), out);
            return true;
          }
          if (!IsComparison(op)) return false;
          // The Char is widened rather than the Int narrowed, so a large Int keeps its order:
          // 4294967296 < Char 97 is false.
          Compare(op, a, static_cast<int64_t>(right.CharValue()), out);
          return true;
        default:
          return false;
      }
    }
    case Kind::kFloat: {
      const double a = left.FloatValue();
      if (right.kind() == Kind::kFloat) return FloatOp(op, a, right.FloatValue(), true, out);
      if (right.kind() == Kind::kInt) {
        return FloatOp(op, a, static_cast<double>(right.IntValue()), true, out);
      }
      return false;
    }
    case Kind::kChar: {
      const int32_t a = left.CharValue();
      uint32_t b;
      if (right.kind() == Kind::kChar) {
        if (IsComparison(op)) {
          Compare(op, a, right.CharValue(), out);
          return true;
        }
        b = static_cast<uint32_t>(right.CharValue());
      } else if (right.kind() == Kind::kInt) {
        if (IsComparison(op)) {
          Compare(op, static_cast<int64_t>(a), right.IntValue(), out);
          return true;
        }
        b = static_cast<uint32_t>(right.IntValue());
      } else {
        return false;
      }
      if (op != Op::Add && op != Op::Sub) return false;
      CharOp(op, static_cast<uint32_t>(a), b, out);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace orvane::virla
