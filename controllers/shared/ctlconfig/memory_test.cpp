#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "controllers/shared/ctlconfig/compute.h"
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
  EXPECT_EQ(UsableCPUCount(), CPU_COUNT(&set));
}

}  // namespace
}  // namespace orvane::ctlconfig
