/*
 * Turns typed C++ functions into native functions that scripts can call. Each Func... adapter
 * names a result builder and its argument letters; Adapt checks the argument count, Invoke
 * converts the arguments, calls the function and hands its result to the builder. A wrong count,
 * an argument that does not convert or a result over its limit fails the call. An error returned
 * by the function itself becomes an ordinary script value under ResultE and ResultOnlyE, but fails
 * the call under ResultL.
 */
#include "virla/stdlib/adapters.h"

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "virla/containers.h"
#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/values.h"

namespace orvane::virla::stdlib {
namespace {

using Args = std::span<const Obj>;

// Indexed by argument position in Invoke, so its length bounds the arguments a shape may have. The
// longest shapes below, such as FuncASSIRSsL, use all three; a longer one needs another entry
// first.
constexpr const char* kPositions[] = {"first", "second", "third"};

// Argument letters: the native value, its conversion and the kind text of
// the error when it does not convert.
struct LetterI {
  using Native = int64_t;
  static constexpr const char* kExpected = "int(compatible)";
  static std::optional<Native> Convert(const Obj& o) { return ToInt(o); }
  static int64_t Pass(Native& v) { return v; }
};
// Differs from LetterI only in the conversion called; the native type and the error text are the
// same.
struct LetterI64 {
  using Native = int64_t;
  static constexpr const char* kExpected = "int(compatible)";
  static std::optional<Native> Convert(const Obj& o) { return ToInt64(o); }
  static int64_t Pass(Native& v) { return v; }
};
struct LetterF {
  using Native = double;
  static constexpr const char* kExpected = "float(compatible)";
  static std::optional<Native> Convert(const Obj& o) { return ToFloat64(o); }
  static double Pass(Native& v) { return v; }
};
struct LetterS {
  using Native = std::string;
  static constexpr const char* kExpected = "string(compatible)";
  static std::optional<Native> Convert(const Obj& o) { return ToString(o); }
  // The reference points into the tuple in Invoke, so it is valid only until the adapted function
  // returns.
  static const std::string& Pass(Native& v) { return v; }
};
struct LetterY {
  using Native = SharedBytes;
  static constexpr const char* kExpected = "bytes(compatible)";
  static std::optional<Native> Convert(const Obj& o) { return ToByteSlice(o); }
  // Gives the function the buffer itself, not a copy, so it may write to it. The tuple in Invoke
  // holds the SharedBytes for the whole call.
  static std::string& Pass(Native& v) { return *v; }
};
struct LetterFm {
  using Native = uint32_t;
  static constexpr const char* kExpected = "int(compatible)";
  static std::optional<Native> Convert(const Obj& o) {
    auto v = ToInt64(o);
    if (!v) return std::nullopt;
    // Keeps the low 32 bits and does no range check: -1 becomes 4294967295 and 4294967297 becomes
    // 1. Only a value that ToInt64 rejects is reported as an argument error.
    return static_cast<uint32_t>(static_cast<uint64_t>(*v));
  }
  static uint32_t Pass(Native& v) { return v; }
};

// Result letters: how a native result becomes a script value.
struct ResultNone {};
struct ResultI {
  static ObjResult Build(int64_t v) { return NewInt(v); }
};
struct ResultF {
  static ObjResult Build(double v) { return NewFloat(v); }
};
struct ResultB {
  static ObjResult Build(bool v) { return BoolValue(v); }
};
struct ResultS {
  static ObjResult Build(std::string v) {
    // The size counts bytes, and a text of exactly MaxStringLen still passes. Under ResultE this
    // error still fails the call, because only the function's own error goes through wrapError.
    if (static_cast<int64_t>(v.size()) > MaxStringLen) return kx::Err(ErrStringLimit);
    return NewString(std::move(v));
  }
};
// A String without the limit check (the encoders' results).
struct ResultSNoLimit {
  static ObjResult Build(std::string v) { return NewString(std::move(v)); }
};
struct ResultY {
  static ObjResult Build(std::string v) {
    if (static_cast<int64_t>(v.size()) > MaxBytesLen) return kx::Err(ErrBytesLimit);
    return NewBytes(std::move(v));
  }
};
struct ResultSs {
  static ObjResult Build(Strings v) {
    // The texts move into their strings; the strings and the slots are new.
    if (auto err = CheckBytes(static_cast<int64_t>(v.size()) *
                              (static_cast<int64_t>(sizeof(Str)) + kElementBytes))) {
      // The amount checked depends on the number of strings, not on their lengths, and the check
      // comes before the reserve, so a refused result allocates no array.
      return kx::Err(err);
    }
    std::vector<Obj> items;
    items.reserve(v.size());
    for (auto& s : v) {
      // One string that is too long fails the whole call; the items built so far are released with
      // the vector and no partial array gets out.
      if (static_cast<int64_t>(s.size()) > MaxStringLen) return kx::Err(ErrStringLimit);
      items.push_back(NewString(std::move(s)));
    }
    // An empty list gives an empty Array, not undefined.
    return Obj(MakeRef<Array>(std::move(items)));
  }
};
struct ResultIs {
  static ObjResult Build(const Ints& v) {
    std::vector<Obj> items;
    items.reserve(v.size());
    for (int64_t i : v) items.push_back(NewInt(i));
    return Obj(MakeRef<Array>(std::move(items)));
  }
};
// A value and an error: the error becomes the result through wrapError.
template <class R>
struct ResultE {
  template <class T>
  static ObjResult Build(kx::Result<T> v) {
    // The call itself succeeds here: the script receives an Error object as the result and has to
    // look at it.
    if (!v) return wrapError(v.error());
    return R::Build(std::move(*v));
  }
};
// A value and an error: the error fails the call.
template <class R>
struct ResultL {
  template <class T>
  static ObjResult Build(kx::Result<T> v) {
    // Unlike in ResultE, the script gets no value to inspect; the error is passed on as the
    // failure of the call.
    if (!v) return kx::Err(v.error());
    return R::Build(std::move(*v));
  }
};
struct ResultOnlyE {
  // Never fails the call: the script gets true when there is no error, else an Error object.
  static ObjResult Build(const kxerr::Error& err) { return wrapError(err); }
};

// REQUIRES: args holds exactly as many elements as L has letters, since args[I] is not checked
// here. Adapt sees to that.
template <class R, class... L, class Fn, size_t... I>
ObjResult Invoke(const Fn& fn, Args args, std::index_sequence<I...> /*indexes*/) {
  // Owns the converted values until the function returns, which the references handed out by Pass
  // rely on. The optionals start empty, and those after a failed conversion stay so.
  std::tuple<std::optional<typename L::Native>...> values;
  (void)values;  // a shape without arguments has none
  (void)args;
  // Set only by a failed conversion: the comma expression below stores the error and yields false,
  // which ends the && fold. If the second of two LetterF arguments fails, err names "second" and
  // "float(compatible)" with the type of that argument. Without arguments the fold is empty and
  // gives true.
  kxerr::Error err;
  // Left to right, stopping at the first argument that does not convert.
  const bool ok =
      (((std::get<I>(values) = L::Convert(args[I])).has_value() ||
        (err = ErrInvalidArgumentType::Make(kPositions[I], L::kExpected, args[I]->TypeName()),
         false)) &&
       ...);
  // Must come before the call, which dereferences every optional.
  if (!ok) return kx::Err(err);
  // A void call cannot be passed on to a Build, so these shapes run the function for its effect
  // and answer undefined.
  if constexpr (std::is_same_v<R, ResultNone>) {
    fn(L::Pass(*std::get<I>(values))...);
    return UndefinedValue;
  } else {
    return R::Build(fn(L::Pass(*std::get<I>(values))...));
  }
}

// R and L are named by the caller and Fn is deduced. The function moves into the returned closure,
// which lives as long as the NativeFunction does.
template <class R, class... L, class Fn>
NativeFunction Adapt(Fn fn) {
  return [fn = std::move(fn)](Args args) -> ObjResult {
    // The count must match exactly; there are no optional or variadic arguments. Checking it first
    // keeps Invoke from indexing past the end of args.
    if (args.size() != sizeof...(L)) return kx::Err(ErrWrongNumArguments);
    return Invoke<R, L...>(fn, args, std::index_sequence_for<L...>{});
  };
}

using I = LetterI;
using I64 = LetterI64;
using F64 = LetterF;
using S = LetterS;
using Y = LetterY;
using Fm = LetterFm;

}  // namespace

// Only the text of err survives in the Error object, so a script can compare the message but not
// the original error. No error gives true rather than undefined.
Obj wrapError(const kxerr::Error& err) {
  if (!err) return TrueValue;
  return Obj(MakeRef<Error>(NewString(err.String())));
}

Obj NewMember(std::string name, NativeFunction fn) {
  return Obj(MakeRef<UserFunction>(std::move(name), std::move(fn)));
}

// clang-format off
NativeFunction FuncAR(std::function<void()> fn) { return Adapt<ResultNone>(std::move(fn)); }
// The template list puts the result first and then the arguments in call order, while the names
// put the result last: FuncAFIRB is Adapt<ResultB, F64, I> and calls fn(double, int64_t). The two
// orders must agree with the std::function signature.
NativeFunction FuncARI(std::function<int64_t()> fn) { return Adapt<ResultI>(std::move(fn)); }
// Builds the same adapter as FuncARI.
NativeFunction FuncARI64(std::function<int64_t()> fn) { return Adapt<ResultI>(std::move(fn)); }
NativeFunction FuncARB(std::function<bool()> fn) { return Adapt<ResultB>(std::move(fn)); }
NativeFunction FuncARE(std::function<kxerr::Error()> fn) { return Adapt<ResultOnlyE>(std::move(fn)); }
NativeFunction FuncARF(std::function<double()> fn) { return Adapt<ResultF>(std::move(fn)); }
NativeFunction FuncARS(std::function<std::string()> fn) { return Adapt<ResultS>(std::move(fn)); }
NativeFunction FuncARSE(std::function<kx::Result<std::string>()> fn) { return Adapt<ResultE<ResultS>>(std::move(fn)); }
// Takes the same function type as FuncARSE, so the compiler cannot tell a mix-up: this one yields
// Bytes under MaxBytesLen, the other a String under MaxStringLen.
NativeFunction FuncARYE(std::function<kx::Result<std::string>()> fn) { return Adapt<ResultE<ResultY>>(std::move(fn)); }
NativeFunction FuncARSs(std::function<Strings()> fn) { return Adapt<ResultSs>(std::move(fn)); }
NativeFunction FuncARIsE(std::function<kx::Result<Ints>()> fn) { return Adapt<ResultE<ResultIs>>(std::move(fn)); }
NativeFunction FuncAIR(std::function<void(int64_t)> fn) { return Adapt<ResultNone, I>(std::move(fn)); }
NativeFunction FuncAI64R(std::function<void(int64_t)> fn) { return Adapt<ResultNone, I64>(std::move(fn)); }
NativeFunction FuncAI64RI64(std::function<int64_t(int64_t)> fn) { return Adapt<ResultI, I64>(std::move(fn)); }
NativeFunction FuncAIRF(std::function<double(int64_t)> fn) { return Adapt<ResultF, I>(std::move(fn)); }
NativeFunction FuncAIRS(std::function<std::string(int64_t)> fn) { return Adapt<ResultS, I>(std::move(fn)); }
NativeFunction FuncAIRIs(std::function<Ints(int64_t)> fn) { return Adapt<ResultIs, I>(std::move(fn)); }
NativeFunction FuncAIRSsE(std::function<kx::Result<Strings>(int64_t)> fn) { return Adapt<ResultE<ResultSs>, I>(std::move(fn)); }
NativeFunction FuncAIIRE(std::function<kxerr::Error(int64_t, int64_t)> fn) { return Adapt<ResultOnlyE, I, I>(std::move(fn)); }
NativeFunction FuncAFRF(std::function<double(double)> fn) { return Adapt<ResultF, F64>(std::move(fn)); }
NativeFunction FuncAFRI(std::function<int64_t(double)> fn) { return Adapt<ResultI, F64>(std::move(fn)); }
NativeFunction FuncAFRB(std::function<bool(double)> fn) { return Adapt<ResultB, F64>(std::move(fn)); }
NativeFunction FuncAFFRF(std::function<double(double, double)> fn) { return Adapt<ResultF, F64, F64>(std::move(fn)); }
NativeFunction FuncAIFRF(std::function<double(int64_t, double)> fn) { return Adapt<ResultF, I, F64>(std::move(fn)); }
NativeFunction FuncAFIRF(std::function<double(double, int64_t)> fn) { return Adapt<ResultF, F64, I>(std::move(fn)); }
NativeFunction FuncAFIRB(std::function<bool(double, int64_t)> fn) { return Adapt<ResultB, F64, I>(std::move(fn)); }
NativeFunction FuncASRS(std::function<std::string(Text)> fn) { return Adapt<ResultS, S>(std::move(fn)); }
NativeFunction FuncASRSs(std::function<Strings(Text)> fn) { return Adapt<ResultSs, S>(std::move(fn)); }
NativeFunction FuncASRSE(std::function<kx::Result<std::string>(Text)> fn) { return Adapt<ResultE<ResultS>, S>(std::move(fn)); }
NativeFunction FuncASRE(std::function<kxerr::Error(Text)> fn) { return Adapt<ResultOnlyE, S>(std::move(fn)); }
NativeFunction FuncASRIE(std::function<kx::Result<int64_t>(Text)> fn) { return Adapt<ResultE<ResultI>, S>(std::move(fn)); }
NativeFunction FuncASRYE(std::function<kx::Result<std::string>(Text)> fn) { return Adapt<ResultE<ResultY>, S>(std::move(fn)); }
NativeFunction FuncASSRS(std::function<std::string(Text, Text)> fn) { return Adapt<ResultS, S, S>(std::move(fn)); }
NativeFunction FuncASSRSs(std::function<Strings(Text, Text)> fn) { return Adapt<ResultSs, S, S>(std::move(fn)); }
NativeFunction FuncASSRI(std::function<int64_t(Text, Text)> fn) { return Adapt<ResultI, S, S>(std::move(fn)); }
NativeFunction FuncASSRB(std::function<bool(Text, Text)> fn) { return Adapt<ResultB, S, S>(std::move(fn)); }
NativeFunction FuncASSRE(std::function<kxerr::Error(Text, Text)> fn) { return Adapt<ResultOnlyE, S, S>(std::move(fn)); }
NativeFunction FuncASSIRSs(std::function<Strings(Text, Text, int64_t)> fn) { return Adapt<ResultSs, S, S, I>(std::move(fn)); }
// For functions whose error must stop the call. FuncASRSE, by contrast, returns such an error to
// the script as a value.
NativeFunction FuncASRSsL(std::function<kx::Result<Strings>(Text)> fn) { return Adapt<ResultL<ResultSs>, S>(std::move(fn)); }
NativeFunction FuncASSRSsL(std::function<kx::Result<Strings>(Text, Text)> fn) { return Adapt<ResultL<ResultSs>, S, S>(std::move(fn)); }
NativeFunction FuncASSIRSsL(std::function<kx::Result<Strings>(Text, Text, int64_t)> fn) { return Adapt<ResultL<ResultSs>, S, S, I>(std::move(fn)); }
NativeFunction FuncASI64RE(std::function<kxerr::Error(Text, int64_t)> fn) { return Adapt<ResultOnlyE, S, I64>(std::move(fn)); }
NativeFunction FuncASIIRE(std::function<kxerr::Error(Text, int64_t, int64_t)> fn) { return Adapt<ResultOnlyE, S, I, I>(std::move(fn)); }
NativeFunction osFuncASFmRE(std::function<kxerr::Error(Text, uint32_t)> fn) { return Adapt<ResultOnlyE, S, Fm>(std::move(fn)); }
// The only adapter whose String result skips the MaxStringLen check.
NativeFunction FuncAYRS(std::function<std::string(std::string&)> fn) { return Adapt<ResultSNoLimit, Y>(std::move(fn)); }
// Nothing is rolled back on an error: what the function wrote into the bytes before failing stays
// there, and the script gets an Error object in place of the Int.
NativeFunction FuncAYRIE(std::function<kx::Result<int64_t>(std::string&)> fn) { return Adapt<ResultE<ResultI>, Y>(std::move(fn)); }
// clang-format on

}  // namespace orvane::virla::stdlib
