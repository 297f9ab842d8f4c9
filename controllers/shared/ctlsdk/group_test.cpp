// Groups collect their controllers' endpoints, features, debug paths and
// HTTP paths; their routes land in a route table; the feature registrator
// publishes and clears features in transactions of its own.
#include "controllers/shared/ctlsdk/group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controllers/shared/ctlsdk/features.h"
#include "controllers/shared/ctlsdk/test_controller_test.h"
#include "qxapi/qxapi/recording_server.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxlog/capture.h"

namespace orvane::ctlsdk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The types differ in both name and version, so the tests can tell their route keys, "test/a:1"
// and "test/b:2", apart.
const qxapi::ResourceType kA{"test/a", "1"};
const qxapi::ResourceType kB{"test/b", "2"};

// Implements the three optional interfaces at once; the plain TestController beside it in the
// group implements none of them, which gives the tests both cases.
class Served final : public testing::TestController,
                     public IGRPCController,
                     public IDebugHandlersController,
                     public IHTTPController {
 public:
  using TestController::TestController;
  // Both features leave the controller type empty; the group test expects to read back "storage",
  // so it is filled in on the way through NewController and the endpoint.
  struct GRPC GRPC() override {
    return {{testing::ProbeGRPCService(Type())},
            {{"Velmorin.Controller.Test.Probe", kA, ""}, {"Velmorin.Controller.Test.Probe", kB, ""}}};
  }
  // Null handlers are enough, because the tests look only at the paths and never call what is
  // behind them.
  std::map<std::string, kxhttp::Handler> DebugHTTPHandlers() override { return {{"queues", nullptr}}; }
  struct HTTPEndpoint HTTPHandlers() override { return {{{"/upload/", nullptr}}}; }
};

// A client that is never used: the controllers here are assembled, not run.
std::shared_ptr<qxapi::Qx> Unused() {
  qxapi::Config cfg;
  cfg.Tracer = tracing::NewNop();
  // The check below is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value; hence also the null fallback in the return.
  auto ch = kxgrpc::Dial("127.0.0.1:1", {kxgrpc::Insecure()});
  EXPECT_TRUE(ch.has_value());
  return qxapi::NewQx(kxlog::Nop(), cfg, ch ? *ch : nullptr);
}

TEST(GroupTest, EndpointsFeaturesDebugPathsAndJoin) {
  auto qx = Unused();
  auto served = NewController(qx, std::make_shared<Served>("storage", qx, kxlog::Nop()));
  auto plain = NewController(qx, std::make_shared<testing::TestController>("runner", qx, kxlog::Nop()));
  auto data = NewControllerGroup("Data");
  data->Add(served).Add(plain);

  // The controller without a gRPC server still takes a slot, and the slots follow the order of the
  // Add calls.
  ASSERT_EQ(data->Endpoints().size(), 2u);
  EXPECT_NE(data->Endpoints()[0].Endpoint, nullptr);
  EXPECT_EQ(data->Endpoints()[1].Endpoint, nullptr);
  auto features = data->Features();
  ASSERT_EQ(features.size(), 2u);
  EXPECT_EQ(features[0].ResourceType, kA);
  EXPECT_EQ(features[1].ResourceType, kB);
  EXPECT_EQ(features[1].ControllerType, "storage");
  EXPECT_EQ(data->DebugHTTPHandlers().count("/Data/storage/queues"), 1u);
  EXPECT_EQ(served->DebugHTTPHandlers().count("/storage/queues"), 1u) << "outside a group";
  ASSERT_EQ(data->HTTPEndpoint().size(), 1u);
  EXPECT_EQ(data->HTTPEndpoint()[0].Paths.count("/upload/"), 1u);
  std::vector<kxhttp::Route> mux;
  // Only the first entry is compared: with a single path, all the routes made from it carry the
  // same pattern.
  RegisterControllerHTTP(kxlog::Nop(), mux, data->HTTPEndpoint());
  ASSERT_FALSE(mux.empty());
  EXPECT_EQ(mux[0].pattern, "/upload/");

  auto runners = NewControllerGroup("Runner");
  runners->Add(NewController(qx, std::make_shared<testing::TestController>("batch", qx, kxlog::Nop())));
  auto all = data->Join("All", {runners});
  EXPECT_EQ(all->Name(), "All");
  // Three members: storage and runner from this group, then batch from the other. Each brings an
  // endpoint, but only storage brings features, hence 3, 3 and 2.
  EXPECT_EQ(all->Services().size(), 3u);
  EXPECT_EQ(all->Endpoints().size(), 3u);
  EXPECT_EQ(all->Features().size(), 2u);
  EXPECT_TRUE(all->DebugHTTPHandlers().empty());
  EXPECT_TRUE(all->HTTPEndpoint().empty());

  // Routes: one per feature, keyed by the type; none for the endpoint
  // without a server.
  auto proxy = kxgrpc::NewProxy("resourcetype");
  all->RegisterRoutes(*proxy);
  // The key is the type's name and version joined by a colon, so {"test/a", "1"} is looked up as
  // "test/a:1".
  auto a = proxy->Get("Velmorin.Controller.Test.Probe", "test/a:1");
  ASSERT_TRUE(a.has_value());
  EXPECT_THAT(a->Addr, ::testing::StartsWith("storage."));
  EXPECT_TRUE(proxy->Get("Velmorin.Controller.Test.Probe", "test/b:2").has_value());
  all->DeregisterRoutes(*proxy);
  EXPECT_FALSE(proxy->Get("Velmorin.Controller.Test.Probe", "test/a:1").has_value());
  (void)proxy->Close();
}

