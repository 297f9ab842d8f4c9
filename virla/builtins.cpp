/*
 * Implements the functions that scripts call by name, each a native function taking a span of
 * arguments and returning a value or an error. The functions check the argument count first, then
 * argument kinds, and those that build arrays check the memory limit before allocating.
 * Conversions that cannot convert go through Fallback, so a default, not an error, is the usual
 * outcome. builtinFuncs gathers them in one table, built once, in which position matters as well
 * as name.
 */
#include "virla/builtins.h"

#include <limits>

#include "virla/containers.h"
#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/format.h"
#include "virla/values.h"
#include "virla/vm.h"

namespace orvane::virla {
namespace {

using Args = std::span<const Obj>;

// The name is a position such as "first" or a parameter name such as "start"; the type found is
// read from the object itself.
kxerr::Error TypeError(const char* name, const char* expected, const Obj& found) {
  return ErrInvalidArgumentType::Make(name, expected, found->TypeName());
}

ObjResult WrongCount() { return kx::Err(ErrWrongNumArguments); }

ObjResult Len(Args args) {
  if (args.size() != 1) return WrongCount();
  const Obj& a = args[0];
  switch (a->kind()) {
    case Kind::kArray:
    case Kind::kImmutableArray:
      // The kind was tested by the switch, so the unchecked cast to the common base holds for
      // mutable and immutable arrays alike.
      return NewInt(static_cast<int64_t>(static_cast<ArrayBase*>(a.get())->Len()));
    case Kind::kString:
      return NewInt(static_cast<int64_t>(As<Str>(a)->Value().size()));
    case Kind::kBytes:
      return NewInt(static_cast<int64_t>(As<Bytes>(a)->Value().size()));
    case Kind::kMap:
    case Kind::kImmutableMap:
      return NewInt(static_cast<int64_t>(static_cast<MapBase*>(a.get())->Value().size()));
    default:
      return kx::Err(TypeError("first", "array/string/bytes/map", a));
  }
}

ObjResult CopyFn(Args args) {
  if (args.size() != 1) return WrongCount();
  return args[0]->Copy();
}

ObjResult Append(Args args) {
  if (args.size() < 2) return WrongCount();
  const Obj& a = args[0];
  if (a->kind() != Kind::kArray && a->kind() != Kind::kImmutableArray) {
    return kx::Err(TypeError("first", "array", a));
  }
  auto elements = static_cast<ArrayBase*>(a.get())->Value();
  // An array of 3 with two values to append has args.size() == 3, so 3 + 3 - 1 = 5 elements are
  // charged, and this happens before any allocation.
  if (auto err =
          CheckBytes(static_cast<int64_t>(elements.size() + args.size() - 1) * kElementBytes)) {
    return kx::Err(err);
  }
  std::vector<Obj> out;
  out.reserve(elements.size() + args.size() - 1);
  out.insert(out.end(), elements.begin(), elements.end());
  out.insert(out.end(), args.begin() + 1, args.end());
  // The result is a new mutable Array even for an immutable argument, and the argument itself is
  // not extended.
  return Obj(MakeRef<Array>(std::move(out)));
}

ObjResult Delete(Args args) {
  if (args.size() != 2) return WrongCount();
  Map* m = As<Map>(args[0]);
  if (!m) return kx::Err(TypeError("first", "map", args[0]));
  const Str* key = As<Str>(args[1]);
  if (!key) return kx::Err(TypeError("second", "string", args[1]));
  // Deleting an absent key is no error. The store's held bytes go down only when erase removed an
  // entry; otherwise repeated deletes would drive the count too low.
  if (m->Value().erase(key->Value()) != 0) m->Store()->Held(-ObjectMap::EntryBytes(key->Value()));
  return UndefinedValue;
}

ObjResult Splice(Args args) {
  if (args.empty()) return WrongCount();
  Array* array = As<Array>(args[0]);
  if (!array) return kx::Err(TypeError("first", "array", args[0]));
  const auto len = static_cast<int64_t>(array->Len());
  int64_t start = 0;
  if (args.size() > 1) {
    const Int* s = As<Int>(args[1]);
    if (!s) return kx::Err(TypeError("second", "int", args[1]));
    start = s->Value();
    // start == len is allowed: it removes nothing and places the items at the end.
    if (start < 0 || start > len) return kx::Err(ErrIndexOutOfBounds);
  }
  int64_t count = len - start;
  if (args.size() > 2) {
    const Int* c = As<Int>(args[2]);
    if (!c) return kx::Err(TypeError("third", "int", args[2]));
    if (c->Value() < 0) return kx::Err(ErrIndexOutOfBounds);
    // Too large a count is cut to what remains: with 5 elements, start 1 and count 10 it becomes
    // 4. A negative count was rejected above.
    count = std::min(c->Value(), len - start);
  }
  Args items = args.size() > 3 ? args.subspan(3) : Args();
  // The elements about to be removed are still counted, so this is an upper bound on the resulting
  // size.
  if (auto err = CheckBytes(static_cast<int64_t>(len + items.size()) * kElementBytes)) {
    return kx::Err(err);
  }
  return Obj(array->Splice(static_cast<size_t>(start), static_cast<size_t>(count), items));
}

// Conversions: the first argument converts, or the default (or undefined)
// stands in for it.
ObjResult Fallback(Args args) { return args.size() == 2 ? args[1] : UndefinedValue; }

ObjResult StringFn(Args args) {
  if (args.empty() || args.size() > 2) return WrongCount();
  if (args[0]->kind() == Kind::kString) return args[0];
  auto s = ToString(args[0]);
  // A value without a string form is not an error: the caller's default, or undefined, is
  // returned.
  if (!s) return Fallback(args);
  // Only converted text is measured here, because a string argument has already been returned
  // unchanged.
  if (static_cast<int64_t>(s->size()) > MaxStringLen) return kx::Err(ErrStringLimit);
  return NewString(std::move(*s));
}

ObjResult IntFn(Args args) {
  if (args.empty() || args.size() > 2) return WrongCount();
  if (args[0]->kind() == Kind::kInt) return args[0];
  auto v = ToInt64(args[0]);
  return v ? NewInt(*v) : Fallback(args);
}

// Takes no default, since truthiness is defined through IsFalsy and the conversion cannot fail.
ObjResult BoolFn(Args args) {
  if (args.size() != 1) return WrongCount();
  if (args[0]->kind() == Kind::kBool) return args[0];
  return BoolValue(!args[0]->IsFalsy());
}

ObjResult FloatFn(Args args) {
  if (args.empty() || args.size() > 2) return WrongCount();
  if (args[0]->kind() == Kind::kFloat) return args[0];
  auto v = ToFloat64(args[0]);
  return v ? NewFloat(*v) : Fallback(args);
}

ObjResult CharFn(Args args) {
  if (args.empty() || args.size() > 2) return WrongCount();
  if (args[0]->kind() == Kind::kChar) return args[0];
  // Int is the only other kind that converts; a string, for instance, goes to the fallback.
  if (const Int* i = As<Int>(args[0])) return NewChar(static_cast<int32_t>(i->Value()));
  return Fallback(args);
}

ObjResult BytesFn(Args args) {
  if (args.empty() || args.size() > 2) return WrongCount();
  // Unlike the other conversions, an argument already of the wanted kind is not returned itself:
  // the script gets a new Bytes object.
  if (const Bytes* b = As<Bytes>(args[0])) return Obj(MakeRef<Bytes>(b->Shared()));
  if (const Int* i = As<Int>(args[0])) {
    // A negative size is past the size limit as surely as a huge one: the
    // conversion fails at the limit instead of allocating.
    if (i->Value() < 0 || i->Value() > MaxBytesLen) return kx::Err(ErrBytesLimit);
    // Two limits apply: the size of a single bytes value above, and the memory check here, which
    // must pass before the buffer is allocated.
    if (auto err = CheckBytes(i->Value())) return kx::Err(err);
    // An int is a length, not content: bytes(3) gives three zero bytes.
    return NewBytes(std::string(static_cast<size_t>(i->Value()), '\0'));
  }
  if (const Str* s = As<Str>(args[0])) {
    if (static_cast<int64_t>(s->Value().size()) > MaxBytesLen) return kx::Err(ErrBytesLimit);
    return NewBytes(s->Value());
  }
  return Fallback(args);
}

ObjResult TimeFn(Args args) {
  if (args.empty() || args.size() > 2) return WrongCount();
  if (args[0]->kind() == Kind::kTime) return args[0];
  if (const Int* i = As<Int>(args[0])) return NewTime(TimeUnix(i->Value()));
  return Fallback(args);
}

// The predicate is a template argument, so each instance is a plain function with the signature
// that Make accepts.
template <bool (*Test)(const Obj&)>
ObjResult KindTest(Args args) {
  if (args.size() != 1) return WrongCount();
  return BoolValue(Test(args[0]));
}

// The match is exact: an immutable array passes is_immutable_array and fails is_array.
template <Kind K>
bool IsKind(const Obj& o) {
  return o->kind() == K;
}
bool IsIterable(const Obj& o) { return o->CanIterate(); }
bool IsUndefined(const Obj& o) { return o == UndefinedValue; }
bool IsCallable(const Obj& o) { return o->CanCall(); }

ObjResult TypeNameFn(Args args) {
  if (args.size() != 1) return WrongCount();
  return NewString(args[0]->TypeName());
}

ObjResult FormatFn(Args args) {
  if (args.empty()) return WrongCount();
  const Str* format = As<Str>(args[0]);
  if (!format) return kx::Err(TypeError("format", "string", args[0]));
  // With nothing to insert, the format string comes back as it is and Format never sees it.
  if (args.size() == 1) return args[0];
  Formatted out = Format(format->Value(), args.subspan(1));
  if (out.err) return kx::Err(out.err);
  return NewString(std::move(out.text));
}

ObjResult Range(Args args) {
  if (args.size() < 2 || args.size() > 3) return WrongCount();
  static constexpr const char* kNames[] = {"start", "stop", "step"};
  int64_t v[3] = {0, 0, 1};
  for (size_t i = 0; i < args.size(); ++i) {
    const Int* n = As<Int>(args[i]);
    if (!n) return kx::Err(TypeError(kNames[i], "int", args[i]));
    v[i] = n->Value();
  }
  const int64_t start = v[0], stop = v[1], step = v[2];
  // The step is a positive size; direction comes from comparing start and stop. For 5, 0, 2 the
  // distance is 5 and the count 2 + 1 = 3, giving 5, 3, 1.
  if (step <= 0) return kx::Err(ErrInvalidRangeStep);
  // The count is worked out in unsigned arithmetic, so the walk ends before
  // a step that would leave the 64-bit range: every value lies strictly
  // between start and stop and none wraps.
  const bool up = start <= stop;
  // Subtracting as unsigned gives the true distance even from the smallest to the largest int64,
  // where signed subtraction would overflow. Equal bounds give 0 and so an empty array.
  const uint64_t distance = up ? static_cast<uint64_t>(stop) - static_cast<uint64_t>(start)
                               : static_cast<uint64_t>(start) - static_cast<uint64_t>(stop);
  const auto ustep = static_cast<uint64_t>(step);
  const uint64_t count = distance / ustep + (distance % ustep != 0 ? 1 : 0);
  // Must come before CheckBytes: it keeps the product with kElementBytes within int64 and the
  // count within what reserve accepts.
  if (count > std::vector<Obj>().max_size() ||
      count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / kElementBytes)) {
    return kx::Err(ErrMemoryLimit);
  }
  if (auto err = CheckBytes(static_cast<int64_t>(count) * kElementBytes)) return kx::Err(err);
  std::vector<Obj> out;
  out.reserve(count);
  uint64_t value = static_cast<uint64_t>(start);
  for (uint64_t k = 0; k < count; ++k) {
    // Polled with the loop index, so that a long range can be aborted while it is being filled.
    if (VM::AbortDue(k)) return kx::Err(ErrAborted);
    out.push_back(NewInt(static_cast<int64_t>(value)));
    // The step after the last element may wrap, which is well defined for unsigned values, and
    // that result is never pushed.
    value = up ? value + ustep : value - ustep;
  }
  return Obj(MakeRef<Array>(std::move(out)));
}

Ref<BuiltinFunction> Make(const char* name, ObjResult (*fn)(Args)) {
  return MakeRef<BuiltinFunction>(name, NativeFunction(fn));
}

}  // namespace

