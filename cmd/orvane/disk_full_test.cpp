// The server program on a disk that fills up, as an operator meets it: its
// main root (the database, the service log and the metrics dumps) on a small
// tmpfs this test mounts, 16 clients committing through the API until the
// disk is full. The server stays up, refuses commits with a status that says
// why, loses nothing it acknowledged, and takes commits again by itself once
// the disk has room; a SIGKILL while full loses nothing either. And its
// primary storage on a block device that a machine crash empties of what
// was not flushed: no acknowledged upload is lost. Mounting needs root;
// elsewhere the tests are skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "cmd/orvane/process_testing.h"
#include "cmd/orvane/storage_peer_testing.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/tx.h"
#include "util/faultdisk/faultdisk_testing.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxgrpc/status.h"
#include "util/kxnet/kxnet_testing.h"
#include "util/kxos/kxos.h"
#include "util/kxproc/child_testing.h"
#include "util/kxtesting/wait.h"
#include "util/tracing/tracing.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using kxnet::testing::FreePort;

constexpr int kWriters = 16;
constexpr size_t kValueBytes = 256 << 10;
const qxapi::ResourceType kHolder{"disk/holder", "1"};

using kxfs::testing::ReadFile;

// The test's directory, with the disk mounted at root(): a tmpfs of its own.
class SmallDisk {
 public:
  SmallDisk() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-disk-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    fs::create_directories(Root());
    mounted_ = ::mount("tmpfs", Root().c_str(), "tmpfs", 0, "size=48m") == 0;
    if (!mounted_) why_ = kxos::ErrnoText(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(Root().c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  std::string Root() const { return (dir_ / "root").string(); }
  std::string Sub(const std::string& name) const { return (dir_ / name).string(); }
  // Room again: the disk grows to 512 MiB.
  void Grow() {
    ASSERT_EQ(::mount("tmpfs", Root().c_str(), "tmpfs", MS_REMOUNT, "size=512m"), 0) << kxos::ErrnoText(errno);
  }
  // Full again: the disk shrinks to what it holds and a little more.
  void Shrink() {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(Root().c_str(), &st), 0) << kxos::ErrnoText(errno);
    const uint64_t used = (st.f_blocks - st.f_bfree) * st.f_frsize;
    const std::string size = "size=" + std::to_string(used + (8 << 20));
    ASSERT_EQ(::mount("tmpfs", Root().c_str(), "tmpfs", MS_REMOUNT, size.c_str()), 0) << kxos::ErrnoText(errno);
  }

 private:
  fs::path dir_;
  std::string why_;
  bool mounted_ = false;
};

// The server on the disk's main root, its standard streams beside the disk;
// on its defaults where config is empty.
class Server {
 public:
  Server(const SmallDisk& disk, const std::string& config, int port) : disk_(disk), port_(port) {
    auto started = testing::StartServer({.main_root = disk.Root(),
                                         .config = config,
                                         .listen_port = port,
                                         .home = disk.Sub(""),
                                         .out = disk.Sub("server.out"),
                                         .err = disk.Sub("server.err")});
    EXPECT_TRUE(started) << started.error().Text();
    if (started) child_ = std::move(*started);
  }
  ~Server() {
    if (child_) child_->Stop(SIGKILL);
  }
  bool WaitStarted() { return testing::WaitStartReport(child_.get(), disk_.Sub("server.out")); }
  bool Running() const { return child_ && child_->Running(); }
  // Stops it with sig; its exit status, -1 when a signal ended it.
  int Stop(int sig) {
    const kxproc::ExitState st = child_->Stop(sig);
    child_.reset();
    return st.exited ? st.exit_code : -1;
  }
  std::string Out() const { return ReadFile(disk_.Sub("server.out")); }
  std::string Err() const { return ReadFile(disk_.Sub("server.err")); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  const SmallDisk& disk_;
  int port_;
  std::unique_ptr<kxproc::testing::Child> child_;
};

std::unique_ptr<qxapi::Qx> Connect(const std::string& address) {
  qxapi::Config cfg;
  cfg.Tracer = tracing::NewNop();
  cfg.ClientName = "disk-full-test";
  return qxapi::NewQx(kxlog::Nop(), cfg, grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
}

std::string Value(int writer, uint64_t i) {
  std::string v(kValueBytes, static_cast<char>('a' + writer));
  v.replace(0, 32, fmt::format("{:>16}{:>16}", writer, i));
  return v;
}
std::string Name(int writer, uint64_t i) { return fmt::format("disk/{}/{}", writer, i); }

// What the clients saw, shared by their threads.
struct Ledger {
  std::mutex mu;
  std::map<std::string, std::string> acknowledged;  // guarded by mu: name -> value
  std::vector<std::string> refusals;                 // guarded by mu: each refused commit's error
  std::vector<std::string> unexpected;               // guarded by mu: any other failure
};

// Commits one holder under its name with a value of kValueBytes: the
// commit's error (ErrCommitConflict for a conflict).
kxerr::Error CommitOne(qxapi::Qx& qx, const std::string& name, const std::string& value) {
  auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::seconds(60));
  auto tx = qx.NewTx(ctx, {.name = "disk-full-test", .writable = true});
  if (!tx) return tx.error();
  qxapi::ResourceID root = (*tx)->CreateRoot(kHolder);
  (*tx)->ResourceKeyValueSet(root, "data", value);
  (*tx)->ResourceNameSet(name, root);
  return (*tx)->Commit();
}

// 16 clients, each on a connection of its own, commit until each has been
// refused `refusals` times; a conflict is tried again, as a real client
// does. Each client numbers its commits on from next[writer], and leaves
// there the number of its next one.
void FillThroughTheAPI(const std::string& address, Ledger& ledger, std::map<int, uint64_t>& next,
                       int refusals) {
  std::vector<std::jthread> clients;
  for (int w = 0; w < kWriters; ++w) {
    clients.emplace_back([&, w, start = next[w]] {
      std::unique_ptr<qxapi::Qx> qx = Connect(address);
      int refused = 0;
      uint64_t i = start;
      while (refused < refusals) {
        const std::string name = Name(w, i), value = Value(w, i);
        kxerr::Error err = CommitOne(*qx, name, value);
        std::lock_guard l(ledger.mu);
        if (!err) {
          ledger.acknowledged[name] = value;
          ++i;
        } else if (kxerr::Is(err, qxapi::ErrCommitConflict)) {
          continue;
        } else if (kxgrpc::Code(err) == grpc::StatusCode::RESOURCE_EXHAUSTED) {
          ++refused;
          ledger.refusals.emplace_back(err.Text());
        } else {
          ledger.unexpected.emplace_back(err.Text());
          return;
        }
      }
      std::lock_guard l(ledger.mu);
      next[w] = i;
    });
  }
}

// Every acknowledged commit reads back with its value.
void ExpectAcknowledged(const std::string& address, const std::map<std::string, std::string>& acknowledged) {
  std::unique_ptr<qxapi::Qx> qx = Connect(address);
  auto tx = qx->NewTx(kxctx::Context::Background(), {.name = "disk-full-check"});
  ASSERT_TRUE(tx) << tx.error().Text();
  int missing = 0;
  for (const auto& [name, value] : acknowledged) {
    auto rid = (*tx)->ResourceNameGet(name);
    if (!rid) {
      ADD_FAILURE() << name << ": " << rid.error().Text();
      if (++missing > 5) break;
      continue;
    }
    auto data = (*tx)->ResourceKeyValueGet(*rid, "data");
    ASSERT_TRUE(data) << name << ": " << data.error().Text();
    ASSERT_EQ(data->size(), value.size()) << name;
    ASSERT_TRUE(*data == value) << name;
  }
  (*tx)->Discard();
}

TEST(DiskFullProcessTest, FullDiskRefusesCommitsLosesNothingAndResumesWithoutARestart) {
  SmallDisk disk;
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << disk.Why();
  const std::string db = disk.Root() + "/db";
  const int port = FreePort(), monitoring = FreePort();
  const std::string config = disk.Sub("orvane.yaml");
  std::ofstream(config) << "core:\n  grpc:\n    listen: \"127.0.0.1:" << port << "\"\n  db:\n    path: " << db
                        << "\nlogging:\n  level: info\n  destinations:\n    - type: dir\n      path: "
                        << disk.Root() << "/logs\n"
                        << "monitoring:\n  enabled: true\n  listen: 127.0.0.1:" << monitoring
                        << "\n  dumpTo: " << disk.Root() << "/dumps\n  dumpInterval: 1s\n  dumpRetention: 1h\n";
  const std::string refusalText = "database \"" + db + "\": no space left on device";

  Ledger ledger;
  std::map<int, uint64_t> next;
  {
    Server server(disk, config, port);
    ASSERT_TRUE(server.WaitStarted()) << server.Err();
    FillThroughTheAPI(server.Address(), ledger, next, 3);
    ASSERT_TRUE(ledger.unexpected.empty()) << ledger.unexpected.front();
    ASSERT_GE(ledger.refusals.size(), 3u * kWriters);
    for (const std::string& r : ledger.refusals) EXPECT_THAT(r, HasSubstr(refusalText));
    ASSERT_FALSE(ledger.acknowledged.empty());
    ASSERT_TRUE(server.Running()) << server.Err();
    // Reads go on while the disk is full.
    ExpectAcknowledged(server.Address(), ledger.acknowledged);

    disk.Grow();
    // RocksDB tries to resume every second: well within this deadline.
    std::unique_ptr<qxapi::Qx> qx = Connect(server.Address());
    kxerr::Error last;
    uint64_t attempt = 0;
    EXPECT_TRUE(kxtesting::WaitUntil(
        "a commit once the disk has room",
        [&] {
          const std::string name = Name(kWriters, attempt), value = Value(kWriters, attempt);
          ++attempt;
          last = CommitOne(*qx, name, value);
          if (!last) {
            ledger.acknowledged[name] = value;
            return true;
          }
          if (!kxerr::Is(last, qxapi::ErrCommitConflict)) {
            EXPECT_THAT(std::string(last.Text()), HasSubstr(refusalText));
          }
          return false;
        },
        std::chrono::seconds(5)));
    ASSERT_FALSE(last) << "no commit within 5 s of the disk having room: " << last.Text();
    ExpectAcknowledged(server.Address(), ledger.acknowledged);

    // The service log lay on the full disk: each time it was refused, the
    // standard error says so once, and the count once writing resumed.
    std::istringstream err(server.Err());
    bool failing = false;
    for (std::string line; std::getline(err, line);) {
      if (line.starts_with("write error: ")) {
        EXPECT_FALSE(failing) << "a second report of the same refusal: " << line;
        failing = true;
      } else if (line.starts_with("log: ") && line.find(" records lost: ") != std::string::npos) {
        EXPECT_TRUE(failing) << line;
        failing = false;
      }
    }
    EXPECT_EQ(server.Stop(SIGINT), 0) << server.Err();
  }
  {
    Server server(disk, config, port);
    ASSERT_TRUE(server.WaitStarted()) << server.Err();
    ExpectAcknowledged(server.Address(), ledger.acknowledged);

    // Full again, and killed while full.
    ASSERT_NO_FATAL_FAILURE(disk.Shrink());
    FillThroughTheAPI(server.Address(), ledger, next, 2);
    ASSERT_TRUE(ledger.unexpected.empty()) << ledger.unexpected.front();
    ASSERT_TRUE(server.Running()) << server.Err();
    EXPECT_EQ(server.Stop(SIGKILL), -1);
  }
  disk.Grow();
  Server server(disk, config, port);
  ASSERT_TRUE(server.WaitStarted()) << server.Err();
  ExpectAcknowledged(server.Address(), ledger.acknowledged);
  EXPECT_FALSE(CommitOne(*Connect(server.Address()), Name(kWriters + 1, 0), Value(kWriters + 1, 0)));
  EXPECT_EQ(server.Stop(SIGINT), 0) << server.Err();
}

// The database on a disk that fails every I/O, then on one whose syncs fail
// (the tests' own FUSE file system): the server stays up, every refused
// commit answers RESOURCE_EXHAUSTED naming the database and the error, and a
// start after each spell has every acknowledged commit.
TEST(DiskFullProcessTest, FailingDiskRefusesCommitsWithOneStatusAndLosesNothing) {
  SmallDisk disk;
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << disk.Why();
  faultdisk::testing::FaultDisk failing(disk.Sub("fault"));
  if (!failing.Mounted()) GTEST_SKIP() << "cannot mount the failing disk here: " << failing.Why();
  const std::string db = failing.Root() + "/db";
  const int port = FreePort();
  const std::string config = disk.Sub("orvane.yaml");
  std::ofstream(config) << "core:\n  grpc:\n    listen: \"127.0.0.1:" << port << "\"\n  db:\n    path: " << db
                        << "\nlogging:\n  level: info\n";
  const std::string refusalText = "database \"" + db + "\": input/output error";
  Ledger ledger;
  std::map<int, uint64_t> next;
  for (std::string_view mode : {faultdisk::testing::kEio, faultdisk::testing::kFailSync}) {
    SCOPED_TRACE(mode);
    Server server(disk, config, port);
    ASSERT_TRUE(server.WaitStarted()) << server.Err();
    ExpectAcknowledged(server.Address(), ledger.acknowledged);
    // The disk fails once the writers have had some commits acknowledged.
    const size_t before = ledger.acknowledged.size();
    std::jthread breaker([&, before](std::stop_token stop) {
      EXPECT_TRUE(kxtesting::WaitUntil("20 more acknowledged commits", [&] {
        if (stop.stop_requested()) return true;
        std::lock_guard l(ledger.mu);
        return ledger.acknowledged.size() >= before + 20;
      }));
      if (stop.stop_requested()) return;
      failing.Set(mode);
    });
    FillThroughTheAPI(server.Address(), ledger, next, 3);
    breaker.join();
    ASSERT_TRUE(ledger.unexpected.empty()) << ledger.unexpected.front();
    for (const std::string& r : ledger.refusals) EXPECT_THAT(r, HasSubstr(refusalText));
    ASSERT_TRUE(server.Running()) << server.Err();
    failing.Set(faultdisk::testing::kOk);
    EXPECT_EQ(server.Stop(SIGINT), 0) << server.Err();
  }
  Server server(disk, config, port);
  ASSERT_TRUE(server.WaitStarted()) << server.Err();
  ExpectAcknowledged(server.Address(), ledger.acknowledged);
  EXPECT_FALSE(CommitOne(*Connect(server.Address()), Name(kWriters + 1, 0), Value(kWriters + 1, 0)));
  EXPECT_EQ(server.Stop(SIGINT), 0) << server.Err();
}

// A storage client: uploads of 1 MiB through the upload service, each on
// its own BlobUpload, and downloads of blobs through the download service.
// Its first argument picks what it does.
constexpr const char* kStorageClient = R"PY(
import hashlib, itertools, sys, threading, urllib.error, urllib.request
import grpc
from qxapi.uploadapi import protocol_pb2 as up
from qxapi.downloadapi import protocol_pb2 as dl, protocol_pb2_grpc as dl_grpc
import storage_support
from storage_support import MiB, new_upload

mode, addr, token = sys.argv[1:4]
ch, stub, auth, tx, wait_field = storage_support.connect(addr, token, "storage-client")

def upload(n, data):
    """A client's upload of data as the n-th BlobUpload, kept by a root of
    the client's own; its blob once Finalize answered and the blob is set."""
    rid, u, md, p = new_upload(ch, auth, tx, wait_field, n, len(data), "/home/user/crash-%d.bin" % n)
    put = urllib.request.Request(p.upload_url, data=data[p.chunk_start:p.chunk_end], method="PUT")
    with urllib.request.urlopen(put, timeout=30) as answer:
        assert answer.status == 200, answer.status
    u.Finalize(up.uploadapi.Finalize.Request(resource_id=rid), metadata=md, timeout=30)
    return wait_field(rid, "blob")

if mode == "upload":
    # Threads of uploads, each acknowledged one printed as "ok <blob> <sha256>"
    # as soon as it is; the first failure ends its thread.
    threads, limit = int(sys.argv[4]), int(sys.argv[5])
    numbers, out = itertools.count(1), threading.Lock()
    def work():
        while (n := next(numbers)) <= limit:
            data = hashlib.sha256(b"upload %d" % n).digest() * (MiB // 32)
            try:
                blob = upload(n, data)
            except BaseException as e:
                with out:
                    print("failed", n, repr(e)[:300].replace("\n", " "), flush=True)
                return
            with out:
                print("ok", blob, hashlib.sha256(data).hexdigest(), flush=True)
    ts = [threading.Thread(target=work) for _ in range(threads)]
    for t in ts: t.start()
    for t in ts: t.join()

elif mode == "download":
    # Each "<blob> <sha256>" line of the file named: "intact", "refused <code>"
    # for a refusal of its address, else what its download answered.
    d = dl_grpc.DownloadStub(ch)
    for line in open(sys.argv[4]):
        blob, want = line.split()
        try:
            url = d.GetDownloadURL(dl.DownloadAPI.GetDownloadURL.Request(resource_id=int(blob)),
                                   metadata=[auth, ("resourcetype", "Blob/primary:1")], timeout=30).download_url
        except grpc.RpcError as e:
            print(blob, "refused", e.code().name, e.details().replace("\n", " "))
            continue
        try:
            with urllib.request.urlopen(url, timeout=30) as answer:
                status, body = answer.status, answer.read()
        except urllib.error.HTTPError as e:
            print(blob, "status", e.code)
            continue
        except Exception as e:
            print(blob, "broken", repr(e)[:300].replace("\n", " "))
            continue
        got = hashlib.sha256(body).hexdigest()
        print(blob, "intact" if got == want else "served %d %d bytes, other bytes" % (status, len(body)))
)PY";

// The primary storage (<main root>/primary) on an ext4 whose block device
// keeps only what was flushed to it. Clients upload blobs of 1 MiB; once
// some are acknowledged (Finalize answered and the blob is set), the
// machine stops: the device drops every unsynced write, and the server is
// killed with the clients. After e2fsck and a start on the same main root
// every acknowledged blob downloads with its bytes: Finalize made its item
// durable. Were one lost all the same, its address must be refused with
// DATA_LOSS; none may come back short, empty or other with success.
TEST(FailingStorageProcessTest, AMachineCrashLosesNoAcknowledgedUpload) {
  SmallDisk disk;
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << disk.Why();
  faultdisk::testing::BlockDisk primary(disk.Sub("block"), 128, disk.Root() + "/primary");
  if (!primary.Mounted()) GTEST_SKIP() << "cannot mount the failing block disk here: " << primary.Why();
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(testing::StoragePeer(peer));
  peer.Write("peer.py", kStorageClient);
  const int port = FreePort();
  const std::string config;  // the defaults: every service, the database under the main root
  constexpr int kAcknowledged = 30;
  std::map<std::string, std::string> acknowledged;  // blob -> sha256 of its bytes
  {
    Server server(disk, config, port);
    ASSERT_TRUE(server.WaitStarted()) << server.Err();
    auto started = kxproc::testing::Child::Start(
        {.args = {"/usr/bin/python3", "peer_main.py", "peer.py", "upload", server.Address(), testing::Token(server.Out()), "6",
                  "200"},
         .dir = peer.Dir().string(),
         .pipe_out = true,
         .err = disk.Sub("client.err")});
    ASSERT_TRUE(started) << started.error().Text();
    std::unique_ptr<kxproc::testing::Child> client = std::move(*started);
    kxproc::testing::LineReader lines(client->TakeStdout());
    // A line read here was printed once its upload was acknowledged, so
    // before the crash below; what is acknowledged after it is not asked for.
    while (acknowledged.size() < kAcknowledged) {
      std::optional<std::string> line = lines.Next();
      ASSERT_TRUE(line) << "the clients ended: " << ReadFile(disk.Sub("client.err")) << server.Err();
      std::istringstream words(*line);
      std::string kind, blob, hash;
      words >> kind >> blob >> hash;
      ASSERT_EQ(kind, "ok") << *line << server.Err();
      acknowledged[blob] = hash;
    }
    primary.Set(faultdisk::testing::kCrash);
    (void)client->Stop(SIGKILL);
    EXPECT_EQ(server.Stop(SIGKILL), -1);
  }
  ASSERT_TRUE(primary.Crash()) << "the disk did not come back";
  const std::string list = disk.Sub("acknowledged.txt");
  {
    std::ofstream out(list);
    for (const auto& [blob, hash] : acknowledged) out << blob << " " << hash << "\n";
  }
  Server server(disk, config, port);
  ASSERT_TRUE(server.WaitStarted()) << server.Err();
  auto [rc, out] = peer.Python(kStorageClient, "download " + server.Address() + " " + testing::Token(server.Out()) + " " + list);
  ASSERT_EQ(rc, 0) << out;
  std::istringstream answers(out);
  int intact = 0, lines = 0;
  std::vector<std::string> lost;
  for (std::string line; std::getline(answers, line); ++lines) {
    if (line.ends_with(" intact")) {
      ++intact;
    } else if (line.find(" refused DATA_LOSS ") != std::string::npos) {
      lost.push_back(line);
    } else {
      ADD_FAILURE() << "an acknowledged upload neither intact nor refused with DATA_LOSS: " << line;
    }
  }
  EXPECT_EQ(lines, static_cast<int>(acknowledged.size())) << out;
  std::cout << intact << " of " << acknowledged.size() << " acknowledged uploads intact, " << lost.size()
            << " refused with DATA_LOSS\n";
  // Lost, though refused as it should be: Finalize syncs the item and its
  // directory before the blob is committed, so no crash takes an
  // acknowledged upload.
  EXPECT_THAT(lost, ::testing::IsEmpty());
  EXPECT_EQ(server.Stop(SIGINT), 0) << server.Err();
}

// The core refuses an operation past its staged limit and keeps the
// transaction open, and a commit of it would store what was staged before
// the refusal. The client library never sends that commit: its Commit
// reports the refusal and nothing of the transaction is stored, so a
// client that trusts the answer and writes the work again stores it once.
// The sets are tiny, so that the commit is on its way before the refusal
// comes back.
TEST(StagedLimitProcessTest, ACommitAfterARefusedOperationStoresNothingAndSaysSo) {
  SmallDisk disk;
  const int port = FreePort();
  const std::string config = disk.Sub("orvane.yaml");
  std::ofstream(config) << "core:\n  txStagedLimit: 2MiB\n  openTxStagedLimit: 0\n  grpc:\n    listen: \"127.0.0.1:"
                        << port << "\"\n  db:\n    path: " << disk.Root() << "/db\n";
  Server server(disk, config, port);
  ASSERT_TRUE(server.WaitStarted()) << server.Err();
  std::unique_ptr<qxapi::Qx> qx = Connect(server.Address());
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 20) << "every commit lost to another transaction";
    auto tx = qx->NewTx(kxctx::Context::Background(), {.name = "staged-limit-test", .writable = true});
    ASSERT_TRUE(tx) << tx.error().Text();
    const qxapi::ResourceID root = (*tx)->CreateRoot(kHolder);
    (*tx)->ResourceNameSet("staged/holder", root);
    for (int i = 0; i < 400; ++i) (*tx)->ResourceKeyValueSet(root, fmt::format("k{}", i), "v");
    kxerr::Error err = (*tx)->Commit();
    if (kxerr::Is(err, qxapi::ErrCommitConflict)) continue;
    ASSERT_TRUE(err) << "the commit answered success over a refused operation";
    EXPECT_EQ(kxgrpc::Code(err), grpc::StatusCode::RESOURCE_EXHAUSTED) << err.Text();
    EXPECT_THAT(std::string(err.Text()), HasSubstr("setting core.txStagedLimit")) << err.Text();
    break;
  }
  auto read = qx->NewTx(kxctx::Context::Background(), {.name = "staged-limit-check"});
  ASSERT_TRUE(read) << read.error().Text();
  auto stored = (*read)->ResourceNameGet("staged/holder");
  EXPECT_TRUE(!stored && kxerr::Is(stored.error(), qxapi::ErrResourceNameDoesNotExist))
      << (stored ? "the refused transaction was stored as " + stored->String() : stored.error().Text());
  (*read)->Discard();
  EXPECT_EQ(server.Stop(SIGINT), 0) << server.Err();
}

}  // namespace
}  // namespace orvane::server
