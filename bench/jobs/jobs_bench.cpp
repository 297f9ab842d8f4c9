// The platform's own job, as a user of a data-processing platform runs it:
// trivial commands, each a working directory made by "WorkdirCreate", a
// local "RunCommand/executor" of `sh -c 'echo N > out.txt'` in it, and a
// "WorkdirSave" of out.txt as a blob, all asked for in one client
// transaction; a command is done when the save's blob map holds the blob,
// which the client learns from a subscription to the saves. The server is
// the `orvane` program started as a user starts it with a configuration
// file (`--config`): the default file-system storages, its log at info into
// a file with the generated configuration's extended records, and the heavy
// queue of the local runner at 5 commands at once (its default runs one).
// The client is the C++ client library over TCP, in the benchmark's
// process.
//
// Beside it the floor: the same commands through posix_spawn, 5 at once,
// each in a fresh directory, a SHA-256 of each output and one transaction
// of the storage engine a command (a bare RocksDB optimistic transaction
// with the storage driver's options, recording the output's hash).
//
// Three forms, each a pair:
//   BM_JobCommands_*/N  N independent commands, 5 at once;
//   BM_JobChain_*/N     a chain of N dependent steps: each step's command
//                       runs in the working directory the step before saved
//                       (the whole chain asked for at once);
//   BM_JobAlone_*/N     N commands one after another, each asked for once
//                       the one before is done: the time of one alone.
// Reported only: BM_JobCommandsGnuParallel/N, GNU parallel running the
// same commands 5 at once, where Debian's `parallel` is installed.
//
// Counters of ours: "cmd/s"; "cpu_ms/cmd", the server's user and system
// CPU (from /proc) a command; "tx/cmd", the server's commits a command
// (its "Transaction commit" records) and "tx/cmd:<kind>" by kind: a system
// event by its type ("FieldStateChanged", ...), a controller's transaction
// by its name, the client's own as "client"; "conflicts/cmd", its "Commit
// conflict" records; of the alone form "p50_ms" and "p99_ms", from the
// client's commit to the blob seen.
//
// From the environment: BENCH_SERVER_CPUS, a CPU list the server is pinned
// to (taskset -c; unset: the benchmark's own); BENCH_JOBS_WINDOW, the most
// commands the client has asked for and not seen done (25); BENCH_ORVANE,
// another server program to run (another build's, for a before and after);
// BENCH_JOBS_LOG, a file the server's log of the last run is copied to.
#include <fcntl.h>
#include <openssl/evp.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/proc_usage.h"
#include "bench/sha256_floor.h"
#include "platform/db/rocksdrv/binding_options.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/runcmd.h"
#include "qxapi/kinds/workdir_save.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet_testing.h"
#include "util/kxproc/child_testing.h"
#include "util/tracing/tracing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvane::qxapi::FieldID;
using orvane::qxapi::ResourceID;
namespace qxapi = orvane::qxapi;
namespace kinds = orvane::kinds;
namespace kxctx = orvane::kxctx;
namespace kxerr = orvane::kxerr;
namespace kx = orvane::kx;

constexpr int kAtOnce = 5;

std::string Env(const char* name, const std::string& otherwise = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : otherwise;
}

using orvane::kxfs::testing::TempDir;

// The command of step or command n.
std::string Script(int n) { return "echo " + std::to_string(n) + " > out.txt"; }

// ---- ours ----

