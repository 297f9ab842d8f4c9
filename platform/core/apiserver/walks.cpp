// The resource tree, the tree size and the listing of a resource type.
#include "platform/core/apiserver/walks.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/model/convert/convert.h"
#include "qxapiproto/api_types.pb.h"

namespace orvane::core::apiserver {

namespace {

namespace pb = ::Velmorin::QX;
using TreeResponse = api::ResourceAPI::Tree::Response;
using ListResponse = api::ResourceAPI::List::ByType::Response;

// The resources a resource's fields lead to, in the order the walk takes
// them: each field's value, then its error.
template <class Visit>
void forEachReferenced(const pb::API::Resource& res, Visit&& visit) {
  for (const pb::API::Field& f : res.fields()) {
    if (f.value() != 0) visit(model::ResourceID(f.value()));
    if (f.error() != 0) visit(model::ResourceID(f.error()));
  }
}

// Depth first and in pre-order, without a thread of its own: the pending
// paths are an explicit stack, and each Next reads exactly one resource.
class ResourceTreeIter final : public iterator<TreeResponse> {
 public:
  ResourceTreeIter(syncTx& tx, model::ResourceID root, int maxDepth) : tx_(tx), max_depth_(maxDepth) {
    pending_.push_back({root, 0});
    Next();
  }

  void Close() override {
    pending_.clear();
    valid_ = false;
  }

  void Next() override {
    valid_ = false;
    msg_.Clear();
    err_ = {};
    if (pending_.empty()) return;
    const Path at = pending_.back();
    pending_.pop_back();
    const int depth = at.depth;
    valid_ = true;
    auto res = tx_.getResource(at.id, false, true);
    if (!res) {
      // The walk ends with its first error.
      err_ = res.error();
      pending_.clear();
      return;
    }
    if (max_depth_ < 0 || depth < max_depth_) {
      // Pushed in reverse, so that the first field's value is walked first.
      const size_t mark = pending_.size();
      forEachReferenced(*res, [&](model::ResourceID child) { pending_.push_back({child, depth + 1}); });
      std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(mark), pending_.end());
    }
    *msg_.mutable_resource() = std::move(*res);
  }

  bool Valid() override { return valid_; }
  std::pair<TreeResponse, kxerr::Error> Value() override { return {msg_, err_}; }

 private:
  struct Path {
    model::ResourceID id;
    int depth;
  };

  syncTx& tx_;
  const int max_depth_;
  std::vector<Path> pending_;
  TreeResponse msg_;
  kxerr::Error err_;
  bool valid_ = false;
};

// The listing runs the engine's sequence on a producer thread and hands its
// items over one at a time: the producer waits until the worker has taken
// an item before it reads the next one.
class ResourceListByTypeIter final : public iterator<ListResponse> {
 public:
  ResourceListByTypeIter(syncTx& tx, const pb::Base::ResourceType& type, const ListByTypeOptions& options)
      : tx_(tx) {
    producer_ = std::jthread([this, type, options] {
      pthread_setname_np(pthread_self(), std::string(kListProducerThreadName).c_str());
      loadList(type, options);
    });
    receive();
  }
  ~ResourceListByTypeIter() override { Close(); }

  void Close() override {
    {
      std::lock_guard l(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    if (producer_.joinable()) producer_.join();
    valid_ = false;
  }
  void Next() override { receive(); }
  bool Valid() override { return valid_; }
  std::pair<ListResponse, kxerr::Error> Value() override { return {msg_, err_}; }

 private:
  struct Item {
    std::optional<pb::API::Resource> resource;
    kxerr::Error err;
  };

  void receive() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return slot_.has_value() || done_ || cancelled_; });
    msg_.Clear();
    err_ = {};
    valid_ = slot_.has_value();
    if (!valid_) return;
    if (slot_->resource) *msg_.mutable_resource() = std::move(*slot_->resource);
    err_ = slot_->err;
    slot_.reset();
    l.unlock();
    cv_.notify_all();
  }

  // Hands it over; true when the producer must stop (cancelled, or it
  // carried an error).
  bool send(Item it) {
    const bool failed = static_cast<bool>(it.err);
    std::unique_lock l(mu_);
    if (cancelled_) return true;
    slot_ = std::move(it);
    cv_.notify_all();
    cv_.wait(l, [&] { return !slot_.has_value() || cancelled_; });
    return cancelled_ || failed;
  }

