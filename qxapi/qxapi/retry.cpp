/*
 * Runs an action inside a transaction and decides from its error whether to run it again.
 * TxWithRetry drives TxAction and repeats retryable failures; TryTx drives TryAction, opens
 * through OpenTransaction and counts commit conflicts apart from other failures. Both give each
 * attempt a new transaction and release its context before pausing for the next. The only state
 * shared between calls here is the replaceable wait behind detail::pause, guarded by a mutex.
 */
#include "qxapi/qxapi/retry.h"

#include <mutex>

#include "util/kxfmt/kxfmt.h"
#include "util/kxtime/kxtime.h"

namespace orvane::qxapi {

namespace detail {
namespace {
std::mutex pause_mu;
PauseFn pause_fn;  // guarded by pause_mu; empty: a real wait
}  // namespace

PauseFn setPauseForTest(PauseFn fn) {
  std::lock_guard lk(pause_mu);
  // After the swap fn holds the previous wait, so a test can put it back; an empty fn restores the
  // real one.
  std::swap(pause_fn, fn);
  return fn;
}

void pause(std::chrono::nanoseconds d) {
  PauseFn fn;
  {
    std::lock_guard lk(pause_mu);
    // Copied so that the lock is not held during the wait: other threads can pause meanwhile, and
    // the replacement may itself call setPauseForTest.
    fn = pause_fn;
  }
  if (fn) {
    fn(d);
  } else {
    kxtime::Sleep(d);
  }
}
}  // namespace detail

namespace {
// ctx, or a child that expires after timeout when it is positive.
std::pair<kxctx::Context, kxctx::CancelFunc> attemptContext(const kxctx::Context& ctx,
                                                            std::chrono::nanoseconds timeout) {
  if (timeout > std::chrono::nanoseconds::zero()) return kxctx::WithTimeout(ctx, timeout);
  // The empty release lets callers release every attempt without asking whether it had a timeout.
  return {ctx, [] {}};
}
}  // namespace

std::unique_ptr<kxbackoff::BackoffStrategy> ConflictBackoff() {
  return kxbackoff::Factor(std::chrono::milliseconds(20), std::chrono::seconds(1), 1.1, 0.3);
}

kx::Result<OpenedTx> OpenTransaction(const kxctx::Context& ctx, Qx& qx, const std::string& name,
                                     bool writable) {
  auto fail = [&](const kxerr::Error& cause) {
    return kx::Err(kxerr::Wrapf(kxerr::Wrapf(cause, "failed to open transaction"),
                                "cannot open tx {}", kxfmt::Quote(name)));
  };
  auto tx = qx.NewTx(ctx, {.name = name, .writable = writable});
  if (!tx) return fail(tx.error());
  // A core that refuses the open fails the wait; the transaction is then
  // of no use, and the caller must hear why.
  auto number = (*tx)->ID();
  if (!number) {
    (*tx)->Discard();
    return fail(number.error());
  }
  return OpenedTx{std::move(*tx), *number};
}

kx::Result<uint64_t> Qx::TxAction(const kxctx::Context& ctx, int attempt, const TxOptions& options,
                                  const TxActionFn& action) {
  auto wrap = [attempt](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "attempt '{}' failed", attempt);
  };
  auto opened = NewTx(ctx, options);
  if (!opened) return kx::Err(wrap(opened.error()));
  Tx& tx = **opened;
  kxerr::Error err = action(tx, attempt);
  if (!err) err = tx.Commit();
  // After Commit this returns at once; after a failed action it sends the discard and waits for
  // the stream to end.
  tx.Discard();
  if (err) return kx::Err(wrap(err));
  return tx.ID();
}

