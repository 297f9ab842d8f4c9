// What a planning controller may spend and how it divides it: the global
// budget (ComputeResources), the queues (QueueConfig), and the defaults that
// come from the machine (its memory limit, usable CPUs, automatic per-queue
// limits of the four standard queues, default amounts of a request). The
// command runner and the storage controller embed these records in their
// configuration sections and build their compute planners from them.
//
// Thread safety: plain values and pure functions; the machine queries may be
// called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"
#include "util/kxjson/values.h"
#include "util/kxlog/kxlog.h"

namespace orvane::ctlconfig {

inline constexpr std::string_view kQueueUITasks = "ui-tasks";
inline constexpr std::string_view kQueueLight = "light";
inline constexpr std::string_view kQueueMedium = "medium";
inline constexpr std::string_view kQueueHeavy = "heavy";

// The standard queues in the order a planner serves them.
inline constexpr std::array<std::string_view, 4> QueuesByPriority = {kQueueUITasks, kQueueLight, kQueueMedium,
                                                                     kQueueHeavy};

// Whether name is one of QueuesByPriority.
bool IsStandardQueue(std::string_view name);

// The global budget. YAML keys "cpu" and "memory", left out when zero.
struct ComputeResources {
  // YAML "cpu". Default the usable CPU count; must be above zero. Cores
  // available for planned work.
  int64_t CPU = 0;
  // YAML "memory". Default the default RAM limit (the machine's memory less
  // a reserve); must be above zero. Bytes available for planned work.
  kxjson::SizeUnit RAM;

  // A zero CPU becomes the usable CPU count, a zero RAM the default RAM limit.
  void LoadDefaults();
  // The same with the machine's figures given.
  void LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit);
  // "cpu: ..." and "memory: ..." for values of zero or less, one per line.
  kxerr::Error Validate() const;
  // An absent base gives patch, an absent patch gives base; otherwise the
  // patch's non-zero values over the base.
  static std::optional<ComputeResources> Patch(const std::optional<ComputeResources>& base,
                                               const std::optional<ComputeResources>& patch);

  friend bool operator==(const ComputeResources&, const ComputeResources&) = default;
};

// One queue. YAML keys "name", "unlimited", "cores", "maxConcurrency",
// "maxConcurrencyNoPlanning", "memorySoftLimit", "memoryHardLimit", each left
// out when empty or zero.
struct QueueConfig {
  // YAML "name". Required. What requests name the queue by.
  std::string Name;
  // YAML "unlimited". Default false. True: not held back by any budget.
  bool Unlimited = false;
  // YAML "cores". Default the usable CPU count; must be above zero. The most
  // cores one request of the queue is granted.
  int64_t Cores = 0;
  // YAML "maxConcurrency". Default 100; must be above zero. Cores-sized
  // slots of one user: a user's CPU budget is Cores x MaxConcurrency.
  int64_t MaxConcurrency = 0;
  // YAML "maxConcurrencyNoPlanning". Default 100; must be above zero.
  // Concurrency of work run without planning; the planner does not use it.
  int64_t MaxConcurrencyNoPlanning = 0;
  // YAML "memorySoftLimit". Default 85 % of the hard limit (hard / 100 x
  // 85); must not be zero. New requests of a user are admitted only while
  // the user's granted RAM in the queue is below it.
  kxjson::SizeUnit RAMSoftLimit;
  // YAML "memoryHardLimit". Default the soft limit when that is set, else
  // half of the default RAM limit; not below the soft limit. The most RAM
  // one request is granted and the ceiling of a user's granted RAM in the
  // queue.
  kxjson::SizeUnit RAMHardLimit;

  int64_t SharedRAM() const { return RAMHardLimit.Int64() - RAMSoftLimit.Int64(); }

  // Fills zero values from the machine (usable CPUs, default RAM limit).
  void LoadDefaults();
  // In order: Cores, MaxConcurrency and MaxConcurrencyNoPlanning (usable_cpus,
  // 100, 100); the hard limit (the soft limit when set, else half of
  // default_ram_limit); the soft limit (hard / 100 x 85).
  void LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit);
  // Every problem, one per line, unlimited queues included.
  kxerr::Error Validate() const;

  friend bool operator==(const QueueConfig&, const QueueConfig&) = default;
};

// A standard queue's automatic memory limits (GetAutomaticRAMLimits): what a
// queue's "memorySoftLimit" and "memoryHardLimit" take when the
// configuration leaves them out. Not read from YAML.
struct RAMLimits {
  // Default 0. Becomes the queue's RAMSoftLimit: a user's new requests are
  // admitted while the user's granted RAM is below it.
  kxjson::SizeUnit SoftLimit;
  // Default 0. Becomes the queue's RAMHardLimit: the most RAM one request is
  // granted; never below SoftLimit as GetAutomaticRAMLimits makes them.
  kxjson::SizeUnit HardLimit;
  friend bool operator==(const RAMLimits&, const RAMLimits&) = default;
};

// A standard queue's share of the machine's CPUs, as GetAutomaticCPULimits
// splits them. Not read from YAML.
struct CPULimits {
  // Default 0. The cores one request may take: every usable CPU.
  int64_t Cores = 0;
  // Default 0. How many requests may run at once per core.
  int64_t MaxConcurrencyPerCore = 0;
  // Default 0. How many requests may run at once without planning.
  int64_t MaxConcurrencyNoPlanning = 0;
  friend bool operator==(const CPULimits&, const CPULimits&) = default;
};

// The memory limit in effect for the process, in bytes: the machine's total
// (MemTotal of /proc/meminfo), or the process's cgroup memory limit when one
// is set and smaller; 0 when neither can be read (logged as a warning).
uint64_t GetEffectiveMemoryLimit(const kxlog::Logger& logger);
// The same, reading proc_dir/meminfo, proc_dir/self/cgroup and the cgroup
// hierarchy mounted at cgroup_dir.
uint64_t GetEffectiveMemoryLimitAt(const kxlog::Logger& logger, const std::string& proc_dir,
                                   const std::string& cgroup_dir);

// The number of CPUs this process may use (kxos::UsableCPUs: its affinity
// mask, fewer under a CPU quota of its control group); at least 1.
int64_t UsableCPUCount();

// total (at most 2^63-1) minus a reserve of 5 %, the reserve held between
// 3 GiB and 15 GiB; never below 0.
int64_t defaultRAMlimit(uint64_t total);
// defaultRAMlimit of this machine's effective memory limit.
int64_t DefaultRAMLimit();

// Splits available RAM between the four standard queues.
std::map<std::string, RAMLimits> GetAutomaticRAMLimits(int64_t available);
// Per standard queue {cpus, per-core concurrency, concurrency without planning}.
std::map<std::string, CPULimits> GetAutomaticCPULimits(int64_t cpus);

// The cores of a request that states none, given the queue's CPU limit.
int64_t DefaultQueueCPU(std::string_view queue, int64_t limit);
// The bytes of a request that states none, given the queue's RAM limit.
int64_t DefaultQueueRAM(std::string_view queue, int64_t limit);

}  // namespace orvane::ctlconfig
