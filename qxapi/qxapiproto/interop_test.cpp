// Interoperation with a peer written elsewhere: Debian's Python protobuf,
// with modules generated from our schema files, reads what we encode and
// writes what we read.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/impl/server_builder_option.h>
#include <gtest/gtest.h>

#include "qxapi/qxapiproto/python_peer.h"
#include "qxapi/qxapiproto/testing/scripted_platform.h"
#include "qxapiproto/api.pb.h"
#include "qxapiproto/api_types.pb.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"

namespace orvane::qxapiproto {
namespace {

using namespace ::Velmorin::QX;

// Reads cpp.bin and leaves py.bin and py_client.bin for the C++ side. A failed assert ends Python
// with a nonzero exit code, which is how a mismatch reaches the test. The values are picked to
// break on common slips: 1 << 63 | 5 does not fit a signed 64-bit integer, and the payload starts
// with a zero byte and holds one that is not UTF-8.
constexpr const char* kScript = R"PY(
import sys
from qxapiproto import api_pb2, api_types_pb2, base_types_pb2

n = api_types_pb2.Notification()
n.ParseFromString(open("cpp.bin", "rb").read())
assert n.subscription_id == 1 << 63 | 5, n.subscription_id
assert n.resource_type.name == "json/object" and n.resource_type.version == "1"
assert n.events.dynamic_changed and not n.events.resource_created
ch = n.field_changes["out"]
assert not ch.HasField("old")
assert ch.new.type == base_types_pb2.DYNAMIC == 3
assert ch.new.value_status == api_types_pb2.Field.RESOLVED
assert n.payload.values["k"] == b"\x00\xff"
assert n.tx_span.carrier["traceparent"] == "00-ab"

m = api_pb2.TxAPI.ServerMessage()
m.request_id = 7
m.multi_message.id = 2
m.multi_message.is_last = True
m.error.code = 5
m.error.message = "resource not found"
m.tx_open.tx.is_valid = True
m.tx_open.tx.id = 42
open("py.bin", "wb").write(m.SerializeToString())

c = api_pb2.TxAPI.ClientMessage()
c.request_id = 3
c.tx_open.name = "tx"
c.tx_open.writable = api_pb2.TxAPI.Open.Request.NOT_WRITABLE
c.tx_open.enableFormattedErrors = True
open("py_client.bin", "wb").write(c.SerializeToString())
print("ok")
)PY";

// Covers both directions with one run of Python: our notification is written first, the script
// checks it and writes two messages, and those are parsed here.
TEST(PythonInteropTest, PythonDecodesOurMessagesAndWeDecodeTheirs) {
  testing::PythonPeer peer;
  // Setup reports through fatal assertions, which leave only the function they stand in. This
  // wrapper ends the test too, so that it does not go on with a peer that was not set up.
  ASSERT_NO_FATAL_FAILURE(peer.Setup(false));

  API::Notification n;
  // The shift binds tighter than the bitwise or, so this is 2^63 + 5, the same value the script
  // computes.
  n.set_subscription_id(1ull << 63 | 5);
  n.mutable_resource_type()->set_name("json/object");
  n.mutable_resource_type()->set_version("1");
  n.mutable_events()->set_dynamic_changed(true);
  // Indexing creates the entry. Just its new side is filled, so the script can check that the
  // absent old side is seen as absent and not as an empty field.
  auto& ch = (*n.mutable_field_changes())["out"];
  ch.mutable_new_()->set_type(Base::DYNAMIC);
  ch.mutable_new_()->set_value_status(API::Field::RESOLVED);
  (*n.mutable_payload()->mutable_values())["k"] = std::string("\0\xff", 2);
  (*n.mutable_tx_span()->mutable_carrier())["traceparent"] = "00-ab";
  peer.Write("cpp.bin", n.SerializeAsString());

  auto [rc, out] = peer.Python(kScript);
  // Stops here on failure, as the two files read below may not exist; the script's output is shown
  // as the reason.
  ASSERT_EQ(rc, 0) << out;

  API::TxAPI::ServerMessage m;
  ASSERT_TRUE(m.ParseFromString(peer.Read("py.bin")));
  EXPECT_EQ(m.request_id(), 7u);
  // The script sets the part number and the error before tx_open, and they are still there
  // afterwards: they lie outside the response oneof, where setting one member clears another.
  EXPECT_EQ(m.multi_message().id(), 2u);
  EXPECT_TRUE(m.multi_message().is_last());
  EXPECT_EQ(m.error().code(), 5);
  EXPECT_EQ(m.error().message(), "resource not found");
  // Fatal, because tx_open() on another case would return a default instance and the next check
  // would fail with a misleading id of 0.
  ASSERT_EQ(m.response_case(), API::TxAPI::ServerMessage::kTxOpen);
  EXPECT_EQ(m.tx_open().tx().id(), 42u);

  API::TxAPI::ClientMessage c;
  ASSERT_TRUE(c.ParseFromString(peer.Read("py_client.bin")));
  EXPECT_EQ(c.request_id(), 3u);
  ASSERT_EQ(c.request_case(), API::TxAPI::ClientMessage::kTxOpen);
  EXPECT_EQ(c.tx_open().writable(), API::TxAPI::Open::Request::NOT_WRITABLE);
  // The C++ generator lowercases accessor names, so the schema's enableFormattedErrors is spelled
  // this way here.
  EXPECT_TRUE(c.tx_open().enableformattederrors());
}

// Server reflection on this server only (the framework's own switch would
// turn it on for every server the process builds).
class ReflectionOption final : public grpc::ServerBuilderOption {
 public:
  // Pure virtual in the base, so it needs a body even though there are no channel arguments to
  // change.
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    // The list takes ownership of the plugin. The builder calls this while it builds the server,
    // so the option has to be set before that.
    plugins->push_back(std::make_unique<grpc::reflection::ProtoServerReflectionPlugin>());
  }
};

