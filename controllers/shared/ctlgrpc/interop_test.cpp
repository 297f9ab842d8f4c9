// Interoperation with a peer written elsewhere: Debian's Python gRPC, with
// client stubs generated from our schema files (the annotation schemas'
// modules too), calls every method of the five services on our server and
// checks each answer field; our server checks each request field it gets.
#include <gtest/gtest.h>

#include <sstream>

#include "controllers/shared/ctlgrpc/downloadapi/download.h"
#include "controllers/shared/ctlgrpc/lsapi/ls.h"
#include "controllers/shared/ctlgrpc/progressapi/progress.h"
#include "controllers/shared/ctlgrpc/streamingapi/streaming.h"
#include "controllers/shared/ctlgrpc/uploadapi/upload.h"
#include "qxapi/qxapiproto/python_peer.h"
#include "util/kxgrpc/server.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"

namespace orvane::ctlgrpc {
namespace {

namespace pb = ::Velmorin::Controller::Shared;

// Cuts a comma-separated list: "a,b" gives "a" and "b". An empty text gives no items, and a comma
// at the end adds none.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// Turns the check of a request into the call's status. A false ok becomes INVALID_ARGUMENT, which
// the Python stub raises as an exception, so a wrong request field fails the script and with it
// the test.
grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* ctx, bool ok, const std::string& what) {
  auto* r = ctx->DefaultReactor();
  r->Finish(ok ? grpc::Status::OK
               : grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unexpected " + what));
  return r;
}

// Writes the given answers, then ends the call.
template <class Resp>
class Answers final : public grpc::ServerWriteReactor<Resp> {
 public:
  // The first write starts in the constructor, which gRPC permits: it holds the operation back
  // until the reactor has been returned from the method. Both members are initialised by then, so
  // Next can use them.
  explicit Answers(std::vector<Resp> msgs) : msgs_(std::move(msgs)) { Next(); }
  void OnWriteDone(bool ok) override {
    // After a failed write the stream takes no more messages, but the call must still be finished,
    // or OnDone would not come and the object would stay allocated.
    if (!ok) return this->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "write failed"));
    Next();
  }
  // The reactor is made with new and has no other owner. OnDone is the last callback gRPC makes on
  // it, so it can delete itself here.
  void OnDone() override { delete this; }

 private:
  // Starts one write at a time, the next only from OnWriteDone, because gRPC allows a single
  // outstanding write per stream. For two messages the order is write, write, Finish; an empty
  // list finishes with OK at once.
  void Next() {
    if (i_ == msgs_.size()) return this->Finish(grpc::Status::OK);
    // gRPC reads the message through this pointer until OnWriteDone, so msgs_ must not be changed
    // or resized once the first write has started.
    this->StartWrite(&msgs_[i_++]);
  }
  std::vector<Resp> msgs_;
  size_t i_ = 0;
};

