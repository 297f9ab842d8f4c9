#include "util/kxtime/kxtime.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>

#include "util/kxrand/kxrand.h"
#include "util/kxtimer/kxtimer.h"

namespace orvane::kxtime {
namespace {

// Seeded from the system's entropy source, not the constant seed of the
// shared name generator: processes started together must not jitter alike.
kxrand::Rand& JitterRand() {
  static kxrand::Rand r = [] {
    std::random_device rd;
    const uint64_t seed = (uint64_t{rd()} << 32) ^ rd();
    return kxrand::WithSeed(static_cast<int64_t>(seed));
  }();
  return r;
}

}  // namespace

Duration Jitter(Duration delay, double factor) {
  if (delay.count() == 0 || factor == 0) return delay;
  const double r = JitterRand().Float64();
  return Duration(
      static_cast<int64_t>(static_cast<double>(delay.count()) * (1 - factor / 2 + r * factor)));
}

void Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;  // guarded by mu
  };
  // Owned jointly with the callback: the timer drops its copy only after the
  // callback has returned, which may be after this frame is gone.
  auto wake = std::make_shared<Wake>();
  kxtimer::Timer::Shared().After(d, [wake] {
    std::lock_guard lock(wake->mu);
    wake->fired = true;
    wake->cv.notify_all();
  });
  std::unique_lock lock(wake->mu);
  wake->cv.wait(lock, [&] { return wake->fired; });
}

namespace testing {
void SeedJitterForTest(int64_t seed) { JitterRand().Seed(seed); }
}  // namespace testing

}  // namespace orvane::kxtime