// The server: its process on a fresh main root, the client connected to it.
class Server {
 public:
  Server() {
    const int port = orvane::kxnet::testing::FreePort();
    const std::string root = dir_ / "root";
    fs::create_directories(root + "/primary");
    fs::create_directories(root + "/work");
    log_ = dir_ / "server.log";
    const std::string config = dir_ / "orvane.yaml";
    std::ofstream(config)
        << "core:\n"
           "  grpc: {listen: \"127.0.0.1:" << port << "\"}\n"
           "  db: {path: " << root << "/db}\n"
           // As the configuration generated from the command line has it.
           "  logging: {defaultLevel: info, extendedInfo: true}\n"
           "logging:\n"
           "  level: info\n"
           "  destinations:\n"
           "    - {type: file, path: " << log_ << ", rotation: false}\n"
           "monitoring: {enabled: false}\n"
           "controllers:\n"
           "  data:\n"
           "    main: {uploadManager: primary, workdirManager: work, defaultDownloadable: primary,\n"
           "           storages: {primary: {mode: Primary, uploadMode: OnDelete, downloadable: true},\n"
           "                      work: {mode: Active, uploadMode: OnDelete, downloadable: false}}}\n"
           "    storages: [{type: FS, id: primary, rootPath: " << root << "/primary},\n"
           "               {type: FS, id: work, rootPath: " << root << "/work}]\n"
           "    loadDefaultTransfers: true\n"
           "  runner:\n"
           "    storageRoot: " << root << "/work\n"
           "    packagesRoot: " << root << "/packages\n"
           "    local:\n"
           "      queues: [{name: heavy, maxConcurrencyNoPlanning: " << kAtOnce << "}]\n"
           "  packageLoader: {packagesRoot: " << root << "/packages}\n";
    std::vector<std::string> args = {Env("BENCH_ORVANE", ORVANE_BIN), "--config", config};
    if (const std::string cpus = Env("BENCH_SERVER_CPUS"); !cpus.empty())
      args.insert(args.begin(), {"/usr/bin/taskset", "-c", cpus});
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      if (key.ends_with("_proxy") || key.ends_with("_PROXY") || key.starts_with("QX_") || key == "HOME")
        continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + (dir_ / "home"));
    auto started = orvane::kxproc::testing::Child::Start({.args = args,
                                                          .env = env,
                                                          .pipe_out = true,
                                                          .err = dir_ / "stderr",
                                                          .grace = std::chrono::seconds(60)});
    if (!started) {
      error_ = "orvane did not start: " + std::string(started.error().Text());
      return;
    }
    process_ = std::move(*started);
    lines_ = std::make_unique<orvane::kxproc::testing::LineReader>(process_->TakeStdout());
    // The start-up report ends the start.
    bool ready = false;
    while (auto line = lines_->Next()) {
      if (line->find("Connect from a Desktop App") != std::string::npos) {
        ready = true;
        break;
      }
    }
    if (!ready) {
      error_ = "orvane ended before its start-up report; see its log " + log_;
      return;
    }
    drain_ = std::jthread([r = lines_.get()] {
      while (r->Next()) {
      }
    });
    qxapi::Config cfg;
    cfg.Tracer = orvane::tracing::NewNop();
    cfg.ClientName = "bench-jobs";
    cfg.Endpoint = "127.0.0.1:" + std::to_string(port);
    auto qx = qxapi::Connect(orvane::kxlog::Nop(), cfg);
    if (!qx) {
      error_ = "no client: " + std::string(qx.error().Text());
      return;
    }
    qx_ = std::move(*qx);
  }
  ~Server() {
    qx_.reset();
    if (process_) process_->Stop(SIGINT);
    if (drain_.joinable()) drain_.join();
    if (const std::string keep = Env("BENCH_JOBS_LOG"); !keep.empty()) {
      std::error_code ec;
      fs::copy_file(log_, keep, fs::copy_options::overwrite_existing, ec);
    }
  }

  const std::string& Error() const { return error_; }
  qxapi::Qx& Client() { return *qx_; }
  pid_t Pid() const { return process_->Pid(); }
  const std::string& Log() const { return log_; }

 private:
  TempDir dir_;
  std::string error_, log_;
  std::unique_ptr<orvane::kxproc::testing::Child> process_;
  std::unique_ptr<orvane::kxproc::testing::LineReader> lines_;
  std::jthread drain_;
  std::unique_ptr<qxapi::Qx> qx_;
};

// What the server's log says of a run: its commits by kind and its commit
// conflicts, each record once (the log is read on from where the last
// count ended).
class LogCount {
 public:
  explicit LogCount(std::string path) : path_(std::move(path)) {}

  void Skip() { count(nullptr); }
  std::map<std::string, double> Count(double commands) {
    std::map<std::string, double> out;
    count(&out);
    for (auto& [k, v] : out) v /= commands;
    return out;
  }

 private:
  // The kind of a committed transaction by its name: a system event by its
  // type, anything else by its name up to a parenthesis.
  static std::string kindOf(const std::string& name) {
    static const std::string kEvent = "processSystemEvent(";
    std::string kind = name;
    if (kind.starts_with(kEvent)) kind.erase(0, kEvent.size());
    for (const char stop : {'(', '[', ':', ' ', '|'}) {
      if (const size_t at = kind.find(stop); at != std::string::npos) kind.resize(at);
    }
    return kind;
  }