// Each method fills a fixed answer and lets Done judge the request, so one call checks both
// directions. The numbers here and those in kScript belong together: a change to one side needs
// the same change on the other.
class Upload final : public ctlgrpc::uploadapi::UnimplementedUploadServer {
  grpc::ServerUnaryReactor* Init(grpc::CallbackServerContext* ctx,
                                 const pb::uploadapi::Init::Request* req,
                                 pb::uploadapi::Init::Response* resp) override {
    resp->set_parts_count(4);
    for (uint64_t p : {1, 3}) resp->add_uploaded_parts(p);
    return Done(ctx, req->resource_id() == 11, "Init");
  }
  grpc::ServerUnaryReactor* GetPartURL(grpc::CallbackServerContext* ctx,
                                       const pb::uploadapi::GetPartURL::Request* req,
                                       pb::uploadapi::GetPartURL::Response* resp) override {
    resp->set_upload_url("http://127.0.0.1:1/upload/3");
    resp->set_method("PUT");
    // The first element is spelled as a pair to fix the type of the whole list. The name
    // X-Amz-Meta comes twice on purpose: the script expects both values, in this order, which a
    // map of headers would lose.
    for (auto [n, v] :
         {std::pair{"Content-Length", "2"}, {"X-Amz-Meta", "a"}, {"X-Amz-Meta", "b"}}) {
      auto* h = resp->add_headers();
      h->set_name(n);
      h->set_value(v);
    }
    // The figures fit the request: part 3 at a part size of 4 starts at (3 - 1) * 4 = 8, and 10 -
    // 8 = 2 is the Content-Length above.
    resp->set_chunk_start(8);
    resp->set_chunk_end(10);
    return Done(ctx,
                req->resource_id() == 11 && req->part_number() == 3 &&
                    req->uploaded_part_size() == 4 && req->is_internal_use(),
                "GetPartURL");
  }
  grpc::ServerUnaryReactor* UpdateProgress(grpc::CallbackServerContext* ctx,
                                           const pb::uploadapi::UpdateProgress::Request* req,
                                           pb::uploadapi::UpdateProgress::Response*) override {
    // A negative count shows that the field is signed on both sides and keeps its sign on the
    // wire.
    return Done(ctx, req->resource_id() == 11 && req->bytes_processed() == -5, "UpdateProgress");
  }
  grpc::ServerUnaryReactor* Finalize(grpc::CallbackServerContext* ctx,
                                     const pb::uploadapi::Finalize::Request* req,
                                     pb::uploadapi::Finalize::Response*) override {
    return Done(ctx, req->resource_id() == 11, "Finalize");
  }
};

// Fills a report out of a fixed total of 200, where only done == 200 counts as finished: 50 gives
// done false and an empty name, 200 gives done true and "Transfer". The progress is 0.25 in both
// cases, a value a float holds exactly, so the script's tolerance of 1e-9 holds.
void FillReport(pb::ProgressAPI::Report* r, uint64_t done) {
  r->set_progress(0.25f);
  r->set_bytes_processed(done);
  r->set_bytes_total(200);
  r->set_done(done == 200);
  r->set_name(done == 200 ? "Transfer" : "");
}

class Progress final : public ctlgrpc::progressapi::UnimplementedProgressServer {
  grpc::ServerUnaryReactor* GetStatus(grpc::CallbackServerContext* ctx,
                                      const pb::ProgressAPI::GetStatus::Request* req,
                                      pb::ProgressAPI::GetStatus::Response* resp) override {
    FillReport(resp->mutable_report(), 50);
    return Done(ctx, req->resource_id() == 12, "GetStatus");
  }
  grpc::ServerWriteReactor<pb::ProgressAPI::RealtimeStatus::Response>* RealtimeStatus(
      grpc::CallbackServerContext*, const pb::ProgressAPI::RealtimeStatus::Request* req) override {
    // The interval comes back as the first report's byte count (ms).
    std::vector<pb::ProgressAPI::RealtimeStatus::Response> out(2);
    // Seconds and nanoseconds are both brought to milliseconds: the script's 1 s and 500000000 ns
    // give 1 * 1000 + 500 = 1500, the first byte count it expects.
    uint64_t ms =
        req->update_interval().seconds() * 1000 + req->update_interval().nanos() / 1000000;
    FillReport(out[0].mutable_report(), ms);
    // Reaches the total, so the second report is the one marked done and named.
    FillReport(out[1].mutable_report(), 200);
    return new Answers<pb::ProgressAPI::RealtimeStatus::Response>(std::move(out));
  }
};

class LS final : public ctlgrpc::lsapi::UnimplementedLSServer {
  grpc::ServerUnaryReactor* List(grpc::CallbackServerContext* ctx,
                                 const pb::LsAPI::List::Request* req,
                                 pb::LsAPI::List::Response* resp) override {
    auto* it = resp->add_items();
    it->set_name("f.txt");
    it->set_size(12);
    it->set_is_dir(false);
    it->set_full_name("/a/f.txt");
    it->set_directory("/a/");
    // One second after the epoch, which the script also checks in its JSON form,
    // "1970-01-01T00:00:01Z".
    it->mutable_last_modified()->set_seconds(1);
    it->set_version("12-1000000000");
    // The second item sets nothing but the flag, so its other fields arrive with their defaults.
    resp->add_items()->set_is_dir(true);
    resp->set_delimiter("/");
    return Done(ctx, req->resource_id() == 13 && req->location() == "a", "List");
  }
};

