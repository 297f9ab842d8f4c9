// The mock as a process on its fixed port, spoken to by Debian's Python gRPC:
// the conversations of a transaction stream, the transaction numbering
// across streams and the unary calls' error answers beside a live stream.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "qxapi/qxapiproto/python_peer.h"
#include "util/kxproc/kxproc.h"

namespace orvane::qxapimock {
namespace {

// The port repeats the constant in the mock's main.cpp, and the two must change together. Being
// fixed, it lets only one mock serve at a time, so tests that use it cannot run in parallel on one
// machine.
constexpr const char* kAddr = "localhost:8448";

// One mock process for a test; the transaction counter starts at 0 with it.
class Mock {
 public:
  // A failed start leaves proc_ null instead of failing here, because a fatal gtest assertion
  // cannot be used in a constructor. The test learns of it when Serving returns false.
  Mock() {
    kxproc::Spec spec;
    spec.path = QX_API_MOCK_BIN;
    spec.args = {QX_API_MOCK_BIN};
    auto p = kxproc::Process::Start(spec);
    if (p) proc_ = *p;
  }
  // The mock serves until it is stopped, so it has to be killed. Waiting afterwards keeps the
  // destructor from returning while the child may still hold the fixed port, which the next mock
  // would need.
  ~Mock() {
    if (proc_) {
      (void)proc_->Signal(SIGKILL);
      proc_->Wait();
    }
  }
  // Waits for the mock to accept connections: up to 100 tries of 100 ms, so about 10 seconds at
  // most. A process that has already ended, for example because its port was taken and main
  // returned 1, ends the wait early instead of using up all the tries.
  bool Serving() {
    if (!proc_) return false;
    auto ch = grpc::CreateChannel(kAddr, grpc::InsecureChannelCredentials());
    for (int i = 0; i < 100; ++i) {
      // A new channel is idle; this call also makes it start connecting, and it gives up at the
      // deadline, which is computed afresh for each try.
      if (ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::milliseconds(100))) return true;
      if (proc_->State()) return false;
    }
    return false;
  }
  // Still running after the conversations: no client action stopped it.
  bool Running() const { return proc_ && !proc_->State(); }

 private:
  // Null when the process could not be started; the methods check for that before using it.
  std::shared_ptr<kxproc::Process> proc_;
};

// Speaks a stream of requests and prints, per conversation, its name, each
// answer as "<request id> <answer kind or -> <error code> <error text>" and
// the stream's status; requests are given as (request id, kind) and are fed
// one by one after the previous answer, as a client waiting on each one.
constexpr const char* kConversations = R"PY(
import queue, sys, threading
import grpc
from qxapiproto import api_pb2, api_pb2_grpc

channel = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(channel).result(timeout=20)
stub = api_pb2_grpc.PlatformStub(channel)
M = api_pb2.TxAPI.ClientMessage

def show(a):
    kind = a.WhichOneof("response") or "-"
    if kind == "tx_open":
        kind += "#%d" % a.tx_open.tx.id
    elif kind == "tx_commit":
        kind += ":%s" % a.tx_commit.success
    return "%d %s %d %s" % (a.request_id, kind, a.error.code, a.error.message)

def message(rid, kind):
    m = M(request_id=rid)
    if kind:
        getattr(m, kind).SetInParent()
    return m

class Stream:
    def __init__(self):
        self.q = queue.Queue()
        def gen():
            while True:
                m = self.q.get()
                if m is None:
                    return
                yield m
        self.call = stub.Tx(gen(), timeout=20)
    def send(self, rid, kind):
        self.q.put(message(rid, kind))
    def answer(self):
        return show(next(self.call))
    def rest(self):
        """Closes our side; the answers still to come and the status."""
        self.q.put(None)
        lines = []
        try:
            for a in self.call:
                lines.append(show(a))
        except grpc.RpcError as e:
            lines.append("status %s %s" % (e.code().name, e.details()))
            return lines
        lines.append("status %s" % self.call.code().name)
        return lines

def converse(name, requests):
    """Sends all requests at once, then closes, as a pipelining client."""
    s = Stream()
    for rid, kind in requests:
        s.send(rid, kind)
    print(name)
    for line in s.rest():
        print("  " + line)

# Two streams open at once: the counter is shared and counts from 0.
a, b = Stream(), Stream()
a.send(0, "tx_open")
ta = a.answer()
b.send(0, "tx_open")
tb = b.answer()
print("two streams")
print("  " + ta)
print("  " + tb)
# A unary call fails with its status while stream a goes on.
try:
    stub.Ping(api_pb2.MaintenanceAPI.Ping.Request(), timeout=20)
    print("  Ping served")
except grpc.RpcError as e:
    print("  Ping %s %s" % (e.code().name, e.details()))
try:
    stub.TxSync(api_pb2.TxAPI.Sync.Request(), timeout=20)
    print("  TxSync served")
except grpc.RpcError as e:
    print("  TxSync %s" % e.code().name)
a.send(1, "resource_get")
print("  " + a.answer())
a.send(2, "tx_commit")
for line in a.rest():
    print("  " + line)
b.send(1, "tx_discard")
for line in b.rest():
    print("  " + line)

converse("closed at once", [])
converse("first numbered 1", [(1, "tx_open")])
converse("first not tx_open", [(0, "resource_get")])
converse("get and commit", [(0, "tx_open"), (1, "field_get"), (2, "tx_commit"), (3, "field_get")])
converse("skipped number", [(0, "tx_open"), (2, "field_get"), (3, "field_get")])
converse("unimplemented kinds", [(0, "tx_open"), (1, "field_list"), (2, "resource_get"),
                                 (3, "resource_key_value_get_flag_if_exists"), (4, "tx_open"),
                                 (5, "resource_create_struct"), (6, "tx_discard"), (7, "field_get")])
converse("no request", [(0, "tx_open"), (1, None), (2, "tx_commit")])
converse("left open", [(0, "tx_open"), (1, "field_set")])
converse("after a stream left open", [(0, "tx_open"), (1, "tx_commit")])
)PY";

