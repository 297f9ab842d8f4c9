// The context resolver in the server as it ships (the API test server as a
// process of its own), spoken to by an independent client (Debian's Python
// gRPC): a table of context graphs, and restarts over resources that do not
// read.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "platform/core/inserver/ctxresolver/test_graph.h"
#include "platform/core/testserver/client.h"
#include "platform/core/qx/qx.h"
#include "platform/interfaces/iplatform/commit_testing.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "qxapi/qxapiproto/python_peer.h"

namespace orvane::core::inserver::ctxresolver {
namespace {

// Builds a graph in one transaction through the API, and reads results.
constexpr const char* kLib = R"PY(
import json, os, sys, time
import grpc
# A sanitizer build answers the same graphs one or two orders of magnitude
# slower: waits are longer there, and speeds are reported, not checked.
SANITIZED = os.environ.get("ORVANE_SANITIZED") == "1"
from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2

channel = grpc.insecure_channel(sys.argv[1])
grpc.channel_ready_future(channel).result(timeout=30)
stub = api_pb2_grpc.PlatformStub(channel)
API = api_pb2
ROOT, LOCAL = 1 << 63, 1 << 62
INPUT, DYNAMIC = base_types_pb2.INPUT, base_types_pb2.DYNAMIC
passed = failed = 0

def check(name, got, want):
    global passed, failed
    if got == want:
        passed += 1
    else:
        failed += 1
        print("FAIL", name, "got", repr(got), "want", repr(want))

def tx(build, writable=True):
    def gen():
        m = API.TxAPI.ClientMessage(request_id=0)
        m.tx_open.name = "python"
        m.tx_open.writable = API.TxAPI.Open.Request.WRITABLE if writable else API.TxAPI.Open.Request.NOT_WRITABLE
        yield m
        for i, b in enumerate(build):
            m = API.TxAPI.ClientMessage(request_id=i + 1)
            b(m)
            yield m
    return list(stub.Tx(gen(), timeout=60))[1:]

class G:
    """One transaction that writes a graph; names give persistent ids."""
    def __init__(self):
        self.ops, self.n, self.named = [], 0, {}
        self.holder = self.create("resource_create_root", "test/holder", None, root=True)
    def create(self, kind, tname, data, root=False, name=None):
        self.n += 1
        lid = (ROOT if root else 0) | LOCAL | self.n
        def b(m):
            r = getattr(m, kind)
            r.id = lid
            r.type.name, r.type.version = tname, "1"
            if data is not None:
                r.data = data
        self.ops.append(b)
        if name:
            self.named[name] = (len(self.ops) - 1, kind)
        if not root:
            self.field(self.holder, "keep/%d" % self.n, DYNAMIC, lid)
        return lid
    def field(self, rid, fname, ftype, value=None, create=True):
        if create:
            def c(m):
                m.field_create.type = ftype
                m.field_create.id.resource_id, m.field_create.id.field_name = rid, fname
            self.ops.append(c)
        if value:
            def s(m):
                m.field_set.field.resource_id, m.field_set.field.field_name = rid, fname
                m.field_set.value.resource_id = value
            self.ops.append(s)
    def lock(self, rid):
        def b(m): m.resource_lock_inputs.resource_id = rid
        self.ops.append(b)
    def value(self, tname, data):
        return self.create("resource_create_value", tname, data)
    def end(self):
        e = self.create("resource_create_struct", "BContextEnd", None)
        self.lock(e)
        return e
    def ctx(self, parents=(), specs=(), block=None, lock=True, name=None):
        c = self.create("resource_create_struct", "BContext", None, name=name)
        for fname, p in parents:
            self.field(c, fname, INPUT, p)
        if block is not None:
            self.field(c, "id", INPUT, self.value("json/object", json.dumps(block).encode()))
        self.values(c, specs)
        if lock:
            self.lock(c)
        return c
    def values(self, c, specs):
        for base, spec in specs:
            self.field(c, "values/%s.spec" % base, INPUT, self.value("BObjectSpec", spec.encode()) if spec else None)
            self.field(c, "values/%s.data" % base, INPUT, self.value("json/object", json.dumps("data of " + base).encode()))
    def req(self, kind, start, query, sem=False, name=None, raw=None):
        data = raw if raw is not None else json.dumps({"query": query, "setErrorIfMissing": sem}).encode()
        r = self.create("resource_create_ephemeral", kind, data, name=name)
        if start:
            self.field(r, "ctx", INPUT, start, create=False)
        self.lock(r)
        return r
    def commit(self, what):
        # A commit that conflicts (with the server's own transactions, which
        # a loaded machine spreads out) answers success false and no error:
        # the client writes the whole transaction again. Unchecked, the ids
        # below would name resources that were never written.
        for _ in range(50):
            answers = tx(self.ops + [lambda m: m.tx_commit.SetInParent()])
            bad = [a.error.message for a in answers if a.error.code not in (0,)]
            committed = bool(answers) and answers[-1].HasField("tx_commit") and answers[-1].tx_commit.success
            if bad or committed:
                break
            time.sleep(0.05)
        check(what + ": written", (bad, committed), ([], True))
        return {k: getattr(answers[i], kind).resource_id for k, (i, kind) in self.named.items()}

def resource(rid):
    def b(m):
        m.resource_get.resource_id = rid
        m.resource_get.load_fields = True
    a = tx([b], writable=False)
    return a[0].resource_get.resource if a and not a[0].error.code else None

def fields(rid):
    r = resource(rid)
    return {f.id.field_name: f for f in r.fields} if r else {}

def error_text(rid):
    f = fields(rid).get("resourceError")
    if not f or not (f.value or f.error):
        return ""
    return resource(f.value or f.error).data.decode(errors="replace")

def wait(pred, timeout=30):
    deadline = time.time() + (timeout * 10 if SANITIZED else timeout)
    while True:
        got = pred()
        if got or time.time() > deadline:
            return got
        time.sleep(0.02)

def address(rid):
    f = fields(rid).get("address")
    return resource(f.value).data.decode() if f and f.value else ""

def single(spec_q, sem=False, block="blk"):
    g = G()
    c = g.ctx(parents=[("parent", g.end())], specs=[("a", '{"name":"x"}'), ("b", '{"name":"y"}')], block=block)
    g.req("BResolveSingle", c, spec_q, sem, name="r")
    return g.commit("single %r" % spec_q)["r"]

def done():
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)
)PY";

