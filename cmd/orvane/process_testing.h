// What the tests that run the server program as a process share: a
// directory of their own per test, and the environment a child server gets
// (the test's, without the QX_ settings that would configure it, and a home
// of its own). Test binaries only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/kxfs/kxfs_testing.h"
#include "util/kxproc/child_testing.h"

namespace orvane::server::testing {

// The configuration, the database, the main root and the process's output
// of one test, removed with it.
using Dir = kxfs::testing::TempDir;

// The test's environment without QX_ settings, with home as HOME.
inline std::vector<std::string> ServerEnv(const std::string& home) {
  return kxproc::testing::ChildEnv(home, [](std::string_view kv) { return kv.starts_with("QX_"); });
}

}  // namespace orvane::server::testing
