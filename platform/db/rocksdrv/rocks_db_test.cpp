#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "platform/db/rocksdrv/test_support.h"

namespace orvane::db::rocksdrv {
namespace {

using testing::DBTest;
using testing::TempDir;

std::optional<double> GaugeValue() {
  for (const auto& family : DefaultRegistry()->Collect()) {
    if (family.name == "core_rocksdb_compact_range_milliseconds" && !family.metric.empty()) {
      EXPECT_EQ(family.help, "Time spent on compact range operations in milliseconds");
      return family.metric[0].gauge.value;
    }
  }
  return std::nullopt;
}

TEST_F(DBTest, DefaultOpenCompactsSetsGaugeAndReportsStatistics) {
  std::optional<double> g = GaugeValue();
  ASSERT_TRUE(g.has_value()) << "the gauge lives in the default registry";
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

TEST_F(DBTest, GivenOptionsReplaceTheDefaults) {
  MetricRocksDBCompactRangeMs().Set(-7);
  Reopen({CreateIfMissing(false)});
  EXPECT_EQ(db_->Stats(), "") << "statistics are off unless asked for";
  EXPECT_EQ(GaugeValue(), -7) << "no compaction, so the gauge is untouched";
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
