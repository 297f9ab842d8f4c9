#include "platform/core/apiserver/staging.h"

#include "util/kxos/memory.h"

namespace orvane::core::apiserver {

bool StagedBytes::tryAdd(uint64_t n) {
  uint64_t cur = held_.load(std::memory_order_relaxed);
  do {
    if (limits_.all != 0 && (cur + n > limits_.all || cur + n < cur)) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

TxStaging::~TxStaging() {
  if (!server_ || held_ == 0) return;
  server_->release(held_);
  // The account goes after what it counted (the engine's transaction, or the
  // events of its commit): what a large one held is free by now.
  if (held_ >= kHeldAfterCommitBytes) kxos::ReturnFreeMemory();
}

kxerr::Error TxStaging::Charge(uint64_t n) {
  if (!server_) return {};
  const StagingLimits& limits = server_->Limits();
  if (limits.per_tx != 0 && (held_ + n > limits.per_tx || held_ + n < held_)) {
    return kxerr::Mixin(
        kxerr::Newf("the transaction would stage {} bytes, above the limit of {} bytes for one "
                    "transaction (setting core.txStagedLimit)",
                    held_ + n, limits.per_tx),
        ErrStagedLimit);
  }
  if (!server_->tryAdd(n)) {
    return kxerr::Mixin(
        kxerr::Newf("the open transactions would stage more than {} bytes, the limit for all of "
                    "them together (setting core.openTxStagedLimit)",
                    limits.all),
        ErrStagedLimit);
  }
  held_ += n;
  return {};
}

}  // namespace orvane::core::apiserver
