#include "virla/values.h"

#include <charconv>
#include <cmath>

#include "util/kxfmt/kxfmt.h"
#include "virla/errors.h"
#include "virla/slot.h"
#include "virla/utf8.h"

namespace orvane::virla {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Reused blocks would hide use after free from the sanitizer.
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
// Up to 2 MiB of free blocks per thread.
constexpr size_t kMaxKeptBlocks = size_t{1} << 16;

struct FreeBlock {
  FreeBlock* next;
};
// Trivially destructible, so frees from the thread's last destructors still
// find them (and then give the block back at once).
thread_local FreeBlock* t_blocks = nullptr;
thread_local size_t t_block_count = 0;
thread_local bool t_blocks_closed = false;

// Returns a thread's kept blocks when the thread ends.
struct BlockDrain {
  bool armed = false;
  ~BlockDrain() {
    while (FreeBlock* b = t_blocks) {
      t_blocks = b->next;
      ::operator delete(b);
    }
    t_block_count = 0;
    t_blocks_closed = true;
  }
};
thread_local BlockDrain t_drain;

bool IsOrderingOp(Op op) {
  return op == Op::Less || op == Op::Greater || op == Op::LessEq || op == Op::GreaterEq;
}

template <class T>
const Obj& ComparisonValue(Op op, const T& a, const T& b) {
  switch (op) {
    case Op::Less:
      return BoolValue(a < b);
    case Op::Greater:
      return BoolValue(a > b);
    case Op::LessEq:
      return BoolValue(a <= b);
    default:
      return BoolValue(a >= b);
  }
}

// The scalar kinds' operators: Int, Float and Char operands compute as plain
// numbers; a result equal to the left operand is that very object.
ObjResult ScalarResult(const Object& self, Op op, const Obj& rhs) {
  if (!rhs) return kx::Err(ErrInvalidOperator);
  const Slot left(self.Self());
  const Slot right(rhs);
  Slot out;
  if (!right.IsScalar() || !ScalarBinaryOp(op, left, right, out))
    return kx::Err(ErrInvalidOperator);
  if (out.IsScalar() && out.kind() == left.kind()) {
    const bool same = out.kind() == Kind::kFloat ? out.FloatValue() == left.FloatValue()
                                                 : out.IntValue() == left.IntValue();
    if (same) return self.Self();
  }
  return std::move(out).ToObj();
}

}  // namespace

static_assert(sizeof(Int) <= ScalarBlocks::kSize && sizeof(Float) <= ScalarBlocks::kSize &&
              sizeof(Char) <= ScalarBlocks::kSize && sizeof(FreeBlock) <= ScalarBlocks::kSize);

void* ScalarBlocks::Allocate(size_t n) {
  if (n > kSize || !kKeepBlocks) return ::operator new(n);
  if (FreeBlock* b = t_blocks) {
    t_blocks = b->next;
    --t_block_count;
    return b;
  }
  return ::operator new(kSize);
}

void ScalarBlocks::Free(void* p, size_t n) noexcept {
  if (n > kSize || !kKeepBlocks || t_blocks_closed || t_block_count >= kMaxKeptBlocks) {
    ::operator delete(p);
    return;
  }
  if (t_block_count == 0) t_drain.armed = true;  // constructs the drain on first use
  auto* b = static_cast<FreeBlock*>(p);
  b->next = t_blocks;
  t_blocks = b;
  ++t_block_count;
}

Bool& TrueBool() {
  static Bool* b = new Bool(true);
  return *b;
}
Bool& FalseBool() {
  static Bool* b = new Bool(false);
  return *b;
}
Undefined& UndefinedObject() {
  static Undefined* u = new Undefined();
  return *u;
}

// ---- Int ----

std::string Int::String() const { return std::to_string(value_); }
bool Int::Equals(const Obj& x) const {
  const Int* o = As<Int>(x);
  return o && o->value_ == value_;
}
Obj Int::Copy() const { return NewInt(value_); }

ObjResult Int::BinaryOp(Op op, const Obj& rhs) { return ScalarResult(*this, op, rhs); }

// ---- Float ----

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string Float::String() const { return FloatText(value_); }
bool Float::Equals(const Obj& x) const {
  const Float* o = As<Float>(x);
  return o && o->value_ == value_;
}
Obj Float::Copy() const { return NewFloat(value_); }

ObjResult Float::BinaryOp(Op op, const Obj& rhs) { return ScalarResult(*this, op, rhs); }

// ---- Char ----

std::string Char::String() const {
  std::string out;
  utf8::Append(out, value_);
  return out;
}
bool Char::Equals(const Obj& x) const {
  const Char* o = As<Char>(x);
  return o && o->value_ == value_;
}
Obj Char::Copy() const { return NewChar(value_); }

ObjResult Char::BinaryOp(Op op, const Obj& rhs) { return ScalarResult(*this, op, rhs); }

// ---- String ----

Str::~Str() { delete runes_.load(std::memory_order_relaxed); }

const std::vector<char32_t>& Str::Runes() const {
  if (const auto* r = runes_.load(std::memory_order_acquire)) return *r;
  auto fresh = std::make_unique<std::vector<char32_t>>();
  fresh->reserve(value_.size());
  for (size_t i = 0; i < value_.size();) {
    size_t sz;
    fresh->push_back(utf8::Decode(value_, i, &sz));
    i += sz;
  }
  // Threads that decode at once race to publish; the first one wins and the
  // others drop their copy, so every reader sees one cache for good.
  const std::vector<char32_t>* expected = nullptr;
  if (runes_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    // Only the thread that publishes counts the cache, once.
    held_.Add(static_cast<int64_t>(fresh->capacity() * sizeof(char32_t)));
    return *fresh.release();
  }
  return *expected;
}

