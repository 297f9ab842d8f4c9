// The five controller service schemas as every peer sees them (file names,
// imports, messages, field numbers and JSON names, presence, methods and
// their bindings), their default servers over a real server, and how a call
// of the core's public server reaches a controller's own server by its
// "resourcetype" route.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <sstream>

#include "controllers/shared/ctlgrpc/downloadapi/download.h"
#include "controllers/shared/ctlgrpc/lsapi/ls.h"
#include "controllers/shared/ctlgrpc/progressapi/progress.h"
#include "controllers/shared/ctlgrpc/streamingapi/streaming.h"
#include "controllers/shared/ctlgrpc/uploadapi/upload.h"
#include "google/api/annotations.pb.h"
#include "util/kxgrpc/proxy.h"
#include "util/kxgrpc/server.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"

namespace orvane::ctlgrpc {
namespace {

namespace gp = google::protobuf;
namespace pb = ::Velmorin::Controller::Shared;

// Writes a line for m, then one per field in schema order, then recurses into the nested types, so
// a parent comes before its children. *count grows by one per message, nested ones included:
// LsAPI, ListItem, List, Request and Response give the "messages 5" of the LS schema.
void DumpMessage(const gp::Descriptor* m, std::ostream& out, int* count) {
  ++*count;
  out << "message " << m->full_name() << "\n";
  for (int i = 0; i < m->field_count(); ++i) {
    const auto* f = m->field(i);
    out << "  " << f->number() << " " << f->name() << " json=" << f->json_name();
    // Packing is asked of repeated fields alone. Proto3 packs repeated numbers by default, so
    // uploaded_parts prints "repeated packed", while a repeated message such as headers prints
    // plain "repeated".
    if (f->is_repeated()) out << " repeated" << (f->is_packed() ? " packed" : "");
    // True for singular submessages as well as for optional scalars: report of GetStatus.Response
    // prints "presence" with no oneof behind it, chunk_size prints "presence" together with its
    // synthetic oneof.
    if (f->has_presence()) out << " presence";
    // Null for the oneof that protoc makes up for an optional field, so "oneof=" names just those
    // written in the schema.
    if (const auto* o = f->real_containing_oneof()) out << " oneof=" << o->name();
    // A proto3 optional field is held in a one-field oneof named after it with a leading
    // underscore: chunk_size gives "synthetic=_chunk_size". Being in a oneof that is not a real
    // one is what identifies this case.
    if (f->containing_oneof() && !f->real_containing_oneof())
      out << " synthetic=" << f->containing_oneof()->name();
    out << "\n";
  }
  for (int i = 0; i < m->nested_type_count(); ++i) DumpMessage(m->nested_type(i), out, count);
}

// Renders a schema file as the text that kSchemas holds: header line, message count, messages,
// then services with their methods. The pool knows the generated files linked into this binary. An
// unknown name yields "missing <name>", so the comparison fails with a readable text and no null
// is dereferenced.
std::string DumpFile(const std::string& name) {
  const auto* f = gp::DescriptorPool::generated_pool()->FindFileByName(name);
  if (f == nullptr) return "missing " + name;
  std::ostringstream out;
  out << "file " << f->name() << " package " << f->package() << " syntax "
      << f->SyntaxName(f->syntax()) << " imports [";
  // Imports keep their order in the schema. The separator is skipped for index 0, so no import at
  // all gives "[]".
  for (int i = 0; i < f->dependency_count(); ++i) out << (i ? " " : "") << f->dependency(i)->name();
  out << "]\n";
  int count = 0;
  // The count is printed ahead of the messages but is known only after the whole recursion, so
  // their text is collected here first and appended afterwards.
  std::ostringstream msgs;
  for (int i = 0; i < f->message_type_count(); ++i) DumpMessage(f->message_type(i), msgs, &count);
  out << "messages " << count << "\n" << msgs.str();
  for (int i = 0; i < f->service_count(); ++i) {
    const auto* s = f->service(i);
    out << "service " << s->full_name() << "\n";
    for (int j = 0; j < s->method_count(); ++j) {
      const auto* m = s->method(j);
      out << "  " << m->name() << " " << m->input_type()->full_name() << " -> "
          << m->output_type()->full_name() << (m->client_streaming() ? " client-stream" : "")
          << (m->server_streaming() ? " server-stream" : "");
      // The HTTP binding is a custom option, readable as an extension through the generated
      // annotations header. Only the GET path is printed: GetStatus ends in "GET
      // /resources/{resource_id}/get-progress", and RealtimeStatus, which has no binding, ends
      // after its stream mark.
      if (m->options().HasExtension(google::api::http)) {
        const auto& rule = m->options().GetExtension(google::api::http);
        out << " GET " << rule.get();
      }
      out << "\n";
    }
  }
  return out.str();
}

// A schema file by its import path and the exact text DumpFile must return for it.
struct SchemaCase {
  std::string file;
  std::string want;
};

// The texts are compared byte for byte, so spaces and line ends count. Each raw string starts
// right after its opening parenthesis and ends with a line break, because DumpFile closes its last
// line with one. Fields stand in schema order with their numbers, gaps included: ListItem goes
// from 3 to 10. A deliberate schema change needs the same change here, the message count too when
// a message is added or removed.
const SchemaCase kSchemas[] = {
    {"qxapi/uploadapi/protocol.proto",
     R"(file qxapi/uploadapi/protocol.proto package Velmorin.Controller.Shared syntax proto3 imports []
messages 14
message Velmorin.Controller.Shared.uploadapi
message Velmorin.Controller.Shared.uploadapi.Init
message Velmorin.Controller.Shared.uploadapi.Init.Request
  1 resource_id json=resourceId
message Velmorin.Controller.Shared.uploadapi.Init.Response
  1 parts_count json=partsCount
  2 uploaded_parts json=uploadedParts repeated packed
message Velmorin.Controller.Shared.uploadapi.UpdateProgress
message Velmorin.Controller.Shared.uploadapi.UpdateProgress.Request
  1 resource_id json=resourceId
  2 bytes_processed json=bytesProcessed
message Velmorin.Controller.Shared.uploadapi.UpdateProgress.Response
message Velmorin.Controller.Shared.uploadapi.GetPartURL
message Velmorin.Controller.Shared.uploadapi.GetPartURL.Request
  1 resource_id json=resourceId
  2 part_number json=partNumber
  3 uploaded_part_size json=uploadedPartSize
  4 is_internal_use json=isInternalUse
message Velmorin.Controller.Shared.uploadapi.GetPartURL.HTTPHeader
  1 Name json=Name
  2 Value json=Value
message Velmorin.Controller.Shared.uploadapi.GetPartURL.Response
  1 upload_url json=uploadUrl
  2 method json=method
  3 headers json=headers repeated
  4 chunk_start json=chunkStart
  5 chunk_end json=chunkEnd
message Velmorin.Controller.Shared.uploadapi.Finalize
message Velmorin.Controller.Shared.uploadapi.Finalize.Request
  1 resource_id json=resourceId
message Velmorin.Controller.Shared.uploadapi.Finalize.Response
service Velmorin.Controller.Shared.Upload
  Init Velmorin.Controller.Shared.uploadapi.Init.Request -> Velmorin.Controller.Shared.uploadapi.Init.Response
  GetPartURL Velmorin.Controller.Shared.uploadapi.GetPartURL.Request -> Velmorin.Controller.Shared.uploadapi.GetPartURL.Response
  UpdateProgress Velmorin.Controller.Shared.uploadapi.UpdateProgress.Request -> Velmorin.Controller.Shared.uploadapi.UpdateProgress.Response
  Finalize Velmorin.Controller.Shared.uploadapi.Finalize.Request -> Velmorin.Controller.Shared.uploadapi.Finalize.Response
)"},
    {"qxapi/progressapi/protocol.proto",
     R"(file qxapi/progressapi/protocol.proto package Velmorin.Controller.Shared syntax proto3 imports [google/protobuf/duration.proto google/api/annotations.proto]
messages 8
message Velmorin.Controller.Shared.ProgressAPI
message Velmorin.Controller.Shared.ProgressAPI.Report
  1 progress json=progress
  2 bytes_processed json=bytesProcessed
  3 bytes_total json=bytesTotal
  4 done json=done
  5 name json=name
message Velmorin.Controller.Shared.ProgressAPI.GetStatus
message Velmorin.Controller.Shared.ProgressAPI.GetStatus.Request
  1 resource_id json=resourceId
message Velmorin.Controller.Shared.ProgressAPI.GetStatus.Response
  1 report json=report presence
message Velmorin.Controller.Shared.ProgressAPI.RealtimeStatus
message Velmorin.Controller.Shared.ProgressAPI.RealtimeStatus.Request
  1 resource_id json=resourceId
  2 update_interval json=updateInterval presence
message Velmorin.Controller.Shared.ProgressAPI.RealtimeStatus.Response
  1 report json=report presence
service Velmorin.Controller.Shared.Progress
  GetStatus Velmorin.Controller.Shared.ProgressAPI.GetStatus.Request -> Velmorin.Controller.Shared.ProgressAPI.GetStatus.Response GET /resources/{resource_id}/get-progress
  RealtimeStatus Velmorin.Controller.Shared.ProgressAPI.RealtimeStatus.Request -> Velmorin.Controller.Shared.ProgressAPI.RealtimeStatus.Response server-stream
)"},
    {"qxapi/lsapi/protocol.proto",
     R"(file qxapi/lsapi/protocol.proto package Velmorin.Controller.Shared syntax proto3 imports [google/protobuf/timestamp.proto]
messages 5
message Velmorin.Controller.Shared.LsAPI
message Velmorin.Controller.Shared.LsAPI.ListItem
  1 name json=name
  2 size json=size
  3 is_dir json=isDir
  10 full_name json=fullName
  11 directory json=directory
  12 last_modified json=lastModified presence
  13 version json=version
message Velmorin.Controller.Shared.LsAPI.List
message Velmorin.Controller.Shared.LsAPI.List.Request
  1 resource_id json=resourceId
  2 location json=location
message Velmorin.Controller.Shared.LsAPI.List.Response
  1 items json=items repeated
  2 delimiter json=delimiter
service Velmorin.Controller.Shared.LS
  List Velmorin.Controller.Shared.LsAPI.List.Request -> Velmorin.Controller.Shared.LsAPI.List.Response
)"},
    {"qxapi/downloadapi/protocol.proto",
     R"(file qxapi/downloadapi/protocol.proto package Velmorin.Controller.Shared syntax proto3 imports [google/api/annotations.proto]
messages 5
message Velmorin.Controller.Shared.DownloadAPI
message Velmorin.Controller.Shared.DownloadAPI.GetDownloadURL
message Velmorin.Controller.Shared.DownloadAPI.GetDownloadURL.Request
  1 resource_id json=resourceId
  2 is_internal_use json=isInternalUse
message Velmorin.Controller.Shared.DownloadAPI.GetDownloadURL.HTTPHeader
  1 Name json=Name
  2 Value json=Value
message Velmorin.Controller.Shared.DownloadAPI.GetDownloadURL.Response
  1 download_url json=downloadUrl
  2 headers json=headers repeated
service Velmorin.Controller.Shared.Download
  GetDownloadURL Velmorin.Controller.Shared.DownloadAPI.GetDownloadURL.Request -> Velmorin.Controller.Shared.DownloadAPI.GetDownloadURL.Response GET /resources/{resource_id}/get-download-url
)"},
    {"qxapi/streamingapi/protocol.proto",
     R"(file qxapi/streamingapi/protocol.proto package Velmorin.Controller.Shared syntax proto3 imports []
messages 7
message Velmorin.Controller.Shared.StreamingAPI
message Velmorin.Controller.Shared.StreamingAPI.StreamBinary
  1 resource_id json=resourceId
  2 offset json=offset
  11 chunk_size json=chunkSize presence synthetic=_chunk_size
  20 read_limit json=readLimit presence synthetic=_read_limit
message Velmorin.Controller.Shared.StreamingAPI.ReadBinary
  1 resource_id json=resourceId
  2 offset json=offset
  11 chunk_size json=chunkSize presence synthetic=_chunk_size
message Velmorin.Controller.Shared.StreamingAPI.StreamText
  1 resource_id json=resourceId
  2 offset json=offset
  20 read_limit json=readLimit presence synthetic=_read_limit
  21 search json=search presence synthetic=_search
  22 search_re json=searchRe presence synthetic=_search_re
message Velmorin.Controller.Shared.StreamingAPI.ReadText
  1 resource_id json=resourceId
  2 offset json=offset
  20 read_limit json=readLimit presence synthetic=_read_limit
  21 search json=search presence synthetic=_search
  22 search_re json=searchRe presence synthetic=_search_re
message Velmorin.Controller.Shared.StreamingAPI.LastLines
  1 resource_id json=resourceId
  2 offset json=offset presence synthetic=_offset
  3 line_count json=lineCount presence synthetic=_line_count
  21 search json=search presence synthetic=_search
  22 search_re json=searchRe presence synthetic=_search_re
message Velmorin.Controller.Shared.StreamingAPI.Response
  1 data json=data
  2 size json=size
  3 new_offset json=newOffset
service Velmorin.Controller.Shared.Streaming
  StreamBinary Velmorin.Controller.Shared.StreamingAPI.StreamBinary -> Velmorin.Controller.Shared.StreamingAPI.Response server-stream
  ReadBinary Velmorin.Controller.Shared.StreamingAPI.ReadBinary -> Velmorin.Controller.Shared.StreamingAPI.Response
  StreamText Velmorin.Controller.Shared.StreamingAPI.StreamText -> Velmorin.Controller.Shared.StreamingAPI.Response server-stream
  ReadText Velmorin.Controller.Shared.StreamingAPI.ReadText -> Velmorin.Controller.Shared.StreamingAPI.Response
  LastLines Velmorin.Controller.Shared.StreamingAPI.LastLines -> Velmorin.Controller.Shared.StreamingAPI.Response
)"},
};

// A renamed, renumbered or reordered field, a changed import or a new method shows up as a text
// difference. The check is an EXPECT under a trace of the file name, so one differing schema does
// not hide the others.
TEST(SchemaTest, DescriptorsAreTheWireContract) {
  for (const auto& c : kSchemas) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(DumpFile(c.file), c.want);
  }
}

// Message fields (the submessages aside) are plain proto3 values: nothing is
// tracked as "set" but what the schema marks optional, so a zero value never
// reaches the peer.
TEST(SchemaTest, OnlyMarkedFieldsCarryPresenceOnTheWire) {
  pb::StreamingAPI::StreamBinary req;
  // offset is not optional, so setting it to its default leaves nothing to encode and the message
  // stays at 0 bytes.
  req.set_offset(0);
  EXPECT_EQ(req.ByteSizeLong(), 0u);
  // chunk_size is optional: setting it marks it present even with the value 0, so it has to be
  // encoded.
  req.set_chunk_size(0);
  EXPECT_TRUE(req.has_chunk_size());
  // The tag is the field number shifted left by 3 bits plus the wire type: 11 * 8 + 0 (varint) =
  // 88 = 0x58, followed by the value 0x00. The explicit length 2 is needed because a string built
  // from the bare literal would stop at the zero byte.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x58\x00", 2));
}

// Runs a controller's server in process and, for tests that route, a public server in front of it.
// A test calls Serve first, and CtlChannel or a route to ctl_ works only after that. front_ is
// filled by the test itself and may stay null.
class ControllerServersTest : public ::testing::Test {
 protected:
  // Start returns something that tests false on success, hence ASSERT_FALSE. A fatal assertion
  // leaves only this function, not the test that called it, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop there as well.
  void Serve(std::vector<kxgrpc::ServerOption> services) {
    ctl_ = kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("storage.ctl"),
                             {{.GRPC = std::move(services)}});
    ASSERT_FALSE(ctl_->Start());
  }
  // The front server goes first because it forwards calls to ctl_. GoogleTest runs this after a
  // fatal failure in the test body too, and not every test makes a front server, so both pointers
  // are checked.
  void TearDown() override {
    if (front_) front_->Stop({});
    if (ctl_) ctl_->Stop({});
  }
  // Dereferences ctl_ and the dialer's result without a check, so it needs a Serve that succeeded.
  std::shared_ptr<grpc::Channel> CtlChannel() { return *ctl_->Dialer()->Channel(nullptr, {}); }

