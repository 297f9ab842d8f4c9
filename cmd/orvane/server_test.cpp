// The server program as a real process: a core alone on 127.0.0.1 driven by
// an independent client (Debian's Python gRPC), its stop on SIGINT, its
// database held against a second process, and the refusal to serve other
// hosts without authentication.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "cmd/orvane/process_testing.h"
#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "platform/auth/slapd_fixture.h"
#include "qxapi/qxapiproto/python_peer.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxhttp/kxhttp_testing.h"
#include "util/kxhttp/loopback_testing.h"
#include "util/kxnet/fault_proxy_testing.h"
#include "util/kxnet/kxnet_testing.h"
#include "util/kxproc/child_testing.h"
#include "util/kxtesting/wait.h"

extern char** environ;

namespace orvane::server {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

using kxfs::testing::ReadFile;

using kxnet::testing::FreePort;

using testing::Dir;

// One orvane process with its option ports chosen free, so that several
// can run side by side; standard output and error go to files.
class Orvane {
 public:
  // The option ports are free ones unless given (OptionPorts).
  Orvane(const Dir& dir, const std::string& name, const std::string& config,
         const std::vector<std::string>& extra = {}, std::vector<std::string> ports = {})
      : dir_(dir), name_(name) {
    ports_ = ports.empty() ? OptionPorts(FreePort()) : std::move(ports);
    // Without a configuration file the options make the whole configuration.
    std::vector<std::string> argv = {ORVANE_BIN, "--main-root", dir.Sub(name + ".root")};
    if (!config.empty()) argv.insert(argv.begin() + 1, {"--config", config});
    argv.insert(argv.end(), ports_.begin(), ports_.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::vector<std::string> envs = testing::ServerEnv(dir.Sub(""));
    const std::string out = dir.Sub(name + ".out"), err = dir.Sub(name + ".err");
    auto started =
        kxproc::testing::Child::Start({.args = argv, .env = envs, .out = out, .err = err});
    EXPECT_TRUE(started) << started.error().Text();
    if (started) child_ = std::move(*started);
  }
  ~Orvane() {
    if (child_) child_->Stop(SIGKILL);
  }

  // Whether it serves gRPC on port and has started every service within
  // 60 s (false once it has exited). The port is taken before the server
  // serves it, so an accepted connection alone proves nothing: the HTTP/2
  // handshake does. The services after the API server start later; the
  // start-up report comes once the last of them has, and a stop asked
  // before that is a failed start.
  bool WaitListening(int port) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    bool serving = false, started = false;
    (void)kxtesting::WaitUntil(  // the caller asserts, with the server's output
        "the server to serve and report its start",
        [&] {
          if (!serving) {
            serving = channel->WaitForConnected(std::chrono::system_clock::now() +
                                                std::chrono::milliseconds(100));
          } else {
            started = Out().find("Connect from a Desktop App") != std::string::npos;
          }
          return started || Exited(std::chrono::milliseconds(0));
        },
        std::chrono::seconds(60));
    return started;
  }
  // The exit status, -1 for a death by signal; waits at most timeout.
  bool Exited(std::chrono::milliseconds timeout) {
    if (status_ != kRunning) return true;
    bool gone = false;
    (void)kxtesting::WaitUntil(  // one still running is the answer
        "the server to exit",
        [&] {
          gone = !child_ || !child_->Running();
          return gone;
        },
        timeout);
    if (!gone) return false;
    const kxproc::ExitState st = child_ ? child_->Wait() : kxproc::ExitState{};
    status_ = st.exited ? st.exit_code : -1;
    return true;
  }
  int Status(std::chrono::seconds timeout = std::chrono::seconds(40)) {
    return Exited(std::chrono::duration_cast<std::chrono::milliseconds>(timeout)) ? status_
                                                                                  : kRunning;
  }
  void Send(int sig) { (void)child_->Signal(sig); }
  pid_t Pid() const { return child_ ? child_->Pid() : -1; }
  int Signal(int sig) {
    Send(sig);
    return Status();
  }
  std::string Out() const { return ReadFile(dir_.Sub(name_ + ".out")); }
  std::string Err() const { return ReadFile(dir_.Sub(name_ + ".err")); }

  static constexpr int kRunning = -1000;

  static std::vector<std::string> OptionPorts(int listen) {
    return {"--listen-port",      std::to_string(listen),
            "--listen-http-port", std::to_string(FreePort()),
            "--monitoring-port",  std::to_string(FreePort())};
  }

 private:
  const Dir& dir_;
  std::string name_;
  std::vector<std::string> ports_;
  std::unique_ptr<kxproc::testing::Child> child_;
  int status_ = kRunning;
};

std::string CoreYAML(const std::string& listen, const std::string& db,
                     const std::string& extra = "") {
  return "core:\n  grpc:\n    listen: \"" + listen + "\"\n  db:\n    path: " + db + "\n" + extra;
}

// Root resources written by one process and looked for by the next, each
// write retried while its commit loses to another transaction.
constexpr const char* kRootsScript = R"PY(
import sys, queue
import grpc
from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2
from peer_support import committed

T = api_pb2.TxAPI
R = api_pb2.ResourceAPI
LOCAL = 1 << 62
ROOT = 1 << 63

class Tx:
    def __init__(self, stub, name, writable):
        self.q = queue.Queue()
        self.n = 0
        self.answers = stub.Tx(iter(self.q.get, None), wait_for_ready=True, timeout=10)
        w = T.Open.Request.WRITABLE if writable else T.Open.Request.NOT_WRITABLE
        self.ask(tx_open=T.Open.Request(name=name, writable=w))
    def ask(self, **kw):
        self.q.put(T.ClientMessage(request_id=self.n, **kw))
        self.n += 1
        return next(self.answers)
    def close(self):
        self.q.put(None)
        list(self.answers)

stub = api_pb2_grpc.PlatformStub(grpc.insecure_channel(sys.argv[1]))
if sys.argv[2] == "write":
    ids = []
    for i in range(int(sys.argv[3])):
        got = []
        def write():
            tx = Tx(stub, "write", True)
            a = tx.ask(resource_create_root=R.CreateRoot.Request(id=ROOT | LOCAL | 1,
                       type=base_types_pb2.ResourceType(name="srv/root", version="1")))
            assert not a.HasField("error"), a
            got[:] = [a.resource_create_root.resource_id]
            c = tx.ask(tx_commit=T.Commit.Request())
            tx.close()
            return [c]
        c = committed(write)[-1]
        assert c.tx_commit.success and not c.HasField("error"), c
        ids.append(got[0])
    print("ok", " ".join(str(i) for i in ids))
else:
    tx = Tx(stub, "read", False)
    for rid in sys.argv[3:]:
        a = tx.ask(resource_exists=R.Exists.Request(resource_id=int(rid)))
        assert not a.HasField("error") and a.resource_exists.exists, (rid, a)
    tx.close()
    print("ok")
)PY";

std::pair<int, std::string> RunPeer(qxapiproto::testing::PythonPeer& peer, int port,
                                    const std::string& args) {
  return peer.Python(kRootsScript, "127.0.0.1:" + std::to_string(port) + " " + args);
}

// Roots committed before the process ends are there after a restart on the
// same database, whether it stopped on SIGINT or was killed while a second
// load was still writing (what that load committed is not asked for).
TEST(ServerProcessTest, CommittedWritesSurviveTheEndOfTheProcess) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  struct Case {
    const char* name;
    int sig;
    bool load;
    int status;
  };
  for (const Case& c :
       {Case{"sigint", SIGINT, false, 0}, Case{"sigkill_under_load", SIGKILL, true, -1}}) {
    SCOPED_TRACE(c.name);
    Dir dir;
    const int port = FreePort();
    const std::string records = dir.Sub("records.log");
    const std::string config =
        dir.Write("core.yaml", CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db"),
                                        "logging:\n  level: debug\n  destinations:\n    - {type: file, path: " +
                                            records + ", rotation: false}\n"));
    std::string ids;
    {
      Orvane first(dir, "first", config);
      ASSERT_TRUE(first.WaitListening(port)) << first.Err();
      auto [rc, out] = RunPeer(peer, port, "write 10");
      ASSERT_EQ(rc, 0) << out;
      ASSERT_THAT(out, HasSubstr("ok "));
      ids = out.substr(out.find("ok ") + 3);
      ids = ids.substr(0, ids.find('\n'));
      std::thread load;
      if (c.load) {
        load = std::thread([&] { (void)RunPeer(peer, port, "write 200"); });
        // Not a wait: the signal comes while the load is under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      EXPECT_EQ(first.Signal(c.sig), c.status) << first.Err();
      if (load.joinable()) load.join();
      EXPECT_THAT(first.Err(), HasSubstr("Starting services..."));
      // A call is traced once: its records name the method once.
      const std::string written = ReadFile(records);
      EXPECT_THAT(written, HasSubstr(R"("spanPath":"grpc.Tx")"));
      EXPECT_THAT(written, ::testing::Not(HasSubstr("grpc.Tx/grpc.Tx")));
    }
    Orvane again(dir, "again", config);
    ASSERT_TRUE(again.WaitListening(port)) << again.Err();
    auto [rc, out] = RunPeer(peer, port, "read " + ids);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(again.Signal(SIGINT), 0) << again.Err();
  }
}

TEST(ServerProcessTest, ASecondProcessIsTurnedAwayFromTheDatabaseAndThePorts) {
  Dir dir;
  const int port = FreePort();
  // Its core listens on its listen option's port, as a generated
  // configuration would.
  const std::vector<std::string> ports = Orvane::OptionPorts(port);
  Orvane first(dir, "first",
               dir.Write("a.yaml", CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db"))),
               {}, ports);
  ASSERT_TRUE(first.WaitListening(port)) << first.Err();

  // Same database, other ports: the lock decides, on the standard output.
  Orvane sameDB(
      dir, "samedb",
      dir.Write("b.yaml", CoreYAML("127.0.0.1:" + std::to_string(FreePort()), dir.Sub("db"))));
  EXPECT_EQ(sameDB.Status(), 1) << sameDB.Err();
  EXPECT_THAT(sameDB.Out(), HasSubstr("Probably another instance of Orvane Backend is running."));
  EXPECT_THAT(sameDB.Out(), HasSubstr("cannot lock DB: another instance of service is running"));
  EXPECT_THAT(sameDB.Out(), HasSubstr(dir.Sub("") + "/anotherOrvane"));

  // The first one's option ports: the port check decides, on the standard
  // error, before any database is opened.
  const std::string other = dir.Sub("db2");
  Orvane samePorts(dir, "sameports",
                   dir.Write("c.yaml", CoreYAML("127.0.0.1:" + std::to_string(FreePort()), other)),
                   {}, ports);
  EXPECT_EQ(samePorts.Status(), 2) << samePorts.Err();
  EXPECT_THAT(samePorts.Err(),
              HasSubstr("Probably another instance of Orvane Backend is running."));
  EXPECT_EQ(samePorts.Out(), "");
  EXPECT_FALSE(fs::exists(other));

  EXPECT_EQ(first.Signal(SIGINT), 0) << first.Err();
}

TEST(ServerProcessTest, AnUnauthenticatedCoreListensOnlyOnLoopbackUnlessTold) {
  struct Case {
    std::string name, listen, extra;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"any", "0.0.0.0:", "", false},
      {"empty_host", ":", "", false},
      {"v6_any", "[::]:", "", false},
      {"auth_off_by_default_value", "0.0.0.0:", "  auth: []\n", false},
      {"written_off", "0.0.0.0:", "  authEnabled: false\n", true},
      {"loopback", "127.0.0.1:", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    const int port = FreePort();
    const std::string listen = c.listen + std::to_string(port);
    Orvane p(dir, c.name, dir.Write("c.yaml", CoreYAML(listen, dir.Sub("db"), c.extra)));
    if (!c.starts) {
      EXPECT_EQ(p.Status(), 2);
      EXPECT_THAT(p.Err(), HasSubstr("\"" + listen + "\""));
      EXPECT_THAT(p.Err(), HasSubstr("'core.auth'"));
      EXPECT_THAT(p.Err(), HasSubstr("'core.authEnabled: false'"));
      continue;
    }
    ASSERT_TRUE(p.WaitListening(port)) << p.Err();
    EXPECT_EQ(p.Signal(SIGINT), 0) << p.Err();
    // The service log goes to the standard output unless told otherwise.
    if (c.extra.empty()) {
      EXPECT_THAT(p.Out(), ::testing::Not(HasSubstr("without authentication")));
    } else {
      EXPECT_THAT(p.Out(), HasSubstr("without authentication"));
      EXPECT_THAT(p.Out(), HasSubstr("\"listenAddr\":\"" + listen + "\""));
    }
  }
}

// Calls of the public server with and without credentials, one line
// "<call>=<status>" each: the whitelisted ones without any, a data call
// anonymous, with the given password, with a wrong one, and with a token
// that the password bought.
constexpr const char* kAuthScript = R"PY(
import sys, base64
import grpc
from qxapiproto import api_pb2, api_pb2_grpc

ch = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(ch).result(timeout=30)
stub = api_pb2_grpc.PlatformStub(ch)
user, password = sys.argv[2], sys.argv[3]

def basic(p):
    return [("authorization", "Basic " + base64.b64encode((user + ":" + p).encode()).decode())]

def status(call):
    try:
        call()
        return "OK"
    except grpc.RpcError as e:
        return e.code().name

types = lambda md: stub.ListResourceTypes(api_pb2.MiscAPI.ListResourceTypes.Request(), metadata=md)
health = ch.unary_unary("/grpc.health.v1.Health/Check", request_serializer=lambda _: b"",
                        response_deserializer=lambda b: b)
out = {
    "ping": status(lambda: stub.Ping(api_pb2.MaintenanceAPI.Ping.Request())),
    "methods": status(lambda: stub.AuthMethods(api_pb2.AuthAPI.ListMethods.Request())),
    "health": status(lambda: health(None)),
    "anonymous": status(lambda: types(None)),
    "password": status(lambda: types(basic(password))),
    "wrong": status(lambda: types(basic(password + "x"))),
}
try:
    token = stub.GetJWTToken(api_pb2.AuthAPI.GetJWTToken.Request(), metadata=basic(password)).token
    out["token"] = status(lambda: types([("authorization", "Bearer " + token)]))
except grpc.RpcError as e:
    out["token"] = "no token: " + e.code().name
for k, v in out.items():
    print("%s=%s" % (k, v))
print("server_info=%r" % stub.Ping(api_pb2.MaintenanceAPI.Ping.Request()).server_info)
)PY";

std::string Htpasswd(const std::string& args) {
  auto [rc, out] = qxapiproto::testing::PythonPeer::Run("htpasswd " + args);
  return rc == 0 ? "" : out;
}

::testing::AssertionResult WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  return kxtesting::WaitUntil("the server to get there", ok, timeout);
}

// A listener on a free loopback port, its socket type with flags added, and
// that port; -1 for both when it cannot be opened.
std::pair<int, int> LoopbackListener(int flags = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return {-1, -1};
  }
  return {fd, ntohs(a.sin_port)};
}

