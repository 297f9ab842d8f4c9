/*
 * Checks the errno texts and their matches, the resolver, path and link errors, and WriteAll. The
 * write test runs against real pipes and /dev/full, so partial writes, a full pipe and a failing
 * device come from the kernel and not from a mock.
 */
#include "util/kxos/kxos.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace orvane::kxos {
namespace {

TEST(ErrnoTest, TextsAndWellKnownMatches) {
  struct Case {
    int value;
    const char* text;
    // Empty when the errno should match none of the well-known errors, as for EXDEV.
    kxerr::Error matches;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory", ErrNotExist},
      {EEXIST, "file exists", ErrExist},
      {ENOTEMPTY, "directory not empty", ErrExist},
      {EACCES, "permission denied", ErrPermission},
      {EPERM, "operation not permitted", ErrPermission},
      {ENOSYS, "function not implemented", ErrUnsupported},
      {EXDEV, "invalid cross-device link", {}},
  };
  // ErrInvalid is in the list although no case names it, so it must fail to match every errno
  // above.
  const kxerr::Error all[] = {ErrNotExist, ErrExist, ErrPermission, ErrUnsupported, ErrInvalid};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto err = ErrnoError(c.value);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(ErrnoOf(err), c.value);
    // The second error is a separate node, so this holds through the comparison of values, not of
    // identity.
    EXPECT_TRUE(kxerr::Is(err, ErrnoError(c.value)));
    for (const auto& target : all) EXPECT_EQ(kxerr::Is(err, target), target == c.matches);
  }
  EXPECT_FALSE(ErrnoError(0));
  // An errno outside the table still reads in lower case.
  EXPECT_EQ(ErrnoText(ENOTBLK), "block device required");
  // Resolver failures read in the same form.
  EXPECT_EQ(ResolverText(EAI_NONAME), "name or service not known");
}

TEST(ErrnoTest, ResolverErrorsNameTheHostAndKeepASystemCause) {
  EXPECT_EQ(ResolverError("db.invalid", EAI_NONAME).Text(), "lookup db.invalid: name or service not known");
  EXPECT_FALSE(ResolverError("db.invalid", 0));
  // Set directly before the call, because ResolverError reads errno itself for EAI_SYSTEM.
  errno = EMFILE;
  auto sys = ResolverError("db.invalid", EAI_SYSTEM);
  EXPECT_EQ(sys.Text(), "lookup db.invalid: too many open files");
  EXPECT_EQ(ErrnoOf(sys), EMFILE);
}

TEST(ErrnoTest, PathAndLinkErrorsKeepTheirCause) {
  auto perr = PathErrno("open", "/x/y", ENOENT);
  EXPECT_EQ(perr.Text(), "open /x/y: no such file or directory");
  EXPECT_TRUE(kxerr::Is(perr, ErrNotExist));
  // The outer wrapper is a temporary, but pn stays valid because perr still owns the node it
  // points to.
  auto* pn = kxerr::As<PathErrorNode>(kxerr::Wrap(perr, "outer"));
  ASSERT_NE(pn, nullptr);
  EXPECT_EQ(pn->Op(), "open");
  EXPECT_EQ(pn->Path(), "/x/y");

  auto lerr = LinkError("link", "/a", "/b", ErrnoError(EEXIST));
  EXPECT_EQ(lerr.Text(), "link /a /b: file exists");
  EXPECT_TRUE(kxerr::Is(lerr, ErrExist));
  EXPECT_FALSE(PathError("open", "/x", {}));
}

// A pipe's two ends, closed at the end of the test.
struct Pipe {
  // -1 marks an end that is not open, which the destructor skips.
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

TEST(WriteAllTest, WritesEverythingOrSaysHowFarItGot) {
  // More than a pipe holds, so that the writes are partial.
  const std::string data(1 << 20, 'x');

  Pipe drained;
  std::string got;
  // The reader must run alongside WriteAll: on a blocking pipe that nobody empties, the write
  // would never return.
  std::jthread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(drained.fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  WriteResult whole = WriteAll(drained.fds[1], data);
  ::close(drained.fds[1]);
  // Keeps the destructor from closing the number again, which could by then belong to another
  // descriptor. The close itself has to come before the join, since the reader's loop ends only
  // when read sees the end of the pipe.
  drained.fds[1] = -1;
  reader.join();
  EXPECT_FALSE(whole.err);
  EXPECT_EQ(whole.written, data.size());
  EXPECT_EQ(got, data);

  // Nobody reads: the pipe fills and the write that would block stops it.
  Pipe full;
  // Makes the write to a full pipe fail with EAGAIN instead of blocking the test.
  ASSERT_EQ(::fcntl(full.fds[1], F_SETFL, O_NONBLOCK), 0);
  // Asked of the kernel, as the capacity can differ between systems.
  const int capacity = ::fcntl(full.fds[1], F_GETPIPE_SZ);
  WriteResult part = WriteAll(full.fds[1], data);
  EXPECT_EQ(ErrnoOf(part.err), EAGAIN);
  EXPECT_EQ(part.written, static_cast<size_t>(capacity));

  // Every write to /dev/full fails with ENOSPC, so the first write stops with nothing counted.
  const int dev_full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(dev_full, 0);
  WriteResult none = WriteAll(dev_full, "abc");
  ::close(dev_full);
  EXPECT_EQ(none.err.Text(), "no space left on device");
  EXPECT_EQ(none.written, 0u);

  // The loop is not entered for empty data, so descriptor -1 goes unnoticed.
  EXPECT_FALSE(WriteAll(-1, "").err) << "nothing to write is no write";
}

}  // namespace
}  // namespace orvane::kxos
