// Tests with a second process: the directory lock and durability across a
// kill.
#include <signal.h>

#include <memory>
#include <optional>

#include "platform/db/rocksdrv/test_support.h"
#include "util/kxproc/child_testing.h"

namespace orvane::db::rocksdrv {
namespace {

using testing::K;
using testing::TempDir;

// The helper child with its standard input and output on pipes; killed and
// reaped when dropped.
class Child {
 public:
  Child(const std::string& mode, const std::string& dir) {
    auto started = kxproc::testing::Child::Start(
        {.args = {KV_TEST_HELPER, mode, dir}, .pipe_in = true, .pipe_out = true, .err_to_test = true});
    EXPECT_TRUE(started) << started.error().Text();
    // After a failed start proc_ and stdout_ stay empty: ReadLine then gives an empty line, and
    // the tests stop at their first check of it.
    if (!started) return;
    proc_ = std::move(*started);
    stdin_ = proc_->TakeStdin();
    stdout_.emplace(proc_->TakeStdout());
  }
  ~Child() {
    if (proc_) proc_->Stop(SIGKILL);
  }
  // The next line the child printed; empty at its end of output.
  std::string ReadLine() { return stdout_ ? stdout_->Next().value_or("") : ""; }
  void CloseStdin() { stdin_.Close(); }
  kxproc::ExitState Wait() { return proc_->Wait(); }
  void Kill() { (void)proc_->Stop(SIGKILL); }

 private:
  std::unique_ptr<kxproc::testing::Child> proc_;
  kxproc::Fd stdin_;
  std::optional<kxproc::testing::LineReader> stdout_;
};

TEST(RocksProcessTest, DirectoryHeldByAnotherProcessIsTheLockError) {
  TempDir dir;
  Child holder("hold", dir.Sub("db"));
  // Waiting for this line keeps the open below from racing the child for the lock.
  ASSERT_EQ(holder.ReadLine(), "ready");
  auto r = New(kxlog::Nop(), dir.Sub("db"));
  ASSERT_FALSE(r.has_value());
  const kxerr::Error& err = r.error();
  EXPECT_TRUE(kxerr::Is(err, ErrDBLockFailed));
  std::string text(err.Text());
  EXPECT_TRUE(text.starts_with("cannot open optimistic tx db: cannot lock DB: another instance of service is "
                               "running\nIO error: While lock file: "))
      << text;
  EXPECT_NE(text.find("Resource temporarily unavailable"), std::string::npos) << text;
  // The end of its input lets the holder finish by itself, with a success status.
  holder.CloseStdin();
  EXPECT_TRUE(holder.Wait().Success());
}

TEST(RocksProcessTest, KilledWriterLosesNoConfirmedCommitAndLeavesNoneInPart) {
  TempDir dir;
  uint64_t confirmed = 0;
  {
    Child writer("writer", dir.Sub("db"));
    for (int i = 0; i < 300; ++i) {
      std::string line = writer.ReadLine();
      ASSERT_FALSE(line.empty()) << "the writer stopped early";
      // Lines carry transaction numbers that start at 0, so a line of 41 means 42 confirmed
      // commits.
      confirmed = std::stoull(line) + 1;
    }
    writer.Kill();
    // exited is false for a process ended by a signal, so the writer had no orderly end.
    ASSERT_FALSE(writer.Wait().exited);
  }
  auto db = New(kxlog::Nop(), dir.Sub("db"));
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto tx = (*db)->NewTransaction(kxctx::Context::Background(), "check", false);
  uint64_t whole = 0;
  for (uint64_t i = 0;; ++i) {
    // Transaction i is expected to have written {1, i} and {2, i} together, so one without the
    // other is a commit kept in part. The first number with neither key ends the count.
    bool a = *tx->KeyExists(K(1, i));
    bool b = *tx->KeyExists(K(2, i));
    ASSERT_EQ(a, b) << "transaction " << i << " is there in part";
    if (!a) break;
    ++whole;
  }
  // The writer may have committed more before the kill than the lines read here told, so whole can
  // exceed confirmed but must not fall below it.
  EXPECT_GE(whole, confirmed);
  tx->Discard();
  (*db)->Close();
}

}  // namespace
}  // namespace orvane::db::rocksdrv