  std::shared_ptr<kxgrpc::Server> ctl_, front_;
};

// Pairs a method name with a call whose stub, request and response types are hidden behind
// std::function, so that unary and streaming methods of different services fit in one table.
struct DefaultCall {
  std::string method;
  std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, grpc::ClientContext*)> call;
};

// Wraps a blocking unary stub method as a DefaultCall function. The three types are deduced from
// the member pointer: &P::GetStatus gives the Progress stub with GetStatus's Request and Response.
// The request type must have a resource_id field, or the template does not compile.
template <class Stub, class Req, class Resp>
auto Unary(grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Resp*)) {
  return [fn](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* ctx) {
    Stub stub(ch);
    Req req;
    req.set_resource_id(7);
    Resp resp;
    return (stub.*fn)(ctx, req, &resp);
  };
}

// The same for a server-streaming method, told apart by its return type: the stub hands back a
// reader, and the status of the call comes from the reader's Finish.
template <class Stub, class Req, class Resp>
auto Stream(std::unique_ptr<grpc::ClientReader<Resp>> (Stub::*fn)(grpc::ClientContext*,
                                                                  const Req&)) {
  return [fn](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* ctx) {
    Stub stub(ch);
    Req req;
    req.set_resource_id(7);
    auto reader = (stub.*fn)(ctx, req);
    Resp resp;
    // Read returns false once the stream has ended without a message, and Finish then gives the
    // server's status. A message here means that a handler did answer; INTERNAL makes the caller's
    // check for UNIMPLEMENTED fail with a telling text.
    if (reader->Read(&resp)) return grpc::Status(grpc::StatusCode::INTERNAL, "an answer came");
    return reader->Finish();
  };
}