constexpr const char* kTable = R"PY(
# The server registered the resolver as a controller of its own.
got = stub.ControllerExists(API.ControllerAPI.Exists.Request(controller_type="context-resolver"), timeout=30)
check("registered", got.exists, True)

# One value: the address names it; data and spec point at its fields.
r = single({"type": "Name", "name": "x"})
check("one value", wait(lambda: address(r)), '{"blockId":"blk","name":"a"}')
check("one value has no error", error_text(r), "")

# Two values: the request's error.
r = single({"type": "NamePattern", "pattern": "."})
check("two values", "single resolve has 2 or more results" in wait(lambda: error_text(r)), True)

# None: the no-result value, or the error naming the query.
r = single({"type": "Name", "name": "zzz"})
got = wait(lambda: fields(r).get("address") and fields(r)["address"].value)
check("none: no-result value", resource(got).type.name if got else None, "BResolveSingleNoResult")
check("none: locked", resource(r).outputs_locked, True)
r = single({"type": "Name", "name": "zzz"}, sem=True)
check("none is an error", 'single resolve has 0 results, query ' in wait(lambda: error_text(r)), True)

# Choice: map fields named by the escaped address, locked once complete.
g = G()
c = g.ctx(parents=[("parent", g.end())], specs=[("a", '{"name":"x"}')], block="b<1>&", lock=False, name="c")
g.req("BResolveChoice", c, {"type": "And", "operands": []}, name="r")
ids = g.commit("choice")
data_map = wait(lambda: fields(ids["r"]).get("data") and fields(ids["r"])["data"].value)
want = '{"blockId":"b\\u003c1\\u003e\\u0026","name":"a"}'
check("choice field named by the address", want in (fields(data_map) if data_map else {}), True)
check("choice open while the chain is not", resource(data_map).inputs_locked if data_map else None, False)

