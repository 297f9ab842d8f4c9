/*
 * Links transactions to the parents whose events they carried out and decides when a whole
 * cluster's records may go. addTx either registers a transaction under its parents, merging their
 * clusters, or parks it as a waiter until its last missing parent registers, which can set off
 * further waiters in turn. Every root in trees_ points to the cluster object it shares with the
 * roots merged with it, and the pending counts hold a cluster back while a waiter still needs it.
 * Only delRoot releases records, so readiness is looked at again only on its next call.
 */
#include "platform/modules/sysevent/tx_tree.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "platform/modules/sysevent/buckets.h"
#include "platform/modules/sysevent/log_fields.h"

namespace orvane::modules::sysevent {

namespace {

// Keeps the order of first appearance, because the front entry becomes the merge target and the
// new transaction's rootID.
void noteRoot(std::vector<uint64_t>& roots, uint64_t id) {
  if (std::find(roots.begin(), roots.end(), id) == roots.end()) roots.push_back(id);
}

}  // namespace

TransactionTree::TransactionTree(kxlog::Logger logger, Metrics metrics)
    : logger_(std::move(logger)), metrics_(std::move(metrics)) {}

// A pending count blocks deletion even when all roots are marked: a waiter looks its parents up in
// transactions_ when it joins, and would panic if they had been erased meanwhile.
bool TransactionTree::Cluster::ReadyForDelete() const {
  for (const auto& [id, r] : roots) {
    if (!r.deleted || r.pending > 0) return false;
  }
  return true;
}

// With parents {1, 2} and only 1 known, the loop links the child under 1, then stops at 2 and
// parks it. With both known, their clusters are merged and the child is filed under root 1's
// number.
void TransactionTree::addTx(uint64_t txID, std::vector<uint64_t> parents) {
  Item item;
  item.parents = std::move(parents);
  if (item.parents.empty()) {
    // The tree has to exist before registerTx, which may process waiters at once, and those look
    // up this root to raise its pending count.
    registerNewTree(txID);
    registerTx(txID, txID, std::move(item));
    return;
  }
  std::vector<uint64_t> roots;
  for (uint64_t p : item.parents) {
    auto it = transactions_.find(p);
    if (it == transactions_.end()) {
      addToWaitList(txID, std::move(item));
      return;
    }
    it->second.children.push_back(txID);
    noteRoot(roots, it->second.rootID);
  }
  if (roots.empty()) logger_.Panic("malformed tx tree: no root IDs found in parents", HexField("txID", txID));
  // Merging comes before registering, so that waiters released by registerTx already find the
  // joined cluster.
  mergeTrees(txID, roots);
  registerTx(txID, roots.front(), std::move(item));
}

void TransactionTree::registerNewTree(uint64_t rootID) {
  if (trees_.contains(rootID)) {
    logger_.Panic("malformed tx tree: attempt to register the same tree root twice", HexField("txID", rootID));
  }
  auto c = std::make_shared<Cluster>();
  c->roots.emplace(rootID, RootState{rootID, 0, false});
  trees_.emplace(rootID, std::move(c));
}

void TransactionTree::registerTx(uint64_t txID, uint64_t rootID, Item item) {
  if (txID == 0) logger_.Panic("malformed tx tree: attemot to add transaction with zero ID");
  if (rootID == 0) {
    logger_.Panic("malformed tx tree: attemot to add transaction with zero root ID", HexField("txID", txID));
  }
  if (transactions_.contains(txID)) {
    logger_.Panic("attempt to add the same transaction twice", HexField("txID", txID));
  }
  item.rootID = rootID;
  // Must be stored before the waiters run: processWaiter fetches this transaction as their parent.
  transactions_.emplace(txID, std::move(item));

  auto wl = wait_lists_.find(txID);
  if (wl == wait_lists_.end()) return;
  // Taken out first: registering a waiter may reach this map again.
  auto waiters = std::move(wl->second);
  wait_lists_.erase(wl);
  for (const auto& w : waiters) processWaiter(txID, w);
}

// The count is checked before it is changed; below zero would mean that a waiter was released more
// often than it was counted.
void TransactionTree::addPending(uint64_t rootID, int64_t delta) {
  auto& r = root(rootID);
  if (r.pending + delta < 0) logger_.Panic("broken transaction tree logic: root's 'pending' is < 0");
  r.pending += delta;
}

// One Waiter object is shared by the lists of all its missing parents. For parents {1, 2} with 1
// known, root 1's pending becomes 1, the waiter goes into wait_lists_[2] and its wait is 1.
void TransactionTree::addToWaitList(uint64_t txID, Item item) {
  if (item.parents.empty()) logger_.Panic("attempt to add root transaction to waitlist", HexField("txID", txID));
  auto w = std::make_shared<Waiter>();
  w->id = txID;
  w->item = std::move(item);
  for (uint64_t p : w->item.parents) {
    auto it = transactions_.find(p);
    if (it != transactions_.end()) {
      addPending(it->second.rootID, 1);
    } else {
      wait_lists_[p].push_back(w);
      ++w->wait;
    }
  }
}

// Called once for each missing parent as it arrives. Until the last one, it only moves that
// parent's share from wait to the pending count of the parent's root.
void TransactionTree::processWaiter(uint64_t parentID, const WaiterPtr& w) {
  if (--w->wait < 0) logger_.Panic("broken transaction tree logic: waiter's 'wait' is < 0");
  auto& parent = transactions_.at(parentID);
  parent.children.push_back(w->id);
  addPending(parent.rootID, 1);
  if (w->wait > 0) return;

  std::vector<uint64_t> roots;
  for (uint64_t p : w->item.parents) {
    auto it = transactions_.find(p);
    if (it == transactions_.end()) {
      logger_.Panic("malformed tx tree: attemot to add transaction to the tree before its parent",
                    HexField("txID", w->id), HexField("parentTxID", p));
    }
    // By now every parent has added exactly one to its root, either in addToWaitList or above, so
    // taking one back per parent leaves nothing of this waiter behind.
    addPending(it->second.rootID, -1);
    noteRoot(roots, it->second.rootID);
  }
  if (roots.empty()) {
    logger_.Panic("malformed tx tree: no root IDs found in parent transactions", HexField("txID", w->id));
  }
  mergeTrees(w->id, roots);
  registerTx(w->id, roots.front(), std::move(w->item));
}

// The reference points into trees_, so a caller that reassigns or erases entries must copy the
// pointer first, as mergeTrees and delRoot do.
const TransactionTree::ClusterPtr& TransactionTree::tree(uint64_t rootID) const {
  auto it = trees_.find(rootID);
  if (it == trees_.end()) {
    logger_.Panic("malformed tx tree: no record found in 'trees' for tree root", HexField("rootID", rootID));
  }
  return it->second;
}

TransactionTree::RootState& TransactionTree::root(uint64_t rootID) {
  const auto& c = tree(rootID);
  auto it = c->roots.find(rootID);
  if (it == c->roots.end()) {
    logger_.Panic("malformed tx tree: root transaction not found in its own tree", HexField("rootID", rootID));
  }
  return it->second;
}

// Moves the roots of the other clusters into the first root's cluster, with their pending counts
// and deleted marks. Roots {1, 2, 3} where 1 and 3 already share a cluster cause one merge, that
// of 2.
void TransactionTree::mergeTrees(uint64_t txID, const std::vector<uint64_t>& roots) {
  if (roots.size() < 2) return;
  const ClusterPtr target = tree(roots.front());
  bool merged = false;
  for (size_t i = 1; i < roots.size(); ++i) {
    const ClusterPtr other = tree(roots[i]);
    // Roots merged earlier share one object, and comparing it with itself would report common
    // roots.
    if (other == target) continue;
    // The whole cluster is checked before anything is moved. A root belongs to one cluster only,
    // so an overlap between two different objects means broken bookkeeping.
    for (const auto& [id, state] : other->roots) {
      if (target->roots.contains(id)) {
        std::vector<uint64_t> inCluster, toAdd;
        for (const auto& [cid, s] : target->roots) inCluster.push_back(cid);
        for (const auto& [oid, s] : other->roots) toAdd.push_back(oid);
        // The transaction's field first, as a child logger would write it.
        logger_.Panic("malformed tx tree: attempt to merge trees that already have common roots", HexField("txID", txID),
                     HexField("clusterRootID", roots.front()), HexField("conflictingRootID", id),
                     HexListField("rootsInCluster", inCluster), HexListField("rootsToAdd", toAdd));
      }
    }
    for (const auto& [id, state] : other->roots) {
      target->roots.emplace(id, state);
      // Repointing drops the map's hold on the old cluster; the local copy in other keeps it alive
      // while its roots are iterated.
      trees_[id] = target;
    }
    merged = true;
  }
  if (merged && metrics_.ClusterSize) metrics_.ClusterSize->Observe(static_cast<double>(target->roots.size()));
}

// Marks the root, then goes through all waiting roots again. If 1 and 2 share a cluster,
// delRoot(1) returns nothing and keeps 1; delRoot(2) finds the cluster ready at 1, walks both
// roots, and skips 2.
std::vector<uint64_t> TransactionTree::delRoot(uint64_t txID) {
  auto it = transactions_.find(txID);
  if (it == transactions_.end()) {
    logger_.Panic("malformed tx tree: attempt to delete non-existing root", HexField("txID", txID));
  }
  if (!it->second.parents.empty()) {
    logger_.Panic("attempt to delete non-root transaction", HexField("txID", txID),
                  HexField("parentTxID", it->second.parents.front()));
  }
  root(txID).deleted = true;
  to_delete_.push_back(txID);

  std::vector<uint64_t> out;
  // Roots of clusters deleted in this call, which to_delete_ may list after
  // the root that completed them; with one root waiting there is nothing to
  // remember.
  std::unordered_set<uint64_t> deletedNow;
  const bool several = to_delete_.size() > 1;
  std::vector<uint64_t> keep;
  for (uint64_t id : to_delete_) {
    // The entry of such a root is already gone from trees_, so looking it up would panic.
    if (several && deletedNow.contains(id)) continue;
    // Copied: erasing the roots' entries below releases the map's references.
    const ClusterPtr c = tree(id);
    if (!c->ReadyForDelete()) {
      keep.push_back(id);
      continue;
    }
    int step = 0;
    for (const auto& [rid, state] : c->roots) {
      delSubtree(rid, rid, step++, out);
      if (several) deletedNow.insert(rid);
      trees_.erase(rid);
    }
  }
  to_delete_ = std::move(keep);
  GiveBackBuckets(transactions_);
  GiveBackBuckets(trees_);
  GiveBackBuckets(wait_lists_);
  return out;
}

// Lists a number before looking it up, so one reached again through a second parent is still
// listed, with a warning, but its children are not walked twice.
void TransactionTree::delSubtree(uint64_t txID, uint64_t rootID, int cleanupStep, std::vector<uint64_t>& out) {
  // An explicit stack: chains of event transactions can be far deeper than
  // the thread's stack would allow for recursion. Children are pushed in
  // reverse so that they come out in order of attachment.
  std::vector<Frame>& stack = subtree_stack_;
  stack.assign(1, Frame{txID, 0});
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    out.push_back(f.id);
    auto it = transactions_.find(f.id);
    if (it == transactions_.end()) {
      logger_.Warn("not found tree transaction inside transactions index", HexField("txID", f.id),
                   HexField("rootID", rootID), kxlog::Int("cleanupStep", cleanupStep), kxlog::Int("depth", f.depth));
      continue;
    }
    // Taken out before the erase, which destroys the item that owns the list.
    const auto children = std::move(it->second.children);
    transactions_.erase(it);
    for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back({*c, f.depth + 1});
  }
}

}  // namespace orvane::modules::sysevent
