// Every call of the Streaming service through an independent gRPC client
// (Debian's Python gRPC) over TCP: a finished blob, a growing
// working-directory file, a missing file, the paths a client may name, and
// a client that leaves in the middle of a stream; and the special files a
// command can leave in its working directory.
#include <gtest/gtest.h>

#include <map>

#include "controllers/datactl/storagectl/services_test_support.h"
#include "controllers/datactl/storagectl/streaming.h"
#include "qxapi/qxapiproto/python_peer.h"

namespace orvane::datactl::storagectl {
namespace {

using qxapi::ResourceID;

// Takes the address, the storage root and the ids as JSON in argv. call() turns a refused RPC into
// a row "CODE: details", so an expected failure leaves the exit code at 0. show() prints each
// message as data@new_offset/size, or "-" for a stream with no messages; a unary response is told
// from a stream by its data attribute. The growing row must stay last: it appends to the file that
// earlier rows still expect at 8 bytes. Its next() calls run outside call(), so an error there
// ends the script with a nonzero code.
constexpr const char* kPythonTable = R"PY(
import json, sys, grpc
from qxapi.streamingapi import protocol_pb2 as sp, protocol_pb2_grpc as sg

addr, root, ids = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
st = sg.StreamingStub(grpc.insecure_channel(addr))
A = sp.StreamingAPI

def show(msgs):
    return " ".join("%s@%d/%d" % (json.dumps(m.data.decode()), m.new_offset, m.size) for m in msgs) or "-"

def failed(e):
    return "%s: %s" % (e.code().name, e.details())

def call(fn, req):
    try:
        got = fn(req, timeout=20)
        return show(got if hasattr(got, "__iter__") and not hasattr(got, "data") else [got])
    except grpc.RpcError as e:
        return failed(e)

b, g, m = ids["blob"], ids["grow"], ids["missing"]
rows = [
    ("StreamBinary blob", call(st.StreamBinary, A.StreamBinary(resource_id=b, chunk_size=4))),
    ("StreamBinary blob huge chunk", call(st.StreamBinary, A.StreamBinary(resource_id=b, chunk_size=4000000000))),
    ("StreamBinary blob limit", call(st.StreamBinary, A.StreamBinary(resource_id=b, offset=2, read_limit=3))),
    ("StreamText blob", call(st.StreamText, A.StreamText(resource_id=b))),
    ("StreamText blob search", call(st.StreamText, A.StreamText(resource_id=b, search="b"))),
    ("StreamText blob limit", call(st.StreamText, A.StreamText(resource_id=b, read_limit=2))),
    ("StreamText both filters", call(st.StreamText, A.StreamText(resource_id=b, search="a", search_re="b"))),
    ("ReadBinary blob", call(st.ReadBinary, A.ReadBinary(resource_id=b, offset=2, chunk_size=2))),
    ("ReadText blob", call(st.ReadText, A.ReadText(resource_id=b))),
    ("ReadText growing", call(st.ReadText, A.ReadText(resource_id=g))),
    ("ReadText bad expression", call(st.ReadText, A.ReadText(resource_id=b, search_re="("))),
    ("LastLines blob", call(st.LastLines, A.LastLines(resource_id=b, line_count=2))),
    ("LastLines growing", call(st.LastLines, A.LastLines(resource_id=g, line_count=5))),
    ("LastLines negative", call(st.LastLines, A.LastLines(resource_id=b, line_count=-1))),
    ("StreamText missing", call(st.StreamText, A.StreamText(resource_id=m))),
    ("ReadBinary missing", call(st.ReadBinary, A.ReadBinary(resource_id=m))),
    ("LastLines missing", call(st.LastLines, A.LastLines(resource_id=m))),
    ("StreamBinary zero", call(st.StreamBinary, A.StreamBinary(resource_id=0))),
    ("ReadText escaping", call(st.ReadText, A.ReadText(resource_id=ids["escape"]))),
    ("ReadText link out", call(st.ReadText, A.ReadText(resource_id=ids["linkout"]))),
    ("StreamText link to another workdir", call(st.StreamText, A.StreamText(resource_id=ids["linkother"]))),
]
# A growing file: the unfinished line waits for its end; then the client leaves.
it = st.StreamText(A.StreamText(resource_id=g), timeout=20)
first = [next(it), next(it)]
with open(root + "/workdirs/p1/grow", "a") as f:
    f.write("z\n")
first.append(next(it))
it.cancel()
rows.append(("StreamText growing", show(first)))
for name, got in rows:
    print("%s | %s" % (name, got))
)PY";

// Every call on each special file in turn, rounds times: each distinct
// answer once, with how often it came.
constexpr const char* kPythonSpecial = R"PY(
import json, sys, grpc
from qxapi.streamingapi import protocol_pb2 as sp, protocol_pb2_grpc as sg

addr, ids, rounds = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3])
st = sg.StreamingStub(grpc.insecure_channel(addr))
A = sp.StreamingAPI
calls = [
    ("ReadText", lambda i: st.ReadText(A.ReadText(resource_id=i), timeout=3)),
    ("LastLines", lambda i: st.LastLines(A.LastLines(resource_id=i), timeout=3)),
    ("ReadBinary", lambda i: st.ReadBinary(A.ReadBinary(resource_id=i), timeout=3)),
    ("StreamText", lambda i: list(st.StreamText(A.StreamText(resource_id=i), timeout=3))),
    ("StreamBinary", lambda i: list(st.StreamBinary(A.StreamBinary(resource_id=i), timeout=3))),
]
seen = {}
for _ in range(rounds):
    for kind, rid in ids.items():
        for name, fn in calls:
            try:
                fn(rid)
                got = "OK"
            except grpc.RpcError as e:
                got = "%s: %s" % (e.code().name, e.details())
            key = "%s %s | %s" % (name, kind, got)
            seen[key] = seen.get(key, 0) + 1
