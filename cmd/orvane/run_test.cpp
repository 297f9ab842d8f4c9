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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orvane/storage_peer_testing.h"
#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "qxapi/qxapiproto/python_peer.h"
#include "util/kxfs/kxfs_testing.h"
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
using testing::StoragePeer;
using testing::Token;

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
// in a fresh directory, and proxies that lead nowhere, then env's
// "NAME=value" entries. "{http}" in an argument is the HTTP port.
class Server {
 public:
  Server(const Home& home, const std::vector<std::string>& wrapper = {}, std::vector<std::string> args = {},
         const std::vector<std::string>& env = {})
      : home_(home) {
    listen = FreePort(), http = FreePort(), monitoring = FreePort();
    const int closed = FreePort();
    std::vector<std::string> argv = wrapper;
    argv.push_back(ORVANE_BIN);
    for (std::string a : args) {
      if (auto at = a.find("{http}"); at != std::string::npos) a.replace(at, 6, std::to_string(http));
      argv.push_back(std::move(a));
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (kv.rfind("QX_", 0) == 0 || kv.rfind("HOME=", 0) == 0 || kv.find("_proxy=") != std::string::npos ||
          kv.find("_PROXY=") != std::string::npos ||
          std::any_of(env.begin(), env.end(),
                      [&](const std::string& set) { return kv.substr(0, kv.find('=')) == set.substr(0, set.find('=')); })) {
        continue;
      }
      envs.push_back(kv);
    }
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closed);
    envs.insert(envs.end(), {"HOME=" + home.Path().string(), "QX_LISTEN_PORT=" + std::to_string(listen),
                             "QX_LISTEN_HTTP_PORT=" + std::to_string(http),
                             "QX_MONITORING_PORT=" + std::to_string(monitoring), "http_proxy=" + proxy,
                             "https_proxy=" + proxy, "HTTP_PROXY=" + proxy, "HTTPS_PROXY=" + proxy});
    envs.insert(envs.end(), env.begin(), env.end());
    out_ = (home.Path() / "out").string(), err_ = (home.Path() / "err").string();
    auto started = kxproc::testing::Child::Start({.args = argv, .env = envs, .out = out_, .err = err_});
    EXPECT_TRUE(started) << started.error().Text();
    if (started) child_ = std::move(*started);
  }
  ~Server() {
    if (child_) child_->Stop(SIGKILL);
  }
  bool Exited() {
    if (status_ == kRunning && (!child_ || !child_->Running())) {
      const kxproc::ExitState st = child_ ? child_->Wait() : kxproc::ExitState{};
      status_ = st.exited ? st.exit_code : -1;
    }
    return status_ != kRunning;
  }
  // Whether the report is printed within the timeout.
  bool WaitReport(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return kxtesting::WaitUntil(
               "the program's report or its exit",
               [&] {
                 return Exited() || Out().find("\twith the following flag:") != std::string::npos ||
                        Out().find("\n  --listen-address '") != std::string::npos;
               },
               timeout) &&
           !Exited();
  }
  int Stop(int sig = SIGINT) {
    (void)child_->Signal(sig);
    (void)kxtesting::WaitUntil(  // the status tells one that still runs
        "the program to exit", [&] { return Exited(); }, std::chrono::seconds(40));
    return status_;
  }
  int Wait() {
    (void)kxtesting::WaitUntil(  // the status tells one that still runs
        "the program to exit", [&] { return Exited(); }, std::chrono::seconds(60));
    return status_;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  pid_t Pid() const { return child_->Pid(); }

  int listen = 0, http = 0, monitoring = 0;
  static constexpr int kRunning = -1000;

 private:
  const Home& home_;
  std::string out_, err_;
  std::unique_ptr<kxproc::testing::Child> child_;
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
  EXPECT_EQ(ReadFile(root / "token.htpasswd"), "default:" + token);
  // The first dump comes one interval (20 s) after the start.
  EXPECT_TRUE(kxtesting::WaitUntil(
      "the first metrics dump",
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
    EXPECT_TRUE(kxtesting::WaitUntil(
        "the controller to listen for notifications",
        [&] { return ReadFile(root / "log" / "orvane.log").find(done) != std::string::npos; },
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
  const std::string readme = ReadFile(fs::path(ORVANE_SOURCE_DIR) / "README.md");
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

// A client of the storage: BlobUploads through the upload service and their
// parts by curl and urllib, and a stored item through the download service.
// Its first argument picks what it does.
constexpr const char* kStoragePeer = R"PY(
import base64, hashlib, json, os, socket, subprocess, sys, time, urllib.error, urllib.parse, urllib.request
import grpc
from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2
from qxapi.uploadapi import protocol_pb2 as up, protocol_pb2_grpc as up_grpc
from qxapi.downloadapi import protocol_pb2 as dl, protocol_pb2_grpc as dl_grpc
import storage_support
from storage_support import LOCAL, ROOT, MiB, kept

mode, addr, token, primary = sys.argv[1:5]
ch, stub, auth, tx, wait_field = storage_support.connect(addr, token, "storage-peer")

def data_of(rid):
    def get(m): m.resource_get.resource_id = rid
    return json.loads(tx([get], writable=False)[0].resource_get.resource.data)

def storage_blob(storage, body, path, ext, flagged=True):
    """The operations that make a blob of storage (local id 1) for the bytes
    stored at path, its flag left out unless flagged."""
    def blob(m):
        m.resource_create_value.id = LOCAL | 1
        m.resource_create_value.type.name, m.resource_create_value.type.version = "Blob/" + storage, "1"
        m.resource_create_value.data = json.dumps(
            {"hashOrigin": "Content/SHA256", "hashValue": hashlib.sha256(body).hexdigest()}).encode()
    def info(m):
        m.resource_key_value_set.resource_id = LOCAL | 1
        m.resource_key_value_set.key = "ctl/file/blobInfo"
        m.resource_key_value_set.value = json.dumps(
            {"path": path, "sizeBytes": str(len(body)), "extension": ext}).encode()
    def flag(m):
        m.resource_key_value_set_flag.resource_id = LOCAL | 1
        m.resource_key_value_set_flag.key = "ctl/file/uploadToPrimary"
        m.resource_key_value_set_flag.value = False
    return [blob, info, flag] if flagged else [blob, info]

def work_blob_copy(body, name, flagged=True):
    """A blob of the working-directory storage holding body at name, and its
    copy to the primary storage; the copy's id."""
    with open(os.path.join(os.path.dirname(primary), "work", name), "wb") as f:
        f.write(body)
    def copy(m):
        m.resource_create_struct.id = LOCAL | 2
        m.resource_create_struct.type.name, m.resource_create_struct.type.version = "BlobCopy/workToprimary", "1"
        m.resource_create_struct.data = json.dumps({"maxSpeedBytes": "0"}).encode()
    def source(m):
        m.field_set.field.resource_id, m.field_set.field.field_name = LOCAL | 2, "source"
        m.field_set.value.resource_id = LOCAL | 1
    ops = storage_blob("work", body, name, "bin", flagged) + [copy, source]
    return tx(ops + kept(LOCAL | 2, 1))[ops.index(copy)].resource_create_struct.resource_id

uploads = [0]
def new_upload(size):
    """A client's BlobUpload of size bytes: its storage upload's id, and the blob field's owner."""
    uploads[0] += 1
    def make(m):
        m.resource_create_struct.id = LOCAL | 1
        m.resource_create_struct.type.name, m.resource_create_struct.type.version = "BlobUpload", "1"
        m.resource_create_struct.data = json.dumps(
            {"sizeBytes": str(size), "localPath": "/home/user/upload-%d-%d.bin" % (os.getpid(), uploads[0]),
             "modificationTime": str(int(time.time()))}).encode()
    a = tx([make] + kept(LOCAL | 1, uploads[0]))
    req = a[0].resource_create_struct.resource_id
    return wait_field(req, "handle"), req

up_md = [auth, ("resourcetype", "BlobUpload/primary:1")]
u = up_grpc.UploadStub(ch)
def init(rid, timeout=30):
    return u.Init(up.uploadapi.Init.Request(resource_id=rid), metadata=up_md, timeout=timeout)
def part(rid, n, internal=True):
    return u.GetPartURL(up.uploadapi.GetPartURL.Request(resource_id=rid, part_number=n, is_internal_use=internal),
                        metadata=up_md, timeout=30)
def finalize(rid):
    return u.Finalize(up.uploadapi.Finalize.Request(resource_id=rid), metadata=up_md, timeout=30)

def with_range(url, value):
    parts = urllib.parse.urlsplit(url)
    q = [(k, v) for k, v in urllib.parse.parse_qsl(parts.query, keep_blank_values=True) if k != "range"]
    if value is not None:
        q.append(("range", value))
    return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(q)))

scratch = os.getcwd()
def curl(url, body, how):
    """Status and body of curl's PUT of body: "plain" without Expect, "expect" with
    Expect: 100-continue, "chunked" as a chunked body."""
    path = os.path.join(scratch, "part.bin")
    with open(path, "wb") as f:
        f.write(body)
    args = ["curl", "-sS", "-X", "PUT", "--data-binary", "@" + path, "-o", "-", "-w", "\n%{http_code}"]
    args += {"plain": ["-H", "Expect:"], "expect": ["-H", "Expect: 100-continue"],
             "chunked": ["-H", "Expect:", "-H", "Transfer-Encoding: chunked"]}[how]
    out = subprocess.run(args + [url], capture_output=True, check=True).stdout.decode(errors="replace")
    text, _, code = out.rpartition("\n")
    return int(code), text

def urllib_put(url, body, how):
    """Status and body of urllib's PUT: "plain" as its default form-encoded body,
    "chunked" as a chunked one."""
    data = body if how == "plain" else iter([body[i:i + 65536] for i in range(0, len(body), 65536)])
    req = urllib.request.Request(url, data=data, method="PUT")
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode(errors="replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")

def put(client, how, url, body):
    return (curl if client == "curl" else urllib_put)(url, body, how)

def item_file(url):
    return os.path.join(primary, urllib.parse.unquote(urllib.parse.urlsplit(url).path.split("/upload/", 1)[1]))

def payload(size, seed):
    block = hashlib.sha256(seed.encode()).digest() * 2048
    return (block * (size // len(block) + 1))[:size]

def blob_hash(req):
    return data_of(wait_field(req, "blob"))["hashValue"]

def expect(got, status, text=""):
    assert got[0] == status and text in got[1], "got %r, want %d %r" % (got, status, text)

if mode == "sizes":
    # Every size and form a client sends, each part up to the part size.
    cases = [(8193, [("curl", "plain")]), (8193, [("curl", "expect")]), (8193, [("curl", "chunked")]),
             (3 * MiB, [("urllib", "plain")]), (3 * MiB, [("urllib", "chunked")]),
             (5 * MiB + 8193, [("curl", "expect"), ("curl", "chunked")]),
             (5 * MiB + 1, [("urllib", "plain"), ("urllib", "chunked")])]
    for size, ways in cases:
        rid, req = new_upload(size)
        data = payload(size, "sizes %d %r" % (size, ways))
        r = init(rid)
        assert r.parts_count == len(ways), (size, r)
        for n, (client, how) in enumerate(ways, 1):
            p = part(rid, n)
            got = put(client, how, p.upload_url, data[p.chunk_start:p.chunk_end])
            assert got[0] == 200, (size, client, how, got)
        finalize(rid)
        assert blob_hash(req) == hashlib.sha256(data).hexdigest(), (size, ways)
        print("ok", size, " ".join(c + "/" + h for c, h in ways))

elif mode == "parts":
    # Parts that do not fit their upload are refused before anything is written.
    size = 12 * MiB
    rid, req = new_upload(size)
    data = payload(size, "parts")
    init(rid)
    p1, p2, p3 = part(rid, 1), part(rid, 2), part(rid, 3)
    assert (p1.chunk_start, p1.chunk_end, p3.chunk_end) == (0, 5 * MiB, size), (p1, p3)
    path = item_file(p1.upload_url)
    assert os.path.getsize(path) == size, os.path.getsize(path)
    # The last of these writes the first part's range (a chunked body too long).
    refused = [
        ("far outside the upload", with_range(p1.upload_url, "bytes=8589934592-8589934596"), b"12345", 400),
        ("no range", with_range(p1.upload_url, None), payload(16 * MiB, "x"), 400),
        ("another part's range", with_range(p1.upload_url, "bytes=%d-%d" % (p2.chunk_start, p2.chunk_end)),
         data[p2.chunk_start:p2.chunk_end], 400),
        ("a range past the end", with_range(p3.upload_url, "bytes=%d-%d" % (p3.chunk_start, size + 5)),
         data[p3.chunk_start:] + b"12345", 400),
        ("a body longer than its range", p1.upload_url, data[:5 * MiB + 1], 413),
    ]
    for name, url, body, status in refused:
        for client, how in (("curl", "plain"), ("urllib", "plain"), ("curl", "chunked")):
            got = put(client, how, url, body)
            assert got[0] == status, (name, client, how, got)
            assert os.path.getsize(path) == size, (name, os.path.getsize(path))
            now = open(path, "rb").read()
            if status == 413 and how == "chunked":
                # Found too long only once past its range: the range alone was written.
                now = bytes(p1.chunk_end) + now[p1.chunk_end:]
            assert now == bytes(size), (name, client, how, "bytes written")
    assert list(init(rid).uploaded_parts) == [], "a refused part was counted"
    for p in (p1, p2, p3):
        expect(put("curl", "plain", p.upload_url, data[p.chunk_start:p.chunk_end]), 200)
    finalize(rid)
    assert blob_hash(req) == hashlib.sha256(data).hexdigest()
    # A finalised item takes no more parts.
    for url in (p1.upload_url, with_range(p1.upload_url, "bytes=67108864-67109864")):
        got = put("curl", "plain", url, b"late" * 250)
        assert got[0] in (400, 404), got
    assert os.path.getsize(path) == size and open(path, "rb").read() == data

    # Parts at offsets of their own, then Finalize: the blob is the declared bytes.
    rid, req = new_upload(1000)
    small = payload(1000, "small")
    init(rid)
    p = part(rid, 1)
    path = item_file(p.upload_url)
    expect(put("curl", "plain", with_range(p.upload_url, "bytes=67108864-67109864"), small), 400)
    expect(put("curl", "plain", p.upload_url, small), 200)
    finalize(rid)
    assert blob_hash(req) == hashlib.sha256(small).hexdigest()
    assert os.path.getsize(path) == 1000
    print("ok parts")

elif mode == "finalize":
    # A part sent again (a retry) while the client asks to finalize: Finalize
    # is refused with a status to retry and the upload stays as it was; once
    # the part is in, Finalize answers and the blob holds the part's last bytes.
    size = 3 * MiB
    rid, req = new_upload(size)
    data = payload(size, "finalize")
    init(rid)
    p = part(rid, 1)
    expect(put("curl", "plain", p.upload_url, data[::-1]), 200)
    path = item_file(p.upload_url)
    url = urllib.parse.urlsplit(p.upload_url)
    again = socket.create_connection((url.hostname, url.port))
    again.sendall(("PUT %s?%s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n"
                   % (url.path, url.query, url.netloc, size)).encode())
    again.sendall(data[:2 * MiB])
    end = time.time() + 30
    while open(path, "rb").read(MiB) != data[:MiB]:
        assert time.time() < end, "the repeated part never reached its file"
        time.sleep(0.01)
    try:
        finalize(rid)
        raise SystemExit("Finalize answered while a part was being written")
    except grpc.RpcError as e:
        assert e.code() in (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.FAILED_PRECONDITION), (e.code(), e.details())
        assert "are still being written" in e.details(), e.details()
    again.sendall(data[2 * MiB:])
    answer = b""
    while b"\r\n" not in answer:
        got = again.recv(4096)
        assert got, answer
        answer += got
    again.close()
    assert answer.split(b"\r\n")[0].split()[1] == b"200", answer
    finalize(rid)
    assert blob_hash(req) == hashlib.sha256(data).hexdigest()
    print("ok finalize")

elif mode.startswith("save "):
    # A command's output saved file by file, one rule a file, on the server's
    # own settings: the save answers with all its outputs. A second number
    # is each file's index speed, in bytes a second.
    count = int(mode.split()[1])
    speed = [int(v) for v in mode.split()[2:3]]
    def create(m):
        m.resource_create_ephemeral.id = LOCAL | 1
        m.resource_create_ephemeral.type.name, m.resource_create_ephemeral.type.version = "WorkdirCreate", "1"
    wd = wait_field(tx([create] + kept(LOCAL | 1, 1))[0].resource_create_ephemeral.resource_id, "workdir")
    top = os.path.join(os.path.dirname(primary), "work", data_of(wait_field(wd, "storage"))["Location"])
    rules = []
    for i in range(count):
        rel = "d%d/f%d" % (i // 1000, i)
        if i % 1000 == 0:
            os.makedirs(os.path.join(top, "d%d" % (i // 1000)))
        with open(os.path.join(top, rel), "w") as f:
            f.write("file %d\n" % i)
        rules.append(dict({"blobKey": "f%d" % i, "type": "file", "filePath": rel},
                          **({"fileMaxIndexSpeed": speed[0]} if speed else {})))
    def ruleset(m):
        m.resource_create_value.id = LOCAL | 2
        m.resource_create_value.type.name, m.resource_create_value.type.version = "WorkdirSave/rules", "1"
        m.resource_create_value.data = json.dumps(rules).encode()
    def save(m):
        m.resource_create_ephemeral.id = LOCAL | 3
        m.resource_create_ephemeral.type.name, m.resource_create_ephemeral.type.version = "WorkdirSave", "1"
    def link(name, value):
        def f(m):
            m.field_set.field.resource_id, m.field_set.field.field_name = LOCAL | 3, name
            m.field_set.value.resource_id = value
        return f
    a = tx([ruleset, save, link("workdirIn", wd), link("rules", LOCAL | 2)] + kept(LOCAL | 3, 2))
    req = a[1].resource_create_ephemeral.resource_id
    started = time.time()
    wait_field(req, "workdirOut", limit=120)
    for name in ("progress", "blobsOut", "dataOut"):
        wait_field(req, name)
    print("ok save", count)
    print("answered in %.1f s" % (time.time() - started))

elif mode == "unflagged":
    # A client's own storage blob that lacks its flag, and a copy of it: the
    # copy gets the blob's error and the server goes on serving.
    copy = work_blob_copy(b"unflagged blob\n", "unflagged.bin", flagged=False)
    try:
        wait_field(copy, "incarnation")
        print("copied")
    except AssertionError as e:
        print("copy failed:", "UploadToPrimary flag" in str(e))
    rid, req = new_upload(10)
    assert init(rid).parts_count == 1
    print("ok serving")

elif mode.startswith("s3-work "):
    # On an S3 primary storage: a copy of a blob of the working-directory
    # storage into it, a client's upload in two parts, and the download of
    # the uploaded blob, each with data of its own seed.
    seed = mode.split()[1]
    body = payload(3 * MiB, "copy " + seed)
    copy = work_blob_copy(body, "copy-%s.bin" % seed)
    copied = data_of(wait_field(copy, "incarnation", limit=120))
    assert copied["hashValue"] == hashlib.sha256(body).hexdigest(), copied
    print("ok copy")

    size = 5 * MiB + 1000
    data = payload(size, "upload " + seed)
    rid, req = new_upload(size)
    r = init(rid)
    assert r.parts_count == 2, r
    for n in (1, 2):
        p = part(rid, n, internal=False)
        put = urllib.request.Request(p.upload_url, data=data[p.chunk_start:p.chunk_end], method=p.method,
                                     headers={h.Name: h.Value for h in p.headers})
        with urllib.request.urlopen(put, timeout=60) as answer:
            assert answer.status == 200, answer.status
    finalize(rid)
    # The blob's hash is the store's own (its ETag): the download checks the bytes.
    uploaded = wait_field(rid, "blob", limit=120)
    print("ok upload")

    d = dl_grpc.DownloadStub(ch)
    url = d.GetDownloadURL(dl.DownloadAPI.GetDownloadURL.Request(resource_id=uploaded),
                           metadata=[auth, ("resourcetype", "Blob/primary:1")], timeout=30).download_url
    with urllib.request.urlopen(url, timeout=60) as answer:
        assert answer.read() == data
    print("ok download")

elif mode == "new-upload":
    # A request of 1000 bytes, left for the test's own Init calls.
    print(new_upload(1000)[0])

elif mode.startswith("init "):
    # One Init of an upload, under the call's deadline if one is given: the
    # code and the text of its answer, and whether it came within 5 s of the
    # deadline.
    args = mode.split()
    limit = float(args[2]) if len(args) > 2 else 30
    started = time.time()
    try:
        print("OK", init(int(args[1]), limit).parts_count)
    except grpc.RpcError as e:
        print(e.code().name, e.details())
    if len(args) > 2:
        print("in time" if time.time() - started < limit + 5 else "late: %.1f s" % (time.time() - started))

elif mode == "download":
    # A stored item whose name needs escaping, served at its signed address.
    name = "named dir/a-b c%41+\u00e9.txt"
    body = b"stored bytes of a name that needs escaping"
    os.makedirs(os.path.join(primary, "named dir"), exist_ok=True)
    with open(os.path.join(primary, name), "wb") as f:
        f.write(body)
    a = tx(storage_blob("primary", body, name, "txt") + kept(LOCAL | 1, 1))
    rid = a[0].resource_create_value.resource_id
    d = dl_grpc.DownloadStub(ch)
    url = d.GetDownloadURL(dl.DownloadAPI.GetDownloadURL.Request(resource_id=rid),
                           metadata=[auth, ("resourcetype", "Blob/primary:1")], timeout=30).download_url
    assert url.startswith("http://"), url
    for variant in (url, url.replace("-", "%2D", 1), url.replace("%20", "%2520", 1)):
        out = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", variant], capture_output=True,
                             check=True).stdout
        text, _, code = out.rpartition(b"\n")
        if variant.count("%2520"):
            # Decoded once: "%20" is then part of the name, which is no item.
            assert code in (b"403", b"404"), (variant, code, text)
        else:
            assert code == b"200" and text == body, (variant, code, text)
    print("ok download")
)PY";

// The peer's run against a started server; its output.
std::string RunStoragePeer(const qxapiproto::testing::PythonPeer& peer, Server& run, const Home& home,
                           const std::string& what) {
  const std::string token = Token(run.Out());
  EXPECT_EQ(token.size(), 16u) << run.Out();
  auto [rc, out] = peer.Python(kStoragePeer, what + " 127.0.0.1:" + std::to_string(run.listen) + " " + token + " " +
                                                 (home.Root() / "primary").string());
  EXPECT_EQ(rc, 0) << out << run.Err();
  return out;
}

// The peer's run of what against a server on its defaults, started and
// stopped cleanly for it; its output.
std::string RunOnADefaultServer(const std::string& what) {
  qxapiproto::testing::PythonPeer peer;
  StoragePeer(peer);
  if (::testing::Test::HasFatalFailure()) return "";
  Home home;
  Server run(home);
  if (!run.WaitReport()) {
    ADD_FAILURE() << "no start: " << run.Out() << run.Err();
    return "";
  }
  std::string out = RunStoragePeer(peer, run, home, what);
  EXPECT_EQ(run.Stop(SIGINT), 0) << run.Err();
  return out;
}

// On the defaults a part goes to the server's own HTTP port: every size a
// client sends there, up to the part size, in every form curl and urllib
// send it (urllib's default is a form-encoded body), reaches its blob.
TEST(MakeRunTest, ClientUploadsOfEverySizeAndFormReachTheirBlobs) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(StoragePeer(peer));
  Home home;
  Server run(home);
  ASSERT_TRUE(run.WaitReport()) << run.Out() << run.Err();
  const std::string out = RunStoragePeer(peer, run, home, "sizes");
  EXPECT_EQ(out,
            "ok 8193 curl/plain\nok 8193 curl/expect\nok 8193 curl/chunked\nok 3145728 urllib/plain\n"
            "ok 3145728 urllib/chunked\nok 5251073 curl/expect curl/chunked\n"
            "ok 5242881 urllib/plain urllib/chunked\n");
  EXPECT_EQ(run.Stop(SIGINT), 0) << run.Err();
}

// A part's range is not signed: a range outside the upload or not the
// part's own, a body longer than its range and a part after the upload was
// finalised write nothing, and every blob holds the declared bytes.
TEST(MakeRunTest, PartsThatDoNotFitTheirUploadWriteNothing) {
  EXPECT_EQ(RunOnADefaultServer("parts"), "ok parts\n");
}

// A part sent again while the client finalizes: the refusal is one a client
// retries and leaves the upload as it was; the Finalize after it leads to
// the blob.
TEST(MakeRunTest, AFinalizeDuringARepeatedPartIsRefusedForARetry) {
  EXPECT_EQ(RunOnADefaultServer("finalize"), "ok finalize\n");
}

// Threads the process pid holds now.
int ThreadsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// Regular files below dir, none for a missing one.
size_t FilesBelow(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) ++n;
  return n;
}

// A save of a command's many small files, one rule a file, on the server's
// own settings: the whole save is one notification's transaction at the
// main data manager and another at the storage, which must not fail over
// the time that their size takes. Turning each file into its blob comes
// after the save answered. ORVANE_SAVE_FILES sets another count for a run
// by hand (100000 is the size to reach).
TEST(MakeRunTest, ASaveOfManySmallFilesAnswers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // 20,000 files are the count the unmended save failed at; the sanitizers'
  // build takes several times the test's wait for them.
  if (std::getenv("ORVANE_SAVE_FILES") == nullptr)
    GTEST_SKIP() << "the 20,000-file save outlasts its wait under the sanitizers; ORVANE_SAVE_FILES runs it";
#endif
  const char* files = std::getenv("ORVANE_SAVE_FILES");
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(StoragePeer(peer));
  Home home;
  Server run(home);
  ASSERT_TRUE(run.WaitReport()) << run.Out() << run.Err();
  const std::string count = files != nullptr ? files : "20000";
  const std::string out = RunStoragePeer(peer, run, home, "'save " + count + "'");
  EXPECT_THAT(out, ::testing::StartsWith("ok save " + count + "\n")) << run.Err().substr(0, 4000);
  std::cout << out;
  EXPECT_EQ(run.Stop(SIGINT), 0) << run.Err();
}

// What a save of many files leaves the server to do after it answered: an
// index run a file, here a slow one (a second for the few bytes of each), on
// the threads the server bounds them to, while it goes on serving; each file
// indexed is archived in the working-directory storage.
TEST(MakeRunTest, TheIndexingOfManySavedFilesHoldsFewThreads) {
  constexpr size_t kFiles = 600;
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(StoragePeer(peer));
  Home home;
  Server run(home);
  ASSERT_TRUE(run.WaitReport()) << run.Out() << run.Err();
  const int rest = ThreadsOf(run.Pid());
  std::atomic<int> peak{rest};
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      peak = std::max(peak.load(), ThreadsOf(run.Pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string count = std::to_string(kFiles);
  EXPECT_THAT(RunStoragePeer(peer, run, home, "'save " + count + " 10'"),
              ::testing::StartsWith("ok save " + count + "\n"));
  const fs::path archive = home.Root() / "work" / "archive";
  EXPECT_TRUE(kxtesting::WaitUntil(
      "every saved file to be indexed", [&] { return run.Exited() || FilesBelow(archive) >= kFiles; },
      std::chrono::minutes(2)))
      << FilesBelow(archive) << " indexed";
  sampler = {};
  ASSERT_FALSE(run.Exited()) << "the server died while it indexed: " << run.Err().substr(0, 4000);
  // The index runs' threads, the save's and the calls' own: far below a
  // thread a file.
  EXPECT_LE(peak.load() - rest, 128) << "threads at rest " << rest;
  EXPECT_EQ(run.Stop(SIGINT), 0) << run.Err();
}

// A download address carries the item's name escaped; decoded once, it
// names the item, also with an escape the signer would not have made.
TEST(MakeRunTest, DownloadsOfNamesThatNeedEscaping) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(StoragePeer(peer));
  Home home;
  Server run(home, {}, {"--primary-storage-fs-url", "http://127.0.0.1:{http}"});
  ASSERT_TRUE(run.WaitReport()) << run.Out() << run.Err();
  EXPECT_EQ(RunStoragePeer(peer, run, home, "download"), "ok download\n");
  EXPECT_EQ(run.Stop(SIGINT), 0) << run.Err();
}

// An S3 primary storage on the tests' S3 gateway with the fault proxy in
// front of the server's calls; clients reach the gateway directly.
std::vector<std::string> S3PrimaryArgs(const datactl::shared::s3c::testing::S3TestServer& s3,
                                       const kxnet::testing::FaultProxy& proxy) {
  using datactl::shared::s3c::testing::S3TestServer;
  return {"--primary-storage-s3", proxy.Endpoint() + "/" + s3.Bucket(), "--primary-storage-s3-region", "us-east-1",
          "--primary-storage-s3-key", S3TestServer::kAccessKey, "--primary-storage-s3-secret",
          S3TestServer::kSecretKey, "--primary-storage-s3-external-endpoint", s3.Endpoint()};
}

// A server whose primary storage is a bucket of the tests' S3 gateway,
// reached through a fault proxy; clients reach the gateway directly.
class S3PrimaryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(s3.Start(), "");
    ASSERT_EQ(s3.CreateBucket(), "");
    proxy.emplace(s3.Port());
    ASSERT_NE(proxy->Port(), 0);
    ASSERT_NO_FATAL_FAILURE(StoragePeer(peer));
    server.emplace(home, std::vector<std::string>{}, S3PrimaryArgs(s3, *proxy));
    ASSERT_TRUE(server->WaitReport()) << server->Out() << server->Err();
  }
  std::string Peer(const std::string& what) { return RunStoragePeer(peer, *server, home, what); }

  datactl::shared::s3c::testing::S3TestServer s3;
  std::optional<kxnet::testing::FaultProxy> proxy;
  qxapiproto::testing::PythonPeer peer;
  Home home;
  std::optional<Server> server;
};

// An Init that the store refused through all its retries opened nothing: the
// client's next Init, once the store answers again, is told that failure,
// in the code and text the request records, never that the data is there.
TEST_F(S3PrimaryRunTest, AnInitTheStoreRefusedIsAnsweredItsFailureNotAnUploadDone) {
  Server& run = *server;
  const std::string rid = Peer("new-upload");
  ASSERT_FALSE(rid.empty());
  const std::string init = "'init " + rid.substr(0, rid.size() - 1) + "'";

  proxy->Set(kxnet::testing::FaultProxy::Fault::kSlowDown);
  const std::string first = Peer(init);
  EXPECT_THAT(first, ::testing::StartsWith("INTERNAL Upload.Init: failed to initialize upload: "));
  EXPECT_THAT(first, HasSubstr("SlowDown"));
  proxy->Set(kxnet::testing::FaultProxy::Fault::kNone);
  const std::string again = Peer(init);
  EXPECT_THAT(again, ::testing::StartsWith("INTERNAL upload "));
  EXPECT_THAT(again, HasSubstr("SlowDown"));
  EXPECT_THAT(again, ::testing::Not(HasSubstr("already uploaded")));
  EXPECT_EQ(run.Stop(SIGINT), 0) << run.Err();
}

// A storage blob of a client's own making that the controllers cannot read
// fails the request that reads it, not the controllers: the server goes on.
TEST(MakeRunTest, AStorageBlobMissingItsFlagFailsItsCopyNotTheServer) {
  EXPECT_EQ(RunOnADefaultServer("unflagged"), "copy failed: True\nok serving\n");
}

// What the server does on an S3 store that throttles or drops its calls, and
// after: each round copies a blob of the working-directory storage into it,
// uploads a blob there and downloads it, all through the real server. Then
// a store that never answers.
TEST_F(S3PrimaryRunTest, CopiesUploadsAndDownloadsOfAnS3StorageOutlastItsPassingFaults) {
  using Fault = kxnet::testing::FaultProxy::Fault;
  Server& run = *server;
  struct Case {
    std::string name;
    Fault fault;
    double share;
  } cases[] = {
      {"every other call throttled", Fault::kSlowDown, 0.5},
      {"every other connection reset", Fault::kReset, 0.5},
      {"the store well again", Fault::kNone, 0},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy->Set(c.fault, c.share);
    const int faulted = proxy->Faulted();
    EXPECT_EQ(Peer("'s3-work " + std::to_string(++round) + "'"),
              "ok copy\nok upload\nok download\n");
    if (c.fault != Fault::kNone) {
      EXPECT_GT(proxy->Faulted(), faulted) << "no call met the fault";
    }
  }

  // A store that never answers holds an Init no longer than the call's
  // deadline, and the upload is opened once the store answers again.
  const std::string rid = Peer("new-upload");
  ASSERT_FALSE(rid.empty());
  const std::string init = "'init " + rid.substr(0, rid.size() - 1);
  proxy->Set(Fault::kSilent);
  const std::string held = Peer(init + " 5'");
  EXPECT_THAT(held, ::testing::StartsWith("DEADLINE_EXCEEDED"));
  EXPECT_THAT(held, ::testing::EndsWith("\nin time\n"));
  proxy->Set(Fault::kNone);
  EXPECT_EQ(Peer(init + "'"), "OK 1\n");
  EXPECT_EQ(run.Stop(SIGINT), 0) << run.Err();
}

// A hostile client of its own over raw HTTP/2 frames (the attack's mode,
// the server's address, the token, how many streams), beside a well-behaved
// client that commits a small transaction every 0.2 s on a connection of
// its own: what the attacker saw and the good client's times.
constexpr const char* kHostileStreamsScript = R"PY(
import base64, multiprocessing, queue, socket, sys, threading, time
import grpc
import h2.config, h2.connection, h2.errors, h2.events, h2.exceptions, h2.settings
from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2

mode, addr, token, total = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
host, port = addr.rsplit(":", 1)
T, R = api_pb2.TxAPI, api_pb2.ResourceAPI
auth = "Basic " + base64.b64encode(("default:" + token).encode()).decode()

def frame(msg):
    b = msg.SerializeToString()
    return b"\x00" + len(b).to_bytes(4, "big") + b

def headers(path, with_auth):
    h = [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", addr),
         ("content-type", "application/grpc"), ("te", "trailers")]
    if with_auth:
        h.append(("authorization", auth))
    return h

def connect():
    s = socket.create_connection((host, int(port)))
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection()
    s.sendall(c.data_to_send())
    return s, c

def pump(s, c, seen, block=False):
    """Reads what the server sent; False once the connection is gone."""
    s.settimeout(1.0) if block else s.setblocking(False)
    try:
        while True:
            d = s.recv(1 << 20)
            if not d:
                return False
            try:
                events = c.receive_data(d)
            except h2.exceptions.ProtocolError:
                return False
            for e in events:
                if isinstance(e, h2.events.RemoteSettingsChanged):
                    m = e.changed_settings.get(h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS)
                    if m is not None:
                        seen["max_streams"] = m.new_value
                elif isinstance(e, h2.events.ConnectionTerminated):
                    seen["goaway"] += 1
                elif isinstance(e, h2.events.DataReceived):
                    try:
                        c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                    except h2.exceptions.ProtocolError:
                        pass
                    if e.stream_id not in seen["served"]:
                        seen["served"].add(e.stream_id)
                        seen["answered"] += 1
                elif isinstance(e, h2.events.StreamReset):
                    seen["refused"] += 1
            out = c.data_to_send()
            if out:
                s.sendall(out)
            if block:
                return True
    except (BlockingIOError, InterruptedError, TimeoutError, socket.timeout):
        return True
    except OSError:
        return False
    finally:
        s.setblocking(True)

def reset_flood(seen):
    """Streams opened and reset at once, over a new connection whenever the
    server ends one."""
    if mode == "tx":
        path, body = "/Velmorin.QX.API.Platform/Tx", frame(
            T.ClientMessage(request_id=0, tx_open=T.Open.Request(name="x", writable=T.Open.Request.WRITABLE)))
    else:
        path, body = "/Velmorin.QX.API.Platform/Ping", frame(api_pb2.MaintenanceAPI.Ping.Request())
    h = headers(path, False)
    while seen["sent"] < total:
        s, c = connect()
        alive = True
        while alive and seen["sent"] < total:
            try:
                for _ in range(100):
                    sid = c.get_next_available_stream_id()
                    c.send_headers(sid, h)
                    c.send_data(sid, body)
                    c.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
                    seen["sent"] += 1
                s.sendall(c.data_to_send())
            except (OSError, h2.exceptions.ProtocolError):
                alive = False
                break
            alive = pump(s, c, seen)
        if not alive:
            seen["closed"] += 1
        s.close()

def open_streams(seen):
    """Read-only transactions opened and left open, rounds of them, each
    over one connection that the client closes at the round's end."""
    h = headers("/Velmorin.QX.API.Platform/Tx", True)
    body = frame(T.ClientMessage(request_id=0, tx_open=T.Open.Request(name="ro", writable=T.Open.Request.NOT_WRITABLE)))
    for _ in range(4):
        s, c = connect()
        seen["served"] = set()
        pump(s, c, seen, block=True)  # the server's settings, acknowledged
        # Past the advertised limit, as a client that ignores it would.
        c.remote_settings = h2.settings.Settings(client=False)
        opened = 0
        try:
            while opened < total:
                for _ in range(100):
                    sid = c.get_next_available_stream_id()
                    c.send_headers(sid, h)
                    c.send_data(sid, body)
                    opened += 1
                    seen["sent"] += 1
                s.sendall(c.data_to_send())
                if not pump(s, c, seen):
                    break
            deadline = time.time() + 5
            while time.time() < deadline and seen["answered"] + seen["refused"] < seen["sent"]:
                if not pump(s, c, seen, block=True):
                    break
        except (OSError, h2.exceptions.ProtocolError):
            seen["closed"] += 1
        seen["round_max"] = max(seen["round_max"], len(seen["served"]))
        s.close()

def attack(out):
    seen = {"served": set(), "round_max": 0, "sent": 0, "closed": 0, "goaway": 0, "answered": 0, "refused": 0, "max_streams": None}
    (reset_flood if mode in ("tx", "ping") else open_streams)(seen)
    del seen["served"]
    out.put(seen)

def good(stop, lat, failures):
    ch = grpc.insecure_channel(addr)
    stub = api_pb2_grpc.PlatformStub(ch)
    md = [("authorization", auth)]
    n = 0
    while not stop.is_set():
        n += 1
        t0 = time.monotonic()
        try:
            reqs = [T.ClientMessage(request_id=0, tx_open=T.Open.Request(name="good", writable=T.Open.Request.WRITABLE)),
                    T.ClientMessage(request_id=1, resource_create_root=R.CreateRoot.Request(
                        id=(1 << 63) | (1 << 62) | 1, type=base_types_pb2.ResourceType(name="good/root", version="1"))),
                    T.ClientMessage(request_id=2, tx_commit=T.Commit.Request())]
            answers = list(stub.Tx(iter(reqs), metadata=md, timeout=10))
            if not answers[-1].tx_commit.success or any(a.error.code for a in answers):
                failures.append(repr(answers[-1]))
        except grpc.RpcError as e:
            failures.append(e.code().name)
        lat.append(time.monotonic() - t0)
        stop.wait(0.2)

stop, lat, failures = threading.Event(), [], []
warm = threading.Thread(target=good, args=(stop, lat, failures))
warm.start()
while len(lat) < 3:
    time.sleep(0.05)
out = multiprocessing.Queue()
p = multiprocessing.Process(target=attack, args=(out,))
base = len(lat)
p.start()
seen = out.get()
p.join()
stop.set()
warm.join()
during = sorted(lat[base:]) or [0]
print("sent=%d closed=%d goaway=%d answered=%d round_max=%d refused=%d max_streams=%s" % (
    seen["sent"], seen["closed"], seen["goaway"], seen["answered"], seen["round_max"], seen["refused"],
    seen["max_streams"]))
print("good n=%d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f failures=%d %s" % (
    len(during), 1000 * during[len(during) // 2], 1000 * during[min(len(during) - 1, int(len(during) * 0.99))],
    1000 * during[-1], len(failures), failures[:3]))
)PY";

// Kilobytes of pid's resident memory.
long RSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Streams reset as fast as they open, without credentials, on Tx and on
// Ping (which takes none), and read-only transactions opened by the
// thousand on one connection past its advertised limit: the server
// advertises its limit, ends the connections that waste streams, logs the
// refusals with a count, and its memory stays within 100 MB of where it
// started.
TEST(MakeRunTest, HostileStreamsNeitherSwellTheServerNorHoldOtherClients) {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  struct Case {
    std::string name, mode;
    int streams;
    std::string strategy;  // the server's poll strategy; empty: its default
  };
  const std::vector<Case> cases = {
      {"Tx streams reset as they open", "tx", 60000, ""},
      // The other strategy reads a connection's streams at another pace.
      {"Tx streams reset as they open, under \"poll\"", "tx", 60000, "poll"},
      {"Ping streams reset as they open", "ping", 60000, ""},
      {"read-only transactions held open by the thousand, four rounds", "open", 10000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    Server run(home, {}, {},
               c.strategy.empty() ? std::vector<std::string>{} : std::vector<std::string>{"GRPC_POLL_STRATEGY=" + c.strategy});
    ASSERT_TRUE(run.WaitReport()) << run.Out() << run.Err();
    const std::string token = Token(run.Out());
    ASSERT_FALSE(token.empty()) << run.Out();
    const long start = RSSKiB(run.Pid());
    long peak = start;
    std::pair<int, std::string> result;
    std::thread attack([&] {
      result = peer.Python(kHostileStreamsScript, c.mode + " 127.0.0.1:" + std::to_string(run.listen) + " " +
                                                      token + " " + std::to_string(c.streams));
    });
    // The attack's own pace: sampled until the script ends.
    std::atomic<bool> ended = false;
    std::thread sampler([&] {
      while (!ended) {
        peak = std::max(peak, RSSKiB(run.Pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    attack.join();
    ended = true;
    sampler.join();
    const auto& [rc, out] = result;
    ASSERT_EQ(rc, 0) << out;
    std::printf("%s: %s    server RSS %ld MB at the start, %ld MB at the peak\n", c.name.c_str(), out.c_str(),
                start / 1024, peak / 1024);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(closed=(\d+) goaway=\d+ answered=\d+ round_max=(\d+) )"
                                                     R"(refused=\d+ max_streams=(\S+))")))
        << out;
    EXPECT_EQ(m[3].str(), "1024") << "the server advertises its stream limit";
    if (c.mode == "open") {
      EXPECT_LE(std::stoi(m[2].str()), 1024) << "one connection holds no more streams than its limit";
    } else {
      EXPECT_GE(std::stoi(m[1].str()), 1) << "the connection that wastes streams is ended";
    }
    EXPECT_THAT(out, HasSubstr(" failures=0 ")) << "every commit of the good client succeeds";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory in quarantine: the process's size says
    // nothing then of what the attack left held.
    EXPECT_TRUE(kxtesting::WaitUntil(
        "the process's size to come down", [&] { return RSSKiB(run.Pid()) < start + 100 * 1024; },
        std::chrono::seconds(30)))
        << "RSS " << RSSKiB(run.Pid()) / 1024 << " MB after the attack, " << start / 1024
        << " MB before";
#endif
    if (c.mode == "tx") {
      const std::string log = ReadFile(home.Root() / "log" / "orvane.log");
      size_t records = 0;
      for (size_t at = 0; (at = log.find("request authentication failed", at)) != std::string::npos; ++at) ++records;
      EXPECT_LT(records, 200u) << "a record for each of the refusals";
      EXPECT_THAT(log, HasSubstr("\"repeated\":")) << "the refusals left out are counted";
    }
    EXPECT_EQ(run.Stop(SIGINT), 0) << run.Err();
  }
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
