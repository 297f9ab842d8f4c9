// How a record becomes bytes: the record as cores see it, the layout of the
// JSON and console encoders, and the standard encoders of a record's head
// (level, time, duration, name). Start-up code picks an encoder here and
// hands it to a core (core.h).
//
// Thread safety: an encoder is changed only by the thread that owns it (a
// fresh clone), while EncodeEntry only reads it and may run on several
// threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/kxlog/kxlog.h"

namespace orvane::kxlog {

// Context fields kept in the groups their loggers added them in, oldest
// first.
using FieldGroups = std::span<const std::span<const Field>>;

// One record as the logger hands it to cores. Views live for the call.
struct Entry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;  // the epoch is "no time"
  std::string_view logger_name;
  std::string_view message;
  std::string_view stack;
  bool has_caller = false;
  std::string_view caller;
  std::string_view function;
};

using LevelEncoderFn = std::function<void(Level, ArrayEncoder&)>;
using TimeEncoderFn = std::function<void(std::chrono::system_clock::time_point, ArrayEncoder&)>;
using DurationEncoderFn = std::function<void(std::chrono::nanoseconds, ArrayEncoder&)>;
using NameEncoderFn = std::function<void(std::string_view, ArrayEncoder&)>;
using CallerEncoderFn = std::function<void(std::string_view, ArrayEncoder&)>;

// How an encoder lays out a record. An empty key switches its part off.
struct EncoderConfig {
  std::string message_key;
  std::string level_key;
  std::string time_key;
  std::string name_key;
  std::string caller_key;
  std::string function_key;
  std::string stacktrace_key;
  std::string line_ending;        // "" means "\n"
  std::string console_separator;  // "" means "\t" (console encoder only)
  LevelEncoderFn level_encoder;
  TimeEncoderFn time_encoder;
  DurationEncoderFn duration_encoder;
  CallerEncoderFn caller_encoder;
  NameEncoderFn name_encoder;
};

// Standard head encoders.
void LowercaseLevelEncoder(Level l, ArrayEncoder& enc);
void CapitalLevelEncoder(Level l, ArrayEncoder& enc);
// The capital name between a terminal colour code and the reset code.
void CapitalColorLevelEncoder(Level l, ArrayEncoder& enc);
// Unix time in seconds with a fraction.
void EpochSecondsTimeEncoder(std::chrono::system_clock::time_point t, ArrayEncoder& enc);
// Local "YYYY-MM-DD hh:mm:ss".
void LocalDateTimeEncoder(std::chrono::system_clock::time_point t, ArrayEncoder& enc);
void SecondsDurationEncoder(std::chrono::nanoseconds d, ArrayEncoder& enc);
void FullNameEncoder(std::string_view name, ArrayEncoder& enc);

// The service log line: "level", "ts", "logger", "msg", the fields, then
// "stacktrace"; durations in seconds; no caller.
EncoderConfig ServiceJSONConfig();
// The operator's console: local time, coloured capital level, message.
EncoderConfig ConsoleConfig();

// An encoder holds the context fields added to it and renders whole records.
class Encoder : public ObjectEncoder {
 public:
  // A copy with the same context fields, owned by the caller.
  virtual std::unique_ptr<Encoder> Clone() const = 0;
  // Appends one record (head, context fields, the call's fields, line
  // ending) to out. Never fails. Safe to call concurrently.
  virtual void EncodeEntry(const Entry& entry, std::span<const Field> fields, std::string& out) const = 0;
  // Appends the record a clone with every group of context added would
  // append. The default makes that clone.
  virtual void EncodeEntryContext(const Entry& entry, FieldGroups context, std::span<const Field> fields,
                                  std::string& out) const;
};

std::unique_ptr<Encoder> NewJSONEncoder(EncoderConfig config);
std::unique_ptr<Encoder> NewConsoleEncoder(EncoderConfig config);

}  // namespace orvane::kxlog
