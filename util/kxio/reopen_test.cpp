/*
 * Exercises reopening and watching against real files in a temporary directory. The reopener tests
 * rename the log under an open writer, as a rotator does, and read the files back to see where
 * each line went. The watch tests poll every 1 or 2ms; where a notice is expected they wait for it
 * with a generous limit, so they do not depend on how soon a poll comes, and where none is
 * expected they wait a fixed 50ms.
 */
#include "util/kxio/reopen.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace orvane::kxio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kxio-XXXXXX").string();
    // mkdtemp fills in the X characters of tmpl in place and returns a pointer to that buffer, so
    // the result is copied into path_.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file's bytes, or "<missing>": the file system package stands above
// this one, so its test helpers are not at hand here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// O_CREAT makes the fresh log after the old one was renamed away; O_APPEND keeps what an existing
// file already holds.
kx::Result<std::shared_ptr<OsFile>> OpenAppend(const std::string& name) {
  return OsFile::Open(name, O_WRONLY | O_APPEND | O_CREAT, 0666);
}

struct FakeReopener : Reopener {
  explicit FakeReopener(kxerr::Error e) : err(std::move(e)) {}
  kxerr::Error Reopen() override {
    ++calls;
    return err;
  }
  kxerr::Error err;
  int calls = 0;
};

TEST(ReopenerTest, MultiReopensEveryOne) {
  EXPECT_FALSE(NewMultiReopener({})->Reopen());
  auto a = std::make_shared<FakeReopener>(kxerr::New("a failed"));
  auto b = std::make_shared<FakeReopener>(kxerr::Error());
  EXPECT_EQ(NewMultiReopener({a}), a);
  kxerr::Error err = NewMultiReopener({a, b})->Reopen();
  EXPECT_EQ(err.Text(), "a failed");
  EXPECT_EQ(b->calls, 1);
}

TEST(ReopenerTest, RotatedFileIsReopenedAtTheSamePath) {
  TempDir dir;
  const std::string log = dir.File("orvane.log");
  auto [w, err] = NewWriteSyncReopener<std::shared_ptr<OsFile>>(log, OpenAppend);
  ASSERT_FALSE(err);
  ASSERT_FALSE(w->Write("one\n").err);
  fs::rename(log, log + ".1");  // the outside rotator
  // The open descriptor follows the file, not the name, so this line still lands in the renamed
  // log; only Reopen opens the name afresh.
  ASSERT_FALSE(w->Write("two\n").err);
  ASSERT_FALSE(w->Reopen());
  ASSERT_FALSE(w->Write("three\n").err);
  ASSERT_FALSE(w->Sync());
  EXPECT_EQ(ReadFile(log + ".1"), "one\ntwo\n");
  EXPECT_EQ(ReadFile(log), "three\n");
  ASSERT_FALSE(w->Close());
  // Close keeps the file handle, so this error comes from the file itself and not from the null
  // check that gives ErrInvalid.
  EXPECT_EQ(w->Write("x").err.Text(), "write " + log + ": file already closed");
}

TEST(ReopenerTest, ReopenAroundConcurrentWritesLosesNothing) {
  TempDir dir;
  const std::string log = dir.File("orvane.log");
  auto [w, err] = NewWriteSyncReopener<std::shared_ptr<OsFile>>(log, OpenAppend);
  ASSERT_FALSE(err);
  constexpr int kLines = 2000;
  std::thread writer([&, w = w] {
    for (int i = 0; i < kLines; ++i) ASSERT_FALSE(w->Write("record " + std::to_string(i) + "\n").err);
  });
  for (int r = 0; r < 5; ++r) {
    // Lines written between the rename and Reopen go to the file just renamed. Reopen takes the
    // same lock as Write, so no write can meet the file while it is closed.
    fs::rename(log, log + "." + std::to_string(r));
    ASSERT_FALSE(w->Reopen());
  }
  writer.join();
  std::string all;
  // Oldest first: .0 to .4 and then the live log put the lines back in writing order.
  for (int r = 0; r < 5; ++r) all += ReadFile(log + "." + std::to_string(r));
  all += ReadFile(log);
  std::string want;
  for (int i = 0; i < kLines; ++i) want += "record " + std::to_string(i) + "\n";
  EXPECT_EQ(all, want);
}

TEST(ReopenerTest, FailedOpens) {
  TempDir dir;
  const std::string bad = dir.File("missing/orvane.log");
  auto [w, err] = NewWriteSyncReopener<std::shared_ptr<OsFile>>(bad, OpenAppend);
  ASSERT_TRUE(w);
  EXPECT_EQ(err.Text(), "failed to reopen \"" + bad + "\": open " + bad + ": no such file or directory");
  EXPECT_TRUE(kxerr::Is(w->Write("x").err, kxos::ErrInvalid));

  const std::string log = dir.File("a.log");
  auto [w2, err2] = NewWriteSyncReopener<std::shared_ptr<OsFile>>(
      log, [calls = 0](const std::string& name) mutable -> kx::Result<std::shared_ptr<OsFile>> {
        // The counter lives in the lambda: the first open works, and the second, made by Reopen
        // after it has closed the file, fails.
        if (++calls > 1) return kx::Err(kxerr::New("no more files"));
        return OpenAppend(name);
      });
  ASSERT_FALSE(err2);
  EXPECT_EQ(w2->Reopen().Text(), "failed to reopen \"" + log + "\": no more files");
  // The writer stays on the closed file.
  EXPECT_TRUE(kxerr::Is(w2->Write("x").err, kxos::ErrClosed));
}

