// What one large transaction costs a serving process in resident memory,
// for the benchmarks that stage many tiny operations against the API test
// server (through the API, and from a template): the server as a process of
// its own with its staging limits lowered, its resident sizes read from
// /proc, and the check of the bound that the limits promise. The target
// defines API_TEST_SERVER, the program's path.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/child_server.h"
#include "bench/proc_usage.h"
#include "platform/core/testserver/server_process.h"

namespace orvane::bench {

// Both staging limits of the server (txStagedLimit, openTxStagedLimit).
inline constexpr int64_t kLargeTxLimitBytes = int64_t{256} << 20;
// What the server may hold above the limit at its peak, and above its start
// once idle.
inline constexpr double kLargeTxSlackMB = 100;

// A line of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); -1 when missing.
inline int64_t StatusBytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1) * 1024;
  }
  return -1;
}

// The process's resident size once it has been idle for two seconds (under
// a tenth of a CPU), at most two minutes: the events of a commit end after
// its sync has answered with the deletion of their records, and what that
// work gives back goes at its end.
inline int64_t SettledResident(pid_t pid) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + minutes(2);
  constexpr double kQuietMicros = 0.1 * 2e6;
  double used = CPUMicros(pid);
  auto since = steady_clock::now();
  while (steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(250));
    if (steady_clock::now() - since < seconds(2)) continue;
    const double now = CPUMicros(pid);
    if (now - used <= kQuietMicros) break;
    used = now;
    since = steady_clock::now();
  }
  return StatusBytes(pid, "VmRSS");
}

// The API test server on a fresh database with both staging limits at
// kLargeTxLimitBytes; its directory goes with it.
class LimitedServer {
 public:
  LimitedServer() : dir_(newDir()), process_(TestServerDiesWithUs(dir_ + "/db", coreYaml(dir_))) {}
  ~LimitedServer() {
    (void)process_.Kill(process_.Address().empty() ? SIGKILL : SIGINT);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Address() const { return process_.Address(); }
  pid_t Pid() const { return process_.Pid(); }

 private:
  static std::string newDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "largetx-XXXXXX").string();
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  static std::string coreYaml(const std::string& dir) {
    const std::string path = dir + "/core.yaml";
    std::ofstream(path) << "txStagedLimit: " << kLargeTxLimitBytes
                        << "\nopenTxStagedLimit: " << kLargeTxLimitBytes << "\n";
    return path;
  }
  std::string dir_;
  core::testserver::ServerProcess process_;
};

// Reads the server's final (settled) and peak resident memory above start
// into the counters beside their bounds; false, with the run marked as an
// error, when either is past its bound.
inline bool ReportLargeTxResident(benchmark::State& state, pid_t server, int64_t start) {
  constexpr double kMB = 1024.0 * 1024.0;
  const double final = static_cast<double>(SettledResident(server) - start) / kMB;
  const double peak = static_cast<double>(StatusBytes(server, "VmHWM") - start) / kMB;
  const double bound = static_cast<double>(kLargeTxLimitBytes) / kMB + kLargeTxSlackMB;
  state.counters["limit_MB"] = static_cast<double>(kLargeTxLimitBytes) / kMB;
  state.counters["start_MB"] = static_cast<double>(start) / kMB;
  state.counters["peak_MB"] = peak;
  state.counters["peak_bound_MB"] = bound;
  state.counters["final_MB"] = final;
  if (peak <= bound && final <= kLargeTxSlackMB) return true;
  char text[160];
  std::snprintf(text, sizeof text,
                "resident memory past its bound: peak %.0f MB (bound %.0f), final %.0f MB", peak,
                bound, final);
  state.SkipWithError(text);
  return false;
}

}  // namespace orvane::bench
