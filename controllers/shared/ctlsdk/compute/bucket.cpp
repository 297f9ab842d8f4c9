/*
 * Keeps the counters behind compute grants. A limited bucket caps the amount asked for, books it
 * in its pool and then in its own counter; a release runs those steps backwards. Booking tests no
 * limit, so a caller that wants the limits kept asks CanAllocate first, and later gives Release
 * the amount Allocate returned rather than the one it asked for. Pools are chained through their
 * parents, and buckets over the same chain feel each other's bookings there.
 */
#include "controllers/shared/ctlsdk/compute/bucket.h"

#include <fmt/format.h>

#include <algorithm>

namespace orvane::ctlsdk::compute {

namespace {

// A grant that takes a counter out of the signed range means the books are
// broken; wrapping would hand out capacity that does not exist.
int64_t CheckedAdd(const kxlog::Logger& logger, int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) logger.Panic("variable overflow");
  return out;
}

class unlimitedBucket final : public ComputeBucket {
 public:
  int64_t Allocate(int64_t amount) override {
    // The unsigned type keeps the wrap well defined, and Usage converts back: booking 7 and
    // releasing 10 makes Usage report -3.
    usage_ += static_cast<uint64_t>(amount);
    return amount;
  }
  bool CanAllocate(int64_t) const override { return true; }
  bool IsAllocatable(int64_t) const override { return true; }
  void Release(int64_t amount) override { usage_ -= static_cast<uint64_t>(amount); }
  std::string String() const override { return fmt::format("{}/unlimited", usage_); }
  int64_t Usage() const override { return static_cast<int64_t>(usage_); }

 private:
  uint64_t usage_ = 0;  // wraps silently: nothing is limited by it
};

// What the two limited buckets share: booking through the pool, the
// release checks and the admission of zero and negative amounts.
class LimitedBucket : public ComputeBucket {
 public:
  int64_t Allocate(int64_t amount) final {
    const int64_t a = adjusted(amount);
    // The pool goes first, so a panic on its sum leaves this bucket's counter untouched.
    if (pool_) pool_->Get(a);
    usage_ = CheckedAdd(logger_, usage_, a);
    return a;
  }
  bool CanAllocate(int64_t amount) const final {
    // Zero passes before the limits are looked at, so a request for no RAM is not held up by a RAM
    // bucket that is already full.
    if (amount == 0) return true;
    if (amount < 0) return false;
    // Tests the same capped amount that Allocate would book; the raw one could be refused although
    // its grant fits.
    const int64_t a = adjusted(amount);
    return (!pool_ || pool_->CanGet(a)) && fits(a);
  }
  void Release(int64_t amount) final {
    // A negative amount would pass the first comparison and raise the usage, hence the second.
    // Both run before anything is subtracted, so a refused release changes neither bucket nor
    // pool.
    if (usage_ < amount || amount < 0) {
      logger_.Panic(fmt::format("{}: usage={}, freed={}", release_error_, usage_, amount));
    }
    usage_ -= amount;
    if (pool_) pool_->Return(amount);
  }
  int64_t Usage() const final { return usage_; }

 protected:
  LimitedBucket(std::shared_ptr<computePool> pool, kxlog::Logger logger, const char* release_error)
      : pool_(std::move(pool)), logger_(std::move(logger)), release_error_(release_error) {}
  // The amount one grant of n takes.
  virtual int64_t adjusted(int64_t n) const = 0;
  // Whether the bucket itself admits a grant of a (already adjusted).
  virtual bool fits(int64_t a) const = 0;

  const std::shared_ptr<computePool> pool_;
  const kxlog::Logger logger_;
  int64_t usage_ = 0;

 private:
  // Held as a bare pointer, so the text must outlive the bucket; the subclasses pass string
  // literals.
  const char* const release_error_;
};

// Concurrency only sizes the total and does not count grants. With 4 cores and concurrency 3 the
// limit is 12: three requests for 8 take 4 each and fill it, but so would six requests for 2.
class limitedCPUbucket final : public LimitedBucket {
 public:
  limitedCPUbucket(int64_t cores, int64_t concurrency, std::shared_ptr<computePool> pool,
                   kxlog::Logger logger)
      : LimitedBucket(std::move(pool), std::move(logger), "CPU release error"),
        cores_(cores),
        concurrency_(concurrency) {
    if (__builtin_mul_overflow(concurrency_, cores_, &limit_)) logger_.Panic("variable overflow");
  }

  // Oversized requests are cut to cores_ rather than refused; neither usage nor pool is consulted.
  bool IsAllocatable(int64_t) const override { return true; }
  std::string String() const override { return fmt::format("{}/{}", available(), limit_); }

