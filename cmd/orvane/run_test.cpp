// The server as `make run` starts it: no options at all, a fresh home, and
// no network beyond loopback. What it prints must be enough to connect, and
// everything it keeps must stay under the main root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qxapi/qxapiproto/python_peer.h"
#include "util/kxnet/kxnet_testing.h"

extern char** environ;

namespace orvane::server {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using kxnet::testing::FreePort;

bool WaitFor(const std::function<bool()>& ok, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class Home {
 public:
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-run-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }
  fs::path Root() const { return path_ / ".orvane" / "backend"; }

 private:
  fs::path path_;
};

// orvane with no options (optionally behind a wrapper command), the
// environment of a user's shell: no QX_ variable but the three ports, HOME
// in a fresh directory, and proxies that lead nowhere.
class Server {
 public:
  Server(const Home& home, const std::vector<std::string>& wrapper = {}, std::vector<std::string> args = {})
      : home_(home) {
    listen = FreePort(), http = FreePort(), monitoring = FreePort();
    const int closed = FreePort();
    std::vector<std::string> argv = wrapper;
    argv.push_back(ORVANE_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (kv.rfind("QX_", 0) == 0 || kv.rfind("HOME=", 0) == 0 || kv.find("_proxy=") != std::string::npos ||
          kv.find("_PROXY=") != std::string::npos) {
        continue;
      }
      envs.push_back(kv);
    }
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closed);
    envs.insert(envs.end(), {"HOME=" + home.Path().string(), "QX_LISTEN_PORT=" + std::to_string(listen),
                             "QX_LISTEN_HTTP_PORT=" + std::to_string(http),
                             "QX_MONITORING_PORT=" + std::to_string(monitoring), "http_proxy=" + proxy,
                             "https_proxy=" + proxy, "HTTP_PROXY=" + proxy, "HTTPS_PROXY=" + proxy});
    out_ = (home.Path() / "out").string(), err_ = (home.Path() / "err").string();
    pid_ = fork();
    if (pid_ == 0) {
      int fi = open("/dev/null", O_RDONLY), fo = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
          fe = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fi, 0), dup2(fo, 1), dup2(fe, 2);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      for (auto& s : envs) e.push_back(s.data());
      a.push_back(nullptr), e.push_back(nullptr);
      execvpe(a[0], a.data(), e.data());
      _exit(127);
    }
  }
  ~Server() {
    if (status_ == kRunning) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Exited() {
    int st = 0;
    if (status_ == kRunning && waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_ != kRunning;
  }
  // Whether the report is printed within the timeout.
  bool WaitReport(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return WaitFor([&] { return Exited() || Out().find("\twith the following flag:") != std::string::npos ||
                                Out().find("\n  --listen-address '") != std::string::npos; },
                   timeout) &&
           !Exited();
  }
  int Stop(int sig = SIGINT) {
    kill(pid_, sig);
    WaitFor([&] { return Exited(); }, std::chrono::seconds(40));
    return status_;
  }
  int Wait() {
    WaitFor([&] { return Exited(); }, std::chrono::seconds(60));
    return status_;
  }
  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }
  pid_t Pid() const { return pid_; }

  int listen = 0, http = 0, monitoring = 0;
  static constexpr int kRunning = -1000;

 private:
  const Home& home_;
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = kRunning;
};

// Local addresses and ports of the listening sockets that pid holds, as
// /proc/net/tcp writes them (hex).
std::vector<std::pair<std::string, int>> ListeningAddresses(pid_t pid) {
  std::set<std::string> inodes;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fds, ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::pair<std::string, int>> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "net" / table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st == "0A" && inodes.contains(inode)) {
        const size_t colon = local.find(':');
        out.emplace_back(local.substr(0, colon), std::stoi(local.substr(colon + 1), nullptr, 16));
      }
    }
  }
  return out;
}

constexpr const char* kClientScript = R"PY(
import sys, queue, base64
import grpc
from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2
from peer_support import committed

T = api_pb2.TxAPI
R = api_pb2.ResourceAPI
ch = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(ch).result(timeout=30)
stub = api_pb2_grpc.PlatformStub(ch)
md = [("authorization", "Basic " + base64.b64encode(("default:" + sys.argv[2]).encode()).decode())]

try:
    stub.ListResourceTypes(api_pb2.MiscAPI.ListResourceTypes.Request())
    print("anonymous=OK")
except grpc.RpcError as e:
    print("anonymous=" + e.code().name)

