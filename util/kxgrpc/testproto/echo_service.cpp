/*
 * Registers a unary and a bidirectional echo method whose replies expose what the pipeline put
 * into the call's context. Both paths go through Fill, so a test can compare them field by field.
 * The unary path is decoded and encoded by the typed adapter, while the stream handler does both
 * itself.
 */
#include "util/kxgrpc/testproto/echo_service.h"

#include "testproto/echo.pb.h"
#include "util/kxgrpc/status.h"
#include "util/kxgrpc/typed.h"
#include "util/tracing/tracing.h"

namespace orvane::kxgrpc::testproto {

// Only the address serves as the key; the value is not read.
const int kUserKey = 0;

namespace {

void Fill(const ServerCall& call, const orvane::test::EchoRequest& req, orvane::test::EchoReply* resp) {
  resp->set_text(req.text());
  resp->set_payload(req.payload());
  if (const Metadata* md = IncomingMetadata(call.ctx)) {
    for (const auto& [k, values] : *md) {
      // A key with two values gives two "key=value" entries.
      for (const auto& v : values) resp->add_metadata(k + "=" + v);
    }
  }
  if (const auto* user = call.ctx.ValueAs<std::string>(&kUserKey)) resp->set_user(*user);
  resp->set_span_path(tracing::SpanFromCtx(call.ctx).Info.Path);
}

class EchoStream : public StreamHandler {
 public:
  void OnMessage(ServerStream& stream, grpc::ByteBuffer msg) override {
    orvane::test::EchoRequest req;
    // A message that does not parse ends the whole stream with the decoding status, not just this
    // reply.
    if (auto err = Decode(msg, &req)) {
      stream.Finish(ToStatus(err));
      return;
    }
    orvane::test::EchoReply resp;
    Fill(stream.Call(), req, &resp);
    stream.Write(Encode(resp));
  }
  void OnReadsDone(ServerStream& stream) override { stream.Finish(grpc::Status::OK); }
};

}  // namespace

void RegisterEcho(Registry& r) {
  r.HandleUnary(std::string(kUnaryMethod),
                Unary<orvane::test::EchoRequest, orvane::test::EchoReply>(
                    [](ServerCall& call, const orvane::test::EchoRequest& req, orvane::test::EchoReply* resp) {
                      // Returned before Fill, so the adapter encodes no reply and the client gets
                      // the status alone.
                      if (req.text() == "fail") return Status(grpc::StatusCode::NOT_FOUND, "no such echo");
                      Fill(call, req, resp);
                      return kxerr::Error();
                    }));
  r.HandleStream(std::string(kBidiMethod), [](ServerCall&) { return std::make_unique<EchoStream>(); });
}

}  // namespace orvane::kxgrpc::testproto
