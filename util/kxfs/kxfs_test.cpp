/*
 * Runs the file helpers on real files in a fresh temporary directory for each test and compares
 * results, modes, inode numbers and exact error texts. An error object is true when something
 * failed, so ASSERT_FALSE around a call that returns one demands success. Calls that yield a value
 * are true on success and are dereferenced for the answer, so EXPECT_FALSE(*Exists(p)) means the
 * check worked and said no. The removal tests at the end swap in a removal function and a back-off
 * of their own, so that retries can be counted without waiting.
 */
#include "util/kxfs/kxfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/kxctx/kxctx.h"
#include "util/kxfs/kxfs_testing.h"

namespace orvane::kxfs {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The failure value has bits above 07777, so it can't equal a real permission set and a missing
// path fails the comparison. Lstat reports on a link itself, not on its target.
uint32_t PermOf(const std::string& p) {
  auto st = Lstat(p);
  return st ? st->mode & 07777 : 0xFFFFFFFF;
}

TEST(CopyTest, CopyFileKeepsContentAndPermissions) {
  TempDir d;
  WriteFile(d / "src", "hello\n", 0751);
  // The old text is longer than the new one, so a copy that did not truncate would leave a tail
  // behind. The mode must change as well, from 0600 to 0751.
  WriteFile(d / "dst", "old content that is longer", 0600);
  ASSERT_FALSE(CopyFile(d / "src", d / "dst"));
  EXPECT_EQ(ReadFile(d / "dst"), "hello\n");
  EXPECT_EQ(PermOf(d / "dst"), 0751u);

  auto err = CopyFile(d / "missing", d / "dst");
  EXPECT_EQ(err.Text(), "failed to open \"" + d / "missing" + "\" to copy to \"" + d / "dst" + "\"");
  err = CopyFile(d / "src", d / "nodir/dst");
  EXPECT_EQ(err.Text(), "failed to open \"" + d / "nodir/dst" + "\" to copy data from \"" + d / "src" + "\"");
}

TEST(CopyTest, SymlinkCopyKeepsTargetText) {
  TempDir d;
  ASSERT_FALSE(Symlink("../some/where", d / "l"));
  ASSERT_FALSE(CopySymlink(d / "l", d / "l2"));
  EXPECT_EQ(*Readlink(d / "l2"), "../some/where");
  // The second copy meets the l2 made by the first. The added text must not hide the cause: both
  // the ErrExist match and the link error node have to be found through the wrapping.
  auto err = CopySymlink(d / "l", d / "l2");
  EXPECT_EQ(err.Text(), "failed to create copy of symlink " + d / "l" + " in " + d / "l2" + ": symlink ../some/where " +
                            d / "l2" + ": file exists");
  EXPECT_TRUE(kxerr::Is(err, ErrExist));
  EXPECT_NE(kxerr::As<kxos::LinkErrorNode>(err), nullptr);
}

TEST(LinkTest, ForceLinkReplacesAndLeavesNoTemporaryLink) {
  TempDir d;
  WriteFile(d / "a", "A");
  WriteFile(d / "f", "F");
  ASSERT_FALSE(ForceLink(d / "a", d / "f"));
  EXPECT_EQ(ReadFile(d / "f"), "A");
  // Equal inode numbers show that f is now a second name of a, where equal content alone would
  // also fit a copy.
  EXPECT_EQ(Lstat(d / "f")->ino, Lstat(d / "a")->ino);
  EXPECT_FALSE(*Exists(d / ".f_tmp_link"));

  // Linking again onto a link of the same file: the rename is a no-op there.
  ASSERT_FALSE(ForceLink(d / "a", d / "f"));
  // When both names already belong to one inode, rename succeeds and leaves the source name in
  // place, so the temporary link goes away only if ForceLink removes it itself.
  EXPECT_FALSE(*Exists(d / ".f_tmp_link"));

  // New paths are linked directly.
  ASSERT_FALSE(ForceLink(d / "a", d / "g"));
  EXPECT_EQ(ReadFile(d / "g"), "A");
}

TEST(LinkTest, ForceLinkJoinsBothLinkFailures) {
  TempDir d;
  WriteFile(d / "a", "A");
  WriteFile(d / "f", "F");
  // With the temporary name taken as well, neither link can be made. The error then carries both
  // failures, one per line, and the two files in the way keep their content.
  WriteFile(d / ".f_tmp_link", "in the way");
  auto err = ForceLink(d / "a", d / "f");
  EXPECT_EQ(err.Text(), "link " + d / "a" + " " + d / "f" + ": file exists\nlink " + d / "a" + " " +
                            d / ".f_tmp_link" + ": file exists");
  EXPECT_EQ(ReadFile(d / "f"), "F");
  EXPECT_EQ(ReadFile(d / ".f_tmp_link"), "in the way");
}

TEST(LinkTest, ForceLinkRemovesItsTemporaryLinkWhenTheMoveFails) {
  TempDir d;
  WriteFile(d / "a", "A");
  // A file can't be renamed over a directory, so here the direct link fails, the temporary link
  // succeeds and the move fails. That is the path on which the temporary link has to be cleaned
  // up.
  ASSERT_FALSE(MkdirAll(d / "f/inside", 0755));
  auto err = ForceLink(d / "a", d / "f");
  EXPECT_EQ(err.Text(), "link " + d / "a" + " " + d / "f" + ": file exists\nfailed to move \"" + d / ".f_tmp_link" +
                            "\" to \"" + d / "f" + "\": rename " + d / ".f_tmp_link" + " " + d / "f" + ": is a directory");
  EXPECT_FALSE(*Exists(d / ".f_tmp_link"));
  EXPECT_TRUE(*DirExists(d / "f/inside"));
}

TEST(LinkTest, TryLinkAndSameFS) {
  TempDir d;
  WriteFile(d / "orig", "x");
  // TryLink takes the new name first and the existing file second, the reverse of ForceLink.
  auto done = TryLink(d / "new", d / "orig");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(*done);
  EXPECT_EQ(Lstat(d / "new")->ino, Lstat(d / "orig")->ino);

  // A missing path answers for its nearest existing ancestor.
  auto same = IsSameFS(d / "no/such/deep/file", d / "orig", true);
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);

