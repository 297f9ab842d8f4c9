// A transaction's settlement: commits that the discard probability turns
// into discards, and states that never go back.
#include "cmd/qx-api-mock/qxapimock/qxapimock.h"

#include <gtest/gtest.h>

namespace orvane::qxapimock {
namespace {

TEST(Transaction, SettlesOnceByItsDiscardProbability) {
  struct Case {
    const char* name;
    float probability;
    bool discard_first;
    bool committed;
    transactionState state;
  };
  for (const Case& c : {Case{"never discarded", 0, false, true, transactionState::kCommitted},
                        Case{"always discarded", 1, false, false, transactionState::kDiscarded},
                        Case{"discarded before the commit", 0, true, false, transactionState::kDiscarded}}) {
    SCOPED_TRACE(c.name);
    TransactionRegistry registry;
    auto tx = registry.OpenTransaction(c.probability);
    if (c.discard_first) tx->Discard();
    EXPECT_EQ(tx->Commit(), c.committed);
    EXPECT_EQ(tx->State(), c.state);
    // Settled: neither a second commit nor a discard changes it.
    EXPECT_FALSE(tx->Commit());
    tx->Discard();
    EXPECT_EQ(tx->State(), c.state);
  }
}

TEST(TransactionRegistry, NumbersFromZeroWithoutReuse) {
  TransactionRegistry registry;
  EXPECT_EQ(registry.OpenTransaction(0)->ID(), 0u);
  EXPECT_EQ(registry.OpenTransaction(0)->ID(), 1u);
  TransactionRegistry other;
  EXPECT_EQ(other.OpenTransaction(0)->ID(), 0u);
}

}  // namespace
}  // namespace orvane::qxapimock
