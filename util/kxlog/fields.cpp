/*
 * Turns level names, times and typed values into calls on an encoder. The constructor functions
 * pack a value into the few shared slots of a Field, and Field::AddTo later unpacks it by type, so
 * a change to one side needs the same change on the other. Nested values are held as marshalers
 * that run only when a record is encoded. Their failures do not stop the record but become an
 * extra text field beside the value. The same code supplies the level, time and duration encoders
 * and the two ready-made configurations that use them.
 */
#include <fmt/format.h>

#include <utility>

#include "util/kxlog/encoder.h"
#include "util/kxlog/text_forms.h"

namespace orvane::kxlog {

std::string LevelText(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kDPanic:
      return "dpanic";
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
  }
  // Reached only by a value that is none of the named levels: 42 gives "Level(42)".
  return fmt::format("Level({})", static_cast<int>(l));
}

std::string LevelCapitalText(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kDPanic:
      return "DPANIC";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  return fmt::format("LEVEL({})", static_cast<int>(l));
}

// Ignores ASCII case, so "WARN" and "Warn" both parse. On failure, which includes empty text, out
// keeps its old value.
bool ParseLevel(std::string_view text, Level* out) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Comparing with LevelText keeps parsing and printing in step. A number in this range without a
  // name would yield "Level(n)", whose capital L can never equal the lowered text. A new level
  // outside the range needs new bounds here.
  for (int i = -1; i <= 5; ++i) {
    auto l = static_cast<Level>(i);
    if (lower == LevelText(l)) {
      *out = l;
      return true;
    }
  }
  return false;
}

void LowercaseLevelEncoder(Level l, ArrayEncoder& enc) { enc.AppendString(LevelText(l)); }
void CapitalLevelEncoder(Level l, ArrayEncoder& enc) { enc.AppendString(LevelCapitalText(l)); }

// Warn gives "\x1b[33mWARN\x1b[0m". Error and the levels above it share 31, as does a value
// without a name; the reset at the end keeps the colour off the rest of the line.
void CapitalColorLevelEncoder(Level l, ArrayEncoder& enc) {
  int colour = 31;
  switch (l) {
    case Level::kDebug:
      colour = 35;
      break;
    case Level::kInfo:
      colour = 34;
      break;
    case Level::kWarn:
      colour = 33;
      break;
    default:
      colour = 31;
  }
  enc.AppendString(fmt::format("\x1b[{}m{}\x1b[0m", colour, LevelCapitalText(l)));
}

void EpochSecondsTimeEncoder(std::chrono::system_clock::time_point t, ArrayEncoder& enc) {
  // Goes through whole nanoseconds, so the result does not depend on the clock's own tick:
  // 1,500,000,000 ns is written as 1.5.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  enc.AppendFloat64(static_cast<double>(ns) / 1e9);
}

void LocalDateTimeEncoder(std::chrono::system_clock::time_point t, ArrayEncoder& enc) {
  std::string s;
  detail::AppendLocalTime(s, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
                          "%Y-%m-%d %H:%M:%S");
  enc.AppendString(s);
}

void SecondsDurationEncoder(std::chrono::nanoseconds d, ArrayEncoder& enc) {
  enc.AppendFloat64(static_cast<double>(d.count()) / 1e9);
}

void FullNameEncoder(std::string_view name, ArrayEncoder& enc) { enc.AppendString(name); }

// The caller and function keys stay empty, which leaves those parts out of the line.
EncoderConfig ServiceJSONConfig() {
  EncoderConfig c;
  c.message_key = "msg";
  c.level_key = "level";
  c.time_key = "ts";
  c.name_key = "logger";
  c.stacktrace_key = "stacktrace";
  c.line_ending = "\n";
  c.level_encoder = LowercaseLevelEncoder;
  c.time_encoder = EpochSecondsTimeEncoder;
  c.duration_encoder = SecondsDurationEncoder;
  c.name_encoder = FullNameEncoder;
  return c;
}

// Sets no name, caller, function or stack trace key, so the console line carries none of these.
EncoderConfig ConsoleConfig() {
  EncoderConfig c;
  c.message_key = "msg";
  c.level_key = "level";
  c.time_key = "ts";
  c.line_ending = "\n";
  c.level_encoder = CapitalColorLevelEncoder;
  c.time_encoder = LocalDateTimeEncoder;
  return c;
}

// ---- fields ----

namespace {

// Lets a plain function serve as an object. An empty function writes nothing and counts as
// success, so it need not be checked when the field is made.
class FuncObject final : public ObjectMarshaler {
 public:
  explicit FuncObject(std::function<kxerr::Error(ObjectEncoder&)> fn) : fn_(std::move(fn)) {}
  kxerr::Error MarshalLogObject(ObjectEncoder& enc) const override { return fn_ ? fn_(enc) : kxerr::Error(); }

 private:
  std::function<kxerr::Error(ObjectEncoder&)> fn_;
};

class FuncArray final : public ArrayMarshaler {
 public:
  explicit FuncArray(std::function<kxerr::Error(ArrayEncoder&)> fn) : fn_(std::move(fn)) {}
  kxerr::Error MarshalLogArray(ArrayEncoder& enc) const override { return fn_ ? fn_(enc) : kxerr::Error(); }