# Values arriving later join the maps; locking the context completes the chain.
g = G()
g.values(ids["c"], [("b", '{"name":"y"}')])
g.lock(ids["c"])
g.commit("later values")
check("later value joins", wait(lambda: '{"blockId":"b\\u003c1\\u003e\\u0026","name":"b"}' in fields(data_map)), True)
check("choice locked once complete", wait(lambda: resource(data_map).inputs_locked), True)

# A diamond: the shared value written once, no error.
g = G()
top = g.ctx(parents=[("parent", g.end())], specs=[("a", '{"name":"x"}')], block="top")
l, rr = g.ctx(parents=[("parent", top)]), g.ctx(parents=[("parent", top)])
b = g.ctx(parents=[("parent/l", l), ("parent/r", rr)])
g.req("BResolveSingle", b, {"type": "Name", "name": "x"}, name="r")
r = g.commit("diamond")["r"]
check("diamond", wait(lambda: address(r)), '{"blockId":"top","name":"a"}')
check("diamond without error", error_text(r), "")

# 60 stacked diamonds: 2^60 paths, answered at once.
g = G()
below = g.ctx(parents=[("parent", g.end())], specs=[("a", '{"name":"x"}')], block="top")
for i in range(60):
    l, rr = g.ctx(parents=[("parent", below)]), g.ctx(parents=[("parent", below)])
    below = g.ctx(parents=[("parent/l", l), ("parent/r", rr)])
g.req("BResolveSingle", below, {"type": "Name", "name": "x"}, name="r")
r = g.commit("60 diamonds")["r"]
start = time.time()
got = wait(lambda: address(r))
print("60 stacked diamonds answered in %.3f s" % (time.time() - start))
check("60 diamonds", got, '{"blockId":"top","name":"a"}')
if not SANITIZED:
    check("60 diamonds within a second", time.time() - start < 1.0, True)

# A query nested 5,000 deep (written by hand: the JSON module recurses).
g = G()
c = g.ctx(parents=[("parent", g.end())], specs=[("a", '{"name":"x"}')], block="deep")
q = '{"operand":' * 5000 + '{"name":"x","type":"Name"}' + ',"type":"Not"}' * 5000
g.req("BResolveSingle", c, None, name="r", raw=('{"query":' + q + '}').encode())
r = g.commit("deep query")["r"]
check("deep query", wait(lambda: address(r)), '{"blockId":"deep","name":"a"}')

# A parent cycle: the notified context gets the error; the server goes on.
g = G()
a = g.ctx(lock=False, name="a")
g.ctx(parents=[("parent", a)], name="b")
ids = g.commit("cycle parts")
g = G()
g.field(ids["a"], "parent/up", INPUT, ids["b"])
g.commit("cycle")
# The change reaches both contexts of the cycle; the one notified first
# meets the cycle.
check("cycle", "is its own ancestor" in wait(lambda: error_text(ids["a"]) + error_text(ids["b"])), True)
r = single({"type": "Name", "name": "y"})
check("served after the cycle", wait(lambda: address(r)), '{"blockId":"blk","name":"b"}')
)PY";

