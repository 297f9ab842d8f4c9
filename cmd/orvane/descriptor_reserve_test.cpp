// A server whose descriptors near their limit: peers that open connections
// and leave them take the descriptors down to the reserve and no further,
// the server's listeners take no new connection, and the server still opens
// its files (a commit, an upload written to the primary storage and read
// back) for the clients it serves already; once the peers go, it takes
// connections again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "cmd/orvane/process_testing.h"
#include "cmd/orvane/storage_peer_testing.h"
#include "qxapi/qxapiproto/python_peer.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxnet/kxnet_testing.h"
#include "util/kxproc/child_testing.h"
#include "util/kxtesting/wait.h"

namespace orvane::server {
namespace {

using namespace std::chrono_literals;
using kxnet::testing::FreePort;
using kxtesting::WaitUntil;
using testing::Dir;

// The limit the server runs with: low enough that the test's connections
// reach it soon, well above the few dozen descriptors of the server at rest
// and the reserve of its default (64 here).
constexpr int kOpenFileLimit = 512;
constexpr const char* kRefusing = "refusing new connections";
constexpr const char* kAccepting = "accepting new connections again";

// A storage client with its connections open before the peers come: its
// gRPC channel and one kept-alive HTTP connection, over which each line of
// its input makes an upload of its own (a commit, the part written to the
// primary storage, a Finalize) and reads it back; "ok <blob>" when the bytes
// came back, else "failed <why>".
constexpr const char* kSteadyClient = R"PY(
import hashlib, http.client, sys, threading, time, urllib.parse
from qxapi.uploadapi import protocol_pb2 as up
from qxapi.downloadapi import protocol_pb2 as dl, protocol_pb2_grpc as dl_grpc
import storage_support
from storage_support import new_upload

addr, token, web_port = sys.argv[1], sys.argv[2], int(sys.argv[3])
ch, stub, auth, tx, wait_field = storage_support.connect(addr, token, "steady-client")
web = http.client.HTTPConnection("127.0.0.1", web_port, timeout=30)
lock = threading.Lock()

def exchange(method, url, body=None):
    parts = urllib.parse.urlsplit(url)
    assert parts.port == web_port, url
    with lock:
        # The URL's own host: its signature covers it.
        web.request(method, parts.path + ("?" + parts.query if parts.query else ""), body=body,
                    headers={"Host": parts.netloc})
        answer = web.getresponse()
        return answer.status, answer.read()

def keep_alive():
    # The server closes a connection that sends no request head for 10 s;
    # this one must stay, since no new one is taken while the peers hold.
    while True:
        time.sleep(2)
        exchange("GET", "http://127.0.0.1:%d/" % web_port)

def round_trip(n, data):
    rid, u, md, p = new_upload(ch, auth, tx, wait_field, n, len(data), "/home/user/reserve-%d.bin" % n)
    status, body = exchange("PUT", p.upload_url, data[p.chunk_start:p.chunk_end])
    assert status == 200, (status, body[:200])
    u.Finalize(up.uploadapi.Finalize.Request(resource_id=rid), metadata=md, timeout=30)
    blob = wait_field(rid, "blob")
    url = dl_grpc.DownloadStub(ch).GetDownloadURL(dl.DownloadAPI.GetDownloadURL.Request(resource_id=blob),
                                                  metadata=[auth, ("resourcetype", "Blob/primary:1")],
                                                  timeout=30).download_url
    status, body = exchange("GET", url)
    assert status == 200, status
    assert body == data, "%d bytes, other bytes" % len(body)
    return blob

exchange("GET", "http://127.0.0.1:%d/" % web_port)
threading.Thread(target=keep_alive, daemon=True).start()
print("ready", flush=True)
for n, _ in enumerate(sys.stdin, 1):
    try:
        print("ok", round_trip(n, hashlib.sha256(b"reserve %d" % n).digest() * 4096), flush=True)
    except BaseException as e:
        print("failed", repr(e)[:300].replace("\n", " "), flush=True)
)PY";

// A connection to port under way, not waited for.
int StartConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

tcp_info Info(int fd) {
  tcp_info i{};
  socklen_t len = sizeof i;
  ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &i, &len);
  return i;
}

bool Established(int fd) { return Info(fd).tcpi_state == TCP_ESTABLISHED; }

// The server got no SYN answered: the connection sent it again.
bool Unanswered(int fd) {
  const tcp_info i = Info(fd);
  return i.tcpi_state == TCP_SYN_SENT && i.tcpi_total_retrans >= 1;
}

