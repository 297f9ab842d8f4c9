/*
 * Fills, checks and merges the compute budget and queue settings, and works out limits from memory
 * and CPU figures. Zero stands for "not set" in the defaults and in Patch, while Validate reports
 * it, so defaults have to be filled before checking. The LoadDefaults methods without arguments
 * query the machine and pass the figures to their overloads, which are plain arithmetic and give
 * the same result on any host.
 */
#include "controllers/shared/ctlconfig/compute.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace orvane::ctlconfig {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

constexpr int64_t kDefaultMaxConcurrency = 100;
constexpr int64_t kDefaultMaxConcurrencyNoPlanning = 100;

// a x num / den in the order the limits are defined (the product first),
// without the product leaving the 64-bit range on very large sizes.
int64_t MulDiv(int64_t a, int64_t num, int64_t den) {
  // Widening has to come before the multiplication. The division drops the fraction: 7 x 40 / 100
  // gives 2, where dividing first would give 0.
  return static_cast<int64_t>(static_cast<__int128>(a) * num / den);
}

}  // namespace

bool IsStandardQueue(std::string_view name) {
  return std::find(QueuesByPriority.begin(), QueuesByPriority.end(), name) != QueuesByPriority.end();
}

void ComputeResources::LoadDefaults() { LoadDefaults(UsableCPUCount(), DefaultRAMLimit()); }

void ComputeResources::LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit) {
  // Only an exact zero is replaced; a negative value stays for Validate to report.
  if (CPU == 0) CPU = usable_cpus;
  if (RAM.Int64() == 0) RAM = kxjson::SizeUnit(default_ram_limit);
}

kxerr::Error ComputeResources::Validate() const {
  kxerr::Error cpu, ram;
  if (CPU <= 0) cpu = kxerr::New("cpu: amount of available CPU cannot be zero negative");
  if (RAM.Int64() <= 0) ram = kxerr::New("memory: amount of available RAM cannot be zero negative");
  return kxerr::Join(cpu, ram);
}

std::optional<ComputeResources> ComputeResources::Patch(const std::optional<ComputeResources>& base,
                                                        const std::optional<ComputeResources>& patch) {
  // When both are absent, this returns the empty patch, so the result is absent too.
  if (!base) return patch;
  if (!patch) return base;
  ComputeResources out = *base;
  // Because zero means "not set", a patch cannot reset a base value to zero.
  if (patch->CPU != 0) out.CPU = patch->CPU;
  if (patch->RAM.Int64() != 0) out.RAM = patch->RAM;
  return out;
}

void QueueConfig::LoadDefaults() { LoadDefaults(UsableCPUCount(), DefaultRAMLimit()); }

void QueueConfig::LoadDefaults(int64_t usable_cpus, int64_t default_ram_limit) {
  if (Cores == 0) Cores = usable_cpus;
  if (MaxConcurrency == 0) MaxConcurrency = kDefaultMaxConcurrency;
  if (MaxConcurrencyNoPlanning == 0) MaxConcurrencyNoPlanning = kDefaultMaxConcurrencyNoPlanning;
  // The hard limit must be settled first, since the soft limit below is derived from it. With only
  // a soft limit of 5000 set, both end up at 5000.
  if (RAMHardLimit.Int64() == 0) {
    RAMHardLimit = RAMSoftLimit.Int64() != 0 ? RAMSoftLimit : kxjson::SizeUnit(default_ram_limit / 2);
  }
  // Dividing first avoids overflow but works in whole hundreds: 199 / 100 x 85 gives 85, not 169.
  if (RAMSoftLimit.Int64() == 0) RAMSoftLimit = kxjson::SizeUnit(RAMHardLimit.Int64() / 100 * 85);
}

kxerr::Error QueueConfig::Validate() const {
  std::vector<kxerr::Error> errs;
  if (Name.empty()) errs.push_back(kxerr::New("empty queue names are not allowed"));
  if (Cores <= 0) errs.push_back(kxerr::Newf("no CPUs available (cores = {})", Cores));
  if (MaxConcurrency <= 0) {
    errs.push_back(kxerr::Newf("has max concurrency set to {} (<=0), which makes queue useless", MaxConcurrency));
  }
  if (MaxConcurrencyNoPlanning <= 0) {
    errs.push_back(kxerr::Newf("has max concurrency without planning set to {} (<=0), which makes queue useless",
                               MaxConcurrencyNoPlanning));
  }
  if (RAMSoftLimit.Int64() == 0) errs.push_back(kxerr::New("RAM soft limit is not set"));
  if (RAMHardLimit.Int64() == 0) errs.push_back(kxerr::New("RAM hard limit is not set"));
  // A zero hard limit with a soft limit set yields this message as well as the one above.
  if (RAMHardLimit.Int64() < RAMSoftLimit.Int64()) errs.push_back(kxerr::New("RAM hard limit is lower than soft limit"));
  return kxerr::JoinList(errs);
}

