// The database on a disk that fails: I/O errors of its writes, syncs that
// fail, and a machine that stops. The process stays up, every refused
// commit says which database and why, and nothing acknowledged is lost, not
// even to a crash of the machine once the log's next background sync has
// ended. The disk is the tests' own FUSE file system (util/faultdisk); mounting needs root and
// /dev/fuse, elsewhere the tests skip.
#include <gmock/gmock.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/db/rocksdrv/test_support.h"
#include "util/faultdisk/faultdisk_testing.h"
#include "util/kxproc/child_testing.h"

namespace orvane::db::rocksdrv {
namespace {

namespace fd = faultdisk::testing;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// The writers of kv_test_helper fill-close (or fill-syncs), read line by
// line.
class Writers {
 public:
  Writers(const std::string& path, size_t valueBytes, std::string mode = "fill-close") : path_(path) {
    auto started = kxproc::testing::Child::Start({.args = {KV_TEST_HELPER, mode, path, std::to_string(valueBytes)},
                                                  .pipe_in = true,
                                                  .pipe_out = true,
                                                  .err_to_test = true});
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return;
    child_ = std::move(*started);
    in_ = child_->TakeStdin();
    out_.emplace(child_->TakeStdout());
  }
  ~Writers() {
    if (child_ && child_->Running()) (void)child_->Stop(SIGKILL);
  }
  bool Started() const { return child_ != nullptr; }
  bool Running() const { return child_ && child_->Running(); }

  // Reads lines until `until` says stop (it sees each line's outcome: true
  // for a confirmed commit) or the deadline passes; false on the deadline or
  // the writers' end.
  template <class F>
  bool ReadUntil(Clock::duration limit, F until) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      std::optional<std::string> line = out_->Next();
      if (!line) return false;
      bool ok = false;
      if (!Note(*line, ok)) {
        ADD_FAILURE() << "a line of neither kind: " << *line;
        return false;
      }
      if (until(ok)) return true;
    }
    return false;
  }
  // Closes the writers' input: they stop and the database closes, which
  // must end within 60 s. Whether it printed "closed" and ended well.
  bool Close() {
    in_ = kxproc::Fd();
    auto rest = std::async(std::launch::async, [this] { return out_->Rest(); });
    if (rest.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the database did not close within 60 s";
      (void)child_->Stop(SIGKILL);
      return false;
    }
    std::istringstream lines(rest.get());
    std::string last;
    for (std::string line; std::getline(lines, line); last = line) {
      bool ok = false;
      if (line != "closed") {
        EXPECT_TRUE(Note(line, ok)) << line;
      }
    }
    const kxproc::ExitState st = child_->Wait();
    EXPECT_TRUE(st.Success()) << "the writers did not end well: " << st.raw_status;
    return last == "closed" && st.Success();
  }
  const std::map<uint16_t, uint64_t>& Confirmed() const { return confirmed_; }
  int Refused() const { return refused_; }
  // The "synced <n>" lines read (fill-syncs), and the last n.
  int SyncLines() const { return sync_lines_; }
  uint64_t Syncs() const { return syncs_; }

 private:
  bool Note(const std::string& line, bool& ok) {
    if (line.starts_with("refused ")) {
      ++refused_;
      EXPECT_EQ(line, "refused database \"" + path_ + "\": input/output error");
      return true;
    }
    unsigned t = 0;
    unsigned long long i = 0;
    if (std::sscanf(line.c_str(), "synced %llu", &i) == 1) {
      ++sync_lines_;
      syncs_ = i;
      return true;
    }
    if (std::sscanf(line.c_str(), "ok %u %llu", &t, &i) != 2) return false;
    confirmed_[static_cast<uint16_t>(t)] = i + 1;
    ok = true;
    return true;
  }

  std::string path_;
  std::unique_ptr<kxproc::testing::Child> child_;
  kxproc::Fd in_;
  std::optional<kxproc::testing::LineReader> out_;
  std::map<uint16_t, uint64_t> confirmed_;
  int refused_ = 0;
  int sync_lines_ = 0;
  uint64_t syncs_ = 0;
};

