// The database on a disk that fills up: commits are refused with an error
// that names the database, nothing confirmed is lost, and commits work again
// once the disk has room, without a new open. The disk is a small tmpfs this
// test mounts (it needs root; elsewhere it is skipped).
#include <gmock/gmock.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/db/rocksdrv/test_support.h"
#include "util/kxos/kxos.h"
#include "util/kxproc/child_testing.h"
#include "util/kxtesting/wait.h"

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
    ASSERT_EQ(::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, "size=256m"), 0) << kxos::ErrnoText(errno);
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

// A new open of path finds every confirmed key.
void ExpectAllOnOpen(const std::string& path, const std::map<uint16_t, uint64_t>& confirmed) {
  auto db = New(kxlog::Nop(), path);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  ExpectAll(**db, confirmed);
  (*db)->Close();
}

// What a refused commit must say: which database, and why.
void ExpectRefusal(const kxerr::Error& err, const std::string& path,
                   const std::string& why = "no space left on device") {
  EXPECT_TRUE(kxerr::Is(err, ErrWriteRefused)) << err.Text();
  EXPECT_EQ(err.Text(), "database \"" + path + "\": " + why);
}

// Notes one line of the filler: a confirmed commit, or a refusal, which must
// say why; false for a line of neither kind.
bool Note(const std::string& line, const std::vector<std::string>& refusals, std::map<uint16_t, uint64_t>& confirmed,
          int& refused) {
  if (line.starts_with("refused ")) {
    ++refused;
    EXPECT_TRUE(std::any_of(refusals.begin(), refusals.end(), [&](const std::string& r) { return line == "refused " + r; }))
        << line;
    return true;
  }
  unsigned t = 0;
  unsigned long long i = 0;
  if (std::sscanf(line.c_str(), "ok %u %llu", &t, &i) != 2) return false;
  confirmed[static_cast<uint16_t>(t)] = i + 1;
  return true;
}

// 16 writers in a child of the test commit until the disk has refused each
// of them a few times (refuse is called once, after the first commits, to
// make the disk refuse); then the child is told to stop and closes the
// database while the disk still refuses writes. The close must end: on a
// deadline the child is killed and the test fails. What the writers had
// confirmed is returned.
std::map<uint16_t, uint64_t> CloseWhileRefused(const std::string& path, const std::vector<std::string>& whys,
                                               const std::function<void()>& refuse) {
  std::vector<std::string> refusal;
  for (const std::string& why : whys) refusal.push_back("database \"" + path + "\": " + why);
  std::map<uint16_t, uint64_t> confirmed;
  auto started = kxproc::testing::Child::Start(
      {.args = {KV_TEST_HELPER, "fill-close", path}, .pipe_in = true, .pipe_out = true, .err_to_test = true});
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) return confirmed;
  std::unique_ptr<kxproc::testing::Child> filler = std::move(*started);
  kxproc::Fd in = filler->TakeStdin();
  kxproc::testing::LineReader out(filler->TakeStdout());
  int refused = 0, commits = 0;
  while (refused < 3 * kWriters) {
    std::optional<std::string> line = out.Next();
    if (!line) {
      ADD_FAILURE() << "the writer ended";
      return confirmed;
    }
    EXPECT_TRUE(Note(*line, refusal, confirmed, refused)) << *line;
    if (++commits == 100 && refuse) refuse();
  }
  in = kxproc::Fd();  // the writers stop and the database closes
  auto rest = std::async(std::launch::async, [&out] { return out.Rest(); });
  if (rest.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the database did not close within 60 s while its disk refused writes";
    (void)filler->Stop(SIGKILL);
    return confirmed;
  }
  std::istringstream lines(rest.get());
  std::string last;
  for (std::string line; std::getline(lines, line); last = line) {
    if (line != "closed") {
      EXPECT_TRUE(Note(line, refusal, confirmed, refused)) << line;
    }
  }
  EXPECT_EQ(last, "closed");
  const kxproc::ExitState st = filler->Wait();
  EXPECT_TRUE(st.Success()) << "the writer did not end well: " << st.raw_status;
  return confirmed;
}