// Before a restart: a context that will be in error, a request without
// "ctx", and an open choice on a good context.
constexpr const char* kBeforeRestart = R"PY(
g = G()
end = g.end()
g.ctx(parents=[("parent", end)], specs=[("a", "[1]")], name="bad")
good = g.ctx(parents=[("parent", end)], specs=[("a", '{"name":"x"}')], block="g", lock=False, name="good")
g.req("BResolveChoice", good, {"type": "Name", "name": "x"}, name="choice")
g.req("BResolveSingle", 0, {"type": "Name", "name": "x"}, name="noctx")
ids = g.commit("before restart")
check("in error", "cannot unmarshal spec resource" in wait(lambda: error_text(ids["bad"])), True)
data_map = wait(lambda: fields(ids["choice"]).get("data") and fields(ids["choice"])["data"].value)
check("choice answered", bool(data_map), True)
print("IDS", ids["good"], ids["choice"])
)PY";

// After it: the restored choice goes on, new requests are answered.
constexpr const char* kAfterRestart = R"PY(
good, choice = int(sys.argv[2]), int(sys.argv[3])
g = G()
g.values(good, [("b", '{"name":"x"}')])
g.lock(good)
g.commit("after restart")
data_map = fields(choice)["data"].value
check("restored choice gets the later value", wait(lambda: '{"blockId":"g","name":"b"}' in fields(data_map)), True)
check("restored choice closed", wait(lambda: resource(data_map).inputs_locked), True)
r = single({"type": "Name", "name": "x"})
check("new request answered", wait(lambda: address(r)), '{"blockId":"blk","name":"a"}')
)PY";

// A chain of 2,000 contexts committed in four transactions of 500, and
// another client's request on a chain of its own committed right after:
// requests are served beside the chain's contexts, so that the other
// request waits at most for the notification being handled, in every build.
constexpr const char* kLongChain = R"PY(
N, PER_TX = 2000, 500
g = G()
below = g.end()
start = time.time()
for first in range(0, N, PER_TX):
    g = G() if first else g
    for i in range(first, first + PER_TX):
        value = "top" if i == 0 else "v%d" % i
        below = g.ctx(parents=[("parent", below)], specs=[(value, '{"name":"%s"}' % value)],
                      name="last" if i == first + PER_TX - 1 else None)
    if first + PER_TX == N:
        # Handled after every context of the chain: its error marks the end
        # of the chain's work.
        g.ctx(parents=[("parent", below)], specs=[("bad", "[1]")], name="marker")
    ids = g.commit("contexts %d to %d" % (first, first + PER_TX))
    below = ids["last"]
marker = ids["marker"]
committed = time.time()
r = single({"type": "Name", "name": "x"})
asked = time.time()
# The other client's answer deadline, the same in every build.
while not address(r) and time.time() - asked < 2.0:
    time.sleep(0.01)
got = address(r)
answered = time.time() - asked
chain_busy = not error_text(marker)
check("the other request within 2 s", got, '{"blockId":"blk","name":"a"}')
g = G()
g.req("BResolveSingle", below, {"type": "Name", "name": "top"}, name="r")
bottom = g.commit("request at the bottom")["r"]
check("the chain's request", wait(lambda: address(bottom), timeout=60), '{"blockId":"","name":"top"}')
check("the chain's contexts handled", "cannot unmarshal spec resource" in wait(lambda: error_text(marker), timeout=60), True)
print("chain committed in %.1f s, the other request answered in %.3f s (chain %s), the chain's done %.1f s after its commits"
      % (committed - start, answered, "still in work" if chain_busy else "done", time.time() - committed))
)PY";

// Each test gets a fixture of its own, so no database is shared between tests. The server is a
// local of the test body and not a member: the restart test needs two in turn on one directory,
// and a local is gone before dir_ is destroyed.
class ResolverE2ETest : public ::testing::Test {
 protected:
  // Overrides the virtual SetUp of ::testing::Test. When it fails fatally, gtest skips the test
  // body, so Run never meets a peer whose setup failed.
  void SetUp() {
#if defined(__SANITIZE_ADDRESS__)
    // Set before any script runs, since kLib reads it once as it loads and compares it with "1".
    // There wait() then allows ten times its timeout, for example 300 s in place of the default
    // 30, and the one-second check of the 60 diamonds is left out. The last argument overwrites a
    // value already in the environment.
    setenv("ORVANE_SANITIZED", "1", 1);
#endif
    // An ASSERT inside Setup returns from Setup alone; the macro makes its fatal failure end this
    // function too.
    ASSERT_NO_FATAL_FAILURE(peer_.Setup(true));
  }

