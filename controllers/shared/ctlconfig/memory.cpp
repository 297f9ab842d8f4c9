#include <sched.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "controllers/shared/ctlconfig/compute.h"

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
    if (key == "MemTotal:") return unit.find("kB") != std::string::npos ? value * 1024 : value;
  }
  return std::nullopt;
}

// The smallest limit set in the cgroup at path and its ancestors: a limit
// of a parent binds the children as well. "max" is no limit.
std::optional<uint64_t> SmallestLimitUp(const std::string& root, std::string path, const char* file) {
  std::optional<uint64_t> best;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (auto text = ReadFile(root + (path == "/" ? "" : path) + "/" + file)) {
      if (auto v = ParseUint(*text); v && (!best || *v < *best)) best = v;
    }
    if (path.empty() || path == "/") return best;
    const size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

// The memory limit of the process's cgroup (version 2, else version 1).
std::optional<uint64_t> CgroupLimit(const std::string& proc_dir, const std::string& cgroup_dir) {
  auto cgroups = ReadFile(proc_dir + "/self/cgroup");
  if (!cgroups) return std::nullopt;
  std::istringstream in(*cgroups);
  std::string line;
  std::optional<uint64_t> limit;
  while (std::getline(in, line)) {
    // hierarchy-id:controllers:path
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    std::optional<uint64_t> v;
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      v = SmallestLimitUp(cgroup_dir, path, "memory.max");
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      v = SmallestLimitUp(cgroup_dir + "/memory", path, "memory.limit_in_bytes");
    }
    if (v && (!limit || *v < *limit)) limit = v;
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
  if (cgroup && (!total || *cgroup < *total)) return *cgroup;
  return total.value_or(0);
}

uint64_t GetEffectiveMemoryLimit(const kxlog::Logger& logger) {
  return GetEffectiveMemoryLimitAt(logger, "/proc", "/sys/fs/cgroup");
}

int64_t UsableCPUCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace orvane::ctlconfig