  void count(std::map<std::string, double>* out) {
    std::ifstream in(path_);
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a record still being written
      offset_ += static_cast<std::streamoff>(line.size() + 1);
      if (!out) continue;
      const bool commit = line.find("\"Transaction commit\"") != std::string::npos;
      const bool conflict = line.find("\"Commit conflict\"") != std::string::npos;
      if (!commit && !conflict) continue;
      const auto rec = nlohmann::json::parse(line, nullptr, false);
      if (rec.is_discarded()) continue;
      // The engine's logger of a transaction is "core.tx." and its name; the
      // storage transaction beneath it records its conflict too.
      std::string name;
      if (auto n = rec.find("logger"); n != rec.end() && n->is_string()) name = *n;
      if (const size_t at = name.find(".tx."); at != std::string::npos) {
        name.erase(0, at + 4);
      } else if (conflict) {
        continue;
      }
      if (conflict) {
        (*out)["conflicts/cmd"] += 1;
        continue;
      }
      (*out)["tx/cmd"] += 1;
      (*out)["tx/cmd:" + (name.empty() ? std::string("?") : kindOf(name))] += 1;
    }
  }

  std::string path_;
  std::streamoff offset_ = 0;
};

// Commits fn in a transaction of its own, again after a conflict.
kxerr::Error Commit(qxapi::Qx& qx, const std::string& name,
                    const std::function<kxerr::Error(qxapi::Tx&)>& fn) {
  return qxapi::TryTx(kxctx::Context::Background(), qx, {.Retry = {.Limit = 50}}, name,
                      [&](qxapi::Tx& tx, uint64_t, int) { return fn(tx); });
}

// One command asked for: its working directory from after (a save's
// "workdirOut") or, when after is empty, from a "WorkdirCreate" of its own;
// the save, held by a root of the command's own.
ResourceID AskCommand(qxapi::Tx& tx, int n, const FieldID* after) {
  auto value = [&](const qxapi::ResourceType& t, const std::string& data) {
    return tx.CreateValue(t, {.Data = data, .ErrorIfExists = false});
  };
  const ResourceID root = tx.CreateRoot({"bench/job", "1"});
  std::optional<FieldID> workdir;
  if (after) {
    workdir = *after;
  } else {
    const ResourceID create = tx.CreateEphemeral(kinds::WorkdirCreateV1Type, {});
    workdir = create.FieldID("workdir");
  }
  const ResourceID refs = tx.CreateStruct(kinds::RunCommandRefsV1Type, {});
  tx.LockInputs(refs);
  tx.LockOutputs(refs);
  const ResourceID run = tx.CreateEphemeral(kinds::RunCommandRunnerV1Type("executor"), {});
  tx.SetFieldToResource(run.FieldID("options"), value(kinds::RunCommandOptionsV1Type, "{}"));
  tx.SetFieldToField(run.FieldID("workdirIn"), *workdir);
  tx.SetFieldToResource(run.FieldID("cmd"),
                        value(kinds::RunCommandCmdV1Type, R"({"type":"string","value":"sh"})"));
  tx.SetFieldToResource(
      run.FieldID("args"),
      value(kinds::RunCommandArgsV1Type,
            nlohmann::json::array({{{"type", "string"}, {"value", "-c"}},
                                   {{"type", "string"}, {"value", Script(n)}}})
                .dump()));
  tx.SetFieldToResource(run.FieldID("refs"), refs);
  tx.LockInputs(run);

  kinds::WorkdirSaveRule rule;
  rule.Type = "file";
  rule.Key = "out";
  rule.FilePath = "out.txt";
  const ResourceID save = tx.CreateEphemeral(kinds::WorkdirSaveV1Type, {});
  tx.SetFieldToField(save.FieldID("workdirIn"), run.FieldID("workdirOut"));
  auto rules = qxapi::CreateValue(tx, kinds::WorkdirSaveRulesV1Type,
                                  kinds::defaultMarshaler(std::vector<kinds::WorkdirSaveRule>{rule}));
  tx.SetFieldToResource(save.FieldID("rules"), rules.value());
  tx.LockInputs(save);
  tx.CreateField(root.FieldID("save"), qxapi::FieldTypeDynamic);
  tx.SetFieldToResource(root.FieldID("save"), save);
  return save;
}