// The transaction numbers depend on the order of the conversations. The two parallel streams take
// 0 and 1, the next three conversations open no transaction, and so "get and commit" gets 2; a
// conversation added in between shifts every later number. Code 3 is INVALID_ARGUMENT and 12 is
// UNIMPLEMENTED. They travel inside answers, so the stream itself still ends with OK. Requests
// sent after a commit, a discard or a numbering error get no line. Lines with an empty error text
// end in a space, which must be kept because the comparison is exact.
constexpr const char* kWant = R"(two streams
  0 tx_open#0 0 
  0 tx_open#1 0 
  Ping UNIMPLEMENTED method Ping not implemented
  TxSync UNIMPLEMENTED
  1 resource_get 0 
  2 tx_commit:True 0 
  status OK
  1 tx_discard 0 
  status OK
closed at once
  status OK
first numbered 1
  1 - 3 the first message in transaction stream expected to have request_id = 0, but '1' received
  status OK
first not tx_open
  0 - 3 the first method call in transaction stream must be `tx_open`
  status OK
get and commit
  0 tx_open#2 0 
  1 field_get 0 
  2 tx_commit:True 0 
  status OK
skipped number
  0 tx_open#3 0 
  2 - 3 previous message from client in tx '3' had ID '0'. Current message id should be +1 of previous, but value is '2'
  status OK
unimplemented kinds
  0 tx_open#4 0 
  1 - 12 method '*qxapiproto.TxAPI_ClientMessage_FieldList' is not implemented on server side
  2 resource_get 0 
  3 - 12 method '*qxapiproto.TxAPI_ClientMessage_ResourceKeyValueGetFlagIfExists' is not implemented on server side
  4 - 12 method '*qxapiproto.TxAPI_ClientMessage_TxOpen' is not implemented on server side
  5 resource_create_struct 0 
  6 tx_discard 0 
  status OK
no request
  0 tx_open#5 0 
  1 - 3 the message carries no request
  2 tx_commit:True 0 
  status OK
left open
  0 tx_open#6 0 
  1 field_set 0 
  status OK
after a stream left open
  0 tx_open#7 0 
  1 tx_commit:True 0 
  status OK
)";

// One mock serves the whole script, because the expected numbers count on from stream to stream. A
// second mock per conversation would start again at 0.
TEST(ApiMock, PythonClientConversations) {
  qxapiproto::testing::PythonPeer peer;
  // A fatal assertion inside Setup returns only from Setup, so this wrapper is what stops the test
  // before it runs Python without a working peer.
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  Mock mock;
  ASSERT_TRUE(mock.Serving());
  auto [rc, out] = peer.Python(kConversations, kAddr);
  // Checked before the text: an exception in the script, such as a call running into its 20 second
  // limit, gives a nonzero status, and the output shows how far the conversations got.
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, kWant);
  // Comes last, since a mock that died after sending its final answer would pass the comparison
  // above.
  EXPECT_TRUE(mock.Running());
}

}  // namespace
}  // namespace orvane::qxapimock
