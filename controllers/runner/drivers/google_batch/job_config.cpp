#include "controllers/runner/drivers/google_batch/job_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace orvane::runner::drivers::google_batch {
namespace {

constexpr int64_t kMinMemoryMib = 50;

// One word for bash, byte for byte: inside single quotes nothing is
// expanded, a line end included; a single quote itself ends the quotes,
// comes escaped and opens them again.
std::string shellWord(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string quotedWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += shellWord(words[i]);
  }
  return out;
}

std::map<std::string, std::string> envMap(const std::vector<std::string>& envs) {
  std::map<std::string, std::string> m;
  for (const auto& e : envs) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) {
      m[e] = "";
    } else {
      m[e.substr(0, eq)] = e.substr(eq + 1);
    }
  }
  return m;
}

// The line that gives the command's output file to the user, emptied.
std::string prepareFile(const std::string& path, const JobUserInfo& u) {
  return fmt::format("echo > {}; chown {}:{} {}\n", shellWord(path), u.UID, u.GID, shellWord(path));
}

}  // namespace

gcloud::JobDefinition renderJobConfig(const JobConfigInput& in) {
  // The words come from the run command's resource, and the script's first
  // part runs as root: the job's shell must take none of them for anything
  // but a word. A command that wants the job's environment asks a shell of
  // its own for it.
  const std::string outRedir = in.stdOutPath.empty() ? "" : "1>" + shellWord(in.stdOutPath);
  std::string errRedir;
  if (!in.stdErrPath.empty())
    errRedir = in.stdErrPath == in.stdOutPath ? "2>&1" : "2>" + shellWord(in.stdErrPath);
  const std::string cmdToRun = fmt::format("{} {} {} {}", shellWord(in.cmd),
                                           quotedWords(in.args), outRedir, errRedir);

  std::string mountPath = in.storage.MountPath;
  if (!mountPath.empty() && mountPath.back() == '/') mountPath.pop_back();

  std::string s;
  if (in.debugScript) s += "set -o xtrace\nid\ncat /etc/passwd\ncat /etc/group\n\n";
  s += "set -o errexit\nset -o nounset\n\n";
  if (in.user != nullptr && in.user->UID != 0) {
    JobUserInfo& u = *in.user;
    if (u.User.empty()) u.User = kDefaultJobUser;
    const std::string name = shellWord(u.User);
    const std::string home = shellWord("/home/" + u.User);
    s += fmt::format("userdel {} 2>/dev/null || true\n", name);
    s += fmt::format("userdel $(id -nu {} 2>/dev/null || true) 2>/dev/null || true\n", u.UID);
    s += fmt::format("groupadd -g {} {} 2>/dev/null || true\n", u.GID, name);
    s += fmt::format("useradd --uid {} --gid {} --home-dir {} --create-home --shell /bin/bash {}\n",
                     u.UID, u.GID, home, name);
    s += fmt::format("usermod --append --groups google-sudoers,googlebatch {}\n", name);
    s += fmt::format("chown -R {}:{} {}\n", u.UID, u.GID, home);
    s += "\n";
    if (in.debugScript) {
      s += fmt::format("ls -la {}\n", shellWord(mountPath));
      s += "echo ''\n";
      s += fmt::format("sudo --preserve-env --user={} id\n", name);
      s += "echo ''\n";
      s += fmt::format("sudo --preserve-env --preserve-env=PATH --user={} env\n", name);
      s += "echo ''\n";
      s += "\n";
    }
    if (!outRedir.empty()) s += prepareFile(in.stdOutPath, u);
    if (!errRedir.empty()) s += prepareFile(in.stdErrPath, u);
    s += fmt::format("cd {}\n", shellWord(in.workdirPath));
    s += fmt::format(
        "\nsudo \\\n  --set-home \\\n  --preserve-env \\\n  --preserve-env=PATH \\\n  --user={} "
        "\\\n  env -- {}\n",
        name, cmdToRun);
  } else {
    s += fmt::format("cd {}\n", shellWord(in.workdirPath));
    s += cmdToRun + "\n";
  }

  gcloud::Runnable runnable;
  runnable.Script.text = std::move(s);
  runnable.Environment.variables = envMap(in.envs);

  gcloud::TaskGroup group;
  group.task_count = 1;
  group.parallelism = 1;
  gcloud::TaskSpec& spec = group.TaskSpec;
  spec.runnables.push_back(std::move(runnable));
  spec.ComputeResource.cpu_milli = in.cpu * 1000;
  spec.ComputeResource.memory_mib = std::max(in.ram / (int64_t(1) << 20), kMinMemoryMib);
  gcloud::Volume volume = in.storage;
  volume.MountPath = mountPath;
  spec.volumes.push_back(std::move(volume));
  spec.max_retry_count = 0;
  spec.max_run_duration =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(in.maxDuration).count()) +
      "s";

  gcloud::JobDefinition def;
  def.task_groups.push_back(std::move(group));
  def.AllocationPolicy.Network.network_interfaces.push_back({in.network, in.subnetwork});
  gcloud::Instance instance;
  instance.policy.BootDisk.image = in.image;
  instance.policy.provisioning_model = in.provisioning;
  def.AllocationPolicy.instances.push_back(std::move(instance));
  def.labels = in.labels;
  def.LogsPolicy.destination = "CLOUD_LOGGING";
  return def;
}

}  // namespace orvane::runner::drivers::google_batch