// The client's view of the saves it waits for: a subscription to the
// saves' outputs, read on a thread of its own, each notification
// acknowledged; a save is done once its "blobsOut" names a map that holds
// the blob "out".
class Saves {
 public:
  explicit Saves(qxapi::Qx& qx) : qx_(qx) {
    error_ = Commit(qx_, "bench.subscribe", [&](qxapi::Tx& tx) -> kxerr::Error {
      const ResourceID sub = tx.CreateSubscription({.gc = false});
      qxapi::NotificationFilter f;
      static_cast<qxapi::ResourceFilter&>(f) = kinds::WorkdirSaveV1Type.Filter();
      f.OutputSet = true;
      f.FieldGotError = true;
      tx.AttachFilter(sub, "saves", tx.CreateNotificationFilter(f));
      // A save's map may name its blob only after the save's output names
      // the map.
      qxapi::NotificationFilter m;
      static_cast<qxapi::ResourceFilter&>(m) = kinds::BlobMapV1Type.Filter();
      m.AllInputsSet = true;
      m.FieldGotError = true;
      tx.AttachFilter(sub, "maps", tx.CreateNotificationFilter(m));
      auto id = tx.ToPersistentID(sub);
      if (!id) return id.error();
      sub_ = id->Uint64();
      return {};
    });
    if (!error_) reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
  }
  ~Saves() {
    reader_.request_stop();
    cancel_();
  }

  // Waits for save to be asked for; when is when its command was.
  void Expect(ResourceID save, Clock::time_point when) {
    std::lock_guard l(mu_);
    pending_[save] = when;
  }
  // Waits until at most left commands are pending; false on a failure.
  bool WaitPending(size_t left) {
    std::unique_lock l(mu_);
    changed_.wait(l, [&] { return pending_.size() <= left || error_; });
    return !error_;
  }
  // The times from ask to done, in the order the commands were done.
  std::vector<double> TakeLatencies() {
    std::lock_guard l(mu_);
    return std::exchange(latencies_ms_, {});
  }
  std::string Error() {
    std::lock_guard l(mu_);
    return error_ ? std::string(error_.Text()) : std::string();
  }

 private:
  void fail(kxerr::Error err) {
    std::lock_guard l(mu_);
    if (!error_) error_ = std::move(err);
    changed_.notify_all();
  }

  // Whether save's blob map holds its blob; an error when the save failed.
  kx::Result<bool> saved(ResourceID save) {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), qx_, "bench.read", false);
    if (!opened) return kx::Err(opened.error());
    qxapi::Tx& tx = *opened->tx;
    struct DiscardOnExit {
      qxapi::Tx& tx;
      ~DiscardOnExit() { tx.Discard(); }
    } discard{tx};
    auto blobs = tx.GetField(save.FieldID("blobsOut"));
    if (!blobs) return kx::Err(blobs.error());
    if (blobs->HasError())
      return kx::Err(kxerr::Newf("save {} failed: {}", save.String(), tx.GetError(blobs->Error).Text()));
    if (!blobs->HasValue()) return false;
    {
      std::lock_guard l(mu_);
      map_of_[blobs->Value] = save;
    }
    auto map = tx.GetResource(blobs->Value, true);
    if (!map) return kx::Err(map.error());
    auto it = map->Inputs.find("out");
    return it != map->Inputs.end() && it->second->HasValue();
  }

  void read(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::seconds(5));
      {
        std::lock_guard l(mu_);
        cancel_ = cancel;
      }
      auto got = qx_.NotificationsGet(ctx, sub_, 0);
      if (stop.stop_requested()) return;
      if (!got) {
        if (kxerr::Is(got.error(), kxctx::DeadlineExceeded)) continue;
        fail(got.error());
        return;
      }
      std::vector<ResourceID> check;
      for (const qxapi::Notification& n : *got) {
        if (n.FilterName == "maps") {
          std::lock_guard l(mu_);
          if (auto m = map_of_.find(n.ResourceID); m != map_of_.end()) check.push_back(m->second);
          continue;
        }
        if (n.FieldChanges) {
          auto f = n.FieldChanges->find("blobsOut");
          if (f == n.FieldChanges->end() || !f->second.IsSet()) continue;
        }
        check.push_back(n.ResourceID);
      }
      for (ResourceID save : check) {
        {
          std::lock_guard l(mu_);
          if (!pending_.contains(save)) continue;
        }
        auto done = saved(save);
        if (!done) {
          fail(done.error());
          return;
        }
        if (!*done) continue;
        std::lock_guard l(mu_);
        auto p = pending_.find(save);
        latencies_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p->second).count());
        pending_.erase(p);
        changed_.notify_all();
      }
      if (got->empty()) continue;
      kxerr::Error err = Commit(qx_, "bench.ack", [&](qxapi::Tx& tx) -> kxerr::Error {
        for (const qxapi::Notification& n : *got) tx.AckNotification(sub_, n.EventID);
        return {};
      });
      if (err) {
        fail(err);
        return;
      }
    }
  }

  qxapi::Qx& qx_;
  uint64_t sub_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<ResourceID, Clock::time_point> pending_;
  std::unordered_map<ResourceID, ResourceID> map_of_;  // a save's blob map -> the save
  std::vector<double> latencies_ms_;
  kxerr::Error error_;
  kxctx::CancelFunc cancel_ = [] {};
  std::jthread reader_;
};

