/*
 * Decides which waiting compute requests get cores and memory, and keeps the books of those that
 * have them. Each user of a named queue gets, on first use, a line of waiting quotas, a map of
 * granted ones and a CPU and a RAM bucket; the pools behind the limited buckets are shared by all
 * users. Request and Free both start a round in allocateAllNext, which visits the queue names by
 * priority and the users of each in turn. A grant is booked first, then offered to the quota's
 * OnAllocate callback, and kept only if the callback confirmed it. Cancel and AccountExisting
 * start no round.
 */
#include "controllers/shared/ctlsdk/compute/planner.h"

#include <algorithm>
#include <list>

#include "controllers/shared/ctlsdk/compute/bucket.h"
#include "util/kxjson/values.h"

namespace orvane::ctlsdk::compute {

namespace {

constexpr size_t kFlagsCapacity = 10;
constexpr int64_t kCPUPoolPerCore = 200;

// An insertion-ordered map: constant-time lookup, append and removal,
// iteration front to back. The waiting line of a user queue, where a grant
// or a cancellation takes a request out of the middle.
template <class K, class V>
class OrderedMap {
 public:
  using List = std::list<std::pair<K, V>>;

  V* Find(const K& k) {
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // The key must not be present yet: the index would keep its old entry and the new item could not
  // be found or removed by key. Request looks the ID up before it appends.
  void Append(const K& k, V v) {
    items_.emplace_back(k, std::move(v));
    index_.emplace(k, std::prev(items_.end()));
  }
  bool Remove(const K& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return false;
    items_.erase(it->second);
    index_.erase(it);
    return true;
  }
  bool Empty() const { return items_.empty(); }
  typename List::iterator begin() { return items_.begin(); }
  typename List::iterator end() { return items_.end(); }

 private:
  // List iterators survive the insertion and removal of other items, which is what lets index_
  // store them; a vector here would leave them dangling.
  List items_;
  std::unordered_map<K, typename List::iterator> index_;
};

kxlog::Field IDField(std::string key, ResourceID id) { return kxlog::String(std::move(key), id.String()); }
kxlog::Field RequestIDField(ResourceID id) { return IDField("computeRequestID", id); }
kxlog::Field AllocationIDField(ResourceID id) { return IDField("computeAllocationID", id); }
kxlog::Field RAMAvailableField(int64_t bytes) {
  return kxlog::String("ramAvailable", kxjson::ByteCount{bytes}.String());
}

}  // namespace

// One user's part of a named queue. A quota stays in requests until it is granted or cancelled,
// and in allocations until it is freed.
struct Manager::Queue {
  kxlog::Logger logger;
  std::string name;
  std::unique_ptr<ComputeBucket> cpu;
  std::unique_ptr<ComputeBucket> ram;
  OrderedMap<ResourceID, QuotaPtr> requests;
  // Keyed by allocation ID, which may differ from the request ID that keys the waiting line.
  std::unordered_map<ResourceID, QuotaPtr> allocations;
  // Waiting quotas that ask for no cores, and for no bytes.
  size_t waiting_without_cpu = 0;
  size_t waiting_without_ram = 0;

  void Wait(const QuotaPtr& quota) {
    requests.Append(quota->RequestID(), quota);
    Count(*quota, true);
  }
  // Quotas from AccountExisting come through here without having waited. Remove then finds
  // nothing, and the counters must stay as they are.
  void StopWaiting(const QuotaPtr& quota) {
    if (requests.Remove(quota->RequestID())) Count(*quota, false);
  }
  // Whether a walk of the line can find nothing to grant. A bucket that
  // refuses 1 refuses every positive amount (its tests only tighten as the
  // amount grows), so then only quotas that ask for none of it can pass.
  // Answers what the walk would, without walking a line of blocked users.
  bool Blocked() const {
    // With a soft limit of 10 and a usage of 10 the RAM bucket refuses 1, so the line is blocked
    // unless some waiting quota asks for 0 bytes.
    return (waiting_without_cpu == 0 && !cpu->CanAllocate(1)) ||
           (waiting_without_ram == 0 && !ram->CanAllocate(1));
  }