// Every confirmed key of the writers is in the database at path.
void ExpectConfirmed(const std::string& path, const std::map<uint16_t, uint64_t>& confirmed, size_t valueBytes) {
  auto db = New(kxlog::Nop(), path);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto tx = (*db)->NewTransaction(kxctx::Context::Background(), "check", false);
  for (const auto& [t, n] : confirmed) {
    for (uint64_t i = 0; i < n; ++i) {
      auto v = tx->GetValueCopy(testing::K(t, i));
      ASSERT_TRUE(v.has_value()) << "writer " << t << " commit " << i << " of " << n << ": " << v.error().Text();
      ASSERT_EQ(*v, db::Bytes(valueBytes, static_cast<uint8_t>(t))) << "writer " << t << " commit " << i;
    }
  }
  tx->Discard();
  (*db)->Close();
}

// 16 writers; the disk fails every I/O for 3 s. The writers are refused
// with the one text, the process stays up, and the database closes (an I/O
// error stops writes until a new open); the new open has every confirmed
// commit. Then the same with syncs that fail.
TEST(FailingDiskTest, IOErrorsAndFailedSyncsRefuseCommitsAndLoseNothingConfirmed) {
  TempDir dir;
  fd::FaultDisk disk(dir.Sub("fault"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount the failing disk here: " << disk.Why();
  const std::string path = disk.Root() + "/db";
  constexpr size_t kBytes = 4 << 10;
  for (std::string_view mode : {fd::kEio, fd::kFailSync}) {
    SCOPED_TRACE(mode);
    Writers writers(path, kBytes);
    ASSERT_TRUE(writers.Started());
    int oks = 0;
    ASSERT_TRUE(writers.ReadUntil(std::chrono::seconds(30), [&](bool ok) { return ok && ++oks == 500; }));
    disk.Set(mode);
    // A commit may still be confirmed while the failure has not reached the
    // log: a sync fails only at its turn.
    (void)writers.ReadUntil(std::chrono::seconds(3), [](bool) { return false; });
    EXPECT_GT(writers.Refused(), 0) << "no commit refused while the disk failed";
    ASSERT_TRUE(writers.Running());
    disk.Set(fd::kOk);
    ASSERT_TRUE(writers.Close());
    ExpectConfirmed(path, writers.Confirmed(), kBytes);
  }
}

// A machine that stops: every commit acknowledged before the log's
// background sync began is on the disk when it comes back. The test waits
// for that sync's end, not for a time: on a loaded machine one sync through
// the ext4, the loop device and the FUSE disk took over a second, and a
// fixed wait of five intervals crashed the disk before the first sync had
// ended.
TEST(FailingDiskTest, MachineCrashKeepsEveryCommitAcknowledgedBeforeTheSyncInterval) {
  TempDir dir;
  fd::BlockDisk disk(dir.Sub("block"), 256);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount the failing block disk here: " << disk.Why();
  const std::string path = disk.Root() + "/db";
  constexpr size_t kBytes = 1 << 10;
  std::map<uint16_t, uint64_t> before;
  {
    Writers writers(path, kBytes, "fill-syncs");
    ASSERT_TRUE(writers.Started());
    int oks = 0;
    ASSERT_TRUE(writers.ReadUntil(std::chrono::seconds(30), [&](bool ok) { return ok && ++oks == 2000; }));
    before = writers.Confirmed();
    // The first count read after them may include a sync under way when
    // they were acknowledged; the one after it began later. The writers go
    // on meanwhile; what they confirm now may be lost.
    const int lines = writers.SyncLines();
    std::optional<uint64_t> first;
    ASSERT_TRUE(writers.ReadUntil(std::chrono::seconds(60), [&](bool) {
      if (writers.SyncLines() == lines) return false;
      if (!first) first = writers.Syncs();
      return writers.Syncs() >= *first + 2;
    })) << "the log was not synced twice within 60 s";
    ASSERT_TRUE(writers.Running());
    disk.Set(fd::kCrash);
  }
  ASSERT_TRUE(disk.Crash()) << "the disk did not come back";
  ExpectConfirmed(path, before, kBytes);
}

}  // namespace
}  // namespace orvane::db::rocksdrv
