// The scalar value kinds of Virla (Int, Float, Bool, Char, String, Bytes,
// Time, Undefined), their iterators and the process-wide singletons. Scalars
// never change after construction and may be read from several threads; a
// String fills its character cache once, atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "virla/object.h"
#include "virla/time_value.h"

namespace orvane::virla {

// The storage of a byte string, shared between Bytes values and host code.
using SharedBytes = std::shared_ptr<std::string>;

// ScalarBlocks is the storage of Int, Float and Char objects: blocks of one
// size carved from chunks of 64 KiB, since programs make and drop such values
// at a high rate (every number that a script stores into a container, a
// global or a captured variable). A block may be freed on any thread; a
// chunk goes back to the allocator once its blocks are all free, past the
// few empty ones each thread keeps.
struct ScalarBlocks {
  static constexpr size_t kSize = 32;
  static void* Allocate(size_t n);
  static void Free(void* p, size_t n) noexcept;
  // The chunks in existence, kept or not, for tests.
  static int64_t Chunks() noexcept;
};

class Int final : public ObjectImpl {
 public:
  static constexpr Kind kKind = Kind::kInt;
  static void* operator new(size_t n) { return ScalarBlocks::Allocate(n); }
  static void operator delete(void* p, size_t n) noexcept { ScalarBlocks::Free(p, n); }
  explicit Int(int64_t v) noexcept : ObjectImpl(kKind), value_(v) {}
  int64_t Value() const noexcept { return value_; }
  // Gives the Int the value v when the caller's reference is the only one
  // (an Int's identity is not observable, so a store of a new integer over
  // one that nobody else holds may reuse it); false, changing nothing,
  // otherwise.
  bool ReuseFor(int64_t v) noexcept {
    if (RefCount() != 1) return false;
    value_ = v;
    return true;
  }

  std::string TypeName() const override { return "int"; }
  std::string String() const override;
  bool IsFalsy() const override { return value_ == 0; }
  bool Equals(const Obj& x) const override;
  Obj Copy() const override;
  // Quo and Rem by zero unwind with ErrIntegerDivideByZero.
  ObjResult BinaryOp(Op op, const Obj& rhs) override;

 private:
  int64_t value_;
};

class Float final : public ObjectImpl {
 public:
  static constexpr Kind kKind = Kind::kFloat;
  static void* operator new(size_t n) { return ScalarBlocks::Allocate(n); }
  static void operator delete(void* p, size_t n) noexcept { ScalarBlocks::Free(p, n); }
  explicit Float(double v) noexcept : ObjectImpl(kKind), value_(v) {}
  double Value() const noexcept { return value_; }

  std::string TypeName() const override { return "float"; }
  std::string String() const override;
  bool IsFalsy() const override { return value_ != value_; }
  bool Equals(const Obj& x) const override;
  Obj Copy() const override;
  ObjResult BinaryOp(Op op, const Obj& rhs) override;

 private:
  const double value_;
};

class Bool final : public ObjectImpl {
 public:
  static constexpr Kind kKind = Kind::kBool;
  bool Value() const noexcept { return value_; }

  std::string TypeName() const override { return "bool"; }
  std::string String() const override { return value_ ? "true" : "false"; }
  bool IsFalsy() const override { return !value_; }
  bool Equals(const Obj& x) const override { return x.get() == this; }
  Obj Copy() const override { return Self(); }

  // The encoded form: one byte, 1 for true. Decoding an empty form gives
  // false.
  std::string Encode() const { return std::string(1, value_ ? '\1' : '\0'); }
  static bool Decode(std::string_view data) noexcept { return !data.empty() && data[0] == 1; }

 private:
  friend Bool& TrueBool();
  friend Bool& FalseBool();
  explicit Bool(bool v) noexcept : ObjectImpl(kKind, ImmortalTag{}), value_(v) {}
  const bool value_;
};

class Char final : public ObjectImpl {
 public:
  static constexpr Kind kKind = Kind::kChar;
  static void* operator new(size_t n) { return ScalarBlocks::Allocate(n); }
  static void operator delete(void* p, size_t n) noexcept { ScalarBlocks::Free(p, n); }
  explicit Char(int32_t v) noexcept : ObjectImpl(kKind), value_(v) {}
  int32_t Value() const noexcept { return value_; }

  std::string TypeName() const override { return "char"; }
  std::string String() const override;
  bool IsFalsy() const override { return value_ == 0; }
  bool Equals(const Obj& x) const override;
  Obj Copy() const override;
  ObjResult BinaryOp(Op op, const Obj& rhs) override;

 private:
  const int32_t value_;
};

// Str is the String kind (type name "string"); C++ forbids a class String
// with a String() member.
class Str final : public ObjectImpl {
 public:
  static constexpr Kind kKind = Kind::kString;
  explicit Str(std::string v) noexcept
      : ObjectImpl(kKind),
        value_(std::move(v)),
        held_(BlockBytes(sizeof(Str)) + TextBytes(value_.capacity())) {}
  ~Str() override;
  const std::string& Value() const noexcept { return value_; }
  // The characters, decoded on first use and kept.
  const std::vector<char32_t>& Runes() const;

  std::string TypeName() const override { return "string"; }
  // The quoted form.
  std::string String() const override;
  bool IsFalsy() const override { return value_.empty(); }
  bool Equals(const Obj& x) const override;
  Obj Copy() const override;
  ObjResult IndexGet(const Obj& index) const override;
  Ref<Iterator> Iterate() const override;
  bool CanIterate() const override { return true; }
  ObjResult BinaryOp(Op op, const Obj& rhs) override;