// Hosts the five default servers on one server and calls their methods straight through its own
// channel, with no routing in between.
TEST_F(ControllerServersTest, DefaultServersAnswerEveryMethodUnimplementedWithItsName) {
  ctlgrpc::uploadapi::UnimplementedUploadServer upload;
  ctlgrpc::progressapi::UnimplementedProgressServer progress;
  ctlgrpc::lsapi::UnimplementedLSServer ls;
  ctlgrpc::downloadapi::UnimplementedDownloadServer download;
  ctlgrpc::streamingapi::UnimplementedStreamingServer streaming;
  ASSERT_NO_FATAL_FAILURE(
      Serve({ctlgrpc::uploadapi::WithUploadServer(&upload),
             ctlgrpc::progressapi::WithProgressServer(&progress), ctlgrpc::lsapi::WithLSServer(&ls),
             ctlgrpc::downloadapi::WithDownloadServer(&download),
             ctlgrpc::streamingapi::WithStreamingServer(&streaming)}));
  using U = pb::Upload::Stub;
  using P = pb::Progress::Stub;
  using S = pb::Streaming::Stub;
  // Must be kept in step with the services by hand: 4 methods of Upload, 2 of Progress, 1 of LS, 1
  // of Download and 5 of Streaming make 13 rows. The name is the one expected in the error text,
  // and the choice of Unary or Stream follows the method's kind.
  const DefaultCall calls[] = {
      {"Init", Unary(&U::Init)},
      {"GetPartURL", Unary(&U::GetPartURL)},
      {"UpdateProgress", Unary(&U::UpdateProgress)},
      {"Finalize", Unary(&U::Finalize)},
      {"GetStatus", Unary(&P::GetStatus)},
      {"RealtimeStatus", Stream(&P::RealtimeStatus)},
      {"List", Unary(&pb::LS::Stub::List)},
      {"GetDownloadURL", Unary(&pb::Download::Stub::GetDownloadURL)},
      {"StreamBinary", Stream(&S::StreamBinary)},
      {"ReadBinary", Unary(&S::ReadBinary)},
      {"StreamText", Stream(&S::StreamText)},
      {"ReadText", Unary(&S::ReadText)},
      {"LastLines", Unary(&S::LastLines)},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.method);
    // A ClientContext serves a single call and cannot be used again, so each round makes its own.
    grpc::ClientContext ctx;
    auto st = c.call(CtlChannel(), &ctx);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    // The code alone would not prove that the method is hosted, since gRPC itself answers
    // UNIMPLEMENTED for a method it does not know. The text does, for example "method Init not
    // implemented", and it also shows that the right method was reached.
    EXPECT_EQ(st.error_message(), "method " + c.method + " not implemented");
  }
}

