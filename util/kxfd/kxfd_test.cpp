/*
 * Checks the descriptor counts, the default reserve and the refusing of connections on live
 * sockets and descriptors. The counting test compares OpenDescriptors before, during and after
 * opening a batch of files. The last test takes one guarded loopback listener from accepting to
 * refusing and back by calling Configure, and follows its clients through the kernel's TCP state.
 * The descriptor table and the reserve belong to the whole process, so the tests measure against a
 * starting count and put the default reserve back.
 */
#include "util/kxfd/kxfd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/kxtesting/wait.h"

namespace orvane::kxfd {
namespace {

using kxtesting::WaitUntil;

TEST(DescriptorsTest, CountsEveryOpenDescriptorWhateverTheHolesBelow) {
  struct Case {
    std::string name;
    int open;
    int closed_every;  // of those opened, every n-th closed again; 0: none
  };
  for (const Case& c : {Case{"none", 0, 0}, Case{"dense", 300, 0}, Case{"holes", 300, 2},
                        Case{"sparse", 300, 10}}) {
    SCOPED_TRACE(c.name);
    const int64_t before = OpenDescriptors();
    ASSERT_GT(before, 0);
    std::vector<int> fds;
    for (int i = 0; i < c.open; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    int kept = c.open;
    // Of 300 opened, a step of 2 closes 150 and keeps 150; a step of 10 closes 30 and keeps 270.
    if (c.closed_every > 0) {
      for (size_t i = 0; i < fds.size(); i += static_cast<size_t>(c.closed_every)) {
        close(fds[i]);
        // Marks the slot as closed so that the clean-up loop skips it: the number may have been
        // handed out again by then.
        fds[i] = -1;
        --kept;
      }
    }
    EXPECT_EQ(OpenDescriptors(), before + kept);
    for (int fd : fds)
      if (fd >= 0) close(fd);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST(DescriptorsTest, DefaultReserveIsATenthOfTheLimitWithAFloor) {
  EXPECT_EQ(DefaultReserve(20000), 2000);
  // 1024 / 10 is 102, which is 64 + 38; for 512 the tenth is 51, so the floor of 64 applies.
  EXPECT_EQ(DefaultReserve(1024), kMinDefaultReserve + 38);
  EXPECT_EQ(DefaultReserve(512), kMinDefaultReserve);
}

// The port stays 0 for bind, so the kernel picks a free one, and getsockname reads it back into
// port. On failure the result is -1 and port is unchanged.
int Listen(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A connect under way, without waiting for it.
int StartConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// The struct starts zeroed, so a failed getsockopt reads as state 0, which is neither
// TCP_ESTABLISHED nor TCP_SYN_SENT.
tcp_info Info(int fd) {
  tcp_info i{};
  socklen_t len = sizeof i;
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, &i, &len);
  return i;
}

bool Established(int fd) { return Info(fd).tcpi_state == TCP_ESTABLISHED; }

// Returns 0 once a connection was taken, else -1, not a descriptor: the accepted one is closed at
// once. The listener must be nonblocking, or accept4 would block inside the polled condition.
int Accept(int listener) {
  return WaitUntil("a connection to accept", [&] {
           const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
           if (fd >= 0) close(fd);
           return fd >= 0;
         })
             ? 0
             : -1;
}

// While refusing, a listener leaves a new connection's SYN unanswered (the
// client sends it again), while a connection made before, and accepted,
// still carries data both ways; once the descriptors are back below the
// reserve it takes connections again, the one kept waiting too.
TEST(ReserveTest, ARefusingListenerLeavesNewConnectionsUnansweredAndOpenOnesAlone) {
  // Without a limit the watcher's check returns early and refusing would never begin.
  ASSERT_GT(Limit(), 0);
  int port = 0;
  const int listener = Listen(port);
  ASSERT_GE(listener, 0);
  fcntl(listener, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(ListenersOnPort(port), std::vector<int>{listener});
  auto guard = GuardListener(listener);

  const int before = StartConnect(port);
  ASSERT_TRUE(WaitUntil("the first connection", [&] { return Established(before); }));
  int served = -1;
  ASSERT_TRUE(WaitUntil("its accept", [&] {
    served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return served >= 0;
  }));

  // A reserve as large as the limit: refusing at once.
  Configure(Limit(), kxlog::Nop());
  // Refusing starts at limit - limit = 0 descriptors, which any known count reaches. The flag is
  // stored after the filters are attached, so once it reads true the next SYN is dropped.
  ASSERT_TRUE(WaitUntil("refusing", [] { return Refusing(); }));
  const int kept_waiting = StartConnect(port);
  // SYN_SENT alone also holds just after connect; a retransmission shows that the first SYN really
  // got no answer.
  ASSERT_TRUE(WaitUntil("the new connection's SYN to go unanswered and be sent again", [&] {
    const tcp_info i = Info(kept_waiting);
    return i.tcpi_state == TCP_SYN_SENT && i.tcpi_total_retrans >= 1;
  }));
  ASSERT_EQ(write(before, "ping", 4), 4);
  char buf[8];
  // The accepted socket is blocking, so this read waits for the data; the client's socket is
  // nonblocking and has to be polled.
  ASSERT_EQ(read(served, buf, sizeof buf), 4);
  ASSERT_EQ(write(served, "pong", 4), 4);
  ASSERT_TRUE(WaitUntil("the answer on the open connection",
                        [&] { return read(before, buf, sizeof buf) == 4; }));

  // With a reserve of 1, refusing ends below limit - 2: under 1022 open for a limit of 1024.
  Configure(1, kxlog::Nop());
  ASSERT_TRUE(WaitUntil("accepting again", [] { return !Refusing(); }));
  const int after = StartConnect(port);
  EXPECT_TRUE(WaitUntil("a new connection", [&] { return Established(after); }));
  EXPECT_TRUE(WaitUntil("the connection kept waiting, on its next SYN",
                        [&] { return Established(kept_waiting); }));
  EXPECT_EQ(Accept(listener), 0);

  // The guard goes while the listener is still open, as GuardListener requires.
  guard.reset();
  Configure(0, kxlog::Nop());
  for (int fd : {before, served, kept_waiting, after, listener}) close(fd);
}

}  // namespace
}  // namespace orvane::kxfd
