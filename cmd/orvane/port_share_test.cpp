// A running server's ports belong to it alone: a second server started on
// any of them fails its start, and no other socket can join one of them to
// take a share of its connections (the kernel spreads the connections of a
// port over every socket that shares it, a dying process's too).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "cmd/orvane/process_testing.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxnet/kxnet_testing.h"
#include "util/kxproc/child_testing.h"
#include "util/kxtesting/wait.h"

namespace orvane::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using kxfs::testing::ReadFile;
using kxnet::testing::FreePort;
using testing::Dir;

struct Ports {
  int listen = FreePort(), http = FreePort(), monitoring = FreePort();
};

// One orvane on ports, its own main root and output files in dir under name.
class Orvane {
 public:
  Orvane(const Dir& dir, const std::string& name, const Ports& ports, const std::string& config = "")
      : dir_(dir), name_(name) {
    auto started = testing::StartServer({.main_root = dir.Sub(name + ".root"),
                                         .config = config,
                                         .listen_port = ports.listen,
                                         .http_port = ports.http,
                                         .monitoring_port = ports.monitoring,
                                         .home = dir.Sub(""),
                                         .out = dir.Sub(name + ".out"),
                                         .err = dir.Sub(name + ".err")});
    EXPECT_TRUE(started) << started.error().Text();
    if (started) child_ = std::move(*started);
  }
  ~Orvane() {
    if (child_) child_->Stop(SIGKILL);
  }

  // The start-up report is out within 60 s (false once it has exited).
  bool WaitStarted() { return testing::WaitStartReport(child_.get(), dir_.Sub(name_ + ".out")); }
  // The exit status of a start that fails; -1 for a death by signal or a
  // process still running after 40 s.
  int Status() {
    if (!child_) return -1;
    bool gone = false;
    (void)kxtesting::WaitUntil(  // one still running is the answer
        "the server to exit",
        [&] {
          gone = !child_->Running();
          return gone;
        },
        40s);
    if (!gone) return -1;
    const kxproc::ExitState st = child_->Wait();
    return st.exited ? st.exit_code : -1;
  }
  int Stop() {
    const kxproc::ExitState st = child_->Stop(SIGINT);
    return st.exited ? st.exit_code : -1;
  }
  std::string Out() const { return ReadFile(dir_.Sub(name_ + ".out")); }
  std::string Err() const { return ReadFile(dir_.Sub(name_ + ".err")); }

 private:
  const Dir& dir_;
  std::string name_;
  std::unique_ptr<kxproc::testing::Child> child_;
};

// A new connection to port gets through the HTTP/2 handshake within 10 s.
bool Serves(int port) {
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  return channel->WaitForConnected(std::chrono::system_clock::now() + 10s);
}

TEST(PortShareTest, ASecondServerOnAnyOfTheFirstsPortsFailsItsStart) {
  Dir dir;
  const Ports first;
  Orvane one(dir, "first", first);
  ASSERT_TRUE(one.WaitStarted()) << one.Out() << one.Err();

  struct Case {
    std::string name;
    Ports ports;
    bool configured;  // the first's address in the configuration's core.grpc.listen
    int status;
    std::string text;  // on the standard error
  };
  const auto with = [](auto set) {
    Ports p;
    set(p);
    return p;
  };
  const std::string another = "Probably another instance of Orvane Backend is running.";
  const std::vector<Case> cases = {
      {"listen", with([&](Ports& p) { p.listen = first.listen; }), false, 2, "Listen address: "},
      {"http", with([&](Ports& p) { p.http = first.http; }), false, 2, "HTTP address: "},
      {"monitoring", with([&](Ports& p) { p.monitoring = first.monitoring; }), false, 2, "Monitoring address: "},
      // The port check reads the options only: the public address itself
      // is taken before the database opens, and it is refused there.
      {"configured", Ports{}, true, 1, "listen public address failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config;
    if (c.configured) {
      config = dir.Write(c.name + ".yaml", "core:\n  grpc:\n    listen: \"127.0.0.1:" + std::to_string(first.listen) +
                                               "\"\n  db:\n    path: " + dir.Sub(c.name + ".db") + "\n");
    }
    Orvane two(dir, c.name, c.ports, config);
    EXPECT_EQ(two.Status(), c.status) << two.Out() << two.Err();
    EXPECT_THAT(two.Err(), HasSubstr(c.text)) << two.Out();
    if (!c.configured) {
      EXPECT_THAT(two.Err(), HasSubstr(another));
    }
    EXPECT_THAT(two.Out(), ::testing::Not(HasSubstr("Connect from a Desktop App")));
    EXPECT_TRUE(Serves(first.listen));
  }
  EXPECT_EQ(one.Stop(), 0) << one.Err();
}

// Binds a socket that asks to share (SO_REUSEPORT) to 127.0.0.1:port; 0 or
// the bind's errno.
int BindShared(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

TEST(PortShareTest, NoSocketCanShareAPortOfARunningServer) {
  Dir dir;
  const Ports ports;
  Orvane srv(dir, "srv", ports);
  ASSERT_TRUE(srv.WaitStarted()) << srv.Out() << srv.Err();
  for (const auto& [name, port] : {std::pair{"listen", ports.listen}, std::pair{"http", ports.http},
                                   std::pair{"monitoring", ports.monitoring}}) {
    EXPECT_EQ(BindShared(port), EADDRINUSE) << name << " port " << port;
  }
  EXPECT_TRUE(Serves(ports.listen));
  EXPECT_EQ(srv.Stop(), 0) << srv.Err();
}

}  // namespace
}  // namespace orvane::server
