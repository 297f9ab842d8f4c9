#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controllers/shared/ctlconfig/compute.h"
#include "util/kxgrpc/server.h"
#include "util/kxlog/capture.h"

namespace orvane::ctlconfig {
namespace {

namespace fs = std::filesystem;

// A fake /proc and cgroup mount per test.
class EffectiveMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ctlconfig-mem-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    proc_ = dir_ / "proc";
    cgroup_ = dir_ / "cgroup";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  uint64_t Limit() const { return GetEffectiveMemoryLimitAt(kxlog::Nop(), proc_.string(), cgroup_.string()); }

  fs::path dir_, proc_, cgroup_;
};

constexpr const char* kMeminfo = "MemTotal:       16384000 kB\nMemFree:         1000 kB\n";
constexpr uint64_t kTotal = uint64_t{16384000} * 1024;

TEST_F(EffectiveMemoryTest, TotalOrSmallerCgroupLimit) {
  struct Case {
    const char* name;
    const char* self_cgroup;
    std::vector<std::pair<std::string, std::string>> files;
    uint64_t want;
  } cases[] = {
      {"no cgroup file", nullptr, {}, kTotal},
      {"v2 without limit", "0::/a/b\n", {{"a/b/memory.max", "max\n"}}, kTotal},
      {"v2 limit", "0::/a/b\n", {{"a/b/memory.max", "1073741824\n"}}, 1073741824},
      {"v2 limit of a parent binds", "0::/a/b\n", {{"a/b/memory.max", "max\n"}, {"a/memory.max", "2000\n"}}, 2000},
      {"v2 limit above the total", "0::/a\n", {{"a/memory.max", "99999999999999999\n"}}, kTotal},
      {"v2 at the namespace root", "0::/\n", {{"memory.max", "4096\n"}}, 4096},
      {"v1 memory controller", "5:cpu,cpuacct:/x\n4:memory:/x\n", {{"memory/x/memory.limit_in_bytes", "8192\n"}}, 8192},
      {"v1 unlimited", "4:memory:/x\n", {{"memory/x/memory.limit_in_bytes", "9223372036854771712\n"}}, kTotal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    Write(proc_ / "meminfo", kMeminfo);
    if (c.self_cgroup) Write(proc_ / "self" / "cgroup", c.self_cgroup);
    for (const auto& [path, text] : c.files) Write(cgroup_ / path, text);
    EXPECT_EQ(Limit(), c.want);
  }
}

TEST_F(EffectiveMemoryTest, UnreadableMemoryIsZeroAndWarned) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  EXPECT_EQ(GetEffectiveMemoryLimitAt(logger, proc_.string(), cgroup_.string()), 0u);
  EXPECT_EQ(capture->Size(), 1u);
  EXPECT_EQ(defaultRAMlimit(0), 0);
}

TEST(MachineTest, ThisMachineHasMemoryAndCPUs) {
  EXPECT_GT(GetEffectiveMemoryLimit(kxlog::Nop()), 0u);
  EXPECT_GE(UsableCPUCount(), 1);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_LE(UsableCPUCount(), CPU_COUNT(&set));
}

// A control group of its own with a CPU quota, version 2 where the cpu
// controller is there, else version 1's; removed again at the end. Needs
// root and a writable hierarchy: Dir() is empty where none could be made.
class CPUQuotaGroup {
 public:
  explicit CPUQuotaGroup(int cpus) {
    const std::string name = "/orvane-cpu-quota-" + std::to_string(::getpid());
    const std::string quota = std::to_string(cpus * 100000);
    // Version 2: a child of the root group, which may run processes beside
    // children that use the cpu controller.
    std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+cpu";
    if (Make("/sys/fs/cgroup" + name, {{"cpu.max", quota + " 100000"}})) return;
    // Version 1: a child of the process's own group of the cpu hierarchy.
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line)) {
      const size_t a = line.find(':'), b = line.find(':', a + 1);
      if (b == std::string::npos || ("," + line.substr(a + 1, b - a - 1) + ",").find(",cpu,") == std::string::npos)
        continue;
      std::string parent = "/sys/fs/cgroup/cpu" + line.substr(b + 1);
      while (parent.back() == '/') parent.pop_back();
      if (Make(parent + name, {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", quota}})) return;
    }
  }
  ~CPUQuotaGroup() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  const std::string& Dir() const { return dir_; }

 private:
  // Only the kernel's control files are written: a directory without them
  // is no group (/sys/fs/cgroup itself is a plain tmpfs on a version 1 host).
  bool Make(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    bool made = std::filesystem::exists(dir + "/cgroup.procs");
    for (const auto& [file, text] : files) {
      if (!made) break;
      std::ofstream out(dir + "/" + file, std::ios::in | std::ios::out);
      made = static_cast<bool>(out << text << "\n" << std::flush);
    }
    if (!made) {
      std::error_code ec;
      if (std::filesystem::exists(dir + "/cgroup.procs")) {
        ::rmdir(dir.c_str());
      } else {
        std::filesystem::remove_all(dir, ec);
      }
      return false;
    }
    dir_ = dir;
    return true;
  }

  std::string dir_;
};

// Under a quota of 2 CPUs on a machine that gives the process more, the
// runner's compute, the queues' cores and the servers' completion queues all
// count the same 2 CPUs. A child process joins the group, so that the test
// process itself stays where it was.
TEST(MachineTest, UnderACPUQuotaComputeAndQueuesCountTheSameCPUs) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  if (CPU_COUNT(&set) < 3) GTEST_SKIP() << "needs more than 2 CPUs";
  CPUQuotaGroup group(2);
  if (group.Dir().empty()) GTEST_SKIP() << "no control group with a CPU quota can be made here";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::array<int64_t, 4> got{-1, -1, -1, -1};
    if (std::ofstream(group.Dir() + "/cgroup.procs", std::ios::in | std::ios::out) << ::getpid() << std::flush) {
      ComputeResources compute;
      compute.LoadDefaults();
      QueueConfig queue;
      queue.LoadDefaults();
      got = {compute.CPU, queue.Cores, kxgrpc::UsableCPUs(), kxgrpc::DefaultCompletionQueues()};
    }
    const bool sent = ::write(fds[1], got.data(), sizeof(got)) == static_cast<ssize_t>(sizeof(got));
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<int64_t, 4> got{};
  const ssize_t n = ::read(fds[0], got.data(), sizeof(got));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof(got)));
  ASSERT_NE(got[0], -1) << "the child could not join " << group.Dir();
  EXPECT_EQ(got[0], 2) << "the runner's compute";
  EXPECT_EQ(got[1], 2) << "the queues' cores";
  EXPECT_EQ(got[2], 2) << "the servers' CPUs";
  EXPECT_EQ(got[3], kxgrpc::DefaultCompletionQueues(2)) << "the completion queues";
}

}  // namespace
}  // namespace orvane::ctlconfig