TEST(ServerProcessTest, PublicServerAuthenticatesWithTheConfiguredSources) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  Dir dir;
  const std::string file = dir.Sub("users.htpasswd");
  ASSERT_EQ(Htpasswd("-cbB " + file + " alice first"), "");
  const std::string auth = "  auth:\n    - driver: htpasswd\n      path: " + file + "\n";
  // Info level: the reloads are info records.
  const std::string infoLog = "logging:\n  level: info\n";
  auto calls = [&](int port, const std::string& password, const std::string& user = "alice") {
    auto [rc, out] =
        peer.Python(kAuthScript, "127.0.0.1:" + std::to_string(port) + " " + user + " " + password);
    EXPECT_EQ(rc, 0) << out;
    return out;
  };
  const std::string whitelisted = "ping=OK\nmethods=OK\nhealth=OK\n";
  const std::string serverInfo = "server_info='{\"MinimalUIVersion\": \"1\"}\\n'\n";

  {
    SCOPED_TRACE("htpasswd");
    const int port = FreePort();
    Orvane p(dir, "htpasswd",
             dir.Write("a.yaml", CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db"),
                                          auth + infoLog)));
    ASSERT_TRUE(p.WaitListening(port)) << p.Err();
    EXPECT_EQ(calls(port, "first"),
              whitelisted +
                  "anonymous=UNAUTHENTICATED\npassword=OK\nwrong=UNAUTHENTICATED\ntoken=OK\n" +
                  serverInfo);

    // A rewritten file applies while the server runs, without a signal.
    ASSERT_EQ(Htpasswd("-bB " + file + " alice second"), "");
    EXPECT_TRUE(
        WaitFor([&] { return calls(port, "second").find("password=OK") != std::string::npos; },
                std::chrono::seconds(5)));
    EXPECT_THAT(calls(port, "first"), HasSubstr("password=UNAUTHENTICATED"));
    EXPECT_THAT(p.Out(), HasSubstr("reopening because of \\\"" + file + "\\\" file update"));

    p.Send(SIGUSR1);
    EXPECT_TRUE(WaitFor(
        [&] {
          return p.Out().find("db reopening because of \\\"User defined signal 1\\\" signal") !=
                 std::string::npos;
        },
        std::chrono::seconds(5)))
        << p.Out();
    EXPECT_EQ(p.Signal(SIGINT), 0) << p.Err();
  }
  {
    SCOPED_TRACE("token file");
    const std::string tokenFile = dir.Write("token", "default:0123456789abcdef");
    const int port = FreePort();
    Orvane p(
        dir, "token",
        dir.Write("t.yaml",
                  CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db3"),
                           "  auth:\n    - driver: token\n      tokenPath: " + tokenFile + "\n")));
    ASSERT_TRUE(p.WaitListening(port)) << p.Err();
    EXPECT_EQ(calls(port, "0123456789abcdef", "default"),
              whitelisted +
                  "anonymous=UNAUTHENTICATED\npassword=OK\nwrong=UNAUTHENTICATED\ntoken=OK\n" +
                  serverInfo);
    EXPECT_EQ(p.Signal(SIGINT), 0) << p.Err();
  }
  {
    SCOPED_TRACE("ldap, direct bind");
    auth::testing::Slapd slapd;
    ASSERT_EQ(slapd.Start(), "");
    const int port = FreePort();
    Orvane p(dir, "ldap",
             dir.Write("l.yaml", CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db4"),
                                          "  auth:\n    - driver: ldap\n      serverUrl: " +
                                              slapd.LDAPURL() + "\n      defaultDN: 'uid=%u," +
                                              std::string(auth::testing::Slapd::kPeople) + "'\n")));
    ASSERT_TRUE(p.WaitListening(port)) << p.Err();
    EXPECT_EQ(calls(port, "alice-pw"),
              whitelisted +
                  "anonymous=UNAUTHENTICATED\npassword=OK\nwrong=UNAUTHENTICATED\ntoken=OK\n" +
                  serverInfo);
    EXPECT_EQ(p.Signal(SIGINT), 0) << p.Err();
    // Passwords in the clear are worth one warning at start, no more.
    const std::string plain =
        "LDAP server \\\"" + slapd.LDAPURL() + "\\\" is reached in plain text";
    const std::string out = p.Out();
    size_t warnings = 0;
    for (size_t at = out.find(plain); at != std::string::npos; at = out.find(plain, at + 1))
      ++warnings;
    EXPECT_EQ(warnings, 1u) << out;
  }
  {
    SCOPED_TRACE("switched off");
    const int port = FreePort();
    Orvane p(dir, "off",
             dir.Write("b.yaml", CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db2"),
                                          auth + "  authEnabled: false\n")));
    ASSERT_TRUE(p.WaitListening(port)) << p.Err();
    EXPECT_EQ(calls(port, "wrong"),
              whitelisted + "anonymous=OK\npassword=OK\nwrong=OK\ntoken=no token: UNIMPLEMENTED\n" +
                  serverInfo);
    EXPECT_EQ(p.Signal(SIGINT), 0) << p.Err();
  }
}

// Logins against the sources the options make (an LDAP server, then the
// token file): "ldap" logins of alice open Tx streams, each on a channel of
// its own, and print "ldap=<seconds> <status>" as each ends. Once the file
// argv[4] exists (the test makes it when the LDAP peer holds them all), the
// probes run on other connections: Ping, a token login of a unary call and
// of a Tx stream, each timed; "<probe>_ms=<slowest of five>".
constexpr const char* kLoginsScript = R"PY(
import sys, base64, os, queue, threading, time
import grpc
from qxapiproto import api_pb2, api_pb2_grpc

addr, token, logins, ready = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
T = api_pb2.TxAPI

def basic(u, p):
    return [("authorization", "Basic " + base64.b64encode((u + ":" + p).encode()).decode())]

def stub():
    ch = grpc.insecure_channel(addr)
    grpc.channel_ready_future(ch).result(timeout=30)
    return api_pb2_grpc.PlatformStub(ch)

def tx_open(s, md, timeout=60):
    q = queue.Queue()
    answers = s.Tx(iter(q.get, None), metadata=md, timeout=timeout)
    q.put(T.ClientMessage(request_id=0, tx_open=T.Open.Request(name="login", writable=T.Open.Request.NOT_WRITABLE)))
    try:
        a = next(answers)
        return "OK" if not (a.HasField("error") and a.error.code) else "error " + a.error.message
    finally:
        q.put(None)

lock = threading.Lock()
def ldap_login(s):
    t0 = time.time()
    try:
        r = tx_open(s, basic("alice", "alice-pw"))
    except grpc.RpcError as e:
        r = "%s %s" % (e.code().name, e.details())
    with lock:
        print("ldap=%.2f %s" % (time.time() - t0, r), flush=True)

stubs = [stub() for _ in range(logins)]
probe = stub()
probe.Ping(api_pb2.MaintenanceAPI.Ping.Request())
threads = [threading.Thread(target=ldap_login, args=(s,)) for s in stubs]
for t in threads:
    t.start()
end = time.time() + 30
while logins and not os.path.exists(ready) and time.time() < end:
    time.sleep(0.01)

def slowest(call):
    worst = 0
    for _ in range(5):
        t0 = time.time()
        try:
            call()
        except grpc.RpcError as e:
            return "%s %s" % (e.code().name, e.details())
        worst = max(worst, time.time() - t0)
    return "%d" % (worst * 1000)

tok = basic("default", token)
with lock:
    print("ping_ms=" + slowest(lambda: probe.Ping(api_pb2.MaintenanceAPI.Ping.Request(), timeout=5)), flush=True)
    print("token_ms=" + slowest(lambda: probe.ListResourceTypes(api_pb2.MiscAPI.ListResourceTypes.Request(),
                                                               metadata=tok, timeout=5)), flush=True)
    print("tx_token_ms=" + slowest(lambda: tx_open(probe, tok, 5)), flush=True)
for t in threads:
    t.join()
)PY";

// A server made by the options, LDAP first and the token file after it, its
// LDAP server behind a proxy of the test's own that counts connections.
class LDAPFirstServer {
 public:
  static constexpr const char* kToken = "0123456789abcdef";
  LDAPFirstServer(const Dir& dir, const std::string& name, int ldap_port)
      : port_(FreePort()) {
    fs::create_directories(dir.Sub(name + ".root"));
    dir.Write(name + ".root/token.htpasswd", std::string("default:") + kToken);
    process_ = std::make_unique<Orvane>(
        dir, name, "",
        std::vector<std::string>{"--auth-ldap-server", "ldap://127.0.0.1:" + std::to_string(ldap_port),
                                 "--auth-ldap-dn", "uid=%u," + std::string(auth::testing::Slapd::kPeople)},
        Orvane::OptionPorts(port_));
  }
  bool Ready() { return process_->WaitListening(port_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  Orvane& Process() { return *process_; }

 private:
  int port_;
  std::unique_ptr<Orvane> process_;
};

// A password that the token file accepts is decided in the process: no
// connection, let alone a bind with the token as password, reaches the LDAP
// server, though the LDAP source comes first; a user of the directory still
// logs in through it.
TEST(ServerProcessTest, ATokenLoginNeverReachesTheLDAPServer) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  auth::testing::Slapd slapd;
  ASSERT_EQ(slapd.Start(), "");
  const int slapd_port = std::stoi(slapd.LDAPURL().substr(slapd.LDAPURL().rfind(':') + 1));
  kxnet::testing::FaultProxy ldap(slapd_port, kxnet::testing::FaultProxy::Protocol::kTCP);
  ASSERT_GT(ldap.Port(), 0);
  Dir dir;
  LDAPFirstServer server(dir, "ldapfirst", ldap.Port());
  ASSERT_TRUE(server.Ready()) << server.Process().Err();
  // Token logins alone: a unary call and a Tx stream, five times each.
  auto [rc, out] =
      peer.Python(kLoginsScript, server.Address() + " " + LDAPFirstServer::kToken + " 0 " + dir.Sub("unused"));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, ::testing::ContainsRegex("token_ms=[0-9]+\n"));
  EXPECT_THAT(out, ::testing::ContainsRegex("tx_token_ms=[0-9]+\n"));
  EXPECT_EQ(ldap.Connections(), 0) << "the token went to the LDAP server";

  std::tie(rc, out) = peer.Python(kAuthScript, server.Address() + " alice alice-pw");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("password=OK\n"));
  EXPECT_GT(ldap.Connections(), 0);
  EXPECT_EQ(server.Process().Signal(SIGINT), 0) << server.Process().Err();
}

// An LDAP server that takes connections and never answers holds only the
// logins that wait on it, each until the source's limit (5 s by default),
// which ends it with Unavailable naming the source: meanwhile Ping and token
// logins on other connections answer at once, and the stop is prompt.
TEST(ServerProcessTest, LoginsWaitingOnAHungLDAPServerHoldNothingElse) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  // Never dialled: a silent proxy answers nothing and passes nothing on.
  kxnet::testing::FaultProxy ldap(1, kxnet::testing::FaultProxy::Protocol::kTCP);
  ASSERT_GT(ldap.Port(), 0);
  ldap.Set(kxnet::testing::FaultProxy::Fault::kSilent);
  Dir dir;
  LDAPFirstServer server(dir, "hung", ldap.Port());
  ASSERT_TRUE(server.Ready()) << server.Process().Err();
  constexpr int kLogins = 8;
  const std::string ready = dir.Sub("logins-waiting");
  std::pair<int, std::string> result;
  std::thread client([&] {
    result = peer.Python(kLoginsScript, server.Address() + " " + LDAPFirstServer::kToken + " " +
                                            std::to_string(kLogins) + " " + ready);
  });
  EXPECT_TRUE(WaitFor([&] { return ldap.Connections() >= kLogins; }, std::chrono::seconds(20)))
      << ldap.Connections() << " logins reached the LDAP server";
  dir.Write("logins-waiting", "");
  client.join();
  const auto& [rc, out] = result;
  ASSERT_EQ(rc, 0) << out;
  auto value = [&](const std::string& key) {
    const size_t at = out.find(key + "=");
    return at == std::string::npos ? std::string("missing")
                                   : out.substr(at + key.size() + 1, out.find('\n', at) - at - key.size() - 1);
  };
  for (const char* probe : {"ping_ms", "token_ms", "tx_token_ms"}) {
    SCOPED_TRACE(probe);
    const std::string ms = value(probe);
    ASSERT_TRUE(!ms.empty() && std::all_of(ms.begin(), ms.end(), ::isdigit)) << out;
    EXPECT_LT(std::stoi(ms), 100) << out;
  }
  int ended = 0;
  for (size_t at = out.find("ldap="); at != std::string::npos; at = out.find("ldap=", at + 1)) {
    const std::string line = out.substr(at + 5, out.find('\n', at) - at - 5);
    EXPECT_THAT(line, HasSubstr("UNAVAILABLE authentication source \"LDAP\" did not answer within 5s"));
    EXPECT_LT(std::stod(line), 9) << line;
    ++ended;
  }
  EXPECT_EQ(ended, kLogins) << out;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Process().Signal(SIGINT), 0) << server.Process().Err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// Asks the reflection service for the list of services, with the request
// written by hand (field 7, list_services) so that no reflection package is
// needed on the client side.
constexpr const char* kReflectionScript = R"PY(
import sys
import grpc
ch = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(ch).result(timeout=30)
call = ch.stream_stream("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                        request_serializer=lambda b: b, response_deserializer=lambda b: b)
try:
    answers = list(call(iter([b"\x3a\x00"]), timeout=30))
    print("platform listed" if any(b"Velmorin.QX.API.Platform" in a for a in answers) else "platform missing")
except grpc.RpcError as e:
    print(e.code().name)
)PY";

TEST(ServerProcessTest, ReflectionIsServedOnlyWhenEnabled) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  Dir dir;
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    const int port = FreePort();
    const std::string name = enabled ? "on" : "off";
    Orvane p(
        dir, name,
        dir.Write(name + ".yaml",
                  "core:\n  grpc:\n    listen: \"127.0.0.1:" + std::to_string(port) +
                      "\"\n    enableReflection: " + (enabled ? "true" : "false") +
                      "\n  db:\n    path: " + dir.Sub("db-" + name) + "\n  authEnabled: false\n"));
    ASSERT_TRUE(p.WaitListening(port)) << p.Err();
    auto [rc, out] = peer.Python(kReflectionScript, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, enabled ? "platform listed\n" : "UNIMPLEMENTED\n");
    EXPECT_EQ(p.Signal(SIGINT), 0) << p.Err();
  }
}

TEST(ServerProcessTest, VersionTextsComeAfterTheConfiguration) {
  Dir dir;
  const std::string good =
      dir.Write("good.yaml", CoreYAML("127.0.0.1:" + std::to_string(FreePort()), dir.Sub("db")));
  const std::string bad = dir.Write("bad.yaml", "core: [1]\n");
  // The version is the build's: what git describes, or the project's.
  ASSERT_STRNE(ORVANE_VERSION, "");
  Orvane version(dir, "version", good, {"--version"});
  EXPECT_EQ(version.Status(), 0) << version.Err();
  EXPECT_EQ(version.Out(), std::string(ORVANE_VERSION) + "\n");
  Orvane full(dir, "full", good, {"--full-version"});
  EXPECT_EQ(full.Status(), 0) << full.Err();
  EXPECT_EQ(full.Out(), std::string(" Version: ") + ORVANE_VERSION + "\n");
  Orvane badVersion(dir, "badversion", bad, {"--version"});
  EXPECT_EQ(badVersion.Status(), 2);
  EXPECT_EQ(badVersion.Out(), "");
  EXPECT_FALSE(fs::exists(dir.Sub("db"))) << "the version options open no database";
}

