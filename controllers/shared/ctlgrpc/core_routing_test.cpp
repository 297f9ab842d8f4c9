// Calls of a controller service through the core's public server: the Core
// service's route table forwards them by their "resourcetype" metadata to
// the controller's in-process server, beside the API the same server serves.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include "controllers/shared/ctlgrpc/lsapi/ls.h"
#include "platform/core/coresvc/core.h"
#include "platform/db/rocksdrv/test_support.h"
#include "qxapi/qxapiproto/platform.h"
#include "util/kxgrpc/proxy.h"
#include "util/kxgrpc/server.h"
#include "util/kxnet/kxnet.h"

namespace orvane::ctlgrpc {
namespace {

namespace pb = ::Velmorin::Controller::Shared;

// A storage's LS: names the location and the type that reached it.
class TestLS final : public ctlgrpc::lsapi::UnimplementedLSServer {
 public:
  // Answers with one item that echoes what arrived, the location as its name and the
  // "resourcetype" metadata as its directory, so the test can see that both passed through the
  // proxy.
  grpc::ServerUnaryReactor* List(grpc::CallbackServerContext* ctx,
                                 const pb::LsAPI::List::Request* req,
                                 pb::LsAPI::List::Response* resp) override {
    auto* r = ctx->DefaultReactor();
    if (req->resource_id() == 0) {
      r->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "resource_id is required"));
      return r;
    }
    auto* item = resp->add_items();
    item->set_name(req->location());
    // The metadata value is a pointer with a length and has no promised terminator, so the string
    // is built from both.
    if (auto it = ctx->client_metadata().find("resourcetype"); it != ctx->client_metadata().end()) {
      item->set_directory(std::string(it->second.data(), it->second.size()));
    }
    r->Finish(grpc::Status::OK);
    return r;
  }
};

// Chains two servers: the front one on TCP holds the core's routes, the in-process one holds the
// LS. Calls are followed to an answer, to an error and to a missing route, then the front's own
// API is called.
TEST(CoreRoutingTest, TheCoresPublicServerForwardsControllerCallsByResourceType) {
  // Declared before the core, whose database lies inside it, so that the directory is destroyed
  // last.
  db::rocksdrv::testing::TempDir dir;
  pkg::cfg::Service config;
  config.db.path = dir.Sub("db");
  config.LoadDefaults();
  auto core = core::coresvc::Core::New(kxlog::Nop(), config);
  ASSERT_TRUE(core.has_value()) << core.error().Text();

  // Declared before ctl because the hosted service must outlive its server.
  TestLS ls;
  auto ctl = kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("storage"),
                               {kxgrpc::Options{{ctlgrpc::lsapi::WithLSServer(&ls)}}});
  ASSERT_FALSE(ctl->Start());
  auto front = kxgrpc::NewRoutedServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"), (*core)->Proxy());
  (*core)->RegisterServices(front->S(), {.compression = "none"});
  ASSERT_FALSE(front->Start());
  // What a controller's API features do when it registers.
  (*core)->Proxy()->Register("Velmorin.Controller.Shared.LS", "LS/s1:1",
                             kxgrpc::DialerEndpoint(ctl->Dialer()));

  auto ch = front->Dialer()->Channel(grpc::InsecureChannelCredentials(), grpc::ChannelArguments());
  ASSERT_TRUE(ch.has_value());
  pb::LS::Stub lister(*ch);
  // Each call makes a new ClientContext, since gRPC does not allow one to be used for a second
  // call.
  auto list = [&](const std::string& type, uint64_t id, pb::LsAPI::List::Response* out) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("resourcetype", type);
    pb::LsAPI::List::Request req;
    req.set_resource_id(id);
    req.set_location("dir/");
    return lister.List(&ctx, req, out);
  };
  pb::LsAPI::List::Response resp;
  grpc::Status st = list("LS/s1:1", 7, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(resp.items_size(), 1);
  EXPECT_EQ(resp.items(0).name(), "dir/");
  EXPECT_EQ(resp.items(0).directory(), "LS/s1:1");
  // The id 0 is refused by TestLS itself, so this code shows that a controller's own error comes
  // back through the proxy.
  EXPECT_EQ(list("LS/s1:1", 0, &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // No endpoint was registered under "LS/s2:1", so the front server answers by itself and names
  // the type and the method.
  st = list("LS/s2:1", 7, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(),
            "gRPC routing: resourceType=\"LS/s2:1\", method "
            "\"/Velmorin.Controller.Shared.LS/List\": no route found");

  // The same server answers the API itself.
  auto api = qxapiproto::NewPlatformClient(*ch);
  // This call carries no resourcetype; the NONE it gets back matches the compression given to
  // RegisterServices.
  grpc::ClientContext ctx;
  ::Velmorin::QX::API::MaintenanceAPI::Ping::Response pong;
  ASSERT_TRUE(api->Ping(&ctx, {}, &pong).ok());
  EXPECT_EQ(pong.compression(), ::Velmorin::QX::API::MaintenanceAPI::Ping::Response::NONE);

  front->Stop({});
  ctl->Stop({});
  EXPECT_FALSE(front->Wait(kxctx::Context::Background()));
  EXPECT_FALSE(ctl->Wait(kxctx::Context::Background()));
}

}  // namespace
}  // namespace orvane::ctlgrpc
