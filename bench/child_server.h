// The server processes the benchmarks start: each dies with the thread that
// started it, so a benchmark that aborts or is killed leaves no server
// running on. setpriv sets the parent-death signal and then execs the server
// in its own process, so the pid stays the server's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/core/testserver/server_process.h"

namespace orvane::bench {

// args (the server's whole argument vector) run so that the server gets
// SIGKILL when the starting thread ends.
// REQUIRES: the starting thread outlives the server (the benchmark's own).
inline core::testserver::ServerProcess::Program DiesWithUs(std::vector<std::string> args) {
  std::vector<std::string> all{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return {std::move(all)};
}

#ifdef API_TEST_SERVER
// The API test server on dbDir and a free loopback port, its core section
// read from coreYaml when one is given, as DiesWithUs runs it.
inline core::testserver::ServerProcess::Program TestServerDiesWithUs(const std::string& dbDir,
                                                                     const std::string& coreYaml = "") {
  std::vector<std::string> args{API_TEST_SERVER, dbDir, "127.0.0.1:0"};
  if (!coreYaml.empty()) args.push_back(coreYaml);
  return DiesWithUs(std::move(args));
}
#endif

}  // namespace orvane::bench