std::string Str::String() const { return kxfmt::Quote(value_); }
bool Str::Equals(const Obj& x) const {
  const Str* o = As<Str>(x);
  return o && o->value_ == value_;
}
Obj Str::Copy() const { return NewString(value_); }

ObjResult Str::IndexGet(const Obj& index) const {
  const Int* i = As<Int>(index);
  if (!i) return kx::Err(ErrInvalidIndexType);
  if (!runes_.load(std::memory_order_acquire)) {
    if (auto err = CheckBytes(static_cast<int64_t>(value_.size() * sizeof(char32_t)))) {
      return kx::Err(err);
    }
  }
  const auto& runes = Runes();
  if (i->Value() < 0 || i->Value() >= static_cast<int64_t>(runes.size())) return UndefinedValue;
  return NewChar(static_cast<int32_t>(runes[i->Value()]));
}

Ref<Iterator> Str::Iterate() const {
  const auto n = static_cast<int64_t>(Runes().size());
  return MakeRef<StringIterator>(Ref<Str>(const_cast<Str*>(this)), 0, n);
}

ObjResult Str::BinaryOp(Op op, const Obj& rhs) {
  if (const Str* r = As<Str>(rhs)) {
    if (IsOrderingOp(op)) return ComparisonValue(op, value_, r->value_);
    if (op != Op::Add) return kx::Err(ErrInvalidOperator);
    if (static_cast<int64_t>(value_.size() + r->value_.size()) > MaxStringLen) {
      return kx::Err(ErrStringLimit);
    }
    if (auto err = CheckBytes(static_cast<int64_t>(value_.size() + r->value_.size()))) {
      return kx::Err(err);
    }
    return NewString(value_ + r->value_);
  }
  if (op != Op::Add || !rhs) return kx::Err(ErrInvalidOperator);
  std::string tail = rhs->String();
  if (static_cast<int64_t>(value_.size() + tail.size()) > MaxStringLen) {
    return kx::Err(ErrStringLimit);
  }
  if (auto err = CheckBytes(static_cast<int64_t>(value_.size() + tail.size()))) {
    return kx::Err(err);
  }
  return NewString(value_ + tail);
}

Obj StringIterator::Copy() const { return MakeRef<StringIterator>(s_, i_, l_); }
Obj StringIterator::Key() { return NewInt(i_ - 1); }
Obj StringIterator::Value() { return NewChar(static_cast<int32_t>(s_->Runes()[i_ - 1])); }

// ---- Bytes ----

bool Bytes::Equals(const Obj& x) const {
  const Bytes* o = As<Bytes>(x);
  return o && *o->value_ == *value_;
}
Obj Bytes::Copy() const { return NewBytes(*value_); }

ObjResult Bytes::IndexGet(const Obj& index) const {
  const Int* i = As<Int>(index);
  if (!i) return kx::Err(ErrInvalidIndexType);
  if (i->Value() < 0 || i->Value() >= static_cast<int64_t>(value_->size())) return UndefinedValue;
  return NewInt(static_cast<unsigned char>((*value_)[i->Value()]));
}

Ref<Iterator> Bytes::Iterate() const {
  return MakeRef<BytesIterator>(value_, 0, static_cast<int64_t>(value_->size()));
}

ObjResult Bytes::BinaryOp(Op op, const Obj& rhs) {
  const Bytes* r = As<Bytes>(rhs);
  if (op != Op::Add || !r) return kx::Err(ErrInvalidOperator);
  const auto n = static_cast<int64_t>(value_->size() + r->value_->size());
  if (n > MaxBytesLen) return kx::Err(ErrBytesLimit);
  if (auto err = CheckBytes(n)) return kx::Err(err);
  return NewBytes(*value_ + *r->value_);
}

Obj BytesIterator::Copy() const { return MakeRef<BytesIterator>(v_, i_, l_); }
Obj BytesIterator::Key() { return NewInt(i_ - 1); }
Obj BytesIterator::Value() { return NewInt(static_cast<unsigned char>((*v_)[i_ - 1])); }

// ---- Time ----

bool Time::Equals(const Obj& x) const {
  const Time* o = As<Time>(x);
  return o && o->value_.Compare(value_) == 0;
}
Obj Time::Copy() const { return NewTime(value_); }

ObjResult Time::BinaryOp(Op op, const Obj& rhs) {
  if (const Int* r = As<Int>(rhs)) {
    if (op != Op::Add && op != Op::Sub) return kx::Err(ErrInvalidOperator);
    if (r->Value() == 0) return Self();
    const int64_t ns =
        op == Op::Add ? r->Value() : static_cast<int64_t>(0 - static_cast<uint64_t>(r->Value()));
    return NewTime(value_.Add(ns));
  }
  if (const Time* r = As<Time>(rhs)) {
    if (op == Op::Sub) return NewInt(value_.Sub(r->value_));
    if (IsOrderingOp(op)) return ComparisonValue(op, value_.Compare(r->value_), 0);
  }
  return kx::Err(ErrInvalidOperator);
}

// ---- Undefined ----

ObjResult Undefined::IndexGet(const Obj&) const { return UndefinedValue; }
Ref<Iterator> Undefined::Iterate() const { return Ref<Iterator>(&UndefinedObject()); }

}  // namespace orvane::virla
