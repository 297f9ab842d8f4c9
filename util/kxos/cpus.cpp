#include "util/kxos/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "util/kxos/cgroup.h"

namespace orvane::kxos {

namespace {

// The CPUs that quota microseconds of every period grant, rounded up: a
// quota of 1.5 CPUs still runs two threads at once.
int QuotaToCPUs(double quota, double period) { return std::max(1, static_cast<int>(std::ceil(quota / period))); }

// The quota of one version 2 group: "max <period>" is none.
std::optional<int> GroupQuotaV2(const std::string& dir) {
  std::ifstream max(dir + "/cpu.max");
  std::string quota;
  double period = 0;
  if (!(max >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  char* end = nullptr;
  const double q = std::strtod(quota.c_str(), &end);
  if (*end != '\0' || q <= 0) return std::nullopt;
  return QuotaToCPUs(q, period);
}

// The quota of one version 1 group: -1 is none.
std::optional<int> GroupQuotaV1(const std::string& dir) {
  std::ifstream quota_file(dir + "/cpu.cfs_quota_us"), period_file(dir + "/cpu.cfs_period_us");
  double quota = 0, period = 0;
  if (!(quota_file >> quota) || !(period_file >> period) || quota <= 0 || period <= 0) return std::nullopt;
  return QuotaToCPUs(quota, period);
}

}  // namespace

int QuotaCPUs(const std::string& proc_cgroup, const std::string& cgroup_root) {
  const CgroupPaths groups = ProcessCgroup(proc_cgroup, "cpu");
  int best = 0;
  const auto take = [&best](std::optional<int> n) {
    if (n) best = best == 0 ? *n : std::min(best, *n);
  };
  if (groups.unified) {
    for (const std::string& dir : CgroupDirsUp(cgroup_root, *groups.unified)) take(GroupQuotaV2(dir));
  }
  if (groups.v1) {
    for (const std::string& dir : CgroupDirsUp(cgroup_root + "/cpu", *groups.v1)) take(GroupQuotaV1(dir));
  }
  return best;
}

int UsableCPUsAt(const std::string& proc_cgroup, const std::string& cgroup_root) {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  if (const int quota = QuotaCPUs(proc_cgroup, cgroup_root); quota > 0) n = std::min(n, quota);
  return std::max(1, n);
}

int UsableCPUs() { return UsableCPUsAt("/proc/self/cgroup", "/sys/fs/cgroup"); }

}  // namespace orvane::kxos
