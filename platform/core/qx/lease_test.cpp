/*
 * Tests the leases of a core object on a real RocksDB store in a temporary directory. The fixture
 * builds a fresh core for each test and hands it a clock that moves only when the test advances
 * it, so deadlines can be compared as exact texts. The tests take, renew and release leases
 * through the public methods and check both the kind of an error and its wording. They cover
 * expiry, missing leases and resources, duplicates and concurrent clients.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/core/qx/qx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"

namespace orvane::core::qx {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
class TestClock final : public transaction::Clock {
 public:
  // Time stands still between calls of Advance. The lock is needed because the core reads the
  // clock from whichever thread makes a request, as in the test with eight clients.
  explicit TestClock(std::chrono::system_clock::time_point start) : now_(start) {}
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard l(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;  // guarded by mu_
};

// 4 July 2031, 07:05:00 UTC: 09:05:00 in the zone the tests set.
const std::chrono::system_clock::time_point kStart =
    std::chrono::sys_days(std::chrono::year(2031) / std::chrono::July / 4) + 7h + 5min;

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone two hours east of UTC that needs no time-zone database.
    setenv("TZ", "ORV-2", 1);
    tzset();
    auto d = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    // The core shares the fixture's clock object, so a later Advance moves the core's time as
    // well.
    auto q = NewQx(kxctx::Context::Background(), *db_, {.clock = clock_});
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    q_ = std::move(*q);
  }
  void TearDown() override {
    // The core goes before the database it refers to. Both are checked for null because TearDown
    // also runs after a SetUp that failed halfway.
    if (q_) q_->Close();
    q_.reset();
    if (db_) db_->Close();
    unsetenv("TZ");
    tzset();
  }

  // Commits the new root before returning, so that the transactions of the lease calls can see it.
  model::ResourceID NewRoot() {
    auto tx = q_->NewTx(kxctx::Context::Background(), {.name = "setup", .writable = true});
    EXPECT_TRUE(tx.has_value());
    auto id = (*tx)->CreateRoot(model::ResourceType("test/leased", "1"));
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    kxerr::Error err = (*tx)->Commit();
    EXPECT_FALSE(err) << err.Text();
    return *id;
  }
  kx::Result<model::LeaseID> Lease(model::ResourceID id, std::chrono::nanoseconds timeout, std::string_view name) {
    return q_->LeaseResource(ctx_, id, timeout, name);
  }

  const kxctx::Context ctx_ = kxctx::Context::Background();
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kStart);
  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  std::unique_ptr<Qx> q_;
};

TEST_F(LeaseTest, ALeaseHoldsUntilItsDeadlineAndOnlyItsHolderExtendsOrDropsIt) {
  const model::ResourceID r = NewRoot();
  const std::string q = "\"" + r.String() + "\"";
  // The deadline equals the start time, 07:05:00 UTC, and the clock has not moved, so the lease
  // still counts as active for the next request.
  auto a = Lease(r, 0s, "runner");
  ASSERT_TRUE(a.has_value()) << a.error().Text();

  auto again = Lease(r, 1s, "runner");
  ASSERT_FALSE(again.has_value()) << "the holder's name is not compared";
  EXPECT_TRUE(kxerr::Is(again.error(), ErrResourceAlreadyLeased));
  EXPECT_EQ(again.error().Text(),
            "failed to lease resource " + q + ": resource is already leased til 2031-07-04 09:05:00: runner");

  clock_->Advance(1ms);  // a zero timeout is active only at its deadline
  // Taken at 07:05:00.001, so it ends at 07:05:10.001; the message below drops the fraction and
  // shows 09:05:10 local time.
  auto b = Lease(r, 10s, "other");
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_NE(a->Hash(), b->Hash());

  kxerr::Error stale = q_->UpdateLease(ctx_, r, *a, 1h, "runner");
  EXPECT_TRUE(kxerr::Is(stale, ErrResourceLeasedByAnother));
  EXPECT_EQ(stale.Text(), "failed to update resource " + q +
                              " lease: resource is leased by another leaser til 2031-07-04 09:05:10: other");
  EXPECT_FALSE(q_->ReleaseLease(ctx_, r, *a)) << "a foreign identifier releases nothing, successfully";
  EXPECT_TRUE(kxerr::Is(Lease(r, 1s, "third").error(), ErrResourceAlreadyLeased)) << "the lease stays";

  // The test clock drives the renewal too: five minutes from its now.
  clock_->Advance(1min);
  // The clock is at 07:06:00.001, past the deadline of b, so this also renews an expired lease:
  // five minutes more give 09:11:00 local time, under the new name.
  ASSERT_FALSE(q_->UpdateLease(ctx_, r, *b, 5min, "renamed"));
  EXPECT_EQ(Lease(r, 1s, "third").error().Text(),
            "failed to lease resource " + q + ": resource is already leased til 2031-07-04 09:11:00: renamed");

  ASSERT_FALSE(q_->ReleaseLease(ctx_, r, *b));
  EXPECT_TRUE(Lease(r, 1s, "third").has_value()) << "released";
}

TEST_F(LeaseTest, TheHolderExtendsAnExpiredLeaseThatNobodyTookSince) {
  const model::ResourceID r = NewRoot();
  auto a = Lease(r, 1s, "runner");
  ASSERT_TRUE(a.has_value());
  clock_->Advance(1h);
  // Counted from the present, the new deadline is 08:05:01 UTC. Counted from the old one it would
  // be 07:05:02, long past, and the request below would succeed.
  EXPECT_FALSE(q_->UpdateLease(ctx_, r, *a, 1s, "runner"));
  EXPECT_TRUE(kxerr::Is(Lease(r, 1s, "x").error(), ErrResourceAlreadyLeased));
}

TEST_F(LeaseTest, MissingLeasesAndResources) {
  const model::ResourceID r = NewRoot();
  // The database is new and holds a single test root, so an identifier 1000 higher belongs to no
  // resource.
  const model::ResourceID missing(r.Uint64() + 1000);
  const model::LeaseID any(model::LeaseID::Array{1, 2, 3});
  // The resource appears twice in the text: once from the outer wrap, once from the inner error
  // that found no lease.
  EXPECT_EQ(q_->UpdateLease(ctx_, r, any, 1s, "x").Text(),
            "failed to update resource \"" + r.String() + "\" lease: resource \"" + r.String() +
                "\" has no active lease");
  EXPECT_FALSE(q_->ReleaseLease(ctx_, r, any)) << "no lease";
  EXPECT_FALSE(q_->ReleaseLease(ctx_, missing, any)) << "no resource";
  auto l = Lease(missing, 1s, "x");
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(kxerr::Is(l.error(), interfaces::itx::ErrResourceNotExists)) << l.error().Text();
}

TEST_F(LeaseTest, ADuplicateSharesItsOriginalsLease) {
  const model::ResourceType calc("test/calc", "1");
  const interfaces::itx::CreateStructResourceOptions data{db::Bytes{'x'}};
  model::ResourceID original, duplicate;
  // Two passes with the same type and the same data, each in a transaction of its own, so that the
  // second resource can be recognised as a duplicate of the first.
  for (model::ResourceID* id : {&original, &duplicate}) {
    auto tx = q_->NewTx(kxctx::Context::Background(), {.name = "setup", .writable = true});
    ASSERT_TRUE(tx.has_value());
    auto made = (*tx)->CreateStructResource(calc, data);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    *id = *made;
    // Locking the inputs declares them complete; the test relies on this for the two computations
    // to be matched.
    ASSERT_FALSE((*tx)->LockInputs(*id));
    // A root holds the second one, so that it outlives its commit.
    auto root = (*tx)->CreateRoot(model::ResourceType("test/holder", "1"));
    ASSERT_TRUE(root.has_value());
    ASSERT_FALSE((*tx)->CreateField(root->Field("held"), model::FieldTypeDynamic));
    ASSERT_FALSE((*tx)->AssignFieldResourceRef(root->Field("held"), *id));
    kxerr::Error err = (*tx)->Commit();
    ASSERT_FALSE(err) << err.Text();
    // The original's events settle it before the second computation comes.
    err = q_->Sync(kxctx::Context::Background(), (*tx)->ID());
    ASSERT_FALSE(err) << err.Text();
  }
  auto check = q_->NewTx(kxctx::Context::Background(), {.name = "check"});
  ASSERT_TRUE(check.has_value());
  auto info = (*check)->GetResourceInfo(duplicate, {});
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  // Checks the precondition: were the two resources independent, the lease part below would test
  // nothing about sharing.
  ASSERT_EQ(info->OriginalResourceID(), original) << "the second computation is a duplicate";
  (*check)->Discard();

  // Leased through the duplicate, then refused through the original. One hour from 07:05 UTC is
  // 10:05 local time, and the name "dup" proves that it is the same record.
  ASSERT_TRUE(Lease(duplicate, 1h, "dup").has_value());
  auto l = Lease(original, 1h, "orig");
  ASSERT_FALSE(l.has_value());
  EXPECT_NE(l.error().Text().find("resource is already leased til 2031-07-04 10:05:00: dup"), std::string::npos)
      << l.error().Text();
}

TEST_F(LeaseTest, OfEightContendingClientsExactlyOneHoldsTheLease) {
  const model::ResourceID r = NewRoot();
  std::atomic<int> held{0}, refused{0}, other{0};
  {
    // The inner scope joins all eight threads before the counters are compared.
    std::vector<std::jthread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&, i] {
        auto l = Lease(r, 1h, "client" + std::to_string(i));
        if (l) {
          ++held;
        } else if (kxerr::Is(l.error(), ErrResourceAlreadyLeased)) {
          ++refused;
        } else {
          // Catches any other failure, such as a storage conflict that reached the client instead
          // of being retried.
          ++other;
        }
      });
    }
  }
  EXPECT_EQ(held.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(other.load(), 0);
}

}  // namespace
}  // namespace orvane::core::qx