// A configuration file is the configuration in force: the report names its
// listen address (not the options' port beside it) and no main root, the
// server creates none, and the verification option still ends the process
// once every service has started.
TEST(ServerProcessTest, TheReportNamesWhatTheFileConfigures) {
  Dir dir;
  const int port = FreePort();
  const std::string file =
      dir.Write("file.yaml", CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db")));
  Orvane server(dir, "file", file, {"--only-verify-config"});
  EXPECT_EQ(server.Status(), 0) << server.Err();
  const std::string out = server.Out();
  EXPECT_THAT(out, HasSubstr("\tAddress: http://127.0.0.1:" + std::to_string(port) + "\n")) << out;
  EXPECT_THAT(out, HasSubstr("\n\thttp://127.0.0.1:" + std::to_string(port) + "\n")) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Root path:"))) << out;
  EXPECT_THAT(server.Err(), HasSubstr("Exiting because of 'exit-after-start' service action"));
  EXPECT_FALSE(fs::exists(dir.Sub("file.root")));
  EXPECT_FALSE(fs::exists(dir.Sub(".orvane")));
  EXPECT_TRUE(fs::exists(dir.Sub("db")));

  // The file's own action is not overruled by another option's.
  const std::string cancel =
      dir.Write("cancel.yaml", CoreYAML("127.0.0.1:" + std::to_string(FreePort()), dir.Sub("db2"),
                                        "serviceAction: cancel-running-blocks\n"));
  Orvane both(dir, "both", cancel, {"--only-verify-config"});
  EXPECT_EQ(both.Status(), 2);
  EXPECT_EQ(both.Err(),
            "Invalid command line options\n    '--only-verify-config' asks for the service action "
            "\"exit-after-start\", but the configuration file sets serviceAction "
            "\"cancel-running-blocks\"\n");
}

// At debug level the start-up shows the configuration in force between its
// validation and the set-up of the service log, with its secrets masked.
TEST(ServerProcessTest, TheActiveConfigurationIsShownWithItsSecretsMasked) {
  Dir dir;
  const std::string key = "jwt-signing-key-0123456789abcdef0123456789";
  const std::string tokenFile = dir.Write("token", "default:0123456789abcdef");
  const std::string file = dir.Write(
      "file.yaml", CoreYAML("127.0.0.1:" + std::to_string(FreePort()), dir.Sub("db"),
                            "  auth:\n    - {driver: jwt, name: jwt, key: " + key +
                                "}\n    - {driver: token, tokenPath: " + tokenFile + "}\n"));
  Orvane server(dir, "file", file, {"--only-verify-config", "--log-level", "debug"});
  ASSERT_EQ(server.Status(), 0) << server.Err();
  const std::string err = server.Err();
  const size_t validated = err.find("Configuration validation done");
  const size_t shown = err.find("Active configuration with defaults loaded");
  const size_t logging = err.find("Configuring services logging engine");
  ASSERT_NE(validated, std::string::npos) << err;
  ASSERT_NE(shown, std::string::npos) << err;
  ASSERT_NE(logging, std::string::npos) << err;
  EXPECT_LT(validated, shown);
  EXPECT_LT(shown, logging);
  // The record: its message line and the lines of its field.
  const size_t begin = err.rfind('\n', shown) + 1;
  const std::string record = err.substr(begin, err.rfind('\n', logging) - begin);
  EXPECT_THAT(record.substr(0, record.find('\n')), HasSubstr("DEBUG")) << record;
  EXPECT_THAT(record, HasSubstr("config")) << record;
  EXPECT_THAT(record, HasSubstr(R"("key":"***")")) << record;
  EXPECT_THAT(record, HasSubstr(R"("path":")" + dir.Sub("db") + "\"")) << record;
  EXPECT_EQ(err.find(key), std::string::npos) << err;
}

// The monitoring page of a running server passes the exposition checker, the
// debug server answers with the database, and the dumper, which reads the
// page through its own dialer whatever proxy the environment names, writes
// its first readings.
TEST(ServerProcessTest, MonitoringDebugAndDumperServeARunningServer) {
  Dir dir;
  const int port = FreePort(), monitoring = FreePort(), debug = FreePort();
  const std::string config = dir.Write(
      "full.yaml",
      CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db"),
               "monitoring:\n  enabled: true\n  listen: 127.0.0.1:" + std::to_string(monitoring) +
                   "\n  dumpTo: " + dir.Sub("dumps") +
                   "\n  dumpInterval: 1s\n  dumpRetention: 10s\n" +
                   "debug:\n  enabled: true\n  listen: 127.0.0.1:" + std::to_string(debug) + "\n"));
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  Orvane server(dir, "full", config);
  unsetenv("http_proxy");
  ASSERT_TRUE(server.WaitListening(port)) << server.Err();

  httplib::Client metrics("127.0.0.1", monitoring);
  auto page = metrics.Get("/metrics");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  const std::string pageFile = dir.Write("metrics.txt", page->body);
  const std::string checkOut = dir.Sub("promtool.out");
  const int rc = std::system(
      ("/usr/bin/promtool check metrics < " + pageFile + " > " + checkOut + " 2>&1").c_str());
  // Status 3 is a naming lint, which names the metric and the advice; the
  // names are fixed by the system's dashboards. A page that does not parse
  // ends with status 1 and "error while linting".
  const std::string check = ReadFile(checkOut);
  EXPECT_TRUE(WIFEXITED(rc) && (WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3)) << check;
  EXPECT_THAT(check, ::testing::Not(HasSubstr("error while linting"))) << check;

  httplib::Client debugClient("127.0.0.1", debug);
  auto raw = debugClient.Get("/db/state_raw");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 202);
  EXPECT_EQ(raw->get_header_value("Content-Type"), "text/tab-separated-values");
  ASSERT_FALSE(raw->body.empty());
  EXPECT_EQ(raw->body.back(), '\n');
  std::istringstream lines(raw->body);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 1) << line;
  }
  auto stats = debugClient.Get("/db/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);

  // The first reading comes one interval after the start.
  EXPECT_TRUE(kxtesting::WaitUntil(
      "a gzipped dump",
      [&] {
        if (!fs::exists(dir.Sub("dumps"))) return false;
        for (const auto& e : fs::recursive_directory_iterator(dir.Sub("dumps"))) {
          if (e.path().extension() == ".gz") return true;
        }
        return false;
      },
      std::chrono::seconds(10)))
      << server.Err();
  EXPECT_EQ(server.Signal(SIGINT), 0) << server.Err();
}

// Dumps asked for with the monitoring server switched off: the dumper's
// first reading finds nothing to read, and the server does not start.
TEST(ServerProcessTest, DumpsWithoutAMonitoringServerStopTheStart) {
  Dir dir;
  const int port = FreePort();
  const std::string config = dir.Write(
      "nomon.yaml",
      CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db"),
               "monitoring:\n  enabled: false\n  listen: 127.0.0.1:" + std::to_string(FreePort()) +
                   "\n  dumpTo: " + dir.Sub("dumps") + "\n"));
  Orvane server(dir, "nomon", config);
  EXPECT_EQ(server.Status(), 1) << server.Err();
  // The service log goes to the standard output by default.
  EXPECT_THAT(server.Out(), HasSubstr("failed to open metrics with current settings"))
      << server.Out();
}

// The data, runner and package sections of a small deployment: two file
// storages under root, with the default transfers between them (whose
// progress service is the controllers' gRPC face). With url the primary
// storage serves its files through the controller HTTP proxy.
std::string ControllersYAML(const std::string& root, const std::string& common = "",
                            const std::string& url = "") {
  return "controllers:\n" + common +
         "  data:\n"
         "    main:\n"
         "      storages:\n"
         "        primary: {mode: Primary, uploadMode: OnDelete, downloadable: true}\n"
         "        work: {mode: Active, uploadMode: OnDelete, downloadable: false}\n"
         "      uploadManager: primary\n"
         "      workdirManager: work\n"
         "      defaultDownloadable: primary\n"
         "    storages:\n"
         "      - {type: FS, id: primary, rootPath: " +
         root + "/primary" + (url.empty() ? std::string() : ", externalURL: " + url) +
         "}\n"
         "      - {type: FS, id: work, rootPath: " +
         root +
         "/work}\n"
         "    loadDefaultTransfers: true\n"
         "  runner: {storageRoot: " +
         root + "/work, packagesRoot: " + root +
         "/packages}\n"
         "  packageLoader: {packagesRoot: " +
         root + "/packages}\n";
}

// One progress request of a transfer controller per line "<case>=<status>":
// its type routed, a type no controller serves, and the routed one with
// the default user's token.
constexpr const char* kForwardScript = R"PY(
import sys, base64
import grpc

ch = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(ch).result(timeout=30)
status_of = ch.unary_unary("/Velmorin.Controller.Shared.Progress/GetStatus",
                           request_serializer=lambda _: b"", response_deserializer=lambda b: b)
token = [("authorization", "Basic " + base64.b64encode(b"default:" + sys.argv[2].encode()).decode())]

def status(md):
    try:
        status_of(None, metadata=md, timeout=20)
        return "OK"
    except grpc.RpcError as e:
        return e.code().name

print("routed=" + status([("resourcetype", "BlobCopy/primaryTowork:1")]))
print("unrouted=" + status([("resourcetype", "BlobCopy/nowhere:1")]))
print("routed_with_token=" + status([("resourcetype", "BlobCopy/primaryTowork:1")] + token))
)PY";

bool TCPListens(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

std::map<std::string, std::string> Lines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The three deployments a configuration file can ask for, each a real
// process: what it reports starting, which of its ports serve, and where a
// call for a controller's service goes. The controllers of a process with a
// core reach it without credentials (their start would fail otherwise),
// while the same call from outside passes the public server's checks; a
// process of controllers alone serves them on its own port, routed by its
// own table, dials the first process's core and announces its services
// there.
TEST(ServerProcessTest, DeploymentsStartTheirServicesAndRouteControllerCalls) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  Dir dir;
  const std::string token = "0123456789abcdef";
  const std::string tokenFile = dir.Write("token", "default:" + token);
  const int corePort = FreePort(), coreHTTP = FreePort(), withCtlPort = FreePort(),
            withCtlHTTP = FreePort(), ctlPort = FreePort();
  auto core = [&](int port, int http, const std::string& db, const std::string& extra) {
    return CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub(db),
                    "  http:\n    listen: 127.0.0.1:" + std::to_string(http) + "\n" + extra);
  };
  const std::string authed = "  auth:\n    - driver: token\n      tokenPath: " + tokenFile + "\n";
  struct Case {
    std::string name, yaml, labels;
    int grpc_port;               // serves the controller call
    std::vector<int> listening;  // beside grpcPort
    std::vector<int> not_listening;
    std::map<std::string, std::string> calls;
  };
  const std::vector<Case> cases = {
      {"core_alone",
       core(corePort, coreHTTP, "db1", ""),
       "Services: [Core]",
       corePort,
       {},
       {coreHTTP},
       {{"routed", "UNIMPLEMENTED"}, {"unrouted", "UNIMPLEMENTED"}}},
      {"core_and_controllers",
       core(withCtlPort, withCtlHTTP, "db2", authed) +
           ControllersYAML(dir.Sub("r2"), "", "http://127.0.0.1:" + std::to_string(withCtlHTTP)),
       "Services: [Core, Data, Runner, Packages]",
       withCtlPort,
       {withCtlHTTP},
       {},
       {{"routed", "UNAUTHENTICATED"},
        {"unrouted", "UNAUTHENTICATED"},
        {"routed_with_token", "INVALID_ARGUMENT"}}},
      // Dials the core of the first case, still running.
      {"controllers_alone",
       ControllersYAML(
           dir.Sub("r3"),
           "  common:\n    grpc:\n      orvaneAddr: 127.0.0.1:" + std::to_string(corePort) +
               "\n      listen: 127.0.0.1:" + std::to_string(ctlPort) +
               "\n      publicAddr: 127.0.0.1:" + std::to_string(ctlPort) + "\n"),
       "Services: [Data, Runner, Packages, feature-registrator]",
       ctlPort,
       {},
       {},
       {{"routed", "INVALID_ARGUMENT"}, {"unrouted", "UNIMPLEMENTED"}}},
  };
  std::vector<std::unique_ptr<Orvane>> running;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    running.push_back(std::make_unique<Orvane>(dir, c.name, dir.Write(c.name + ".yaml", c.yaml),
                                               std::vector<std::string>{"--log-level", "debug"}));
    Orvane& p = *running.back();
    ASSERT_TRUE(p.WaitListening(c.grpc_port)) << p.Err() << p.Out();
    EXPECT_THAT(p.Err(), HasSubstr(c.labels));
    // The members after the public server may still be starting.
    for (int port : c.listening) {
      EXPECT_TRUE(WaitFor([&] { return TCPListens(port); }, std::chrono::seconds(60))) << port;
    }
    for (int port : c.not_listening) EXPECT_FALSE(TCPListens(port)) << port;
    auto [rc, out] =
        peer.Python(kForwardScript, "127.0.0.1:" + std::to_string(c.grpc_port) + " " + token);
    ASSERT_EQ(rc, 0) << out;
    const auto got = Lines(out);
    for (const auto& [call, want] : c.calls)
      EXPECT_EQ(got.at(call), want) << call << "\n" << out << p.Out();
  }
  // The controllers alone announced their services to the first core,
  // which now forwards the call to them.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto [rc, out] =
            peer.Python(kForwardScript, "127.0.0.1:" + std::to_string(corePort) + " " + token);
        return rc == 0 && Lines(out)["routed"] == "INVALID_ARGUMENT";
      },
      std::chrono::seconds(60)));
  // Its core gone, the process of controllers alone stops by itself, with
  // an error.
  EXPECT_EQ(running[0]->Signal(SIGINT), 0) << running[0]->Err();
  Orvane& alone = *running[2];
  EXPECT_EQ(alone.Status(std::chrono::seconds(90)), 1) << alone.Err() << alone.Out();
  EXPECT_THAT(alone.Out(), HasSubstr("Orvane services stopped with error"));
  EXPECT_EQ(running[1]->Signal(SIGINT), 0) << running[1]->Err();
}

// A member whose port is taken ends the start: every member is closed and
// the process reports the failure with status 1.
TEST(ServerProcessTest, AMemberThatCannotStartEndsTheProcess) {
  Dir dir;
  struct Case {
    std::string name, section;
  };
  // Holds the port as a listener that never accepts.
  const auto [taken, takenPort] = LoopbackListener();
  ASSERT_GE(taken, 0);
  const std::string busy = "127.0.0.1:" + std::to_string(takenPort);
  const std::vector<Case> cases = {
      {"monitoring", "monitoring:\n  enabled: true\n  listen: " + busy + "\n"},
      {"controller_http_proxy", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A free port may be taken by a test running beside this one before the
    // process binds it; the start-up check then refuses it (status 2), and
    // the case is tried again on other ports.
    for (int attempt = 0;; ++attempt) {
      const int port = FreePort();
      const std::string http = c.section.empty() ? busy : "127.0.0.1:" + std::to_string(FreePort());
      const std::string name = c.name + std::to_string(attempt);
      const std::string yaml = CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub(name + ".db"),
                                        "  http:\n    listen: " + http + "\n") +
                               c.section +
                               ControllersYAML(dir.Sub(name + ".root"), "", "http://" + http);
      Orvane p(dir, name, dir.Write(name + ".yaml", yaml));
      const int status = p.Status();
      const bool portLost = (p.Err() + p.Out()).find("address already in use") != std::string::npos;
      if (status == 2 && attempt < 3 && portLost) continue;
      EXPECT_EQ(status, 1) << p.Err() << p.Out();
      EXPECT_THAT(p.Out(), HasSubstr("Orvane services failed to start"));
      EXPECT_THAT(p.Out(), HasSubstr("listen tcp " + busy + ": bind: address already in use"));
      break;
    }
  }
  close(taken);
}

// Controllers that the process cannot run as configured: a runner whose
// section it refuses ends the start with its fatal record, and controllers
// alone that have pages but no core to serve them may not announce their
// services. Without a public address they run, unannounced.
TEST(ServerProcessTest, ControllersThatCannotRunAsConfiguredEndTheStart) {
  Dir dir;
  const std::string alone =
      "  common:\n    grpc:\n      orvaneAddr: 127.0.0.1:" + std::to_string(FreePort()) +
      "\n      listen: 127.0.0.1:" + std::to_string(FreePort()) + "\n";
  const std::string published =
      alone + "      publicAddr: 127.0.0.1:" + std::to_string(FreePort()) + "\n";
  struct Case {
    std::string name, yaml;
    int status;  // Orvane::kRunning: it keeps running
    std::string text;
  };
  const std::vector<Case> cases = {
      {"runner_without_storage",
       CoreYAML("127.0.0.1:" + std::to_string(FreePort()), dir.Sub("db")) +
           "controllers:\n  runner: {packagesRoot: " + dir.Sub("p") + "}\n",
       1, "failed to create runner controller instance"},
      {"pages_without_core", ControllersYAML(dir.Sub("r1"), published, "http://127.0.0.1:1"), 1,
       "One of controllers is not prepared for launch without core."},
      {"no_public_address", ControllersYAML(dir.Sub("r2"), alone), Orvane::kRunning,
       "Resource API features would NOT be registered in Orvane Core."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Orvane p(dir, c.name, dir.Write(c.name + ".yaml", c.yaml), {"--log-level", "debug"});
    if (c.status != Orvane::kRunning) {
      EXPECT_EQ(p.Status(), c.status) << p.Err() << p.Out();
    } else {
      EXPECT_TRUE(WaitFor([&] { return p.Err().find("Services list") != std::string::npos; },
                          std::chrono::seconds(30)));
      EXPECT_EQ(p.Status(std::chrono::seconds(0)), Orvane::kRunning);
      EXPECT_THAT(p.Err(), HasSubstr("Services: [Data, Runner, Packages]\n"));
    }
    EXPECT_THAT(p.Out() + p.Err(), HasSubstr(c.text));
  }
}

// Opens a transaction, asks for more of a large resource than the
// transport holds and stops reading, the file argv[2] written once the
// server is writing its answers; the answers are read again only once the
// file argv[3] exists. Its stream cannot end while an answer is stuck in
// the transport: only the server's forced stop ends it. The channel grants
// no more than its first window to an answer it does not read (no
// bandwidth probes that widen it), far less than one answer, so the write
// of the first unread answer can never complete.
constexpr const char* kHoldScript = R"PY(
import os, sys, queue, time
import grpc
from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2

T, R = api_pb2.TxAPI, api_pb2.ResourceAPI
LOCAL = 1 << 62
stub = api_pb2_grpc.PlatformStub(grpc.insecure_channel(sys.argv[1], options=[("grpc.http2.bdp_probe", 0)]))
q = queue.Queue()
answers = stub.Tx(iter(q.get, None), wait_for_ready=True, timeout=150)
def ask(n, **kw):
    q.put(T.ClientMessage(request_id=n, **kw))
ask(0, tx_open=T.Open.Request(name="hold", writable=T.Open.Request.WRITABLE))
next(answers)
ask(1, resource_create_struct=R.CreateStruct.Request(id=LOCAL | 1, data=b"x" * (2 << 20),
                                                     type=base_types_pb2.ResourceType(name="hold/big", version="1")))
assert not next(answers).HasField("error")
for n in range(2, 42):
    ask(n, resource_get=R.Get.Request(resource_id=LOCAL | 1))
assert not next(answers).HasField("error")
open(sys.argv[2], "w").close()
while not os.path.exists(sys.argv[3]):
    time.sleep(0.1)
try:
    list(answers)
except grpc.RpcError:
    pass
q.put(None)
)PY";

// A member still stopping 20 s after SIGINT does not hold the process: the
// public server waits for a stream whose client does not read for its grace
// period of two minutes, yet the process ends with status 0 after the 20 s.
//
// The stop ends a stream at once unless one of its writes is in flight:
// that write has to complete before the call's end can follow it. So the
// signal is sent only once the stream's write is stuck for good. The worker
// takes request 9's answer only when request 8's has found a place in the
// queue of five behind the answer being written, that is once the write of
// answer 3, the first the holder does not read, has begun.
TEST(ServerProcessTest, AMemberStillStoppingDoesNotHoldTheExit) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  Dir dir;
  const int port = FreePort();
  // Debug level: the stream's answers are debug records of the API server.
  const std::string extra = "  stopTimeout: 120s\n  logging:\n    defaultLevel: debug\n";
  Orvane p(
      dir, "hold",
      dir.Write("hold.yaml", CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db"), extra) +
                                 "logging:\n  level: debug\n"));
  ASSERT_TRUE(p.WaitListening(port)) << p.Err();
  const std::string marker = dir.Sub("opened"), release = dir.Sub("release");
  std::jthread holder([&] {
    (void)peer.Python(kHoldScript,
                      "127.0.0.1:" + std::to_string(port) + " " + marker + " " + release);
  });
  // A failed assertion lets the holder go, so that it ends before it is joined.
  struct Release {
    const Dir& dir;
    ~Release() { dir.Write("release", ""); }
  } let_go{dir};
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); }, std::chrono::seconds(30)));
  ASSERT_TRUE(WaitFor([&] { return p.Out().find("\"reqID\":9,\"resp\"") != std::string::npos; },
                      std::chrono::seconds(30)))
      << p.Out();
  const auto sent = std::chrono::steady_clock::now();
  p.Send(SIGINT);
  EXPECT_EQ(p.Status(std::chrono::seconds(90)), 0) << p.Err();
  const auto took = std::chrono::steady_clock::now() - sent;
  dir.Write("release", "");
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(90));
  // The public server was still stopping when the wait ended.
  EXPECT_THAT(
      p.Out(),
      HasSubstr("\"msg\":\"GRPC server wait error\",\"error\":\"wait failed: context canceled\""));
  holder.join();
}

// Every unary call with each identifier it reads at 0, unset, local, or
// naming a resource of another type: each is answered at once (none is
// left to the client's deadline), the filter calls refuse what their stream
// kinds refuse with the same texts, and a stop after them is prompt.
constexpr const char* kUnaryIDsScript = R"PY(
import sys
import grpc
from qxapiproto import api_pb2 as A, api_pb2_grpc, base_types_pb2 as B, resource_types_pb2 as RT

T, S, N, C, L = A.TxAPI, A.SubscriptionAPI, A.NotificationAPI, A.ControllerAPI, A.LocksAPI.Lease
LOCAL, ROOT = 1 << 62, 1 << 63
channel = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(channel).result(timeout=30)
stub = api_pb2_grpc.PlatformStub(channel)

f = RT.NotificationFilter(resource_type=B.ResourceType(name="unary/x", version="1"))
f.event_filter.all = True
msgs = [T.ClientMessage(request_id=0, tx_open=T.Open.Request(name="unary-ids", writable=T.Open.Request.WRITABLE))]
for r in (dict(subscription_create=S.CreateSubscription.Request(id=LOCAL | 1)),
          dict(subscription_create_filter=S.CreateFilter.Request(id=LOCAL | 2, filter=f)),
          dict(subscription_attach_filter=S.AttachFilter.Request(subscription_id=LOCAL | 1, filter_name="keep",
                                                                 filter_id=LOCAL | 2)),
          dict(resource_create_root=A.ResourceAPI.CreateRoot.Request(
              id=ROOT | LOCAL | 3, type=B.ResourceType(name="unary/root", version="1"))),
          dict(tx_commit=T.Commit.Request())):
    msgs.append(T.ClientMessage(request_id=len(msgs), **r))
out = list(stub.Tx(iter(msgs), timeout=30))
assert all(not a.HasField("error") for a in out) and out[-1].tx_commit.success, out
SUB, FILTER, PLAIN = (out[1].subscription_create.subscription_id, out[2].subscription_create_filter.filter_id,
                      out[4].resource_create_root.resource_id)
MISSING = PLAIN + 1000

INVALID = grpc.StatusCode.INVALID_ARGUMENT
cases = []  # (call, case, request, expected (code, text) or None for any answer)
def add(call, want, req, **fields):
    cases.append((call, " ".join("%s=%s" % kv for kv in sorted(fields.items())) or "unset", req(**fields), want))

NO_SUB, NO_NAME = (INVALID, "specify subscription id"), (INVALID, "specify filter name")
def local(what, v):
    return (INVALID, "%s ID \"NL:0x%X\" is local: a unary call names persistent resources only" % (what, v & ~LOCAL))
add("SubscriptionAttachFilter", NO_SUB, S.AttachFilter.Request)
add("SubscriptionAttachFilter", NO_SUB, S.AttachFilter.Request, subscription_id=0, filter_name="n", filter_id=FILTER)
add("SubscriptionAttachFilter", NO_NAME, S.AttachFilter.Request, subscription_id=SUB, filter_id=FILTER)
add("SubscriptionAttachFilter", (INVALID, "specify filter to attach"), S.AttachFilter.Request, subscription_id=SUB,
    filter_name="n", filter_id=0)
add("SubscriptionAttachFilter", local("subscription", LOCAL | 1), S.AttachFilter.Request, subscription_id=LOCAL | 1,
    filter_name="n", filter_id=FILTER)
add("SubscriptionAttachFilter", local("filter", LOCAL | 2), S.AttachFilter.Request, subscription_id=SUB,
    filter_name="n", filter_id=LOCAL | 2)
add("SubscriptionDetachFilter", NO_SUB, S.DetachFilter.Request)
add("SubscriptionDetachFilter", NO_SUB, S.DetachFilter.Request, subscription_id=0, filter_name="n")
add("SubscriptionDetachFilter", NO_NAME, S.DetachFilter.Request, subscription_id=SUB)
add("SubscriptionDetachFilter", local("subscription", LOCAL | 1), S.DetachFilter.Request, subscription_id=LOCAL | 1,
    filter_name="n")
for v in (FILTER, PLAIN, MISSING):
    add("SubscriptionAttachFilter", None, S.AttachFilter.Request, subscription_id=v, filter_name="n", filter_id=FILTER)
    add("SubscriptionDetachFilter", None, S.DetachFilter.Request, subscription_id=v, filter_name="n")
for v in (SUB, PLAIN, MISSING):
    add("SubscriptionAttachFilter", None, S.AttachFilter.Request, subscription_id=SUB, filter_name="n", filter_id=v)
add("NotificationsGet", None, N.Get.Request)
for v in (0, FILTER, PLAIN, MISSING, LOCAL | 1):
    add("NotificationsGet", None, N.Get.Request, subscription=v)
for v in (0, FILTER, MISSING, SUB):
    add("LeaseResource", None, L.Create.Request, resource_id=v)
    add("UpdateLease", None, L.Update.Request, resource_id=v, lease_id=b"\0" * 16)
    add("ReleaseLease", None, L.Release.Request, resource_id=v, lease_id=b"\0" * 16)
    add("TxSync", None, T.Sync.Request, tx_id=v)
    add("ControllerCreate", None, C.Create.Request, id=v, controller_type="unary-%d" % v)
for call, req in (("LeaseResource", L.Create.Request), ("UpdateLease", L.Update.Request),
                  ("ReleaseLease", L.Release.Request), ("TxSync", T.Sync.Request),
                  ("ControllerRegister", C.Register.Request), ("ControllerUpdate", C.Update.Request),
                  ("ControllerCreate", C.Create.Request), ("ControllerExists", C.Exists.Request),
                  ("ControllerGet", C.Get.Request), ("ControllerDeregister", C.Deregister.Request),
                  ("GetControllerNotifications", C.GetNotifications.Request),
                  ("ControllerSetFeatures", C.SetFeatures.Request), ("ControllerClearFeatures", C.ClearFeatures.Request),
                  ("WriteControllerAliasesAndUrls", C.WriteAliasesAndUrls.Request),
                  ("GetControllerUrl", C.GetUrl.Request), ("RemoveControllerAliasesAndUrls", C.RemoveAliasesAndUrls.Request),
                  ("ControllerAttachSubscription", C.AttachSubscription.Request),
                  ("ListResourceTypes", A.MiscAPI.ListResourceTypes.Request),
                  ("AuthMethods", A.AuthAPI.ListMethods.Request), ("GetJWTToken", A.AuthAPI.GetJWTToken.Request),
                  ("Ping", A.MaintenanceAPI.Ping.Request)):
    add(call, None, req)

failed = 0
for _ in range(int(sys.argv[2])):
    for call, case, req, want in cases:
        try:
            getattr(stub, call)(req, timeout=10)
            got = (grpc.StatusCode.OK, "")
        except grpc.RpcError as e:
            got = (e.code(), e.details())
        bad = got[0] == grpc.StatusCode.DEADLINE_EXCEEDED if want is None else got != want
        if bad:
            failed += 1
            print("FAIL", call, case, "got", got, "want", want or "an answer")
print("cases", len(cases), "failed", failed)
)PY";

TEST(ServerProcessTest, UnaryCallsAnswerAtOnceWhateverIdentifiersTheyName) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  Dir dir;
  const int port = FreePort();
  Orvane p(dir, "unary",
           dir.Write("core.yaml", CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db"))));
  ASSERT_TRUE(p.WaitListening(port)) << p.Err();
  auto [rc, out] = peer.Python(kUnaryIDsScript, "127.0.0.1:" + std::to_string(port) + " 5");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr(" failed 0\n")) << out;
  // Nothing the calls began holds the stop: it took the whole 20 s grace
  // when they did, so a deadline well under that, and generous for a loaded
  // machine under the sanitizers, tells the two apart.
  p.Send(SIGINT);
  EXPECT_TRUE(p.Exited(std::chrono::seconds(10)));
  EXPECT_EQ(p.Status(), 0) << p.Err();
  EXPECT_THAT(p.Out(), ::testing::Not(HasSubstr("transaction commit panic")));
}

