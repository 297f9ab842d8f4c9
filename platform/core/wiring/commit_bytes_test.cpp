// What a few commits store, byte for byte, against a dump the engine wrote
// before its commit path was reworked for speed: the graph of the structures
// benchmark (created structural resources with an input, input, output and
// dynamic field, unheld at commit, so stored marked deleted with their
// events in the transaction record), then a root that stays and gets a
// second field in a later commit. The counters of every commit are part of
// the dump, so that a lookup the engine serves differently still counts as
// it did.
//
// To write the dump anew (only from an engine whose stored bytes are known
// to be right): ORVANE_WRITE_COMMIT_DUMP=<path> ctest -R CommitBytesTest
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/wiring/engine_harness.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "util/kxlog/capture.h"
#include "platform/core/transaction/tx.h"

namespace orvane::core::transaction {
namespace {

const model::ResourceType kStructure{"bench/structure", "1"};
const model::ResourceType kRoot{"test/root", "1"};
constexpr model::FieldType kStructureFields[] = {model::FieldTypeInput, model::FieldTypeInput,
                                                 model::FieldTypeOutput, model::FieldTypeDynamic};

std::string Hex(const db::Bytes& b) {
  std::string out;
  out.reserve(2 * b.size());
  for (uint8_t c : b) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

std::string FixturePath() { return std::string(ORVANE_SOURCE_DIR) + "/platform/core/wiring/testdata/commit_bytes.dump"; }

// Runs the commits on a fresh database under logger and returns the counters
// of each commit, then every stored record, one line each.
std::string RunAndDump(const kxlog::Logger& logger) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-commit-bytes-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  auto opened = db::rocksdrv::New(kxlog::Nop(), dir + "/db");
  EXPECT_TRUE(opened.has_value()) << opened.error().Text();
  std::unique_ptr<db::rocksdrv::RocksLLDB> db = std::move(*opened);
  Settings settings = NewSettings();
  settings.SetResourceIDs(std::make_shared<InternalIDGenerator>());
  settings.SetClock(std::make_shared<testing::ManualClock>(std::chrono::milliseconds(1800000000000)));
  settings.SetCollectStatistics(true);
  settings.SetLogger(logger);
  const kxctx::Context ctx = kxctx::Context::Background();
  std::string out;
  uint64_t tx_id = 0;
  auto commit = [&](const std::function<void(Tx&)>& build) {
    ++tx_id;
    auto tx = New(ctx, tx_id, "bench", db->NewTransactionWithID(ctx, "bench", true, tx_id), settings);
    build(*tx);
    EXPECT_FALSE(tx->Commit());
    const Statistics s = tx->statistics();
    out += fmt::format("# commit {}: weight={} resourceReads={} fieldReads={} dbReads={}/{}B dbWrites={}/{}B\n", tx_id,
                       s.Weight, s.TotalResourceReads, s.TotalFieldReads, s.TotalDBReadCount, s.TotalDBReadBytes,
                       s.TotalDBWriteCount, s.TotalDBWriteBytes);
  };
  auto structures = [](Tx& tx, int n) {
    for (int i = 0; i < n; ++i) {
      auto id = tx.CreateStructResource(kStructure, {});
      ASSERT_TRUE(id) << id.error().Text();
      for (int f = 0; f < 4; ++f) {
        ASSERT_FALSE(tx.CreateField(id->Field("field" + std::to_string(f)), kStructureFields[f]));
      }
    }
  };
  for (int i = 0; i < 3; ++i) commit([&](Tx& tx) { structures(tx, 3); });
  model::ResourceID root;
  commit([&](Tx& tx) {
    auto id = tx.CreateRoot(kRoot);
    ASSERT_TRUE(id) << id.error().Text();
    root = *id;
    ASSERT_FALSE(tx.CreateField(root.Field("first"), model::FieldTypeDynamic));
  });
  commit([&](Tx& tx) {
    ASSERT_FALSE(tx.CreateField(root.Field("second"), model::FieldTypeDynamic));
    structures(tx, 1);
  });
  auto t = db->NewTransaction(ctx, "dump", false);
  auto it = t->PrefixIterator(db::Empty());
  for (; it->Valid(); it->Next()) out += Hex(it->KeyCopy()) + " " + Hex(it->ValueCopy()) + "\n";
  EXPECT_FALSE(it->Err());
  it->Close();
  t->Discard();
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return out;
}

TEST(CommitBytesTest, CommitsStoreTheRecordedBytesWhateverTheLogger) {
  if (const char* path = std::getenv("ORVANE_WRITE_COMMIT_DUMP")) {
    std::ofstream(path) << RunAndDump(kxlog::Nop());
    GTEST_SKIP() << "dump written to " << path;
  }
  std::ifstream in(FixturePath());
  ASSERT_TRUE(in) << FixturePath();
  std::stringstream want;
  want << in.rdbuf();
  struct Case {
    std::string name;
    kxlog::Logger logger;
  };
  const std::vector<Case> cases = {
      {"a logger that writes nothing", kxlog::Nop()},
      {"a logger that takes debug records", kxlog::NewCaptureLogger().first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunAndDump(c.logger), want.str());
  }
}

}  // namespace
}  // namespace orvane::core::transaction
