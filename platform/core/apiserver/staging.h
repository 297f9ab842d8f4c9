// What the open transactions of an API server hold of their clients' bytes.
// Each stream's transaction keeps a TxStaging account of the requests it has
// staged; the accounts of all streams draw on one StagedBytes of the server,
// so that neither one transaction nor all of them together can make the
// server hold more than its limits.
//
// Thread safety: StagedBytes is safe for concurrent use; a TxStaging belongs
// to one stream's worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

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
  // What the transaction held goes back to the server.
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

}  // namespace orvane::core::apiserver
