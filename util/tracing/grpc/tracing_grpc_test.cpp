/*
 * Checks the span path that a handler sees, from end to end: metadata set by a client passes
 * through an in-process gRPC server into StartServerCall, and the handler stores the resulting
 * path for the test to read. The handler runs on gRPC's threads, so the stored path is shared
 * under the service's mutex.
 */
#include "util/tracing/grpc/tracing_grpc.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace orvane::tracing {
namespace {

// A real server whose every call records the span path its handler sees.
class PathServer {
 public:
  PathServer() {
    grpc::ServerBuilder b;
    b.RegisterCallbackGenericService(&service_);
    server_ = b.BuildAndStart();
  }
  ~PathServer() { server_->Shutdown(); }

  // Makes one unary call with the given metadata; returns the handler's path.
  std::string Call(const std::vector<std::pair<std::string, std::string>>& md) {
    grpc::GenericStub stub(server_->InProcessChannel(grpc::ChannelArguments()));
    grpc::ClientContext cctx;
    for (const auto& [k, v] : md) cctx.AddMetadata(k, v);
    grpc::Slice slice(std::string("x"));
    grpc::ByteBuffer req(&slice, 1), resp;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    stub.UnaryCall(&cctx, "/qxapi.Api/Tx", grpc::StubOptions(), &req, &resp, [&](grpc::Status) {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    // The callback's mutex covers only done; the path belongs to the service and has its own.
    std::lock_guard slock(service_.mu);
    return service_.last_path;
  }

 private:
  struct Service : grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      ServerCall call = StartServerCall(kxctx::Context::Background(), ctx->client_metadata(), ctx->method());
      {
        // The path is stored before the reactor finishes the call, so a client that has seen the
        // call complete reads this call's path.
        std::lock_guard lock(mu);
        last_path = SpanFromCtx(call.ctx).Info.Path;
      }
      call.span.End();
      struct Reactor : grpc::ServerGenericBidiReactor {
        Reactor() { Finish(grpc::Status::OK); }
        // OnDone is the last call gRPC makes on a reactor, so the object can free itself here.
        void OnDone() override { delete this; }
      };
      return new Reactor;
    }
    std::mutex mu;
    std::string last_path;  // guarded by mu
  };
  Service service_;
  // Declared after service_ and so destroyed before it: the registered service must outlive the
  // server.
  std::unique_ptr<grpc::Server> server_;
};

TEST(GrpcServerCallTest, HandlerSeesTheCallersPath) {
  PathServer server;
  EXPECT_EQ(server.Call({{"x-kxspan", R"({"path":"client/op"})"}}), "client/op/grpc.Tx");
  EXPECT_EQ(server.Call({}), "grpc.Tx");
  // Two values are ambiguous, so neither is used and the path starts anew.
  EXPECT_EQ(server.Call({{"x-kxspan", R"({"path":"a"})"}, {"x-kxspan", R"({"path":"b"})"}}), "grpc.Tx");
  EXPECT_EQ(server.Call({{"x-kxspan", "not json"}}), "grpc.Tx");
}

}  // namespace
}  // namespace orvane::tracing
