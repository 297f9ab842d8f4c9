// Helper process of the KX_FAILPOINTS tests: enables the points from the
// environment, then prints the status of each point named on its command
// line, also when a bad entry ends the process inside Init.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/kxfail/kxfail.h"

namespace {
std::vector<std::string>* names;

void PrintStatuses() {
  for (const auto& n : *names) {
    auto s = orvane::kxfail::Status(n);
    std::printf("%s: %s\n", n.c_str(), s ? s->c_str() : "disabled");
  }
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  names = new std::vector<std::string>(argv + 1, argv + argc);
  std::atexit(PrintStatuses);
  orvane::kxfail::Init();
  return 0;
}
