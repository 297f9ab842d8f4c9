// What one peer can make a running server hold, tried as a hostile peer
// would against the whole program: a client that shuts its HTTP/2 window
// and asks for large answers on many streams (Debian's Python HTTP/2 stack
// speaking gRPC frames by hand), connections that are opened and left, and
// the threads of a server at rest. And restarts under load, each of which
// must serve soon after its start-up report, and the allocator's report of
// the debug server.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "cmd/orvane/process_testing.h"
#include "qxapi/qxapiproto/python_peer.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxnet/kxnet_testing.h"
#include "util/kxproc/child_testing.h"
#include "util/kxtesting/wait.h"

namespace orvane::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using kxnet::testing::FreePort;

using testing::Dir;

// One orvane process on free ports, its output in files of dir.
class Orvane {
 public:
  Orvane(const Dir& dir, const std::string& config, int port = FreePort()) : dir_(dir), port_(port) {
    auto started = testing::StartServer({.main_root = dir.Sub("root"),
                                         .config = config,
                                         .listen_port = port_,
                                         .home = dir.Sub(""),
                                         .out = dir.Sub("out"),
                                         .err = dir.Sub("err")});
    EXPECT_TRUE(started) << started.error().Text();
    if (started) child_ = std::move(*started);
  }
  ~Orvane() {
    if (child_) child_->Stop(SIGKILL);
  }

  int Port() const { return port_; }
  pid_t Pid() const { return child_->Pid(); }
  std::string Out() const { return kxfs::testing::ReadFile(dir_.Sub("out")); }

  // Serving gRPC and done with its start (the report is out) within 60 s.
  bool WaitStarted() {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                       grpc::InsecureChannelCredentials());
    bool serving = false, started = false;
    (void)kxtesting::WaitUntil(  // the caller asserts, with the server's output
        "the server to serve and report its start",
        [&] {
          if (!child_ || !child_->Running()) return true;
          if (!serving) {
            serving = channel->WaitForConnected(std::chrono::system_clock::now() + 100ms);
            return false;
          }
          started = Out().find("Connect from a Desktop App") != std::string::npos;
          return started;
        },
        60s);
    return started;
  }

 private:
  const Dir& dir_;
  const int port_;
  std::unique_ptr<kxproc::testing::Child> child_;
};

std::string CoreYAML(const Dir& dir, int port, const std::string& grpcExtra = "",
                     const std::string& extra = "") {
  return dir.Write("config.yaml", "core:\n  grpc:\n    listen: \"127.0.0.1:" + std::to_string(port) + "\"\n" + grpcExtra +
                                      "  db:\n    path: " + dir.Sub("db") + "\n" + extra);
}

// The names of the threads of process pid, with how many have each. The
// main thread's name is the program's, and is left out.
std::map<std::string, int> ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (e.path().filename() == std::to_string(pid)) continue;
    std::string comm;
    std::getline(std::ifstream(e.path() / "comm"), comm);
    ++names[comm];
  }
  return names;
}

int Count(const std::map<std::string, int>& names) {
  int n = 0;
  for (const auto& [name, k] : names) n += k;
  return n;
}

std::string Show(const std::map<std::string, int>& names) {
  std::ostringstream s;
  for (const auto& [name, k] : names) s << k << " " << name << "\n";
  return s.str();
}

// A server at rest, with its controllers on their defaults, holds no
// thread for the hundreds of workers its queues may run at once, and far
// fewer threads in all than it had with every worker started (410-448).
int QueueThreads(const std::map<std::string, int>& names) {
  int n = 0;
  for (const auto& [name, k] : names) n += name.rfind("q-", 0) == 0 ? k : 0;
  return n;
}