class Download final : public ctlgrpc::downloadapi::UnimplementedDownloadServer {
  // Private here, yet callable: the registration goes through a pointer to
  // UnimplementedDownloadServer, where the method is public, and access is checked against that
  // type.
  grpc::ServerUnaryReactor* GetDownloadURL(
      grpc::CallbackServerContext* ctx, const pb::DownloadAPI::GetDownloadURL::Request* req,
      pb::DownloadAPI::GetDownloadURL::Response* resp) override {
    resp->set_download_url("storage://s1/a/f.txt");
    auto* h = resp->add_headers();
    h->set_name("Range");
    h->set_value("bytes=0-1");
    return Done(ctx, req->resource_id() == 14 && req->is_internal_use(), "GetDownloadURL");
  }
};

// Each answer's data says which optional fields arrived set, and how.
class Streaming final : public ctlgrpc::streamingapi::UnimplementedStreamingServer {
  using Resp = pb::StreamingAPI::Response;
  // The size and the offset are free values chosen by the caller, not derived from data.
  static Resp Answer(std::string data, uint64_t size, uint64_t offset) {
    Resp r;
    r.set_data(std::move(data));
    r.set_size(size);
    r.set_new_offset(offset);
    return r;
  }
  grpc::ServerWriteReactor<Resp>* StreamBinary(grpc::CallbackServerContext*,
                                               const pb::StreamingAPI::StreamBinary* req) override {
    // A stream has no Done to refuse a request, so what arrived is written into the answer for the
    // script to compare. Its chunk_size=0 must read "0" and its omitted read_limit "absent", which
    // proves that a set zero and an unset field stay distinct.
    std::string seen =
        "chunk_size=" + (req->has_chunk_size() ? std::to_string(req->chunk_size()) : "absent") +
        " read_limit=" + (req->has_read_limit() ? std::to_string(req->read_limit()) : "absent");
    // The offset 4 comes back as 5, which shows that it was read. The second message needs its
    // explicit length 2, since a string made from the literal alone would end at the NUL; its byte
    // 0xff is not valid UTF-8 and so needs a bytes field.
    return new Answers<Resp>(
        {Answer(seen, 10, req->offset() + 1), Answer(std::string("\0\xff", 2), 10, 10)});
  }
  grpc::ServerUnaryReactor* ReadBinary(grpc::CallbackServerContext* ctx,
                                       const pb::StreamingAPI::ReadBinary* req,
                                       Resp* resp) override {
    *resp = Answer("bin", 3, 3);
    // Presence is tested beside the value, because an unset chunk_size would also read as 0.
    return Done(ctx, req->resource_id() == 15 && req->has_chunk_size() && req->chunk_size() == 0,
                "ReadBinary");
  }
  grpc::ServerWriteReactor<Resp>* StreamText(grpc::CallbackServerContext*,
                                             const pb::StreamingAPI::StreamText* req) override {
    // The quotes make an empty search visible: the script sends search="" and expects search=''
    // here, while the omitted search_re reads "absent".
    std::string seen = "search=" + (req->has_search() ? "'" + req->search() + "'" : "absent") +
                       " search_re=" + (req->has_search_re() ? req->search_re() : "absent");
    return new Answers<Resp>({Answer(seen + "\n", 10, 2)});
  }
  grpc::ServerUnaryReactor* ReadText(grpc::CallbackServerContext* ctx,
                                     const pb::StreamingAPI::ReadText* req, Resp* resp) override {
    *resp = Answer("l1\nl2\n", 6, 6);
    return Done(ctx, req->has_read_limit() && req->read_limit() == 2 && req->has_search_re(),
                "ReadText");
  }
  // The answer's numbers agree: 4 bytes of data at the end of a size of 6 start at offset 2.
  grpc::ServerUnaryReactor* LastLines(grpc::CallbackServerContext* ctx,
                                      const pb::StreamingAPI::LastLines* req, Resp* resp) override {
    *resp = Answer("b\nc\n", 6, 2);
    // The offset must be unset, not merely 0; the script leaves it out and asks for 2 lines.
    return Done(ctx, !req->has_offset() && req->has_line_count() && req->line_count() == 2,
                "LastLines");
  }
};

