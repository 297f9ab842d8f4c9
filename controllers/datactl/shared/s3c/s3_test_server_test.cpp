/*
 * Runs the S3 test server for real and probes it from outside: curl signs requests with its own
 * SigV4 code, and /proc shows which processes remain. The last test runs this same binary again as
 * a child, with an environment variable that wakes the otherwise skipped child test. The two talk
 * over pipes: the child prints one line with the directory and pids, then blocks until the parent
 * closes its standard input or kills it.
 */
#include "controllers/datactl/shared/s3c/s3_test_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/kxproc/child_testing.h"

extern char** environ;

namespace orvane::datactl::shared::s3c::testing {
namespace {

// The body and HTTP status of a curl request signed with the given secret.
std::string Curl(const S3TestServer& s3, const std::string& secret, const std::string& args) {
  // The status follows the body after one space, so an empty body with status 200 yields exactly "
  // 200". args goes in unquoted, so one string can hold several options.
  std::string cmd = "curl -s -o - -w ' %{http_code}' --aws-sigv4 aws:amz:us-east-1:s3 --user " +
                    std::string(S3TestServer::kAccessKey) + ":" + secret +
                    " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' " + args + " " + s3.Endpoint() + "/" +
                    s3.Bucket();
  return Shell(cmd);
}

// The fixture is what every storage test stands on: it must give a server
// that answers signed requests and refuses a wrong signature, so that tests
// of our signer prove something.
TEST(S3TestServerTest, ServesSignedRequestsAndRefusesAWrongSecret) {
  S3TestServer s3;
  ASSERT_EQ(s3.Start(), "");
  EXPECT_GT(s3.Port(), 0);
  EXPECT_EQ(Curl(s3, S3TestServer::kSecretKey, "-X PUT"), " 200");
  // The PUT above has made the bucket, so this GET differs from a good request in its secret
  // alone.
  std::string wrong = Curl(s3, "wrong", "");
  EXPECT_NE(wrong.find("SignatureDoesNotMatch"), std::string::npos) << wrong;
  EXPECT_NE(wrong.find(" 403"), std::string::npos) << wrong;
}

TEST(S3TestServerTest, FixturesShareOneServiceWithBucketsOfTheirOwn) {
  S3TestServer a, b;
  ASSERT_EQ(a.Start(), "");
  ASSERT_EQ(b.Start(), "");
  EXPECT_EQ(a.Port(), b.Port());
  EXPECT_NE(a.Bucket(), b.Bucket());
  // b's bucket is never created, so a correctly signed HEAD for it must answer 404.
  ASSERT_EQ(a.CreateBucket(), "");
  // b's bucket is not a's.
  std::string head = Curl(b, S3TestServer::kSecretKey, "-I");
  EXPECT_NE(head.find("404"), std::string::npos) << head;
}

// The child's half of the next test: starts the service, says where it
// lives, and waits for its standard input to end.
TEST(S3TestServerTest, ChildHoldingTheService) {
  if (!std::getenv("ORVANE_S3_PEER_CHILD")) GTEST_SKIP() << "run by NothingIsLeftWhenTheProcessEnds";
  S3TestServer s3;
  ASSERT_EQ(s3.Start(), "");
  std::printf("peer %s", s3.Peer()->Dir().c_str());
  for (pid_t p : s3.Peer()->Pids()) std::printf(" %d", p);
  std::printf("\n");
  // Standard output is a pipe here and therefore buffered: without the flush the parent would wait
  // for a line that this process holds while blocked in read.
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

// A zombie counts as gone, since it has ended and merely awaits its parent. The name field of stat
// may itself hold ')' or spaces, so the state letter is taken two places after the last ')': "12
// (a) b) Z 1" gives 'Z'.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

// Whether the process exits or is killed, its daemons and its directory
// go with it.
TEST(S3TestServerTest, NothingIsLeftWhenTheProcessEnds) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exits");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.emplace_back("ORVANE_S3_PEER_CHILD=1");
    auto child = kxproc::testing::Child::Start({.args = {"/proc/self/exe",
                                                          "--gtest_filter=S3TestServerTest.ChildHoldingTheService"},
                                                 .env = env,
                                                 .pipe_in = true,
                                                 .pipe_out = true,
                                                 .err_to_test = true});
    ASSERT_TRUE(child) << child.error().Text();
    kxproc::Fd in = (*child)->TakeStdin(), out = (*child)->TakeStdout();
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    // Until "peer " arrives the inner find returns npos, and a search from npos finds nothing, so
    // newlines in gtest's own output do not end the loop.
    while (said.find('\n', said.find("peer ")) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out.Get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out.Get(), buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
    // Drops what gtest printed before the line. Without "peer " the whole output is parsed, and
    // the check of word fails and shows it.
    std::istringstream line(said.substr(said.find("peer ") == std::string::npos ? 0 : said.find("peer ")));
    std::string word, dir;
    std::vector<pid_t> pids;
    line >> word >> dir;
    for (pid_t p; line >> p;) pids.push_back(p);
    ASSERT_EQ(word, "peer") << said;
    ASSERT_EQ(pids.size(), 3u) << said;
    EXPECT_TRUE(std::filesystem::exists(dir));
    // The signal goes out while standard input is still open, so the child cannot take the normal
    // exit first.
    if (killed) (void)(*child)->Signal(SIGKILL);
    in.Close();
    const kxproc::ExitState status = (*child)->Wait();
    out.Close();
    if (!killed) {
      EXPECT_TRUE(status.Success()) << status.String();
    }
    auto left = [&] {
      if (std::filesystem::exists(dir)) return true;
      for (pid_t p : pids)
        if (!Gone(p)) return true;
      return false;
    };
    // The daemons may outlive the child for a moment, so their end is polled for.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (left() && std::chrono::steady_clock::now() < end) ::poll(nullptr, 0, 20);
    EXPECT_FALSE(left()) << dir;
  }
}

}  // namespace
}  // namespace orvane::datactl::shared::s3c::testing
