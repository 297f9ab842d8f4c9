// Test support: a test's write to a running core made as a real client makes
// it. The core's event processor and in-server controllers write beside the
// test, so a commit may lose to one of them; the client then runs its whole
// transaction again. Test binaries only.
//
// Thread safety: runs on the caller's thread; the pauses block it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "platform/interfaces/iplatform/iplatform.h"
#include "platform/interfaces/itx/itx.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::interfaces::iplatform::testing {

inline constexpr int kCommitAttempts = 100;

// Opens a writable transaction named name, runs body in it and commits; all
// again from the opening while the commit fails with itx::ErrConflict, at
// most kCommitAttempts times, a short random pause between attempts. body
// must set what it hands out afresh on each run. Returns the error of the
// last open or commit (empty once committed); with txID, the number of the
// transaction that committed. A fatal test failure in body discards the
// transaction and returns an error.
inline kxerr::Error CommitRetrying(Platform& core, const std::string& name,
                                   const std::function<void(itx::Tx&)>& body,
                                   uint64_t* txID = nullptr) {
  thread_local std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<int> pause(1, 20);
  kxerr::Error err;
  for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
    auto tx = core.NewTx(kxctx::Context::Background(), {.name = name, .writable = true});
    if (!tx) return tx.error();
    body(**tx);
    if (::testing::Test::HasFatalFailure()) {
      (*tx)->Discard();
      return kxerr::New("the transaction's body failed");
    }
    err = (*tx)->Commit();
    if (txID) *txID = (*tx)->ID();
    (*tx)->Discard();
    if (!err || !kxerr::Is(err, itx::ErrConflict)) return err;
    // A conflict's jittered back-off before the next attempt, not a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
  }
  return err;
}

}  // namespace orvane::interfaces::iplatform::testing
