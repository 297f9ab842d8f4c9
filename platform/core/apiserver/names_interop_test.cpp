// Names, tree, tree size and listings spoken by an independent client:
// Debian's Python gRPC over TCP.
#include <string>

#include "platform/core/apiserver/stream_fixture.h"
#include "qxapi/qxapiproto/python_peer.h"

namespace orvane::core::apiserver {
namespace {

using namespace testing;  // NOLINT: the fixture's builders read as prose

// The script takes the server's address and three root identifiers from its arguments. Each talk
// call is one stream and so one transaction; its requests are numbered from 0, the open first, so
// a[4] answers the fifth request. That indexing holds only while every earlier request gets a
// single message, which is why tree and listing answers are filtered by request_id instead. A
// failed assert ends the interpreter with a non-zero exit code, and the 60-second timeouts keep a
// stuck stream from hanging the test.
constexpr const char* kNamesScript = R"PY(
import sys
import grpc
from qxapiproto import api_pb2, api_pb2_grpc
from peer_support import committed

addr, two, chain, diamonds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
channel = grpc.insecure_channel(addr)
grpc.channel_ready_future(channel).result(timeout=20)
stub = api_pb2_grpc.PlatformStub(channel)
ROOT, LOCAL = 1 << 63, 1 << 62

def msgs(*reqs):
    for i, fill in enumerate(reqs):
        m = api_pb2.TxAPI.ClientMessage(request_id=i)
        fill(m)
        yield m

def open_tx(writable=True):
    def f(m):
        m.tx_open.name = "python"
        m.tx_open.writable = (api_pb2.TxAPI.Open.Request.WRITABLE if writable
                              else api_pb2.TxAPI.Open.Request.NOT_WRITABLE)
    return f

def field(kind, **kw):
    def f(m):
        req = getattr(m, kind)
        req.SetInParent()
        for k, v in kw.items():
            if k == "type":
                req.resource_type.name, req.resource_type.version = v, "1"
            elif k == "root_type":
                req.type.name, req.type.version = v, "1"
            else:
                setattr(req, k, v)
    return f

def talk(*reqs):
    return list(stub.Tx(msgs(*reqs), timeout=60))

# Names: bound to a local identifier, moved, deleted.
a = talk(open_tx(), field("resource_create_root", id=ROOT | LOCAL | 1, root_type="py/root"),
         field("resource_create_root", id=ROOT | LOCAL | 2, root_type="py/root"),
         field("resource_name_set", resource_id=ROOT | LOCAL | 1, name="py/name"),
         field("resource_name_get", name="py/name"),
         field("resource_name_set", resource_id=ROOT | LOCAL | 2, name="py/name"),
         field("resource_name_get", name="py/name"),
         field("resource_name_delete", name="py/name"),
         field("resource_name_exists", name="py/name"),
         field("resource_name_get", name="py/name"))
first, second = a[1].resource_create_root.resource_id, a[2].resource_create_root.resource_id
assert a[4].resource_name_get.resource_id == first, a[4]
assert a[6].resource_name_get.resource_id == second, a[6]
assert not a[7].HasField("error"), a[7]
assert a[8].resource_name_exists.exists is False
assert a[9].error.code == grpc.StatusCode.NOT_FOUND.value[0], a[9]

# A resource reached by two fields: answered twice, counted once.
t = talk(open_tx(False), field("resource_tree", resource_id=two), field("resource_tree_size", resource_id=two))
tree = [m.resource_tree.resource.id for m in t if m.request_id == 1]
assert len(tree) == 3 and tree[1] == tree[2], tree
assert [m.multi_message.is_last for m in t if m.request_id == 1] == [False, False, True]
assert t[-1].resource_tree_size.resource_count == 2, t[-1]

# A chain of 1,005 resources: 1,001 messages, depths 0 to 1000.
t = talk(open_tx(False), field("resource_tree", resource_id=chain))
assert len(t) == 1 + 1001, len(t)
assert [m.multi_message.id for m in t[1:]] == list(range(1, 1002))

# Listings of 0 and 3 resources, and after a local identifier.
t = committed(lambda: talk(open_tx(), field("resource_list_by_type", type="py/none"),
                           field("resource_create_root", id=ROOT | LOCAL | 1, root_type="py/listed"),
                           field("resource_create_root", id=ROOT | LOCAL | 2, root_type="py/listed"),
                           field("resource_create_root", id=ROOT | LOCAL | 3, root_type="py/listed"),
                           field("tx_commit")))
assert t[-1].tx_commit.success, t[-1]
assert t[1].multi_message.is_empty and t[1].multi_message.is_last and t[1].WhichOneof("response") is None, t[1]
made = [m.resource_create_root.resource_id for m in t[2:5]]
t = talk(open_tx(), field("resource_list_by_type", type="py/listed"),
         field("resource_create_root", id=ROOT | LOCAL | 9, root_type="py/listed"),
         field("resource_list_by_type", type="py/listed", after=ROOT | LOCAL | 9))
listed = [(m.multi_message.id, m.multi_message.is_last, m.resource_list_by_type.resource.id)
          for m in t if m.request_id == 1]
assert listed == [(1, False, made[0]), (2, False, made[1]), (3, True, made[2])], listed
assert t[-1].multi_message.is_empty and not t[-1].HasField("error"), t[-1]

# A listing and a tree whose stream the client cancels after the first message.
for req in (field("resource_list_by_type", type="py/listed"), field("resource_tree", resource_id=diamonds)):
    call = stub.Tx(msgs(open_tx(False), req), timeout=60)
    got = [next(call), next(call)]
    assert got[1].multi_message.id == 1, got[1]
    call.cancel()
print("ok")
)PY";

class NamesInteropTest : public StreamTest {};

// The graphs are built here and only their root identifiers are passed on, because the script
// addresses resources by persistent identifier. After it exits, the test looks at the server
// itself for streams or threads that outlived their client.
TEST_F(NamesInteropTest, PythonClientNamesWalksMeasuresAndListsThroughTheStream) {
  qxapiproto::testing::PythonPeer peer;
  // A fatal assertion inside a helper returns only from that helper; the wrapper also stops the
  // test, so the script never runs against a half-prepared peer or server.
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Node 0 refers to node 1 through two fields. The walk therefore answers 0, 1, 1, three
  // messages, while the tree size counts two resources.
  const auto two = Graph({{1, 1}, {}});
  // The nodes lie at depths 0 to 1004, but the script expects 1,001 messages: the walk stops after
  // depth 1000, and the last four nodes are not answered.
  const auto chain = Graph(Chain(1005));
  // 91 resources joined by more than a billion paths, so the walk cannot run to its end within the
  // test. The script reads one item of it and cancels, and only that cancel can stop the work.
  const auto diamonds = Graph(Diamonds(30));
  // The order must match sys.argv in the script: address, two, chain, diamonds. The spaces
  // separate the arguments.
  auto [rc, out] = peer.Python(kNamesScript, Address() + " " + std::to_string(two[0].Uint64()) + " " +
                                            std::to_string(chain[0].Uint64()) + " " +
                                            std::to_string(diamonds[0].Uint64()));
  // This one check covers every assert in the script, since the first that fails sets the exit
  // code; the output is printed to show which it was.
  ASSERT_EQ(rc, 0) << out;
  // The script exits right after call.cancel(), and the server learns of a cancel asynchronously,
  // so the count is polled rather than read once.
  EXPECT_TRUE(WaitFor([&] { return srv_->RunningStreams() == 0; }))
      << "a stream still walks for nobody";
  // Read once, after the wait: a listing's producer thread must be gone by the time its stream no
  // longer counts as running.
  EXPECT_EQ(ThreadCount(kListProducerThreadName), 0) << "a listing's producer is left behind";
}

}  // namespace
}  // namespace orvane::core::apiserver