TEST(DiskFullTest, FullDiskRefusesCommitsKeepsConfirmedOnesAndResumesByItself) {
  TempDir dir;
  SmallDisk disk(dir.Sub("disk"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << kxos::ErrnoText(errno);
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
  db::Encoded one(Value(99));
  kxerr::Error last;
  EXPECT_TRUE(kxtesting::WaitUntil(
      "a commit once the disk has room",
      [&] {
        auto tx = db->NewTransaction(kxctx::Context::Background(), "after", true);
        last = tx->SetValue(testing::K(99, 0), &one);
        if (!last) last = tx->Commit();
        if (last) ExpectRefusal(last, path);
        return !last;
      },
      std::chrono::seconds(5)));
  ASSERT_FALSE(last) << "no commit within 5 s of the disk having room: " << last.Text();
  confirmed[99] = 1;
  ExpectAll(*db, confirmed);

  db->Close();
  db.reset();
  ExpectAllOnOpen(path, confirmed);
}

// Fills the file system of at with a file at path until it refuses more.
void FillUp(const std::string& file) {
  kxproc::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << kxos::ErrnoText(errno);
  const std::string block(1 << 20, 'f');
  for (size_t n = block.size(); n >= 512;) {
    if (::write(fd.Get(), block.data(), n) < 0) n /= 2;
  }
}

// The engine keeps a failed write of its log and stops the process when the
// same log is written again; its recovery starts a new log only if there is
// something to flush. A disk that fills before a log's first commit left
// just that: the recovery "succeeded" on an empty memtable, and the next
// commit ended the process. A first commit that fits the log's reserve
// lands and the database resumes as usual; one larger than that is
// refused, and the database asks for a restart instead of stopping.
TEST(DiskFullTest, DiskFullBeforeALogsFirstCommitNeverStopsTheProcess) {
  const struct {
    const char* name;
    size_t first;
    bool resumes;
  } cases[] = {
      {"a first commit within the reserve", kValueBytes, true},
      {"a first commit larger than the reserve", 12 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SmallDisk disk(dir.Sub("disk"));
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << kxos::ErrnoText(errno);
    const std::string path = dir.Sub("disk") + "/db";
    auto [logger, capture] = kxlog::NewCaptureLogger();
    auto opened = New(logger, path);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    std::unique_ptr<RocksLLDB> db = std::move(*opened);
    const std::string filler = dir.Sub("disk") + "/filler";
    FillUp(filler);
    if (HasFatalFailure()) return;

    std::map<uint16_t, uint64_t> confirmed;
    auto commit = [&](uint16_t t, const db::Bytes& v) {
      db::Encoded value(v);
      auto tx = db->NewTransaction(kxctx::Context::Background(), "first", true);
      kxerr::Error err = tx->SetValue(testing::K(t, confirmed[t]), &value);
      if (!err) err = tx->Commit();
      if (!err) ++confirmed[t];
      return err;
    };
    kxerr::Error err = commit(1, db::Bytes(c.first, 1));
    if (c.resumes) {
      EXPECT_FALSE(err) << "the log's reserve holds its first commit: " << err.Text();
      for (int i = 0; i < 1000 && !err; ++i) err = commit(1, db::Bytes(c.first, 1));
    }
    ASSERT_TRUE(err) << "the full disk refused no commit";
    ExpectRefusal(err, path);
    ASSERT_TRUE(std::filesystem::remove(filler));

    if (c.resumes) {
      ASSERT_TRUE(kxtesting::WaitUntil("the database to take writes again", [&] { return !db->WriteRefusal(); },
                                       std::chrono::seconds(5)))
          << db->WriteRefusal().Text();
      EXPECT_FALSE(commit(2, Value(2))) << "a commit after the disk has room";
    } else {
      EXPECT_TRUE(capture->WaitFor(
          [](const kxlog::CapturedRecord& r) { return r.message == "database refuses writes until the server is restarted"; },
          std::chrono::seconds(5)));
      err = commit(2, Value(2));
      ASSERT_TRUE(err) << "a commit reached the log that failed";
      ExpectRefusal(err, path);
    }
    ExpectAll(*db, confirmed);
    db->Close();
    db.reset();
    ExpectAllOnOpen(path, confirmed);
    auto again = New(kxlog::Nop(), path);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    db = std::move(*again);
    EXPECT_FALSE(commit(3, Value(3))) << "a commit after a new open";
    db->Close();
  }
}

// The disk filled from outside, leaving less room than a memtable needs:
// the engine's flush is refused in the background (not only a log write),
// and its recovery runs while the disk is still full. Once the outside
// file is removed, the database takes commits again within 5 s, twice in a
// row.
TEST(DiskFullTest, DiskFilledFromOutsideTakesCommitsAgainOnceFreedTwice) {
  TempDir dir;
  const std::string at = dir.Sub("disk");
  std::filesystem::create_directories(at);
  // Room for the database's own footprint besides the outside file: its
  // log's preallocation (1.1 write buffers) takes space that no listing
  // shows, and a disk full of the database's own data has nothing to free.
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << kxos::ErrnoText(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{at};
  const std::string path = at + "/db";
  auto opened = New(kxlog::Nop(), path);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::unique_ptr<RocksLLDB> db = std::move(*opened);
  std::map<uint16_t, uint64_t> confirmed;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // All but 20 MiB taken by a file of someone else's.
    const std::string filler = at + "/filler";
    {
      struct statvfs st {};
      ASSERT_EQ(::statvfs(at.c_str(), &st), 0);
      const int64_t take = static_cast<int64_t>(st.f_bavail * st.f_frsize) - (20 << 20);
      ASSERT_GT(take, 64 << 20) << "the outside file must be what fills the disk";
      std::ofstream f(filler, std::ios::binary);
      const std::string mib(1 << 20, 'f');
      for (int64_t n = 0; n < take; n += mib.size()) f.write(mib.data(), mib.size());
    }
    std::mutex mu;
    int refused = 0;  // guarded by mu
    {
      std::vector<std::jthread> writers;
      for (uint16_t t = 1; t <= kWriters; ++t) {
        writers.emplace_back([&, t] {
          db::Encoded value(Value(t));
          for (;;) {
            std::unique_lock l(mu);
            if (refused >= kWriters) return;
            uint64_t i = confirmed[t];
            l.unlock();
            auto tx = db->NewTransaction(kxctx::Context::Background(), "filler", true);
            kxerr::Error err = tx->SetValue(testing::K(t, i), &value);
            if (!err) err = tx->Commit();
            l.lock();
            if (err) {
              ExpectRefusal(err, path);
              ++refused;
            } else {
              confirmed[t] = i + 1;
            }
          }
        });
      }
    }
    ASSERT_TRUE(std::filesystem::remove(filler));
    // The database takes writes again by itself, without a client's commit
    // refused first to set it going.
    ASSERT_TRUE(kxtesting::WaitUntil("the database to take writes again", [&] { return !db->WriteRefusal(); },
                                     std::chrono::seconds(5)))
        << db->WriteRefusal().Text();
    {
      std::vector<std::jthread> writers;
      for (uint16_t t = 1; t <= kWriters; ++t) {
        writers.emplace_back([&, t] {
          db::Encoded value(Value(t));
          std::unique_lock l(mu);
          const uint64_t i = confirmed[t];
          l.unlock();
          auto tx = db->NewTransaction(kxctx::Context::Background(), "after", true);
          kxerr::Error err = tx->SetValue(testing::K(t, i), &value);
          if (!err) err = tx->Commit();
          l.lock();
          EXPECT_FALSE(err) << "writer " << t << ": " << err.Text();
          if (!err) confirmed[t] = i + 1;
        });
      }
    }
    if (HasFailure()) break;
  }
  ExpectAll(*db, confirmed);
  db->Close();
  db.reset();
  ExpectAllOnOpen(path, confirmed);
}

TEST(DiskFullTest, WriterKilledWhileDiskFullKeepsEveryConfirmedCommit) {
  TempDir dir;
  SmallDisk disk(dir.Sub("disk"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << kxos::ErrnoText(errno);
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

TEST(DiskFullTest, CloseWhileDiskFullEndsAndKeepsEveryConfirmedCommit) {
  TempDir dir;
  SmallDisk disk(dir.Sub("disk"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << kxos::ErrnoText(errno);
  const std::string path = dir.Sub("disk") + "/db";
  std::map<uint16_t, uint64_t> confirmed = CloseWhileRefused(path, {"no space left on device"}, nullptr);
  if (HasFailure()) return;
  disk.Grow();
  ExpectAllOnOpen(path, confirmed);
}

// An ext4 on a loop device, turned read-only under the writers as its kernel
// does after an error with errors=remount-ro. Needs root, mkfs.ext4 and loop
// devices; elsewhere skipped.
TEST(DiskFullTest, CloseWhileFileSystemReadOnlyEnds) {
  TempDir dir;
  const std::string image = dir.Sub("ext4.img"), at = dir.Sub("disk");
  std::filesystem::create_directories(at);
  const std::string mount = "mount -o loop,errors=remount-ro " + image + " " + at;
  const std::string make = "truncate -s 128M " + image + " && mkfs.ext4 -q -F " + image + " >/dev/null 2>&1 && " + mount;
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot mount a loop ext4 here (needs root and mkfs.ext4)";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{at};
  std::string device;
  if (FILE* f = ::popen(("findmnt -n -o SOURCE " + at).c_str(), "r")) {
    char buf[256] = {};
    if (std::fgets(buf, sizeof buf, f)) device = buf;
    ::pclose(f);
  }
  while (!device.empty() && device.back() == '\n') device.pop_back();
  const std::string trigger =
      "/sys/fs/ext4/" + std::filesystem::path(device).filename().string() + "/trigger_fs_error";
  if (device.empty() || !std::filesystem::exists(trigger)) GTEST_SKIP() << "no " << trigger << " here";

  const std::string path = at + "/db";
  std::map<uint16_t, uint64_t> confirmed =
      // The journal's abort fails a write in flight with EIO before the
      // file system turns read-only: either is the refusal's true cause.
      CloseWhileRefused(path, {"read-only file system", "input/output error"}, [&] { std::ofstream(trigger) << "x"; });
  if (HasFailure()) return;
  ASSERT_FALSE(confirmed.empty());
  // Mounted anew, as after a repair: the database opens and takes commits.
  // What the writers confirmed need not all be there: commits are not
  // synced, and the kernel drops the pages it had not written back.
  ASSERT_EQ(::umount2(at.c_str(), 0), 0) << kxos::ErrnoText(errno);
  ASSERT_EQ(std::system(("e2fsck -fy " + image + " >/dev/null 2>&1; " + mount).c_str()), 0);
  auto db = New(kxlog::Nop(), path);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto tx = (*db)->NewTransaction(kxctx::Context::Background(), "after", true);
  ASSERT_FALSE(tx->SetValue(testing::K(99, 0), UInt64(1)));
  EXPECT_FALSE(tx->Commit());
  (*db)->Close();
}

}  // namespace
}  // namespace orvane::db::rocksdrv
