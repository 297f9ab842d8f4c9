// How many CPUs this process may use: the one count behind every default
// that sizes itself by the machine (the servers' completion queues, the
// client's stream queues, the controllers' compute and queue cores), so that
// under a CPU quota they all agree. Safe from any thread; every call reads
// the system again.
#pragma once

#include <string>

namespace orvane::kxos {

// The CPUs of the calling thread's affinity mask, fewer when a CPU quota of
// the process's control group grants fewer (QuotaCPUs); at least 1.
int UsableCPUs();
// UsableCPUs with the groups read from proc_cgroup and cgroup_root, as for
// QuotaCPUs.
int UsableCPUsAt(const std::string& proc_cgroup, const std::string& cgroup_root);

// The CPUs that the CPU quotas on the path of the process's control group
// grant, rounded up, the smallest of them up to the root; 0 when none limits.
// proc_cgroup has the form of /proc/self/cgroup; cgroup version 2 groups are
// read under cgroup_root ("cpu.max"), version 1 groups of the cpu controller
// under cgroup_root/cpu ("cpu.cfs_quota_us" over "cpu.cfs_period_us").
int QuotaCPUs(const std::string& proc_cgroup, const std::string& cgroup_root);

}  // namespace orvane::kxos
