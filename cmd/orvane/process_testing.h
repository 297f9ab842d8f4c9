// What the tests that run the server program as a process share: a
// directory of their own per test, the environment a child server gets
// (the test's, without the QX_ settings that would configure it, and a home
// of its own), its start on ports of the test's and the wait for its
// start-up report. Test binaries only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxfs/kxfs_testing.h"
#include "util/kxnet/kxnet_testing.h"
#include "util/kxproc/child_testing.h"
#include "util/kxtesting/wait.h"

namespace orvane::server::testing {

// The configuration, the database, the main root and the process's output
// of one test, removed with it.
using Dir = kxfs::testing::TempDir;

// The test's environment without QX_ settings, with home as HOME.
inline std::vector<std::string> ServerEnv(const std::string& home) {
  return kxproc::testing::ChildEnv(home, [](std::string_view kv) { return kv.starts_with("QX_"); });
}

// One server process: its main root, its configuration file ("" for none:
// the options make the whole configuration), its three option ports (free
// ones unless given, each of its own: tests run side by side, and the
// options' default ports are checked before a configuration file is read),
// its home, and the files its standard output and error go to.
struct ServerProcess {
  std::string main_root;
  std::string config;
  int listen_port = kxnet::testing::FreePort(), http_port = kxnet::testing::FreePort(),
      monitoring_port = kxnet::testing::FreePort();
  std::string home, out, err;
};

#ifdef ORVANE_BIN
// The server program started as p says, in ServerEnv(p.home).
inline kx::Result<std::unique_ptr<kxproc::testing::Child>> StartServer(const ServerProcess& p) {
  std::vector<std::string> argv = {ORVANE_BIN,
                                   "--main-root",
                                   p.main_root,
                                   "--listen-port",
                                   std::to_string(p.listen_port),
                                   "--listen-http-port",
                                   std::to_string(p.http_port),
                                   "--monitoring-port",
                                   std::to_string(p.monitoring_port)};
  if (!p.config.empty()) argv.insert(argv.begin() + 1, {"--config", p.config});
  return kxproc::testing::Child::Start({.args = argv, .env = ServerEnv(p.home), .out = p.out, .err = p.err});
}
#endif

// Whether server has printed its start-up report, which comes after its
// last service has started, into the file out within 60 s; false as soon
// as it is gone. The caller asserts, with the server's output.
inline bool WaitStartReport(const kxproc::testing::Child* server, const std::string& out) {
  bool started = false;
  (void)kxtesting::WaitUntil(
      "the server's start-up report",
      [&] {
        started = kxfs::testing::ReadFile(out).find("Connect from a Desktop App") != std::string::npos;
        return started || !server || !server->Running();
      },
      std::chrono::seconds(60));
  return started;
}

}  // namespace orvane::server::testing