 private:
  const std::string value_;
  mutable std::atomic<const std::vector<char32_t>*> runes_{nullptr};
  // The text and, once decoded, the characters.
  mutable HeldBytes held_;
};

class Bytes final : public ObjectImpl {
 public:
  static constexpr Kind kKind = Kind::kBytes;
  explicit Bytes(std::string v) : Bytes(std::make_shared<std::string>(std::move(v))) {}
  // REQUIRES: v is not null.
  explicit Bytes(SharedBytes v) noexcept
      : ObjectImpl(kKind),
        value_(std::move(v)),
        held_(BlockBytes(sizeof(Bytes)) + BlockBytes(sizeof(std::string) + 16) +
              TextBytes(value_->capacity())) {}
  const std::string& Value() const noexcept { return *value_; }
  const SharedBytes& Shared() const noexcept { return value_; }

  std::string TypeName() const override { return "bytes"; }
  std::string String() const override { return *value_; }
  bool IsFalsy() const override { return value_->empty(); }
  bool Equals(const Obj& x) const override;
  Obj Copy() const override;
  ObjResult IndexGet(const Obj& index) const override;
  Ref<Iterator> Iterate() const override;
  bool CanIterate() const override { return true; }
  ObjResult BinaryOp(Op op, const Obj& rhs) override;

 private:
  const SharedBytes value_;
  // Its block, the shared text's and the text with its spare capacity,
  // counted by each Bytes over the storage, even when shared: the budget
  // errs high, never low.
  HeldBytes held_;
};

class Time final : public ObjectImpl {
 public:
  static constexpr Kind kKind = Kind::kTime;
  explicit Time(TimeValue v) noexcept : ObjectImpl(kKind), value_(std::move(v)) {}
  const TimeValue& Value() const noexcept { return value_; }

  std::string TypeName() const override { return "time"; }
  std::string String() const override { return value_.String(); }
  bool IsFalsy() const override { return value_.IsZero(); }
  bool Equals(const Obj& x) const override;
  Obj Copy() const override;
  ObjResult BinaryOp(Op op, const Obj& rhs) override;

 private:
  const TimeValue value_;
};

// Undefined is the absence of a value, and an iterator that yields nothing.
class Undefined final : public Iterator {
 public:
  static constexpr Kind kKind = Kind::kUndefined;

  std::string TypeName() const override { return "undefined"; }
  std::string String() const override { return "<undefined>"; }
  bool IsFalsy() const override { return true; }
  bool Equals(const Obj& x) const override { return x.get() == this; }
  Obj Copy() const override { return Self(); }
  ObjResult IndexGet(const Obj& index) const override;
  Ref<Iterator> Iterate() const override;
  bool CanIterate() const override { return true; }
  bool Next() override { return false; }
  Obj Key() override { return Self(); }
  Obj Value() override { return Self(); }

 private:
  friend Undefined& UndefinedObject();
  Undefined() noexcept : Iterator(kKind, ImmortalTag{}) {}
};

Bool& TrueBool();
Bool& FalseBool();
Undefined& UndefinedObject();

// The shared singletons (immortal; compared by identity).
inline const Obj TrueValue{&TrueBool()};
inline const Obj FalseValue{&FalseBool()};
inline const Obj UndefinedValue{&UndefinedObject()};
inline const Obj& BoolValue(bool b) noexcept { return b ? TrueValue : FalseValue; }

class BytesIterator final : public Iterator {
 public:
  static constexpr Kind kKind = Kind::kIterator;
  BytesIterator(SharedBytes v, int64_t i, int64_t l) noexcept
      : Iterator(kKind), v_(std::move(v)), i_(i), l_(l) {}
  std::string TypeName() const override { return "bytes-iterator"; }
  std::string String() const override { return "<bytes-iterator>"; }
  Obj Copy() const override;
  bool Next() override { return ++i_ <= l_; }
  Obj Key() override;
  Obj Value() override;

 private:
  SharedBytes v_;
  int64_t i_;
  int64_t l_;
};

class StringIterator final : public Iterator {
 public:
  static constexpr Kind kKind = Kind::kIterator;
  // Walks the cached characters of s.
  StringIterator(Ref<Str> s, int64_t i, int64_t l) noexcept
      : Iterator(kKind), s_(std::move(s)), i_(i), l_(l) {}
  std::string TypeName() const override { return "string-iterator"; }
  std::string String() const override { return "<string-iterator>"; }
  bool IsFalsy() const override { return true; }
  Obj Copy() const override;
  bool Next() override { return ++i_ <= l_; }
  Obj Key() override;
  Obj Value() override;

 private:
  Ref<Str> s_;
  int64_t i_;
  int64_t l_;
};

// Convenience constructors.
inline Obj NewInt(int64_t v) { return MakeRef<Int>(v); }
inline Obj NewFloat(double v) { return MakeRef<Float>(v); }
inline Obj NewChar(int32_t v) { return MakeRef<Char>(v); }
inline Obj NewString(std::string v) { return MakeRef<Str>(std::move(v)); }
inline Obj NewBytes(std::string v) { return MakeRef<Bytes>(std::move(v)); }
inline Obj NewTime(TimeValue v) { return MakeRef<Time>(std::move(v)); }

// FloatText is the text form of a float: shortest round-trip digits without
// exponent, "NaN", "+Inf", "-Inf".
std::string FloatText(double v);

}  // namespace orvane::virla
