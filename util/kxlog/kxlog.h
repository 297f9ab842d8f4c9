// The structured logger every part of the server logs through: levels, typed
// fields and named child loggers with context fields. This is what code that
// logs includes; start-up code that decides where records go builds cores
// (core.h) from encoders (encoder.h) and sinks (sink.h).
//
// Thread safety: a Logger is an immutable value and may be used from any
// thread.
#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>  // kept for the files that took it from here before the split
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::kxlog {

// Levels in increasing severity. DPanic raises a fault only in development
// loggers, Panic always raises one after writing, Fatal ends the process.
enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal", else "Level(n)".
std::string LevelText(Level l);
// "DEBUG", ... "FATAL", else "LEVEL(n)".
std::string LevelCapitalText(Level l);
// Parses a lower- or upper-case level name; false when unknown.
bool ParseLevel(std::string_view text, Level* out);

class ObjectEncoder;
class ArrayEncoder;
class Core;

// A value that writes itself as a nested object of fields.
class ObjectMarshaler {
 public:
  virtual ~ObjectMarshaler() = default;
  virtual kxerr::Error MarshalLogObject(ObjectEncoder& enc) const = 0;
};

// A value that writes itself as a list of elements.
class ArrayMarshaler {
 public:
  virtual ~ArrayMarshaler() = default;
  virtual kxerr::Error MarshalLogArray(ArrayEncoder& enc) const = 0;
};

// A value encoded generically: it writes its own JSON text into out (no
// trailing line feed needed) or fails.
class ReflectedValue {
 public:
  virtual ~ReflectedValue() = default;
  virtual kxerr::Error EncodeJSON(std::string& out) const = 0;
};

enum class FieldType : uint8_t {
  kSkip,
  kBool,
  kInt64,
  kUint64,
  kFloat64,
  kFloat32,
  kComplex128,
  kComplex64,
  kString,
  kByteString,
  kBinary,
  kDuration,
  kTime,
  kError,
  kReflected,
  kArray,
  kObject,
  kNamespace,
};

// One typed field of a record. Cheap to copy: nested values are shared.
struct Field {
  std::string key;
  FieldType type = FieldType::kSkip;
  int64_t integer = 0;  // bool, ints, duration (ns), time (ns since epoch)
  double number = 0;    // floats; the real part of complex numbers
  double imag = 0;      // the imaginary part of complex numbers
  std::string text;     // string, byte string, binary
  kxerr::Error err;
  std::shared_ptr<const ObjectMarshaler> object;
  std::shared_ptr<const ArrayMarshaler> array;
  std::shared_ptr<const ReflectedValue> reflected;

  // Writes the field into enc, with the error forms ("<key>Causes",
  // "<key>Error") the encoders share.
  void AddTo(ObjectEncoder& enc) const;
  // Same key and same value type: how marker fields are recognised.
  bool SameKind(const Field& other) const { return type == other.type && key == other.key; }
};

// Field constructors.
Field Skip();
Field Bool(std::string key, bool v);
Field Int64(std::string key, int64_t v);
inline Field Int(std::string key, int64_t v) { return Int64(std::move(key), v); }
inline Field Int32(std::string key, int32_t v) { return Int64(std::move(key), v); }
Field Uint64(std::string key, uint64_t v);
inline Field Uint(std::string key, uint64_t v) { return Uint64(std::move(key), v); }
inline Field Uint32(std::string key, uint32_t v) { return Uint64(std::move(key), v); }
Field Float64(std::string key, double v);
Field Float32(std::string key, float v);
Field Complex128(std::string key, std::complex<double> v);
Field Complex64(std::string key, std::complex<float> v);
Field String(std::string key, std::string v);
Field ByteString(std::string key, std::string v);
// Raw bytes, written as standard Base64.
Field Binary(std::string key, std::string v);
Field Duration(std::string key, std::chrono::nanoseconds v);
Field Time(std::string key, std::chrono::system_clock::time_point v);
// An error under the key "error"; no error gives a skipped field.
Field Err(const kxerr::Error& err);
Field NamedErr(std::string key, const kxerr::Error& err);
Field Strings(std::string key, std::vector<std::string> v);
Field Object(std::string key, std::shared_ptr<const ObjectMarshaler> v);
Field ObjectFunc(std::string key, std::function<kxerr::Error(ObjectEncoder&)> fn);
Field Array(std::string key, std::shared_ptr<const ArrayMarshaler> v);
Field ArrayFunc(std::string key, std::function<kxerr::Error(ArrayEncoder&)> fn);
// A generically encoded value; nullptr is the missing value ("null").
Field Reflect(std::string key, std::shared_ptr<const ReflectedValue> v);
// A value that is already JSON text.
Field RawJSON(std::string key, std::string json);
// Opens a namespace: the following fields nest under key.
Field Namespace(std::string key);
// A text-producing object (anything with String()) written as text.
template <class T>
Field Stringer(std::string key, const T& v) {
  return String(std::move(key), std::string(v.String()));
}

// The console marker: appended as the last field of a call whose record the
// operator's console shows as well. Key "__logToCLI", value "1".
extern const Field LogToCLI;

// The receiving side of add operations: every field kind under a key.
class ObjectEncoder {
 public:
  virtual ~ObjectEncoder() = default;
  virtual void AddBool(std::string_view key, bool v) = 0;
  virtual void AddInt64(std::string_view key, int64_t v) = 0;
  virtual void AddUint64(std::string_view key, uint64_t v) = 0;
  virtual void AddFloat64(std::string_view key, double v) = 0;
  virtual void AddFloat32(std::string_view key, float v) = 0;
  virtual void AddComplex128(std::string_view key, std::complex<double> v) = 0;
  virtual void AddComplex64(std::string_view key, std::complex<float> v) = 0;
  virtual void AddString(std::string_view key, std::string_view v) = 0;
  virtual void AddByteString(std::string_view key, std::string_view v) = 0;
  virtual void AddBinary(std::string_view key, std::string_view v) = 0;
  virtual void AddDuration(std::string_view key, std::chrono::nanoseconds v) = 0;
  virtual void AddTime(std::string_view key, std::chrono::system_clock::time_point v) = 0;
  // A failure writes nothing and is returned.
  virtual kxerr::Error AddReflected(std::string_view key, const ReflectedValue* v) = 0;
  virtual kxerr::Error AddArray(std::string_view key, const ArrayMarshaler& v) = 0;
  virtual kxerr::Error AddObject(std::string_view key, const ObjectMarshaler& v) = 0;
  virtual void OpenNamespace(std::string_view key) = 0;
};

// The receiving side of append operations: elements of an array, and the
// parts of a record's head written by the level, time and name encoders.
class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;
  virtual void AppendBool(bool v) = 0;
  virtual void AppendInt64(int64_t v) = 0;
  virtual void AppendUint64(uint64_t v) = 0;
  virtual void AppendFloat64(double v) = 0;
  virtual void AppendFloat32(float v) = 0;
  virtual void AppendComplex128(std::complex<double> v) = 0;
  virtual void AppendComplex64(std::complex<float> v) = 0;
  virtual void AppendString(std::string_view v) = 0;
  virtual void AppendByteString(std::string_view v) = 0;
  virtual void AppendDuration(std::chrono::nanoseconds v) = 0;
  virtual void AppendTime(std::chrono::system_clock::time_point v) = 0;
  // The time formatted with a strftime layout in local time.
  virtual void AppendTimeLayout(std::chrono::system_clock::time_point v, std::string_view layout) = 0;
  virtual kxerr::Error AppendReflected(const ReflectedValue* v) = 0;
  virtual kxerr::Error AppendArray(const ArrayMarshaler& v) = 0;
  virtual kxerr::Error AppendObject(const ObjectMarshaler& v) = 0;
};

