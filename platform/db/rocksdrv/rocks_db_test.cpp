#include <prometheus/gauge.h>

#include <functional>

#include "platform/db/rocksdrv/test_support.h"
#include "util/kxmonitoring/kxmonitoring.h"

namespace orvane::db::rocksdrv {
namespace {

using testing::DBTest;
using testing::TempDir;

// The gauge's value as the metrics endpoint serves it.
std::optional<double> GaugeValue() {
  const std::string text = kxmonitoring::ExpositionText();
  EXPECT_NE(text.find("# HELP core_rocksdb_compact_range_milliseconds Time spent on compact range operations in "
                      "milliseconds\n# TYPE core_rocksdb_compact_range_milliseconds gauge\n"),
            std::string::npos)
      << text;
  const std::string sample = "\ncore_rocksdb_compact_range_milliseconds ";
  size_t at = text.find(sample);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + sample.size()));
}

TEST_F(DBTest, DefaultOpenCompactsSetsGaugeAndReportsStatistics) {
  std::optional<double> g = GaugeValue();
  ASSERT_TRUE(g.has_value()) << "the gauge lives in the process-wide registry";
  EXPECT_GE(*g, 0);
  EXPECT_NE(db_->Stats(), "");
  EXPECT_NE(dynamic_cast<StatsProvider*>(static_cast<LLDb*>(db_.get())), nullptr);

  db_->Close();
  auto stats = capture_->WithMessage("DB statistics");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].level, kxlog::Level::kInfo);
  EXPECT_NE(stats[0].Text("stats").value_or(""), "");
  EXPECT_THROW(db_->Close(), kxerr::Fault) << "a second Close stops the process";
  db_.reset();
}

TEST_F(DBTest, OptionsSwitchedOffLeaveStatisticsAndGaugeAlone) {
  MetricRocksDBCompactRangeMs().Set(-7);
  Reopen({CreateIfMissing(false), EnableStatistics(false), CompactRange(false)});
  EXPECT_EQ(db_->Stats(), "") << "statistics are off unless asked for";
  EXPECT_EQ(GaugeValue(), -7) << "no compaction, so the gauge is untouched";
}

// A caller that changes one setting keeps the defaults of the others, in
// either form of New.
TEST_F(DBTest, OneChangedSettingKeepsTheOtherDefaults) {
  struct Case {
    std::string name;
    std::function<kx::Result<std::unique_ptr<RocksLLDB>>(const std::string&)> open;
  };
  const Case cases[] = {
      {"option list", [](const std::string& path) { return New(kxlog::Nop(), path, {CreateIfMissing(false)}); }},
      {"options struct",
       [](const std::string& path) { return New(kxlog::Nop(), path, Options{.create_if_missing = false}); }},
  };
  db_->Close();
  db_.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricRocksDBCompactRangeMs().Set(-7);
    auto r = c.open(dir_.Sub("db"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_NE((*r)->Stats(), "") << "statistics stay on";
    EXPECT_GE(GaugeValue().value_or(-1), 0) << "the compaction at open still runs";
    (*r)->Close();
  }
}

TEST(RocksOpenTest, MissingDirectoryWithoutCreateFails) {
  TempDir dir;
  auto r = New(kxlog::Nop(), dir.Sub("absent"), {CreateIfMissing(false)});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("cannot open optimistic tx db: Invalid argument: "))
      << r.error().Text();
  EXPECT_FALSE(kxerr::Is(r.error(), ErrDBLockFailed));
}

TEST_F(DBTest, SwitchesTakeEffectInOpenTransactions) {
  auto tx = Tx();
  db_->SetLogKeys(true);
  ASSERT_FALSE(tx->SetValue(testing::K(1, 2), UInt64(1)));
  ASSERT_FALSE(tx->SetValue(testing::K(1, 1), nullptr));
  ASSERT_FALSE(tx->Delete(testing::K(1, 3)));
  ASSERT_FALSE(tx->Commit());
  auto rec = capture_->WithMessage("Commit success");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Text("keysWritten").value_or(""),
            R"(["TableKey|T:0x1,K:0x2","TableKey|T:0x1,K:0x1","TableKey|T:0x1,K:0x3"])");
  EXPECT_EQ(rec[0].level, kxlog::Level::kDebug);
}

}  // namespace
}  // namespace orvane::db::rocksdrv