// Collects notices on the delivery thread for the test thread to wait on and read under mu.
struct Notices {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WatchFileInfo> got;

  void Add(const std::optional<FileStatus>& info, const kxerr::Error& err) {
    std::lock_guard lock(mu);
    got.push_back({info, err});
    cv.notify_all();
  }
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu);
    // False after 10s, so a lost notice fails the test and does not hang it.
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Sets access and modification time to secs after the epoch and leaves the size alone, so a watch
// can react only to the time.
void SetMtime(const std::string& path, int64_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(WatchTest, ReportsChangesAndNewErrors) {
  TempDir dir;
  const std::string path = dir.File("secrets");
  Notices n;
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  // n is declared before watch and so outlives it: the callback may write to n until the handle
  // has joined its threads.
  auto watch = WatchFileFn(ctx, path, 2ms, [&](const auto& info, const auto& err) { n.Add(info, err); });
  ASSERT_TRUE(watch.has_value());
  // Missing at the start: one notice with the error.
  ASSERT_TRUE(n.WaitCount(1));
  {
    std::lock_guard lock(n.mu);
    EXPECT_TRUE(kxerr::Is(n.got[0].Err, kxos::ErrNotExist));
  }
  // Written aside and renamed into place: a poll must not see the file
  // created but still empty.
  { std::ofstream(path + ".tmp") << "a"; }
  ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
  ASSERT_TRUE(n.WaitCount(2));
  {
    std::lock_guard lock(n.mu);
    ASSERT_TRUE(n.got[1].Info.has_value());
    EXPECT_EQ(n.got[1].Info->size, 1);
  }
  // Only the modification time changes.
  SetMtime(path, 1000000);
  ASSERT_TRUE(n.WaitCount(3));
  {
    std::lock_guard lock(n.mu);
    EXPECT_EQ(n.got[2].Info->size, 1);
  }
  cancel();
  watch->Stop();  // waits for both threads
  // Repeated polls of the missing file, and later of the unchanged one, have added no notices of
  // their own.
  EXPECT_EQ(n.Count(), 3u);
}

TEST(WatchTest, UnchangedFileGivesNoNotice) {
  TempDir dir;
  const std::string path = dir.File("f");
  { std::ofstream(path) << "x"; }
  auto q = std::make_shared<NoticeQueue>(8);
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  auto watch = WatchFileCh(ctx, path, 1ms, q, true);
  ASSERT_TRUE(watch.has_value());
  // The file existed before the call and became the starting state, so even the first check is
  // silent; the empty answer here is the timeout.
  EXPECT_FALSE(q->Receive(50ms).has_value());
  cancel();
  watch->Stop();
  EXPECT_TRUE(q->Closed());
  EXPECT_THROW((void)WatchFileCh(ctx, path, 1ms, nullptr, false), kxerr::Fault);
}

TEST(WatchTest, IntervalOfZeroOrBelowIsRefused) {
  TempDir dir;
  const std::string path = dir.File("f");
  { std::ofstream(path) << "x"; }
  auto ctx = kxctx::Context::Background();
  for (std::chrono::nanoseconds interval : {0ns, -1ns, std::chrono::nanoseconds(-1s)}) {
    SCOPED_TRACE(interval.count());
    auto q = std::make_shared<NoticeQueue>(8);
    auto ch = WatchFileCh(ctx, path, interval, q, true);
    ASSERT_FALSE(ch.has_value());
    EXPECT_TRUE(kxerr::Is(ch.error(), ErrWatchInterval));
    EXPECT_FALSE(q->Closed()) << "no watch ran";

    bool called = false;
    auto fn = WatchFileFn(ctx, path, interval, [&](const auto&, const auto&) { called = true; });
    ASSERT_FALSE(fn.has_value());
    EXPECT_TRUE(kxerr::Is(fn.error(), ErrWatchInterval));
    EXPECT_FALSE(called);
  }
}

// A password file's reload callback may decide to stop following the file:
// destroying the handle from inside the callback must not join its own thread.
TEST(WatchTest, CallbackMayDestroyItsOwnHandle) {
  TempDir dir;
  const std::string path = dir.File("passwords");
  { std::ofstream(path) << "a"; }
  std::mutex mu;
  std::condition_variable cv;
  std::optional<FileWatch> watch;  // guarded by mu
  int calls = 0;                   // guarded by mu
  auto r = WatchFileFn(kxctx::Context::Background(), path, 1ms, [&](const auto&, const auto&) {
    std::lock_guard lock(mu);
    ++calls;
    // Runs Stop on the delivery thread: it joins the watch thread, then detaches its own. The
    // watch thread does not take this mu, so holding it here cannot block that join.
    watch.reset();
    cv.notify_all();
  });
  ASSERT_TRUE(r.has_value());
  {
    std::lock_guard lock(mu);
    // The test leaves the file unchanged until the handle is stored, so the first change is
    // reported with watch already holding a value.
    watch.emplace(std::move(*r));
  }
  { std::ofstream(path) << "ab"; }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls > 0 && !watch.has_value(); }));
  // The watch has ended: later changes give no further calls.
  lock.unlock();
  { std::ofstream(path) << "abc"; }
  SetMtime(path, 2000000);
  lock.lock();
  // wait_for releases mu while it waits, so a second call could get in and be counted.
  EXPECT_FALSE(cv.wait_for(lock, 50ms, [&] { return calls > 1; }));
}

}  // namespace
}  // namespace orvane::kxio