// A storage's Download: answers with what reached it, refuses resource 0 as
// every server of these services does, and leaves Upload to the default.
class TestDownload final : public ctlgrpc::downloadapi::UnimplementedDownloadServer {
 public:
  // Answers at once through the context's default reactor, which must be finished exactly once per
  // call: both paths call Finish and return that same reactor. The response is filled in before
  // the Finish that sends it.
  grpc::ServerUnaryReactor* GetDownloadURL(
      grpc::CallbackServerContext* ctx, const pb::DownloadAPI::GetDownloadURL::Request* req,
      pb::DownloadAPI::GetDownloadURL::Response* resp) override {
    auto* r = ctx->DefaultReactor();
    if (req->resource_id() == 0) {
      r->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "resource_id is required"));
      return r;
    }
    std::string type;
    // gRPC metadata keys are lower case, so the lookup is too. The value is a string_ref with no
    // terminating zero, hence the copy by pointer and size. With no such key type stays empty and
    // the URL ends in "?type=".
    if (auto it = ctx->client_metadata().find("resourcetype"); it != ctx->client_metadata().end())
      type.assign(it->second.data(), it->second.size());
    resp->set_download_url("storage://s1/" + std::to_string(req->resource_id()) + "?type=" + type);
    auto* h = resp->add_headers();
    h->set_name("X-Seen");
    h->set_value("1");
    r->Finish(grpc::Status::OK);
    return r;
  }
};

