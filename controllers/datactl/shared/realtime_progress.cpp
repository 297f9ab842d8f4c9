/*
 * Runs one loop that remembers the latest report and sends it at each tick, whether or not it has
 * changed since. Each pass looks at the client first, then at the tick, and only then waits for a
 * report, so a dense run of reports cannot hold back the ticks.
 */
#include "controllers/datactl/shared/realtime_progress.h"

#include <algorithm>

namespace orvane::datactl::shared {

ProgressMessage ProgressMessageOf(const kxio::ProgressReport& r) {
  ProgressMessage m;
  // Negative counts become 0 here; converted directly, -1 would turn into the largest 64-bit
  // value.
  m.bytes_processed = static_cast<uint64_t>(std::max<int64_t>(0, r.BytesWritten));
  m.bytes_total = static_cast<uint64_t>(std::max<int64_t>(0, r.TotalSize));
  m.Done = r.Done;
  if (r.TotalSize != 0) m.Progress = static_cast<float>(r.BytesWritten) / static_cast<float>(r.TotalSize);
  else m.Progress = (r.BytesWritten == 0 && r.Done) ? 1.0f : 0.0f;
  return m;
}

RealTimeProgressResult RealTimeProgress(const kxio::RealtimeProgress& sub, ProgressStream& stream,
                                        std::chrono::nanoseconds interval) {
  using Clock = std::chrono::steady_clock;
  // How often the client's leaving and the done signal are looked at while
  // no report comes.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  if (interval.count() <= 0) return {kxerr::New("update interval must be positive"), false};
  kxio::ProgressReport latest = sub.Latest();
  auto finish = [&](const kxio::ProgressReport& r) -> RealTimeProgressResult {
    if (r.Err) return {r.Err, true};
    return {stream.Send(ProgressMessageOf(r)), false};
  };
  auto nextTick = Clock::now() + interval;
  while (true) {
    if (stream.Context().Done()) return {stream.Context().Err(), false};
    auto now = Clock::now();
    if (now >= nextTick) {
      if (auto err = stream.Send(ProgressMessageOf(latest))) return {err, false};
      // Counted from this pass rather than from the missed tick, so a slow send delays later
      // messages instead of causing a burst.
      nextTick = now + interval;
      continue;
    }
    auto wait = std::min<Clock::duration>(nextTick - now, kPoll);
    // The cast cuts fractions: with 0.4 ms left it gives 0, and the added millisecond keeps the
    // loop from spinning until the tick.
    auto got = sub.Reports()->Receive(std::chrono::duration_cast<std::chrono::milliseconds>(wait) +
                                      std::chrono::milliseconds(1));
    if (got) {
      latest = *got;
      if (latest.Err) return {latest.Err, true};
      continue;
    }
    if (sub.Reports()->Closed() && sub.Reports()->Size() == 0) return finish(latest);
    if (sub.Done()->Raised()) {
      // What the queue still holds comes first, an error above all.
      while (auto r = sub.Reports()->TryReceive()) {
        latest = *r;
        if (latest.Err) return {latest.Err, true};
      }
      return finish(sub.Latest());
    }
  }
}

}  // namespace orvane::datactl::shared