enum class Form { kIndependent, kChain, kAlone };

void Ours(benchmark::State& state, Form form) {
  const int n = static_cast<int>(state.range(0));
  const size_t window =
      form == Form::kAlone ? 0 : static_cast<size_t>(std::stoi(Env("BENCH_JOBS_WINDOW", "25"))) - 1;
  for (auto _ : state) {
    Server server;
    if (!server.Error().empty()) {
      state.SkipWithError(server.Error().c_str());
      return;
    }
    Saves saves(server.Client());
    if (!saves.Error().empty()) {
      state.SkipWithError(saves.Error().c_str());
      return;
    }
    // One command first, outside the count: the controllers' first
    // transactions and the first working directory.
    LogCount log(server.Log());
    auto ask = [&](int i, const FieldID* after) -> std::optional<ResourceID> {
      ResourceID save;
      const auto when = Clock::now();
      kxerr::Error err = Commit(server.Client(), "bench.command", [&](qxapi::Tx& tx) -> kxerr::Error {
        const ResourceID local = AskCommand(tx, i, after);
        auto id = tx.ToPersistentID(local);
        if (!id) return id.error();
        save = *id;
        return {};
      });
      if (err) {
        state.SkipWithError(("a command was not asked for: " + std::string(err.Text())).c_str());
        return std::nullopt;
      }
      saves.Expect(save, when);
      return save;
    };
    if (!ask(0, nullptr) || !saves.WaitPending(0)) {
      if (!saves.Error().empty()) state.SkipWithError(saves.Error().c_str());
      return;
    }
    (void)saves.TakeLatencies();
    // The warm-up's records are written by now but for the system events
    // behind its last commits.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    log.Skip();

    const double cpu0 = orvane::bench::CPUMicros(server.Pid());
    const auto start = Clock::now();
    std::optional<FieldID> last;
    for (int i = 1; i <= n; ++i) {
      if (!saves.WaitPending(window)) break;
      auto save = ask(i, form == Form::kChain && last ? &*last : nullptr);
      if (!save) return;
      last = save->FieldID("workdirOut");
    }
    if (!saves.WaitPending(0)) {
      state.SkipWithError(saves.Error().c_str());
      return;
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    // The system events behind the last commits, and their records.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu = orvane::bench::CPUMicros(server.Pid()) - cpu0;
    state.SetIterationTime(took.count());
    state.counters["cmd/s"] = n / took.count();
    state.counters["cpu_ms/cmd"] = cpu / 1000.0 / n;
    for (const auto& [k, v] : log.Count(n)) state.counters[k] = v;
    if (form == Form::kAlone) {
      std::vector<double> l = saves.TakeLatencies();
      std::sort(l.begin(), l.end());
      state.counters["p50_ms"] = l[l.size() / 2];
      state.counters["p99_ms"] = l[std::min(l.size() - 1, l.size() * 99 / 100)];
    }
  }
}

// ---- the floor ----

// The storage engine's transactions of the floor: a bare optimistic
// transaction database with the storage driver's options.
class FloorDB {
 public:
  explicit FloorDB(const std::string& dir) : options_(orvane::db::rocksdrv::MakeBindingOptions({})) {
    if (!rocksdb::OptimisticTransactionDB::Open(options_.c, dir, &db_).ok()) db_ = nullptr;
  }
  ~FloorDB() { delete db_; }
  bool Opened() const { return db_ != nullptr; }
  bool Record(int n, const unsigned char* digest) {
    std::unique_ptr<rocksdb::Transaction> t(db_->BeginTransaction(rocksdb::WriteOptions(), {}, nullptr));
    const std::string key = "cmd/" + std::to_string(n);
    return t->Put(key, rocksdb::Slice(reinterpret_cast<const char*>(digest), 32)).ok() && t->Commit().ok();
  }

 private:
  // What the database refers to while it is open.
  const orvane::db::rocksdrv::BindingDBOptions options_;
  rocksdb::OptimisticTransactionDB* db_ = nullptr;
};

// sh -c script in dir, to its end; whether it exited 0.
bool Spawn(const std::string& dir, const std::string& script) {
  std::string sh = "sh", c = "-c", s = script;
  char* argv[] = {sh.data(), c.data(), s.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Floor(benchmark::State& state, Form form) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TempDir dir;
    FloorDB db(dir / "db");
    if (!db.Opened()) {
      state.SkipWithError("no floor database");
      return;
    }
    std::atomic<int> next{1};
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::vector<double> latencies;
    auto work = [&] {
      for (int i; (i = next.fetch_add(1)) <= n && !failed;) {
        const auto t0 = Clock::now();
        const std::string wd = dir / (form == Form::kChain ? "chain" : std::to_string(i));
        std::error_code ec;
        fs::create_directories(wd, ec);
        unsigned char digest[EVP_MAX_MD_SIZE];
        if (!Spawn(wd, Script(i)) || !orvane::bench::Sha256File(wd + "/out.txt", 32 * 1024, digest) ||
            !db.Record(i, digest)) {
          failed = true;
          return;
        }
        std::lock_guard l(mu);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    };
    const double cpu0 = orvane::bench::CPUMicros(getpid());
    const auto start = Clock::now();
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < (form == Form::kIndependent ? kAtOnce : 1); ++w) workers.emplace_back(work);
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    if (failed) {
      state.SkipWithError("a floor command failed");
      return;
    }
    state.SetIterationTime(took.count());
    state.counters["cmd/s"] = n / took.count();
    // The floor's own, as the server's is its own: without the commands'.
    state.counters["cpu_ms/cmd"] = (orvane::bench::CPUMicros(getpid()) - cpu0) / 1000.0 / n;
    if (form == Form::kAlone) {
      std::sort(latencies.begin(), latencies.end());
      state.counters["p50_ms"] = latencies[latencies.size() / 2];
      state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
  }
}

// GNU parallel running the same commands 5 at once, each in a directory
// of its own.
void BM_JobCommandsGnuParallel(benchmark::State& state) {
  if (!fs::exists("/usr/bin/parallel")) {
    state.SkipWithError("GNU parallel is not installed (scripts/install-deps.sh --bench installs it)");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TempDir dir;
    const std::string cmd = "seq " + std::to_string(n) + " | /usr/bin/parallel --will-cite -j" +
                            std::to_string(kAtOnce) + " 'mkdir " + (dir / "") +
                            "{} && cd " + (dir / "") + "{} && sh -c \"echo {} > out.txt\"'";
    const auto start = Clock::now();
    const int rc = std::system(cmd.c_str());
    const std::chrono::duration<double> took = Clock::now() - start;
    if (rc != 0) {
      state.SkipWithError("parallel failed");
      return;
    }
    state.SetIterationTime(took.count());
    state.counters["cmd/s"] = n / took.count();
  }
}

// Side by side for each form, so that the two sides run in one window of
// the machine's load.
const bool kRegistered = [] {
  struct F {
    const char* name;
    Form form;
    int n;
  };
  for (const F& f : {F{"JobCommands", Form::kIndependent, 1000}, F{"JobChain", Form::kChain, 200},
                     F{"JobAlone", Form::kAlone, 100}}) {
    for (bool ours : {true, false}) {
      const std::string name = std::string("BM_") + f.name + (ours ? "_Ours" : "_Floor");
      benchmark::RegisterBenchmark(name.c_str(), [f, ours](benchmark::State& s) {
        ours ? Ours(s, f.form) : Floor(s, f.form);
      })->Arg(f.n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    if (f.form == Form::kIndependent) {
      benchmark::RegisterBenchmark("BM_JobCommandsGnuParallel", BM_JobCommandsGnuParallel)
          ->Arg(f.n)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
