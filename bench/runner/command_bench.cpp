// One local command from start to exit: ours through Run and Wait (env as
// the launcher, output pipes, the copier and watcher threads, the finish
// callback and clean-up), beside a bare posix_spawn of the same env -- true
// with the same environment and a waitpid.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "controllers/runner/execctl/executor/command.h"
#include "util/kxproc/kxproc.h"

namespace {

using orvane::runner::execctl::executor::newCommand;
using orvane::runner::execctl::executor::RunOptions;

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "HOME=/tmp"};

void BM_CommandRun_Ours(benchmark::State& state) {
  orvane::kxctx::Context ctx;
  for (auto _ : state) {
    auto cmd = newCommand(ctx, nullptr, orvane::qxapi::ResourceID(1), "true", {}, SIGTERM,
                          std::chrono::nanoseconds::zero(), std::chrono::seconds(5));
    RunOptions o;
    o.Env = kEnv;
    cmd->Run(std::move(o));
    if (cmd->Wait(ctx)) state.SkipWithError("command failed");
  }
}
BENCHMARK(BM_CommandRun_Ours)->UseRealTime();

void BM_CommandRun_Floor(benchmark::State& state) {
  const std::string env = orvane::kxproc::LookPath("env").value();
  std::vector<std::string> args = {"env", "--", "true"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = kEnv;
  for (auto& v : e) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, env.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_CommandRun_Floor)->UseRealTime();

}  // namespace
