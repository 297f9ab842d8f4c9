// Unary round trips and streamed messages through our server service with
// its whole call pipeline (authentication without sources, tracing, metrics),
// beside the same calls on a bare gRPC server with the generated service.
// Both listen on 127.0.0.1 and are called by the same synchronous client.
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include "testproto/echo.grpc.pb.h"
#include "util/kxgrpc/auth.h"
#include "util/kxgrpc/poll.h"
#include "util/kxgrpc/server.h"
#include "util/kxgrpc/tracing_step.h"
#include "util/kxgrpc/typed.h"
#include "util/kxmonitoring/grpc_metrics.h"

namespace {

// The poll strategy the programs use, set while the binary is initialised,
// before any channel or server.
[[maybe_unused]] const bool kPollStrategySet = !orvane::kxgrpc::UsePollStrategy();

using orvane::test::EchoReply;
using orvane::test::EchoRequest;
namespace kxgrpc = orvane::kxgrpc;

class BareEcho final : public orvane::test::Echo::CallbackService {
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* ctx, const EchoRequest* req, EchoReply* resp) override {
    resp->set_text(req->text());
    resp->set_payload(req->payload());
    // The context owns the default reactor, so nothing here frees it. The reply is filled in
    // before Finish, which sends it.
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
  grpc::ServerBidiReactor<EchoRequest, EchoReply>* Bidi(grpc::CallbackServerContext*) override {
    // Echoes in lockstep: a finished read starts a write, and a finished write starts the next
    // read. With one operation under way at a time, the single req_ and resp_ can serve as buffers
    // for the whole stream.
    class Reactor : public grpc::ServerBidiReactor<EchoRequest, EchoReply> {
     public:
      Reactor() { StartRead(&req_); }
      void OnReadDone(bool ok) override {
        // A read that fails means that no more messages will come, usually because the client has
        // finished writing, so the call ends with OK.
        if (!ok) {
          Finish(grpc::Status::OK);
          return;
        }
        resp_.set_text(req_.text());
        resp_.set_payload(req_.payload());
        StartWrite(&resp_);
      }
      void OnWriteDone(bool ok) override {
        if (ok) StartRead(&req_);
      }
      // The last callback of a call. The reactor frees itself here, which is why Bidi makes it
      // with new and keeps no pointer to it.
      void OnDone() override { delete this; }

     private:
      EchoRequest req_;
      EchoReply resp_;
    };
    return new Reactor;
  }
};

// The same echo on our server, where messages arrive as raw bytes and the handler decodes and
// encodes them itself. It has no state of its own.
class OurEchoStream : public kxgrpc::StreamHandler {
 public:
  void OnMessage(kxgrpc::ServerStream& stream, grpc::ByteBuffer msg) override {
    EchoRequest req;
    // Bytes that don't parse end the stream with the error's status, and no reply is written for
    // them.
    if (auto err = kxgrpc::Decode(msg, &req)) {
      stream.Finish(kxgrpc::ToStatus(err));
      return;
    }
    EchoReply resp;
    resp.set_text(req.text());
    resp.set_payload(req.payload());
    stream.Write(kxgrpc::Encode(resp));
  }
  void OnReadsDone(kxgrpc::ServerStream& stream) override { stream.Finish(grpc::Status::OK); }
};

// A server of each kind, started once for the whole run.
struct Servers {
  Servers() {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose a free port. gRPC stores the number in port during
    // BuildAndStart, so bare_target can only be put together after that call.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&bare_service);
    bare = b.BuildAndStart();
    bare_target = "127.0.0.1:" + std::to_string(port);

    auto auth = kxgrpc::NewAuthenticator(orvane::kxlog::Nop());
    auto metrics = orvane::kxmonitoring::NewGRPCServerMetrics("bench");
    ours = kxgrpc::NewServer(orvane::kxlog::Nop(), orvane::kxnet::TCP("127.0.0.1:0"),
                             {kxgrpc::Options{{auth->UnaryInterceptor(), auth->StreamInterceptor(),
                                               kxgrpc::WithInterceptor(kxgrpc::TracingInterceptor()),
                                               metrics.WithUnaryInterceptor(), metrics.WithStreamInterceptor()}}});
    // The path is the one the generated stub calls, package and service, then method, so the same
    // client code reaches either server. Both handlers are in place before Start.
    ours->S().HandleUnary("/orvane.test.Echo/Unary",
                          kxgrpc::Unary<EchoRequest, EchoReply>([](kxgrpc::ServerCall&, const EchoRequest& req, EchoReply* resp) {
                            resp->set_text(req.text());
                            resp->set_payload(req.payload());
                            return orvane::kxerr::Error();
                          }));
    // The factory runs for each call, so every stream gets a handler of its own.
    ours->S().HandleStream("/orvane.test.Echo/Bidi", [](kxgrpc::ServerCall&) { return std::make_unique<OurEchoStream>(); });
    orvane::kxerr::Must(ours->Start(), "bench server");
    // Also listens on port 0, so the real address is read back once the server has started.
    ours_target = ours->Dialer()->Addr()->addr;
  }
  ~Servers() {
    ours->Stop({});
    bare->Shutdown();
  }
  // The builder was given a plain pointer to this service. It stands before bare so that it is
  // destroyed after the server that uses it.
  BareEcho bare_service;
  std::unique_ptr<grpc::Server> bare;
  std::string bare_target, ours_target;
  std::shared_ptr<kxgrpc::Server> ours;
};

// Built at the first call, which comes from a benchmark body and so after the poll strategy has
// been set during initialisation. A run that selects no benchmark of this file starts no server.
Servers& Shared() {
  static Servers s;
  return s;
}

std::unique_ptr<orvane::test::Echo::Stub> Stub(const std::string& target) {
  return orvane::test::Echo::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

void Unary(benchmark::State& state, const std::string& target) {
  auto stub = Stub(target);
  EchoRequest req;
  req.set_payload(std::string(static_cast<size_t>(state.range(0)), 'x'));
  EchoReply resp;
  for (auto _ : state) {
    // A ClientContext serves one call only, so a new one is made, and timed, in each iteration.
    grpc::ClientContext ctx;
    auto st = stub->Unary(&ctx, req, &resp);
    if (!st.ok()) state.SkipWithError(st.error_message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Opens one call outside the timed loop and then sends a message and waits for its echo in each
// iteration. With one message in flight, the figure is a round trip on an open stream, without the
// cost of setting up a call.
void Stream(benchmark::State& state, const std::string& target) {
  auto stub = Stub(target);
  grpc::ClientContext ctx;
  auto stream = stub->Bidi(&ctx);
  EchoRequest req;
  req.set_payload(std::string(static_cast<size_t>(state.range(0)), 'x'));
  EchoReply resp;
  for (auto _ : state) {
    if (!stream->Write(req) || !stream->Read(&resp)) state.SkipWithError("stream broken");
  }
  // Closing the client's side lets the server see the end of the messages and finish the call.
  // Reading until false then takes in anything left, which must happen before Finish returns the
  // status.
  stream->WritesDone();
  while (stream->Read(&resp)) {
  }
  (void)stream->Finish();
  state.SetItemsProcessed(state.iterations());
}

void BM_Unary_Ours(benchmark::State& state) { Unary(state, Shared().ours_target); }
void BM_Unary_Floor(benchmark::State& state) { Unary(state, Shared().bare_target); }
void BM_Stream_Ours(benchmark::State& state) { Stream(state, Shared().ours_target); }
void BM_Stream_Floor(benchmark::State& state) { Stream(state, Shared().bare_target); }

// The argument is the payload in bytes. Real time is used because the client thread mostly waits
// while other threads do the work, which its own CPU time would leave out.
BENCHMARK(BM_Unary_Ours)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_Unary_Floor)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_Stream_Ours)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_Stream_Floor)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace
