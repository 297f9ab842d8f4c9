// A client's megabyte of text in a failing request, spoken by an
// independent client (Debian's Python gRPC, whose default metadata limit is
// what a status built from the whole text would exceed): the answer keeps
// the handler's code and quotes a capped text.
#include <string>

#include "platform/core/apiserver/stream_fixture.h"
#include "qxapi/qxapiproto/python_peer.h"

namespace orvane::core::apiserver {
namespace {

// Checks how the server answers a failing request that carries a very long text. A Python process
// opens a writable transaction over gRPC, creates a root resource and gives it a name of 1048576
// bytes, for which it expects INTERNAL. The script makes the assertions itself: the error quotes
// the first 256 bytes and tells that 1048320 were cut, and the stream ends with the same code and
// text. The test only starts the server, passes its address and reads the script's exit code and
// output.
constexpr const char* kAnswerTextScript = R"PY(
import sys
import grpc
from qxapiproto import api_pb2, api_pb2_grpc

channel = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(channel).result(timeout=20)
stub = api_pb2_grpc.PlatformStub(channel)
ROOT, LOCAL = 1 << 63, 1 << 62
NAME = "n" * (1 << 20)

def msgs():
    m = api_pb2.TxAPI.ClientMessage(request_id=0)
    m.tx_open.name, m.tx_open.writable = "python", api_pb2.TxAPI.Open.Request.WRITABLE
    yield m
    m = api_pb2.TxAPI.ClientMessage(request_id=1)
    m.resource_create_root.id = ROOT | LOCAL | 1
    m.resource_create_root.type.name, m.resource_create_root.type.version = "py/root", "1"
    yield m
    m = api_pb2.TxAPI.ClientMessage(request_id=2)
    m.resource_name_set.resource_id, m.resource_name_set.name = ROOT | LOCAL | 1, NAME
    yield m

want = 'failed to register new name "' + "n" * 256 + "\u2026(cut %d bytes)\"" % ((1 << 20) - 256)
got, end = [], None
try:
    for m in stub.Tx(msgs(), timeout=60):
        got.append(m)
except grpc.RpcError as e:
    end = e
answer = [m for m in got if m.request_id == 2]
assert len(answer) == 1, got
assert answer[0].error.code == grpc.StatusCode.INTERNAL.value[0], answer[0].error.code
assert answer[0].error.message.startswith(want), answer[0].error.message[:400]
assert len(answer[0].error.message.encode()) <= 2048, len(answer[0].error.message)
# The stream ends on the failed request with its status, which reaches the
# client whole: the handler's code, not the client's metadata limit.
assert end is not None, "the stream ended without the failed request's status"
assert end.code() == grpc.StatusCode.INTERNAL, end.code()
assert end.details() == answer[0].error.message, end.details()[:400]
print("ok")
)PY";

class AnswerTextInteropTest : public testing::StreamTest {};

TEST_F(AnswerTextInteropTest, MegabyteNameIsQuotedCappedWithTheHandlersCode) {
  qxapiproto::testing::PythonPeer peer;
  // An assertion that fails inside a helper only returns from that helper; this macro ends the
  // test as well, so the script never runs without its peer or its server.
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto [rc, out] = peer.Python(kAnswerTextScript, Address());
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvane::core::apiserver
