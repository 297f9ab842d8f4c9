// The budgets the compute planner charges every grant to: a bucket per
// (queue, user) for CPU cores and one for RAM bytes, and the pools that all
// queues of one planner share. Amounts are signed 64-bit: cores or bytes.
//
// Thread safety: none; these objects live under the planner's single-caller
// rule. Inconsistent use (releasing more than is in use, a sum leaving the
// signed 64-bit range, a limit configuration that cannot hold) is fatal: it
// is logged at panic level and raises a kxerr::Fault.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/kxlog/kxlog.h"

namespace orvane::ctlsdk::compute {

class ComputeBucket {
 public:
  virtual ~ComputeBucket() = default;
  // Books the amount without testing that it fits; returns the amount
  // granted, which a limited bucket caps at its per-grant maximum.
  virtual int64_t Allocate(int64_t amount) = 0;
  // Whether a grant of amount may be booked now (in the bucket and its pool).
  virtual bool CanAllocate(int64_t amount) const = 0;
  virtual bool IsAllocatable(int64_t amount) const = 0;
  // Gives back an amount granted before.
  virtual void Release(int64_t amount) = 0;
  virtual std::string String() const = 0;
  virtual int64_t Usage() const = 0;
};

// A pool shared by several buckets; booking in a pool books in all its
// ancestors too. A bucket without a pool treats it as unlimited.
class computePool {
 public:
  // REQUIRES: size > 0 (fatal otherwise).
  computePool(int64_t size, std::shared_ptr<computePool> parent, kxlog::Logger logger = kxlog::Nop());
  computePool(const computePool&) = delete;
  computePool& operator=(const computePool&) = delete;

  int64_t Limit() const { return limit_; }
  int64_t Usage() const { return usage_; }
  // The smallest free amount over this pool and its ancestors.
  int64_t Available() const;
  // True for 0, false for a negative amount, else whether Available() holds it.
  bool CanGet(int64_t amount) const;
  // Books amount in the ancestors first, then here; no limit is tested.
  void Get(int64_t amount);
  // Gives amount back here, then up the chain. Fatal when more than is booked.
  void Return(int64_t amount);

 private:
  const int64_t limit_;
  int64_t usage_ = 0;
  const std::shared_ptr<computePool> parent_;
  const kxlog::Logger logger_;
};

std::shared_ptr<computePool> newComputePool(int64_t size, std::shared_ptr<computePool> parent,
                                            kxlog::Logger logger = kxlog::Nop());

// Never refuses; counts what is booked.
std::unique_ptr<ComputeBucket> newUnlimitedBucket();
// concurrency grants of at most cores cores each; pool may be null.
std::unique_ptr<ComputeBucket> newCPUbucket(int64_t cores, int64_t concurrency, std::shared_ptr<computePool> pool,
                                            kxlog::Logger logger = kxlog::Nop());
// New grants are admitted while the usage is below soft; each grant and the
// usage are capped by hard. Fatal when hard < soft or the pool is smaller
// than hard; pool may be null.
std::unique_ptr<ComputeBucket> newRAMbucket(int64_t soft, int64_t hard, std::shared_ptr<computePool> pool,
                                            kxlog::Logger logger = kxlog::Nop());

}  // namespace orvane::ctlsdk::compute
