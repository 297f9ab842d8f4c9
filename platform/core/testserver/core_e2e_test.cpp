// The Core service as a process of its own (the API test server), reached by
// an independent client (Debian's Python gRPC) over TCP, and holding its
// database directory against a second opener.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/core/testserver/server_process.h"
#include "platform/core/coresvc/core.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/db/storage.h"
#include "qxapi/qxapiproto/python_peer.h"

namespace orvane::core::coresvc {
namespace {

using testserver::ServerProcess;

TEST(CoreProcessTest, ADirectoryHeldByAnotherProcessIsTheLockError) {
  db::rocksdrv::testing::TempDir dir;
  ServerProcess holder(dir.Sub("db"));
  ASSERT_FALSE(holder.Address().empty());
  pkg::cfg::Service config;
  config.db.path = dir.Sub("db");
  config.LoadDefaults();
  auto c = Core::New(kxlog::Nop(), config);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(kxerr::Is(c.error(), db::ErrDBLockFailed)) << c.error().Text();
  EXPECT_TRUE(std::string(c.error().Text()).starts_with("cannot init rocksDB driver: "))
      << c.error().Text();
  EXPECT_EQ(holder.Kill(SIGINT), 0);
}

// A transaction stream as a client speaks it, one request and its answer at
// a time; the scripts below start with it.
constexpr const char* kTxPrelude = R"PY(
import sys, threading, queue, time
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
        self.answers = stub.Tx(iter(self.q.get, None))
        w = T.Open.Request.WRITABLE if writable else T.Open.Request.NOT_WRITABLE
        self.id = self.ask(tx_open=T.Open.Request(name=name, writable=w)).tx_open.tx.id
    # The next request, numbered; send it to get its answer.
    def message(self, **kw):
        m = T.ClientMessage(request_id=self.n, **kw)
        self.n += 1
        return m
    def send(self, m):
        self.q.put(m)
        return next(self.answers)
    def ask(self, **kw):
        return self.send(self.message(**kw))
    def close(self):
        self.q.put(None)
        rest = list(self.answers)
        return rest

def rtype(name):
    return base_types_pb2.ResourceType(name=name, version="1")

stub = api_pb2_grpc.PlatformStub(grpc.insecure_channel(sys.argv[1]))
)PY";

// Writes a graph, reads it back read-only, loses a write race without an
// error, and shows which failing answers end a transaction.
constexpr const char* kClientScript = R"PY(

def write():
    tx = Tx(stub, "write", True)
    global root
    root = tx.ask(resource_create_root=R.CreateRoot.Request(id=ROOT | LOCAL | 1, type=rtype("e2e/root"))).resource_create_root.resource_id
    st = tx.ask(resource_create_struct=R.CreateStruct.Request(id=LOCAL | 2, type=rtype("e2e/struct"), data=b'{"b":1,"a":2}')).resource_create_struct.resource_id
    val = tx.ask(resource_create_value=R.CreateValue.Request(id=LOCAL | 3, type=rtype("e2e/value"), data=b'"v"')).resource_create_value.resource_id
    assert root & (ROOT | LOCAL) == ROOT and not st & LOCAL and not val & LOCAL, (root, st, val)
    # Unreferenced structures and values are collected at commit: they are
    # read back in their own transaction, through their local identifiers.
    for rid, local, kind, data in ((st, LOCAL | 2, 1, b'{"a":2,"b":1}'), (val, LOCAL | 3, 2, b'"v"')):
        got = tx.ask(resource_get=R.Get.Request(resource_id=local)).resource_get.resource
        assert got.id == rid and got.kind == kind and got.data == data, got
    a = tx.ask(tx_commit=T.Commit.Request())
    tx.close()
    return [a]
a = committed(write)[-1]
assert a.tx_commit.success and not a.HasField("error"), a

ro = Tx(stub, "read", False)
got = ro.ask(resource_get=R.Get.Request(resource_id=root)).resource_get.resource
assert got.id == root and got.type.name == "e2e/root", got
assert ro.ask(resource_exists=R.Exists.Request(resource_id=root)).resource_exists.exists
# Written in a read-only transaction: refused, and the stream ends.
a = ro.ask(resource_create_root=R.CreateRoot.Request(id=ROOT | LOCAL | 9, type=rtype("e2e/root")))
assert a.error.code == grpc.StatusCode.INTERNAL.value[0] and "read-only" in a.error.message, a
try:
    ro.close()
    raise SystemExit("read-only write did not end the stream")
except grpc.RpcError as e:
    assert e.code() == grpc.StatusCode.INTERNAL, e

# Two writers of one resource: one commit wins, the other loses without an
# error. The first to commit can lose too, to the core's own event
# transactions, and the second then wins; only when both lost is the pair
# written again.
pair, ids = [], []
def two_writers():
    t1, t2 = Tx(stub, "w1", True), Tx(stub, "w2", True)
    for t in (t1, t2):
        a = t.ask(resource_remove=R.Remove.Request(id=root))
        assert not a.HasField("error"), a
    a1 = t1.ask(tx_commit=T.Commit.Request())
    a2 = t2.ask(tx_commit=T.Commit.Request())
    t1.close(); t2.close()
    pair[:] = [a1, a2]
    ids[:] = [t1.id, t2.id]
    return [a2 if a2.tx_commit.success else a1]
committed(two_writers)
won = [a for a in pair if a.tx_commit.success]
lost = [a for a in pair if not a.tx_commit.success]
assert len(won) == 1 and len(lost) == 1, pair
assert not won[0].HasField("error") and not lost[0].HasField("error"), pair
# The commit marks the root deleted; the core's events of that commit take
# it away, and until then a read still finds it.
winner = ids[0] if pair[0].tx_commit.success else ids[1]
stub.TxSync(T.Sync.Request(tx_id=winner), timeout=30)

# NotFound keeps the transaction; the next request is answered.
def not_found():
    t = Tx(stub, "nf", True)
    a = t.ask(resource_get=R.Get.Request(resource_id=root))
    assert a.error.code == grpc.StatusCode.NOT_FOUND.value[0], a
    assert t.ask(resource_create_root=R.CreateRoot.Request(id=ROOT | LOCAL | 5, type=rtype("e2e/root"))).resource_create_root.resource_id
    c = t.ask(tx_commit=T.Commit.Request())
    t.close()
    return [c]
a = committed(not_found)[-1]
assert a.tx_commit.success and not a.HasField("error"), a
print("ok")
)PY";

