// The tool as a process, and its failure report when the port is held.
#include "cmd/portseek/portseek.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/kxproc/kxproc.h"

namespace orvane::portseek {
namespace {

// Flushes and rewinds before reading: Run writes through this same FILE, and a child process moves
// the file offset it shares with the descriptor, so without the rewind the read would begin at the
// end.
std::string Slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  return s;
}

// A socket listening on 127.0.0.1 at port (0: any); -1 when it cannot.
int ListenLoopback(int port, int* bound = nullptr) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
    close(s);
    return -1;
  }
  // For port 0 the kernel chooses the number at bind, so the real one is read back from the
  // socket.
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return s;
}

TEST(Portseek, PrintsOnlyTheDigitsOfAPortThatIsFreeOnceItEnds) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  kxproc::Spec spec;
  spec.path = PORTSEEK_BIN;
  // The tool's main takes no parameters, so the extra arguments must change nothing.
  spec.args = {PORTSEEK_BIN, "ignored", "--arguments"};
  spec.out = kxproc::Stdio::FromFd(fileno(out));
  spec.err = kxproc::Stdio::FromFd(fileno(err));
  auto p = kxproc::Process::Start(spec);
  ASSERT_TRUE(p) << p.error().Text();
  const auto st = (*p)->Wait();
  EXPECT_TRUE(st.Success()) << st.String();
  const std::string text = Slurp(out);
  // The pattern must match the whole text, so a line end or a leading zero fails here.
  EXPECT_THAT(text, ::testing::MatchesRegex("[1-9][0-9]*"));
  EXPECT_EQ(Slurp(err), "");
  std::fclose(out);
  std::fclose(err);

  const int port = std::stoi(text);
  ASSERT_GT(port, 0);
  // The upper bound matters for the check below: 65536 cast to uint16_t is 0, which binds any free
  // port and would pass without testing the printed one.
  ASSERT_LE(port, 65535);
  const int s = ListenLoopback(port);
  EXPECT_GE(s, 0) << "port " << port << " is still held";
  if (s >= 0) close(s);
}

TEST(Portseek, AHeldPortIsOneDatedLineOnStandardErrorAndStatusOne) {
  int port = 0;
  // Stays open until Run has returned, so that Run's own bind to the same port fails.
  const int held = ListenLoopback(0, &port);
  ASSERT_GE(held, 0);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(portseek::Run(kxnet::TCP("127.0.0.1:" + std::to_string(port)), out, err), 1);
  EXPECT_EQ(Slurp(out), "");
  const std::string line = Slurp(err);
  EXPECT_THAT(line, ::testing::MatchesRegex(
                        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error while listening: "
                        ".*address already in use\n"));
  std::fclose(out);
  std::fclose(err);
  close(held);
}

}  // namespace
}  // namespace orvane::portseek