struct LoggerOptions {
  // Records at or above this level carry a stack trace.
  Level stacktrace_level = static_cast<Level>(100);
  // DPanic raises a fault after writing.
  bool development = false;
  // Called after a Fatal record is written; the default syncs and ends the
  // process with status 1. Tests replace it with one that throws; a hook that
  // returns aborts the process.
  std::function<void(std::string_view message)> on_fatal;
};

// A logger: a core, a dotted name, options. Default-constructed it drops
// everything. Cheap to copy.
class Logger {
 public:
  Logger();
  explicit Logger(std::shared_ptr<Core> core, LoggerOptions options = {});

  // A child whose name is this name, ".", and name (name alone for the root).
  Logger Named(std::string_view name) const;
  // A child that adds fields to every record. When every field holds its own
  // value, its core is derived only when it first writes, as WithDeferred's.
  Logger With(std::span<const Field> fields) const;
  template <class... F>
  Logger With(const F&... fields) const {
    const Field list[] = {Field(), fields...};
    return With(std::span<const Field>(list).subspan(1));
  }
  // A child like With(fields) whose core is derived only when it is first
  // needed: to write a record, to make a child with a field that reads other
  // state (a marshaller, a reflected value) or with a stricter level, or when
  // the core is asked for. For a logger replaced more often than it writes;
  // the fields are kept as they are until then.
  Logger WithDeferred(std::span<const Field> fields) const;
  template <class... F>
  Logger WithDeferred(const F&... fields) const {
    const Field list[] = {Field(), fields...};
    return WithDeferred(std::span<const Field>(list).subspan(1));
  }
  Logger WithOptions(LoggerOptions options) const;
  // A logger that keeps only records at level and above. Raising only ever
  // makes a logger stricter: a level below the lowest one this logger writes
  // is refused, reported on the library's error output (stderr) as "failed
  // to IncreaseLevel: <reason>", and this logger is returned unchanged.
  Logger IncreaseLevel(Level level) const;

