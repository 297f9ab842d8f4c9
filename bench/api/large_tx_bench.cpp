// What one transaction of many tiny operations costs the server in resident
// memory: value creations of a few bytes each through the API, streamed as
// fast as the server takes them, against the API test server (a process of
// its own on a fresh database) with its staging limits lowered to
// kLimitBytes. The client acts as a real one: it reads every answer, and at
// the first refusal of a limit it discards instead of committing; a commit
// is followed by a sync, which waits for the events of the commit.
//
// Reported (no pair: the bound is the figure's floor): the server's peak
// and final resident memory above its start, beside the bound that the
// limits promise, the limit's bytes + 100 MB for the peak and 100 MB for
// the final, read once the server is idle; a run past a bound is reported as an error. Argument: the
// operations of the transaction. 300,000 are refused at the limit and
// discarded; 50,000 fit it and commit.
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "platform/core/testserver/server_process.h"
#include "qxapi/qxapiproto/platform.h"

// Named, not anonymous: the area's sources are built as one unit.
namespace orvane::bench::largetx {
namespace {
namespace api = ::Velmorin::QX::API;
using api::TxAPI;

constexpr uint64_t kLocal = uint64_t(1) << 62;
constexpr int64_t kLimitBytes = int64_t{256} << 20;
constexpr double kMB = 1024.0 * 1024.0;
constexpr double kSlackMB = 100;

// A line of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); -1 when missing.
int64_t statusBytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1) * 1024;
  }
  return -1;
}

// The API test server on a fresh database with both staging limits at
// kLimitBytes; its directory goes with it.
class Server {
 public:
  Server() : dir_(newDir()), process_(dir_ + "/db", coreYaml(dir_)) {}
  ~Server() {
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
    std::ofstream(path) << "txStagedLimit: " << kLimitBytes << "\nopenTxStagedLimit: " << kLimitBytes
                        << "\n";
    return path;
  }
  std::string dir_;
  core::testserver::ServerProcess process_;
};

struct Outcome {
  bool refused = false;    // a limit refused an operation, and the client discarded
  bool committed = false;  // the commit succeeded
  std::string error;       // anything else that went wrong
  uint64_t tx_id = 0;
};

// One transaction of n value creations and its commit, or its discard at
// the first refusal.
Outcome runTx(api::Platform::Stub& stub, int64_t n) {
  grpc::ClientContext ctx;
  auto stream = stub.Tx(&ctx);
  std::atomic<bool> refused{false};
  Outcome out;
  std::thread writer([&] {
    TxAPI::ClientMessage m;
    m.set_request_id(0);
    m.mutable_tx_open()->set_name("large");
    m.mutable_tx_open()->set_writable(TxAPI::Open::Request::WRITABLE);
    if (!stream->Write(m)) return;
    uint64_t next = 1;
    for (int64_t i = 0; i < n && !refused.load(); ++i) {
      TxAPI::ClientMessage c;
      c.set_request_id(next++);
      auto* v = c.mutable_resource_create_value();
      v->set_id(kLocal | static_cast<uint64_t>(i + 1));
      v->mutable_type()->set_name("json/object");
      v->mutable_type()->set_version("1");
      v->set_data(std::to_string(i));
      if (!stream->Write(c)) return;
    }
    TxAPI::ClientMessage end;
    end.set_request_id(next);
    if (refused.load()) {
      end.mutable_tx_discard();
    } else {
      end.mutable_tx_commit();
    }
    (void)stream->Write(end);
    stream->WritesDone();
  });
  TxAPI::ServerMessage a;
  while (stream->Read(&a)) {
    if (a.has_tx_open()) out.tx_id = a.tx_open().tx().id();
    if (a.has_error()) {
      if (a.error().code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
        refused = true;
        out.refused = true;
      } else if (out.error.empty()) {
        out.error = a.error().message();
      }
    }
    if (a.has_tx_commit()) out.committed = a.tx_commit().success();
  }
  writer.join();
  grpc::Status st = stream->Finish();
  if (!st.ok() && out.error.empty() && !out.refused) out.error = st.error_message();
  return out;
}

// The CPU time the process has used, in clock ticks; -1 when unreadable.
int64_t cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(all.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  int64_t utime = -1, stime = -1;
  fields >> utime >> stime;
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// The server's resident size once it has been idle for two seconds (under a
// tenth of a CPU), at most two minutes: the events of a commit end after its
// sync has answered with the deletion of their records, and what that work
// gives back goes at its end.
int64_t settledResident(pid_t pid) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + minutes(2);
  const int64_t quiet = sysconf(_SC_CLK_TCK) / 10 * 2;
  int64_t ticks = cpuTicks(pid);
  auto since = steady_clock::now();
  while (steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(250));
    if (steady_clock::now() - since < seconds(2)) continue;
    const int64_t now = cpuTicks(pid);
    if (now >= 0 && now - ticks <= quiet) break;
    ticks = now;
    since = steady_clock::now();
  }
  return statusBytes(pid, "VmRSS");
}

void BM_LargeTxRSS_API(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    Server server;
    if (server.Address().empty()) return state.SkipWithError("the API test server did not start");
    auto stub = api::Platform::NewStub(
        grpc::CreateChannel(server.Address(), grpc::InsecureChannelCredentials()));
    const int64_t start = statusBytes(server.Pid(), "VmRSS");
    Outcome out = runTx(*stub, n);
    if (!out.error.empty()) return state.SkipWithError(out.error.c_str());
    if (out.committed) {
      grpc::ClientContext ctx;
      TxAPI::Sync::Request req;
      req.set_tx_id(out.tx_id);
      TxAPI::Sync::Response resp;
      grpc::Status st = stub->TxSync(&ctx, req, &resp);
      if (!st.ok()) return state.SkipWithError(st.error_message().c_str());
    }
    const double final = static_cast<double>(settledResident(server.Pid()) - start) / kMB;
    const double peak = static_cast<double>(statusBytes(server.Pid(), "VmHWM") - start) / kMB;
    const double bound = static_cast<double>(kLimitBytes) / kMB + kSlackMB;
    state.counters["limit_MB"] = static_cast<double>(kLimitBytes) / kMB;
    state.counters["start_MB"] = static_cast<double>(start) / kMB;
    state.counters["peak_MB"] = peak;
    state.counters["peak_bound_MB"] = bound;
    state.counters["final_MB"] = final;
    state.counters["committed"] = out.committed ? 1 : 0;
    state.counters["refused"] = out.refused ? 1 : 0;
    if (!out.committed && !out.refused) return state.SkipWithError("neither committed nor refused");
    if (peak > bound || final > kSlackMB) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "resident memory past its bound: peak %.0f MB (bound %.0f), final %.0f MB", peak,
                    bound, final);
      return state.SkipWithError(text);
    }
  }
}
BENCHMARK(BM_LargeTxRSS_API)->Arg(300000)->Arg(50000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::bench::largetx