def write():
    q = queue.Queue()
    answers = stub.Tx(iter(q.get, None), metadata=md, timeout=20)
    n = [0]
    def ask(**kw):
        q.put(T.ClientMessage(request_id=n[0], **kw))
        n[0] += 1
        return next(answers)
    ask(tx_open=T.Open.Request(name="first", writable=T.Open.Request.WRITABLE))
    a = ask(resource_create_root=R.CreateRoot.Request(id=(1 << 63) | (1 << 62) | 1,
            type=base_types_pb2.ResourceType(name="run/root", version="1")))
    assert not a.HasField("error"), a
    c = ask(tx_commit=T.Commit.Request())
    q.put(None)
    list(answers)
    return [c]
c = committed(write)[-1]
print("commit=" + ("OK" if c.tx_commit.success and not c.HasField("error") else repr(c)))
)PY";

// A project whose previous copy of a block context cannot be deleted (a
// one-time writable field), so every cancellation of running blocks fails.
constexpr const char* kStuckProjectScript = R"PY(
import sys, queue, base64
import grpc
from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2
from peer_support import committed

T = api_pb2.TxAPI
R = api_pb2.ResourceAPI
ch = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(ch).result(timeout=30)
stub = api_pb2_grpc.PlatformStub(ch)
md = [("authorization", "Basic " + base64.b64encode(("default:" + sys.argv[2]).encode()).decode())]
LOCAL = 1 << 62
ROOT = 1 << 63

def write():
    q = queue.Queue()
    answers = stub.Tx(iter(q.get, None), metadata=md, timeout=20)
    n = [0]
    def ask(m):
        m.request_id = n[0]
        n[0] += 1
        q.put(m)
        a = next(answers)
        assert not a.HasField("error"), a
        return a
    m = T.ClientMessage()
    m.tx_open.name = "stuck"
    m.tx_open.writable = T.Open.Request.WRITABLE
    ask(m)
    project, value = ROOT | LOCAL | 1, LOCAL | 2
    m = T.ClientMessage()
    m.resource_create_root.id = project
    m.resource_create_root.type.name, m.resource_create_root.type.version = "UserProject", "2"
    ask(m)
    m = T.ClientMessage()
    m.resource_create_value.id = value
    m.resource_create_value.type.name, m.resource_create_value.type.version = "json/object", "1"
    m.resource_create_value.data = b'{"n":1}'
    ask(m)
    m = T.ClientMessage()
    m.field_create.type = base_types_pb2.ONE_TIME_WRITABLE
    m.field_create.id.resource_id, m.field_create.id.field_name = project, "b-prodCtxPrevious"
    ask(m)
    m = T.ClientMessage()
    m.field_set.field.resource_id, m.field_set.field.field_name = project, "b-prodCtxPrevious"
    m.field_set.value.resource_id = value
    ask(m)
    m = T.ClientMessage()
    m.tx_commit.SetInParent()
    c = ask(m)
    q.put(None)
    list(answers)
    return [c]
c = committed(write)[-1]
print("commit=" + ("OK" if c.tx_commit.success else repr(c)))
)PY";

std::string Token(const std::string& report) {
  std::smatch m;
  const std::string pattern = R"(\?token=([^\n]*)\n)";
  if (!std::regex_search(report, m, std::regex(pattern))) return {};
  return m[1];
}

TEST(MakeRunTest, DefaultsStartOnLoopbackWithEverythingUnderTheMainRoot) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  Home home;
  Server run(home);
  ASSERT_TRUE(run.WaitReport()) << run.Out() << run.Err();
  const std::string out = run.Out();
  const std::string address = "http://127.0.0.1:" + std::to_string(run.listen) + "?token=";
  EXPECT_THAT(out, HasSubstr("Orvane Backend started successfully.\n\n\tAddress: " + address));
  EXPECT_THAT(out, HasSubstr("\tRoot path: " + home.Root().string() + "\n"));
  EXPECT_THAT(out, HasSubstr("\tRunner:\n\t\tCPU: "));
  EXPECT_THAT(out, HasSubstr("\tData libraries:\n\t\thost: fs:/\n"));
  const std::string token = Token(out);
  ASSERT_EQ(token.size(), 16u) << out;

  const fs::path root = home.Root();
  EXPECT_TRUE(fs::exists(root / "rocksdb" / "CURRENT"));
  EXPECT_TRUE(fs::exists(root / "log" / "orvane.log"));
  EXPECT_EQ(ReadAll(root / "token.htpasswd"), "default:" + token);
  // The first dump comes one interval (20 s) after the start.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::error_code ec;
        return fs::is_directory(root / "metrics") && !fs::is_empty(root / "metrics", ec);
      },
      std::chrono::seconds(45)))
      << run.Err();
  std::set<int> ports;
  for (const auto& [addr, port] : ListeningAddresses(run.Pid())) {
    ports.insert(port);
    // 127.0.0.1, also as an IPv4-mapped address of a dual-stack socket.
    EXPECT_TRUE(addr == "0100007F" || addr == "0000000000000000FFFF00000100007F") << addr << ":" << port;
  }
  EXPECT_TRUE(ports.contains(run.listen) && ports.contains(run.monitoring)) << ::testing::PrintToString(ports);

  auto [rc, answers] = peer.Python(kClientScript, "127.0.0.1:" + std::to_string(run.listen) + " " + token);
  ASSERT_EQ(rc, 0) << answers;
  EXPECT_EQ(answers, "anonymous=UNAUTHENTICATED\ncommit=OK\n");

  // The defaults run the controllers in the process, and each of them
  // registers with the core, restores its state and listens for its
  // notifications.
  for (const char* logger :
       {"data.main-ctl", "data.data-import", "data.storage", "data.transfer", "runner.executor",
        "packageLoader.software"}) {
    const std::string done = std::string("\"logger\":\"") + logger + "\",\"msg\":\"start listening for notifications\"";
    EXPECT_TRUE(WaitFor([&] { return ReadAll(root / "log" / "orvane.log").find(done) != std::string::npos; },
                        std::chrono::seconds(20)))
        << logger;
  }

  EXPECT_EQ(run.Stop(SIGINT), 0) << run.Err();
  EXPECT_THAT(run.Err(), HasSubstr("Orvane services stopped"));
}

