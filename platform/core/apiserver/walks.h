// The item iterators of the two answers that walk the graph through the
// stream's transaction: the resource tree (depth first, pre-order) and the
// listing of a resource type. Both read one item ahead of the answer and no
// more, so a large answer is never held in memory.
//
// Thread safety: an iterator is used by the stream's worker only. The
// listing reads on a producer thread of its own, but only while the worker
// waits for it or queues the previous message, and its Close ends and joins
// that thread, so the transaction is never used by two threads at once.
// REQUIRES: the transaction handle outlives the iterator.
#pragma once

#include <memory>

#include "platform/core/apiserver/response.h"
#include "platform/core/apiserver/sync_tx.h"

namespace orvane::core::apiserver {

// The depth limit of a tree without one, and the fixed limit of the tree
// size: a resource this deep is answered but its fields are not followed.
inline constexpr int kDefaultMaxDepth = 1000;

// The walk from root (a local identifier is translated) to maxDepth levels
// (negative: no limit). Every path is answered, a resource reachable along
// several paths once per path; a read error is the last item. The first
// item has been read when this returns.
std::unique_ptr<iterator<api::ResourceAPI::Tree::Response>> newResourceTreeIter(syncTx& tx, model::ResourceID root,
                                                                               int maxDepth);

// The name of the listing's producer thread (at most 15 characters).
inline constexpr std::string_view kListProducerThreadName = "qx-list";

// The listing's producer is started and its first item received when this
// returns; a failing start of the listing is the only item.
std::unique_ptr<iterator<api::ResourceAPI::List::ByType::Response>> newResourceListByTypeIter(
    syncTx& tx, const Velmorin::QX::Base::ResourceType& type, const ListByTypeOptions& options);

}  // namespace orvane::core::apiserver