kxerr::Error Qx::TxWithRetry(const kxctx::Context& ctx, const std::string& name,
                             const TxActionFn& action, std::optional<ActionOpts> opts) {
  RetryOpts retry = default_retry_;
  std::chrono::nanoseconds timeout = default_timeout_;
  bool writable = true;
  bool sync = false;
  if (opts) {
    // Only an unset Timeout keeps the default: an explicit zero turns the per-attempt timeout off.
    if (opts->Timeout) timeout = *opts->Timeout;
    if (opts->Retry) retry = *opts->Retry;
    writable = !opts->ReadOnly;
    sync = opts->Sync;
  }
  kxerr::Error last;
  kxerr::Error outcome;
  bool exhausted = true;
  // Attempts count from 0 and the first is not a retry: a Limit of 2 allows attempts 0, 1 and 2.
  for (int attempt = 0; attempt <= retry.Limit; ++attempt) {
    auto [actx, release] = attemptContext(ctx, timeout);
    auto number = TxAction(actx, attempt, {.name = name, .writable = writable}, action);
    release();
    kxerr::Error err = number ? kxerr::Error() : number.error();
    // Runs under the caller's ctx, as actx has already been released.
    if (!err && sync) err = Sync(ctx, *number);
    // Success leaves the loop here too, with an empty outcome.
    if (!kxerr::Is(err, ErrRetryable)) {
      outcome = err;
      exhausted = false;
      break;
    }
    last = err;
    detail::pause(kxtime::Jitter(retry.Delay, retry.Jitter));
  }
  if (exhausted) outcome = kxerr::Join(ErrTooManyAttempts, kxerr::Wrapf(last, "last error"));
  return kxerr::Wrapf(outcome, "cannot run tx {} with max retries '{}'", kxfmt::Quote(name),
                      retry.Limit);
}

kxerr::Error TryAction(
    const kxctx::Context& ctx, const TryActionOpts& opts,
    const std::function<kxerr::Error(const kxctx::Context&, int attempt)>& action) {
  auto backoff = ConflictBackoff();
  const int conflictsLimit = opts.ConflictsLimit == 0 ? 100 : opts.ConflictsLimit;
  int attempt = 0;
  int conflicts = 0;
  kxerr::Error last;
  bool tooManyConflicts = false;
  for (;;) {
    ++attempt;
    if (conflicts >= conflictsLimit) {
      tooManyConflicts = true;
      break;
    }
    // Each conflict raises the bound by one, so it uses up no retry. With a Limit of 2 and one
    // conflict, attempt 4 still runs (4 > 2 + 1 + 1 is false) and attempt 5 does not.
    if (attempt > opts.Retry.Limit + conflicts + 1) break;
    kxerr::Error err = action(ctx, attempt);
    if (!err) return {};
    last = err;
    // Tested before ErrRetryable, so an error that is both counts as a conflict and takes the
    // growing delay.
    if (kxerr::Is(err, ErrCommitConflict)) {
      detail::pause(backoff->Delay());
      ++conflicts;
    } else if (kxerr::Is(err, ErrRetryable)) {
      detail::pause(kxtime::Jitter(opts.Retry.Delay, opts.Retry.Jitter));
    } else {
      return err;
    }
  }
  if (tooManyConflicts) return kxerr::Wrapf(last, "conflicts limit ({}) reached", conflicts);
  return kxerr::Wrapf(last, "max attempts limit ({}) reached", opts.Retry.Limit + 1);
}

kxerr::Error TryTx(
    const kxctx::Context& ctx, Qx& qx, const TryTxOpts& opts, const std::string& name,
    const std::function<kxerr::Error(Tx& tx, uint64_t txNumber, int attempt)>& action) {
  return TryAction(ctx, TryActionOpts{opts.Retry, 0},
                   [&](const kxctx::Context& c, int attempt) -> kxerr::Error {
                     auto [actx, release] = attemptContext(c, opts.AttemptTimeout);
                     auto opened = OpenTransaction(actx, qx, name, true);
                     if (!opened) {
                       release();
                       return opened.error();
                     }
                     auto& [tx, number] = *opened;
                     kxerr::Error err = action(*tx, number, attempt);
                     if (!err) err = tx->Commit();
                     // Must come before release: the transaction's stream runs under actx, and
                     // Discard waits for that stream to finish.
                     tx->Discard();
                     release();
                     return err;
                   });
}

}  // namespace orvane::qxapi