// Transaction streams left open, each a writable transaction that never
// commits, the file argv[3] written once all are open; then each stream's
// end, as its client hears of it.
constexpr const char* kIdleStreamsScript = R"PY(
import sys, queue
import grpc
from qxapiproto import api_pb2, api_pb2_grpc

T = api_pb2.TxAPI
stub = api_pb2_grpc.PlatformStub(grpc.insecure_channel(sys.argv[1]))
streams = []
for i in range(int(sys.argv[2])):
    q = queue.Queue()
    answers = stub.Tx(iter(q.get, None), wait_for_ready=True, timeout=120)
    q.put(T.ClientMessage(request_id=0, tx_open=T.Open.Request(name="idle", writable=T.Open.Request.WRITABLE)))
    assert not next(answers).HasField("error")
    streams.append((q, answers))
open(sys.argv[3], "w").close()
ends = set()
for q, answers in streams:
    try:
        list(answers)
        ends.add("OK")
    except grpc.RpcError as e:
        ends.add(e.code().name)
    q.put(None)
print("ended", " ".join(sorted(ends)))
)PY";

// Writers that commit one root each transaction until the server goes,
// every acknowledged root written to the file argv[2] at once, the file
// argv[3] written once 40 are acknowledged.
constexpr const char* kCommittingScript = R"PY(
import os, sys, threading
import grpc
from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2

T, R = api_pb2.TxAPI, api_pb2.ResourceAPI
LOCAL, ROOT = 1 << 62, 1 << 63
stub = api_pb2_grpc.PlatformStub(grpc.insecure_channel(sys.argv[1]))
acked = open(sys.argv[2], "w")
lock = threading.Lock()
count, ends = [0], set()

def writer():
    while True:
        msgs = [T.ClientMessage(request_id=0, tx_open=T.Open.Request(name="w", writable=T.Open.Request.WRITABLE)),
                T.ClientMessage(request_id=1, resource_create_root=R.CreateRoot.Request(
                    id=ROOT | LOCAL | 1, type=base_types_pb2.ResourceType(name="srv/root", version="1"))),
                T.ClientMessage(request_id=2, tx_commit=T.Commit.Request())]
        try:
            out = list(stub.Tx(iter(msgs), timeout=30))
        except grpc.RpcError as e:
            with lock:
                ends.add(e.code().name)
            return
        assert len(out) == 3 and not any(a.HasField("error") for a in out), out
        if not out[2].tx_commit.success:
            continue  # lost to another commit: written again
        with lock:
            acked.write("%d\n" % out[1].resource_create_root.resource_id)
            acked.flush()
            count[0] += 1
            if count[0] == 40:
                open(sys.argv[3], "w").close()

threads = [threading.Thread(target=writer, daemon=True) for _ in range(8)]
for t in threads:
    t.start()
# Each call has its deadline, but a client library stuck past it must not
# hold the test: what ended by then is the answer, and the exit skips the
# library's own shutdown.
for t in threads:
    t.join(90)
with lock:
    print("ended", " ".join(sorted(ends)), "acknowledged", count[0], flush=True)
os._exit(0)
)PY";

// SIGINT ends open streams at once, their clients told Unavailable, and
// stops the core after them: the database is closed (RocksDB writes its
// shutdown record) within the stop's 20 s, and every commit acknowledged
// before the stop is there after a restart.
TEST(ServerProcessTest, ASigintStopEndsOpenStreamsAndClosesTheDatabase) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  struct Case {
    std::string name;
    int idle;  // idle streams; 0: 8 committing writers
  };
  for (const Case& c :
       {Case{"1 idle", 1}, Case{"10 idle", 10}, Case{"100 idle", 100}, Case{"8 committing", 0}}) {
    SCOPED_TRACE(c.name);
    Dir dir;
    const int port = FreePort();
    const std::string config =
        dir.Write("core.yaml", CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db")));
    const std::string marker = dir.Sub("ready"), acked = dir.Sub("acked");
    std::string clientOut;
    {
      Orvane p(dir, "first", config);
      ASSERT_TRUE(p.WaitListening(port)) << p.Err();
      std::thread client([&] {
        const std::string addr = "127.0.0.1:" + std::to_string(port);
        clientOut = c.idle
                        ? peer.Python(kIdleStreamsScript,
                                      addr + " " + std::to_string(c.idle) + " " + marker)
                              .second
                        : peer.Python(kCommittingScript, addr + " " + acked + " " + marker).second;
      });
      ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); }, std::chrono::seconds(60)));
      p.Send(SIGINT);
      EXPECT_EQ(p.Status(std::chrono::seconds(20)), 0) << p.Err();
      client.join();
      EXPECT_THAT(p.Out(), ::testing::Not(HasSubstr("GRPC server wait error")));
    }
    // Open streams are told UNAVAILABLE; a writer's next call that reaches
    // the framework while it shuts down is CANCELLED by it.
    EXPECT_THAT(clientOut, ::testing::AnyOf(HasSubstr("ended UNAVAILABLE"),
                                            HasSubstr("ended CANCELLED UNAVAILABLE")))
        << clientOut;
    EXPECT_THAT(ReadFile(dir.Sub("db") + "/LOG"), HasSubstr("Shutdown complete"));
    if (c.idle) continue;
    std::string ids = ReadFile(acked);
    std::replace(ids.begin(), ids.end(), '\n', ' ');
    Orvane again(dir, "again", config);
    ASSERT_TRUE(again.WaitListening(port)) << again.Err();
    auto [rc, out] = RunPeer(peer, port, "read " + ids);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(again.Signal(SIGINT), 0) << again.Err();
  }
}

// What both workflow scripts use: transactions retried while their commit
// loses, and the requests they are made of.
constexpr const char* kWorkflowPeer = R"PY(
import sys, gzip, json, time
import grpc
from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2
from peer_support import committed, tx_requests

API = api_pb2
LOCAL = 1 << 62
stub = api_pb2_grpc.PlatformStub(grpc.insecure_channel(sys.argv[1]))

def tx(build, writable=True, check=True):
    def once():
        return list(stub.Tx(tx_requests(API, "workflow-peer", build, writable), timeout=30))[1:]
    answers = committed(once) if writable else once()
    for a in answers:
        assert not check or not a.error.code, a
    if writable:
        assert answers[-1].tx_commit.success, answers[-1]
    return answers

def struct(local, type_, data=None):
    def b(m):
        m.resource_create_struct.id = local
        m.resource_create_struct.type.name = type_
        m.resource_create_struct.type.version = "1"
        if data is not None:
            m.resource_create_struct.data = data
    return b
def value(local, type_, data):
    def b(m):
        m.resource_create_value.id = local
        m.resource_create_value.type.name = type_
        m.resource_create_value.type.version = "1"
        m.resource_create_value.data = data
    return b
def field(rid, name, t):
    def b(m):
        m.field_create.type = t
        m.field_create.id.resource_id = rid
        m.field_create.id.field_name = name
    return b
def setf(rid, name, vrid, vname=""):
    def b(m):
        m.field_set.field.resource_id = rid
        m.field_set.field.field_name = name
        m.field_set.value.resource_id = vrid
        m.field_set.value.field_name = vname
    return b
def lock(rid):
    def b(m): m.resource_lock_inputs.resource_id = rid
    return b
def created(answers, index):
    return answers[index].resource_create_struct.resource_id
def kept(rid):
    """A root of its own holds rid, or the commit collects it."""
    def root(m):
        m.resource_create_root.id = (1 << 63) | LOCAL | 99
        m.resource_create_root.type.name = "test/workflowRoot"
        m.resource_create_root.type.version = "1"
    return [root, field((1 << 63) | LOCAL | 99, "keep", base_types_pb2.DYNAMIC),
            setf((1 << 63) | LOCAL | 99, "keep", rid)]

def wait_field(rid, name, limit=60):
    end = time.time() + limit
    while time.time() < end:
        def b(m):
            m.field_get.field.resource_id = rid
            m.field_get.field.field_name = name
        a = tx([b], writable=False, check=False)[0]
        # A field made by the controller may not exist yet.
        if a.error.code and "field does not exist" not in a.error.message:
            raise SystemExit(str(a))
        f = a.field_get.field
        if f.value or f.error:
            return f
        time.sleep(0.05)
    raise SystemExit("field %s of %d never set" % (name, rid))

def data_of(rid):
    def b(m): m.resource_get.resource_id = rid
    return tx([b], writable=False)[0].resource_get.resource.data

def request(registry, uri):
    a = tx([struct(LOCAL | 1, "VirlaTemplateGet"),
            value(LOCAL | 2, "json/string", json.dumps(registry).encode()),
            value(LOCAL | 3, "json/string", json.dumps(uri).encode()),
            field(LOCAL | 1, "registry", base_types_pb2.INPUT), setf(LOCAL | 1, "registry", LOCAL | 2),
            field(LOCAL | 1, "templateURI", base_types_pb2.INPUT), setf(LOCAL | 1, "templateURI", LOCAL | 3),
            field(LOCAL | 1, "template", base_types_pb2.OUTPUT), lock(LOCAL | 1)] + kept(LOCAL | 1))
    return created(a, 0)

def render(get_id):
    a = tx([struct(LOCAL | 1, "RenderTemplate"),
            field(LOCAL | 1, "template", base_types_pb2.INPUT), setf(LOCAL | 1, "template", get_id, "template"),
            field(LOCAL | 1, "outputs/result", base_types_pb2.OUTPUT), lock(LOCAL | 1)] + kept(LOCAL | 1))
    return created(a, 0)

)PY";

// The workflow controller of the process, driven by a client that writes
// its own requests: a pack from a registry served over HTTP is
// materialised and its template rendered, a failing template from a
// directory registry leaves its error on the render, and client-made packs
// that inflate beyond reason or nest too deep fail their conversion while
// the server stays up.
constexpr const char* kWorkflowScript = R"PY(
dirpath, webpath = sys.argv[2], sys.argv[3]

def pack(name, src, **extra):
    return gzip.compress(json.dumps(dict(type="qx.virla-template.v2", name=name, version="1", src=src,
                                         **extra)).encode())

writes = '''
qxapi := import("qxapi")
tx := import("tx")
lib := import("mylib")
out := qxapi.templateGetOutput("result")
tx.setFieldToResource(out.ID, tx.createValue("test/value", "1", lib.v))
tx.lockOutputs(qxapi.getTemplate().ID)
'''
sub = dict(type="qx.virla-template.v2", name="sub", version="2", src="a := 1", hashOverride="0123-override")
open(webpath + "/main.gz", "wb").write(pack("main", writes,
    libs={"l": dict(name="mylib", version="1", src='export { v: "from the library" }')},
    software={"s": dict(name="tool", version="3", src="kind: tool\n")},
    templates={"t": sub}))
open(dirpath + "/bad.gz", "wb").write(pack("bad", "f := undefined\nf()"))

# A pack from the web registry, materialised and rendered.
get = request("web", "main.gz")
tpl = wait_field(get, "template")
assert tpl.value and not tpl.error, tpl
def getres(rid):
    def b(m):
        m.resource_get.resource_id = rid
        m.resource_get.load_fields = True
    return tx([b], writable=False)[0].resource_get.resource
t = getres(tpl.value)
inputs = sorted(f.id.field_name for f in t.fields if f.type == base_types_pb2.INPUT)
assert inputs == ["lib/mylib", "soft/tool", "tpl/sub"], inputs
subref = [f.value for f in t.fields if f.id.field_name == "tpl/sub"][0]
assert getres(subref).type.name == "VirlaTemplateOverride", getres(subref).type
out = wait_field(render(get), "outputs/result")
assert out.value and not out.error, out
assert data_of(out.value) == b"from the library", data_of(out.value)
print("rendered")

# A failing template's error on the render and its open outputs.
r = render(request("dir", "bad.gz"))
out = wait_field(r, "outputs/result")
assert out.error, out
text = data_of(out.error).decode()
assert "cannot eval code: cannot eval template" in text, text
rr = getres(r)
assert rr.has_errors and rr.outputs_locked, rr
print("failed")

# Client-made packs that inflate beyond reason or nest too deep.
bomb = gzip.compress(b"\0" * (100 << 20), 9)
deep = gzip.compress(b'{"type":"qx.virla-template.v2","src":' + b"[" * 100000)
for data in (bomb, deep):
    a = tx([value(LOCAL | 1, "VirlaTemplatePack", data), struct(LOCAL | 2, "VirlaTemplatePackConvert"),
            field(LOCAL | 2, "templatePack", base_types_pb2.INPUT), setf(LOCAL | 2, "templatePack", LOCAL | 1),
            field(LOCAL | 2, "template", base_types_pb2.OUTPUT), lock(LOCAL | 2)] + kept(LOCAL | 2))
    f = wait_field(created(a, 1), "template")
    assert f.error and not f.value, f
    text = data_of(f.error).decode()
    assert "failed to read and parse workflow pack" in text, text
print("refused")
)PY";

TEST(ServerProcessTest, WorkflowPacksAreFetchedMaterialisedAndRendered) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  Dir dir;
  fs::create_directories(dir.Sub("packs"));
  fs::create_directories(dir.Sub("web"));
  bool mounted = false;
  kxhttp::testing::LoopbackServer web(
      [&](httplib::Server& s, const std::string&) { mounted = s.set_mount_point("/", dir.Sub("web")); });
  ASSERT_TRUE(mounted);
  const int port = FreePort();
  const std::string yaml =
      CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db")) +
      "controllers:\n  workflows:\n    runners: [executor]\n    registries:\n"
      "      - name: dir\n        endpoints:\n          - type: local\n            path: " +
      dir.Sub("packs") +
      "\n      - name: web\n        endpoints:\n          - type: url\n            url: " +
      web.URL() + "\n";
  Orvane p(dir, "workflow", dir.Write("workflow.yaml", yaml),
           std::vector<std::string>{"--log-level", "debug"});
  ASSERT_TRUE(p.WaitListening(port)) << p.Err() << p.Out();
  EXPECT_THAT(p.Err(), HasSubstr("Workflows"));
  auto [rc, out] = peer.Python(
      std::string(kWorkflowPeer) + kWorkflowScript,
      "127.0.0.1:" + std::to_string(port) + " " + dir.Sub("packs") + " " + dir.Sub("web"));
  EXPECT_EQ(rc, 0) << out << p.Err();
  EXPECT_THAT(out, HasSubstr("rendered\nfailed\nrefused"));
  EXPECT_EQ(p.Signal(SIGINT), 0) << p.Err();
}

// Renders queued and an ephemeral template listening when the process is
// killed: "before" makes them and returns once one render is done, "after"
// waits until every render is done and the listener answers again.
constexpr const char* kRestartScript = R"PY(
import base64

def template(local, name, code):
    data = json.dumps({"Name": name, "Version": "1", "Code": base64.b64encode(code.encode()).decode()})
    return [struct(local, "VirlaTemplate", data.encode()), lock(local)]

