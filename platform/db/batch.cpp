/*
 * Runs a caller's function in passes whose size grows after a success and shrinks after a
 * conflict, and cuts times to whole milliseconds. The public RunInBatches makes a new back-off for
 * each series and hands it to the detail overload, which holds the loop. Size and conflict count
 * are local there, so nothing carries over between series.
 */
#include "platform/db/batch.h"

#include <chrono>

#include "platform/db/storage.h"

namespace orvane::db {

namespace {
constexpr int kConflictLimit = 500;
}  // namespace

BatchRunResult RunInBatches(const kxctx::Context& ctx, BatchSettings batch, const BatchRunFunc& run) {
  using std::chrono::milliseconds;
  auto backoff = kxbackoff::Factor(milliseconds(10), milliseconds(100), 1.3, 0.2);
  return detail::RunInBatches(ctx, batch, run, *backoff);
}

namespace detail {

BatchRunResult RunInBatches(const kxctx::Context& ctx, BatchSettings batch, const BatchRunFunc& run,
                            kxbackoff::BackoffStrategy& backoff) {
  // The order of these settlements is part of the contract: an InitialSize
  // outside [MinSize, MaxSize] moves the bound, not the start.
  if (batch.InitialSize <= 0) batch.InitialSize = 1000;
  if (batch.MinSize <= 0) batch.MinSize = 100;
  if (batch.MaxSize <= 0) batch.MaxSize = 1000;
  if (batch.Step <= 0) batch.Step = 100;
  if (batch.MaxSize < batch.InitialSize) batch.MaxSize = batch.InitialSize;
  // With InitialSize 50 and the rest unset, MinSize drops from 100 to 50 and MaxSize stays 1000.
  if (batch.MinSize > batch.InitialSize) batch.MinSize = batch.InitialSize;
  if (batch.MaxSize == batch.MinSize) batch.Step = 0;

  int size = batch.InitialSize;
  int conflicts = 0;
  int passes = 0;
  for (;;) {
    ++passes;
    // The pass is already counted here, so a context that ended earlier gives batch_count 1
    // without a call of run.
    if (ctx.Done()) return {passes, ctx.Err()};
    BatchPass pass = run(ctx, size);
    if (kxerr::Is(pass.err, ErrConflict)) {
      // 500 conflicts in a row are waited out; the 501st returns without a delay.
      if (++conflicts > kConflictLimit) {
        return {passes, kxerr::Wrap(pass.err, "conflicts safety limit reached")};
      }
      if (ctx.WaitFor(backoff.Delay())) return {passes, ctx.Err()};
      size = std::max(size - batch.Step, batch.MinSize);
      if (pass.done) return {passes, pass.err};
      continue;
    }
    if (pass.err) return {passes, pass.err};
    backoff.Reset();
    conflicts = 0;
    size = std::min(size + batch.Step, batch.MaxSize);
    if (pass.done) return {passes, {}};
  }
}

}  // namespace detail

Time::Point AdjustTimeMS(Time::Point t) { return std::chrono::floor<std::chrono::milliseconds>(t); }

Time AdjustTimeMS(const Time& t) {
  if (t.IsUnset()) return t;
  return Time(AdjustTimeMS(t.point()));
}

}  // namespace orvane::db
