/*
 * Pins the arithmetic and messages of the compute settings with tables of inputs and exact
 * expected results. Machine figures are passed in as arguments, so no result depends on the host
 * running the tests. The tables for the limits aim at the points where a rule changes, such as 15
 * GiB of memory or the bounds of the reserve. The later tests cover records: filling defaults,
 * collecting problems, patching, and the YAML round of keys and sizes.
 */
#include "controllers/shared/ctlconfig/compute.h"

#include <gtest/gtest.h>

#include "controllers/shared/ctlconfig/compute_codec.h"

namespace orvane::ctlconfig {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

using kxjson::SizeUnit;

RAMLimits Limits(int64_t soft, int64_t hard) { return {SizeUnit(soft), SizeUnit(hard)}; }

// Covers both sides of the 15 GiB switch, then sizes where the reserve is raised, left alone and
// capped.
TEST(AutomaticLimitsTest, RAMSplitByAvailableMemory) {
  const int64_t a8 = 8 * kGiB;
  // The largest size that still follows the small-machine rule; together with the exact 15 GiB row
  // it fixes the comparison as strictly less.
  const int64_t under = 15 * kGiB - 1;
  const int64_t a15 = 15 * kGiB;
  // At 15 GiB, 5 % is 0.75 GiB, raised to 2 GiB.
  const int64_t r15 = 2 * kGiB, R15 = a15 - r15;
  // 5 % is 3.2 GiB, within the bounds, so the reserve is used as computed. The remaining 60.8 GiB
  // is above 50, so the heavy queue's limits come from the fixed gaps instead of the percentages.
  const int64_t a64 = 64 * kGiB;
  // Multiplies before dividing, as the tested code does, so that both round the same way. These
  // sizes are small enough for the product to fit in 64 bits.
  const int64_t r64 = a64 * 5 / 100, R64 = a64 - r64;
  struct Case {
    const char* name;
    int64_t available;
    std::map<std::string, RAMLimits> want;
  } cases[] = {
      {"8GiB",
       a8,
       {{"ui-tasks", Limits(a8 / 10, a8)},
        {"light", Limits(a8 - a8 / 10, a8 - a8 / 10)},
        {"medium", Limits(a8 - a8 / 10, a8 - a8 / 10)},
        {"heavy", Limits(a8 - a8 / 10, a8 - a8 / 10)}}},
      {"just under 15GiB",
       under,
       {{"ui-tasks", Limits(under / 10, under)},
        {"light", Limits(under - under / 10, under - under / 10)},
        {"medium", Limits(under - under / 10, under - under / 10)},
        {"heavy", Limits(under - under / 10, under - under / 10)}}},
      {"exactly 15GiB",
       a15,
       {{"ui-tasks", Limits(r15, 2 * r15)},
        {"light", Limits(R15 * 40 / 100, R15 * 60 / 100)},
        {"medium", Limits(R15 * 55 / 100, R15 * 80 / 100)},
        // 80 % and 90 % of 13 GiB are above 3 GiB and 8 GiB.
        {"heavy", Limits(R15 * 80 / 100, R15 * 90 / 100)}}},
      {"64GiB",
       a64,
       {{"ui-tasks", Limits(r64, 2 * r64)},
        {"light", Limits(R64 * 40 / 100, R64 * 60 / 100)},
        {"medium", Limits(R64 * 55 / 100, R64 * 80 / 100)},
        {"heavy", Limits(R64 - 10 * kGiB, R64 - 5 * kGiB)}}},
      {"reserve capped at 5GiB",
       200 * kGiB,
       {{"ui-tasks", Limits(5 * kGiB, 10 * kGiB)},
        {"light", Limits(195 * kGiB * 40 / 100, 195 * kGiB * 60 / 100)},
        {"medium", Limits(195 * kGiB * 55 / 100, 195 * kGiB * 80 / 100)},
        {"heavy", Limits(185 * kGiB, 190 * kGiB)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole maps also catches a missing or an extra queue.
    EXPECT_EQ(GetAutomaticRAMLimits(c.available), c.want);
  }
  // The rounding of the examples: 8 GiB / 10 drops the fraction.
  EXPECT_EQ(GetAutomaticRAMLimits(a8).at("ui-tasks").SoftLimit.Int64(), 858993459);
}

TEST(AutomaticLimitsTest, CPUPerStandardQueue) {
  // The 6 appears in every entry because the CPU count is handed to each queue undivided.
  const std::map<std::string, CPULimits> want = {
      {"ui-tasks", {6, 100, 100}}, {"light", {6, 50, 50}}, {"medium", {6, 10, 10}}, {"heavy", {6, 4, 1}}};
  EXPECT_EQ(GetAutomaticCPULimits(6), want);
}

TEST(DefaultAmountsTest, PerQueue) {
  // A row serves two independent calls: limit goes with cpu, and ram_limit goes with ram. The
  // "other" rows show the difference between them: a CPU limit of 0 still gives 1 core, while a
  // RAM limit of 10 does cap the result to 10 bytes.
  struct Case {
    const char* queue;
    int64_t limit;
    int64_t cpu;
    int64_t ram_limit;
    int64_t ram;
  } cases[] = {
      {"heavy", 32, 16, 64 * kGiB, 32 * kGiB},
      {"heavy", 4, 4, 8 * kGiB, 8 * kGiB},
      {"medium", 32, 2, 64 * kGiB, kGiB},
      {"light", 32, 1, 64 * kGiB, 512 * kMiB},
      {"light", 0, 0, 100, 100},
      {"ui-tasks", 32, 1, 64 * kGiB, 100 * kMiB},
      {"other", 0, 1, 64 * kGiB, kGiB},
      {"other", 64, 1, 10, 10},
  };
  for (const auto& c : cases) {
    // Queue names repeat in the table, so the CPU limit is added to tell the rows apart.
    SCOPED_TRACE(std::string(c.queue) + " " + std::to_string(c.limit));
    EXPECT_EQ(DefaultQueueCPU(c.queue, c.limit), c.cpu);
    EXPECT_EQ(DefaultQueueRAM(c.queue, c.ram_limit), c.ram);
  }
}

TEST(DefaultRAMLimitTest, ReserveOfFivePercentWithinBounds) {
  // The bounds of the reserve meet 5 % at 60 and 300 GiB, and the rows lie below, between and
  // above them. For 40 GiB, 5 % is 2 GiB, raised to 3, which leaves 37. In the last row the total
  // is first cut to the signed maximum and then loses the full 15 GiB.
  struct Case {
    const char* name;
    uint64_t total;
    int64_t want;
  } cases[] = {
      {"16GiB keeps 3GiB", uint64_t{16} * kGiB, 13 * kGiB},
      {"5 % below 3GiB is raised", uint64_t{40} * kGiB, 37 * kGiB},
      {"5 % above 15GiB is lowered", uint64_t{400} * kGiB, 385 * kGiB},
      {"5 % between the bounds", uint64_t{100} * kGiB, 100 * kGiB / 100 * 95},
      {"less than the reserve", uint64_t{2} * kGiB, 0},
      {"nothing known", 0, 0},
      {"beyond the signed range", ~uint64_t{0}, std::numeric_limits<int64_t>::max() - 15 * kGiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(defaultRAMlimit(c.total), c.want);
  }
}

TEST(QueueConfigTest, LoadDefaultsFillsZeroValues) {
  // With neither limit set, the hard limit becomes half of this, 6.5 GiB, and the soft limit
  // follows from that half.
  const int64_t ram = 13 * kGiB;  // the default RAM limit of a 16 GiB machine
  // The rows for 1000 and 199 differ in rounding: 1000 is a whole number of hundreds and gives
  // exactly 85 %, while 199 counts as a single hundred.
  struct Case {
    const char* name;
    QueueConfig in;
    QueueConfig want;
  } cases[] = {
      {"nothing set",
       {.Name = "q"},
       {.Name = "q", .Cores = 8, .MaxConcurrency = 100, .MaxConcurrencyNoPlanning = 100,
        .RAMSoftLimit = SizeUnit(ram / 2 / 100 * 85), .RAMHardLimit = SizeUnit(ram / 2)}},
      {"hard 1000 gives soft 850",
       {.Name = "q", .RAMHardLimit = SizeUnit(1000)},
       {.Name = "q", .Cores = 8, .MaxConcurrency = 100, .MaxConcurrencyNoPlanning = 100,
        .RAMSoftLimit = SizeUnit(850), .RAMHardLimit = SizeUnit(1000)}},
      {"hard 199 gives soft 85",
       {.Name = "q", .RAMHardLimit = SizeUnit(199)},
       {.Name = "q", .Cores = 8, .MaxConcurrency = 100, .MaxConcurrencyNoPlanning = 100,
        .RAMSoftLimit = SizeUnit(85), .RAMHardLimit = SizeUnit(199)}},
      {"soft alone becomes the hard limit",
       {.Name = "q", .RAMSoftLimit = SizeUnit(5000)},
       {.Name = "q", .Cores = 8, .MaxConcurrency = 100, .MaxConcurrencyNoPlanning = 100,
        .RAMSoftLimit = SizeUnit(5000), .RAMHardLimit = SizeUnit(5000)}},
      {"set values stay",
       {.Name = "q", .Unlimited = true, .Cores = 2, .MaxConcurrency = 3, .MaxConcurrencyNoPlanning = 4,
        .RAMSoftLimit = SizeUnit(10), .RAMHardLimit = SizeUnit(20)},
       {.Name = "q", .Unlimited = true, .Cores = 2, .MaxConcurrency = 3, .MaxConcurrencyNoPlanning = 4,
        .RAMSoftLimit = SizeUnit(10), .RAMHardLimit = SizeUnit(20)}},
  };
  // Taken by value because LoadDefaults changes the record in place and the table is const-free
  // only by copy here.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.in.LoadDefaults(8, ram);
    // Compares every field, so a default that overwrote a set value would show up as well.
    EXPECT_EQ(c.in, c.want);
    // A name is the one thing the defaults do not supply; with it given, each filled record must
    // pass the check.
    EXPECT_FALSE(c.in.Validate());
  }
}

// Compares the full text, so the order of the messages is part of what is tested.
TEST(QueueConfigTest, ValidateCollectsEveryProblemInOrder) {
  // In the first row both limits are zero, so the "lower than" message is absent: 0 is not below
  // 0. In the last row the hard limit stays zero because Validate runs without LoadDefaults, which
  // would have copied the soft limit of 10. That row is also unlimited, and its problems are still
  // reported.
  struct Case {
    const char* name;
    QueueConfig q;
    std::string want;
  } cases[] = {
      {"all wrong",
       {.Cores = -1, .MaxConcurrency = 0, .MaxConcurrencyNoPlanning = -2},
       "empty queue names are not allowed\n"
       "no CPUs available (cores = -1)\n"
       "has max concurrency set to 0 (<=0), which makes queue useless\n"
       "has max concurrency without planning set to -2 (<=0), which makes queue useless\n"
       "RAM soft limit is not set\n"
       "RAM hard limit is not set"},
      {"hard below soft",
       {.Name = "q", .Cores = 1, .MaxConcurrency = 1, .MaxConcurrencyNoPlanning = 1,
        .RAMSoftLimit = SizeUnit(10), .RAMHardLimit = SizeUnit(9)},
       "RAM hard limit is lower than soft limit"},
      {"zero hard with soft set",
       {.Name = "q", .Unlimited = true, .Cores = 1, .MaxConcurrency = 1, .MaxConcurrencyNoPlanning = 1,
        .RAMSoftLimit = SizeUnit(10)},
       "RAM hard limit is not set\nRAM hard limit is lower than soft limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.q.Validate().String(), c.want);
  }
}

TEST(ComputeResourcesTest, DefaultsValidationAndPatch) {
  ComputeResources r;
  EXPECT_EQ(r.Validate().String(),
            "cpu: amount of available CPU cannot be zero negative\n"
            "memory: amount of available RAM cannot be zero negative");
  // A negative amount is refused with the same message as zero, and the valid CPU adds no line of
  // its own.
  EXPECT_EQ((ComputeResources{.CPU = 1, .RAM = SizeUnit(-1)}).Validate().String(),
            "memory: amount of available RAM cannot be zero negative");
  // An unreadable machine leaves 0 for the check to report.
  r.LoadDefaults(4, 0);
  // A default of 0 leaves the memory as unset as before, while the CPU count is filled.
  EXPECT_EQ(r, (ComputeResources{.CPU = 4}));
  EXPECT_EQ(r.Validate().String(), "memory: amount of available RAM cannot be zero negative");
  // A second call fills only what is still zero: the memory becomes 100, and the CPU count stays 4
  // although 8 is offered.
  r.LoadDefaults(8, 100);
  EXPECT_EQ(r, (ComputeResources{.CPU = 4, .RAM = SizeUnit(100)}));
  EXPECT_FALSE(r.Validate());

  const ComputeResources base{.CPU = 4, .RAM = SizeUnit(100)};
  EXPECT_EQ(ComputeResources::Patch(std::nullopt, base), base);
  EXPECT_EQ(ComputeResources::Patch(base, std::nullopt), base);
  EXPECT_EQ(ComputeResources::Patch(std::nullopt, std::nullopt), std::nullopt);
  // Each patch sets one field; the other is zero and so keeps the base's value.
  EXPECT_EQ(ComputeResources::Patch(base, ComputeResources{.RAM = SizeUnit(7)}),
            (ComputeResources{.CPU = 4, .RAM = SizeUnit(7)}));
  EXPECT_EQ(ComputeResources::Patch(base, ComputeResources{.CPU = 2}), (ComputeResources{.CPU = 2, .RAM = SizeUnit(100)}));
}

TEST(ComputeSettingsTest, StandardQueues) {
  // Compared as a sequence because the order of the names carries meaning, not just their
  // presence.
  EXPECT_EQ(std::vector<std::string_view>(QueuesByPriority.begin(), QueuesByPriority.end()),
            (std::vector<std::string_view>{"ui-tasks", "light", "medium", "heavy"}));
  EXPECT_TRUE(IsStandardQueue("medium"));
  // Names are matched exactly, including case.
  EXPECT_FALSE(IsStandardQueue("Heavy"));
  EXPECT_FALSE(IsStandardQueue(""));
}

TEST(ComputeSettingsTest, YAMLKeysAndOmittedZeroValues) {
  // The two sizes use different units on purpose of coverage: 1GiB is 2^30 bytes, while 2GB is
  // 2,000,000,000. Writing "unlimited" last shows that the order of the keys in the text does not
  // matter.
  const auto q = YAML::Load(
                     "name: heavy\ncores: 4\nmaxConcurrency: 2\nmaxConcurrencyNoPlanning: 1\n"
                     "memorySoftLimit: 1GiB\nmemoryHardLimit: 2GB\nunlimited: true\n")
                     .as<QueueConfig>();
  EXPECT_EQ(q, (QueueConfig{.Name = "heavy", .Unlimited = true, .Cores = 4, .MaxConcurrency = 2,
                            .MaxConcurrencyNoPlanning = 1, .RAMSoftLimit = SizeUnit(kGiB),
                            .RAMHardLimit = SizeUnit(2000000000)}));
  YAML::Emitter out;
  // Four fields are left at zero or false and must not appear in the output. The size is written
  // in decimal units, with 1500 split into 1KB and 500B.
  out << YAML::Node(QueueConfig{.Name = "light", .MaxConcurrency = 3, .RAMHardLimit = SizeUnit(1500)});
  EXPECT_EQ(std::string(out.c_str()), "name: light\nmaxConcurrency: 3\nmemoryHardLimit: 1KB500B");

  const auto r = YAML::Load("cpu: 12\nmemory: 64GB\n").as<ComputeResources>();
  EXPECT_EQ(r, (ComputeResources{.CPU = 12, .RAM = SizeUnit(64000000000)}));
  // With all values zero no key is written, so the node is an empty map.
  EXPECT_EQ(YAML::Node(ComputeResources{}).size(), 0u);
}

}  // namespace
}  // namespace orvane::ctlconfig