 private:
  int64_t adjusted(int64_t n) const override { return std::min(cores_, n); }
  bool fits(int64_t a) const override { return available() >= a; }
  int64_t available() const { return limit_ - usage_; }

  const int64_t cores_;
  const int64_t concurrency_;
  int64_t limit_ = 0;
};

// A request is cut to the hard limit, not to what is left. With soft 10, hard 12 and usage 9, a
// request for 3 passes, while one for 5 is refused whole and has to wait.
class limitedRAMbucket final : public LimitedBucket {
 public:
  limitedRAMbucket(int64_t soft, int64_t hard, std::shared_ptr<computePool> pool,
                   kxlog::Logger logger)
      : LimitedBucket(std::move(pool), std::move(logger), "RAM free error"),
        soft_limit_(soft),
        hard_limit_(hard) {
    if (hard_limit_ < soft_limit_)
      logger_.Panic("limits configuration error: hardLimit must be >= softLimit");
    // A request capped at the hard limit could otherwise never fit the pool and would wait
    // forever. Only the pool's own size is compared, not its ancestors'.
    if (pool_ && pool_->Limit() < hard_limit_) {
      logger_.Panic("limits configuration error: resource pool is smaller, than bucket's hard limit");
    }
  }

  // The hard limit is never below the smaller of itself and any amount.
  bool IsAllocatable(int64_t) const override { return true; }
  // The first number turns negative once a grant has carried the usage past the soft limit.
  std::string String() const override { return fmt::format("{}/{}", freeSize(), soft_limit_); }

 private:
  int64_t adjusted(int64_t n) const override { return std::min(hard_limit_, n); }
  // Admitted only while the usage is below the soft limit; capped by the hard one.
  bool fits(int64_t a) const override { return freeSize() > 0 && available() >= a; }
  int64_t freeSize() const { return soft_limit_ - usage_; }
  int64_t available() const { return hard_limit_ - usage_; }

  const int64_t soft_limit_;
  const int64_t hard_limit_;
};

}  // namespace

computePool::computePool(int64_t size, std::shared_ptr<computePool> parent, kxlog::Logger logger)
    : limit_(size), parent_(std::move(parent)), logger_(std::move(logger)) {
  if (size <= 0) {
    logger_.Panic(fmt::format("resource pool usage error: pool size cannot be zero or negative, was {}", size));
  }
}

int64_t computePool::Available() const {
  int64_t free = limit_ - usage_;
  // Bookings made directly in an ancestor do not show in this pool's usage_, so the whole chain is
  // walked. The result can be negative, because Get tests no limit.
  for (const computePool* p = parent_.get(); p; p = p->parent_.get()) free = std::min(free, p->limit_ - p->usage_);
  return free;
}

bool computePool::CanGet(int64_t amount) const {
  if (amount == 0) return true;
  if (amount < 0) return false;
  return Available() >= amount;
}

void computePool::Get(int64_t amount) {
  if (parent_) parent_->Get(amount);
  usage_ = CheckedAdd(logger_, usage_, amount);
}

void computePool::Return(int64_t amount) {
  // Get also booked in the ancestors, so a return that passes here passes there too, provided each
  // amount goes back through the pool it was booked in.
  if (usage_ < amount) logger_.Panic(fmt::format("RAM pool error: usage={}, to_return={}", usage_, amount));
  usage_ -= amount;
  if (parent_) parent_->Return(amount);
}

std::shared_ptr<computePool> newComputePool(int64_t size, std::shared_ptr<computePool> parent, kxlog::Logger logger) {
  return std::make_shared<computePool>(size, std::move(parent), std::move(logger));
}

// Takes no pool, so its grants do not reduce what the limited buckets find free.
std::unique_ptr<ComputeBucket> newUnlimitedBucket() { return std::make_unique<unlimitedBucket>(); }

std::unique_ptr<ComputeBucket> newCPUbucket(int64_t cores, int64_t concurrency, std::shared_ptr<computePool> pool,
                                            kxlog::Logger logger) {
  return std::make_unique<limitedCPUbucket>(cores, concurrency, std::move(pool), std::move(logger));
}

std::unique_ptr<ComputeBucket> newRAMbucket(int64_t soft, int64_t hard, std::shared_ptr<computePool> pool,
                                            kxlog::Logger logger) {
  return std::make_unique<limitedRAMbucket>(soft, hard, std::move(pool), std::move(logger));
}

}  // namespace orvane::ctlsdk::compute
