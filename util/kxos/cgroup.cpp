#include "util/kxos/cgroup.h"

#include <fstream>

namespace orvane::kxos {

CgroupPaths ProcessCgroup(const std::string& proc_cgroup, std::string_view controller) {
  CgroupPaths out;
  std::ifstream self(proc_cgroup);
  std::string line;
  const std::string wanted = "," + std::string(controller) + ",";
  while (std::getline(self, line)) {
    // hierarchy-id:controllers:path
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      out.unified = line.substr(b + 1);
    } else if (("," + controllers + ",").find(wanted) != std::string::npos) {
      out.v1 = line.substr(b + 1);
    }
  }
  return out;
}

std::vector<std::string> CgroupDirsUp(const std::string& mount, std::string path) {
  std::vector<std::string> dirs;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    dirs.push_back(mount + (path == "/" ? "" : path));
    if (path.empty() || path == "/") return dirs;
    const size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

}  // namespace orvane::kxos
