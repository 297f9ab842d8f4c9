// What a serving process has spent so far, read from /proc, for the
// benchmarks that report the server's CPU and context switches a request:
// read before and after a run, the difference is the run's. And what the
// benchmark's own process spends on each message of a run.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace orvane::bench {

// The user and system CPU of a process so far (all its threads, ended ones
// included), in microseconds; 0 when it cannot be read.
inline double CPUMicros(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t end = s.rfind(')');
  if (end == std::string::npos) return 0;
  // The fields after the command, which may hold blanks, in parentheses.
  std::istringstream rest(s.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The context switches (voluntary and not) of every thread of a process so
// far: the threads of another process count their own, in /proc/<pid>/task;
// this process's own, ended threads included, come from getrusage.
inline double Switches(pid_t pid) {
  if (pid == getpid()) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
  }
  double n = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:"))
        n += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return n;
}

// The CPU and the context switches of the benchmark's whole process a
// message, from its making to Report at the end of the timed loop: client
// and server alike, and the core's background work (the system events of
// the commits, which go on behind the streams). A stream whose messages each
// wait for threads to wake shows it in ctxsw/msg beside the echo's.
class PerMessage {
 public:
  PerMessage() : cpu_(CPUMicros(getpid())), switches_(Switches(getpid())) {}
  void Report(benchmark::State& state, size_t messagesPerIteration) const {
    const double n =
        static_cast<double>(state.iterations()) * static_cast<double>(messagesPerIteration);
    if (n == 0) return;
    state.counters["cpu_us/msg"] = (CPUMicros(getpid()) - cpu_) / n;
    state.counters["ctxsw/msg"] = (Switches(getpid()) - switches_) / n;
  }

 private:
  const double cpu_;
  const double switches_;
};

}  // namespace orvane::bench
