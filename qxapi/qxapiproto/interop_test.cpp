// Interoperation with a peer written elsewhere: Debian's Python protobuf,
// with modules generated from our schema files, reads what we encode and
// writes what we read.
#include <gtest/gtest.h>

#include "qxapi/qxapiproto/python_peer.h"
#include "qxapiproto/api.pb.h"
#include "qxapiproto/api_types.pb.h"

namespace orvane::qxapiproto {
namespace {

using namespace ::Velmorin::QX;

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

TEST(PythonInteropTest, PythonDecodesOurMessagesAndWeDecodeTheirs) {
  testing::PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Setup(false));

  API::Notification n;
  n.set_subscription_id(1ull << 63 | 5);
  n.mutable_resource_type()->set_name("json/object");
  n.mutable_resource_type()->set_version("1");
  n.mutable_events()->set_dynamic_changed(true);
  auto& ch = (*n.mutable_field_changes())["out"];
  ch.mutable_new_()->set_type(Base::DYNAMIC);
  ch.mutable_new_()->set_value_status(API::Field::RESOLVED);
  (*n.mutable_payload()->mutable_values())["k"] = std::string("\0\xff", 2);
  (*n.mutable_tx_span()->mutable_carrier())["traceparent"] = "00-ab";
  peer.Write("cpp.bin", n.SerializeAsString());

  auto [rc, out] = peer.Python(kScript);
  ASSERT_EQ(rc, 0) << out;

  API::TxAPI::ServerMessage m;
  ASSERT_TRUE(m.ParseFromString(peer.Read("py.bin")));
  EXPECT_EQ(m.request_id(), 7u);
  EXPECT_EQ(m.multi_message().id(), 2u);
  EXPECT_TRUE(m.multi_message().is_last());
  EXPECT_EQ(m.error().code(), 5);
  EXPECT_EQ(m.error().message(), "resource not found");
  ASSERT_EQ(m.response_case(), API::TxAPI::ServerMessage::kTxOpen);
  EXPECT_EQ(m.tx_open().tx().id(), 42u);

  API::TxAPI::ClientMessage c;
  ASSERT_TRUE(c.ParseFromString(peer.Read("py_client.bin")));
  EXPECT_EQ(c.request_id(), 3u);
  ASSERT_EQ(c.request_case(), API::TxAPI::ClientMessage::kTxOpen);
  EXPECT_EQ(c.tx_open().writable(), API::TxAPI::Open::Request::NOT_WRITABLE);
  EXPECT_TRUE(c.tx_open().enableformattederrors());
}

}  // namespace
}  // namespace orvane::qxapiproto
