#include "util/kxos/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace orvane::kxos {
namespace {

namespace fs = std::filesystem;

// A fake /proc/self/cgroup and cgroup mount per case.
class QuotaCPUsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kxos-cgroup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // files: paths below the mount and their contents.
  void Lay(const std::string& self, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "fs");
    std::ofstream(dir_ / "self") << self;
    for (const auto& [path, text] : files) {
      fs::create_directories((dir_ / "fs" / path).parent_path());
      std::ofstream(dir_ / "fs" / path) << text << "\n";
    }
  }
  std::string Self() const { return (dir_ / "self").string(); }
  std::string Root() const { return (dir_ / "fs").string(); }

  fs::path dir_;
};

TEST_F(QuotaCPUsTest, TheSmallestQuotaOnTheGroupsPathOfEitherVersion) {
  struct Case {
    std::string name;
    std::string self;
    std::vector<std::pair<std::string, std::string>> files;
    int want;
  };
  const std::vector<Case> cases = {
      {"no quota anywhere", "0::/a/b\n", {{"a/b/cpu.max", "max 100000"}, {"cpu.max", "max 100000"}}, 0},
      {"v2 quota of the group, rounded up", "0::/a/b\n", {{"a/b/cpu.max", "150000 100000"}}, 2},
      {"v2 parent's smaller quota", "0::/a/b\n", {{"a/b/cpu.max", "400000 100000"}, {"a/cpu.max", "100000 100000"}}, 1},
      {"below one CPU is one", "0::/a\n", {{"a/cpu.max", "20000 100000"}}, 1},
      {"the v2 root group", "0::/\n", {{"cpu.max", "250000 100000"}}, 3},
      {"unreadable v2 quota", "0::/a\n", {{"a/cpu.max", "lots 100000"}}, 0},
      {"v1 quota of the cpu controller",
       "4:memory:/a\n2:cpu,cpuacct:/a\n",
       {{"cpu/a/cpu.cfs_quota_us", "200000"}, {"cpu/a/cpu.cfs_period_us", "100000"}},
       2},
      {"v1 no quota is -1",
       "2:cpu:/a\n",
       {{"cpu/a/cpu.cfs_quota_us", "-1"}, {"cpu/a/cpu.cfs_period_us", "100000"}},
       0},
      {"v1 parent's quota",
       "2:cpu:/a/b\n",
       {{"cpu/a/b/cpu.cfs_quota_us", "-1"},
        {"cpu/a/b/cpu.cfs_period_us", "100000"},
        {"cpu/a/cpu.cfs_quota_us", "300000"},
        {"cpu/a/cpu.cfs_period_us", "100000"}},
       3},
      {"v1 groups of other controllers only", "4:memory:/a\n3:cpuset:/a\n", {{"a/cpu.max", "100000 100000"}}, 0},
      {"a hybrid host: the smaller of both",
       "2:cpu:/\n0::/a\n",
       {{"cpu/cpu.cfs_quota_us", "400000"}, {"cpu/cpu.cfs_period_us", "100000"}, {"a/cpu.max", "300000 100000"}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lay(c.self, c.files);
    EXPECT_EQ(QuotaCPUs(Self(), Root()), c.want);
  }
}

TEST_F(QuotaCPUsTest, UsableCPUsAreTheAffinityMaskCappedByTheQuota) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const int mask = CPU_COUNT(&set);
  Lay("0::/a\n", {});
  EXPECT_EQ(UsableCPUsAt(Self(), Root()), mask);
  Lay("0::/a\n", {{"a/cpu.max", "100000 100000"}});
  EXPECT_EQ(UsableCPUsAt(Self(), Root()), 1);
  Lay("0::/a\n", {{"a/cpu.max", std::to_string(100000 * (mask + 4)) + " 100000"}});
  EXPECT_EQ(UsableCPUsAt(Self(), Root()), mask);
  EXPECT_GE(UsableCPUs(), 1);
  EXPECT_LE(UsableCPUs(), mask);
}

}  // namespace
}  // namespace orvane::kxos