 private:
  void Count(const Quota& quota, bool added) {
    // The same request is read on entering and on leaving the line, so its amounts must not change
    // while it waits, or the counters drift.
    if (quota.request_.CPU == 0) added ? ++waiting_without_cpu : --waiting_without_cpu;
    if (quota.request_.RAM == 0) added ? ++waiting_without_ram : --waiting_without_ram;
  }
};

// Owned by queue_index_ and pointed to by queue_rr_. It lives on the heap, so its address holds
// when the map rehashes or the vector grows.
struct Manager::indexEntry {
  Queue queue;
  std::string user;
  size_t i = 0;  // position in queueRR_ of the queue
};

Manager::Manager(kxlog::Logger logger, const ctlconfig::ComputeResources& globalLimits,
                 std::string defaultQueueName, const std::vector<ctlconfig::QueueConfig>& queues)
    : logger_(std::move(logger)),
      default_queue_(std::move(defaultQueueName)),
      flags_(kFlagsCapacity, false) {
  std::vector<std::string> names;
  for (const auto& q : queues) {
    ctlconfig::QueueConfig stored = q;
    // Keeps a single grant within the machine's cores. The RAM limits are not cut here; a hard
    // limit above its pool panics when the queue's first user appears.
    stored.Cores = std::min(stored.Cores, globalLimits.CPU);
    // Must run before the configuration is stored. For a repeated name the last configuration
    // wins, but the name is listed once, at its first place, so a round does not visit it twice.
    if (!queue_configs_.contains(q.Name)) names.push_back(q.Name);
    queue_configs_[q.Name] = stored;
    // Creates the empty entries now, because allocateAllNext panics on a listed name that has
    // none.
    queue_index_[q.Name];
    queue_rr_[q.Name];
  }
  for (std::string_view std_name : ctlconfig::QueuesByPriority) {
    if (queue_configs_.contains(std::string(std_name))) by_priority_.emplace_back(std_name);
  }
  // The remaining queues follow the standard ones, in the order they were configured.
  for (const auto& n : names) {
    if (!ctlconfig::IsStandardQueue(n)) by_priority_.push_back(n);
  }

  // For 8 cores the pool holds 1600, so the sum over all limited queues may go far beyond the
  // machine's cores.
  int64_t cpu_pool = 0;
  if (__builtin_mul_overflow(globalLimits.CPU, kCPUPoolPerCore, &cpu_pool)) logger_.Panic("variable overflow");
  cpu_pool_ = newComputePool(cpu_pool, nullptr, logger_);
  const int64_t memory = globalLimits.RAM.Int64();
  common_ra_mpool_ = newComputePool(memory, nullptr, logger_);
  // The soft limit of "ui-tasks" stays free of every other queue, while
  // ui-tasks itself may use all of the memory.
  auto ui = queue_configs_.find(std::string(ctlconfig::kQueueUITasks));
  // With 16 GiB of memory and a ui-tasks soft limit of 4, the other queues share a pool of 12
  // whose parent is the common 16. If ui-tasks uses 10, they see the smaller of 12 and 6. The soft
  // limit must be below the memory, since a pool of size 0 panics.
  bg_ra_mpool_ =
      ui == queue_configs_.end()
          ? common_ra_mpool_
          : newComputePool(memory - ui->second.RAMSoftLimit.Int64(), common_ra_mpool_, logger_);
}

Manager::~Manager() = default;

std::unique_ptr<Manager> NewManager(kxlog::Logger logger, const ctlconfig::ComputeResources& globalLimits,
                                    std::string defaultQueueName, const std::vector<ctlconfig::QueueConfig>& queues) {
  return std::make_unique<Manager>(std::move(logger), globalLimits, std::move(defaultQueueName), queues);
}

// Falls back to the default queue and then to an empty configuration, where userQueue would panic.
ctlconfig::QueueConfig Manager::GetQueueConfig(std::string_view queue) const {
  if (auto it = queue_configs_.find(std::string(queue)); it != queue_configs_.end())
    return it->second;
  if (auto it = queue_configs_.find(default_queue_); it != queue_configs_.end()) return it->second;
  return {};
}

// Finds or creates the user's queue. An unknown queue name is replaced by the default one, so
// callers should go on with the name stored in the queue, not the one they passed. The reference
// holds until Free drops the emptied queue.
Manager::indexEntry& Manager::userQueue(std::string_view queueName, const std::string& user) {
  std::string name(queueName);
  if (!queue_configs_.contains(name)) {
    if (!queue_configs_.contains(default_queue_)) {
      logger_.Panic("queue is not configured and default queue is not configured",
                    kxlog::String("queueName", std::string(queueName)));
    }
    name = default_queue_;
  }
  auto& users = queue_index_[name];
  if (auto it = users.find(user); it != users.end()) return *it->second;

  auto cfg = queue_configs_.find(name);
  if (cfg == queue_configs_.end())
    logger_.Panic("no configuration found for queue", kxlog::String("queueName", name));
  const ctlconfig::QueueConfig& c = cfg->second;

  auto& rr = queue_rr_[name];
  auto entry = std::make_unique<indexEntry>();
  entry->user = user;
  // Read before the push_back below, so it is the slot this entry will fill.
  entry->i = rr.size();
  Queue& q = entry->queue;
  q.logger = logger_.Named(name);
  q.name = name;
  // These buckets have no pool, so grants of an unlimited queue do not narrow any other queue.
  if (c.Unlimited) {
    q.cpu = newUnlimitedBucket();
    q.ram = newUnlimitedBucket();
  } else {
    q.cpu = newCPUbucket(c.Cores, c.MaxConcurrency, cpu_pool_, q.logger);
    q.ram =
        newRAMbucket(c.RAMSoftLimit.Int64(), c.RAMHardLimit.Int64(),
                     name == ctlconfig::kQueueUITasks ? common_ra_mpool_ : bg_ra_mpool_, q.logger);
  }
  // Entered only once both buckets exist: a panic over bad limits leaves no half-built queue for
  // the rounds to visit.
  rr.push_back(entry.get());
  return *users.emplace(user, std::move(entry)).first->second;
}

kxerr::Error Manager::Validate(std::string_view queue, const std::string& user,
                               const ctlsdk::compute::Request& request) {
  // Only for its side effects: the user's queue exists from here on, and a
  // queue that is not configured, without a default, panics here.
  (void)userQueue(queue, user);
  // Only the sign is checked. Zero is valid, and a large amount is capped by the limited buckets
  // when it is granted.
  if (request.CPU < 0) return kxerr::Newf("amount of CPU cores cannot be negative: {}", request.CPU);
  if (request.RAM < 0) return kxerr::Newf("amount of RAM cannot be negative: {}", request.RAM);
  return {};
}

// A lookup also creates the user's queue if there was none; an unknown allocation gives null.
QuotaPtr Manager::GetAllocation(std::string_view queue, const std::string& user, ResourceID allocationID) {
  Queue& q = userQueue(queue, user).queue;
  auto it = q.allocations.find(allocationID);
  return it == q.allocations.end() ? nullptr : it->second;
}

QuotaPtr Manager::Request(std::string_view queue, ResourceID requestID,
                          const ctlsdk::compute::Request& request, Callbacks callbacks) {
  Queue& q = userQueue(queue, request.User).queue;
  if (requestID.IsEmpty()) {
    q.logger.Panic("attempt to request quota with empty request ID", kxlog::Int64("cpuRequested", request.CPU),
                   kxlog::Int64("ramRequested", request.RAM));
  }
  if (auto err = Validate(queue, request.User, request)) {
    q.logger.Panic("queue resources request error: allocation is impossible", kxlog::Err(err),
                   kxlog::String("queueName", q.name));
  }
  QuotaPtr quota;
  // A repeated ID that is still waiting gets the quota already in line; the amounts and callbacks
  // passed this time are dropped.
  if (QuotaPtr* waiting = q.requests.Find(requestID)) {
    q.logger.Warn("double registration of the same request", kxlog::String("queueName", q.name),
                  IDField("requestID", requestID));
    quota = *waiting;
  } else {
    // Without a callback the grant confirms itself, with the request ID doubling as the allocation
    // ID.
    if (!callbacks.OnAllocate) {
      callbacks.OnAllocate = [](const QuotaPtr& self) { self->Allocated(self->RequestID()); };
    }
    quota = QuotaPtr(new Quota(q.name, requestID, request, std::move(callbacks)));
    q.Wait(quota);
  }
  // The round covers all queues and may grant this quota, so OnAllocate can run before Request has
  // returned.
  allocateAllNext();
  return quota;
}

QuotaPtr Manager::AccountExisting(std::string_view queue, ResourceID allocationID,
                                  const ctlsdk::compute::Request& request, Callbacks callbacks) {
  Queue& q = userQueue(queue, request.User).queue;
  // Repeating the call with a known ID books nothing a second time.
  if (auto it = q.allocations.find(allocationID); it != q.allocations.end()) return it->second;
  // The grant is confirmed already: the quota files itself under the
  // identifier it was granted with before.
  callbacks.OnAllocate = [allocationID](const QuotaPtr& self) { self->Allocated(allocationID); };
  QuotaPtr quota(new Quota(q.name, ResourceID(), request, std::move(callbacks)));
  // Goes straight to allocate, without canAllocate, because these resources are in use already.
  // Usage may thus pass the limits: three grants of 6 against soft 10 and hard 12 give 18, and new
  // requests for RAM wait until it falls below 10.
  allocate(q, quota);
  return quota;
}

void Manager::Cancel(std::string_view queue, const std::string& user, ResourceID requestID) {
  Queue& q = userQueue(queue, user).queue;
  QuotaPtr* waiting = q.requests.Find(requestID);
  if (!waiting) {
    q.logger.Debug("compute request cancellation skipped: already canceled, was allocated or never existed",
                   RequestIDField(requestID));
    return;
  }
  // Copied, because StopWaiting destroys the list item that waiting points to.
  QuotaPtr quota = *waiting;
  if (quota->is_allocated_) {
    q.logger.Panic("compute request cancellation: allocated request is still in 'requests' map",
                   RequestIDField(requestID));
  }
  // The quota has left the line before OnCancel runs. Nothing was booked for it, so no bucket is
  // touched.
  q.StopWaiting(quota);
  q.logger.Debug("cancelling compute request", IDField("resource_id", requestID));
  if (quota->callbacks_.OnCancel) quota->callbacks_.OnCancel(quota);
  q.logger.Debug("compute request was canceled", IDField("resource_id", requestID));
}

void Manager::Free(const QuotaPtr& quota) {
  if (!quota) logger_.Panic("attempt to free nil quota");
  indexEntry& entry = userQueue(quota->queue_name_, quota->request_.User);
  Queue& q = entry.queue;
  // Searched by allocation ID, so freeing the same quota twice finds nothing the second time and
  // releases nothing.
  auto found = q.allocations.find(quota->allocation_id_);
  if (found == q.allocations.end()) {
    q.logger.Debug("compute allocation free was skipped: already freed",
                   AllocationIDField(quota->allocation_id_));
  } else {
    // Held here because the erase below drops the map's own pointer.
    QuotaPtr granted = found->second;
    if (!granted->is_allocated_) {
      q.logger.Panic("non-allocated compute request found in 'allocations' map",
                     RequestIDField(granted->request_id_),
                     AllocationIDField(granted->allocation_id_));
    }
    q.allocations.erase(found);
    if (!granted->request_.IsEmpty()) {
      // The granted amounts, not the requested ones: after a request for 8 cores that was capped
      // at 4, releasing 8 could exceed the usage and panic.
      const int64_t cpu = granted->limit_.CPU, ram = granted->limit_.RAM;
      q.logger.Debug("freeing resources", kxlog::Int64("cpu", cpu), kxlog::Int64("ram", ram));
      // Runs while the resources are still booked; they become free to others only after it
      // returns.
      if (granted->callbacks_.OnFree) granted->callbacks_.OnFree(granted);
      q.cpu->Release(cpu);
      q.ram->Release(ram);
      q.logger.Debug("allocated resources request was released", kxlog::Int64("cpu", cpu), kxlog::Int64("ram", ram));
      granted->is_allocated_ = false;
    }
    q.logger.Debug("compute allocation was freed", kxlog::Int64("cpuLimit", granted->limit_.CPU),
                   RAMAvailableField(granted->limit_.RAM), RequestIDField(granted->request_id_),
                   AllocationIDField(granted->allocation_id_));
  }

  // Freed pool space may let any queue go on, not just this one, so a full round runs.
  allocateAllNext();

  // The empty user's queue stays: owners that do not tell users apart keep
  // using it.
  if (q.requests.Empty() && q.allocations.empty() && !entry.user.empty()) {
    auto& rr = queue_rr_[q.name];
    const size_t i = entry.i;
    // Fills the gap with the last entry instead of shifting: removing the first of A, B, C leaves
    // C, B, and C's stored position becomes 0. For the last entry itself the two writes change
    // nothing.
    rr[i] = rr.back();
    rr[i]->i = i;
    rr.pop_back();
    // Comes last: rr has let go of its raw pointer by now, and q disappears along with entry.
    queue_index_[q.name].erase(entry.user);  // destroys entry
  }
}

void Manager::allocateAllNext() {
  size_t cursor = rr_start_;
  size_t maxUsers = 0;
  std::vector<char> flags = flags_.Get();
  for (const std::string& name : by_priority_) {
    auto it = queue_rr_.find(name);
    if (it == queue_rr_.end()) {
      logger_.Panic("attempt to process unknown queue: incorrect contents of prioritized queue names list",
                    kxlog::String("queueName", name));
    }
    const std::vector<indexEntry*>& rr = it->second;
    // The count and the flags are set once per queue name, so its set of users must stay the same
    // until the sweeps end.
    const size_t n = rr.size();
    maxUsers = std::max(maxUsers, n);
    flags.assign(n, 0);
    if (n == 0) continue;
    // The cursor runs on from sweep to sweep and from queue to queue; a full
    // sweep brings it back to where the sweep began.
    for (bool granted = true; granted;) {
      // Each sweep gives a user at most one grant, so a long line cannot crowd out the others. If
      // user 0 has three requests that fit, user 1 has one and the cursor starts at 0, the grants
      // go to 1, 0, 0, 0.
      granted = false;
      for (size_t step = 0; step < n; ++step) {
        // The modulo also brings a cursor left by a longer queue back into range.
        cursor = (cursor + 1) % n;
        if (flags[cursor]) continue;
        if (allocateOneNext(rr[cursor]->queue)) {
          granted = true;
        } else {
          // A user with nothing to grant is not asked again under this queue name, as further
          // grants only use up more room.
          flags[cursor] = 1;
        }
      }
    }
  }
  flags_.Put(std::move(flags));
  // Moves the starting point by one per round, so the same user is not favoured each time; the
  // check avoids a division by zero when there are no users.
  if (maxUsers > 0) rr_start_ = (rr_start_ + 1) % maxUsers;
}

// Grants the first quota in line that fits, so smaller requests may overtake. With RAM soft 10,
// hard 12 and usage 9, a request for 5 stays while one for 2 behind it is granted.
bool Manager::allocateOneNext(Queue& q) {
  if (q.Blocked()) return false;
  for (auto it = q.requests.begin(); it != q.requests.end(); ++it) {
    if (!canAllocate(q, *it->second)) continue;
    // allocate takes the quota out of the line on success: hold it here.
    QuotaPtr quota = it->second;
    // An unconfirmed quota keeps its place in line and is offered again in later rounds; the walk
    // moves on to the next.
    if (!allocate(q, quota)) continue;
    q.logger.Debug("new compute allocation", kxlog::Int64("cpuLimit", quota->limit_.CPU),
                   RAMAvailableField(quota->limit_.RAM), RequestIDField(quota->request_id_),
                   AllocationIDField(quota->allocation_id_));
    return true;
  }
  return false;
}

bool Manager::canAllocate(const Queue& q, const Quota& quota) const {
  if (quota.is_allocated_) return false;
  // Both buckets must agree beforehand, because allocate books without testing.
  return q.cpu->CanAllocate(quota.request_.CPU) && q.ram->CanAllocate(quota.request_.RAM);
}

bool Manager::allocate(Queue& q, const QuotaPtr& quota) {
  const kxlog::Logger log =
      q.logger.With(kxlog::String("queue", q.name), RequestIDField(quota->request_id_),
                    AllocationIDField(quota->allocation_id_));
  if (quota->is_allocated_)
    log.Panic("attempt to allocate resources for the same compute request twice");
  // The granted amounts are stored before the callback, which can therefore read them, and they
  // are what a later release hands back.
  quota->limit_.CPU = q.cpu->Allocate(quota->request_.CPU);
  quota->limit_.RAM = q.ram->Allocate(quota->request_.RAM);
  log.Debug("allocating resources", kxlog::Int64("cpu", quota->limit_.CPU), kxlog::Int64("ram", quota->limit_.RAM));
  quota->callbacks_.OnAllocate(quota);
  if (quota->is_allocated_) {
    // emplace would silently keep the older quota, and the new booking could then no longer be
    // found by Free.
    if (q.allocations.contains(quota->allocation_id_)) {
      log.Panic("broken resources allocation logic: allocation ID dupliate detected");
    }
    q.allocations.emplace(quota->allocation_id_, quota);
    q.StopWaiting(quota);
    log.Debug("allocated resources request was deleted", kxlog::Int64("cpu", quota->limit_.CPU),
              kxlog::Int64("ram", quota->limit_.RAM));
    return true;
  }
  // Undoes the booking with exactly the amounts the buckets returned; a waiting quota remains in
  // its line.
  q.cpu->Release(quota->limit_.CPU);
  q.ram->Release(quota->limit_.RAM);
  log.Debug("allocating resources was released because OnAllocate callback did not call Allocated()",
            kxlog::Int64("cpu", quota->limit_.CPU), kxlog::Int64("ram", quota->limit_.RAM));
  return false;
}

// Gives the stored order, not the user the next round starts with. An unknown name yields an empty
// list, without falling back to the default queue or creating anything.
std::vector<std::string> Manager::UsersInTurn(std::string_view queue) const {
  std::vector<std::string> out;
  if (auto it = queue_rr_.find(std::string(queue)); it != queue_rr_.end()) {
    for (const indexEntry* e : it->second) out.push_back(e->user);
  }
  return out;
}

}  // namespace orvane::ctlsdk::compute