  bool Enabled(Level l) const;
  const std::string& Name() const;
  const std::shared_ptr<Core>& GetCore() const;

  // Writes one record. Panic raises a kxerr::Fault with the message after
  // writing; Fatal calls the fatal hook.
  void Log(Level l, std::string_view message, std::span<const Field> fields) const;

  template <class... F>
  void Debug(std::string_view message, const F&... fields) const { Emit(Level::kDebug, message, fields...); }
  template <class... F>
  void Info(std::string_view message, const F&... fields) const { Emit(Level::kInfo, message, fields...); }
  template <class... F>
  void Warn(std::string_view message, const F&... fields) const { Emit(Level::kWarn, message, fields...); }
  template <class... F>
  void Error(std::string_view message, const F&... fields) const { Emit(Level::kError, message, fields...); }
  template <class... F>
  void DPanic(std::string_view message, const F&... fields) const { Emit(Level::kDPanic, message, fields...); }
  template <class... F>
  [[noreturn]] void Panic(std::string_view message, const F&... fields) const {
    Emit(Level::kPanic, message, fields...);
    Unreachable();
  }
  template <class... F>
  [[noreturn]] void Fatal(std::string_view message, const F&... fields) const {
    Emit(Level::kFatal, message, fields...);
    Unreachable();
  }

  kxerr::Error Sync() const;

 private:
  struct State;
  struct Deferred;
  explicit Logger(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  template <class... F>
  void Emit(Level l, std::string_view message, const F&... fields) const {
    if (l < Level::kDPanic && !Enabled(l)) return;
    const Field list[] = {Field(), fields...};
    Log(l, message, std::span<const Field>(list).subspan(1));
  }
  [[noreturn]] static void Unreachable();

  std::shared_ptr<const State> s_;
};

// The logger that drops everything.
Logger Nop();

}  // namespace orvane::kxlog
