// Runners of short transactional work: OpenTransaction opens a transaction
// and waits for its server number; TryAction and TryTx back off on commit
// conflicts without spending attempts on them (Qx::TxWithRetry and
// Qx::TxAction are the handle's own runners).
//
// Thread safety: each call runs on the caller's thread, one attempt at a
// time; ConflictBackoff returns a new strategy on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxbackoff/kxbackoff.h"
#include "util/kxctx/kxctx.h"

namespace orvane::qxapi {

struct TryActionOpts {
  RetryOpts Retry;
  int ConflictsLimit = 0;  // 0 means 100
};

struct TryTxOpts {
  RetryOpts Retry;
  std::chrono::nanoseconds AttemptTimeout{0};  // <= 0: no per-attempt timeout
};

// 20 ms growing by 1.1 up to 1 s, each delay spread by 0.3.
std::unique_ptr<kxbackoff::BackoffStrategy> ConflictBackoff();

// A transaction just opened and its server number.
struct OpenedTx {
  std::unique_ptr<Tx> tx;
  uint64_t number = 0;
};

// Opens a transaction and waits for its server number. Errors: "cannot open
// tx %q: failed to open transaction: <cause>"; no transaction then.
kx::Result<OpenedTx> OpenTransaction(const kxctx::Context& ctx, Qx& qx, const std::string& name,
                                     bool writable);

// Runs action until it succeeds, fails with an error that is neither a
// commit conflict nor retryable (returned unchanged), or a limit is met:
// "conflicts limit (%d) reached: <last>", "max attempts limit (%d) reached:
// <last>". Attempts are numbered from 1.
[[nodiscard]] kxerr::Error TryAction(const kxctx::Context& ctx, const TryActionOpts& opts,
                                     const std::function<kxerr::Error(const kxctx::Context&, int attempt)>& action);

// TryAction over writable transactions named name, each committed.
[[nodiscard]] kxerr::Error TryTx(const kxctx::Context& ctx, Qx& qx, const TryTxOpts& opts, const std::string& name,
                                 const std::function<kxerr::Error(Tx& tx, uint64_t txNumber, int attempt)>& action);

namespace detail {
// Every pause between attempts goes through this wait; tests replace it to
// count pauses without taking them. Returns the previous wait.
using PauseFn = std::function<void(std::chrono::nanoseconds)>;
PauseFn setPauseForTest(PauseFn fn);
void pause(std::chrono::nanoseconds d);
}  // namespace detail

}  // namespace orvane::qxapi