  // Joins kLib, the script and a closing done() into one program, so a script can use the helpers
  // without defining them and must not call done() itself. args is put straight after the address
  // with no separator: a value that is not empty must begin with a space, as " 12 34" does to
  // become sys.argv[2] and sys.argv[3]. Failures here are not fatal, so the caller goes on after a
  // failed script.
  void Run(const core::testserver::ServerProcess& server, const char* script,
           const std::string& args = "", std::string* out = nullptr) {
    // The newline before done() keeps the call on a line of its own, even for a script whose text
    // does not end with one.
    auto [rc, output] =
        peer_.Python(std::string(kLib) + script + "\ndone()\n", server.Address() + args);
    // done() exits 1 when a check failed, and an uncaught Python exception ends the script with a
    // code other than 0 as well. The script's output is the failure message, since the FAIL lines
    // in it name the case.
    EXPECT_EQ(rc, 0) << output;
    // Looks for the summary that done() prints, which shows that the script came to its end and
    // did not just exit 0 early. The comma and space before the 0 matter: "7 passed, 10 failed"
    // does not contain this text.
    EXPECT_NE(output.find(" passed, 0 failed"), std::string::npos) << output;
    // Filled in after a failed run too, because the expectations above do not return. A caller
    // that needs text from the output has to check that it is there.
    if (out) *out = output;
  }

  // Holds the database directory, "db" below it. The restart test opens that same path three
  // times.
  db::rocksdrv::testing::TempDir dir_;
  // Set up once for each test and used again by every Run in it; each Run starts from a fresh
  // script, so Python variables do not carry over from one to the next.
  qxapiproto::testing::PythonPeer peer_;
};

// All the graphs of the table go to one server, so a case also shows that the ones before it left
// the resolver working. This matters most for the cycle, after which the script asks one more
// ordinary request.
TEST_F(ResolverE2ETest, TableOfContextGraphs) {
  core::testserver::ServerProcess server(dir_.Sub("db"));
  // An empty address means that the server did not come up: it prints the address after both the
  // Core service and the listener have started.
  ASSERT_FALSE(server.Address().empty());
  Run(server, kTable);
  // Asked of the process itself, since the script can have its last answer and report success
  // before a late crash.
  EXPECT_TRUE(server.Running());
}

// The four commits end at contexts 499, 999, 1499 and 1999. Each hands the persistent id of its
// "last" context to the next, because a local id means something just inside its own transaction.
// Whether the chain was still in work when the other request was answered is printed and not
// checked, so a machine fast enough to finish the chain first passes too. The waits for the
// chain's own results allow 60 s, or 600 s under the sanitizer flag.
TEST_F(ResolverE2ETest, LongChainLeavesOtherRequestsServed) {
  core::testserver::ServerProcess server(dir_.Sub("db"));
  ASSERT_FALSE(server.Address().empty());
  Run(server, kLongChain);
  EXPECT_TRUE(server.Running());
}

