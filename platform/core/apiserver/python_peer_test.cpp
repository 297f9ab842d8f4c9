// The request families and the controller calls as an independent client
// speaks them: Debian's Python gRPC against a real server on a real core.
#include <gtest/gtest.h>

#include "platform/core/apiserver/test_server.h"
#include "qxapi/qxapiproto/python_peer.h"

namespace orvane::core::apiserver {
namespace {

// Runs a Python gRPC client, held here as a script text, against the server of the fixture and
// judges it from outside by its exit code and last printed line. The script connects to the
// address in its first argument, then goes through field resolution, list pages, a blocking
// subscription and the controller calls. Its sections share one process and its globals: the page
// checks add to the root `ra` of the first section, and the polls rely on `last_tx_id`, which each
// transaction overwrites, so the order of sections matters. `check` counts a mismatch and goes on,
// so one run reports several failures.
constexpr const char* kScript = R"PY(
import sys, threading, time
import grpc
from qxapiproto import api_pb2, api_pb2_grpc, api_types_pb2, base_types_pb2, resource_types_pb2
from peer_support import committed

channel = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(channel).result(timeout=20)
stub = api_pb2_grpc.PlatformStub(channel)
API = api_pb2
ROOT, LOCAL = 1 << 63, 1 << 62
passed = failed = 0

def check(name, got, want):
    global passed, failed
    if got == want:
        passed += 1
    else:
        failed += 1
        print("FAIL", name, "got", repr(got), "want", repr(want))

def tx(build, writable=True):
    """Runs tx_once, again while a transaction that ends in its commit lost
    to another one."""
    if build and build[-1] is commit:
        return committed(lambda: tx_once(build, writable))
    return tx_once(build, writable)

def tx_once(build, writable=True):
    """build(m, n) fills request n; returns the answers after the open."""
    msgs = []
    def gen():
        m = API.TxAPI.ClientMessage(request_id=0)
        m.tx_open.name = "python"
        m.tx_open.writable = API.TxAPI.Open.Request.WRITABLE if writable else API.TxAPI.Open.Request.NOT_WRITABLE
        yield m
        for i, b in enumerate(build):
            m = API.TxAPI.ClientMessage(request_id=i + 1)
            b(m)
            yield m
    global last_tx_id
    try:
        for a in stub.Tx(gen(), timeout=30):
            msgs.append(a)
    except grpc.RpcError:
        pass
    last_tx_id = msgs[0].tx_open.tx.id if msgs else 0
    return msgs[1:]

def root(local, type_="test/root"):
    def b(m):
        m.resource_create_root.id = local
        m.resource_create_root.type.name = type_
        m.resource_create_root.type.version = "1"
    return b
def commit(m): m.tx_commit.SetInParent()
def ref(r, rid, name):
    r.resource_id = rid
    r.field_name = name
def field_create(rid, name, t=base_types_pb2.DYNAMIC):
    def b(m):
        m.field_create.type = t
        ref(m.field_create.id, rid, name)
    return b
def field_set(rid, name, vrid, vname=""):
    def b(m):
        ref(m.field_set.field, rid, name)
        ref(m.field_set.value, vrid, vname)
    return b
def field_get(rid, name):
    def b(m): ref(m.field_get.field, rid, name)
    return b
def field_list(rid, start, limit):
    def b(m):
        m.field_list.resource_id = rid
        m.field_list.start_from = start
        m.field_list.limit = limit
    return b
def kv_set(rid, key, value):
    def b(m):
        m.resource_key_value_set.resource_id = rid
        m.resource_key_value_set.key = key
        m.resource_key_value_set.value = value
    return b
def kv_list(rid, start, limit):
    def b(m):
        m.resource_key_value_list.resource_id = rid
        m.resource_key_value_list.start_from = start
        m.resource_key_value_list.limit = limit
    return b
def created_filter(type_):
    f = resource_types_pb2.NotificationFilter()
    f.resource_type.name = type_
    f.resource_type.version = "1"
    f.event_filter.resource_created = True
    return f

# Fields set to resources and to fields resolve at commit.
def value(local, data):
    def b(m):
        m.resource_create_value.id = local
        m.resource_create_value.type.name = "test/value"
        m.resource_create_value.type.version = "1"
        m.resource_create_value.data = data
    return b
a = tx([root(ROOT | LOCAL | 1), value(LOCAL | 2, b'"b"'), field_create(ROOT | LOCAL | 1, "toRes", base_types_pb2.ONE_TIME_WRITABLE),
        field_create(ROOT | LOCAL | 1, "toField"), field_set(ROOT | LOCAL | 1, "toRes", LOCAL | 2),
        field_set(ROOT | LOCAL | 1, "toField", LOCAL | 2), commit])
check("fields committed", [x.error.code for x in a], [0] * 7)
ra, rb = a[0].resource_create_root.resource_id, a[1].resource_create_value.resource_id
for name in ("toRes", "toField"):
    g = tx([field_get(ra, name)], writable=False)[0].field_get.field
    check("resolved " + name, (g.value, g.value_status), (rb, api_types_pb2.Field.RESOLVED))
# A field set to a field of another resource resolves to what that field holds.
def ephemeral(local):
    def b(m):
        m.resource_create_ephemeral.id = local
        m.resource_create_ephemeral.type.name = "test/eph"
        m.resource_create_ephemeral.type.version = "1"
    return b
a = tx([root(ROOT | LOCAL | 1), ephemeral(LOCAL | 2), field_create(LOCAL | 2, "otw", base_types_pb2.ONE_TIME_WRITABLE),
        field_set(LOCAL | 2, "otw", rb), field_create(ROOT | LOCAL | 1, "viaField"),
        field_set(ROOT | LOCAL | 1, "viaField", LOCAL | 2, "otw"), commit])
check("field to field committed", [x.error.message for x in a], [""] * 7)
# The reference to a field resolves in the commit's events.
stub.TxSync(API.TxAPI.Sync.Request(tx_id=last_tx_id), timeout=30)
g = tx([field_get(a[0].resource_create_root.resource_id, "viaField")], writable=False)[0].field_get.field
check("resolved through a field", (g.value, g.value_status), (rb, api_types_pb2.Field.RESOLVED))

# field_list and resource_key_value_list pages.
tx([field_create(ra, "b"), field_create(ra, "aa"), field_create(ra, "c"),
    kv_set(ra, "a", b"1"), kv_set(ra, "b", b"2"), kv_set(ra, "c", b"3"), commit])
def page(answers, case):
    body = [getattr(x, case) for x in answers if not x.multi_message.is_empty]
    key = (lambda r: r.field.id.field_name) if case == "field_list" else (lambda r: r.record.key)
    return [key(r) for r in body], "".join(r.next for r in body)
for start, limit, want in [("", 2, (["b", "c"], "aa")), ("aa", 0, (["aa", "toRes", "toField"], "")),
                           ("", 0, (["b", "c", "aa", "toRes", "toField"], ""))]:
    check("field page %r %d" % (start, limit), page(tx([field_list(ra, start, limit)], False), "field_list"), want)
for start, limit, want in [("b", 1, (["b"], "c")), ("b", 0, (["b", "c"], "")), ("b", 2, (["b", "c"], ""))]:
    check("kv page %r %d" % (start, limit), page(tx([kv_list(ra, start, limit)], False), "resource_key_value_list"), want)

# A filtered, blocking subscription: a poll ends by its deadline, another is
# woken by a later commit, and the acknowledgement releases the event.
def sub(m):
    m.subscription_create.id = LOCAL | 1
    m.subscription_create.blocking = True
def filt(m):
    m.subscription_create_filter.id = LOCAL | 2
    m.subscription_create_filter.filter.CopyFrom(created_filter("test/watched"))
def attach(m):
    m.subscription_attach_filter.subscription_id = LOCAL | 1
    m.subscription_attach_filter.filter_name = "created"
    m.subscription_attach_filter.filter_id = LOCAL | 2
s = tx([sub, filt, attach, commit])
sid = s[0].subscription_create.subscription_id
try:
    stub.NotificationsGet(API.NotificationAPI.Get.Request(subscription=sid), timeout=0.2)
    check("deadline", "answered", "ended")
except grpc.RpcError as e:
    check("deadline", e.code() in (grpc.StatusCode.DEADLINE_EXCEEDED, grpc.StatusCode.UNKNOWN), True)
result = {}
def poll():
    result["r"] = stub.NotificationsGet(API.NotificationAPI.Get.Request(subscription=sid), timeout=30)
t = threading.Thread(target=poll)
t.start()
time.sleep(0.05)
check("still waiting", "r" in result, False)
w = tx([root(ROOT | LOCAL | 1, "test/watched"), commit])
created_tx = last_tx_id
t.join(30)
notes = result["r"].notifications
check("woken", [(n.subscription_id, n.filter_name, n.events.resource_created) for n in notes],
      [(sid, "created", True)])
synced = threading.Event()
def sync():
    stub.TxSync(API.TxAPI.Sync.Request(tx_id=created_tx), timeout=30)
    synced.set()
st = threading.Thread(target=sync)
st.start()
check("event held", synced.wait(0.05), False)
def ack(m):
    m.notification_ack.subscription_id = sid
    m.notification_ack.event_id = notes[0].event_id
check("acknowledged", [x.error.code for x in tx([ack, commit])], [0, 0])
st.join(30)
check("event released", synced.is_set(), True)

# Registration, update with the same schemas, deregistration, registration again.
reg = API.ControllerAPI.Register.Request(controller_type="py-ctl")
reg.filters["created"].CopyFrom(created_filter("test/watched"))
s = reg.resource_schemas.add()
s.type.name, s.type.version = "test/served", "1"
f = s.fields.add()
f.type, f.name = base_types_pb2.INPUT, "in"
r = stub.ControllerRegister(reg, timeout=30)
check("registered", (r.controller_id != 0, r.subscription_id != 0), (True, True))
upd = API.ControllerAPI.Update.Request(controller_type="py-ctl", resource_schemas=reg.resource_schemas)
upd.filters["created"].CopyFrom(created_filter("test/watched"))
stub.ControllerUpdate(upd, timeout=30)
check("exists", stub.ControllerExists(API.ControllerAPI.Exists.Request(controller_type="py-ctl"), timeout=30).exists, True)
stub.ControllerDeregister(API.ControllerAPI.Deregister.Request(controller_type="py-ctl"), timeout=30)
check("deregistered", stub.ControllerExists(API.ControllerAPI.Exists.Request(controller_type="py-ctl"), timeout=30).exists, False)
again = API.ControllerAPI.Register.Request(controller_type="py-ctl")
check("registered again", stub.ControllerRegister(again, timeout=30).controller_id != 0, True)
for call, req, code, text in [
        (stub.ControllerRegister, API.ControllerAPI.Register.Request(), grpc.StatusCode.INVALID_ARGUMENT, "specify controller type"),
        (stub.ControllerExists, API.ControllerAPI.Exists.Request(), grpc.StatusCode.INVALID_ARGUMENT, "incorrect controller type: specify controller type"),
        (stub.GetControllerNotifications, API.ControllerAPI.GetNotifications.Request(controller_type="py-ctl"), grpc.StatusCode.INVALID_ARGUMENT, "maxNotifications should be specified"),
        (stub.GetControllerUrl, API.ControllerAPI.GetUrl.Request(), grpc.StatusCode.UNAVAILABLE, "controller aliases and URLs are deprecated"),
        (stub.ControllerRegister, API.ControllerAPI.Register.Request(controller_type="get-field"), grpc.StatusCode.PERMISSION_DENIED, 'controller type "get-field" is reserved for the server')]:
    try:
        call(req, timeout=30)
        check(text, "answered", code)
    except grpc.RpcError as e:
        check(text, (e.code(), e.details()), (code, text))
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
)PY";

// Adds nothing to the shared fixture and only gives the Python run a suite name of its own. The
// base class comes from the project's own `testing` namespace, not from GoogleTest's; the test
// needs its server, whose address goes to the script.
class PythonPeerTest : public testing::ApiFixture {};

// One test holds the whole script because its sections build on each other. In a transaction the
// open takes request 0 and the builders take 1, 2 and so on; `tx` drops the open's answer, so
// `a[0]` answers the first builder. An error that ends the stream is swallowed there and the
// answers received before it are still returned, so a short answer list shows up in the
// comparisons. A transaction is tried again on a lost commit only if its last builder is the
// function `commit` itself; one that wraps it would run once.
TEST_F(PythonPeerTest, RequestFamiliesAndControllerCallsFromPython) {
  // The peer has to be set up before it can run a script, and it is declared in the test body so
  // that it lives until the output has been compared.
  qxapiproto::testing::PythonPeer peer;
  // A fatal assertion inside a helper returns from that helper alone. This macro looks for one
  // after `Setup` and leaves the test too; without it the script would be started with a
  // half-prepared peer and its failure would hide the real cause.
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true));
  // The address arrives in the script as `sys.argv[1]`. The call hands back the exit code together
  // with the output, so it returns after the script has ended. The script bounds its own waiting,
  // with 20 seconds for the channel to become ready and at most 30 for a single call, so a server
  // that stops answering ends in a failed run and not in an endless one.
  auto [rc, out] = peer.Python(kScript, Address());
  // The script exits with 1 if a check failed, and Python itself exits with a non-zero code on an
  // exception that nobody caught, such as a missing module. The output is attached because its
  // FAIL lines name the check with the value received and the value wanted.
  EXPECT_EQ(rc, 0) << out;
  // An exit code of 0 alone would also come from a script that stopped early without an error, so
  // the summary printed at its very end must be there as well. The text includes the comma before
  // the zero: "30 passed, 10 failed" holds " passed, 10 failed" and does not match. The number of
  // passed checks is left open, so checks can be added to the script without a change here.
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvane::core::apiserver
