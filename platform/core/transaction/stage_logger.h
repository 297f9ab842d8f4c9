// The logger of one engine transaction: the settings' logger with the
// current commit stage as the field "txStage". A commit passes five stages
// and most write nothing at the levels a server keeps, so a stage's logger
// is derived when a record of that stage is written or a caller asks for the
// logger itself, not at every change of stage; the records are the same.
//
// Thread safety: the const calls may come from several threads at once;
// SetStage is the owning transaction's, as every change of the transaction.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/kxlog/kxlog.h"

namespace orvane::core::transaction {

class StageLogger {
 public:
  // REQUIRES: base outlives this logger.
  explicit StageLogger(const kxlog::Logger& base) : base_(&base) {}
  StageLogger(const StageLogger&) = delete;
  StageLogger& operator=(const StageLogger&) = delete;

  // Every later record carries stage, once.
  void SetStage(std::string_view stage) {
    std::lock_guard l(mu_);
    stage_ = stage;
    derived_.reset();
  }
  // A stage's logger writes at the levels of the base.
  bool Enabled(kxlog::Level level) const { return base_->Enabled(level); }
  // The logger of the current stage.
  const kxlog::Logger& Get() const {
    std::lock_guard l(mu_);
    if (!derived_) derived_ = base_->WithDeferred(kxlog::String("txStage", stage_));
    return *derived_;
  }

  template <class... F>
  void Debug(std::string_view message, const F&... fields) const { emit(kxlog::Level::kDebug, message, fields...); }
  template <class... F>
  void Info(std::string_view message, const F&... fields) const { emit(kxlog::Level::kInfo, message, fields...); }
  template <class... F>
  void Warn(std::string_view message, const F&... fields) const { emit(kxlog::Level::kWarn, message, fields...); }
  template <class... F>
  void Error(std::string_view message, const F&... fields) const { emit(kxlog::Level::kError, message, fields...); }
  template <class... F>
  [[noreturn]] void Panic(std::string_view message, const F&... fields) const {
    Get().Panic(message, fields...);
  }
  void Log(kxlog::Level level, std::string_view message, std::span<const kxlog::Field> fields) const {
    Get().Log(level, message, fields);
  }
  template <class... F>
  kxlog::Logger With(const F&... fields) const {
    return Get().With(fields...);
  }

 private:
  template <class... F>
  void emit(kxlog::Level level, std::string_view message, const F&... fields) const {
    if (!Enabled(level)) return;
    const kxlog::Field list[] = {kxlog::Field(), fields...};
    Get().Log(level, message, std::span<const kxlog::Field>(list).subspan(1));
  }

  const kxlog::Logger* const base_;
  mutable std::mutex mu_;
  std::string stage_;                             // guarded by mu_
  mutable std::optional<kxlog::Logger> derived_;  // guarded by mu_
};

}  // namespace orvane::core::transaction
