// The control groups of a process as /proc/<pid>/cgroup lists them, and the
// groups above them: where the limits that bind a process (its CPU quota, its
// memory limit) are read. Reads the files anew on every call; safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::kxos {

// The groups of a process that a controller's limits come from.
struct CgroupPaths {
  std::optional<std::string> unified;  // its group in the version 2 hierarchy
  std::optional<std::string> v1;       // its group in the version 1 hierarchy of the controller
};

// The groups that proc_cgroup (the form of /proc/self/cgroup) names for
// controller ("cpu", "memory"); neither when the file cannot be read.
CgroupPaths ProcessCgroup(const std::string& proc_cgroup, std::string_view controller);

// The directories of the group at path in the hierarchy mounted at mount,
// then those of its ancestors up to the root's: a limit of a parent binds
// its children as well.
std::vector<std::string> CgroupDirsUp(const std::string& mount, std::string path);

}  // namespace orvane::kxos