 private:
  std::function<kxerr::Error(ArrayEncoder&)> fn_;
};

// Owns its strings, because encoding may come long after the caller's vector is gone.
class StringsArray final : public ArrayMarshaler {
 public:
  explicit StringsArray(std::vector<std::string> v) : v_(std::move(v)) {}
  kxerr::Error MarshalLogArray(ArrayEncoder& enc) const override {
    for (const auto& s : v_) enc.AppendString(s);
    return {};
  }

 private:
  std::vector<std::string> v_;
};

class RawJSONValue final : public ReflectedValue {
 public:
  explicit RawJSONValue(std::string json) : json_(std::move(json)) {}
  kxerr::Error EncodeJSON(std::string& out) const override {
    // The text is copied as it stands, with no parsing or escaping, so it must already be one
    // complete JSON value.
    out.append(json_);
    return {};
  }

 private:
  std::string json_;
};

// A group is what Join makes: several causes whose texts, joined by line
// feeds, are the error's own text. Such errors list their causes.
bool IsErrorGroup(const kxerr::Error& err) {
  auto causes = err.Unwrap();
  // An error that wraps a single cause is a chain, not a group, and is written as its text alone.
  if (causes.size() < 2) return false;
  std::string joined;
  for (size_t i = 0; i < causes.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(causes[i].Text());
  }
  // Causes "a" and "b" make a group when the error reads "a\nb". An error with the same causes
  // that reads "load failed" has its own message and does not list them.
  return joined == err.Text();
}

// Declared early because ErrorCauses and EncodeError call each other: a cause that is itself a
// group lists its own causes one level down.
void EncodeError(std::string_view key, const kxerr::Error& err, ObjectEncoder& enc);

// Only borrows the errors, so it must not outlive them; EncodeError uses it within a single
// AddArray call.
class ErrorCauses final : public ArrayMarshaler {
 public:
  explicit ErrorCauses(std::span<const kxerr::Error> errs) : errs_(errs) {}
  kxerr::Error MarshalLogArray(ArrayEncoder& enc) const override {
    for (const kxerr::Error& e : errs_) {
      // Null causes get no element, so the array can be shorter than the list of causes.
      if (!e) continue;
      FuncObject elem([&e](ObjectEncoder& oe) {
        EncodeError("error", e, oe);
        return kxerr::Error();
      });
      // The first failure ends the array and goes back to EncodeError, which reports it.
      if (auto err = enc.AppendObject(elem)) return err;
    }
    return {};
  }

 private:
  std::span<const kxerr::Error> errs_;
};

// For the key "error" and a group of "a" and "b" this writes error as "a\nb" and errorCauses as
// two objects, each with its own error text. If the array fails, the reason goes under
// "errorError".
void EncodeError(std::string_view key, const kxerr::Error& err, ObjectEncoder& enc) {
  enc.AddString(key, err.Text());
  if (IsErrorGroup(err)) {
    std::string causes_key(key);
    causes_key.append("Causes");
    if (auto e = enc.AddArray(causes_key, ErrorCauses(err.Unwrap()))) {
      enc.AddString(std::string(key) + "Error", e.Text());
    }
  }
}

Field Make(std::string key, FieldType t) {
  Field f;
  f.key = std::move(key);
  f.type = t;
  return f;
}

}  // namespace

// Plain values are written and return at once. Reflected values, arrays and objects can fail, so
// they break out of the switch to the shared report at the end, which for the key "user" adds
// "userError".
void Field::AddTo(ObjectEncoder& enc) const {
  // This local hides the member of the same name, hence this->err in the error case.
  kxerr::Error err;
  switch (type) {
    case FieldType::kSkip:
      return;
    case FieldType::kBool:
      enc.AddBool(key, integer != 0);
      return;
    case FieldType::kInt64:
      enc.AddInt64(key, integer);
      return;
    case FieldType::kUint64:
      enc.AddUint64(key, static_cast<uint64_t>(integer));
      return;
    case FieldType::kFloat64:
      enc.AddFloat64(key, number);
      return;
    case FieldType::kFloat32:
      // The slot is a double, which holds every float exactly, so narrowing gives back the
      // original value.
      enc.AddFloat32(key, static_cast<float>(number));
      return;
    case FieldType::kComplex128:
      enc.AddComplex128(key, {number, imag});
      return;
    case FieldType::kComplex64:
      enc.AddComplex64(key, {static_cast<float>(number), static_cast<float>(imag)});
      return;
    case FieldType::kString:
      enc.AddString(key, text);
      return;
    case FieldType::kByteString:
      enc.AddByteString(key, text);
      return;
    case FieldType::kBinary:
      enc.AddBinary(key, text);
      return;
    case FieldType::kDuration:
      enc.AddDuration(key, std::chrono::nanoseconds(integer));
      return;
    case FieldType::kTime:
      // The slot counts nanoseconds; where the system clock ticks more coarsely, the cast drops
      // the remainder.
      enc.AddTime(key, std::chrono::system_clock::time_point(
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::nanoseconds(integer))));
      return;
    case FieldType::kError:
      if (this->err) EncodeError(key, this->err, enc);
      return;
    case FieldType::kReflected:
      // A null value is still passed to the encoder here, whereas a null array or object adds
      // nothing.
      err = enc.AddReflected(key, reflected.get());
      break;
    case FieldType::kArray:
      if (array) err = enc.AddArray(key, *array);
      break;
    case FieldType::kObject:
      if (object) err = enc.AddObject(key, *object);
      break;
    case FieldType::kNamespace:
      enc.OpenNamespace(key);
      return;
  }
  if (err) enc.AddString(key + "Error", err.Text());
}

