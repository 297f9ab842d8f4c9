/*
 * Drives TransactionTree through addTx and delRoot alone and checks the returned numbers, the
 * counts, the cluster sizes observed on merges and the captured log records. Each test builds its
 * own Fixture, so no tree or log carries over.
 */
#include "platform/modules/sysevent/tx_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "util/kxlog/capture.h"

namespace orvane::modules::sysevent {
namespace {

// Keeps every observed value in order, so a test can tell both how often clusters merged and how
// large they became.
class RecordingHistogram final : public kxmonitoring::Histogram {
 public:
  void Observe(double v) override {
    std::lock_guard l(mu_);
    values_.push_back(v);
  }
  std::vector<double> Values() const {
    std::lock_guard l(mu_);
    return values_;
  }

 private:
  // Mutable because the const Values locks it too.
  mutable std::mutex mu_;
  std::vector<double> values_;
};

struct Fixture {
  Fixture() {
    auto [l, c] = kxlog::NewCaptureLogger();
    logger = l;
    capture = c;
    // The default initializer of cluster_size has run before this constructor body, so the tree
    // receives a live histogram.
    tree = std::make_unique<TransactionTree>(logger, Metrics{.ClusterSize = cluster_size});
  }
  kxlog::Logger logger;
  std::shared_ptr<kxlog::Capture> capture;
  std::shared_ptr<RecordingHistogram> cluster_size = std::make_shared<RecordingHistogram>();
  std::unique_ptr<TransactionTree> tree;
};

using Ids = std::vector<uint64_t>;

TEST(TransactionTreeTest, LoneRootIsItsOwnCluster) {
  Fixture f;
  f.tree->addTx(7, {});
  EXPECT_EQ(f.tree->delRoot(7), Ids{7});
  EXPECT_EQ(f.tree->TransactionCount(), 0u);
  EXPECT_EQ(f.tree->PendingDeletions(), 0u);
  EXPECT_TRUE(f.cluster_size->Values().empty());
}

TEST(TransactionTreeTest, ChildOfTwoRootsMergesTheirTreesAndDeletesThemTogether) {
  Fixture f;
  f.tree->addTx(1, {});
  f.tree->addTx(2, {});
  f.tree->addTx(3, {1, 2});
  f.tree->addTx(4, {3});
  // One observation, of two roots. Adding 4 under the single parent 3 merges nothing and observes
  // nothing.
  EXPECT_EQ(f.cluster_size->Values(), std::vector<double>{2});

  EXPECT_TRUE(f.tree->delRoot(1).empty());
  EXPECT_EQ(f.tree->PendingDeletions(), 1u);

  auto got = f.tree->delRoot(2);
  // The walks yield 1, 3, 4 for the first root and 2, 3 for the second; sorting leaves the test
  // independent of that order.
  std::sort(got.begin(), got.end());
  // 3 hangs under both roots, so both walks reach it.
  EXPECT_EQ(got, (Ids{1, 2, 3, 3, 4}));
  EXPECT_EQ(f.tree->PendingDeletions(), 0u);
  EXPECT_EQ(f.tree->TransactionCount(), 0u);
}

TEST(TransactionTreeTest, ChildArrivingBeforeItsParentWaitsAndHoldsBackThePresentParentsRoot) {
  Fixture f;
  f.tree->addTx(1, {});
  // 3 handled events of 1 and of 2, and its commit overtook 2's.
  f.tree->addTx(3, {1, 2});
  // Only 1 is counted, as a waiter is not in the index until it joins.
  EXPECT_EQ(f.tree->TransactionCount(), 1u);
  EXPECT_TRUE(f.tree->delRoot(1).empty()) << "root 1 must wait for its waiting child";

  // The arrival of 2 releases 3, which merges both roots. Root 1 keeps its deleted mark through
  // the merge, so deleting 2 is enough to free all.
  f.tree->addTx(2, {});
  EXPECT_EQ(f.tree->TransactionCount(), 3u);
  auto got = f.tree->delRoot(2);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Ids{1, 2, 3, 3}));
}

// Registering 4 releases 5, and registering 5 releases 6 within the same addTx call.
TEST(TransactionTreeTest, WaitingChainJoinsWhenItsFirstAncestorArrives) {
  Fixture f;
  f.tree->addTx(6, {5});
  f.tree->addTx(5, {4});
  EXPECT_EQ(f.tree->TransactionCount(), 0u);
  f.tree->addTx(4, {});
  EXPECT_EQ(f.tree->TransactionCount(), 3u);
  EXPECT_EQ(f.tree->delRoot(4), (Ids{4, 5, 6}));
}

TEST(TransactionTreeTest, TransactionReachedThroughTwoParentsIsListedOncePerPath) {
  Fixture f;
  f.tree->addTx(1, {});
  f.tree->addTx(2, {1});
  f.tree->addTx(3, {1});
  f.tree->addTx(4, {2, 3});
  EXPECT_TRUE(f.cluster_size->Values().empty()) << "one root: nothing merged";
  // The walk goes depth first in order of attachment: 2 with its child 4, then 3, whose child 4
  // has already been erased and causes the one warning.
  EXPECT_EQ(f.tree->delRoot(1), (Ids{1, 2, 4, 3, 4}));
  const auto warns = f.capture->WithMessage("not found tree transaction inside transactions index");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].Text("txID"), "0x4");
  EXPECT_EQ(warns[0].Text("rootID"), "0x1");
  EXPECT_EQ(warns[0].Text("depth"), "2");
}

// Each case gets a fresh tree, because a panic can leave one half changed. The panic must be the
// last record and surface as kxerr::Fault. Number zero passes the tree registration and is stopped
// in registerTx, where the transaction number is checked before the root number.
TEST(TransactionTreeTest, BrokenInvariantsStopTheProcess) {
  struct Case {
    const char* name;
    std::function<void(TransactionTree&)> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"same transaction twice", [](TransactionTree& t) { t.addTx(1, {}); t.addTx(2, {1}); t.addTx(2, {1}); },
       "attempt to add the same transaction twice"},
      {"same root twice", [](TransactionTree& t) { t.addTx(1, {}); t.addTx(1, {}); },
       "malformed tx tree: attempt to register the same tree root twice"},
      {"delete non-root", [](TransactionTree& t) { t.addTx(1, {}); t.addTx(2, {1}); t.delRoot(2); },
       "attempt to delete non-root transaction"},
      {"delete unknown", [](TransactionTree& t) { t.delRoot(9); },
       "malformed tx tree: attempt to delete non-existing root"},
      {"zero number", [](TransactionTree& t) { t.addTx(0, {}); },
       "malformed tx tree: attemot to add transaction with zero ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_THROW(c.run(*f.tree), kxerr::Fault);
    const auto recs = f.capture->Records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().level, kxlog::Level::kPanic);
    EXPECT_EQ(recs.back().message, c.message);
  }
}

}  // namespace
}  // namespace orvane::modules::sysevent
