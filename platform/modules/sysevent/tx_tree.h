// The family trees of transactions whose records the event processor keeps:
// a transaction that carried out events of others is their child, and the
// records of a whole cluster of related trees may go only together, once
// every root of it is complete and nothing still waits to join it. That way
// the stored records always describe whole families, which the bootstrap
// after a restart relies on.
//
// Thread safety: none; the processor's loop thread is the only user.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/modules/sysevent/metrics.h"
#include "util/kxlog/kxlog.h"

namespace orvane::modules::sysevent {

class TransactionTree {
 public:
  TransactionTree(kxlog::Logger logger, Metrics metrics);
  TransactionTree(const TransactionTree&) = delete;
  TransactionTree& operator=(const TransactionTree&) = delete;

  // Adds a committed or stored transaction with the distinct transactions
  // whose events it carried out, in order of first appearance. A transaction
  // whose parents are not all known yet waits until the last of them comes.
  void addTx(uint64_t txID, std::vector<uint64_t> parents);

  // Marks a complete root deleted and returns the transaction numbers whose
  // records may go now (possibly none; a number reached through several
  // parents is listed once per path).
  std::vector<uint64_t> delRoot(uint64_t txID);

  // For tests and logs.
  size_t TransactionCount() const { return transactions_.size(); }
  size_t PendingDeletions() const { return to_delete_.size(); }

 private:
  struct Item {
    uint64_t rootID = 0;
    std::vector<uint64_t> parents;  // empty for a root
    std::vector<uint64_t> children;
  };
  struct RootState {
    uint64_t id = 0;
    // Per waiting transaction, one for each of its parents in this tree.
    int64_t pending = 0;
    bool deleted = false;
  };
  // All roots of one cluster share the object.
  struct Cluster {
    std::map<uint64_t, RootState> roots;
    bool ReadyForDelete() const;
  };
  using ClusterPtr = std::shared_ptr<Cluster>;
  struct Waiter {
    uint64_t id = 0;
    int64_t wait = 0;  // parents not yet in the trees
    Item item;
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  void registerNewTree(uint64_t rootID);
  void registerTx(uint64_t txID, uint64_t rootID, Item item);
  void addToWaitList(uint64_t txID, Item item);
  void processWaiter(uint64_t parentID, const WaiterPtr& w);
  // txID: the transaction whose joining merges them, for a panic's record.
  void mergeTrees(uint64_t txID, const std::vector<uint64_t>& roots);
  const ClusterPtr& tree(uint64_t rootID) const;
  RootState& root(uint64_t rootID);
  void addPending(uint64_t rootID, int64_t delta);
  void delSubtree(uint64_t txID, uint64_t rootID, int cleanupStep, std::vector<uint64_t>& out);

  kxlog::Logger logger_;
  Metrics metrics_;
  std::unordered_map<uint64_t, ClusterPtr> trees_;  // root number -> its cluster
  std::vector<uint64_t> to_delete_;                 // deleted roots whose cluster was not ready
  std::unordered_map<uint64_t, Item> transactions_;
  std::unordered_map<uint64_t, std::vector<WaiterPtr>> wait_lists_;  // missing parent -> waiters
  // The walk of delSubtree, kept between calls so that deleting a tree
  // takes no allocation of its own.
  struct Frame {
    uint64_t id;
    int depth;
  };
  std::vector<Frame> subtree_stack_;
};

}  // namespace orvane::modules::sysevent
