// Small transactions from real clients: the `orvane` program started as a
// user starts it (no options, a fresh main root, free ports, the token of
// its start-up report), and 1, 8 or 64 clients of Debian's python3-grpcio
// in up to four processes (driver.py beside this file), each opening a
// transaction, creating a root and committing it on a Tx stream of its own,
// every answer checked and a lost commit written again. Beside them the
// same driver's unary puts against Debian's etcd-server 3.4, the store a
// user would otherwise put small records in, with its data on tmpfs since
// 3.4 cannot be told to skip its syncs. The sides alternate (ours and etcd
// at 1 client, then at 8, then at 64), each on a fresh server. With them,
// reported only, the same clients against bench_api's bare framework echo
// (BM_RealClientTxEcho): the share of our server's figures that the
// framework and the loopback take before any work of ours.
//
// Each run measures a window in which every client sends back to back. The
// time of a run is the window over the requests answered in it, so the
// ratio of the pair is etcd's puts a second over our transactions a second;
// the counters: requests a second ("tx/s"), the serving process's CPU
// (user and system, from /proc) and context switches a request, and the
// CPU of the client processes a request (near a CPU each, they are what
// limits the run rather than the server).
//
// From the environment: BENCH_SERVER_CPUS, a CPU list both servers are
// pinned to (taskset -c; ours counts its completion queues from it, as the
// program takes no setting for them without a configuration file);
// BENCH_CLIENT_CPUS, a CPU list the client processes are pinned to, so that
// the server's share shows apart from the clients' (unset: unpinned, sharing
// the server's CPUs where those are set); BENCH_CLIENT_PROCESSES, the most
// processes the clients are spread over (4); BENCH_WINDOW_SECONDS, the
// window (5).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_usage.h"
#include "util/kxnet/kxnet_testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kEtcd = "/usr/bin/etcd";
constexpr const char* kPython = "/usr/bin/python3";

std::string Env(const char* name, const std::string& otherwise = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : otherwise;
}

// A fresh directory below base, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const fs::path& base, const std::string& prefix) {
    std::string tmpl = (base / (prefix + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool Made() const { return !path_.empty(); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// The server's ports and etcd's: each distinct from the others this
// process took and held against the other test processes until long after
// the server has bound it, and below the kernel's ephemeral range. Probes
// that bound port 0 and let it go handed the same port out twice in a row.
using orvane::kxnet::testing::FreePort;

// A child process with pipes to its stdin and from its stdout (its stderr
// to errFile when given), stopped and reaped at the end. The environment
// is ours with env over it, less the proxy variables (gRPC clients follow
// them, and the servers here are on loopback) and the server program's own
// (QX_*), which would change the server a user starts with no options.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& env,
        const std::string& errFile = "") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]), close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!errFile.empty())
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      const bool drop = key.ends_with("_proxy") || key.ends_with("_PROXY") || key.starts_with("QX_");
      const bool set = std::any_of(env.begin(), env.end(), [&](const std::string& o) {
        return o.compare(0, key.size() + 1, key + "=") == 0;
      });
      if (!drop && !set) envs.push_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : envs) e.push_back(s.data());
    a.push_back(nullptr), e.push_back(nullptr);
    if (posix_spawn(&pid_, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]), close(out[1]);
    in_ = in[1], out_ = out[0];
  }

  ~Child() {
    Stop();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  bool WriteLine(const std::string& line) {
    const std::string s = line + "\n";
    return in_ >= 0 && write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }

  // The next line of its stdout; none when it closed its stdout or nothing
  // came within timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Reads and drops the rest of its stdout, so that it never blocks on a
  // full pipe; on a thread of its own, which ends when the child closes it.
  void Drain() {
    drain_ = std::jthread([fd = out_] {
      char chunk[4096];
      while (read(fd, chunk, sizeof chunk) > 0) {
      }
    });
  }

  // Sends sig (none when 0), and SIGKILL when it has not ended within
  // grace; reaped.
  void Stop(int sig = SIGINT, std::chrono::seconds grace = std::chrono::seconds(30)) {
    if (pid_ <= 0) return;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (sig != 0) kill(pid_, sig);
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd < 0 || poll(&p, 1, static_cast<int>(grace.count() * 1000)) <= 0) kill(pid_, SIGKILL);
    if (pidfd >= 0) close(pidfd);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (drain_.joinable()) drain_.join();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::jthread drain_;
};