  // With false as the last argument a missing path is an error instead of being answered by an
  // ancestor, and the text says which of the two paths failed.
  auto bad = IsSameFS(d / "no/such", d / "orig", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "failed to check if files are on the same FS: path 1: stat " + d / "no/such" + ": no such file or directory");
  EXPECT_TRUE(kxerr::Is(bad.error(), ErrNotExist));

  auto failed = TryLink(d / "new", d / "orig");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "failed to hardlink \"" + d / "orig" + "\" to \"" + d / "new" + "\": link " +
                                       d / "orig" + " " + d / "new" + ": file exists");
}

TEST(MoveTest, MvOnOneFileSystemAndAcross) {
  TempDir d;
  WriteFile(d / "from", "data", 0640);
  ASSERT_FALSE(Mv(d / "from", d / "to"));
  EXPECT_FALSE(*Exists(d / "from"));
  EXPECT_EQ(ReadFile(d / "to"), "data");

  // A rename can't cross file systems, so a second one is needed to reach the copying path of Mv.
  // Device numbers tell whether /dev/shm really is another one; if not, the skip leaves the test
  // here.
  TempDir other("/dev/shm");
  if (Stat(other.Path())->dev == Stat(d.Path())->dev) GTEST_SKIP() << "no second file system";
  ASSERT_FALSE(Mv(d / "to", other / "moved"));
  EXPECT_EQ(ReadFile(other / "moved"), "data");
  EXPECT_EQ(PermOf(other / "moved"), 0640u);
  EXPECT_FALSE(*Exists(d / "to"));

  // A failed copy keeps the source.
  auto err = Mv(other / "moved", d / "nodir/x");
  // Only the fixed start, 16 characters up to and including the quote, is compared; what matters
  // more is that the source is still there.
  EXPECT_EQ(err.Text().substr(0, 16), "failed to move \"");
  EXPECT_EQ(ReadFile(other / "moved"), "data");
}

TEST(CreateTest, CreateMakesParentsAndPreallocationUses0666) {
  TempDir d;
  auto f = Create(d / "a/b/c", 0700, 0640);
  ASSERT_TRUE(f);
  // 0700 has no group or other bits, so a umask of 022 takes nothing from it and the expected
  // value stays 0700.
  EXPECT_EQ(PermOf(d / "a/b"), 0700u & ~0022u);
  ASSERT_FALSE((*f)->Close());

  // A regular file stands where a parent directory is needed, so the failure comes from making the
  // parents, before any open.
  WriteFile(d / "file", "x");
  auto err = Create(d / "file/sub", 0700, 0600);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "failed to create directory for \"" + d / "file/sub" + "\": mkdir " + d / "file" +
                                    ": not a directory");

  // The umask belongs to the whole process, so it is set to a known value for the exact modes
  // below and put back after: 0666 without 022 is 0644.
  mode_t old = ::umask(022);
  ASSERT_FALSE(CreateWithPreallocation(d / "p/q/big", 4096));
  ASSERT_FALSE(CreateWithPreallocation(d / "empty", 0));
  ::umask(old);
  EXPECT_EQ(*FileSize(d / "p/q/big"), 4096);
  EXPECT_EQ(PermOf(d / "p/q/big"), 0644u);
  EXPECT_EQ(PermOf(d / "p/q"), 0755u);
  EXPECT_EQ(*FileSize(d / "empty"), 0);
  EXPECT_EQ(CreateWithPreallocation(d / "file/x", 1).Text().substr(0, 22), "unable to create file ");
}