// The HTTP/2 preface and an empty SETTINGS frame: a gRPC connection that
// completed its handshake and makes no call.
bool SendPreface(int fd) {
  static const char kHello[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
  return ::send(fd, kHello, sizeof(kHello) - 1, MSG_NOSIGNAL) == sizeof(kHello) - 1;
}

TEST(DescriptorReserveTest, NearTheOpenFileLimitNewConnectionsWaitAndTheServerStillOpensItsFiles) {
  Dir dir;
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(testing::StoragePeer(peer));
  peer.Write("peer.py", kSteadyClient);
  const int port = FreePort(), webPort = FreePort();
  // The shell sets the soft and the hard limit: the server cannot raise it.
  auto started = kxproc::testing::Child::Start(
      {.args = {"/bin/sh", "-c", "ulimit -n " + std::to_string(kOpenFileLimit) + " && exec \"$0\" \"$@\"",
                ORVANE_BIN, "--main-root", dir.Sub("root"), "--listen-port", std::to_string(port),
                "--listen-http-port", std::to_string(webPort), "--monitoring-port", std::to_string(FreePort())},
       .env = testing::ServerEnv(dir.Sub("")),
       .out = dir.Sub("out"),
       .err = dir.Sub("err")});
  ASSERT_TRUE(started) << started.error().Text();
  std::unique_ptr<kxproc::testing::Child> server = std::move(*started);
  const auto out = [&] { return kxfs::testing::ReadFile(dir.Sub("out")); };
  const auto log = [&] { return kxfs::testing::ReadFile(dir.Sub("root") + "/log/orvane.log"); };
  ASSERT_TRUE(WaitUntil(
      "the server's start-up report",
      [&] { return out().find("Connect from a Desktop App") != std::string::npos || !server->Running(); }, 60s));
  ASSERT_TRUE(server->Running()) << out();
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  auto clientStarted = kxproc::testing::Child::Start(
      {.args = {"/usr/bin/python3", "peer_main.py", "peer.py", addr, testing::Token(out()), std::to_string(webPort)},
       .dir = peer.Dir().string(),
       .pipe_in = true,
       .pipe_out = true,
       .err = dir.Sub("client.err")});
  ASSERT_TRUE(clientStarted) << clientStarted.error().Text();
  std::unique_ptr<kxproc::testing::Child> client = std::move(*clientStarted);
  kxproc::Fd toClient = client->TakeStdin();
  kxproc::testing::LineReader fromClient(client->TakeStdout());
  const auto roundTrip = [&] {
    EXPECT_EQ(::write(toClient.Get(), "go\n", 3), 3);
    return fromClient.Next().value_or("(ended) " + kxfs::testing::ReadFile(dir.Sub("client.err")));
  };
  ASSERT_EQ(fromClient.Next().value_or("(ended) " + kxfs::testing::ReadFile(dir.Sub("client.err"))), "ready");
  const std::string first = roundTrip();
  ASSERT_EQ(first.substr(0, 3), "ok ") << first << "\n" << out();

  // Idle gRPC connections, one after the other, until the server refuses.
  std::vector<int> held;
  bool refusing = false;
  while (!refusing && held.size() < static_cast<size_t>(kOpenFileLimit)) {
    const int fd = StartConnect(port);
    ASSERT_TRUE(WaitUntil("the connection, or the server refusing", [&] {
      refusing = log().find(kRefusing) != std::string::npos;
      return Established(fd) || refusing;
    }));
    if (Established(fd)) (void)SendPreface(fd);  // the server may close it, or may not have taken it yet
    held.push_back(fd);
  }
  ASSERT_TRUE(refusing) << held.size() << " connections taken, the limit " << kOpenFileLimit << "\n" << log();
  std::cout << held.size() << " idle connections taken before refusing\n";
  // Both listeners leave a new connection's SYN unanswered.
  const int waiting = StartConnect(port), waitingWeb = StartConnect(webPort);
  EXPECT_TRUE(WaitUntil("a gRPC connection left unanswered", [&] { return Unanswered(waiting); }));
  EXPECT_TRUE(WaitUntil("an HTTP connection left unanswered", [&] { return Unanswered(waitingWeb); }));

  // What the server holds for its clients still works: a commit, a file
  // written and read back.
  const std::string during = roundTrip();
  EXPECT_EQ(during.substr(0, 3), "ok ") << during << "\n" << log();

  for (int fd : held) ::close(fd);
  EXPECT_TRUE(WaitUntil("the server to take connections again",
                        [&] { return log().find(kAccepting) != std::string::npos; }));
  EXPECT_TRUE(WaitUntil("the waiting gRPC connection, at its next SYN", [&] { return Established(waiting); }));
  EXPECT_TRUE(WaitUntil("the waiting HTTP connection, at its next SYN", [&] { return Established(waitingWeb); }));
  auto channel = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s));
  const std::string after = roundTrip();
  EXPECT_EQ(after.substr(0, 3), "ok ") << after << "\n" << log();
  ::close(waiting);
  ::close(waitingWeb);
  toClient = kxproc::Fd();
  (void)client->Stop(SIGKILL);
  (void)server->Stop(SIGKILL);
}

}  // namespace
}  // namespace orvane::server