// Runs script after the preludes with the server's address and args as its
// arguments; it must exit 0 and print "ok" and what follows in want.
void RunPeer(const ServerProcess& server, const std::string& script, const std::string& args = "",
             const std::string& want = "ok") {
  qxapiproto::testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  auto [rc, out] = peer.Python(std::string(kTxPrelude) + script, server.Address() + " " + args);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(want), std::string::npos) << out;
}

TEST(CoreProcessTest, PythonClientWritesAndReadsThroughTheServerProcess) {
  db::rocksdrv::testing::TempDir dir;
  ServerProcess server(dir.Sub("db"));
  ASSERT_FALSE(server.Address().empty());
  ASSERT_NO_FATAL_FAILURE(RunPeer(server, kClientScript));
  EXPECT_EQ(server.Kill(SIGINT), 0);
}

// What one request of 1 MiB of data charges to its transaction: the request
// as encoded and the engine's record of the change.
constexpr const char* kStagingPrelude = R"PY(
CHANGE_RECORD = 8192
EXHAUSTED = grpc.StatusCode.RESOURCE_EXHAUSTED.value[0]

def big_value(tx, local, i, size=1 << 20):
    data = b"%08d" % i + b"." * (size - 8)
    m = tx.message(resource_create_value=R.CreateValue.Request(id=LOCAL | local, type=rtype("e2e/big"), data=data))
    return m, m.ByteSize() + CHANGE_RECORD

def commit_or_conflict(tx):
    a = tx.ask(tx_commit=T.Commit.Request())
    assert not a.HasField("error"), a.error
    return a.tx_commit.success
)PY";

// The server's core section in a file of the test's directory.
std::string WriteCoreYaml(const db::rocksdrv::testing::TempDir& dir, const std::string& yaml) {
  const std::string path = dir.Sub("core.yaml");
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return "";
  std::fputs(yaml.c_str(), f);
  std::fclose(f);
  return path;
}