state = sys.argv[3]
renders = 12

def result_of(r):
    def b(m):
        m.field_get.field.resource_id = r
        m.field_get.field.field_name = "outputs/result"
    f = tx([b], writable=False)[0].field_get.field
    return f if f.value or f.error else None

if sys.argv[2] == "before":
    w = created(tx([struct(LOCAL | 1, "test/watched")] + kept(LOCAL | 1)), 0)
    eph_code = """
qxapi := import("qxapi")
tx := import("tx")
if qxapi.isInit {
  tx.subscribeTo(%d, "watch", {dynamicchanged: true})
} else {
  out := qxapi.templateGetOutput("seen")
  tx.setFieldToResource(out.ID, tx.createValue("test/value", "1", "seen"))
}
""" % w
    def eph(m):
        m.resource_create_ephemeral.id = LOCAL | 2
        m.resource_create_ephemeral.type.name = "EphRenderTemplate"
        m.resource_create_ephemeral.type.version = "1"
    a = tx(template(LOCAL | 1, "eph", eph_code) + [eph,
           field(LOCAL | 2, "template", base_types_pb2.INPUT), setf(LOCAL | 2, "template", LOCAL | 1),
           field(LOCAL | 2, "outputs/seen", base_types_pb2.OUTPUT)] + kept(LOCAL | 2))
    e = a[2].resource_create_ephemeral.resource_id
    wait_field(e, "subscription")
    # Long enough that renders are still queued at the kill, yet far below
    # the 60 s that the server lets one evaluation run: under the
    # sanitizers on a loaded machine, three times this loop reached it.
    slow = """
qxapi := import("qxapi")
tx := import("tx")
n := 0
for i := 0; i < 1000000; i++ { n += i }
out := qxapi.templateGetOutput("result")
tx.setFieldToResource(out.ID, tx.createValue("test/value", "1", string(n)))
tx.lockOutputs(qxapi.getTemplate().ID)
"""
    slow_id = tx(template(LOCAL | 1, "slow", slow) + kept(LOCAL | 1))[0].resource_create_struct.resource_id
    build = []
    for i in range(renders):
        r = LOCAL | (10 + i)
        build += [struct(r, "RenderTemplate", json.dumps({"n": i}).encode()),
                  field(r, "template", base_types_pb2.INPUT), setf(r, "template", slow_id),
                  field(r, "outputs/result", base_types_pb2.OUTPUT), lock(r)]
    def root(m):
        m.resource_create_root.id = (1 << 63) | LOCAL | 99
        m.resource_create_root.type.name = "test/workflowRoot"
        m.resource_create_root.type.version = "1"
    build.append(root)
    for i in range(renders):
        build += [field((1 << 63) | LOCAL | 99, "keep%d" % i, base_types_pb2.DYNAMIC),
                  setf((1 << 63) | LOCAL | 99, "keep%d" % i, LOCAL | (10 + i))]
    start = time.time()
    a = tx(build)
    ids = [a[5 * i].resource_create_struct.resource_id for i in range(renders)]
    # One render alone can take most of a minute under the sanitizers on a
    # loaded machine; how long it took scales the wait after the restart.
    while not any(result_of(r) for r in ids):
        if time.time() - start > 300:
            raise SystemExit("no render of %s ended in 300 s" % ids)
        time.sleep(0.05)
    first = time.time() - start
    open(state, "w").write(json.dumps({"w": w, "eph": e, "renders": ids, "first": first}))
    print("killable, pending %d" % sum(1 for r in ids if not result_of(r)))
else:
    st = json.load(open(state))
    # The renders run one at a time, in an order of the server's, each a
    # long evaluation that the sanitizers and a loaded machine slow many
    # times over: the wait fails once none has ended for three times the
    # longest that one took so far, and never sooner than after 60 s.
    start = last = time.time()
    longest = st["first"]
    ended = {}
    pending = list(st["renders"])
    while pending:
        for r in list(pending):
            f = result_of(r)
            if f:
                assert f.value and not f.error, (r, data_of(f.error) if f.error else f)
                now = time.time()
                longest, last = max(longest, now - last), now
                ended[r] = round(now - start, 1)
                pending.remove(r)
        quiet = max(60, 3 * longest)
        if pending and time.time() - last > quiet:
            raise SystemExit("renders %s not done: none ended for %d s; the others ended after "
                             "(s): %s" % (pending, quiet, ended))
        time.sleep(0.05)
    tx([field(st["w"], "poke", base_types_pb2.DYNAMIC),
        value(LOCAL | 1, "test/value", b"poke"), setf(st["w"], "poke", LOCAL | 1)])
    f = wait_field(st["eph"], "outputs/seen")
    assert f.value and not f.error, f
    print("restored")
)PY";

TEST(ServerProcessTest, QueuedRendersAndListenersSurviveAKill) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  Dir dir;
  const int port = FreePort();
  const std::string yaml =
      CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db")) +
      "controllers:\n  workflows:\n    runners: [executor]\n    registries:\n"
      "      - name: dir\n        endpoints:\n          - type: local\n            path: " +
      dir.Sub("") +
      // Each render's end in the log, for a failure to show what either
      // process did.
      "\nlogging:\n  level: info\n  destinations:\n    - {type: stream, name: stderr}\n";
  const std::string config = dir.Write("workflow.yaml", yaml);
  const std::string args = "127.0.0.1:" + std::to_string(port);
  {
    Orvane first(dir, "first", config);
    ASSERT_TRUE(first.WaitListening(port)) << first.Err() << first.Out();
    auto [rc, out] = peer.Python(std::string(kWorkflowPeer) + kRestartScript,
                                 args + " before " + dir.Sub("state.json"));
    ASSERT_EQ(rc, 0) << out << first.Err();
    ASSERT_THAT(out, HasSubstr("killable"));
    EXPECT_EQ(first.Signal(SIGKILL), -1);
    // Renders still queued when the process died.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("pending 0\n"))) << out;
  }
  Orvane second(dir, "second", config);
  ASSERT_TRUE(second.WaitListening(port)) << second.Err() << second.Out();
  auto [rc, out] = peer.Python(std::string(kWorkflowPeer) + kRestartScript,
                               args + " after " + dir.Sub("state.json"));
  EXPECT_EQ(rc, 0) << out << second.Err();
  EXPECT_THAT(out, HasSubstr("restored"));
  EXPECT_EQ(second.Signal(SIGINT), 0) << second.Err();
}

// An S3 bucket as the primary storage and another as a data library, on
// the S3 service of the tests: the start tests the primary bucket with an
// object it writes and removes, and removes one that an earlier start cut
// short left behind.
TEST(ServerProcessTest, AnS3PrimaryStorageOnTheS3Service) {
  using datactl::shared::s3c::testing::S3TestServer;
  using datactl::shared::s3c::testing::Shell;
  S3TestServer s3;
  ASSERT_EQ(s3.Start(), "");
  ASSERT_EQ(s3.CreateBucket(), "");
  const std::string library = s3.NewBucketName();
  ASSERT_EQ(s3.CreateBucket(library), "");
  const std::string key = S3TestServer::kAccessKey, secret = S3TestServer::kSecretKey;
  const std::string object = s3.Endpoint() + "/" + s3.Bucket() +
                             "/_OrvaneBucketAccessTest_HH_"
                             "D7F27F7A5E4E6F440174102355CBB2E6A87757BBC45316D79E9ADB506591026C";
  auto curl = [&](const std::string& args) {
    return Shell("curl -s -o /dev/null -w '%{http_code}' --aws-sigv4 aws:amz:us-east-1:s3 --user " +
                 key + ":" + secret + " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' " + args);
  };
  ASSERT_EQ(curl("-X PUT --data-binary left '" + object + "'"), "200");
  ASSERT_EQ(curl("-I '" + object + "'"), "200");

  Dir dir;
  const int port = FreePort();
  Orvane srv(dir, "s3", "",
             {"--primary-storage-s3", s3.Endpoint() + "/" + s3.Bucket(),
              "--primary-storage-s3-region", "us-east-1", "--primary-storage-s3-key", key,
              "--primary-storage-s3-secret", secret, "--data-library-s3",
              "lib=" + s3.Endpoint() + "/" + library, "--data-library-s3-region", "lib=us-east-1",
              "--data-library-s3-key", "lib=" + key, "--data-library-s3-secret", "lib=" + secret,
              // The service is on loopback: clients reach it there too.
              "--primary-storage-s3-external-endpoint", s3.Endpoint(),
              "--data-library-s3-external-endpoint", "lib=" + s3.Endpoint()},
             Orvane::OptionPorts(port));
  ASSERT_TRUE(srv.WaitListening(port)) << srv.Out() << srv.Err();
  std::string status;
  (void)kxtesting::WaitUntil(  // the expectation below names what came instead
      "the start's access test to remove its object",
      [&] { return (status = curl("-I '" + object + "'")) == "404"; }, std::chrono::seconds(60));
  EXPECT_EQ(status, "404") << "the start's access test did not run: " << srv.Out() << srv.Err();
  EXPECT_EQ(srv.Signal(SIGINT), 0) << srv.Err();
  EXPECT_THAT(srv.Err(), Not(HasSubstr("S3 bucket access issue")));
}

// A SIGINT while the services still start fails the start with status 1,
// and the record names the signal: the calls it cancelled name nothing but
// their cancellation. The start is held in the primary storage's first
// request to its S3 service, whose listener takes the connection and never
// answers.
TEST(ServerProcessTest, AStartInterruptedBySIGINTNamesTheSignal) {
  const auto [silent, silentPort] = LoopbackListener(SOCK_NONBLOCK);
  ASSERT_GE(silent, 0);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(silentPort);
  std::vector<int> held{silent};
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) close(fd);
    }
  } closer{held};

  Dir dir;
  const int port = FreePort();
  Orvane srv(dir, "held", "",
             {"--primary-storage-s3", endpoint + "/bucket", "--primary-storage-s3-region", "us-east-1",
              "--primary-storage-s3-key", "key", "--primary-storage-s3-secret", "secret",
              "--primary-storage-s3-external-endpoint", endpoint},
             Orvane::OptionPorts(port));
  ASSERT_TRUE(WaitFor(
      [&] {
        const int c = accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held.push_back(c);
        return c >= 0;
      },
      std::chrono::seconds(60)))
      << srv.Err();
  EXPECT_EQ(srv.Signal(SIGINT), 1) << srv.Err();
  EXPECT_THAT(srv.Err(), HasSubstr("Orvane services failed to start"));
  EXPECT_THAT(srv.Err(), HasSubstr("the start was interrupted by SIGINT")) << srv.Err();
  EXPECT_THAT(srv.Out(), Not(HasSubstr("Connect from a Desktop App")));
}

// A local run command as a client writes it: its working directory in the
// working-directory storage, its references and its command line; "wait"
// waits for its result and prints the files of the working directory it
// recorded. The command line is read from a file.
constexpr const char* kRunCommandScript = R"PY(
import json

def eph(local, type_, data=b""):
    def b(m):
        r = m.resource_create_ephemeral
        r.id, r.type.name, r.type.version, r.data = local, type_, "1", data
    return b
def lock_outputs(rid):
    def b(m): m.resource_lock_outputs.resource_id = rid
    return b

if sys.argv[2] == "create":
    location, script = sys.argv[3], open(sys.argv[4]).read()
    args = json.dumps([{"type": "string", "value": "-c"}, {"type": "string", "value": script}])
    a = tx([value(LOCAL | 1, "WorkingDirectory/work", json.dumps({"StorageID": "work", "Location": location}).encode()),
            eph(LOCAL | 2, "WorkingDirectory", json.dumps({"files": [], "paths": []}).encode()),
            setf(LOCAL | 2, "storage", LOCAL | 1),
            struct(LOCAL | 3, "RunCommandRefs"), lock(LOCAL | 3), lock_outputs(LOCAL | 3),
            eph(LOCAL | 4, "RunCommand/executor"),
            value(LOCAL | 5, "run-command/options", b"{}"), setf(LOCAL | 4, "options", LOCAL | 5),
            setf(LOCAL | 4, "workdirIn", LOCAL | 2),
            value(LOCAL | 6, "RunCommandCmd", json.dumps({"type": "string", "value": "sh"}).encode()),
            setf(LOCAL | 4, "cmd", LOCAL | 6),
            value(LOCAL | 7, "RunCommandArgs", args.encode()), setf(LOCAL | 4, "args", LOCAL | 7),
            setf(LOCAL | 4, "refs", LOCAL | 3), lock(LOCAL | 4)] + kept(LOCAL | 4))
    print("run", a[6].resource_create_ephemeral.resource_id)
else:
    f = wait_field(int(sys.argv[3]), "workdirOut", limit=120)
    assert f.value and not f.error, data_of(f.error) if f.error else f
    print("files", " ".join(sorted(json.loads(data_of(f.value))["files"])))
)PY";

// Whether a process that has not ended is pid, or is in the group pgid.
bool Alive(pid_t pid, pid_t pgid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp) || state == 'Z') continue;
    if (std::stoi(name) == pid || pgrp == pgid) return true;
  }
  return false;
}

