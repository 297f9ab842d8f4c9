/*
 * Builds the default settings around one clock and one resource counter, both created on first use
 * and then shared by the whole process. Records from separate NewSettings calls therefore draw
 * from the same number sequence.
 */
#include "platform/core/transaction/settings.h"

namespace orvane::core::transaction {

namespace {

class realClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

void noopRegisterTx(uint64_t, model::TxInfo&&, db::LLTx&) {}

}  // namespace

std::shared_ptr<const Clock> RealClock() {
  static const std::shared_ptr<const Clock> kClock = std::make_shared<realClock>();
  return kClock;
}

std::shared_ptr<IDGenerator> DefaultResourceIDs() {
  static const std::shared_ptr<IDGenerator> kIds = std::make_shared<InternalIDGenerator>();
  return kIds;
}

Settings NewSettings() {
  Settings s;
  s.clock = RealClock();
  s.resourceIDs = DefaultResourceIDs();
  // A callable that does nothing, because calling an empty std::function throws.
  s.registerTransaction = noopRegisterTx;
  s.reservedNames =
      std::make_shared<const modules::reservednames::Registry>(modules::reservednames::NewDefaultRegistry());
  return s;
}

}  // namespace orvane::core::transaction
