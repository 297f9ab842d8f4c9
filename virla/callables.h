// The value kinds that are not plain data: compiled, builtin and user
// functions, the Error value and the closure cell ObjectPtr. Functions and
// errors are read-only after construction and may be shared between threads;
// an ObjectPtr cell carries no lock (the virtual machine that owns the run
// writes it).
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "virla/object.h"
#include "virla/token/pos.h"
#include "virla/vm_code.h"

namespace orvane::virla {

// A host function: it gets the arguments exactly as the caller passed them
// and returns an object (null counts as undefined) or an error.
using NativeFunction = std::function<ObjResult(std::span<const Obj> args)>;

// ObjectPtr is a variable cell shared by a function and the closures that
// captured the variable. The cell owns its slot; a cell made without one
// has a null slot reference.
class ObjectPtr final : public ObjectImpl {
 public:
  static constexpr Kind kKind = Kind::kObjectPtr;
  ObjectPtr() noexcept : ObjectImpl(kKind, true), has_slot_(false) {}
  explicit ObjectPtr(Obj value) noexcept
      : ObjectImpl(kKind, true), slot_(std::move(value)), has_slot_(true) {}
  // The slot, or nullptr.
  Obj* Value() noexcept { return has_slot_ ? &slot_ : nullptr; }

  std::string TypeName() const override { return "<free-var>"; }
  std::string String() const override { return "free-var"; }
  bool IsFalsy() const override { return !has_slot_; }
  bool Equals(const Obj& x) const override { return x.get() == this; }
  Obj Copy() const override { return Self(); }
  void VisitRefs(RefVisitor& v) override;

 private:
  Obj slot_;
  const bool has_slot_;
};

// SourcePositions maps the position of an instruction to the source
// position it was compiled from: pairs sorted by instruction position. The
// compiler makes them in that order, and every closure copies its
// function's, so they are one block rather than a node per entry.
class SourcePositions {
 public:
  using value_type = std::pair<int, token::Pos>;
  using const_iterator = std::vector<value_type>::const_iterator;

  SourcePositions() = default;
  // Entries with distinct instruction positions, in any order.
  SourcePositions(std::initializer_list<value_type> entries);
  // REQUIRES: entries sorted by strictly rising instruction position.
  explicit SourcePositions(std::vector<value_type> entries) noexcept
      : entries_(std::move(entries)) {}

  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // The entry of instruction position ip, or end().
  const_iterator find(int ip) const noexcept;
  // The source position of ip; a kxerr::Fault when there is none.
  token::Pos at(int ip) const;
  // The source position of the nearest entry at or before ip, or kNoPos.
  token::Pos AtOrBefore(int ip) const noexcept;

 private:
  std::vector<value_type> entries_;
};

class CompiledFunction final : public ObjectImpl {
 public:
  static constexpr Kind kKind = Kind::kCompiledFunction;
  CompiledFunction() noexcept : ObjectImpl(kKind, true) {}
  ~CompiledFunction() override;

  std::string Instructions;
  int NumLocals = 0;
  int NumParameters = 0;
  bool VarArgs = false;
  SourcePositions SourceMap;
  std::vector<Ref<ObjectPtr>> Free;
  // The machine's form of Instructions, made by its first call (see
  // VMCode); null until then. Whoever changes Instructions drops it.
  mutable std::atomic<VMCode*> Code{nullptr};

  std::string TypeName() const override { return "compiled-function"; }
  std::string String() const override { return "<compiled-function>"; }
  bool Equals(const Obj&) const override { return false; }
  // Own instructions, same cells, no source map.
  Obj Copy() const override;
  bool CanCall() const override { return true; }
  void VisitRefs(RefVisitor& v) override;

  // Source-map entries + instruction bytes + captured cells.
  int64_t Size() const noexcept;
  // The position of the nearest mapped offset at or below ip, or kNoPos.
  token::Pos SourcePos(int ip) const;
};

// A function of the host as a script value. Builtins and user functions
// differ only in their kind, how they print and what a copy keeps.
template <Kind K>
class NativeFunctionValue final : public ObjectImpl {
 public:
  static constexpr Kind kKind = K;
  NativeFunctionValue(std::string name, NativeFunction fn) noexcept
      : ObjectImpl(kKind), name_(std::move(name)), value_(std::move(fn)) {}
  const std::string& Name() const noexcept { return name_; }
  const NativeFunction& Value() const noexcept { return value_; }

  std::string TypeName() const override { return std::string(kLabel) + ":" + name_; }
  std::string String() const override { return "<" + std::string(kLabel) + ">"; }
  bool Equals(const Obj&) const override { return false; }
  // Same function; a builtin's copy has an empty name.
  Obj Copy() const override {
    return MakeRef<NativeFunctionValue>(K == Kind::kBuiltinFunction ? std::string() : name_,
                                        value_);
  }
  bool CanCall() const override { return true; }
  ObjResult Call(std::span<const Obj> args) override { return value_(args); }

 private:
  static constexpr std::string_view kLabel =
      K == Kind::kBuiltinFunction ? "builtin-function" : "user-function";
  const std::string name_;
  const NativeFunction value_;
};

using BuiltinFunction = NativeFunctionValue<Kind::kBuiltinFunction>;
using UserFunction = NativeFunctionValue<Kind::kUserFunction>;

// Error is the script's error value; it carries any value, or none.
class Error final : public ObjectImpl {
 public:
  static constexpr Kind kKind = Kind::kError;
  explicit Error(Obj value = nullptr) noexcept
      : ObjectImpl(kKind, true), value_(std::move(value)) {}
  const Obj& Value() const noexcept { return value_; }

  std::string TypeName() const override { return "error"; }
  // "error: " and the carried value's text form, or "error".
  std::string String() const override;
  bool IsFalsy() const override { return true; }
  bool Equals(const Obj& x) const override { return x.get() == this; }
  // A new Error carrying a copy of the value; without a value, a new Error
  // without one.
  Obj Copy() const override;
  // "value" gives the carried value (undefined when there is none); any
  // other index gives ErrInvalidIndexOnError.
  ObjResult IndexGet(const Obj& index) const override;
  void VisitRefs(RefVisitor& v) override;

 private:
  friend class DeepCopier;
  Obj value_;
};

}  // namespace orvane::virla