// The server killed with SIGKILL while a local command sleeps, and started
// again: the command's processes died with the first server or were ended
// before its run was started again, so that its side effect comes once
// after the restart, and the run records the right result.
TEST(ServerProcessTest, ALocalCommandRunsOnceAfterAKillOfTheServer) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  Dir dir;
  const int port = FreePort();
  const std::string root = dir.Sub("r");
  fs::create_directories(root + "/work/wd1");
  const std::string config =
      dir.Write("run.yaml", CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db")) +
                                ControllersYAML(root));
  const std::string log = dir.Sub("events.log"), groups = dir.Sub("groups.log");
  // The first run sleeps long, the second a moment; each writes its
  // process and its group first.
  const std::string script = "echo start >> " + log +
                             "; echo $$ $(cut -d' ' -f5 /proc/$$/stat) >> " + groups +
                             "; if [ $(wc -l < " + log +
                             ") -gt 1 ]; then sleep 1; else sleep 60; fi; "
                             "echo ok > result; echo end >> " +
                             log;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto lines = [](const std::string& path) {
    std::vector<std::string> out;
    if (!fs::exists(path)) return out;  // not written yet
    std::istringstream in(ReadFile(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  std::string run;
  {
    Orvane first(dir, "first", config);
    ASSERT_TRUE(first.WaitListening(port)) << first.Err() << first.Out();
    auto [rc, out] = peer.Python(std::string(kWorkflowPeer) + kRunCommandScript,
                                 address + " create wd1 " + dir.Write("cmd.sh", script));
    ASSERT_EQ(rc, 0) << out << first.Out();
    ASSERT_EQ(out.rfind("run ", 0), 0u) << out;
    run = out.substr(4, out.find('\n') - 4);
    ASSERT_TRUE(WaitFor([&] { return lines(groups).size() == 1; }, std::chrono::seconds(60)))
        << first.Out();
    EXPECT_EQ(first.Signal(SIGKILL), -1);
  }
  pid_t pid = 0, pgid = 0;
  std::istringstream(lines(groups).at(0)) >> pid >> pgid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(pid, pgid) << "the command leads a group of its own";

  Orvane second(dir, "second", config);
  ASSERT_TRUE(second.WaitListening(port)) << second.Err() << second.Out();
  ASSERT_TRUE(WaitFor([&] { return lines(groups).size() == 2; }, std::chrono::seconds(60)))
      << second.Out();
  EXPECT_FALSE(Alive(pid, pgid)) << "a process of the first run is left beside the second";
  auto [rc, out] =
      peer.Python(std::string(kWorkflowPeer) + kRunCommandScript, address + " wait " + run);
  ASSERT_EQ(rc, 0) << out << second.Out();
  EXPECT_EQ(out, "files result\n");
  EXPECT_EQ(lines(log), (std::vector<std::string>{"start", "start", "end"}));
  EXPECT_EQ(ReadFile(root + "/work/wd1/result"), "ok\n");
  EXPECT_EQ(second.Signal(SIGINT), 0) << second.Err();
}

// A client of the storages as a desktop application is one: requests made in
// committed transactions (a lost commit written again), their outputs read
// back, parts sent over HTTP to the addresses the upload service hands out.
//   upload <count> <tag>: count uploads of "<tag>-<i>", then "uploaded=<count>";
//       a failure prints "failed=<text>".
//   import <storage> <path>: BlobImportInternal, then "blob=<id>" or
//       "error=<text>".
//   download <tag>: one upload of "<tag>", then "item=<blob id>"; for each
//       line read from the standard input, a fresh download URL of that blob
//       fetched: "status=<code> body=<text>".
constexpr const char* kStorageClient = R"PY(
import json, queue, sys, time, urllib.error, urllib.request
import grpc
from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2
from qxapi.uploadapi import protocol_pb2 as up, protocol_pb2_grpc as up_grpc
from qxapi.downloadapi import protocol_pb2 as dl, protocol_pb2_grpc as dl_grpc
from peer_support import committed

T = api_pb2.TxAPI
R = api_pb2.ResourceAPI
LOCAL, ROOT = 1 << 62, 1 << 63
ch = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(ch).result(timeout=30)
stub = api_pb2_grpc.PlatformStub(ch)
uploads = up_grpc.UploadStub(ch)
downloads = dl_grpc.DownloadStub(ch)

def tx(name, writable, steps):
    q = queue.Queue()
    answers = stub.Tx(iter(q.get, None), timeout=30)
    n = [0]
    def ask(**kw):
        q.put(T.ClientMessage(request_id=n[0], **kw))
        n[0] += 1
        a = next(answers)
        if a.HasField("error") and a.error.code:
            raise SystemExit("failed=%s: %s" % (name, a.error.message))
        return a
    w = T.Open.Request.WRITABLE if writable else T.Open.Request.NOT_WRITABLE
    ask(tx_open=T.Open.Request(name=name, writable=w))
    out = steps(ask)
    if writable:
        out.append(ask(tx_commit=T.Commit.Request()))
    q.put(None)
    list(answers)
    return out

def request(type_name, data):
    def steps(ask):
        root, req = ROOT | LOCAL | 1, LOCAL | 2
        ask(resource_create_root=R.CreateRoot.Request(id=root,
            type=base_types_pb2.ResourceType(name="test/storageClient", version="1")))
        made = ask(resource_create_struct=R.CreateStruct.Request(id=req,
            type=base_types_pb2.ResourceType(name=type_name, version="1"), data=json.dumps(data).encode()))
        ask(field_create=api_pb2.FieldAPI.Create.Request(type=base_types_pb2.DYNAMIC,
            id=base_types_pb2.FieldRef(resource_id=root, field_name="keep")))
        ask(field_set=api_pb2.FieldAPI.Set.Request(field=base_types_pb2.FieldRef(resource_id=root, field_name="keep"),
            value=base_types_pb2.FieldRef(resource_id=req)))
        return [made]
    answers = committed(lambda: tx("create " + type_name, True, steps))
    if not answers[-1].tx_commit.success:
        raise SystemExit("failed=commit of %s: %r" % (type_name, answers[-1]))
    return answers[0].resource_create_struct.resource_id

def field(rid, name):
    return tx("read", False, lambda ask: [ask(field_get=api_pb2.FieldAPI.Get.Request(
        field=base_types_pb2.FieldRef(resource_id=rid, field_name=name)))])[0].field_get.field

def error_text(eid):
    r = tx("read", False, lambda ask: [ask(resource_get=R.Get.Request(resource_id=eid))])[0].resource_get.resource
    return r.data.decode(errors="replace")

def wait_field(rid, name, deadline=60):
    end = time.time() + deadline
    while time.time() < end:
        f = field(rid, name)
        if f.error:
            return None, error_text(f.error)
        if f.value:
            return f.value, None
        time.sleep(0.02)
    raise SystemExit("failed=field %s of %d never filled" % (name, rid))

UPLOAD = [("resourcetype", "BlobUpload/primary:1")]

def upload(content):
    # Requests alike are one resource in the graph: each upload names its own
    # local file.
    rid = request("BlobUpload", {"dataVersion": "", "modificationTime": "0", "localPath": content.decode(),
                                 "pathSignature": "", "sizeBytes": str(len(content))})
    handle, err = wait_field(rid, "handle")
    if err:
        raise SystemExit("failed=" + err)
    end = time.time() + 60
    while True:
        try:
            init = uploads.Init(up.uploadapi.Init.Request(resource_id=handle), metadata=UPLOAD, timeout=30)
            break
        except grpc.RpcError as e:
            # The storage takes the upload up once its request is ready.
            if e.code() != grpc.StatusCode.NOT_FOUND or time.time() > end:
                raise SystemExit("failed=" + e.details())
            time.sleep(0.02)
    part = uploads.GetPartURL(up.uploadapi.GetPartURL.Request(resource_id=handle, part_number=1),
                              metadata=UPLOAD, timeout=30)
    put = urllib.request.Request(part.upload_url, data=content, method=part.method,
                                 headers={h.Name: h.Value for h in part.headers})
    with urllib.request.urlopen(put, timeout=30) as r:
        assert r.status == 200, r.status
    uploads.Finalize(up.uploadapi.Finalize.Request(resource_id=handle), metadata=UPLOAD, timeout=30)
    return handle

cmd = sys.argv[2]
if cmd == "upload":
    count, tag = int(sys.argv[3]), sys.argv[4]
    for i in range(count):
        upload(("%s-%d" % (tag, i)).encode())
    print("uploaded=%d" % count)
elif cmd == "import":
    rid = request("BlobImportInternal", {"storageId": sys.argv[3], "path": sys.argv[4], "dataVersion": "",
                                         "maxSpeedBytes": "0"})
    blob, err = wait_field(rid, "blob")
    print("blob=%d" % blob if blob else "error=" + json.dumps(err))
elif cmd == "download":
    import os
    tag, root, outside = sys.argv[3], sys.argv[4], sys.argv[5]
    handle = upload(tag.encode())
    blob, err = wait_field(handle, "blob")
    if err:
        raise SystemExit("failed=" + err)
    def fetch():
        try:
            u = downloads.GetDownloadURL(dl.DownloadAPI.GetDownloadURL.Request(resource_id=blob),
                                         metadata=[("resourcetype", "Blob/primary:1")], timeout=30)
        except grpc.RpcError as e:
            return "grpc:" + e.code().name
        try:
            with urllib.request.urlopen(urllib.request.Request(u.download_url,
                    headers={h.Name: h.Value for h in u.headers}), timeout=30) as r:
                return "%d:%s" % (r.status, r.read().decode(errors="replace"))
        except urllib.error.HTTPError as e:
            return "%d:" % e.code
    print("first=" + fetch())
    # What a command or another user on the machine may do: the stored item
    # becomes a link to a file outside the storage.
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            if not os.path.islink(p) and open(p, "rb").read() == tag.encode():
                os.remove(p)
                os.symlink(outside, p)
    print("second=" + fetch())
elif cmd == "ping":
    print("ping=%s" % bool(stub.Ping(api_pb2.MaintenanceAPI.Ping.Request(), timeout=10).server_info))
elif cmd == "url":
    handle = upload(sys.argv[3].encode())
    blob, err = wait_field(handle, "blob")
    if err:
        raise SystemExit("failed=" + err)
    u = downloads.GetDownloadURL(dl.DownloadAPI.GetDownloadURL.Request(resource_id=blob),
                                 metadata=[("resourcetype", "Blob/primary:1")], timeout=30)
    print("url=" + u.download_url)
    for h in u.headers:
        print("header=%s: %s" % (h.Name, h.Value))
)PY";

// A server whose storages are a primary one open to remote clients and the
// "host" data library, under root.
class StorageServer {
 public:
  // With monitoring, the metrics are served on MonitoringPort().
  StorageServer(const Dir& dir, const std::string& name, const std::string& root,
                const std::string& extra = "", bool monitoring = false)
      : port_(FreePort()), http_(FreePort()), monitoring_(monitoring ? FreePort() : 0) {
    const std::string yaml =
        CoreYAML("127.0.0.1:" + std::to_string(port_), dir.Sub(name + ".db"),
                 "  http:\n    listen: 127.0.0.1:" + std::to_string(http_) + "\n") +
        (monitoring ? "monitoring:\n  enabled: true\n  listen: 127.0.0.1:" + std::to_string(monitoring_) + "\n"
                    : std::string()) +
        "controllers:\n"
        "  data:\n"
        "    main:\n"
        "      storages:\n"
        "        primary: {mode: Primary, uploadMode: OnDelete, downloadable: true}\n"
        "        work: {mode: Active, uploadMode: OnDelete, downloadable: false}\n"
        "        host: {mode: Passive, uploadMode: OnDelete, downloadable: false}\n"
        "      uploadManager: primary\n"
        "      workdirManager: work\n"
        "      defaultDownloadable: primary\n"
        "    storages:\n"
        "      - {type: FS, id: primary, rootPath: " +
        root + "/primary, externalURL: 'http://127.0.0.1:" + std::to_string(http_) +
        "', allowRemoteAccess: true}\n"
        "      - {type: FS, id: work, rootPath: " +
        root +
        "/work}\n"
        "      - {type: FS, id: host, rootPath: ''}\n" +
        extra + "  runner: {storageRoot: " + root + "/work, packagesRoot: " + root +
        "/packages}\n"
        "  packageLoader: {packagesRoot: " +
        root + "/packages}\n";
    process_ = std::make_unique<Orvane>(dir, name, dir.Write(name + ".yaml", yaml));
  }
  ~StorageServer() {
    if (process_) {
      EXPECT_EQ(process_->Signal(SIGINT), 0) << process_->Err();
    }
  }
  bool Ready() { return process_->WaitListening(port_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int HTTPPort() const { return http_; }
  int MonitoringPort() const { return monitoring_; }
  Orvane& Process() { return *process_; }

 private:
  int port_, http_, monitoring_;
  std::unique_ptr<Orvane> process_;
};

// The storage client's schema: the API's and the storage services'.
class StorageProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Setup(peer_)); }
  static void Setup(qxapiproto::testing::PythonPeer& peer);

  qxapiproto::testing::PythonPeer peer_;
  Dir dir_;
};

void StorageProcessTest::Setup(qxapiproto::testing::PythonPeer& peer) {
  const std::string grpcDir = std::string(ORVANE_SOURCE_DIR) + "/controllers/shared/ctlgrpc";
  std::vector<std::string> files = {
      grpcDir + "/proto/google/api/http.proto", grpcDir + "/proto/google/api/annotations.proto",
      grpcDir + "/uploadapi/protocol.proto", grpcDir + "/downloadapi/protocol.proto"};
  for (const char* f :
       {"google/rpc/status.proto", "qxapiproto/base_types.proto", "qxapiproto/resource_types.proto",
        "qxapiproto/api_types.proto", "qxapiproto/import.proto", "qxapiproto/api.proto"})
    files.push_back(std::string(ORVANE_QXAPI_SCHEMA) + "/" + f);
  peer.Setup(true, {ORVANE_QXAPI_SCHEMA, grpcDir + "/proto", "qxapi=" + grpcDir}, files);
}

// The contents of the regular files below dir.
std::set<std::string> Contents(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(ReadFile(e.path()));
  return out;
}

// Every process names its uploads afresh: a second server on the storage of
// a first one, after it, finds free names at once, and no upload of either
// takes the name of another.
TEST_F(StorageProcessTest, FreshServersOnOneStorageNeverShareUploadNames) {
  const std::string root = dir_.Sub("storage");
  constexpr int kUploads = 500;
  std::set<std::string> want;
  for (const std::string& name : {std::string("first"), std::string("second")}) {
    SCOPED_TRACE(name);
    StorageServer server(dir_, name, root);
    ASSERT_TRUE(server.Ready()) << server.Process().Err() << server.Process().Out();
    auto [rc, out] = peer_.Python(
        kStorageClient, server.Address() + " upload " + std::to_string(kUploads) + " " + name);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_THAT(out, HasSubstr("uploaded=" + std::to_string(kUploads)));
    EXPECT_THAT(out + server.Process().Out(),
                ::testing::Not(HasSubstr("failed to find unique name")));
    for (int i = 0; i < kUploads; ++i) want.insert(name + "-" + std::to_string(i));
  }
  std::set<std::string> got;
  for (const auto& c : Contents(root + "/primary"))
    if (c.starts_with("first-") || c.starts_with("second-")) got.insert(c);
  EXPECT_EQ(got, want) << "each upload in a file of its own";
}

// The "host" library is the server's whole file system: a path in it is read
// below "/", whatever the working directory of the server is.
TEST_F(StorageProcessTest, TheHostLibraryReadsBelowTheFileSystemRoot) {
  fs::create_directories(dir_.Sub("data/x"));
  dir_.Write("data/x/input.bin", "host data");
  StorageServer server(dir_, "host", dir_.Sub("storage"));
  ASSERT_TRUE(server.Ready()) << server.Process().Err() << server.Process().Out();
  for (const std::string& path :
       {dir_.Sub("data/x/input.bin"), dir_.Sub("data/x/input.bin").substr(1)}) {
    SCOPED_TRACE(path);
    auto [rc, out] = peer_.Python(kStorageClient, server.Address() + " import host " + path);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_THAT(out, HasSubstr("blob=")) << out;
  }
}

// A storage serves and indexes only the files below its root: a link in it
// to a directory outside, or an item replaced by a link, names nothing.
TEST_F(StorageProcessTest, LinksOutOfAStorageServeNothing) {
  fs::create_directories(dir_.Sub("outside"));
  dir_.Write("outside/secret.txt", "secret");
  const std::string root = dir_.Sub("storage");
  fs::create_directories(root + "/primary");
  fs::create_directory_symlink(dir_.Sub("outside"), root + "/primary/link");
  StorageServer server(dir_, "links", root);
  ASSERT_TRUE(server.Ready()) << server.Process().Err() << server.Process().Out();

  auto [rc, out] =
      peer_.Python(kStorageClient, server.Address() + " import primary link/secret.txt");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("error=")) << out;
  EXPECT_THAT(out, HasSubstr("item not found")) << out;

  // The stored item itself becomes a link to the outside file between two
  // downloads.
  auto [drc, dout] =
      peer_.Python(kStorageClient, server.Address() + " download stored-content " + root +
                                       "/primary " + dir_.Sub("outside/secret.txt"));
  ASSERT_EQ(drc, 0) << dout;
  const auto got = Lines(dout);
  EXPECT_EQ(got.at("first"), "200:stored-content") << dout;
  // The item the blob names is gone from the storage as far as it may look:
  // that is the blob's data lost, never the outside file's bytes.
  EXPECT_EQ(got.at("second"), "grpc:DATA_LOSS") << dout;
}

