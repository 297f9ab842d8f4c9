// Tests with a second process: the directory lock and durability across a
// kill.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/db/rocksdrv/test_support.h"

extern char** environ;

namespace orvane::db::rocksdrv {
namespace {

using testing::K;
using testing::TempDir;

// The helper child with its standard input and output on pipes; killed and
// reaped when dropped.
class Child {
 public:
  Child(const std::string& mode, const std::string& dir) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string path = KV_TEST_HELPER;
    char* argv[] = {path.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (stdout_) fclose(stdout_);
  }
  // The next line the child printed; empty at its end of output.
  std::string ReadLine() {
    char buf[64];
    if (!fgets(buf, sizeof buf, stdout_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void CloseStdin() {
    close(stdin_);
    stdin_ = -1;
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void Kill() { kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

TEST(RocksProcessTest, DirectoryHeldByAnotherProcessIsTheLockError) {
  TempDir dir;
  Child holder("hold", dir.Sub("db"));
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
  holder.CloseStdin();
  EXPECT_EQ(holder.Wait(), 0);
}

TEST(RocksProcessTest, KilledWriterLosesNoConfirmedCommitAndLeavesNoneInPart) {
  TempDir dir;
  uint64_t confirmed = 0;
  {
    Child writer("writer", dir.Sub("db"));
    for (int i = 0; i < 300; ++i) {
      std::string line = writer.ReadLine();
      ASSERT_FALSE(line.empty()) << "the writer stopped early";
      confirmed = std::stoull(line) + 1;
    }
    writer.Kill();
    int status = writer.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  auto db = New(kxlog::Nop(), dir.Sub("db"));
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto tx = (*db)->NewTransaction(kxctx::Context::Background(), "check", false);
  uint64_t whole = 0;
  for (uint64_t i = 0;; ++i) {
    bool a = *tx->KeyExists(K(1, i));
    bool b = *tx->KeyExists(K(2, i));
    ASSERT_EQ(a, b) << "transaction " << i << " is there in part";
    if (!a) break;
    ++whole;
  }
  EXPECT_GE(whole, confirmed);
  tx->Discard();
  (*db)->Close();
}

}  // namespace
}  // namespace orvane::db::rocksdrv
