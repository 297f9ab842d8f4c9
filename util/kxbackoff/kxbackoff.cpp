#include "util/kxbackoff/kxbackoff.h"

namespace orvane::kxbackoff {
namespace {

class FactorBackoff final : public BackoffStrategy {
 public:
  FactorBackoff(Duration initialDelay, Duration maxDelay, double factor, double jitter)
      : initial_delay_(initialDelay),
        delay_(initialDelay),
        j_factor_(jitter),
        b_factor_(factor),
        max_delay_(maxDelay) {}

  Duration Delay() override {
    if (delay_ != max_delay_) {
      delay_ = Duration(static_cast<int64_t>(static_cast<double>(delay_.count()) * b_factor_));
      if (delay_ > max_delay_) delay_ = max_delay_;
    }
    // The stored delay stays unjittered so that the growth is not a random walk.
    return kxtime::Jitter(delay_, j_factor_);
  }

  void Reset() override { delay_ = initial_delay_; }

 private:
  Duration initial_delay_;
  Duration delay_;
  double j_factor_;
  double b_factor_;
  Duration max_delay_;
};

}  // namespace

std::unique_ptr<BackoffStrategy> Factor(Duration initialDelay, Duration maxDelay, double factor,
                                        double jitter) {
  return std::make_unique<FactorBackoff>(initialDelay, maxDelay, factor, jitter);
}

kxerr::Error TryN(int maxAttempts, BackoffStrategy& strategy, const Action& action) {
  strategy.Reset();
  // Also on a fault raised by the action, so that a reused strategy starts over.
  struct ResetOnExit {
    BackoffStrategy& s;
    ~ResetOnExit() { s.Reset(); }
  } reset_on_exit{strategy};

  kxerr::Error last;
  for (int attempt = 0; attempt < maxAttempts; ++attempt) {
    last = action();
    if (!last) return {};
    kxtime::Sleep(strategy.Delay());
  }
  return last;
}

}  // namespace orvane::kxbackoff