// A line of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); -1 when missing.
int64_t ProcStatusBytes(pid_t pid, const std::string& key) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  int64_t kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::string(line).rfind(key + ":", 0) == 0) kib = std::atoll(line + key.size() + 1);
  }
  std::fclose(f);
  return kib < 0 ? -1 : kib * 1024;
}

// Stages values of the given size past the limit of one transaction: each
// answer is the one the running count predicts, the first above the limit
// and every later one refused, and the transaction still discards.
constexpr const char* kOverOneTxScript = R"PY(
limit, count, size = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
tx = Tx(stub, "stage", True)
held, refused = 0, []
for i in range(count):
    m, charge = big_value(tx, i + 1, i, size)
    a = tx.send(m)
    if held + charge <= limit:
        assert not a.HasField("error"), (i, a.error)
        held += charge
    else:
        assert a.error.code == EXHAUSTED, (i, a.error)
        assert "above the limit of %d bytes for one transaction (setting core.txStagedLimit)" % limit in a.error.message, a.error.message
        refused.append(i)
assert refused and refused[0] > 0 and refused == list(range(refused[0], count)), refused
a = tx.ask(tx_discard=T.Discard.Request())
assert a.HasField("tx_discard") and not a.HasField("error"), a
tx.close()
print("ok", refused[0])
)PY";

// Values of 1 MiB, and values of 8 bytes, whose bytes alone would stage 100
// times less than the limit: each operation is charged what the server holds
// for it besides its bytes, so tiny ones are refused at the limit too.
TEST(StagingLimitTest, OneTransactionIsRefusedAtTheValueThatCrossesItsLimit) {
  struct Case {
    const char* name;
    int64_t limit;
    const char* yaml;
    int values;  // five times what the limit lets the server hold
    int size;
    const char* want;  // the first refused
  } cases[] = {
      {"values of 1 MiB", 32 << 20, "txStagedLimit: 32MiB\nopenTxStagedLimit: 0\n", 160, 1 << 20,
       "ok 31"},
      {"values of 8 bytes", 4 << 20, "txStagedLimit: 4MiB\nopenTxStagedLimit: 0\n", 5000, 8,
       "ok 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::rocksdrv::testing::TempDir dir;
    ServerProcess server(dir.Sub("db"), WriteCoreYaml(dir, c.yaml));
    ASSERT_FALSE(server.Address().empty());
    const int64_t before = ProcStatusBytes(server.Pid(), "VmRSS");
    ASSERT_GT(before, 0);
    ASSERT_NO_FATAL_FAILURE(RunPeer(
        server, std::string(kStagingPrelude) + kOverOneTxScript,
        std::to_string(c.limit) + " " + std::to_string(c.values) + " " + std::to_string(c.size),
        c.want));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory in quarantine: the process's size says
    // nothing about what the transaction holds there.
    const int64_t peak = ProcStatusBytes(server.Pid(), "VmHWM");
    EXPECT_LT(peak - before, c.limit + (64 << 20)) << "peak " << peak << ", at start " << before;
#endif
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.Kill(SIGINT), 0);
  }
}

// Eight streams, each below the limit of one transaction, stage in turn
// until all of them together would cross the server's limit: the last two
// are refused and discard, the others commit; once every stream has ended,
// a new transaction stages what the refused ones could not.
constexpr const char* kOverAllScript = R"PY(
all_limit = int(sys.argv[2])
PER_STREAM = 6
streams = [Tx(stub, "s%d" % k, True) for k in range(8)]
total, refused = 0, []
for k, tx in enumerate(streams):
    for i in range(PER_STREAM):
        m, charge = big_value(tx, i + 1, k * 100 + i)
        a = tx.send(m)
        if total + charge > all_limit:
            assert a.error.code == EXHAUSTED, (k, i, a.error)
            assert "limit for all of them together (setting core.openTxStagedLimit)" in a.error.message, a.error.message
            refused.append(k)
            break
        assert not a.HasField("error"), (k, i, a.error)
        total += charge
assert refused == [6, 7], refused

