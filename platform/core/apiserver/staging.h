// What the open transactions of an API server hold of their clients' bytes.
// Each stream's transaction keeps a TxStaging account of the requests it has
// staged; the accounts of all streams draw on one StagedBytes of the server,
// so that neither one transaction nor all of them together can make the
// server hold more than its limits.
//
// A transaction that staged much keeps its account past its commit, until
// the core has carried out the events of that commit, since that work holds
// memory in proportion to what was staged. When a large account goes, the
// server's freed memory goes back to the system.
//
// Thread safety: StagedBytes is safe for concurrent use; a TxStaging belongs
// to one stream's worker, or to whoever it was moved to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "util/kxerr/kxerr.h"

namespace orvane::core::apiserver {

// A request refused because staging it would cross a limit; the texts name
// the limit and its setting.
inline const kxerr::Error ErrStagedLimit = kxerr::New("staged data limit");

struct StagingLimits {
  // Bytes one transaction may stage; 0: no limit.
  uint64_t per_tx = 0;
  // Bytes all open transactions may stage together; 0: no limit.
  uint64_t all = 0;
};

class StagedBytes {
 public:
  explicit StagedBytes(StagingLimits limits) : limits_(limits) {}
  StagedBytes(const StagedBytes&) = delete;
  StagedBytes& operator=(const StagedBytes&) = delete;

  const StagingLimits& Limits() const { return limits_; }
  // The bytes that open transactions hold now.
  uint64_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class TxStaging;
  // Adds n unless the total would go above the limit for all; true when
  // added.
  bool tryAdd(uint64_t n);
  void release(uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  const StagingLimits limits_;
  std::atomic<uint64_t> held_{0};
};

class TxStaging {
 public:
  // Without a server's account nothing is limited or counted.
  TxStaging() = default;
  // REQUIRES: nothing charged yet.
  void Attach(std::shared_ptr<StagedBytes> server) { server_ = std::move(server); }
  TxStaging(const TxStaging&) = delete;
  TxStaging& operator=(const TxStaging&) = delete;
  // The account moves with what it holds; other is left empty.
  TxStaging(TxStaging&& other) noexcept
      : server_(std::move(other.server_)), held_(std::exchange(other.held_, 0)) {}
  TxStaging& operator=(TxStaging&&) = delete;
  // What the transaction held goes back to the server; after an account of
  // kHeldAfterCommitBytes or more, the freed memory to the system too.
  ~TxStaging();

  // Counts n more bytes staged by the transaction. Fails with a text that
  // matches ErrStagedLimit, and counts nothing, when the transaction or all
  // open transactions together would go above their limit.
  [[nodiscard]] kxerr::Error Charge(uint64_t n);
  uint64_t Held() const { return held_; }

 private:
  std::shared_ptr<StagedBytes> server_;
  uint64_t held_ = 0;
};

// A committed transaction whose account holds at least this much keeps it
// until the events of its commit are done (see above); below it, what the
// event work holds is small beside the server's slack, and a commit pays no
// sync for it. An account of this much or more gives the allocator's free
// pages back to the system when it goes: the many small blocks of a large
// transaction and of its events otherwise keep the server at its peak.
inline constexpr uint64_t kHeldAfterCommitBytes = uint64_t{16} << 20;

}  // namespace orvane::core::apiserver
