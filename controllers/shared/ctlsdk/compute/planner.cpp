#include "controllers/shared/ctlsdk/compute/planner.h"

#include <algorithm>
#include <list>

#include "controllers/shared/ctlsdk/compute/bucket.h"
#include "util/kxjson/values.h"

namespace orvane::compute {

namespace {

constexpr size_t kFlagsCapacity = 10;
constexpr int64_t kCPUPoolPerCore = 200;

// An insertion-ordered map: constant-time lookup, append and removal,
// iteration front to back. The waiting line of a user queue, where a grant
// or a cancellation takes a request out of the middle.
template <class K, class V>
class orderedMap {
 public:
  using List = std::list<std::pair<K, V>>;

  V* Find(const K& k) {
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : &it->second->second;
  }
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

struct Manager::Queue {
  kxlog::Logger logger;
  std::string name;
  std::unique_ptr<ComputeBucket> cpu;
  std::unique_ptr<ComputeBucket> ram;
  orderedMap<ResourceID, QuotaPtr> requests;
  std::unordered_map<ResourceID, QuotaPtr> allocations;
  // Waiting quotas that ask for no cores, and for no bytes.
  size_t waitingWithoutCPU = 0;
  size_t waitingWithoutRAM = 0;

  void Wait(const QuotaPtr& quota) {
    requests.Append(quota->RequestID(), quota);
    Count(*quota, true);
  }
  void StopWaiting(const QuotaPtr& quota) {
    if (requests.Remove(quota->RequestID())) Count(*quota, false);
  }
  // Whether a walk of the line can find nothing to grant. A bucket that
  // refuses 1 refuses every positive amount (its tests only tighten as the
  // amount grows), so then only quotas that ask for none of it can pass.
  // Answers what the walk would, without walking a line of blocked users.
  bool Blocked() const {
    return (waitingWithoutCPU == 0 && !cpu->CanAllocate(1)) || (waitingWithoutRAM == 0 && !ram->CanAllocate(1));
  }

