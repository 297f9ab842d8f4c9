// The error values and size limits that every part of the scripting core and
// every host function share. The values are made once before any script runs
// and are only read afterwards, so every thread may use them; callers test
// them with kxerr::Is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::virla {

inline const kxerr::Error ErrStackOverflow = kxerr::New("stack overflow");
inline const kxerr::Error ErrObjectAllocLimit = kxerr::New("object allocation limit exceeded");
inline const kxerr::Error ErrIndexOutOfBounds = kxerr::New("index out of bounds");
inline const kxerr::Error ErrInvalidIndexType = kxerr::New("invalid index type");
inline const kxerr::Error ErrInvalidIndexValueType = kxerr::New("invalid index value type");
inline const kxerr::Error ErrInvalidIndexOnError = kxerr::New("invalid index on error");
inline const kxerr::Error ErrInvalidOperator = kxerr::New("invalid operator");
inline const kxerr::Error ErrWrongNumArguments = kxerr::New("wrong number of arguments");
inline const kxerr::Error ErrBytesLimit = kxerr::New("exceeding bytes size limit");
inline const kxerr::Error ErrStringLimit = kxerr::New("exceeding string size limit");
inline const kxerr::Error ErrNotIndexable = kxerr::New("not indexable");
inline const kxerr::Error ErrNotIndexAssignable = kxerr::New("not index-assignable");
inline const kxerr::Error ErrNotImplemented = kxerr::New("not implemented");
inline const kxerr::Error ErrInvalidRangeStep = kxerr::New("range step must be greater than 0");
// A run went past its byte budget (see kDefaultMaxBytes). Distinct from the
// allocation count limit so that hosts can tell memory from object counts.
inline const kxerr::Error ErrMemoryLimit = kxerr::New("memory limit exceeded");

// What a builtin returns when it stops because its run is being aborted
// (VM::AbortDue); the run ends as an abort does, without it.
inline const kxerr::Error ErrAborted = kxerr::New("run aborted");

// The unwinding error of integer division or remainder by zero.
inline const kxerr::Error ErrIntegerDivideByZero =
    kxerr::New("runtime error: integer divide by zero");

// ErrInvalidArgumentType is the record of an argument of the wrong kind;
// callers find it with kxerr::As<ErrInvalidArgumentType> and read its fields.
class ErrInvalidArgumentType final : public kxerr::ErrorNode {
 public:
  ErrInvalidArgumentType(std::string name, std::string expected, std::string found);
  std::string_view Text() const noexcept override { return text_; }

  const std::string& Name() const noexcept { return name_; }
  const std::string& Expected() const noexcept { return expected_; }
  const std::string& Found() const noexcept { return found_; }

  // Make builds the error value.
  static kxerr::Error Make(std::string name, std::string expected, std::string found);

 private:
  std::string name_;
  std::string expected_;
  std::string found_;
  std::string text_;
};

// Size limits. A length exactly at a limit is allowed.
inline constexpr int64_t MaxStringLen = 2147483647;
inline constexpr int64_t MaxBytesLen = 2147483647;
inline constexpr int GlobalsSize = 1024;
inline constexpr int StackSize = 2048;
inline constexpr int MaxFrames = 1024;

// The byte budget of one run, besides the object allocation limit: the bytes
// of variable-sized storage (string and byte-string contents, element lists,
// map entries) that the run's values hold at once (see ByteBudget in
// object.h). The default lies above anything the size
// limits allow in one value (a String of MaxStringLen bytes, a Bytes of
// MaxBytesLen), so nothing that the limits accept is refused by itself; a
// negative budget means none.
inline constexpr int64_t kDefaultMaxBytes = int64_t{4} << 30;

}  // namespace orvane::virla