TEST(MakeRunTest, StartsInANetworkNamespaceWithOnlyLoopback) {
  const int probe = std::system("unshare -rn true >/dev/null 2>&1");
  if (probe != 0) GTEST_SKIP() << "the kernel refuses an unprivileged user and network namespace (unshare -rn)";
  Home home;
  Server run(home, {"unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""});
  ASSERT_TRUE(run.WaitReport()) << run.Out() << run.Err();
  EXPECT_THAT(run.Out(), HasSubstr("\tAddress: http://127.0.0.1:" + std::to_string(run.listen) + "?token="));
  // Without an external interface the suggested flag names none.
  EXPECT_THAT(run.Out(), HasSubstr("  --listen-address 'http://<YOUR_SERVER_IP>'\n"));
  EXPECT_EQ(run.Stop(SIGINT), 0) << run.Err();
}

TEST(MakeRunTest, ServiceActionsEndTheProcess) {
  {
    SCOPED_TRACE("queue limits");
    Home home;
    Server run(home, {}, {"--get-queue-limits", "--runner-local-cpu", "8"});
    EXPECT_EQ(run.Wait(), 0) << run.Err();
    const std::string out = run.Out();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_THAT(out, HasSubstr("{\"CPU\":{\"heavy\":{\"Cores\":8,"));
    size_t cores = 0;
    for (size_t at = out.find("\"Cores\":8,"); at != std::string::npos; at = out.find("\"Cores\":8,", at + 1)) ++cores;
    EXPECT_EQ(cores, 4u) << out;
  }
  for (const char* option : {"--only-verify-config", "--cancel-running-blocks"}) {
    SCOPED_TRACE(option);
    Home home;
    Server run(home, {}, {option});
    EXPECT_EQ(run.Wait(), 0) << run.Err();
    EXPECT_THAT(run.Out(), HasSubstr("Orvane Backend started successfully."));
    EXPECT_THAT(run.Err(), HasSubstr("Orvane services stopped"));
  }
  {
    SCOPED_TRACE("an unknown action in a file");
    Home home;
    const std::string file = (home.Path() / "c.yaml").string();
    std::ofstream(file) << "core: {grpc: {listen: '127.0.0.1:" << FreePort() << "'}, db: {path: "
                        << (home.Path() / "db").string() << "}}\nserviceAction: reboot\n";
    Server run(home, {}, {"--config", file});
    EXPECT_EQ(run.Wait(), 2);
    EXPECT_EQ(run.Err(), "Invalid command line options\n    unknown serviceAction \"reboot\": must be empty, "
                         "\"exit-after-start\" or \"cancel-running-blocks\"\n");
  }
  {
    SCOPED_TRACE("options checked together, status 2");
    Home home;
    Server run(home, {}, {"--log-level", "loud", "--runner-local-ram", "0%"});
    EXPECT_EQ(run.Wait(), 2);
    EXPECT_EQ(run.Err(),
              "Invalid command line options\n    'log-level': unrecognized level: \"loud\"\n"
              "    'runner-local-ram': zero percentage value is not allowed.\n"
              "      If you want Orvane Backend to automatically detect RAM on host and use 95% of it, set parameter "
              "to 0 (without percent sign)\n");
  }
}

// Without the metrics endpoint there is nothing to dump: the server starts
// with the dumps off and says so once.
TEST(MakeRunTest, NoMonitoringStartsWithTheDumpsOff) {
  Home home;
  Server run(home, {}, {"--no-monitoring", "--only-verify-config"});
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_THAT(run.Out(), HasSubstr("Orvane Backend started successfully."));
  const std::string err = run.Err();
  const std::string said = "Metrics dumps are off: '--no-monitoring' leaves no metrics endpoint to read them from";
  size_t times = 0;
  for (size_t at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << err;
  EXPECT_THAT(err, ::testing::Not(HasSubstr("failed to open metrics")));
  EXPECT_FALSE(fs::exists(home.Root() / "metrics"));
}

TEST(MakeRunTest, AFailedCancellationEndsWithStatusOneAfterTheStop) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  Home home;
  {
    Server run(home);
    ASSERT_TRUE(run.WaitReport()) << run.Out() << run.Err();
    auto [rc, answers] =
        peer.Python(kStuckProjectScript, "127.0.0.1:" + std::to_string(run.listen) + " " + Token(run.Out()));
    ASSERT_EQ(rc, 0) << answers;
    EXPECT_EQ(answers, "commit=OK\n");
    ASSERT_EQ(run.Stop(SIGINT), 0) << run.Err();
  }
  Server run(home, {}, {"--cancel-running-blocks"});
  EXPECT_EQ(run.Wait(), 1) << run.Err();
  EXPECT_THAT(run.Out(), HasSubstr("Orvane Backend started successfully."));
  EXPECT_THAT(run.Err(), HasSubstr("Failed to cancel running blocks"));
  EXPECT_THAT(run.Err(), HasSubstr("only multi-time writable fields can be deleted"));
  EXPECT_THAT(run.Err(), HasSubstr("Orvane services stopped"));
}

// The fenced block of lang in the README's section title; empty when none.
std::string ReadmeBlock(const std::string& title, const std::string& lang) {
  const std::string readme = ReadAll(fs::path(ORVANE_SOURCE_DIR) / "README.md");
  const size_t section = readme.find("\n## " + title + "\n");
  if (section == std::string::npos) return {};
  const size_t next = readme.find("\n## ", section + 1);
  const std::string fence = "\n```" + lang + "\n";
  const size_t begin = readme.find(fence, section);
  if (begin == std::string::npos || begin > next) return {};
  const size_t end = readme.find("\n```\n", begin + fence.size());
  if (end == std::string::npos) return {};
  return readme.substr(begin + fence.size(), end + 1 - begin - fence.size());
}

// The README's first client, its lines exactly as written there, against the
// server on its defaults: the stubs made as the README says, from the
// repository root, and the address as the report printed it.
TEST(MakeRunTest, TheReadmesFirstClientPingsAndCommits) {
  const std::string stubs = ReadmeBlock("A first client", "sh"), client = ReadmeBlock("A first client", "python");
  ASSERT_FALSE(stubs.empty());
  ASSERT_FALSE(client.empty());
  Home home;
  Server run(home);
  ASSERT_TRUE(run.WaitReport()) << run.Out() << run.Err();
  std::smatch m;
  const std::string out = run.Out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\tAddress: (\\S+)\n"))) << out;
  const std::string address = m[1];

  const fs::path script = home.Path() / "stubs.sh";
  std::ofstream(script) << stubs;
  auto [made, made_out] = qxapiproto::testing::PythonPeer::Run("cd " + std::string(ORVANE_SOURCE_DIR) +
                                                               " && env HOME=" + home.Path().string() + " sh -e " +
                                                               script.string());
  ASSERT_EQ(made, 0) << made_out;
  const fs::path dir = home.Path() / "orvane-client";
  std::ofstream(dir / "first_client.py") << client;
  auto [rc, answers] = qxapiproto::testing::PythonPeer::Run("cd " + dir.string() +
                                                            " && timeout 60 /usr/bin/python3 first_client.py '" +
                                                            address + "'");
  EXPECT_EQ(rc, 0) << answers;
  // Ping answers the version of the build, the one --version prints.
  EXPECT_STRNE(ORVANE_VERSION, "");
  EXPECT_EQ(answers, std::string("core version: ") + ORVANE_VERSION + "\ncommitted: True\n");
  EXPECT_EQ(run.Stop(SIGINT), 0) << run.Err();
}

TEST(MakeRunTest, DryRunConfiguresBuildsTheServerAloneAndStartsIt) {
  const std::string cmd = std::string("make -n -C ") + ORVANE_SOURCE_DIR + " run RUN_ARGS=--quiet 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  EXPECT_THAT(out, HasSubstr("bash scripts/install-deps.sh --run\n"));
  EXPECT_THAT(out, HasSubstr("cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo"));
  EXPECT_THAT(out, HasSubstr("cmake --build build --target orvane -j "));
  EXPECT_THAT(out, HasSubstr("build/cmd/orvane/orvane --quiet"));
  EXPECT_EQ(out.find("npm"), std::string::npos) << out;
  EXPECT_EQ(out.find("ctest"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvane::server
