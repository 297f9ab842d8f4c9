// The compute planner of a controller that runs work: it keeps one
// first-in-first-out line of waiting requests per (queue, user), grants them
// queue by queue in priority order and round-robin across the users of a
// queue, within per-(queue, user) buckets and pools shared by all queues,
// and tells its owner through callbacks when a request is granted,
// cancelled or freed. It keeps nothing on disk: after a restart the owner
// declares the grants that exist with AccountExisting.
//
// Thread safety: none. The owner makes every call from one thread at a time;
// callbacks run on the caller's thread inside the call and may use their
// Quota but must not call back into the Manager. Misuse is fatal (a record at
// panic level and a kxerr::Fault).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "controllers/shared/ctlconfig/compute.h"
#include "qxapi/qxapi/ids.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/kxpool/kxpool.h"

namespace orvane::ctlsdk::compute {

using qxapi::ResourceID;
class computePool;

// An amount of compute charged to a user. JSON keys "user", "cpu", "ram",
// each left out when empty or zero.
struct Request {
  std::string User;  // the empty user is a user like any other
  int64_t CPU = 0;   // cores
  int64_t RAM = 0;   // bytes

  bool IsEmpty() const { return User.empty() && CPU == 0 && RAM == 0; }
  std::string MarshalJSON() const;
  // Unknown keys are ignored; a missing key leaves the value as it is.
  [[nodiscard]] kxerr::Error UnmarshalJSON(std::string_view json);

  friend bool operator==(const Request&, const Request&) = default;
};

class Quota;
using QuotaPtr = std::shared_ptr<Quota>;

// Each optional; called with the quota concerned.
struct Callbacks {
  std::function<void(const QuotaPtr&)> OnCancel;
  // Confirms a grant by calling Allocated on the quota; a grant it does not
  // confirm is undone and tried again in later passes.
  std::function<void(const QuotaPtr&)> OnAllocate;
  std::function<void(const QuotaPtr&)> OnFree;
};

// One request, waiting or granted.
class Quota {
 public:
  ResourceID RequestID() const { return request_id_; }
  // ResourceID() before Allocated.
  ResourceID AllocationID() const { return allocation_id_; }
  const std::string& QueueName() const { return queue_name_; }
  // The granted amounts; the amounts asked for before the grant.
  const Request& Limits() const { return limit_; }
  bool IsAllocated() const { return is_allocated_; }
  // Files the grant under id and marks it in force.
  void Allocated(ResourceID id) {
    allocation_id_ = id;
    is_allocated_ = true;
  }

 private:
  friend class Manager;
  Quota(std::string queue_name, ResourceID request_id, Request request, Callbacks callbacks)
      : queue_name_(std::move(queue_name)),
        request_id_(request_id),
        request_(request),
        limit_(std::move(request)),
        callbacks_(std::move(callbacks)) {}

  // The name of the queue that holds it (after the fall-back to the default
  // queue); the user is the request's.
  const std::string queue_name_;
  const ResourceID request_id_;
  ResourceID allocation_id_;
  bool is_allocated_ = false;
  const Request request_;
  Request limit_;
  const Callbacks callbacks_;
};

class Manager {
 public:
  // queues in the given order; a later configuration of a name replaces an
  // earlier one. Cores are capped at globalLimits.CPU.
  Manager(kxlog::Logger logger, const ctlconfig::ComputeResources& globalLimits, std::string defaultQueueName,
          const std::vector<ctlconfig::QueueConfig>& queues);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The stored configuration of queue, else of the default queue, else an
  // all-zero record.
  ctlconfig::QueueConfig GetQueueConfig(std::string_view queue) const;
  // "amount of CPU cores cannot be negative: N", else "amount of RAM cannot
  // be negative: N". Creates the user's queue when missing.
  kxerr::Error Validate(std::string_view queue, const std::string& user, const Request& request);
  // The granted quota filed under allocationID in that user's queue, or null.
  QuotaPtr GetAllocation(std::string_view queue, const std::string& user, ResourceID allocationID);
  // Adds a waiting request of request.User and runs an allocation pass; the
  // returned quota may be granted by then. A request identifier that is
  // already waiting there returns the waiting quota (one warning).
  // REQUIRES: requestID set; Validate passed (both fatal otherwise).
  QuotaPtr Request(std::string_view queue, ResourceID requestID,
                   const ctlsdk::compute::Request& request, Callbacks callbacks);
  // Books a grant that already exists, even beyond the limits, without a
  // pass; the same allocationID again returns the booked quota.
  QuotaPtr AccountExisting(std::string_view queue, ResourceID allocationID,
                           const ctlsdk::compute::Request& request, Callbacks callbacks);
  // Withdraws a waiting request (OnCancel); anything else is skipped.
  void Cancel(std::string_view queue, const std::string& user, ResourceID requestID);
  // Ends a grant (OnFree) and runs an allocation pass; a second Free of the
  // same quota only logs. REQUIRES: quota not null.
  void Free(const QuotaPtr& quota);

  // The users of queue in round-robin order, for status pages and tests.
  std::vector<std::string> UsersInTurn(std::string_view queue) const;

 private:
  struct Queue;
  struct indexEntry;

  indexEntry& userQueue(std::string_view queueName, const std::string& user);
  void allocateAllNext();
  bool allocateOneNext(Queue& q);
  bool canAllocate(const Queue& q, const Quota& quota) const;
  bool allocate(Queue& q, const QuotaPtr& quota);

  const kxlog::Logger logger_;
  std::unordered_map<std::string, ctlconfig::QueueConfig> queue_configs_;
  const std::string default_queue_;
  // queue name -> user -> entry; entries own their user queue.
  std::unordered_map<std::string, std::unordered_map<std::string, std::unique_ptr<indexEntry>>>
      queue_index_;
  // queue name -> the entries of queueIndex_ in round-robin order.
  std::unordered_map<std::string, std::vector<indexEntry*>> queue_rr_;
  size_t rr_start_ = 0;
  std::shared_ptr<computePool> cpu_pool_;
  std::shared_ptr<computePool> common_ra_mpool_;
  std::shared_ptr<computePool> bg_ra_mpool_;
  std::vector<std::string> by_priority_;
  // Flag lists of the passes, reused so that a pass allocates nothing.
  kxpool::SlicePool<char> flags_;
};

// A planner as the Manager constructor builds it.
std::unique_ptr<Manager> NewManager(kxlog::Logger logger, const ctlconfig::ComputeResources& globalLimits,
                                    std::string defaultQueueName, const std::vector<ctlconfig::QueueConfig>& queues);

}  // namespace orvane::ctlsdk::compute
