// Small transactions (open, one root create, commit) from 1, 8 and 64
// concurrent clients, each with a connection of its own, over TCP to the
// API as the Core service serves it (through the server's call pipeline);
// beside the same transactions on the engine of a core directly from as many
// threads. Both report committed transactions per second ("tx/s"): the
// server must not serialise what the engine runs in parallel; and the CPU
// a transaction costs the serving process ("cpu_us/tx": the API server's
// process, or the engine's own).
//
// The clients are driven from a few completion-queue threads, so that the
// clients' own CPU does not starve the server they measure.
//
// The server is a process of its own (the API test server on a fresh
// database), as a real one is: in one process the clients' threads and the
// server's would share the framework's one poller, and a client thread
// would do the server's reads and writes.
//
// Beside them (no pair: reported) the same clients against a bare framework
// server in a process of its own, that answers each of the three requests
// at once with the answer ours gives, in the completion-queue form of our
// server: what the framework and the kernel's loopback alone cost such a
// transaction.
//
// And 8 such writers beside N idle connections, each of which made one call
// and then holds its connection without a word, as the channels of
// controllers and tools between their calls do; beside the same writers
// with none: a commit must not cost more for connections that do nothing.
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench/child_server.h"
#include "bench/api/echo.h"
#include "bench/proc_usage.h"
#include "bench/smoke.h"
#include "platform/core/coresvc/core.h"
#include "platform/core/qx/qx.h"
#include "platform/core/testserver/server_process.h"
#include "qxapi/qxapiproto/platform.h"
#include "util/kxlog/core.h"

namespace {

using namespace orvane;
namespace api = ::Velmorin::QX::API;
using api::TxAPI;

constexpr uint64_t kRoot = uint64_t(1) << 63;
constexpr uint64_t kLocal = uint64_t(1) << 62;

// The Core service on a fresh temporary database, for the engine's side;
// with a logger and the extended info records as given (the section's
// default: on).
class Engine {
 public:
  explicit Engine(const kxlog::Logger& logger = kxlog::Nop(),
                  std::optional<bool> extendedInfo = std::nullopt) {
    pkg::cfg::Service config;
    config.logging.extended_info = extendedInfo;
    config.LoadDefaults();
    core_ = kxerr::MustV(core::coresvc::Core::New(logger, config));
    kxerr::Must(core_->Start(), "core");
  }
  ~Engine() {
    core_->Stop({});
    (void)core_->Wait(kxctx::Context::Background());
    const std::string dir = core_->DBPath();
    core_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  core::qx::Qx& Qx() { return core_->CoreObject(); }

 private:
  std::unique_ptr<core::coresvc::Core> core_;
};

// The API test server on a fresh database directory and a loopback port,
// stopped (SIGINT, reaped) and its directory removed at the end, also when
// the run fails.
class Served {
 public:
  Served() : dir_(newDir()), yaml_(coreYaml(dir_)), process_(orvane::bench::TestServerDiesWithUs(dir_, yaml_)) {}
  ~Served() {
    // A server that never printed its address may not listen for SIGINT yet.
    (void)process_.Kill(Started() ? SIGINT : SIGKILL);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    if (!yaml_.empty()) std::filesystem::remove(yaml_, ec);
  }
  // False when the server did not print its address.
  bool Started() const { return !process_.Address().empty(); }
  pid_t Pid() const { return process_.Pid(); }
  const std::string& Address() const { return process_.Address(); }

 private:
  static std::string newDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "smalltx-XXXXXX").string();
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
  }

  // The core section that gives the server BENCH_QUEUES queues; none when
  // unset.
  static std::string coreYaml(const std::string& dir) {
    if (dir.empty() || orvane::bench::BenchQueues() == 0) return "";
    const std::string path = dir + ".yaml";
    std::ofstream(path) << "grpc:\n  completionQueues: " << orvane::bench::BenchQueues() << "\n";
    return path;
  }

  std::string dir_;
  std::string yaml_;
  core::testserver::ServerProcess process_;
};