Field Skip() { return Field(); }
Field Bool(std::string key, bool v) {
  Field f = Make(std::move(key), FieldType::kBool);
  f.integer = v ? 1 : 0;
  return f;
}
Field Int64(std::string key, int64_t v) {
  Field f = Make(std::move(key), FieldType::kInt64);
  f.integer = v;
  return f;
}
Field Uint64(std::string key, uint64_t v) {
  Field f = Make(std::move(key), FieldType::kUint64);
  // Keeps the bits, not the number: the largest uint64 is stored as -1, and AddTo casts it back to
  // the same large value.
  f.integer = static_cast<int64_t>(v);
  return f;
}
Field Float64(std::string key, double v) {
  Field f = Make(std::move(key), FieldType::kFloat64);
  f.number = v;
  return f;
}
Field Float32(std::string key, float v) {
  Field f = Make(std::move(key), FieldType::kFloat32);
  f.number = v;
  return f;
}
Field Complex128(std::string key, std::complex<double> v) {
  Field f = Make(std::move(key), FieldType::kComplex128);
  f.number = v.real();
  f.imag = v.imag();
  return f;
}
Field Complex64(std::string key, std::complex<float> v) {
  Field f = Make(std::move(key), FieldType::kComplex64);
  f.number = v.real();
  f.imag = v.imag();
  return f;
}
Field String(std::string key, std::string v) {
  Field f = Make(std::move(key), FieldType::kString);
  f.text = std::move(v);
  return f;
}
Field ByteString(std::string key, std::string v) {
  Field f = Make(std::move(key), FieldType::kByteString);
  f.text = std::move(v);
  return f;
}
Field Binary(std::string key, std::string v) {
  Field f = Make(std::move(key), FieldType::kBinary);
  f.text = std::move(v);
  return f;
}
Field Duration(std::string key, std::chrono::nanoseconds v) {
  Field f = Make(std::move(key), FieldType::kDuration);
  f.integer = v.count();
  return f;
}
Field Time(std::string key, std::chrono::system_clock::time_point v) {
  Field f = Make(std::move(key), FieldType::kTime);
  // A 64-bit nanosecond count covers about 292 years on either side of the epoch, which bounds the
  // times a field can hold.
  f.integer = std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count();
  return f;
}
Field Err(const kxerr::Error& err) { return NamedErr("error", err); }
Field NamedErr(std::string key, const kxerr::Error& err) {
  // A null error becomes a skipped field, so callers can pass an error without testing it first.
  if (!err) return Skip();
  Field f = Make(std::move(key), FieldType::kError);
  f.err = err;
  return f;
}
Field Strings(std::string key, std::vector<std::string> v) {
  return Array(std::move(key), std::make_shared<StringsArray>(std::move(v)));
}
Field Object(std::string key, std::shared_ptr<const ObjectMarshaler> v) {
  Field f = Make(std::move(key), FieldType::kObject);
  f.object = std::move(v);
  return f;
}
// fn runs when the field is encoded, not here, and again for each further encoding, so whatever it
// captures must stay valid until then.
Field ObjectFunc(std::string key, std::function<kxerr::Error(ObjectEncoder&)> fn) {
  return Object(std::move(key), std::make_shared<FuncObject>(std::move(fn)));
}
Field Array(std::string key, std::shared_ptr<const ArrayMarshaler> v) {
  Field f = Make(std::move(key), FieldType::kArray);
  f.array = std::move(v);
  return f;
}
Field ArrayFunc(std::string key, std::function<kxerr::Error(ArrayEncoder&)> fn) {
  return Array(std::move(key), std::make_shared<FuncArray>(std::move(fn)));
}
Field Reflect(std::string key, std::shared_ptr<const ReflectedValue> v) {
  Field f = Make(std::move(key), FieldType::kReflected);
  f.reflected = std::move(v);
  return f;
}
Field RawJSON(std::string key, std::string json) {
  return Reflect(std::move(key), std::make_shared<RawJSONValue>(std::move(json)));
}
Field Namespace(std::string key) { return Make(std::move(key), FieldType::kNamespace); }

// Built during static initialization, so static initializers in other source files cannot rely on
// it being ready.
const Field LogToCLI = String("__logToCLI", "1");

}  // namespace orvane::kxlog
