/*
 * Exercises both kinds of network over real sockets, along with the address checks. Calls that
 * block until their counterpart arrives run in std::async, so that the test thread can play the
 * other side. The tests compare full error texts in many places, so rewording an error in the
 * implementation breaks them.
 */
#include "util/kxnet/kxnet.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <grpcpp/support/channel_arguments.h>

namespace orvane::kxnet {
namespace {

// A stream may deliver the bytes in several pieces, so one Read is not enough. An early end or an
// error returns what has come so far, and the caller's comparison then fails.
std::string ReadAll(Conn& c, size_t n) {
  std::string out;
  char buf[64];
  while (out.size() < n) {
    auto r = c.Read(buf);
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

TEST(InProcessTest, NamesAreDistinctAndDialsReachOnlyTheirListener) {
  auto a = NamedInProc("core.orvane");
  auto b = NamedInProc("core.orvane");
  auto aa = a->Dialer()->Addr();
  auto ba = b->Dialer()->Addr();
  ASSERT_TRUE(aa && ba);
  EXPECT_EQ(aa->net, "inproc");
  EXPECT_EQ(a->Type(), "inproc");
  EXPECT_NE(aa->addr, ba->addr);
  for (const auto& s : {aa->addr, ba->addr}) {
    // The prefix "core.orvane." has 12 characters, so the whole name is 16 long.
    ASSERT_EQ(s.size(), std::string("core.orvane.").size() + 4) << s;
    EXPECT_EQ(s.substr(0, 12), "core.orvane.");
  }

  auto la = *a->Listener()->Listen();
  auto lb = *b->Listener()->Listen();
  EXPECT_EQ(la, *a->Listener()->Listen());
  // Dial returns once an Accept has taken its connection; called on this thread, it would block
  // before the Accept below is reached.
  auto dial = std::async(std::launch::async, [&] { return a->Dialer()->Dial(); });
  auto server_end = la->Accept();
  ASSERT_TRUE(server_end);
  auto client_end = dial.get();
  ASSERT_TRUE(client_end);
  ASSERT_TRUE((*client_end)->Write("ping"));
  EXPECT_EQ(ReadAll(**server_end, 4), "ping");

  // Nothing reached the other network: closing it finds no waiting dial.
  EXPECT_FALSE(lb->Close());
}

TEST(InProcessTest, ClosedListenerRefusesDialsAndAccepts) {
  auto n = NamedInProc("x");
  auto l = *n->Listener()->Listen();
  // A dial waiting for an Accept (or arriving just after) fails once the
  // listener closes; Close does not wait for it.
  auto waiting = std::async(std::launch::async, [&] { return n->Dialer()->Dial(); });
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the close
  // succeeded.
  EXPECT_FALSE(l->Close());
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(kxerr::Is(w.error(), ErrConnectionRefused));

  auto d = n->Dialer()->Dial();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "dial inproc " + n->Dialer()->Addr()->addr + ": connect: connection refused");
  auto acc = l->Accept();
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error().Text(), "use of closed network connection");
  EXPECT_TRUE(kxerr::Is(l->Close(), ErrClosed));
  // No server was ever attached, so this call returns just because the listener is closed; on an
  // open one it would wait.
  auto ch = n->Dialer()->Channel(nullptr, grpc::ChannelArguments());
  EXPECT_FALSE(ch);
}

TEST(TCPTest, DialAddressComesFromTheListener) {
  // Port 0 lets the system choose, so the test cannot collide with a port in use.
  auto n = TCP("127.0.0.1:0");
  EXPECT_EQ(n->Type(), "tcp");
  EXPECT_FALSE(n->Dialer()->Addr());
  auto early = n->Dialer()->Dial();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(),
            "dial address is not set. kxnet.Network listener is not yet started or cannot start");

  auto l = n->Listener()->Listen();
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(*l, *n->Listener()->Listen());
  auto addr = n->Dialer()->Addr();
  ASSERT_TRUE(addr);
  EXPECT_NE(addr->addr, "127.0.0.1:0");
  EXPECT_EQ(addr->addr, (*l)->Address().addr);

  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = n->Dialer()->Dial();
  ASSERT_TRUE(c) << c.error().Text();
  auto s = accepted.get();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*c)->Write("hello"));
  EXPECT_EQ(ReadAll(**s, 5), "hello");

  // The port is taken now: a second network fails to listen, and can retry.
  auto taken = TCP(addr->addr);
  // SO_REUSEADDR does not help here: it does not let a second socket bind a port that another one
  // is listening on.
  auto failed = taken->Listener()->Listen();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "listen tcp " + addr->addr + ": bind: address already in use");
  auto free_now = IsAddressFree(kxctx::Context::Background(), "http://" + addr->addr + "/x");
  EXPECT_FALSE(free_now);
  ASSERT_FALSE((*l)->Close());
  EXPECT_TRUE(kxerr::Is((*l)->Close(), ErrClosed));
  // The same network object is used again, which shows that the failed Listen above left nothing
  // behind.
  auto retried = taken->Listener()->Listen();
  EXPECT_TRUE(retried) << retried.error().Text();
}

TEST(AddressChecksTest, LocalhostAndFreeAddresses) {
  struct Case {
    std::string addr;
    bool local;
  };
  // The .invalid domain is reserved and never resolves, so the last case covers a failed lookup.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:80", true}, {"localhost", true}, {"[::1]:9", true},
                                         {"10.1.2.3:80", false}, {"no-such-host.invalid", false}}) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsLocalhostAddr(c.addr), c.local);
  }
  auto ok = IsAddressFree(kxctx::Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(*ok);
  auto nohost = IsAddressFree(kxctx::Context::Background(), "file:///tmp");
  ASSERT_FALSE(nohost);
  EXPECT_EQ(nohost.error().Text(), "URL \"file:///tmp\" has no host");
  // The port "x" is not a number, so parsing fails. The 30 characters compared are 16 for "invalid
  // address ", 12 for the quoted URL and 2 for the colon and space; the parser's own reason is
  // left open.
  auto bad = IsAddressFree(kxctx::Context::Background(), "http://h:x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().substr(0, 30), "invalid address \"http://h:x\": ");
}

TEST(AddressChecksTest, ExternalIPsAreIPv4AndNotLoopback) {
  auto ips = GetExternalIPs();
  // A machine with nothing but loopback is a valid place to run this, so that one error is
  // accepted.
  if (!ips) {
    EXPECT_EQ(ips.error().Text(), "no external IP found");
    return;
  }
  for (const auto& ip : *ips) {
    EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
    EXPECT_NE(ip.substr(0, 4), "127.") << ip;
  }
}

}  // namespace
}  // namespace orvane::kxnet