// Templates and their renders made together, one transaction a pair: the
// render's inputs are all set before it has become an original, when its
// outputs cannot be written yet, and every render must still end with the
// output its script writes.
constexpr const char* kPairsScript = R"PY(
import base64

code = """
qxapi := import("qxapi")
lib := import("mylib")
tx := import("tx")
out := qxapi.templateGetOutput("result")
tx.setFieldToResource(out.ID, tx.createValue("test/value", "1", "pair %d"))
tx.lockOutputs(qxapi.getTemplate().ID)
"""
pairs = int(sys.argv[2])
renders = []
for i in range(pairs):
    data = json.dumps({"Name": "pair%d" % i, "Version": "1", "Code": base64.b64encode((code % i).encode()).decode()})
    lib = json.dumps({"Name": "mylib", "Version": "1", "Code": base64.b64encode(b'export { v: %d }' % (i % 10)).decode()})
    a = tx([value(LOCAL | 3, "VirlaLib", lib.encode()),
            struct(LOCAL | 1, "VirlaTemplate", data.encode()),
            field(LOCAL | 1, "lib/mylib", base_types_pb2.INPUT), setf(LOCAL | 1, "lib/mylib", LOCAL | 3), lock(LOCAL | 1),
            struct(LOCAL | 2, "RenderTemplate"),
            field(LOCAL | 2, "template", base_types_pb2.INPUT), setf(LOCAL | 2, "template", LOCAL | 1),
            field(LOCAL | 2, "outputs/result", base_types_pb2.OUTPUT), lock(LOCAL | 2)] + kept(LOCAL | 2))
    renders.append(created(a, 5))
failed = []
for i, r in enumerate(renders):
    f = wait_field(r, "outputs/result")
    if f.error or data_of(f.value) != (b"pair %d" % i):
        failed.append((i, data_of(f.error).decode() if f.error else data_of(f.value)))
print("failed %d of %d" % (len(failed), pairs))
for i, text in failed[:3]:
    print(i, text)
)PY";

// Runs script (after the workflow peer) against a server whose workflows
// section is "runners: [executor]" and then extra, and stops the server;
// the script's output, empty when it could not run.
std::string RunWorkflowScript(const std::string& extra, const std::string& script,
                              const std::string& args) {
  qxapiproto::testing::PythonPeer peer;
  peer.Setup(true);
  if (::testing::Test::HasFatalFailure()) return "";
  Dir dir;
  const int port = FreePort();
  const std::string yaml = CoreYAML("127.0.0.1:" + std::to_string(port), dir.Sub("db")) +
                           "controllers:\n  workflows:\n    runners: [executor]\n" + extra;
  Orvane p(dir, "workflow", dir.Write("workflow.yaml", yaml));
  if (!p.WaitListening(port)) {
    ADD_FAILURE() << p.Err() << p.Out();
    return "";
  }
  auto [rc, out] = peer.Python(std::string(kWorkflowPeer) + script,
                               "127.0.0.1:" + std::to_string(port) + " " + args);
  EXPECT_EQ(rc, 0) << out << p.Err();
  EXPECT_EQ(p.Signal(SIGINT), 0) << p.Err();
  return out;
}

// One request on a fresh connection to the loopback port, from the loopback
// address from when given, and what came back before the close (or before
// timeout).
std::string Exchange(int port, const std::string& request, const char* from = nullptr,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const int fd = kxhttp::testing::Dial(port, from);
  if (fd < 0) return "no connection";
  (void)kxhttp::testing::SendAll(fd, request);  // a refusal may come before all of it went
  std::string answer;
  (void)kxhttp::testing::WaitClosed(fd, timeout, &answer);
  ::close(fd);
  return answer;
}

// The resident memory of process pid, in bytes.
int64_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// What any peer can send on either HTTP port before a route or a credential
// is read: a path of 45,000 characters matched against the download route,
// Ranges of tens of thousands of ranges, and a megabyte of path or header,
// refused. The process serves on: a Ping and the metrics answer after.
TEST_F(StorageProcessTest, LongPathsRangesAndHeadsLeaveBothHTTPPortsServing) {
  StorageServer server(dir_, "heads", dir_.Sub("storage"), "", true);
  ASSERT_TRUE(server.Ready()) << server.Process().Err() << server.Process().Out();
  const int http = server.HTTPPort(), monitoring = server.MonitoringPort();
  ASSERT_GT(monitoring, 0);
  auto ranges = [](size_t size) {
    std::string r = "bytes=0-1";
    while (r.size() < size) r += ",0-1";
    return r;
  };
  struct Case {
    std::string name;
    int port;
    std::string request, answer;
  };
  const std::vector<Case> cases = {
      {"a long download path", http,
       "GET /api/storage/primary/download/" + std::string(45000, 'a') +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 4"},
      {"a long Range on the metrics", monitoring,
       "GET /metrics HTTP/1.1\r\nHost: x\r\nRange: " + ranges(32000) + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"a long Range on the HTTP port", http,
       "GET /api/storage/primary/download/x HTTP/1.1\r\nHost: x\r\nRange: " + ranges(49000) +
           "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 4"},
      {"a megabyte of path", http,
       "GET /api/storage/primary/download/" + std::string(1 << 20, 'b') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431"},
      {"a megabyte of header", monitoring,
       "GET /metrics HTTP/1.1\r\nRange: bytes=" + std::string(1 << 20, '0') + "-1\r\n\r\n",
       "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Exchange(c.port, c.request);
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer.substr(0, 200);
    ASSERT_FALSE(server.Process().Exited(std::chrono::milliseconds(200))) << server.Process().Err();
  }
  auto [rc, out] = peer_.Python(kStorageClient, server.Address() + " ping");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("ping=True"));
  httplib::Client metrics("127.0.0.1", monitoring);
  auto page = metrics.Get("/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// A chunked upload whose size line, extension or trailer never ends, with
// no credentials: refused 400 and closed once it passes the bound, the
// server's memory barely moved, and the same after.
TEST_F(StorageProcessTest, ChunkedBodiesThatNeverEndAreRefusedWithoutTheirMemory) {
  StorageServer server(dir_, "chunks", dir_.Sub("storage"));
  ASSERT_TRUE(server.Ready()) << server.Process().Err() << server.Process().Out();
  const pid_t pid = server.Process().Pid();
  const int64_t before = ResidentBytes(pid);
  constexpr int64_t kSlack = 32 << 20;
  const std::string head =
      "PUT /api/storage/primary/upload/x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, start;
    char endless;
  };
  for (const Case& c : {Case{"an extension", "3;", 'x'}, Case{"leading zeros", "0", '0'},
                        Case{"a trailer", "3\r\nabc\r\n0\r\nX-T: ", 'y'}}) {
    SCOPED_TRACE(c.name);
    const int fd = kxhttp::testing::Dial(server.HTTPPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kxhttp::testing::SendAll(fd, head + c.start));
    const std::string piece(64 << 10, c.endless);
    std::string answer;
    int64_t most = 0;
    // Four times the slack: a server that reads on without bound holds it.
    for (size_t sent = 0; sent < (128u << 20) && answer.find("\r\n\r\n") == std::string::npos;
         sent += piece.size()) {
      if (!kxhttp::testing::SendAll(fd, piece) || kxhttp::testing::ReadAvailable(fd, &answer) < 0) break;
      if (sent % (8 << 20) == 0) most = std::max(most, ResidentBytes(pid));
    }
    EXPECT_TRUE(kxhttp::testing::WaitClosed(fd, std::chrono::seconds(10), &answer));
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 100);
    EXPECT_LT(most - before, kSlack);
  }
  EXPECT_LT(ResidentBytes(pid) - before, kSlack);
  auto [rc, out] = peer_.Python(kStorageClient, server.Address() + " ping");
  EXPECT_THAT(out, HasSubstr("ping=True"));
}

// 600 bodies from six addresses, each a byte every 5 s, beside a client
// downloading 1 KiB again and again: the slow ones take no thread while
// they wait and are ended below the body's rate, the downloads stay fast,
// and the threads are back to what they were within a minute.
TEST_F(StorageProcessTest, SlowBodiesFromManyAddressesNeitherStarveDownloadsNorKeepThreads) {
  StorageServer server(dir_, "slow", dir_.Sub("storage"));
  ASSERT_TRUE(server.Ready()) << server.Process().Err() << server.Process().Out();
  const pid_t pid = server.Process().Pid();
  const int http = server.HTTPPort();
  auto [rc, out] = peer_.Python(kStorageClient, server.Address() + " url " + std::string(1024, 'k'));
  ASSERT_EQ(rc, 0) << out;
  std::string get;
  {
    std::istringstream lines(out);
    std::string headers, host;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("url=")) {
        const std::string url = line.substr(4);
        const size_t from = url.find("//") + 2, path = url.find('/', from);
        host = url.substr(from, path - from);
        get = "GET " + url.substr(path) + " HTTP/1.1\r\n";
      } else if (line.starts_with("header=")) {
        headers += line.substr(7) + "\r\n";
      }
    }
    ASSERT_FALSE(get.empty()) << out;
    if (headers.find("Host:") == std::string::npos) headers += "Host: " + host + "\r\n";
    get += headers + "Connection: close\r\n\r\n";
  }
  auto download = [&] {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = Exchange(http, get);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
    EXPECT_NE(answer.find(std::string(1024, 'k')), std::string::npos);
    return std::chrono::steady_clock::now() - start;
  };
  for (int i = 0; i < 20; ++i) download();
  const int threadsBefore = kxhttp::testing::ThreadCount(std::to_string(pid));

  // 600 connections of the test's own beside the server's.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr int kPerAddress = 100;
  std::vector<int> slow;
  int most = 0;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
    for (int i = 0; i < kPerAddress; ++i) {
      const int fd = kxhttp::testing::Dial(http, from);
      ASSERT_GE(fd, 0) << from;
      ASSERT_TRUE(kxhttp::testing::SendAll(
          fd, "PUT /api/storage/primary/upload/x?upload-id=u&chunk-id=1&range=0-1000 HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nb"));
      slow.push_back(fd);
    }
  }
  std::vector<std::chrono::steady_clock::duration> took;
  std::vector<bool> ended(slow.size(), false);
  size_t open = slow.size();
  const auto start = std::chrono::steady_clock::now();
  auto nextByte = start + std::chrono::seconds(5);
  while (open > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    took.push_back(download());
    if (std::chrono::steady_clock::now() < nextByte) {
      // The good client's pace between its downloads, not a wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    nextByte += std::chrono::seconds(5);
    most = std::max(most, kxhttp::testing::ThreadCount(std::to_string(pid)));
    for (size_t i = 0; i < slow.size(); ++i) {
      if (ended[i]) continue;
      if (kxhttp::testing::ReadAvailable(slow[i]) < 0 || !kxhttp::testing::SendAll(slow[i], "b")) {
        ended[i] = true;
        --open;
      }
    }
  }
  EXPECT_EQ(open, 0u) << "slow bodies outlasted a minute";
  for (int fd : slow) ::close(fd);
  ASSERT_GT(took.size(), 50u);
  std::sort(took.begin(), took.end());
  const auto p99 = took[took.size() * 99 / 100];
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers slow every call several times over: a starved client
  // waits seconds, which the wider bound still tells apart.
  constexpr auto kGoodP99 = std::chrono::milliseconds(400);
#else
  constexpr auto kGoodP99 = std::chrono::milliseconds(100);
#endif
  EXPECT_LT(p99, kGoodP99)
      << "p99 " << std::chrono::duration_cast<std::chrono::milliseconds>(p99).count() << " ms of "
      << took.size() << " downloads";

  int threads = 0;
  EXPECT_TRUE(kxtesting::WaitUntil(
      "the idle workers to end",
      [&] {
        threads = kxhttp::testing::ThreadCount(std::to_string(pid));
        return threads <= threadsBefore + 10;
      },
      std::chrono::seconds(60)))
      << "threads at the start: " << threadsBefore;
  EXPECT_FALSE(server.Process().Exited(std::chrono::milliseconds(0)));
  std::printf("downloads: %zu, p99 %lld ms; threads: %d before, %d most, %d after\n", took.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(p99).count()),
              threadsBefore, most, threads);
}

TEST(ServerProcessTest, TemplatesAndTheirRendersMadeInOneTransactionAllRender) {
  EXPECT_THAT(RunWorkflowScript("", kPairsScript, "100"), HasSubstr("failed 0 of 100\n"));
}

// One client's endless loop and another client's trivial render, with four
// workers: the trivial render takes a free worker at once and ends while
// the loop still runs, instead of waiting out the loop's deadline behind
// the main loop.
constexpr const char* kEndlessScript = R"PY(
import base64

def template(name, code):
    data = json.dumps({"Name": name, "Version": "1", "Code": base64.b64encode(code.encode()).decode()})
    return created(tx([struct(LOCAL | 1, "VirlaTemplate", data.encode()), lock(LOCAL | 1)] + kept(LOCAL | 1)), 0)

writes = """
qxapi := import("qxapi")
tx := import("tx")
%s
out := qxapi.templateGetOutput("result")
tx.setFieldToResource(out.ID, tx.createValue("test/value", "1", "done"))
tx.lockOutputs(qxapi.getTemplate().ID)
"""
endless = template("endless", writes % "for { }")
quick = template("quick", writes % "")
def render_of(t):
    return created(tx([struct(LOCAL | 1, "RenderTemplate"),
                       field(LOCAL | 1, "template", base_types_pb2.INPUT), setf(LOCAL | 1, "template", t),
                       field(LOCAL | 1, "outputs/result", base_types_pb2.OUTPUT), lock(LOCAL | 1)] + kept(LOCAL | 1)), 0)
looping = render_of(endless)
f = wait_field(render_of(quick), "outputs/result", limit=30)
assert f.value and not f.error, f
def b(m):
    m.field_get.field.resource_id = looping
    m.field_get.field.field_name = "outputs/result"
g = tx([b], writable=False)[0].field_get.field
assert not g.value and not g.error, g
print("rendered beside the loop")
)PY";

TEST(ServerProcessTest, ARenderDoesNotWaitBehindAnotherClientsEndlessLoop) {
  // The loop in flight ends with the stop, a second after it.
  EXPECT_THAT(
      RunWorkflowScript("    maxConcurrency: 4\n    common:\n      timeouts:\n        init: 30s\n"
                        "        stop: 1s\n        request: 5s\n",
                        kEndlessScript, ""),
      HasSubstr("rendered beside the loop\n"));
}

}  // namespace
}  // namespace orvane::server