// The Python modules of our API and of etcd's put, generated once for the
// whole run by protoc and Debian's gRPC plugin.
class Stubs {
 public:
  Stubs() : dir_(fs::temp_directory_path(), "realclient-stubs") {
    if (!dir_.Made()) return;
    const std::string schema = ORVANE_QXAPI_SCHEMA;
    std::string cmd = std::string(ORVANE_PROTOC) + " -I" + schema + " -I" REALCLIENT_DIR +
                      " --python_out=" + dir_.Path().string() +
                      " --grpc_python_out=" + dir_.Path().string() +
                      " --plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin " +
                      REALCLIENT_DIR "/etcd_kv.proto";
    for (const char* f : {"google/rpc/status.proto", "qxapiproto/base_types.proto",
                          "qxapiproto/resource_types.proto", "qxapiproto/api_types.proto",
                          "qxapiproto/import.proto", "qxapiproto/api.proto"})
      cmd += " " + schema + "/" + f;
    made_ = std::system(cmd.c_str()) == 0;
  }
  bool Made() const { return made_; }
  std::string Dir() const { return dir_.Path().string(); }

 private:
  TempDir dir_;
  bool made_ = false;
};

std::vector<std::string> Pinned(std::vector<std::string> argv,
                                const char* variable = "BENCH_SERVER_CPUS") {
  const std::string cpus = Env(variable);
  if (!cpus.empty()) argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", cpus});
  return argv;
}

// A server under test: its process, the address its clients dial and what
// they authenticate with ("-" for none); error says why it did not start.
struct Server {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Child> process;
  std::string address, token = "-", error;
};

Server StartOurs() {
  Server s;
  s.dir = std::make_unique<TempDir>(fs::temp_directory_path(), "realclient-orvane");
  if (!s.dir->Made()) {
    s.error = "no temporary directory";
    return s;
  }
  const int port = FreePort();
  const std::vector<std::string> env = {
      "HOME=" + s.dir->Path().string(),
      "QX_MAIN_ROOT=" + (s.dir->Path() / "root").string(),
      "QX_LISTEN_PORT=" + std::to_string(port),
      "QX_LISTEN_HTTP_PORT=" + std::to_string(FreePort()),
      "QX_MONITORING_PORT=" + std::to_string(FreePort()),
      "QX_DEBUG_PORT=" + std::to_string(FreePort())};
  s.process = std::make_unique<Child>(Pinned({ORVANE_BIN}), env, (s.dir->Path() / "err").string());
  if (!s.process->Started()) {
    s.error = "orvane did not start";
    return s;
  }
  // The start-up report's address carries the token of the user "default".
  while (auto line = s.process->ReadLine(std::chrono::seconds(120))) {
    if (const size_t at = line->find("?token="); at != std::string::npos) {
      s.token = line->substr(at + 7);
      s.address = "127.0.0.1:" + std::to_string(port);
      s.process->Drain();
      return s;
    }
  }
  s.error = "orvane printed no address with a token";
  return s;
}

// The bare framework server of bench_api's small transactions, answering
// every request at once with ours' answers: what the framework and the
// loopback alone cost under these clients, with no engine behind them.
Server StartEcho() {
  Server s;
  // Silent but for why it could not listen, which stays on our stderr.
  s.process = std::make_unique<Child>(Pinned({API_TX_ECHO_SERVER, "127.0.0.1:0"}),
                                      std::vector<std::string>{});
  if (!s.process->Started()) {
    s.error = "the echo server did not start";
    return s;
  }
  // Its one line is the address it listens on.
  if (auto line = s.process->ReadLine(std::chrono::seconds(60)); line && !line->empty()) {
    s.address = *line;
    s.process->Drain();
    return s;
  }
  s.error = "the echo server printed no address";
  return s;
}

Server StartEtcd() {
  Server s;
  s.dir = std::make_unique<TempDir>("/dev/shm", "realclient-etcd");
  if (!s.dir->Made()) {
    s.error = "no directory on /dev/shm";
    return s;
  }
  const std::string client = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::string peer = "http://127.0.0.1:" + std::to_string(FreePort());
  s.process = std::make_unique<Child>(
      Pinned({kEtcd, "--name", "bench", "--data-dir", (s.dir->Path() / "data").string(),
              "--listen-client-urls", client, "--advertise-client-urls", client,
              "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
              "--initial-cluster", "bench=" + peer, "--logger", "zap", "--log-level", "error"}),
      std::vector<std::string>{}, (s.dir->Path() / "err").string());
  if (!s.process->Started()) {
    s.error = "etcd did not start";
    return s;
  }
  s.process->Drain();
  // Ready once the drivers' first puts are answered.
  s.address = client.substr(7);
  return s;
}

