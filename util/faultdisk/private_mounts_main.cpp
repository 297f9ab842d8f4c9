// The main of test programs that mount file systems: it moves the process
// into a mount namespace of its own before any thread starts, so that every
// mount a test makes goes with the process, even when the test is killed
// or fails before its unmount. Where that is refused (not root), the tests
// run as they are and skip their mounts themselves.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Private from "/" down: a mount made here must not reach the host's
  // namespace through shared propagation.
  if (::unshare(CLONE_NEWNS) == 0) (void)::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