// The bare framework server of BM_SmallTxEcho on a loopback port, stopped
// (SIGINT, reaped) at the end.
class Echoed {
 public:
  Echoed()
      : process_(orvane::bench::DiesWithUs({API_TX_ECHO_SERVER, "127.0.0.1:0"})) {}
  ~Echoed() { (void)process_.Kill(Started() ? SIGINT : SIGKILL); }
  bool Started() const { return !process_.Address().empty(); }
  pid_t Pid() const { return process_.Pid(); }
  const std::string& Address() const { return process_.Address(); }

 private:
  core::testserver::ServerProcess process_;
};

constexpr int kPerClient = 25;  // transactions of each client in one iteration

std::vector<TxAPI::ClientMessage> SmallTx() {
  std::vector<TxAPI::ClientMessage> reqs(3);
  reqs[0].mutable_tx_open()->set_name("small");
  reqs[0].mutable_tx_open()->set_writable(TxAPI::Open::Request::WRITABLE);
  reqs[1].mutable_resource_create_root()->set_id(kRoot | kLocal | 1);
  reqs[1].mutable_resource_create_root()->mutable_type()->set_name("bench/root");
  reqs[1].mutable_resource_create_root()->mutable_type()->set_version("1");
  reqs[2].mutable_tx_commit();
  for (uint32_t i = 0; i < reqs.size(); ++i) reqs[i].set_request_id(i);
  return reqs;
}

using bench::CPUMicros;
using bench::Switches;

void Report(benchmark::State& state, int64_t committed, double cpuMicros, double switches) {
  state.counters["tx/s"] =
      benchmark::Counter(static_cast<double>(committed), benchmark::Counter::kIsRate);
  state.counters["cpu_us/tx"] = committed ? cpuMicros / static_cast<double>(committed) : 0;
  state.counters["ctxsw/tx"] = committed ? switches / static_cast<double>(committed) : 0;
}

