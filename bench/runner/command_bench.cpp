// One local command from start to exit: ours through Run and Wait (the
// search of the command's PATH in the child, output pipes, the watcher thread
// that copies them, the finish callback and clean-up), beside what a user's
// program would do: a bare
// posix_spawn of true itself with the same environment, its output read
// through a pipe to its end, and a waitpid.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  const std::string path = orvane::kxproc::LookPath("true").value();
  std::vector<std::string> args = {"true"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = kEnv;
  for (auto& v : e) envp.push_back(v.data());
  envp.push_back(nullptr);
  char buf[4096];
  for (auto _ : state) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    pid_t pid;
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      state.SkipWithError("spawn failed");
      break;
    }
    while (read(out[0], buf, sizeof buf) > 0) {
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_CommandRun_Floor)->UseRealTime();

}  // namespace