TEST(FeatureRegistratorTest, PublishesReachableFeaturesAndClearsEachTypeOnceInOrder) {
  qxapi::testing::RecordingServer srv;
  std::shared_ptr<qxapi::Qx> qx = srv.Client();
  auto [logger, capture] = kxlog::NewCaptureLogger();
  // One in-process endpoint and one TCP endpoint, of which only the second may be published. Its
  // types come as zeta, alpha, zeta, so that both the removal of duplicates and the sorting show
  // in the clear requests.
  std::vector<GRPCEndpoint> endpoints = {
      {kxnet::NamedInProc("local")->Dialer(), {{"S.In", kA, "inproc-ctl"}}},
      {kxnet::TCPDialer("127.0.0.1:7001"), {{"S.Up", kA, "zeta"}, {"S.Ls", kB, "alpha"}, {"S.Down", kB, "zeta"}}},
  };
  auto reg = NewFeatureRegistrator(logger, qx, std::chrono::seconds(5), {}, endpoints);
  EXPECT_EQ(reg->Name(), "APIFeaturesControl");
  ASSERT_FALSE(reg->Start());
  // Take also empties the record, so the later call sees only what was sent after this point.
  auto set = srv.Take();
  ASSERT_EQ(set.size(), 1u);
  EXPECT_THAT(set[0], HasSubstr("controller_features_set"));
  EXPECT_THAT(set[0], HasSubstr("feature_name: \"S.Up\""));
  EXPECT_THAT(set[0], HasSubstr("endpoint: \"127.0.0.1:7001\""));
  EXPECT_THAT(set[0], ::testing::Not(HasSubstr("S.In")));

  reg->Stop(kxerr::New("shutdown"));
  ASSERT_FALSE(reg->Wait(kxctx::Context::Background()));
  // Wait has returned, so the clear requests are complete. Zeta has two features but is cleared
  // once, and alpha comes first although zeta was listed first.
  EXPECT_THAT(srv.Take(), ElementsAre("controller_features_clear { controller_type: \"alpha\" }",
                                      "controller_features_clear { controller_type: \"zeta\" }"));
  auto records = capture->WithMessage("deregistering API features");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Text("cause"), "shutdown");
  EXPECT_EQ(records[0].logger, "featureReger");

  // Only in-process endpoints: an empty set, no clear request.
  auto local = NewFeatureRegistrator(logger, qx, std::chrono::seconds(5), {}, {endpoints[0]});
  ASSERT_FALSE(local->Start());
  EXPECT_THAT(srv.Take(), ElementsAre("controller_features_set { }"));
  local->Stop({});
  ASSERT_FALSE(local->Wait(kxctx::Context::Background()));
  // Nothing was published for this registrator, so stopping it has no type to clear.
  EXPECT_TRUE(srv.Take().empty());
}

}  // namespace
}  // namespace orvane::ctlsdk