TEST(StatusTest, TestsOnEachKindOfPath) {
  TempDir d;
  WriteFile(d / "file", "12345", 0500);
  WriteFile(d / "plain", "", 0200);
  ASSERT_FALSE(MkdirAll(d / "dir", 0755));
  ASSERT_FALSE(Symlink("dir", d / "link"));
  ::mkfifo((d / "fifo").c_str(), 0600);

  struct Case {
    std::string name;
    bool exists, is_dir, regular, symlink, readable, executable;
  };
  // plain has only the owner's write bit, so it is neither readable nor executable. link points to
  // dir and must answer as dir does in every column but symlink, which shows that the other checks
  // follow links.
  const Case cases[] = {
      {"file", true, false, true, false, true, true},
      {"plain", true, false, true, false, false, false},
      {"dir", true, true, false, false, true, true},
      {"link", true, true, false, true, true, true},
      {"fifo", true, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = d / c.name;
    EXPECT_EQ(*Exists(p), c.exists);
    EXPECT_EQ(*IsDir(p), c.is_dir);
    EXPECT_EQ(*IsRegular(p), c.regular);
    EXPECT_EQ(*IsSymlink(p), c.symlink);
    EXPECT_EQ(*IsReadable(p), c.readable);
    EXPECT_EQ(*IsExecutable(p), c.executable);
  }
  EXPECT_EQ(*FileSize(d / "file"), 5);

  // Absence is a plain no for Exists, DirExists and IsExecutable, but an error for the other
  // checks here.
  std::string missing = d / "missing";
  EXPECT_FALSE(*Exists(missing));
  EXPECT_FALSE(*DirExists(missing));
  EXPECT_FALSE(*IsExecutable(missing));
  EXPECT_EQ(IsDir(missing).error().Text(), "IsDir check failed: stat " + missing + ": no such file or directory");
  EXPECT_EQ(IsSymlink(missing).error().Text(),
            "failed to check if path \"" + missing + "\" is symlink: lstat " + missing + ": no such file or directory");
  EXPECT_EQ(FileSize(missing).error().Text(), "failed to get file size: stat " + missing + ": no such file or directory");
  EXPECT_TRUE(kxerr::Is(IsReadable(missing).error(), ErrNotExist));
  EXPECT_FALSE(IsRegular(missing));

  // Exists reports other failures than absence.
  auto through_file = Exists(d / "file/x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().Text(), "stat " + d / "file/x" + ": not a directory");
}

TEST(StatusTest, DirWritable) {
  TempDir d;
  EXPECT_TRUE(*DirWritable(d.Path()));
  EXPECT_TRUE(kxerr::Is(DirWritable(d / "missing").error(), ErrNotExist));
  ASSERT_FALSE(MkdirAll(d / "ro", 0555));
  // mkdtemp makes the directory with mode 0700. Without this change the unprivileged child below
  // could not pass through it to reach ro.
  ASSERT_FALSE(Chmod(d.Path(), 0755));
  if (::geteuid() != 0) {
    auto w = DirWritable(d / "ro");
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w);
    return;
  }
  // Permissions do not bind the superuser: the check runs in a child that
  // has given up its rights.
  // Forked, not spawned: the child runs this binary's own code with the rights given up.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because setgid is refused once setuid has given up root. The child
    // reports by exit code: 0 for the expected no, 1 for another answer or an error, 2 if the
    // rights could not be dropped. _exit runs no destructors, so the child does not delete the
    // directory the parent still uses.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto w = DirWritable(d / "ro");
    ::_exit(w && !*w ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SystemCallTest, NulBytesAreRefusedNotCut) {
  TempDir d;
  // The explicit length of 19 keeps the NUL byte and the text after it in the string. A call that
  // passed this on as a C string would stop at the NUL and create "ok", which the checks below
  // look for.
  std::string name = d / std::string("ok\0/../../../escape", 19);
  auto f = OpenFile(name, O_WRONLY | O_CREAT, 0600);
  ASSERT_FALSE(f);
  EXPECT_EQ(kxos::ErrnoOf(f.error()), EINVAL);
  EXPECT_FALSE(MkdirAll(name, 0755).Text().empty());
  EXPECT_FALSE(*Exists(d / "ok"));
  EXPECT_TRUE(ReadDir(d.Path())->empty());
}

TEST(WalkTest, WalkDirAndListFiles) {
  TempDir d;
  WriteFile(d / "x", "");
  ASSERT_FALSE(MkdirAll(d / "sub/skip", 0755));
  WriteFile(d / "sub/y", "");
  WriteFile(d / "sub/skip/z", "");
  ASSERT_FALSE(Symlink("sub", d / "a-link"));

  // The trailing slash on the root must not show in the names, which come back relative and
  // sorted. The link to a directory is listed as an entry and not entered, or a-link/y would
  // appear too.
  auto [files, err] = ListFiles(d.Path() + "/");
  ASSERT_FALSE(err);
  EXPECT_EQ(files, (std::vector<std::string>{"a-link", "sub/skip/z", "sub/y", "x"}));

  std::vector<std::string> seen;
  ASSERT_FALSE(WalkDir(d.Path(), [&](const std::string& prefix, const std::string& rel, const FileInfo* e,
                                     const kxerr::Error& werr) -> kxerr::Error {
    EXPECT_EQ(prefix, d.Path() + "/");
    EXPECT_FALSE(werr);
    seen.push_back(rel);
    // Returning SkipDir leaves out what is inside: sub/skip is still seen, its file z is not, and
    // the walk goes on with sub/y.
    if (e->IsDir() && rel == "sub/skip") return SkipDir;
    return {};
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "a-link", "sub", "sub/skip", "sub/y", "x"}));

  auto [none, missing_err] = ListFiles(d / "missing");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(kxerr::Is(missing_err, ErrNotExist));
}

TEST(RemoveTest, SafeRemove) {
  TempDir d;
  WriteFile(d / "f", "");
  ASSERT_FALSE(MkdirAll(d / "tree/a/b", 0755));
  WriteFile(d / "tree/a/b/c", "");
  auto backoff = kxbackoff::Factor(std::chrono::seconds(1), std::chrono::seconds(300), 2, 0.3);

  // Zero attempts is not an error, yet nothing is removed.
  EXPECT_FALSE(SafeRemove(d / "f", *backoff, 0));
  EXPECT_TRUE(*Exists(d / "f"));
  EXPECT_FALSE(SafeRemove(d / "f", *backoff, 10));
  EXPECT_FALSE(*Exists(d / "f"));
  // SafeRemove does not descend, so a directory with entries comes back as ErrExist and the tree
  // stays. Handing RemoveAll to SafeRemoveFn is what takes it away whole.
  EXPECT_TRUE(kxerr::Is(SafeRemove(d / "tree", *backoff, 10), ErrExist));
  EXPECT_FALSE(SafeRemoveFn([](std::string_view p) { return RemoveAll(p); }, d / "tree", *backoff, 3));
  EXPECT_FALSE(*Exists(d / "tree"));
}

// A back-off that counts the delays asked for and waits none.
class CountingBackoff final : public kxbackoff::BackoffStrategy {
 public:
  kxbackoff::Duration Delay() override {
    ++delays;
    return kxbackoff::Duration(0);
  }
  void Reset() override { ++resets; }
  int delays = 0, resets = 0;
};

TEST(RemoveTest, SafeRemoveRetriesUnderItsBackoffUntilTheRemovalSucceedsOrTheAttemptsEnd) {
  const kxerr::Error busy = kxos::ErrnoError(EBUSY);
  struct Case {
    const char* name;
    int failures;          // failed calls before the first success
    kxerr::Error failure;  // what each failed call returns
    int max_attempts;
    int want_calls;
    bool want_error;
  };
  // In the first case calls 1 and 2 fail and call 3 succeeds, which makes three calls and two
  // delays. In the second, the limit of 3 ends the loop while the removal would still fail, so the
  // error is returned.
  const Case cases[] = {
      {"a transient failure is retried until the removal succeeds", 2, busy, 10, 3, false},
      {"the last failure comes back once the attempts are spent", 5, busy, 3, 3, true},
      {"a missing location is not tried again", 5, ErrNotExist, 10, 1, true},
      {"a directory with entries is not tried again", 5, ErrExist, 10, 1, true},
      {"a context's end is not tried again", 5, kxctx::Canceled, 10, 1, true},
      {"no attempts remove nothing", 5, busy, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingBackoff backoff;
    int calls = 0;
    kxerr::Error err = SafeRemoveFn(
        [&](std::string_view) {
          ++calls;
          return calls <= c.failures ? c.failure : kxerr::Error();
        },
        "/x", backoff, c.max_attempts);
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(static_cast<bool>(err), c.want_error);
    if (c.want_error) {
      EXPECT_TRUE(kxerr::Is(err, c.failure));
    }
    // A wait between each two attempts, none after the last.
    EXPECT_EQ(backoff.delays, std::max(0, c.want_calls - 1));
  }
}

}  // namespace
}  // namespace orvane::kxfs