int64_t defaultRAMlimit(uint64_t total) {
  // Capped while still unsigned; a direct cast of the largest unsigned value would turn negative.
  const int64_t t = static_cast<int64_t>(std::min<uint64_t>(total, std::numeric_limits<int64_t>::max()));
  // For 16 GiB, 5 % is 0.8 GiB and is raised to 3, leaving 13 GiB; for 400 GiB, 20 is lowered to
  // 15, leaving 385.
  const int64_t reserve = std::clamp<int64_t>(t / 100 * 5, 3 * kGiB, 15 * kGiB);
  return std::max<int64_t>(t - reserve, 0);
}

int64_t DefaultRAMLimit() { return defaultRAMlimit(GetEffectiveMemoryLimit(kxlog::Nop())); }

std::map<std::string, RAMLimits> GetAutomaticRAMLimits(int64_t a) {
  using kxjson::SizeUnit;
  std::map<std::string, RAMLimits> out;
  // On small machines the three work queues get the same 90 %, with soft equal to hard, and
  // ui-tasks may grow to the whole amount. These are overlapping ceilings, not shares that add up
  // to a.
  if (a < 15 * kGiB) {
    const int64_t rest = a - a / 10;
    out[std::string(kQueueUITasks)] = {SizeUnit(a / 10), SizeUnit(a)};
    for (std::string_view q : {kQueueLight, kQueueMedium, kQueueHeavy}) out[std::string(q)] = {SizeUnit(rest), SizeUnit(rest)};
    return out;
  }
  // 5 % of 15 GiB is 0.75 GiB, raised to 2; 64 GiB gives 3.2; 200 GiB gives 10, lowered to 5.
  const int64_t r = std::clamp<int64_t>(MulDiv(a, 5, 100), 2 * kGiB, 5 * kGiB);
  const int64_t rest = a - r;
  out[std::string(kQueueUITasks)] = {SizeUnit(r), SizeUnit(2 * r)};
  out[std::string(kQueueLight)] = {SizeUnit(MulDiv(rest, 40, 100)), SizeUnit(MulDiv(rest, 60, 100))};
  out[std::string(kQueueMedium)] = {SizeUnit(MulDiv(rest, 55, 100)), SizeUnit(MulDiv(rest, 80, 100))};
  // Up to a rest of 50 GiB the percentages are the larger values; beyond that the fixed gaps of 10
  // and 5 GiB win. A rest of 195 GiB gives 185 and 190.
  out[std::string(kQueueHeavy)] = {SizeUnit(std::max(MulDiv(rest, 80, 100), rest - 10 * kGiB)),
                                   SizeUnit(std::max(MulDiv(rest, 90, 100), rest - 5 * kGiB))};
  return out;
}

// The CPU count is not divided: each queue gets all of it, and only the concurrency figures
// differ.
std::map<std::string, CPULimits> GetAutomaticCPULimits(int64_t cpus) {
  return {
      {std::string(kQueueUITasks), {cpus, 100, 100}},
      {std::string(kQueueLight), {cpus, 50, 50}},
      {std::string(kQueueMedium), {cpus, 10, 10}},
      {std::string(kQueueHeavy), {cpus, 4, 1}},
  };
}

// For the standard queues the limit caps the result, so a limit of 0 gives 0. An unknown queue
// gets 1 without the limit being looked at.
int64_t DefaultQueueCPU(std::string_view queue, int64_t limit) {
  if (queue == kQueueHeavy) return std::min<int64_t>(limit, 16);
  if (queue == kQueueMedium) return std::min<int64_t>(limit, 2);
  if (queue == kQueueLight || queue == kQueueUITasks) return std::min<int64_t>(limit, 1);
  return 1;
}

// Medium and unknown queues share the last line, and here the limit caps unknown names too.
int64_t DefaultQueueRAM(std::string_view queue, int64_t limit) {
  if (queue == kQueueHeavy) return std::min(limit, 32 * kGiB);
  if (queue == kQueueLight) return std::min(limit, 512 * kMiB);
  if (queue == kQueueUITasks) return std::min(limit, 100 * kMiB);
  return std::min(limit, kGiB);
}

}  // namespace orvane::ctlconfig