def stage_and_commit(name, values):
    """Stages values in a new transaction and commits, retrying a conflict;
    False when a staging limit refused it (discarded)."""
    for attempt in range(5):
        tx = Tx(stub, name, True)
        for local, i in enumerate(values):
            m, _ = big_value(tx, local + 1, i)
            a = tx.send(m)
            if a.error.code == EXHAUSTED:
                assert tx.ask(tx_discard=T.Discard.Request()).HasField("tx_discard")
                tx.close()
                return False
            assert not a.HasField("error"), a.error
        ok = commit_or_conflict(tx)
        tx.close()
        if ok:
            return True
    raise SystemExit("commit kept conflicting")

for k, tx in enumerate(streams):
    if k in refused:
        a = tx.ask(tx_discard=T.Discard.Request())
        assert a.HasField("tx_discard") and not a.HasField("error"), a
        tx.close()
    else:
        ok = commit_or_conflict(tx)
        tx.close()
        if not ok:
            assert stage_and_commit("s%d.retry" % k, [k * 100 + i for i in range(PER_STREAM)])

# An ended stream gives back what it held as the server finishes it, which
# may come just after the client saw the end.
deadline = time.monotonic() + 20
while not stage_and_commit("after", [900 + i for i in range(15)]):
    assert time.monotonic() < deadline, "the ended streams still hold their staged bytes"
    time.sleep(0.05)
print("ok")
)PY";

TEST(StagingLimitTest, OpenTransactionsTogetherAreRefusedAboveTheServersLimit) {
  db::rocksdrv::testing::TempDir dir;
  ServerProcess server(dir.Sub("db"),
                       WriteCoreYaml(dir, "txStagedLimit: 16MiB\nopenTxStagedLimit: 40MiB\n"));
  ASSERT_FALSE(server.Address().empty());
  ASSERT_NO_FATAL_FAILURE(
      RunPeer(server, std::string(kStagingPrelude) + kOverAllScript, std::to_string(40 << 20)));
  EXPECT_EQ(server.Kill(SIGINT), 0);
}

// Resource data nested 10,000 levels deep, objects and arrays in turn, is
// stored in its canonical form by a server whose threads have stacks of
// 256 KiB; one level more is refused, and the server goes on.
constexpr const char* kDeepDataScript = R"PY(
def nested(depth):
    opens = "".join('{"k":' if i % 2 == 0 else "[" for i in range(depth))
    closes = "".join("}" if i % 2 == 0 else "]" for i in reversed(range(depth)))
    return (opens + "1" + closes).encode()

tx = Tx(stub, "deep", True)
a = tx.ask(resource_create_struct=R.CreateStruct.Request(id=LOCAL | 1, type=rtype("e2e/deep"), data=nested(10000)))
assert not a.HasField("error"), a.error
got = tx.ask(resource_get=R.Get.Request(resource_id=LOCAL | 1)).resource_get.resource
assert got.data == nested(10000), len(got.data)
assert commit_or_conflict(tx)
tx.close()

tx = Tx(stub, "deeper", True)
a = tx.ask(resource_create_struct=R.CreateStruct.Request(id=LOCAL | 1, type=rtype("e2e/deep"), data=nested(10001)))
assert a.HasField("error") and "exceeded max depth" in a.error.message, a
try:
    tx.close()
    raise SystemExit("a refused creation did not end the stream")
except grpc.RpcError as e:
    assert "exceeded max depth" in e.details(), e

tx = Tx(stub, "after", True)
a = tx.ask(resource_create_root=R.CreateRoot.Request(id=ROOT | LOCAL | 1, type=rtype("e2e/root")))
assert not a.HasField("error"), a.error
assert commit_or_conflict(tx)
tx.close()
print("ok")
)PY";

TEST(DeepDataTest, TenThousandLevelsHoldOnSmallStacks) {
  db::rocksdrv::testing::TempDir dir;
  ServerProcess server(dir.Sub("db"), "", 256 * 1024);
  ASSERT_FALSE(server.Address().empty());
  ASSERT_NO_FATAL_FAILURE(RunPeer(server, std::string(kStagingPrelude) + kDeepDataScript));
  EXPECT_TRUE(server.Running());
  EXPECT_EQ(server.Kill(SIGINT), 0);
}

}  // namespace
}  // namespace orvane::core::coresvc