 private:
  void Count(const Quota& quota, bool added) {
    if (quota.request_.CPU == 0) added ? ++waitingWithoutCPU : --waitingWithoutCPU;
    if (quota.request_.RAM == 0) added ? ++waitingWithoutRAM : --waitingWithoutRAM;
  }
};

struct Manager::indexEntry {
  Queue queue;
  std::string user;
  size_t i = 0;  // position in queueRR_ of the queue
};

Manager::Manager(kxlog::Logger logger, const ctlconfig::ComputeResources& globalLimits, std::string defaultQueueName,
                 const std::vector<ctlconfig::QueueConfig>& queues)
    : logger_(std::move(logger)), defaultQueue_(std::move(defaultQueueName)), flags_(kFlagsCapacity, false) {
  std::vector<std::string> names;
  for (const auto& q : queues) {
    ctlconfig::QueueConfig stored = q;
    stored.Cores = std::min(stored.Cores, globalLimits.CPU);
    if (!queueConfigs_.contains(q.Name)) names.push_back(q.Name);
    queueConfigs_[q.Name] = stored;
    queueIndex_[q.Name];
    queueRR_[q.Name];
  }
  for (std::string_view std_name : ctlconfig::QueuesByPriority) {
    if (queueConfigs_.contains(std::string(std_name))) byPriority_.emplace_back(std_name);
  }
  for (const auto& n : names) {
    if (!ctlconfig::IsStandardQueue(n)) byPriority_.push_back(n);
  }

  int64_t cpu_pool = 0;
  if (__builtin_mul_overflow(globalLimits.CPU, kCPUPoolPerCore, &cpu_pool)) logger_.Panic("variable overflow");
  cpuPool_ = newComputePool(cpu_pool, nullptr, logger_);
  const int64_t memory = globalLimits.RAM.Int64();
  commonRAMpool_ = newComputePool(memory, nullptr, logger_);
  // The soft limit of "ui-tasks" stays free of every other queue, while
  // ui-tasks itself may use all of the memory.
  auto ui = queueConfigs_.find(std::string(ctlconfig::kQueueUITasks));
  bgRAMpool_ = ui == queueConfigs_.end()
                   ? commonRAMpool_
                   : newComputePool(memory - ui->second.RAMSoftLimit.Int64(), commonRAMpool_, logger_);
}

Manager::~Manager() = default;

std::unique_ptr<Manager> NewManager(kxlog::Logger logger, const ctlconfig::ComputeResources& globalLimits,
                                    std::string defaultQueueName, const std::vector<ctlconfig::QueueConfig>& queues) {
  return std::make_unique<Manager>(std::move(logger), globalLimits, std::move(defaultQueueName), queues);
}

ctlconfig::QueueConfig Manager::GetQueueConfig(std::string_view queue) const {
  if (auto it = queueConfigs_.find(std::string(queue)); it != queueConfigs_.end()) return it->second;
  if (auto it = queueConfigs_.find(defaultQueue_); it != queueConfigs_.end()) return it->second;
  return {};
}

Manager::indexEntry& Manager::userQueue(std::string_view queueName, const std::string& user) {
  std::string name(queueName);
  if (!queueConfigs_.contains(name)) {
    if (!queueConfigs_.contains(defaultQueue_)) {
      logger_.Panic("queue is not configured and default queue is not configured",
                    kxlog::String("queueName", std::string(queueName)));
    }
    name = defaultQueue_;
  }
  auto& users = queueIndex_[name];
  if (auto it = users.find(user); it != users.end()) return *it->second;

  auto cfg = queueConfigs_.find(name);
  if (cfg == queueConfigs_.end()) logger_.Panic("no configuration found for queue", kxlog::String("queueName", name));
  const ctlconfig::QueueConfig& c = cfg->second;

  auto& rr = queueRR_[name];
  auto entry = std::make_unique<indexEntry>();
  entry->user = user;
  entry->i = rr.size();
  Queue& q = entry->queue;
  q.logger = logger_.Named(name);
  q.name = name;
  if (c.Unlimited) {
    q.cpu = newUnlimitedBucket();
    q.ram = newUnlimitedBucket();
  } else {
    q.cpu = newCPUbucket(c.Cores, c.MaxConcurrency, cpuPool_, q.logger);
    q.ram = newRAMbucket(c.RAMSoftLimit.Int64(), c.RAMHardLimit.Int64(),
                         name == ctlconfig::kQueueUITasks ? commonRAMpool_ : bgRAMpool_, q.logger);
  }
  rr.push_back(entry.get());
  return *users.emplace(user, std::move(entry)).first->second;
}

kxerr::Error Manager::Validate(std::string_view queue, const std::string& user, const compute::Request& request) {
  (void)userQueue(queue, user);
  if (request.CPU < 0) return kxerr::Newf("amount of CPU cores cannot be negative: {}", request.CPU);
  if (request.RAM < 0) return kxerr::Newf("amount of RAM cannot be negative: {}", request.RAM);
  return {};
}

QuotaPtr Manager::GetAllocation(std::string_view queue, const std::string& user, ResourceID allocationID) {
  Queue& q = userQueue(queue, user).queue;
  auto it = q.allocations.find(allocationID);
  return it == q.allocations.end() ? nullptr : it->second;
}

QuotaPtr Manager::Request(std::string_view queue, ResourceID requestID, const compute::Request& request,
                          Callbacks callbacks) {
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
  if (QuotaPtr* waiting = q.requests.Find(requestID)) {
    q.logger.Warn("double registration of the same request", kxlog::String("queueName", q.name),
                  IDField("requestID", requestID));
    quota = *waiting;
  } else {
    if (!callbacks.OnAllocate) {
      callbacks.OnAllocate = [](const QuotaPtr& self) { self->Allocated(self->RequestID()); };
    }
    quota = QuotaPtr(new Quota(q.name, requestID, request, std::move(callbacks)));
    q.Wait(quota);
  }
  allocateAllNext();
  return quota;
}

QuotaPtr Manager::AccountExisting(std::string_view queue, ResourceID allocationID, const compute::Request& request,
                                  Callbacks callbacks) {
  Queue& q = userQueue(queue, request.User).queue;
  if (auto it = q.allocations.find(allocationID); it != q.allocations.end()) return it->second;
  // The grant is confirmed already: the quota files itself under the
  // identifier it was granted with before.
  callbacks.OnAllocate = [allocationID](const QuotaPtr& self) { self->Allocated(allocationID); };
  QuotaPtr quota(new Quota(q.name, ResourceID(), request, std::move(callbacks)));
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
  QuotaPtr quota = *waiting;
  if (quota->isAllocated_) {
    q.logger.Panic("compute request cancellation: allocated request is still in 'requests' map",
                   RequestIDField(requestID));
  }
  q.StopWaiting(quota);
  q.logger.Debug("cancelling compute request", IDField("resource_id", requestID));
  if (quota->callbacks_.OnCancel) quota->callbacks_.OnCancel(quota);
  q.logger.Debug("compute request was canceled", IDField("resource_id", requestID));
}

void Manager::Free(const QuotaPtr& quota) {
  if (!quota) logger_.Panic("attempt to free nil quota");
  indexEntry& entry = userQueue(quota->queue_name_, quota->request_.User);
  Queue& q = entry.queue;
  auto found = q.allocations.find(quota->allocationID_);
  if (found == q.allocations.end()) {
    q.logger.Debug("compute allocation free was skipped: already freed", AllocationIDField(quota->allocationID_));
  } else {
    QuotaPtr granted = found->second;
    if (!granted->isAllocated_) {
      q.logger.Panic("non-allocated compute request found in 'allocations' map", RequestIDField(granted->requestID_),
                     AllocationIDField(granted->allocationID_));
    }
    q.allocations.erase(found);
    if (!granted->request_.IsEmpty()) {
      const int64_t cpu = granted->limit_.CPU, ram = granted->limit_.RAM;
      q.logger.Debug("freeing resources", kxlog::Int64("cpu", cpu), kxlog::Int64("ram", ram));
      if (granted->callbacks_.OnFree) granted->callbacks_.OnFree(granted);
      q.cpu->Release(cpu);
      q.ram->Release(ram);
      q.logger.Debug("allocated resources request was released", kxlog::Int64("cpu", cpu), kxlog::Int64("ram", ram));
      granted->isAllocated_ = false;
    }
    q.logger.Debug("compute allocation was freed", kxlog::Int64("cpuLimit", granted->limit_.CPU),
                   RAMAvailableField(granted->limit_.RAM), RequestIDField(granted->requestID_),
                   AllocationIDField(granted->allocationID_));
  }

  allocateAllNext();

  // The empty user's queue stays: owners that do not tell users apart keep
  // using it.
  if (q.requests.Empty() && q.allocations.empty() && !entry.user.empty()) {
    auto& rr = queueRR_[q.name];
    const size_t i = entry.i;
    rr[i] = rr.back();
    rr[i]->i = i;
    rr.pop_back();
    queueIndex_[q.name].erase(entry.user);  // destroys entry
  }
}

void Manager::allocateAllNext() {
  size_t cursor = rrStart_;
  size_t maxUsers = 0;
  std::vector<char> flags = flags_.Get();
  for (const std::string& name : byPriority_) {
    auto it = queueRR_.find(name);
    if (it == queueRR_.end()) {
      logger_.Panic("attempt to process unknown queue: incorrect contents of prioritized queue names list",
                    kxlog::String("queueName", name));
    }
    const std::vector<indexEntry*>& rr = it->second;
    const size_t n = rr.size();
    maxUsers = std::max(maxUsers, n);
    flags.assign(n, 0);
    if (n == 0) continue;
    // The cursor runs on from sweep to sweep and from queue to queue; a full
    // sweep brings it back to where the sweep began.
    for (bool granted = true; granted;) {
      granted = false;
      for (size_t step = 0; step < n; ++step) {
        cursor = (cursor + 1) % n;
        if (flags[cursor]) continue;
        if (allocateOneNext(rr[cursor]->queue)) {
          granted = true;
        } else {
          flags[cursor] = 1;
        }
      }
    }
  }
  flags_.Put(std::move(flags));
  if (maxUsers > 0) rrStart_ = (rrStart_ + 1) % maxUsers;
}

bool Manager::allocateOneNext(Queue& q) {
  if (q.Blocked()) return false;
  for (auto it = q.requests.begin(); it != q.requests.end(); ++it) {
    if (!canAllocate(q, *it->second)) continue;
    // allocate takes the quota out of the line on success: hold it here.
    QuotaPtr quota = it->second;
    if (!allocate(q, quota)) continue;
    q.logger.Debug("new compute allocation", kxlog::Int64("cpuLimit", quota->limit_.CPU),
                   RAMAvailableField(quota->limit_.RAM), RequestIDField(quota->requestID_),
                   AllocationIDField(quota->allocationID_));
    return true;
  }
  return false;
}

bool Manager::canAllocate(const Queue& q, const Quota& quota) const {
  if (quota.isAllocated_) return false;
  return q.cpu->CanAllocate(quota.request_.CPU) && q.ram->CanAllocate(quota.request_.RAM);
}

bool Manager::allocate(Queue& q, const QuotaPtr& quota) {
  const kxlog::Logger log = q.logger.With(kxlog::String("queue", q.name), RequestIDField(quota->requestID_),
                                          AllocationIDField(quota->allocationID_));
  if (quota->isAllocated_) log.Panic("attempt to allocate resources for the same compute request twice");
  quota->limit_.CPU = q.cpu->Allocate(quota->request_.CPU);
  quota->limit_.RAM = q.ram->Allocate(quota->request_.RAM);
  log.Debug("allocating resources", kxlog::Int64("cpu", quota->limit_.CPU), kxlog::Int64("ram", quota->limit_.RAM));
  quota->callbacks_.OnAllocate(quota);
  if (quota->isAllocated_) {
    if (q.allocations.contains(quota->allocationID_)) {
      log.Panic("broken resources allocation logic: allocation ID dupliate detected");
    }
    q.allocations.emplace(quota->allocationID_, quota);
    q.StopWaiting(quota);
    log.Debug("allocated resources request was deleted", kxlog::Int64("cpu", quota->limit_.CPU),
              kxlog::Int64("ram", quota->limit_.RAM));
    return true;
  }
  q.cpu->Release(quota->limit_.CPU);
  q.ram->Release(quota->limit_.RAM);
  log.Debug("allocating resources was released because OnAllocate callback did not call Allocated()",
            kxlog::Int64("cpu", quota->limit_.CPU), kxlog::Int64("ram", quota->limit_.RAM));
  return false;
}

std::vector<std::string> Manager::UsersInTurn(std::string_view queue) const {
  std::vector<std::string> out;
  if (auto it = queueRR_.find(std::string(queue)); it != queueRR_.end()) {
    for (const indexEntry* e : it->second) out.push_back(e->user);
  }
  return out;
}

}  // namespace orvane::compute