void Run(benchmark::State& state, const char* mode, Server (*start)()) {
  static const Stubs kStubs;
  if (!fs::exists(kEtcd)) {
    // Both sides, so that the pair is left out of the run rather than half
    // of it failing the run.
    state.SkipWithError("etcd-server is not installed (scripts/install-deps.sh --bench installs it)");
    return;
  }
  if (!kStubs.Made()) {
    state.SkipWithError("the Python modules could not be generated");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  const std::chrono::duration<double> window(std::stod(Env("BENCH_WINDOW_SECONDS", "5")));
  for (auto _ : state) {
    Server server = start();
    if (!server.error.empty()) {
      state.SkipWithError(server.error.c_str());
      break;
    }
    const int n = std::clamp(std::stoi(Env("BENCH_CLIENT_PROCESSES", "4")), 1, clients);
    std::vector<std::unique_ptr<Child>> drivers;
    for (int d = 0; d < n; ++d) {
      const int mine = clients / n + (d < clients % n ? 1 : 0);
      drivers.push_back(std::make_unique<Child>(
          Pinned({kPython, REALCLIENT_DIR "/driver.py", mode, server.address, server.token,
                  std::to_string(mine)},
                 "BENCH_CLIENT_CPUS"),
          std::vector<std::string>{"PYTHONPATH=" + kStubs.Dir()}));
    }
    std::string failed;
    for (auto& d : drivers) {
      if (d->ReadLine(std::chrono::seconds(120)) != "ready") failed = "a client did not get ready";
    }
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    auto clientCPU = [&] {
      double sum = 0;
      for (auto& d : drivers) sum += orvane::bench::CPUMicros(d->Pid());
      return sum;
    };
    const double cpu0 = orvane::bench::CPUMicros(server.process->Pid());
    const double sw0 = orvane::bench::Switches(server.process->Pid());
    const double clientCPU0 = clientCPU();
    const auto start = Clock::now();
    for (auto& d : drivers) d->WriteLine("go");
    // The measured window: the clients send without a pause until stop.
    std::this_thread::sleep_for(window);
    for (auto& d : drivers) d->WriteLine("stop");
    const std::chrono::duration<double> took = Clock::now() - start;
    const double cpu = orvane::bench::CPUMicros(server.process->Pid()) - cpu0;
    const double sw = orvane::bench::Switches(server.process->Pid()) - sw0;
    const double clientCPUs = clientCPU() - clientCPU0;
    int64_t answered = 0;
    for (auto& d : drivers) {
      auto done = d->ReadLine(std::chrono::seconds(60));
      if (!done || !done->starts_with("done ")) {
        failed = "a client failed";
        break;
      }
      answered += std::stoll(done->substr(5));
      // It ends by itself once its clients have closed their channels.
      d->Stop(0);
    }
    if (failed.empty() && answered == 0) failed = "no request was answered";
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    const auto count = static_cast<double>(answered);
    state.SetIterationTime(took.count() / count);
    state.counters["tx/s"] = count / took.count();
    state.counters["cpu_us/tx"] = cpu / count;
    state.counters["ctxsw/tx"] = sw / count;
    state.counters["client_cpu_us/tx"] = clientCPUs / count;
  }
}

void BM_RealClientTx_Ours(benchmark::State& state) { Run(state, "orvane", StartOurs); }
void BM_RealClientTx_Floor(benchmark::State& state) { Run(state, "etcd", StartEtcd); }
void BM_RealClientTxEcho(benchmark::State& state) { Run(state, "orvane", StartEcho); }

// Registered side by side for each count of clients, so that the two sides
// alternate in one window of the machine's load.
const bool kRegistered = [] {
  for (int clients : {1, 8, 64}) {
    for (auto [name, fn] : {std::pair{"BM_RealClientTx_Ours", &BM_RealClientTx_Ours},
                            std::pair{"BM_RealClientTxEcho", &BM_RealClientTxEcho},
                            std::pair{"BM_RealClientTx_Floor", &BM_RealClientTx_Floor}}) {
      benchmark::RegisterBenchmark(name, fn)
          ->ArgName("clients")
          ->Arg(clients)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
