#include <prometheus/gauge.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "platform/db/rocksdrv/binding_options.h"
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

namespace orvane::db::rocksdrv {
namespace {

using testing::DBTest;
using testing::K;
using testing::TempDir;

// Every file of dir by name, with its bytes.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

TEST_F(DBTest, DirectoryWithoutCurrentIsRefusedAndLeftAsItWas) {
  for (uint64_t i = 0; i < 5; ++i) Put(K(1, i), i);
  Reopen();  // the compaction at open writes the records into an SST file
  Put(K(1, 9), 9);  // and this one stays in the log
  db_->Close();
  db_.reset();
  const std::string path = dir_.Sub("db");
  const std::string current = Files(path).at("CURRENT");
  std::filesystem::remove(path + "/CURRENT");
  const auto before = Files(path);

  for (bool create : {true, false}) {
    SCOPED_TRACE(create ? "create if missing" : "open only");
    auto r = New(kxlog::Nop(), path, {CreateIfMissing(create)});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(kxerr::Is(r.error(), ErrNoCurrentFile)) << r.error().Text();
    const std::string text(r.error().Text());
    EXPECT_EQ(text, "cannot open optimistic tx db: database directory " + path +
                        " holds 1 SST file, 1 log file and 1 MANIFEST file (left untouched; put its CURRENT file back "
                        "to open it): no CURRENT file names the MANIFEST that describes the database");
    const auto after = Files(path);
    std::string names;
    for (const auto& [name, bytes] : after) names += name + " ";
    EXPECT_TRUE(after == before) << "nothing in the directory changes, not even RocksDB's LOG; now: " << names;
  }

  std::ofstream(path + "/CURRENT", std::ios::binary) << current;
  Open({CreateIfMissing(false)});
  for (uint64_t i : {0, 4, 9}) EXPECT_EQ(Read(K(1, i)), i);
}

TEST(RocksOpenTest, DirectoriesWithoutDatabaseFilesAreOpened) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
  } cases[] = {
      {"an empty directory", {}},
      {"only files that are not the database's", {"notes.txt", "LOG", "OPTIONS-000005"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::filesystem::create_directory(dir.Sub("db"));
    for (const std::string& f : c.files) std::ofstream(dir.Sub("db/" + f)) << "x";
    auto r = New(kxlog::Nop(), dir.Sub("db"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    (*r)->Close();
  }
}

// Ten commits of one record each, then garbage over the middle of the log:
// recovery keeps the commits before the damage, and says at error level
// what it cut.
TEST_F(DBTest, LogDamagedInTheMiddleIsReportedAtOpen) {
  Reopen({CompactRange(false)});
  for (uint64_t i = 0; i < 10; ++i) Put(K(1, i), i);
  db_->Close();
  db_.reset();
  std::string log;
  for (const auto& [name, bytes] : Files(dir_.Sub("db"))) {
    if (name.ends_with(".log") && bytes.size() > 100) log = dir_.Sub("db/" + name);
  }
  ASSERT_FALSE(log.empty()) << "the commits are in a log file";
  const auto size = static_cast<int64_t>(std::filesystem::file_size(log));
  {
    std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(size / 2);
    f << std::string(8, '\xa5');
  }

  Open({CompactRange(false)});
  uint64_t kept = 0;
  while (kept < 10 && Read(K(1, kept))) ++kept;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 10u);
  for (uint64_t i = kept; i < 10; ++i) EXPECT_EQ(Read(K(1, i)), std::nullopt) << "no commit after the cut";

  auto cut = capture_->WithMessage("database log cut at a damaged record: the commits after it were not recovered");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].level, kxlog::Level::kError);
  EXPECT_EQ(cut[0].Text("file"), log);
  EXPECT_EQ(cut[0].Text("fileBytes"), std::to_string(size));
  EXPECT_GT(std::stoll(cut[0].Text("droppedBytes").value_or("0")), 0);
  EXPECT_NE(cut[0].Text("reason").value_or("").find("Corruption"), std::string::npos);
  EXPECT_EQ(cut[0].Text("laterLogFiles"), "0");
  EXPECT_EQ(cut[0].Text("lastRecoveredSequence"), std::to_string(kept)) << "one sequence number a commit";

  Reopen({CompactRange(false)});
  EXPECT_TRUE(capture_->WithMessage("database log cut at a damaged record: the commits after it were not recovered")
                  .empty())
      << "a clean log is not reported";
}

// A log whose last commit filled the write buffer by itself: the buffer is
// full but not yet switched (the next write would switch it), so the next
// open's replay flushes it after that commit, and the engine's new buffer
// begins past the last sequence number, where a transaction begun then
// reads. The first commit after such an open, which reads and writes a key
// as a start's first commit does, commits, after a clean close as after a
// stop that left the database as it was while open (a kill), and nothing
// the open did is seen in the keys.
TEST(RocksOpenTest, FirstCommitAfterAReplayThatFilledTheWriteBufferCommits) {
  struct Case {
    std::string name;
    // Ends the use of db at its path and returns the directory to open next.
    std::function<std::string(std::unique_ptr<RocksLLDB>&, const TempDir&)> stop;
  };
  const Case cases[] = {
      {"closed", [](std::unique_ptr<RocksLLDB>& db, const TempDir& dir) {
         db->Close();
         return dir.Sub("db");
       }},
      {"copied while open",
       [](std::unique_ptr<RocksLLDB>& db, const TempDir& dir) {
         std::filesystem::copy(dir.Sub("db"), dir.Sub("copy"), std::filesystem::copy_options::recursive);
         db->Close();
         return dir.Sub("copy");
       }},
  };
  const BindingDBOptions server = MakeBindingOptions(Options{});
  const size_t buffer = server.c().write_buffer_size;
  const Encoded large(Bytes(buffer + (size_t{1} << 20), 0x5a));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path;
    {
      auto db = New(kxlog::Nop(), dir.Sub("db"));
      ASSERT_TRUE(db.has_value()) << db.error().Text();
      auto tx = (*db)->NewTransaction(kxctx::Context::Background(), "fill", true);
      ASSERT_FALSE(tx->SetValue(K(1, 1), &large));
      ASSERT_FALSE(tx->Commit());
      path = c.stop(*db, dir);
    }
    auto db = New(kxlog::Nop(), path);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto tx = (*db)->NewTransaction(kxctx::Context::Background(), "first", true);
    auto found = tx->GetValueIfExists(K(2, 1), [](ByteView) { return kxerr::Error(); });
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    EXPECT_FALSE(*found);
    ASSERT_FALSE(tx->SetValue(K(2, 1), UInt64(1)));
    kxerr::Error err = tx->Commit();
    EXPECT_FALSE(err) << err.Text();

    auto check = (*db)->NewTransaction(kxctx::Context::Background(), "check", false);
    EXPECT_EQ(check->GetValueCopy(K(1, 1)), large.value);
    // Every key, as table and number.
    std::vector<std::pair<uint16_t, uint64_t>> keys;
    auto it = check->PrefixIterator(Empty());
    for (; it->Valid(); it->Next()) {
      Bytes k = it->KeyCopy();
      FieldEncoder dec(k);
      Table t;
      UInt64 id;
      dec.UnmarshalField(t);
      dec.UnmarshalField(id);
      EXPECT_FALSE(dec.Error()) << k.size() << " bytes";
      keys.emplace_back(t.value, id.value);
    }
    EXPECT_FALSE(it->Err());
    it->Close();
    check->Discard();
    EXPECT_EQ(keys, (std::vector<std::pair<uint16_t, uint64_t>>{{1, 1}, {2, 1}}));
    (*db)->Close();
  }
}

}  // namespace
}  // namespace orvane::db::rocksdrv
