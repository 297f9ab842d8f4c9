// The database on a disk that fills up: commits are refused with an error
// that names the database, nothing confirmed is lost, and commits work again
// once the disk has room, without a new open. The disk is a small tmpfs this
// test mounts (it needs root; elsewhere it is skipped).
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/db/rocksdrv/test_support.h"
#include "util/kxproc/child_testing.h"

namespace orvane::db::rocksdrv {
namespace {

using testing::TempDir;

constexpr size_t kValueBytes = 256 << 10;
constexpr int kWriters = 16;

// A tmpfs of its own, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& at) : at_(at) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=32m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  // Room again: the disk grows to 256 MiB.
  void Grow() {
    ASSERT_EQ(::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, "size=256m"), 0) << std::strerror(errno);
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

db::Bytes Value(uint16_t writer) { return db::Bytes(kValueBytes, static_cast<uint8_t>(writer)); }

// Every confirmed key is there with its value.
void ExpectAll(RocksLLDB& db, const std::map<uint16_t, uint64_t>& confirmed) {
  auto tx = db.NewTransaction(kxctx::Context::Background(), "check", false);
  for (const auto& [t, n] : confirmed) {
    for (uint64_t i = 0; i < n; ++i) {
      auto v = tx->GetValueCopy(testing::K(t, i));
      ASSERT_TRUE(v.has_value()) << "writer " << t << " commit " << i << ": " << v.error().Text();
      ASSERT_EQ(*v, Value(t)) << "writer " << t << " commit " << i;
    }
  }
  tx->Discard();
}

// What a refused commit must say: which database, and why.
void ExpectRefusal(const kxerr::Error& err, const std::string& path) {
  EXPECT_TRUE(kxerr::Is(err, ErrWriteRefused)) << err.Text();
  EXPECT_EQ(err.Text(), "database \"" + path + "\": no space left on device");
}

TEST(DiskFullTest, FullDiskRefusesCommitsKeepsConfirmedOnesAndResumesByItself) {
  TempDir dir;
  SmallDisk disk(dir.Sub("disk"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
  const std::string path = dir.Sub("disk") + "/db";
  auto opened = New(kxlog::Nop(), path);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::unique_ptr<RocksLLDB> db = std::move(*opened);

  std::mutex mu;
  std::map<uint16_t, uint64_t> confirmed;  // guarded by mu
  std::vector<kxerr::Error> refusals;      // guarded by mu
  {
    std::vector<std::jthread> writers;
    for (uint16_t t = 1; t <= kWriters; ++t) {
      writers.emplace_back([&, t] {
        db::Encoded value(Value(t));
        int refused = 0;
        for (uint64_t i = 0; refused < 3;) {
          auto tx = db->NewTransaction(kxctx::Context::Background(), "filler", true);
          kxerr::Error err = tx->SetValue(testing::K(t, i), &value);
          if (!err) err = tx->Commit();
          std::lock_guard l(mu);
          if (err) {
            ++refused;
            refusals.push_back(err);
          } else {
            confirmed[t] = ++i;
          }
        }
      });
    }
  }
  ASSERT_GE(refusals.size(), 3u * kWriters);
  for (const kxerr::Error& err : refusals) ExpectRefusal(err, path);

  disk.Grow();
  const auto grown = std::chrono::steady_clock::now();
  db::Encoded one(Value(99));
  kxerr::Error last;
  for (;;) {
    auto tx = db->NewTransaction(kxctx::Context::Background(), "after", true);
    last = tx->SetValue(testing::K(99, 0), &one);
    if (!last) last = tx->Commit();
    if (!last || std::chrono::steady_clock::now() - grown > std::chrono::seconds(5)) break;
    ExpectRefusal(last, path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(last) << "no commit within 5 s of the disk having room: " << last.Text();
  confirmed[99] = 1;
  ExpectAll(*db, confirmed);

  db->Close();
  db.reset();
  auto reopened = New(kxlog::Nop(), path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Text();
  ExpectAll(**reopened, confirmed);
  (*reopened)->Close();
}

TEST(DiskFullTest, WriterKilledWhileDiskFullKeepsEveryConfirmedCommit) {
  TempDir dir;
  SmallDisk disk(dir.Sub("disk"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
  const std::string path = dir.Sub("disk") + "/db";
  std::map<uint16_t, uint64_t> confirmed;
  {
    auto started = kxproc::testing::Child::Start(
        {.args = {KV_TEST_HELPER, "filler", path}, .pipe_out = true, .err_to_test = true});
    ASSERT_TRUE(started) << started.error().Text();
    std::unique_ptr<kxproc::testing::Child> filler = std::move(*started);
    kxproc::testing::LineReader out(filler->TakeStdout());
    int refused = 0;
    while (refused < 5 * kWriters) {
      std::optional<std::string> line = out.Next();
      ASSERT_TRUE(line.has_value()) << "the writer ended";
      if (line->starts_with("refused ")) {
        ++refused;
        EXPECT_EQ(*line, "refused database \"" + path + "\": no space left on device");
        continue;
      }
      unsigned t = 0;
      unsigned long long i = 0;
      ASSERT_EQ(std::sscanf(line->c_str(), "ok %u %llu", &t, &i), 2) << *line;
      confirmed[static_cast<uint16_t>(t)] = i + 1;
    }
    ASSERT_FALSE(filler->Stop(SIGKILL).exited);
  }
  disk.Grow();
  auto db = New(kxlog::Nop(), path);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  ExpectAll(**db, confirmed);
  // And it takes commits at once.
  auto tx = (*db)->NewTransaction(kxctx::Context::Background(), "after", true);
  ASSERT_FALSE(tx->SetValue(testing::K(99, 0), UInt64(1)));
  EXPECT_FALSE(tx->Commit());
  (*db)->Close();
}

}  // namespace
}  // namespace orvane::db::rocksdrv