// The client's half of the test, run with the server's address as its argument. A failed assert or
// a refused call raises and ends the script with a nonzero code, so "ok" is printed only after
// every check has passed. Besides the calls it checks JSON names, the HTTP rules read from the
// method options, and the presence of optional fields.
constexpr const char* kScript = R"PY(
import sys
import grpc
from google.protobuf import json_format, duration_pb2
from google.api import annotations_pb2
from qxapi.uploadapi import protocol_pb2 as up, protocol_pb2_grpc as up_grpc
from qxapi.progressapi import protocol_pb2 as pr, protocol_pb2_grpc as pr_grpc
from qxapi.lsapi import protocol_pb2 as ls, protocol_pb2_grpc as ls_grpc
from qxapi.downloadapi import protocol_pb2 as dl, protocol_pb2_grpc as dl_grpc
from qxapi.streamingapi import protocol_pb2 as st, protocol_pb2_grpc as st_grpc

ch = grpc.insecure_channel(sys.argv[1])
md = (("resourcetype", "BlobUpload/s1:1"),)

u = up_grpc.UploadStub(ch)
r = u.Init(up.uploadapi.Init.Request(resource_id=11), metadata=md)
assert r.parts_count == 4 and list(r.uploaded_parts) == [1, 3], r
r = u.GetPartURL(up.uploadapi.GetPartURL.Request(resource_id=11, part_number=3, uploaded_part_size=4,
                                                  is_internal_use=True), metadata=md)
assert r.method == "PUT" and r.chunk_start == 8 and r.chunk_end == 10, r
assert [(h.Name, h.Value) for h in r.headers] == [("Content-Length", "2"), ("X-Amz-Meta", "a"), ("X-Amz-Meta", "b")]
j = json_format.MessageToDict(r)
assert j["uploadUrl"] == "http://127.0.0.1:1/upload/3" and j["headers"][0] == {"Name": "Content-Length", "Value": "2"}, j
u.UpdateProgress(up.uploadapi.UpdateProgress.Request(resource_id=11, bytes_processed=-5), metadata=md)
u.Finalize(up.uploadapi.Finalize.Request(resource_id=11), metadata=md)

p = pr_grpc.ProgressStub(ch)
r = p.GetStatus(pr.ProgressAPI.GetStatus.Request(resource_id=12))
assert abs(r.report.progress - 0.25) < 1e-9 and r.report.bytes_processed == 50 and r.report.bytes_total == 200
assert not r.report.done and r.report.name == ""
reports = [x.report for x in p.RealtimeStatus(pr.ProgressAPI.RealtimeStatus.Request(
    resource_id=12, update_interval=duration_pb2.Duration(seconds=1, nanos=500000000)))]
assert [x.bytes_processed for x in reports] == [1500, 200] and reports[1].done and reports[1].name == "Transfer"
rule = pr.DESCRIPTOR.services_by_name["Progress"].methods_by_name["GetStatus"].GetOptions().Extensions[annotations_pb2.http]
assert rule.get == "/resources/{resource_id}/get-progress", rule
rule = dl.DESCRIPTOR.services_by_name["Download"].methods_by_name["GetDownloadURL"].GetOptions().Extensions[annotations_pb2.http]
assert rule.get == "/resources/{resource_id}/get-download-url", rule