// Takes the server's address as its argument. Four requests on one Tx stream bring five answers:
// request 1 is answered in two parts, numbered 1 and 2, with is_last on the second. Request 2 gets
// error code 5 and no response, and request 3 is still answered, so a failed request does not end
// the stream. The timeouts turn a hang into a failure. The helper fields yields length-delimited
// fields and skips the others as varints, which is enough to walk down to the service names.
constexpr const char* kClientScript = R"PY(
import sys
import grpc
from qxapiproto import api_pb2, api_pb2_grpc

channel = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(channel).result(timeout=20)
stub = api_pb2_grpc.PlatformStub(channel)

assert stub.Ping(api_pb2.MaintenanceAPI.Ping.Request(), timeout=20).core_version == "scripted"
try:
    stub.ControllerAttachSubscription(api_pb2.ControllerAPI.AttachSubscription.Request(), timeout=20)
    raise SystemExit("served")
except grpc.RpcError as e:
    assert e.code() == grpc.StatusCode.UNIMPLEMENTED, e.code()
    assert e.details() == "method ControllerAttachSubscription not implemented", e.details()

def requests():
    m = api_pb2.TxAPI.ClientMessage(request_id=0)
    m.tx_open.name = "python"
    m.tx_open.writable = api_pb2.TxAPI.Open.Request.WRITABLE
    yield m
    m = api_pb2.TxAPI.ClientMessage(request_id=1)
    m.resource_list_by_type.resource_type.name = "t"
    m.resource_list_by_type.resource_type.version = "2"
    yield m
    m = api_pb2.TxAPI.ClientMessage(request_id=2)
    m.resource_get.resource_id = 404
    yield m
    m = api_pb2.TxAPI.ClientMessage(request_id=3)
    m.tx_commit.SetInParent()
    yield m

got = []
for a in stub.Tx(requests(), timeout=20):
    got.append((a.request_id, a.WhichOneof("response"), a.multi_message.id, a.multi_message.is_last, a.error.code))
want = [(0, "tx_open", 0, False, 0), (1, "resource_list_by_type", 1, False, 0),
        (1, "resource_list_by_type", 2, True, 0), (2, None, 0, False, 5), (3, "tx_commit", 0, False, 0)]
assert got == want, got

# Server reflection, spoken in raw bytes: ServerReflectionRequest with
# list_services (field 7), and the names in list_services_response (6).
def fields(b):
    i = 0
    while i < len(b):
        key, i = varint(b, i)
        if key & 7 == 2:
            n, i = varint(b, i)
            yield key >> 3, b[i:i + n]
            i += n
        else:
            _, i = varint(b, i)

def varint(b, i):
    v = s = 0
    while True:
        c = b[i]; i += 1
        v |= (c & 0x7f) << s; s += 7
        if c < 0x80:
            return v, i

reflect = channel.stream_stream("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                request_serializer=None, response_deserializer=None)
names = []
for resp in reflect(iter([b"\x3a\x00"]), timeout=20):
    for num, body in fields(resp):
        if num == 6:
            for n2, svc in fields(body):
                names += [name.decode() for n3, name in fields(svc) if n3 == 1]
assert "Velmorin.QX.API.Platform" in names, names
print("ok")
)PY";

TEST(PythonInteropTest, PythonClientCallsTheServiceAndOpensATransaction) {
  testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  // Declared before the server, which keeps a plain pointer to it, so that it is destroyed after
  // the server.
  testing::ScriptedPlatform impl;
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The real address
  // is therefore asked for after Start.
  auto srv = kxgrpc::NewServer(
      kxlog::Nop(), kxnet::TCP("127.0.0.1:0"),
      {kxgrpc::Options{{kxgrpc::WithBuilder([&impl](auto& b) {
        RegisterPlatformServer(b, &impl);
        b.SetOption(std::make_unique<ReflectionOption>());
      })}}});
  ASSERT_FALSE(srv->Start());
  auto addr = srv->Dialer()->Addr();
  ASSERT_TRUE(addr.has_value());
  auto [rc, out] = peer.Python(kClientScript, addr->String());
  // Not fatal, unlike the checks above, so the server is still stopped and waited for when the
  // script fails.
  EXPECT_EQ(rc, 0) << out;
  srv->Stop({});
  EXPECT_FALSE(srv->Wait(kxctx::Context::Background()));
}

}  // namespace
}  // namespace orvane::qxapiproto