TEST(PeerBoundsTest, AServerAtRestHoldsNoThreadForIdleWorkers) {
  Dir dir;
  Orvane srv(dir, "");
  ASSERT_TRUE(srv.WaitStarted()) << srv.Out();
  // What is left beside the framework's event engine (48 here, on 2 to 5
  // CPUs): the gRPC servers' completion queues (one thread each), the
  // framework's executors and timers, the one loop an HTTP server keeps to
  // accept, a loop a controller and a module, the database's. No thread
  // waits for a service to stop (those of the core, the HTTP servers, the
  // controllers and the system events start with the stop), and the gRPC
  // hand-off pools and the for-loop's listeners have none while no work
  // comes.
  constexpr int kAtRest = 54;
  // The framework's event engine keeps a thread for each CPU the machine
  // has (from 2 to 32), whatever the process may use: no setting sizes it.
  const std::string engine = "event_engine";
  const int engineAtRest = std::clamp(static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)), 2, 32);
  auto ours = [&](const std::map<std::string, int>& names) {
    auto it = names.find(engine);
    return Count(names) - (it == names.end() ? 0 : it->second);
  };
  auto engines = [&](const std::map<std::string, int>& names) { return Count(names) - ours(names); };
  constexpr int kQueueThreadsAtRest = 4;
  const std::vector<std::string> noneAtRest = {"svc-watch",     "grpc-handoff", "http-stop",
                                               "core-stop",     "ctl-stop",     "sysevent-stop",
                                               "loop-listener"};
  // Every thread is named for what it serves; the program's name is the
  // name of a thread that was not named (the database library's timer was
  // one, until the open named it).
  constexpr int kUnnamedAtRest = 0;
  auto unnamed = [](const std::map<std::string, int>& names) {
    auto it = names.find("orvane");
    return it == names.end() ? 0 : it->second;
  };
  auto rested = [&](const std::map<std::string, int>& names) {
    return ours(names) <= kAtRest && engines(names) <= engineAtRest &&
           QueueThreads(names) <= kQueueThreadsAtRest &&
           unnamed(names) <= kUnnamedAtRest &&
           std::none_of(noneAtRest.begin(), noneAtRest.end(),
                        [&](const std::string& n) { return names.contains(n); });
  };
  std::map<std::string, int> names;
  EXPECT_TRUE(kxtesting::WaitUntil(
      "the server's threads to come to rest",
      [&] {
        names = ThreadNames(srv.Pid());
        return rested(names);
      },
      60s))
      << Show(names);
  EXPECT_LE(QueueThreads(names), kQueueThreadsAtRest) << Show(names);
  EXPECT_LE(ours(names), kAtRest) << Show(names);
  EXPECT_LE(engines(names), engineAtRest) << Show(names);
  for (const std::string& n : noneAtRest) EXPECT_FALSE(names.contains(n)) << n << "\n" << Show(names);
  EXPECT_LE(unnamed(names), kUnnamedAtRest) << Show(names);
}

// The heap page reports the allocator the process runs on.
TEST(PeerBoundsTest, TheHeapPageIsTheReportOfTheAllocatorInUse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the sanitizers the program allocates with theirs, not with tcmalloc";
#endif
  Dir dir;
  const int debugPort = FreePort();
  const int port = FreePort();
  Orvane srv(dir,
             CoreYAML(dir, port, "",
                      "debug:\n  enabled: true\n  listen: 127.0.0.1:" + std::to_string(debugPort) + "\n"),
             port);
  ASSERT_TRUE(srv.WaitStarted()) << srv.Out();
  httplib::Client client("127.0.0.1", debugPort);
  auto res = client.Get("/debug/pprof/heap");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The thread-caching allocator's figures: the bytes the program uses.
  EXPECT_THAT(res->body, HasSubstr("Bytes in use by application")) << res->body.substr(0, 400);
}