r = ls_grpc.LSStub(ch).List(ls.LsAPI.List.Request(resource_id=13, location="a"))
assert r.delimiter == "/" and len(r.items) == 2 and r.items[1].is_dir
i = r.items[0]
assert (i.name, i.size, i.is_dir, i.full_name, i.directory, i.version) == ("f.txt", 12, False, "/a/f.txt", "/a/", "12-1000000000")
assert i.last_modified.seconds == 1 and json_format.MessageToDict(i)["lastModified"] == "1970-01-01T00:00:01Z"

r = dl_grpc.DownloadStub(ch).GetDownloadURL(dl.DownloadAPI.GetDownloadURL.Request(resource_id=14, is_internal_use=True))
assert r.download_url == "storage://s1/a/f.txt" and [(h.Name, h.Value) for h in r.headers] == [("Range", "bytes=0-1")]

s = st_grpc.StreamingStub(ch)
got = [(x.data, x.size, x.new_offset) for x in s.StreamBinary(st.StreamingAPI.StreamBinary(resource_id=15, offset=4, chunk_size=0))]
assert got == [(b"chunk_size=0 read_limit=absent", 10, 5), (b"\x00\xff", 10, 10)], got
r = s.ReadBinary(st.StreamingAPI.ReadBinary(resource_id=15, chunk_size=0))
assert (r.data, r.size, r.new_offset) == (b"bin", 3, 3)
got = [x.data for x in s.StreamText(st.StreamingAPI.StreamText(resource_id=15, search=""))]
assert got == [b"search='' search_re=absent\n"], got
r = s.ReadText(st.StreamingAPI.ReadText(resource_id=15, read_limit=2, search_re="l[0-9]"))
assert r.data == b"l1\nl2\n"
r = s.LastLines(st.StreamingAPI.LastLines(resource_id=15, line_count=2))
assert (r.data, r.new_offset) == (b"b\nc\n", 2)
req = st.StreamingAPI.LastLines(resource_id=15)
assert not req.HasField("offset") and req.WhichOneof("_offset") is None
print("ok")
)PY";

// Hosts the five services on one server and lets the script call them all over TCP. The servers
// check the requests, the script checks the answers, and both kinds of failure end in its exit
// code.
TEST(PythonInteropTest, EveryMethodOfTheFiveServicesRoundTripsWithAnIndependentClient) {
  qxapiproto::testing::PythonPeer peer;
  // A fatal failure inside Setup returns only from Setup; the wrapper ends the test as well, so
  // the script is not run on a peer that is half set up.
  ASSERT_NO_FATAL_FAILURE(
      peer.Setup(true, Split(ORVANE_CTL_SCHEMA_IMPORTS), Split(ORVANE_CTL_SCHEMA_FILES)));

  // The services are declared before srv, which keeps only pointers to them, and so are destroyed
  // after it.
  Upload upload;
  Progress progress;
  LS ls;
  Download download;
  Streaming streaming;
  auto srv =
      kxgrpc::NewServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"),
                        {{.GRPC = {ctlgrpc::uploadapi::WithUploadServer(&upload),
                                   ctlgrpc::progressapi::WithProgressServer(&progress),
                                   ctlgrpc::lsapi::WithLSServer(&ls),
                                   ctlgrpc::downloadapi::WithDownloadServer(&download),
                                   ctlgrpc::streamingapi::WithStreamingServer(&streaming)}}});
  ASSERT_FALSE(srv->Start());
  // Port 0 lets the system pick a free port, so the address can be asked for only after Start.
  auto addr = srv->Dialer()->Addr();
  ASSERT_TRUE(addr.has_value());
  auto [rc, out] = peer.Python(kScript, addr->addr);
  // Stopped before the results are judged, so a failing script does not leave the server running.
  srv->Stop({});
  EXPECT_EQ(rc, 0) << out;
  // Checked beside the exit code: the output must be the final "ok" and nothing else.
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace orvane::ctlgrpc
