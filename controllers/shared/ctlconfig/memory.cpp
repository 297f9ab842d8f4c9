/*
 * Finds how much memory the process may use: the machine's total from meminfo, or the smallest
 * limit set on the process's cgroup path when that is lower. The directories are parameters of the
 * inner function, so a test can supply its own trees. A result of 0 means that neither source gave
 * a value.
 */
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "controllers/shared/ctlconfig/compute.h"
#include "util/kxos/cgroup.h"
#include "util/kxos/cpus.h"

namespace orvane::ctlconfig {

namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "max" fails at its first letter, and "12x" leaves end short of
  // the text's end.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// MemTotal of a meminfo text, in bytes.
std::optional<uint64_t> MemTotal(std::string_view meminfo) {
  std::istringstream in{std::string(meminfo)};
  std::string key, unit;
  uint64_t value = 0;
  while (in >> key >> value) {
    std::getline(in, unit);
    // The number is scaled only when the rest of its line names kB: "MemTotal: 16384000 kB" gives
    // 16384000 * 1024 = 16777216000.
    if (key == "MemTotal:") return unit.find("kB") != std::string::npos ? value * 1024 : value;
  }
  return std::nullopt;
}

// The memory limit of the process's cgroup, the smallest on its path of
// either version ("max" is none).
std::optional<uint64_t> CgroupLimit(const std::string& proc_dir, const std::string& cgroup_dir) {
  const kxos::CgroupPaths groups = kxos::ProcessCgroup(proc_dir + "/self/cgroup", "memory");
  std::optional<uint64_t> limit;
  const auto take = [&limit](const std::string& file) {
    if (auto text = ReadFile(file)) {
      // Limits bind from every level, so the smallest wins: "max" in a/b and 2000 in a give 2000.
      if (auto v = ParseUint(*text); v && (!limit || *v < *limit)) limit = v;
    }
  };
  if (groups.unified) {
    for (const std::string& dir : kxos::CgroupDirsUp(cgroup_dir, *groups.unified)) take(dir + "/memory.max");
  }
  if (groups.v1) {
    for (const std::string& dir : kxos::CgroupDirsUp(cgroup_dir + "/memory", *groups.v1))
      take(dir + "/memory.limit_in_bytes");
  }
  return limit;
}

}  // namespace

uint64_t GetEffectiveMemoryLimitAt(const kxlog::Logger& logger, const std::string& proc_dir,
                                   const std::string& cgroup_dir) {
  std::optional<uint64_t> total;
  if (auto meminfo = ReadFile(proc_dir + "/meminfo")) {
    total = MemTotal(*meminfo);
  }
  if (!total) {
    logger.Warn("failed to get total physical memory size", kxlog::String("path", proc_dir + "/meminfo"));
  }
  const std::optional<uint64_t> cgroup = CgroupLimit(proc_dir, cgroup_dir);
  // A cgroup value at or above the total restricts nothing, as with the 9223372036854771712 of an
  // unlimited version 1 group, and the total is returned.
  if (cgroup && (!total || *cgroup < *total)) return *cgroup;
  return total.value_or(0);
}

uint64_t GetEffectiveMemoryLimit(const kxlog::Logger& logger) {
  return GetEffectiveMemoryLimitAt(logger, "/proc", "/sys/fs/cgroup");
}

int64_t UsableCPUCount() { return kxos::UsableCPUs(); }

}  // namespace orvane::ctlconfig