// A raw HTTP/2 connection: the preface and an empty SETTINGS frame.
int OpenHTTP2(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  static const char kHello[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
  if (::send(fd, kHello, sizeof(kHello) - 1, MSG_NOSIGNAL) != sizeof(kHello) - 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server ends the connection (a GOAWAY frame, or the close)
// within timeout; the SETTINGS acknowledgements before it are read past.
bool EndedWithin(int fd, std::chrono::seconds timeout) {
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string in;
  while (std::chrono::steady_clock::now() < until) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return true;  // reset
    }
    in.append(buf, static_cast<size_t>(n));
    while (in.size() >= 9) {
      const size_t len = (static_cast<uint8_t>(in[0]) << 16) | (static_cast<uint8_t>(in[1]) << 8) |
                         static_cast<uint8_t>(in[2]);
      if (in.size() < 9 + len) break;
      if (in[3] == 0x7) return true;  // GOAWAY
      in.erase(0, 9 + len);
    }
  }
  return false;
}

// A connection without a call is closed after the idle time; one that
// calls keeps being served.
TEST(PeerBoundsTest, AnIdleConnectionIsClosedAfterTheIdleTime) {
  Dir dir;
  const int port = FreePort();
  Orvane srv(dir, CoreYAML(dir, port, "    maxIdleTime: 1s\n"), port);
  ASSERT_TRUE(srv.WaitStarted()) << srv.Out();
  const int fd = OpenHTTP2(srv.Port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(EndedWithin(fd, 20s));
  ::close(fd);
}

// Creates a record of 1 MiB, then opens 200 Tx streams on one connection
// whose window is shut, each asking for the record 10 times, and reports
// the server's RSS before, at its highest while the streams wait, and
// once the connection has closed and the RSS came back (or a deadline
// passed).
constexpr const char* kZeroWindowScript = R"PY(
import socket, struct, sys, time
import grpc, h2.connection, h2.config, h2.settings
from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2
from peer_support import committed

addr, pid = sys.argv[1], int(sys.argv[2])
T = api_pb2.TxAPI

def rss():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024

stub = api_pb2_grpc.PlatformStub(grpc.insecure_channel(addr))
rid = []
def write():
    msgs = [T.ClientMessage(request_id=0, tx_open=T.Open.Request(name="w", writable=T.Open.Request.WRITABLE))]
    answers = []
    # One stream: open, create, set, commit, each after the answer before.
    import queue
    box = queue.Queue()
    out = stub.Tx(iter(box.get, None), timeout=30)
    box.put(msgs[0]); answers.append(next(out))
    box.put(T.ClientMessage(request_id=1, resource_create_root=api_pb2.ResourceAPI.CreateRoot.Request(
        id=(1 << 63) | (1 << 62) | 7, type=base_types_pb2.ResourceType(name="big/root", version="1"))))
    a = next(out); answers.append(a)
    rid[:] = [a.resource_create_root.resource_id]
    box.put(T.ClientMessage(request_id=2, resource_key_value_set=api_pb2.ResourceKVAPI.Set.Request(
        resource_id=rid[0], key="big", value=b"x" * (1 << 20))))
    answers.append(next(out))
    box.put(T.ClientMessage(request_id=3, tx_commit=T.Commit.Request()))
    answers.append(next(out))
    box.put(None)
    list(out)
    return answers
c = committed(write)
assert all(not a.HasField("error") or a.error.code == 0 for a in c), c
assert c[-1].tx_commit.success, c[-1]

time.sleep(1)
before = rss()
host, port = addr.split(":")
sock = socket.create_connection((host, int(port)))
conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
conn.initiate_connection()
conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
sock.sendall(conn.data_to_send())

def frame(m):
    b = m.SerializeToString()
    return b"\0" + struct.pack(">I", len(b)) + b

def pump(seconds):
    sock.settimeout(0.05)
    end = time.time() + seconds
    while time.time() < end:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            data = None
        if data == b"":
            break
        if data:
            conn.receive_data(data)
        out = conn.data_to_send()
        if out:
            sock.sendall(out)

bodies = {}
for i in range(200):
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", "/Velmorin.QX.API.Platform/Tx"),
                            (":authority", addr), ("content-type", "application/grpc"), ("te", "trailers")])
    body = frame(T.ClientMessage(request_id=0, tx_open=T.Open.Request(name="r%d" % i, writable=T.Open.Request.NOT_WRITABLE)))
    for n in range(10):
        body += frame(T.ClientMessage(request_id=n + 1, resource_key_value_get=api_pb2.ResourceKVAPI.Get.Request(
            resource_id=rid[0], key="big")))
    bodies[sid] = body
sock.sendall(conn.data_to_send())
# Sent as the server's windows allow: its updates come in meanwhile.
while bodies:
    for s, b in list(bodies.items()):
        n = min(len(b), conn.local_flow_control_window(s), conn.max_outbound_frame_size)
        if n > 0:
            conn.send_data(s, b[:n])
            if n == len(b):
                del bodies[s]
            else:
                bodies[s] = b[n:]
    out = conn.data_to_send()
    if out:
        sock.sendall(out)
    if bodies:
        pump(0.05)

high = before
end = time.time() + 8
while time.time() < end:
    pump(0.5)
    high = max(high, rss())
sock.close()
after = rss()
end = time.time() + 30
while after - before > 64 and time.time() < end:
    time.sleep(0.2)
    after = rss()
print("rss", before, high, after)
)PY";

// A client that shuts its window on every stream and asks for large
// answers holds the server's memory to a small bound, during and after.
TEST(PeerBoundsTest, AClientThatDoesNotReadHoldsLittleOfTheServersMemory) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  Dir dir;
  const int port = FreePort();
  Orvane srv(dir, CoreYAML(dir, port), port);
  ASSERT_TRUE(srv.WaitStarted()) << srv.Out();
  auto [rc, out] = peer.Python(kZeroWindowScript, "127.0.0.1:" + std::to_string(srv.Port()) + " " +
                                                      std::to_string(srv.Pid()));
  ASSERT_EQ(rc, 0) << out;
  std::istringstream in(out.substr(out.find("rss ")));
  std::string tag;
  int64_t before = 0, high = 0, after = 0;
  in >> tag >> before >> high >> after;
  EXPECT_LE(high - before, 64) << out;
  EXPECT_LE(after - before, 64) << out;
}

// Restarts on SIGINT under load each answer a Ping from a fresh client
// soon after the start-up report; the script runs hundreds of them by hand.
TEST(PeerBoundsTest, EachRestartUnderLoadAnswersAPingSoonAfterItsReport) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  const std::string script =
      kxfs::testing::ReadFile(std::string(ORVANE_SOURCE_DIR) + "/scripts/restart-loop.py");
  ASSERT_FALSE(script.empty());
  auto [rc, out] = peer.Python(script, std::string("--orvane ") + ORVANE_BIN +
                                           " --restarts 20 --writers 4 --burners 2 --load 0.5 --modules " +
                                           peer.Dir().string());
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("restarts 20 stalls 0")) << out;
}

}  // namespace
}  // namespace orvane::server
