// Time helpers shared by every retry loop: random spreading of delays so that
// many clients retrying at once do not retry in step, and a blocking pause
// that waits on the shared timer instead of a sleeping thread of its own.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvane::kxtime {

using Duration = std::chrono::nanoseconds;

// Jitter returns delay unchanged when delay or factor is 0; otherwise
// delay * (1 - factor/2 + r*factor) truncated towards zero, r uniform in
// [0, 1) from a process-wide generator seeded at random at start. Factor 0.1
// spreads the delay over +-5%.
Duration Jitter(Duration delay, double factor);

// Sleep blocks the calling thread for d (not at all when d <= 0); the wake-up
// comes from the shared timer.
void Sleep(Duration d);

namespace testing {
// Reseeds the generator behind Jitter so that a test sees a repeatable
// sequence of draws. Never called outside tests.
void SeedJitterForTest(int64_t seed);
}  // namespace testing

}  // namespace orvane::kxtime
