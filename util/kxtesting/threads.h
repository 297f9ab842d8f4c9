// What the threads of the test's own process are: tests of pools that start
// threads as work comes and end them when idle count them by name.
//
// Thread safety: may run on any thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::kxtesting {

// The threads of this process named name now.
inline int ThreadsNamed(std::string_view name) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string comm;
    std::getline(std::ifstream(it->path() / "comm"), comm);
    n += comm == name ? 1 : 0;
  }
  return n;
}

}  // namespace orvane::kxtesting