// Overrides Init alone, so the other Upload methods keep the default answer, which the routing
// test relies on for Finalize.
class TestUpload final : public ctlgrpc::uploadapi::UnimplementedUploadServer {
 public:
  grpc::ServerUnaryReactor* Init(grpc::CallbackServerContext* ctx,
                                 const pb::uploadapi::Init::Request* req,
                                 pb::uploadapi::Init::Response* resp) override {
    // The count depends on the request, so the answer proves that the id came through: id 3 gives
    // 4.
    resp->set_parts_count(req->resource_id() + 1);
    resp->add_uploaded_parts(1);
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

// Follows a call from a client over TCP to the front server, through the route table, into the
// in-process controller server and back. Checked on the way are a routed answer, an error raised
// by the controller, a type without a route, and a routed method that the controller leaves to its
// default.
TEST_F(ControllerServersTest, PublicServerRoutesCallsByResourceTypeToTheControllersServer) {
  TestDownload download;
  TestUpload upload;
  ASSERT_NO_FATAL_FAILURE(Serve({ctlgrpc::downloadapi::WithDownloadServer(&download),
                                 ctlgrpc::uploadapi::WithUploadServer(&upload)}));
  // The core's public server: TCP, no service of its own for these, the route
  // table as its handler of unknown services.
  auto proxy = kxgrpc::NewProxy("resourceType");
  // Port 0 lets the system pick a free port, so the address is not known beforehand and the client
  // channel comes from front_'s own dialer.
  front_ = kxgrpc::NewRoutedServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"), proxy);
  ASSERT_FALSE(front_->Start());
  // A route is the pair of service name and resource type. Both routes lead to the same controller
  // server, so a call that fails for one type and works for another was decided by the table, not
  // by what the controller hosts. They are added after the front server has started.
  proxy->Register("Velmorin.Controller.Shared.Download", "Blob/s1:1",
                  kxgrpc::DialerEndpoint(ctl_->Dialer()));
  proxy->Register("Velmorin.Controller.Shared.Upload", "BlobUpload/s1:1",
                  kxgrpc::DialerEndpoint(ctl_->Dialer()));
  auto ch = *front_->Dialer()->Channel(nullptr, {});

  pb::Download::Stub downloads(ch);
  // Makes one Download call with the given id and type. The context is new per call, and the
  // metadata key is written in lower case, as gRPC requires, although the proxy was given
  // "resourceType".
  auto get = [&](uint64_t id, const std::string& type,
                 pb::DownloadAPI::GetDownloadURL::Response* resp) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("resourcetype", type);
    pb::DownloadAPI::GetDownloadURL::Request req;
    req.set_resource_id(id);
    return downloads.GetDownloadURL(&ctx, req, resp);
  };
  pb::DownloadAPI::GetDownloadURL::Response resp;
  auto st = get(42, "Blob/s1:1", &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The type in the URL was read from the metadata by TestDownload, so the front server passes the
  // metadata on and does not merely route by it.
  EXPECT_EQ(resp.download_url(), "storage://s1/42?type=Blob/s1:1");
  ASSERT_EQ(resp.headers_size(), 1);
  EXPECT_EQ(resp.headers(0).name(), "X-Seen");
  // Id 0 is not encoded on the wire and reads as 0 at the controller, which refuses it. Its status
  // code has to come back through the proxy unchanged.
  EXPECT_EQ(get(0, "Blob/s1:1", &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // Upload is registered for the upload type only: the blob type reaches no
  // controller, and the route table answers.
  auto uploads = ctlgrpc::uploadapi::NewUploadClient(ch);
  // The counterpart of get for Upload's Init, with the fixed id 3.
  auto init = [&](const std::string& type, pb::uploadapi::Init::Response* out) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("resourcetype", type);
    pb::uploadapi::Init::Request req;
    req.set_resource_id(3);
    return uploads->Init(&ctx, req, out);
  };
  pb::uploadapi::Init::Response parts;
  st = init("BlobUpload/s1:1", &parts);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // TestUpload answers id + 1, here 3 + 1.
  EXPECT_EQ(parts.parts_count(), 4u);
  // The controller does host Upload, and "Blob/s1:1" is a registered type, but for Download. The
  // lookup needs service and type to match together.
  st = init("Blob/s1:1", &parts);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // The code is the same as that of a default method, so the text is what shows who answered: the
  // route table names the type and the full method path.
  EXPECT_EQ(st.error_message(),
            "gRPC routing: resourceType=\"Blob/s1:1\", method "
            "\"/Velmorin.Controller.Shared.Upload/Init\": "
            "no route found");
  // A service the controller serves but leaves a method of to the default.
  grpc::ClientContext ctx;
  ctx.AddMetadata("resourcetype", "BlobUpload/s1:1");
  pb::uploadapi::Finalize::Response fin;
  // This type has a route, so the call reaches the controller, where TestUpload inherits Finalize.
  // The request is left empty, with resource_id 0, and the default still answers UNIMPLEMENTED.
  st = uploads->Finalize(&ctx, pb::uploadapi::Finalize::Request(), &fin);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // The default server's own text, in contrast to "no route found" above, proves that the call got
  // past the route table.
  EXPECT_EQ(st.error_message(), "method Finalize not implemented");
}

}  // namespace
}  // namespace orvane::ctlgrpc
