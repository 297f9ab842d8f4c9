// Function adapters of the standard library: each turns a host operation on
// native values into a script-callable function with the fixed argument
// checks, conversions, size limits and error values of its shape. A shape is
// named Func, A and the argument letters, R and the result letters:
//   I, I64  int64_t (ToInt / ToInt64)        F   double (ToFloat64)
//   S       const std::string& (ToString)   Y   std::string& (ToByteSlice:
//           a Bytes argument's own storage, so a write changes the script's value)
//   Fm      uint32_t, the low 32 bits of ToInt64
//   results: I, I64 Int; F Float; B Bool; S String and Y Bytes (over the
//   size limit: ErrStringLimit / ErrBytesLimit); Ss an Array of Strings (each
//   checked); Is an Array of Ints; E last: a host error becomes the call's
//   result through wrapError, an E-only shape gives true on success; L last:
//   a host error fails the call, and with it the run (the memory limit, an
//   abort).
// A call checks the count (ErrWrongNumArguments), converts the arguments in
// order and stops at the first that does not convert (ErrInvalidArgumentType
// named "first", "second" or "third"), then calls the host operation.
// Adapters are built once at start and hold nothing but their operation:
// any number of threads may call them at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "virla/callables.h"
#include "virla/object.h"

namespace orvane::virla::stdlib {

using Strings = std::vector<std::string>;
using Ints = std::vector<int64_t>;
using Text = const std::string&;

// wrapError is a host error as a script value: true for no error, else a new
// Error holding the message as a String.
Obj wrapError(const kxerr::Error& err);

// NewMember is a module member: a UserFunction of that name over fn.
Obj NewMember(std::string name, NativeFunction fn);

NativeFunction FuncAR(std::function<void()> fn);
NativeFunction FuncARI(std::function<int64_t()> fn);
NativeFunction FuncARI64(std::function<int64_t()> fn);
NativeFunction FuncARB(std::function<bool()> fn);
NativeFunction FuncARE(std::function<kxerr::Error()> fn);
NativeFunction FuncARF(std::function<double()> fn);
NativeFunction FuncARS(std::function<std::string()> fn);
NativeFunction FuncARSE(std::function<kx::Result<std::string>()> fn);
NativeFunction FuncARYE(std::function<kx::Result<std::string>()> fn);
NativeFunction FuncARSs(std::function<Strings()> fn);
NativeFunction FuncARIsE(std::function<kx::Result<Ints>()> fn);
NativeFunction FuncAIR(std::function<void(int64_t)> fn);
NativeFunction FuncAI64R(std::function<void(int64_t)> fn);
NativeFunction FuncAI64RI64(std::function<int64_t(int64_t)> fn);
NativeFunction FuncAIRF(std::function<double(int64_t)> fn);
NativeFunction FuncAIRS(std::function<std::string(int64_t)> fn);
NativeFunction FuncAIRIs(std::function<Ints(int64_t)> fn);
NativeFunction FuncAIRSsE(std::function<kx::Result<Strings>(int64_t)> fn);
NativeFunction FuncAIIRE(std::function<kxerr::Error(int64_t, int64_t)> fn);
NativeFunction FuncAFRF(std::function<double(double)> fn);
NativeFunction FuncAFRI(std::function<int64_t(double)> fn);
NativeFunction FuncAFRB(std::function<bool(double)> fn);
NativeFunction FuncAFFRF(std::function<double(double, double)> fn);
NativeFunction FuncAIFRF(std::function<double(int64_t, double)> fn);
NativeFunction FuncAFIRF(std::function<double(double, int64_t)> fn);
NativeFunction FuncAFIRB(std::function<bool(double, int64_t)> fn);
NativeFunction FuncASRS(std::function<std::string(Text)> fn);
NativeFunction FuncASRSs(std::function<Strings(Text)> fn);
NativeFunction FuncASRSE(std::function<kx::Result<std::string>(Text)> fn);
NativeFunction FuncASRE(std::function<kxerr::Error(Text)> fn);
NativeFunction FuncASRIE(std::function<kx::Result<int64_t>(Text)> fn);
NativeFunction FuncASRYE(std::function<kx::Result<std::string>(Text)> fn);
NativeFunction FuncASSRS(std::function<std::string(Text, Text)> fn);
NativeFunction FuncASSRSs(std::function<Strings(Text, Text)> fn);
NativeFunction FuncASSRI(std::function<int64_t(Text, Text)> fn);
NativeFunction FuncASSRB(std::function<bool(Text, Text)> fn);
NativeFunction FuncASSRE(std::function<kxerr::Error(Text, Text)> fn);
NativeFunction FuncASSIRSs(std::function<Strings(Text, Text, int64_t)> fn);
NativeFunction FuncASRSsL(std::function<kx::Result<Strings>(Text)> fn);
NativeFunction FuncASSRSsL(std::function<kx::Result<Strings>(Text, Text)> fn);
NativeFunction FuncASSIRSsL(std::function<kx::Result<Strings>(Text, Text, int64_t)> fn);
NativeFunction FuncASI64RE(std::function<kxerr::Error(Text, int64_t)> fn);
NativeFunction FuncASIIRE(std::function<kxerr::Error(Text, int64_t, int64_t)> fn);
// The os module's only shape with a file mode.
NativeFunction osFuncASFmRE(std::function<kxerr::Error(Text, uint32_t)> fn);
// No string-limit check on the result.
NativeFunction FuncAYRS(std::function<std::string(std::string&)> fn);
NativeFunction FuncAYRIE(std::function<kx::Result<int64_t>(std::string&)> fn);

}  // namespace orvane::virla::stdlib