// Three owners take turns on one directory: a server that leaves an open choice, this process
// writing with no server running, and a second server that must start over both. A second opener
// of a held directory gets the lock error, so each owner has to let go before the next begins; the
// nested blocks and the Close calls keep that order.
TEST_F(ResolverE2ETest, RestartsOverResourcesThatDoNotRead) {
  const std::string db = dir_.Sub("db");
  // Declared outside the block, as the ids printed in it are needed after the first server is
  // gone.
  std::string out;
  {
    core::testserver::ServerProcess server(db);
    ASSERT_FALSE(server.Address().empty());
    // Leaves the context "good" unlocked, so its choice is still open when the server stops and
    // can take another value after the restart.
    Run(server, kBeforeRestart, "", &out);
    // Fatal on purpose: the server exits 0 once its Core service has stopped, and the write below
    // needs the directory that the process was holding.
    ASSERT_EQ(server.Kill(SIGTERM), 0);
  }
  const size_t at = out.find("IDS ");
  // Needed before the arithmetic below: with npos, at + 3 would wrap around to 2 and cut ids out
  // of unrelated text.
  ASSERT_NE(at, std::string::npos) << out;
  // Skips the three letters and keeps the space after them, which Run needs between the address
  // and its arguments. For "IDS 12 34" found at 100 the newline is at 109, so 109 - 100 - 3 = 6
  // characters are taken: " 12 34".
  const std::string ids = out.substr(at + 3, out.find('\n', at) - at - 3);

  {
    // Written while no server runs: a context whose spec does not read and
    // a chain whose top does not read, so that no notification has marked
    // them yet when the server restores its picture.
    auto d = db::rocksdrv::New(kxlog::Nop(), db);
    // Fatal, because d is dereferenced from here on.
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    {
      // Opens the database through core::qx alone, without the Core service. It works on the
      // driver by reference, so it lives in an inner block and is closed and destroyed before the
      // driver is closed.
      auto core =
          core::qx::NewQx(kxctx::Context::Background(), **d, {});
      ASSERT_TRUE(core.has_value()) << core.error().Text();
      // The core carries out what the killed server left pending beside
      // this write, which may lose to it and is then made again.
      kxerr::Error err = interfaces::iplatform::testing::CommitRetrying(
          **core, "offline", [](interfaces::itx::Tx& tx) {
            // Built inside the callback because a commit that loses is made again: every attempt
            // needs a graph bound to its own transaction, with no ids kept from an earlier one.
            testing::Graph g(tx);
            const model::ResourceID end = g.End();
            // The spec is valid JSON, but its name is a number where the other graphs have a
            // string. The top context below fails in another way, with an array in place of an
            // object.
            const model::ResourceID unparsable =
                g.Context({.parents = {{"parent", end}}, .specs = {{"a", "{\"name\":1}"}}});
            // Leaves a request waiting on the unreadable context, so the restart meets one whose
            // context cannot be resolved. Its answer is not looked at; what counts is that the
            // server starts and serves others.
            g.Request(kinds::BResolveSingleV1Type, unparsable,
                      R"({"query":{"name":"x","type":"Name"}})", false);
            // Shares the end context with the one above, so both bad specs hang from the same
            // ancestor.
            const model::ResourceID top =
                g.Context({.parents = {{"parent", end}}, .specs = {{"a", "[2]"}}});
            // The inner context is created first, as the argument of the outer, which gives the
            // chain end, top, middle, bottom. The lower two have no specs of their own: whatever
            // is wrong with them comes from top.
            g.Context({.parents = {{"parent", g.Context({.parents = {{"parent", top}}})}}});
          });
      // Not fatal, so that the core and the driver are still closed after a failed write and the
      // directory is free again.
      EXPECT_FALSE(err) << err.Text();
      (*core)->Close();
    }
    (*d)->Close();
  }

  // Has to restore two things at once: the good context with its open choice from the first
  // server, and the unreadable graphs written offline.
  core::testserver::ServerProcess server(db);
  ASSERT_FALSE(server.Address().empty()) << "the server did not start";
  // ids already begins with a space, so the script gets the context as sys.argv[2] and the choice
  // as sys.argv[3]. It adds a second value named "x" to that context and locks it, and the old
  // choice must take the value and close.
  Run(server, kAfterRestart, ids);
  EXPECT_TRUE(server.Running());
}

}  // namespace
}  // namespace orvane::core::inserver::ctxresolver
