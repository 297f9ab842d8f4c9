// Rendering of a run command's arguments, beside the floor of concatenating
// the same output texts: the runner renders every command before it starts
// it, and expressions are compiled anew on each render.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qxapi/kinds/runcmd_args.h"

namespace {

using orvane::kinds::argType;
using orvane::kinds::RunCommandArgV1;

struct Command {
  std::vector<RunCommandArgV1> args;
  orvane::kinds::RunCommandRefsV1 refs;
  std::optional<std::vector<orvane::kinds::WorkdirFilePath>> paths;
  std::map<std::string, std::string> rules;
  orvane::kinds::Secrets secrets;
  orvane::kinds::EnvMap env;
  orvane::kinds::ComputeLimitsInfo limits;
};

// A command as templates write them: literals, variable templates over the
// working directory and a package, an executable, and expressions over the
// limits and the environment.
const Command& Sample() {
  static const Command kCmd = [] {
    Command c;
    auto arg = [](std::string_view t, std::string v, std::string exec = "") {
      return RunCommandArgV1{argType(std::string(t)), std::move(v), std::move(exec)};
    };
    orvane::kinds::InstalledPackageV1 pkg;
    pkg.id = orvane::qxapi::ResourceID(3);
    pkg.meta.Path = "packages/aligner/1.2.0";
    c.refs = orvane::kinds::RunCommandRefsV1Builder(orvane::qxapi::ResourceID(1))
                 .String("sample", orvane::kinds::ValueV1<std::string>(orvane::qxapi::ResourceID(2), "S-01"))
                 .Package("aligner", pkg)
                 .Build();
    c.paths = std::vector<orvane::kinds::WorkdirFilePath>{{"reads", "input/reads.fastq"}, {"out", "output"}};
    c.rules = {{"{reads}", "reads"}, {"{out}", "out"}, {"{sample}", "sample"}, {"aligner", "aligner"}};
    c.env = {{"THREADS_PER_CORE", "2"}, {"MODE", "fast"}};
    c.limits.CPU = 16;
    (void)c.limits.RAM.UnmarshalText("64GiB");
    c.args = {
        arg(orvane::kinds::kArgExecutableRef, "aligner", "bin/align"),
        arg(orvane::kinds::kArgString, "--verbose"),
        arg(orvane::kinds::kArgVariableRef, "--in={reads}"),
        arg(orvane::kinds::kArgVariableRef, "--out={out}/{sample}.bam"),
        arg(orvane::kinds::kArgExpressionRef, "--threads={system.cpu * env.THREADS_PER_CORE}"),
        arg(orvane::kinds::kArgExpressionRef, "--memory={system.ram.gib - 4}G"),
        arg(orvane::kinds::kArgExpressionRef, "--index={aligner + '/index'}"),
        arg(orvane::kinds::kArgStringRef, "sample"),
    };
    return c;
  }();
  return kCmd;
}

void BM_Render_Ours(benchmark::State& state) {
  const Command& c = Sample();
  for (auto _ : state) {
    for (const auto& a : c.args) {
      auto out = a.Render("/sw", c.paths, c.refs, c.rules, &c.secrets, &c.env, &c.limits);
      if (!out) state.SkipWithError(out.error().String().c_str());
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.args.size()));
}

// The same output texts put together from their parts.
void BM_Render_Floor(benchmark::State& state) {
  const Command& c = Sample();
  const std::vector<std::vector<std::string>> parts = {
      {"/sw/packages/aligner/1.2.0", "/bin/align"},
      {"--verbose"},
      {"--in=", "input/reads.fastq"},
      {"--out=", "output", "/", "S-01", ".bam"},
      {"--threads=", "32"},
      {"--memory=", "60", "G"},
      {"--index=", "/sw/packages/aligner/1.2.0", "/index"},
      {"S-01"},
  };
  for (auto _ : state) {
    for (const auto& p : parts) {
      std::string out;
      for (const auto& s : p) out += s;
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.args.size()));
}

BENCHMARK(BM_Render_Ours);
BENCHMARK(BM_Render_Floor);

}  // namespace