for key, n in seen.items():
    print("%s x%d" % (key, n))
)PY";

// Linux keeps one entry below /proc/self/task per thread of the process, so counting entries
// counts threads. It is a snapshot: threads may start or end while the directory is read, which is
// why the caller polls it.
int threadsOfThisProcess() {
  int n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The server runs inside the test process while the Python client is a process of its own. Counts
// of threads and open files taken in the test therefore show what the calls cost the server and
// nothing of the client.
class PythonPeer : public testing::ServiceFixture {
 protected:
  // The Python client with the streaming stubs, and the services on TCP:
  // the address it dials.
  std::string Start() {
    // The pair puts this directory under the package name qxapi, which is why both scripts import
    // from qxapi.streamingapi while the proto lies in streamingapi below it.
    const std::string grpcDir = std::string(ORVANE_SOURCE_DIR) + "/controllers/shared/ctlgrpc";
    peer_.Setup(true, {"qxapi=" + grpcDir}, {grpcDir + "/streamingapi/protocol.proto"});
    // The service objects the fixture already holds are hosted here too, so what a test sees
    // through ctl_ is the state behind the TCP calls.
    kxgrpc::Options opts;
    for (const auto& s : grpc_.Services) opts.GRPC.push_back(s.host);
    // Port 0 lets the system choose a free port, so runs side by side do not collide. The real
    // port is known only once the server has started, hence the address is asked for after Start.
    tcp_ = kxgrpc::NewServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"), {opts});
    // ADD_FAILURE rather than ASSERT: the fatal macros return without a value, which a function
    // returning a string cannot do. Start therefore carries on after a failure, and each test
    // checks HasFailure right after it.
    if (kxerr::Error err = tcp_->Start()) ADD_FAILURE() << err.Text();
    auto addr = tcp_->Dialer()->Addr();
    if (!addr) ADD_FAILURE() << "the TCP server has no address";
    return addr ? addr->addr : "";
  }
  void TearDown() override {
    // The server stops before the base fixture takes down the services it hosts. The pointer is
    // null when a test ended before Start made the server.
    if (tcp_) tcp_->Stop({});
    ServiceFixture::TearDown();
  }

  qxapiproto::testing::PythonPeer peer_;
  std::shared_ptr<kxgrpc::Server> tcp_;
};

// The script's whole output is compared as one text, so a row added to the script needs its line
// at the same place in the expected text.
TEST_F(PythonPeer, EveryStreamingCallOnBlobsGrowingAndMissingFiles) {
  const std::string addr = Start();
  ASSERT_FALSE(HasFailure());

  // Five bytes, with line starts at 0, 2 and 4. The last line has no newline, so the rows also
  // show that a finished item hands out its unended last line.
  const ResourceID blob = Blob("archive/p/blob", "a\nb\nc");
  // Eight bytes, of which the full lines take the first 4. Reads of whole lines must stop at 4 and
  // leave "half" alone until its newline is written.
  Write("workdirs/p1/grow", "x\ny\nhalf");
  Write("workdirs/p2/secret", "s\n");
  // Two ways out by symlink: this one leaves the storage root altogether. The next is resolved
  // from workdirs/p1 and reaches workdirs/p2/secret, which is inside the storage but in another
  // working directory, so a check against the storage root alone would let it pass.
  std::filesystem::create_symlink("/etc/hostname", root_ + "/workdirs/p1/out");
  std::filesystem::create_symlink("../p2/secret", root_ + "/workdirs/p1/other");
  const ResourceID grow = StreamWD("workdirs/p1", "grow");
  // No file of this name is ever written. The id can still be made, and the failure comes only
  // when a call opens the file.
  const ResourceID missing = StreamWD("workdirs/p1", "not-yet");
  // The ".." does not climb: the expected answer names workdirs/p1/p2/secret, a path inside p1
  // where nothing exists. So this row is a missing file, while the two links are refused as
  // leading outside.
  const ResourceID escape = StreamWD("workdirs/p1", "../p2/secret");
  const ResourceID linkout = StreamWD("workdirs/p1", "out");
  const ResourceID linkother = StreamWD("workdirs/p1", "other");
  // Doubled braces are fmt's escape for the literal braces of the JSON object. The ids go in as
  // plain numbers, because the script hands them to integer fields.
  const std::string ids = fmt::format(
      R"({{"blob":{},"grow":{},"missing":{},"escape":{},"linkout":{},"linkother":{}}})", blob.Uint64(),
      grow.Uint64(), missing.Uint64(), escape.Uint64(), linkout.Uint64(), linkother.Uint64());
  // The JSON is full of double quotes, so it is put in single quotes to reach the script as one
  // argument.
  auto [rc, out] = peer_.Python(kPythonTable, addr + " " + root_ + " '" + ids + "'");
  ASSERT_EQ(rc, 0) << out;

  auto q = [](ResourceID id) { return "\"" + id.String() + "\""; };
  // Unary calls wrap the inner failure and so repeat its status as text: "NOT_FOUND: failed to
  // read ...: rpc error: code = NotFound desc = failed to stream ...". A streaming call sends the
  // inner message bare, which an empty call name stands for here.
  auto notFound = [&](ResourceID id, const std::string& call, const std::string& inner) {
    return "NOT_FOUND: " + call + (call.empty() ? "" : "rpc error: code = NotFound desc = ") + "failed to stream " +
           q(id) + " from storage \"main\": " + inner;
  };
  const std::string noFile = "open " + root_ + "/workdirs/p1/not-yet: no such file or directory";
  // Read each item as data@new_offset/size. Chunks of 4 cut the five bytes into "a\nb\n"@4 and
  // "c"@5. Searching for "b" still answers for dropped lines, with empty data and a moved offset:
  // 2, 4, 5. For LastLines the offset is the start of the earliest line returned: two lines of the
  // blob start at 2. In the last row "half" and the appended "z\n" make one line of 6 bytes, which
  // ends at 4 + 6 = 10.
  const std::string expected =
      "StreamBinary blob | \"a\\nb\\n\"@4/5 \"c\"@5/5\n"
      "StreamBinary blob huge chunk | \"a\\nb\\nc\"@5/5\n"
      "StreamBinary blob limit | \"b\\nc\"@5/5\n"
      "StreamText blob | \"a\\n\"@2/5 \"b\\n\"@4/5 \"c\"@5/5\n"
      "StreamText blob search | \"\"@2/5 \"b\\n\"@4/5 \"\"@5/5\n"
      "StreamText blob limit | \"a\\n\"@2/5 \"b\\n\"@4/5\n"
      "StreamText both filters | UNKNOWN: search and search_re options must not be set simultaneously\n"
      "ReadBinary blob | \"b\\n\"@4/5\n"
      "ReadText blob | \"a\\nb\\nc\"@5/5\n"
      "ReadText growing | \"x\\ny\\n\"@4/8\n"
      "ReadText bad expression | INVALID_ARGUMENT: failed to read textual data from stream " + q(blob) +
      ": rpc error: code = InvalidArgument desc = failed to compile search regular expression pattern: missing ): (\n"
      "LastLines blob | \"b\\nc\"@2/5\n"
      "LastLines growing | \"x\\ny\\n\"@0/8\n"
      "LastLines negative | INVALID_ARGUMENT: failed to read text from stream " + q(blob) +
      ": rpc error: code = InvalidArgument desc = line_count must not be negative: -1\n"
      "StreamText missing | " + notFound(missing, "", "failed to open stream data source: " + noFile) + "\n"
      "ReadBinary missing | " + notFound(missing, "failed to read binary data from stream " + q(missing) + ": ", noFile) + "\n"
      "LastLines missing | " + notFound(missing, "failed to read text from stream " + q(missing) + ": ", noFile) + "\n"
      "StreamBinary zero | INVALID_ARGUMENT: wrong resource ID: resource ID '0x0' can't be equal to zero\n"
      "ReadText escaping | " + notFound(escape, "failed to read textual data from stream " + q(escape) + ": ",
                                       "open " + root_ + "/workdirs/p1/p2/secret: no such file or directory") + "\n"
      "ReadText link out | PERMISSION_DENIED: failed to read textual data from stream " + q(linkout) +
      ": rpc error: code = PermissionDenied desc = path \"workdirs/p1/out\" leads outside of its working directory\n"
      "StreamText link to another workdir | PERMISSION_DENIED: path \"workdirs/p1/other\" leads outside of its working directory\n"
      "StreamText growing | \"x\\n\"@2/8 \"y\\n\"@4/8 \"halfz\\n\"@10/10\n";
  EXPECT_EQ(out, expected);
  // The client that left took its stream with it.
  EXPECT_TRUE(testing::eventually([&] {
    // Polled, because the client's cancel reaches the server in its own time. All three must hold
    // at once: no stream registered, no stream thread running and no file below the root still
    // open.
    return ctl_->activeStreams().Len() == 0 && testing::streamThreads() == 0 && testing::openFilesBelow(root_) == 0;
  }));
}

// Opening a named pipe for reading normally blocks until a writer comes, and here none does. A
// server that opened first and looked later would run into the client's 3 s deadline and hold a
// thread for each such call. The test checks the answers, then the threads, then the open files.
TEST_F(PythonPeer, SpecialFilesInAWorkingDirectoryAreRefusedAtOnceAndHoldNoThread) {
  const std::string addr = Start();
  ASSERT_FALSE(HasFailure());

  Write("workdirs/s/plain", "a\n");
  // Makes the entries fifo, sock and null that the ids below name; nothing else in this test
  // creates them.
  kxfs::testing::SpecialFiles special(root_ + "/workdirs/s");
  const ResourceID plain = StreamWD("workdirs/s", "plain");
  // The map sorts by name: fifo, null, sock. The JSON is written in that order, Python's dict
  // keeps it, and the expected text walks the same map, so the lines match without sorting.
  const std::map<std::string, std::pair<ResourceID, std::string>> items = {
      {"fifo", {StreamWD("workdirs/s", "fifo"), "named pipe"}},
      {"sock", {StreamWD("workdirs/s", "sock"), "socket"}},
      {"null", {StreamWD("workdirs/s", "null"), "character device"}}};
  // Built as {"fifo":N,"null":N,"sock":N}. While the text is only the opening brace its size is 1,
  // so the first item gets no comma.
  std::string ids = "{";
  for (const auto& [name, item] : items)
    ids += fmt::format("{}\"{}\":{}", ids.size() > 1 ? "," : "", name, item.first.Uint64());
  ids += "}";

  // Fifteen lines, five calls on each of three files. The script counts equal answers and prints
  // them in the order first seen, so more rounds change only the xN. One differing answer in 20
  // rounds would show as x19 and an extra line.
  auto expected = [&](int rounds) {
    std::string out;
    for (const auto& [name, item] : items) {
      const std::string q = "\"" + item.first.String() + "\"";
      const std::string inner = "failed to stream " + q + " from storage \"main\": ";
      const std::string why = "\"workdirs/s/" + name + "\" is a " + item.second + ", not a regular file";
      // Only the unary calls use this: they carry the inner status as text behind their own
      // wrapping. The streaming calls below put "failed to open stream data source" in its place.
      const std::string status = ": rpc error: code = FailedPrecondition desc = " + inner + why;
      const std::string times = fmt::format(" x{}\n", rounds);
      out += "ReadText " + name + " | FAILED_PRECONDITION: failed to read textual data from stream " + q + status + times;
      out += "LastLines " + name + " | FAILED_PRECONDITION: failed to read text from stream " + q + status + times;
      out += "ReadBinary " + name + " | FAILED_PRECONDITION: failed to read binary data from stream " + q + status + times;
      out += "StreamText " + name + " | FAILED_PRECONDITION: " + inner + "failed to open stream data source: " + why + times;
      out += "StreamBinary " + name + " | FAILED_PRECONDITION: " + inner + "failed to open stream data source: " + why + times;
    }
    return out;
  };
  // One round first, so that the server's threads are there before counting.
  auto [rc, out] = peer_.Python(kPythonSpecial, addr + " '" + ids + "' 1");
  ASSERT_EQ(rc, 0) << out;
  // Fatal, since a thread count taken after wrong answers would be no baseline for the rounds that
  // follow.
  ASSERT_EQ(out, expected(1));
  const int before = threadsOfThisProcess();
  // 20 rounds of 5 calls on 3 files: 300 calls, each with a 3 s deadline.
  std::tie(rc, out) = peer_.Python(kPythonSpecial, addr + " '" + ids + "' 20");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, expected(20));
  // A call held in an open would keep its thread, 300 of them here; the
  // framework's own timer and event pools may grow by a thread or two of
  // their own under a burst, which says nothing of the calls.
  constexpr int kFrameworkSlack = 4;
  // Polled, as threads of finished calls may end a little later. With 30 threads before, 34 pass
  // and 35 do not.
  EXPECT_TRUE(testing::eventually([&] { return threadsOfThisProcess() <= before + kFrameworkSlack; }))
      << threadsOfThisProcess() << " threads, " << before << " before";
  // A refusal that opened the file to find out its type and kept the descriptor would show here.
  EXPECT_TRUE(testing::eventually([&] { return testing::openFilesBelow(root_) == 0; }));
  // An ordinary read still answers.
  grpc::ClientContext cctx;
  // The call below blocks, so the deadline turns a server that no longer answers into a failed
  // test rather than a hanging one.
  cctx.set_deadline(std::chrono::system_clock::now() + 20s);
  spb::StreamingAPI::ReadText req;
  req.set_resource_id(plain.Uint64());
  spb::StreamingAPI::Response resp;
  auto stub = spb::Streaming::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  ASSERT_TRUE(stub->ReadText(&cctx, req, &resp).ok());
  EXPECT_EQ(resp.data(), "a\n");
}

}  // namespace
}  // namespace orvane::datactl::storagectl
