// A core that keeps every record it is given, for tests that assert what a
// component logged (level, logger name, message, fields).
//
// Thread safety: records may be written from any thread; the accessors take
// a snapshot under the same lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/kxlog/core.h"

namespace orvane::kxlog {

struct CapturedRecord {
  Level level = Level::kInfo;
  std::string logger;
  std::string message;
  std::string stack;
  // The context fields of the logger, then the call's fields.
  std::vector<Field> fields;

  // The last field with key, or nullptr.
  const Field* Find(std::string_view key) const;
  // The value of the last field with key as text: texts and errors as they
  // are, other values in their JSON form; nullopt when absent.
  std::optional<std::string> Text(std::string_view key) const;
};

class Capture {
 public:
  // The records so far, in the order they were written.
  std::vector<CapturedRecord> Records() const;
  // Those with the given message.
  std::vector<CapturedRecord> WithMessage(std::string_view message) const;
  size_t Size() const;
  // Returns and forgets the records so far.
  std::vector<CapturedRecord> TakeAll();
  // Waits until pred holds for some record or timeout passes; for records
  // written by other threads.
  bool WaitFor(const std::function<bool(const CapturedRecord&)>& pred, std::chrono::milliseconds timeout) const;

  void Add(CapturedRecord r);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<CapturedRecord> records_;  // guarded by mu_
};

// A core that records into capture every record at or above level.
std::shared_ptr<Core> NewCaptureCore(std::shared_ptr<Capture> capture, Level level = Level::kDebug);

// A logger over a fresh capture. Fatal records throw a kxerr::Fault instead
// of ending the test process.
std::pair<Logger, std::shared_ptr<Capture>> NewCaptureLogger(Level level = Level::kDebug);

// One field's value in its JSON form ("1.5", "true", "\"text\"", "{...}").
std::string FieldJSON(const Field& f);

}  // namespace orvane::kxlog