  void loadList(const pb::Base::ResourceType& type, const ListByTypeOptions& options) {
    auto seq = tx_.listResourcesByType(type, options);
    if (!seq) {
      (void)send({std::nullopt, seq.error()});  // the only item: the producer ends either way
    } else {
      (*seq)([&](kx::Result<pb::API::Resource> r) {
        if (!r) return !send({std::nullopt, r.error()});
        return !send({std::move(*r), {}});
      });
    }
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  syncTx& tx_;
  ListResponse msg_;
  kxerr::Error err_;
  bool valid_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Item> slot_;  // guarded by mu_
  bool done_ = false;         // guarded by mu_
  bool cancelled_ = false;    // guarded by mu_
  std::jthread producer_;     // last: started once the state above exists
};

}  // namespace

std::unique_ptr<iterator<TreeResponse>> newResourceTreeIter(syncTx& tx, model::ResourceID root, int maxDepth) {
  return std::make_unique<ResourceTreeIter>(tx, root, maxDepth);
}

std::unique_ptr<iterator<ListResponse>> newResourceListByTypeIter(syncTx& tx, const pb::Base::ResourceType& type,
                                                                  const ListByTypeOptions& options) {
  return std::make_unique<ResourceListByTypeIter>(tx, type, options);
}

kxerr::Error syncTx::resourceNameSet(model::ResourceID id, const model::ResourceName& name) {
  auto rid = lids.Get(id);
  if (!rid) return rid.error();
  return kxerr::Wrapf(t->ResourceNameSet(*rid, name), "failed to register new name {:?} for resource {:?}",
                      name.String(), rid->String());
}

// Breadth first, each resource read once at its smallest depth: the same
// distinct resources as a walk of every path within the limit, without the
// walk's exponential cost on shared sub-graphs and cycles.
kx::Result<TreeSizeResult> syncTx::getTreeSize(model::ResourceID root) {
  auto rid = lids.Get(root);
  if (!rid) return kx::Err(rid.error());
  TreeSizeResult out;
  std::unordered_set<uint64_t> seen{rid->Uint64()};
  std::deque<std::pair<model::ResourceID, int>> queue{{*rid, 0}};
  std::string buf;
  buf.reserve(4096);
  while (!queue.empty()) {
    const model::ResourceID id = queue.front().first;
    const int depth = queue.front().second;
    queue.pop_front();
    auto res = getResource(id, false, true);
    if (!res) return kx::Err(res.error());
    buf.clear();
    if (!res->AppendToString(&buf)) {
      return kx::Err(kxerr::Newf("failed to encode resource {:?}", id.String()));
    }
    out.size += buf.size();
    ++out.resource_count;
    if (depth >= kDefaultMaxDepth) continue;
    forEachReferenced(*res, [&](model::ResourceID child) {
      if (seen.insert(child.Uint64()).second) queue.push_back({child, depth + 1});
    });
  }
  return out;
}

kx::Result<apiResourceSeq> syncTx::listResourcesByType(const pb::Base::ResourceType& type,
                                                       const ListByTypeOptions& options) {
  interfaces::itx::ListResourcesByTypeOptions engineOptions = options;
  if (options.After.Uint64() != 0) {
    auto after = lids.Get(options.After);
    if (!after) return kx::Err(kxerr::Wrap(after.error(), "iterator option 'after'"));
    engineOptions.After = *after;
  }
  auto seq = t->ListResourcesByType(model::ResourceFilterOf(model::ResourceType(type.name(), type.version())),
                                    engineOptions);
  if (!seq) return kx::Err(seq.error());
  return apiResourceSeq([this, seq = std::move(*seq), loadFields = options.LoadFields](const apiResourceYield& yield) {
    seq([&](const model::ResourceInfo& info, const kxerr::Error& err) {
      // Each error is the walk's last item.
      if (err) {
        // An error is the walk's last item whatever the reader answers.
        (void)yield(kx::Err(err));
        return false;
      }
      pb::API::Resource res = model::convert::ResourceInfoToAPI(info);
      if (res.kind() == pb::API::Resource::KIND_INVALID) {
        // As above: the walk ends here.
        (void)yield(kx::Err(kxerr::Newf("unknown resource kind '0x{:X}' of resource '0x{:X}'",
                                        unsigned(info.Kind().Value()), info.ID().Uint64())));
        return false;
      }
      if (loadFields) {
        auto fields = getFieldsByRID(info.ID());
        if (!fields) {
          // As above: the walk ends here.
          (void)yield(kx::Err(fields.error()));
          return false;
        }
        for (auto& f : fields->first) *res.add_fields() = std::move(f);
        if (fields->second) res.set_has_errors(true);
      }
      return yield(std::move(res));
    });
  });
}

}  // namespace orvane::core::apiserver