const std::vector<Ref<BuiltinFunction>>& builtinFuncs() {
  // The static initialiser runs once even when several threads arrive together. The table is never
  // freed, so references to it stay valid during program exit.
  static const auto* const kTable = [] {
    auto* t = new std::vector<Ref<BuiltinFunction>>{
        Make("len", Len),
        Make("copy", CopyFn),
        Make("append", Append),
        Make("delete", Delete),
        Make("splice", Splice),
        Make("string", StringFn),
        Make("int", IntFn),
        Make("bool", BoolFn),
        Make("float", FloatFn),
        Make("char", CharFn),
        Make("bytes", BytesFn),
        Make("time", TimeFn),
        Make("is_int", KindTest<IsKind<Kind::kInt>>),
        Make("is_float", KindTest<IsKind<Kind::kFloat>>),
        Make("is_string", KindTest<IsKind<Kind::kString>>),
        Make("is_bool", KindTest<IsKind<Kind::kBool>>),
        Make("is_char", KindTest<IsKind<Kind::kChar>>),
        Make("is_bytes", KindTest<IsKind<Kind::kBytes>>),
        Make("is_array", KindTest<IsKind<Kind::kArray>>),
        Make("is_immutable_array", KindTest<IsKind<Kind::kImmutableArray>>),
        Make("is_map", KindTest<IsKind<Kind::kMap>>),
        Make("is_immutable_map", KindTest<IsKind<Kind::kImmutableMap>>),
        Make("is_iterable", KindTest<IsIterable>),
        Make("is_time", KindTest<IsKind<Kind::kTime>>),
        Make("is_error", KindTest<IsKind<Kind::kError>>),
        Make("is_undefined", KindTest<IsUndefined>),
        Make("is_function", KindTest<IsKind<Kind::kCompiledFunction>>),
        Make("is_callable", KindTest<IsCallable>),
        Make("type_name", TypeNameFn),
        Make("format", FormatFn),
        Make("range", Range),
    };
    // kStringBuiltin is an index into this table. Adding an entry ahead of "string" without
    // adjusting the constant trips this check on first use.
    kxerr::Assertf(t->at(kStringBuiltin)->Name() == "string", "builtin {} is {}", kStringBuiltin,
                   t->at(kStringBuiltin)->Name());
    // The table outlives every script and is read from many threads.
    for (const auto& f : *t) MarkShared(Obj(f));
    return t;
  }();
  return *kTable;
}

}  // namespace orvane::virla
