// The Core service as a process of its own (the API test server), reached by
// an independent client (Debian's Python gRPC) over TCP, and holding its
// database directory against a second opener.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/core/apiserver/server_process.h"
#include "platform/core/coresvc/core.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/db/storage.h"
#include "qxapi/qxapiproto/python_peer.h"

namespace orvane::core::coresvc {
namespace {

using apiserver::testing::ServerProcess;

// RocksDB lets one process hold a database directory. The holder is a real second process, so the
// lock is met as two servers on one directory would meet it, and New has to return the error
// rather than end the program.
TEST(CoreProcessTest, ADirectoryHeldByAnotherProcessIsTheLockError) {
  db::rocksdrv::testing::TempDir dir;
  ServerProcess holder(dir.Sub("db"));
  // An empty address means that the other process did not come up. Without this check New could
  // find the directory free, and the test would fail for the wrong reason.
  ASSERT_FALSE(holder.Address().empty());
  cfg::Service config;
  // The same path as the holder's. Any other directory would open without a conflict.
  config.db.path = dir.Sub("db");
  config.LoadDefaults();
  auto c = Core::New(kxlog::Nop(), config);
  ASSERT_FALSE(c.has_value());
  // Looks for the lock error inside the wrapped one, so callers can tell a held directory from
  // other failures of the open. The text check below pins the prefix that names the failing step.
  EXPECT_TRUE(kxerr::Is(c.error(), db::ErrDBLockFailed)) << c.error().Text();
  EXPECT_TRUE(std::string(c.error().Text()).starts_with("cannot init rocksDB driver: "))
      << c.error().Text();
  // The refused open must leave the holder unharmed: it still ends on SIGINT with 0.
  EXPECT_EQ(holder.Kill(SIGINT), 0);
}

// Writes a graph, reads it back read-only, loses a write race without an
// error, and shows which failing answers end a transaction.
constexpr const char* kClientScript = R"PY(
import sys, threading, queue
import grpc
from qxapiproto import api_pb2, api_pb2_grpc
from peer_support import committed

T = api_pb2.TxAPI
LOCAL = 1 << 62
ROOT = 1 << 63

class Tx:
    def __init__(self, stub, name, writable):
        self.q = queue.Queue()
        self.n = 0
        self.answers = stub.Tx(iter(self.q.get, None))
        w = T.Open.Request.WRITABLE if writable else T.Open.Request.NOT_WRITABLE
        self.ask(tx_open=T.Open.Request(name=name, writable=w))
    def ask(self, **kw):
        m = T.ClientMessage(request_id=self.n, **kw)
        self.n += 1
        self.q.put(m)
        return next(self.answers)
    def close(self):
        self.q.put(None)
        rest = list(self.answers)
        return rest

def rtype(name):
    from qxapiproto import base_types_pb2
    return base_types_pb2.ResourceType(name=name, version="1")

R = api_pb2.ResourceAPI
stub = api_pb2_grpc.PlatformStub(grpc.insecure_channel(sys.argv[1]))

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

# Two writers of one resource: the second commit loses without an error.
# The first can lose too, to the core's own event transactions: the pair is
# then written again.
pair = []
def two_writers():
    t1, t2 = Tx(stub, "w1", True), Tx(stub, "w2", True)
    for t in (t1, t2):
        a = t.ask(resource_remove=R.Remove.Request(id=root))
        assert not a.HasField("error"), a
    a1 = t1.ask(tx_commit=T.Commit.Request())
    a2 = t2.ask(tx_commit=T.Commit.Request())
    t1.close(); t2.close()
    pair[:] = [a1, a2]
    return [a1]
committed(two_writers)
a1, a2 = pair
assert a1.tx_commit.success and not a1.HasField("error"), a1
assert not a2.tx_commit.success and not a2.HasField("error"), a2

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

// Runs the script above against a server process, so both the client library and the process
// boundary are real. The script checks identifiers by their bits: it sends ROOT | LOCAL | 1, which
// is 0xC000000000000001, and expects an answer with bit 63 still set and bit 62 clear, which marks
// a persistent root.
TEST(CoreProcessTest, PythonClientWritesAndReadsThroughTheServerProcess) {
  qxapiproto::testing::PythonPeer peer;
  // A fatal failure inside Setup would only return from Setup. The macro makes it end this test
  // too, before a server is started in vain.
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  db::rocksdrv::testing::TempDir dir;
  // Declared after dir, so the process object is destroyed before the directory it works in is
  // removed.
  ServerProcess server(dir.Sub("db"));
  ASSERT_FALSE(server.Address().empty());
  // The script reads the address as its first argument. What it prints comes back in out, which
  // the checks below show on a failure.
  auto [rc, out] = peer.Python(kClientScript, server.Address());
  // A failed assert or an uncaught exception makes Python exit with a non-zero status, so this one
  // check covers the assertions of the script.
  EXPECT_EQ(rc, 0) << out;
  // The script prints "ok" as its last step, so finding it shows that the script ran to its end.
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  // The client has exited by now. The server must still stop in an orderly way after the aborted
  // read-only stream and the lost commit.
  EXPECT_EQ(server.Kill(SIGINT), 0);
}

}  // namespace
}  // namespace orvane::core::coresvc