// Clients, each on a connection of its own, run kPerClient small
// transactions one request at a time (a round trip each), driven from one
// completion queue per driver thread.
class Clients {
 public:
  Clients(const std::string& address, int n) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    for (int i = 0; i < n; ++i) {
      stubs_.push_back(qxapiproto::NewPlatformClient(
          grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
    }
  }
  // The transactions of one round.
  int64_t PerRound() const { return static_cast<int64_t>(stubs_.size()) * kPerClient; }

  // Runs one round on every client; the committed transactions, or -1 when
  // one failed.
  int64_t Round(const std::vector<TxAPI::ClientMessage>& reqs) {
    const size_t drivers = std::min<size_t>(stubs_.size(), 4);
    std::vector<int64_t> committed(drivers, 0);
    {
      std::vector<std::jthread> threads;
      for (size_t d = 0; d < drivers; ++d) {
        threads.emplace_back([&, d] {
          std::vector<api::Platform::Stub*> mine;
          for (size_t i = d; i < stubs_.size(); i += drivers) mine.push_back(stubs_[i].get());
          committed[d] = Drive(mine, reqs);
        });
      }
    }
    int64_t sum = 0;
    for (int64_t c : committed) {
      if (c < 0) return -1;
      sum += c;
    }
    return sum;
  }

 private:
  struct Tx {
    api::Platform::Stub* stub = nullptr;
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<TxAPI::ClientMessage, TxAPI::ServerMessage>>
        stream;
    TxAPI::ServerMessage in;
    grpc::Status status;
    int done = 0;  // transactions finished
    size_t next = 0;
    bool ok = true;
    enum { kStart, kWrite, kRead, kWritesDone, kFinish } step = kStart;
  };

  static void Begin(Tx& t, grpc::CompletionQueue& cq) {
    // The stream lives in its call's memory, which the context frees: the
    // stream goes first.
    t.stream.reset();
    t.ctx = std::make_unique<grpc::ClientContext>();
    t.next = 0;
    t.step = Tx::kStart;
    t.stream = t.stub->AsyncTx(t.ctx.get(), &cq, &t);
  }

  static int64_t Drive(const std::vector<api::Platform::Stub*>& stubs,
                       const std::vector<TxAPI::ClientMessage>& reqs) {
    grpc::CompletionQueue cq;
    std::vector<Tx> txs(stubs.size());
    int64_t committed = 0;
    bool failed = false;
    size_t running = txs.size();
    for (size_t i = 0; i < txs.size(); ++i) {
      txs[i].stub = stubs[i];
      Begin(txs[i], cq);
    }
    while (running > 0) {
      void* tag;
      bool ok;
      if (!cq.Next(&tag, &ok)) break;
      Tx& t = *static_cast<Tx*>(tag);
      switch (t.step) {
        case Tx::kStart:
        case Tx::kRead:
          if (t.step == Tx::kRead && (!ok || t.in.has_error())) t.ok = false;
          if (!ok || !t.ok || t.next == reqs.size()) {
            t.step = Tx::kWritesDone;
            t.stream->WritesDone(&t);
            break;
          }
          t.step = Tx::kWrite;
          t.stream->Write(reqs[t.next++], &t);
          break;
        case Tx::kWrite:
          if (!ok) {
            t.ok = false;
            t.step = Tx::kWritesDone;
            t.stream->WritesDone(&t);
            break;
          }
          t.step = Tx::kRead;
          t.stream->Read(&t.in, &t);
          break;
        case Tx::kWritesDone:
          t.step = Tx::kFinish;
          t.stream->Finish(&t.status, &t);
          break;
        case Tx::kFinish:
          if (!t.status.ok() || !t.ok) failed = true;
          if (t.ok && t.in.tx_commit().success()) ++committed;
          t.ok = true;
          if (++t.done < kPerClient && !failed) {
            Begin(t, cq);
          } else {
            --running;
          }
          break;
      }
    }
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
    return failed ? -1 : committed;
  }

  std::vector<std::unique_ptr<api::Platform::Stub>> stubs_;
};

// Connections that each made one call (a Ping, answered) and then stay open
// doing nothing, until destroyed.
class IdleChannels {
 public:
  // False in Ok() when a call failed.
  IdleChannels(const std::string& address, int n) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection each
    for (int i = 0; i < n && ok_; ++i) {
      stubs_.push_back(qxapiproto::NewPlatformClient(
          grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
      grpc::ClientContext ctx;
      api::MaintenanceAPI::Ping::Response resp;
      ok_ = stubs_.back()->Ping(&ctx, {}, &resp).ok();
    }
  }
  bool Ok() const { return ok_; }

 private:
  std::vector<std::unique_ptr<api::Platform::Stub>> stubs_;
  bool ok_ = true;
};

// The rounds of n clients against a server process, its CPU and switches
// counted, with idle connections opened before the clients; with
// everyCommit, a round in which a transaction did not commit fails the run
// too (the echo's answers always commit).
template <class Server>
void SmallTxServed(benchmark::State& state, const Server& server, const char* notStarted,
                   bool everyCommit, int n, int idle = 0) {
  if (!server.Started()) {
    state.SkipWithError(notStarted);
    return;
  }
  IdleChannels idlers(server.Address(), idle);
  if (!idlers.Ok()) {
    state.SkipWithError("an idle connection's call failed");
    return;
  }
  Clients clients(server.Address(), n);
  const auto reqs = SmallTx();
  auto failed = [&](int64_t n) { return n < 0 || (everyCommit && n != clients.PerRound()); };
  if (failed(clients.Round(reqs))) {  // every connection up before the clock runs
    state.SkipWithError("a transaction failed");
    return;
  }
  int64_t committed = 0;
  const double cpu0 = CPUMicros(server.Pid());
  const double sw0 = Switches(server.Pid());
  for (auto _ : state) {
    const int64_t n = clients.Round(reqs);
    if (failed(n)) {
      state.SkipWithError("a transaction failed");
      break;
    }
    committed += n;
  }
  Report(state, committed, CPUMicros(server.Pid()) - cpu0, Switches(server.Pid()) - sw0);
}

void BM_SmallTx_Ours(benchmark::State& state) {
  SmallTxServed(state, Served(), "the API test server did not start", false,
                static_cast<int>(state.range(0)));
}

void BM_SmallTxEcho(benchmark::State& state) {
  SmallTxServed(state, Echoed(), "the echo server did not start", true,
                static_cast<int>(state.range(0)));
}

void BM_SmallTx_Floor(benchmark::State& state) {
  Engine engine;
  const model::ResourceType type("bench/root", "1");
  int64_t committed = 0;
  std::atomic<bool> failed{false};
  const double cpu0 = CPUMicros(getpid());
  const double sw0 = Switches(getpid());
  for (auto _ : state) {
    std::vector<int64_t> done(static_cast<size_t>(state.range(0)), 0);
    {
      std::vector<std::jthread> threads;
      for (auto& d : done) {
        threads.emplace_back([&] {
          std::vector<uint64_t> ids;
          for (int i = 0; i < kPerClient; ++i) {
            auto tx = kxerr::MustV(engine.Qx().NewTx(kxctx::Context::Background(),
                                                     {.name = "small", .writable = true}));
            benchmark::DoNotOptimize(kxerr::MustV(tx->CreateRoot(type)));
            if (tx->Commit()) {
              failed = true;
              return;
            }
            ids.push_back(tx->ID());
            ++d;
          }
          // The server carries out the system event of every commit as it
          // comes, so its CPU a transaction holds that work; left behind
          // here, it would pile up past the measured window (the event
          // workers share the CPUs with 64 committers) and the floor would
          // hold only the commits.
          for (uint64_t id : ids) {
            if (engine.Qx().Sync(kxctx::Context::Background(), id)) {
              failed = true;
              return;
            }
          }
        });
      }
    }
    if (failed) {
      state.SkipWithError("a transaction failed");
      break;
    }
    for (int64_t d : done) committed += d;
  }
  Report(state, committed, CPUMicros(getpid()) - cpu0, Switches(getpid()) - sw0);
}

// Small transactions from one thread on the engine of a core that logs at
// info as the server program does (its JSON encoder, the bytes dropped so
// that the disk does not count), with the record "Transaction commit" and
// its changes summary written for every commit (extended info, the
// default), beside the same with extended info off (the record at debug
// level, not written).
void CommitRecord(benchmark::State& state, bool extendedInfo) {
  kxlog::Logger logger(kxlog::NewCore(kxlog::NewJSONEncoder(kxlog::ServiceJSONConfig()),
                                      kxlog::Lock(kxlog::Discard()), kxlog::Level::kInfo));
  Engine engine(logger, extendedInfo);
  const model::ResourceType type("bench/root", "1");
  for (auto _ : state) {
    auto tx = kxerr::MustV(
        engine.Qx().NewTx(kxctx::Context::Background(), {.name = "small", .writable = true}));
    benchmark::DoNotOptimize(kxerr::MustV(tx->CreateRoot(type)));
    if (tx->Commit()) {
      state.SkipWithError("a transaction failed");
      break;
    }
  }
}
void BM_CommitRecord_Ours(benchmark::State& state) { CommitRecord(state, true); }
void BM_CommitRecord_Floor(benchmark::State& state) { CommitRecord(state, false); }

// Lets this process, and the servers it starts after, hold files for n
// connections on both ends and their own files besides: the soft limit of
// open files raised towards the hard one. False when the hard one is lower.
bool AllowConnections(int n) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  const rlim_t want = 2 * static_cast<rlim_t>(n) + 1024;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) return false;
    lim.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  }
  return true;
}

constexpr int kIdleWriters = 8;

// kIdleWriters clients' small transactions against the API test server that
// also holds idle connections.
void IdleConns(benchmark::State& state, int idle) {
  if (!AllowConnections(idle + kIdleWriters)) {
    state.SkipWithError("the open-file limit is too low for the connections");
    return;
  }
  SmallTxServed(state, Served(), "the API test server did not start", false, kIdleWriters, idle);
}

void BM_IdleConns_Ours(benchmark::State& state) {
  IdleConns(state, static_cast<int>(state.range(0)));
}
void BM_IdleConns_Floor(benchmark::State& state) { IdleConns(state, 0); }

}  // namespace

BENCHMARK(BM_CommitRecord_Ours);
BENCHMARK(BM_CommitRecord_Floor);
BENCHMARK(BM_SmallTx_Ours)->ArgName("threads")->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_SmallTx_Floor)->ArgName("threads")->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_SmallTxEcho)->ArgName("threads")->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_IdleConns_Ours)->ArgName("idle")->Arg(250)->Arg(1000)->MinTime(orvane::bench::MinTime(2))->UseRealTime();
BENCHMARK(BM_IdleConns_Floor)->MinTime(orvane::bench::MinTime(2))->UseRealTime();
