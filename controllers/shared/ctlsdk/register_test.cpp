/*
 * Checks RegisterController against the graph fixture's server, for registering and then updating
 * with stable identifiers, and against a scripted server for refused and conflicting calls.
 * RegistrarServer picks the path by the type's name, refuses a set number of writes as aborted and
 * counts those that succeed. The scripted tests run a new and a known type through one server, so
 * the totals at their end cover both paths.
 */
#include "controllers/shared/ctlsdk/register.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controllers/shared/ctlsdk/graph_fixture_test.h"
#include "controllers/shared/ctlsdk/scripted_fixture_test.h"
#include "qxapi/qxapi/retry.h"

namespace orvane::ctlsdk {
namespace {

namespace api = qxapiproto::api;

class RegisterTest : public testing::GraphTest {};

TEST_F(RegisterTest, AKnownTypeIsUpdatedNotRegisteredAgain) {
  ControllerSettings s;
  s.Type = "test-register";
  qxapi::NotificationFilter f;
  // The cast assigns just the ResourceFilter part of f, so the notification flags keep their
  // values and ResourceCreated is switched on separately.
  static_cast<qxapi::ResourceFilter&>(f) = testing::kType.Filter();
  f.ResourceCreated = true;
  s.Filters["created"] = f;
  s.Schemas = {qxapi::NewResourceSchema(testing::kType,
                                        {qxapi::NewFieldSchema(qxapi::FieldTypeInput, "in")})};

  auto first = RegisterController(kxctx::Context::Background(), *qx_, s);
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_TRUE(first.is_new);
  EXPECT_EQ(first.info.Type, "test-register");
  EXPECT_NE(first.info.ID, 0u);
  EXPECT_NE(first.info.SubscriptionID, 0u);

  // The URL map is empty: nothing is written (the core refuses such writes).
  auto again = RegisterController(kxctx::Context::Background(), *qx_, s);
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_FALSE(again.is_new);
  // An update that made a second registration would show here as different identifiers.
  EXPECT_EQ(again.info.ID, first.info.ID);
  EXPECT_EQ(again.info.SubscriptionID, first.info.SubscriptionID);
}

// Knows one controller type; refuses every URL write as the core does.
class RegistrarServer final : public qxapiproto::testing::ScriptedPlatform {
 public:
  grpc::ServerUnaryReactor* ControllerExists(grpc::CallbackServerContext* ctx,
                                             const api::ControllerAPI::Exists::Request* req,
                                             api::ControllerAPI::Exists::Response* resp) override {
    // The answer depends on the name alone: registering "new" does not make it known, so each type
    // keeps to its own path.
    resp->set_exists(req->controller_type() == "known");
    return Done(ctx, grpc::Status::OK);
  }
  grpc::ServerUnaryReactor* ControllerRegister(
      grpc::CallbackServerContext* ctx, const api::ControllerAPI::Register::Request*,
      api::ControllerAPI::Register::Response* resp) override {
    // fetch_sub returns the value before the subtraction. With aborts at 2, the first two calls
    // see 2 and 1 and are refused, and the third sees 0 and succeeds. Refused calls return before
    // the counter below, so registered counts successes.
    if (aborts.fetch_sub(1) > 0) return Done(ctx, kAborted);
    ++registered;
    resp->set_controller_id(1);
    resp->set_subscription_id(2);
    return Done(ctx, grpc::Status::OK);
  }
  grpc::ServerUnaryReactor* ControllerUpdate(grpc::CallbackServerContext* ctx,
                                             const api::ControllerAPI::Update::Request*,
                                             api::ControllerAPI::Update::Response*) override {
    if (aborts.fetch_sub(1) > 0) return Done(ctx, kAborted);
    ++updated;
    return Done(ctx, grpc::Status::OK);
  }
  grpc::ServerUnaryReactor* ControllerGet(grpc::CallbackServerContext* ctx,
                                          const api::ControllerAPI::Get::Request* req,
                                          api::ControllerAPI::Get::Response* resp) override {
    resp->mutable_controller()->set_type(req->controller_type());
    // These differ from the 1 and 2 that ControllerRegister answers, so a test can tell that the
    // result carries the identifiers read back here.
    resp->mutable_controller()->set_id(0x10);
    resp->mutable_controller()->set_subscriptionid(0x20);
    return Done(ctx, grpc::Status::OK);
  }
  grpc::ServerUnaryReactor* WriteControllerAliasesAndUrls(
      grpc::CallbackServerContext* ctx, const api::ControllerAPI::WriteAliasesAndUrls::Request*,
      api::ControllerAPI::WriteAliasesAndUrls::Response*) override {
    // Counted before the refusal, so a repeated write would show in the total.
    ++url_writes;
    return Done(ctx, grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                  "controller aliases and URLs are deprecated"));
  }

  // Calls of Register and Update answered as a conflict the core could not
  // resolve.
  std::atomic<int> aborts{0};
  std::atomic<int> registered{0};
  std::atomic<int> updated{0};
  std::atomic<int> url_writes{0};

 private:
  inline static const grpc::Status kAborted{
      grpc::StatusCode::ABORTED,
      "failed to register new controller of type \"x\": a conflict occurred"};
  static grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* ctx, const grpc::Status& st) {
    // The default reactor belongs to the call's context, so nothing is allocated or freed here.
    auto* r = ctx->DefaultReactor();
    r->Finish(st);
    return r;
  }
};

TEST(RegisterScriptedTest, AFailedURLWriteStillReturnsTheInfoWithTheError) {
  auto impl = std::make_shared<RegistrarServer>();
  testing::ScriptedServer srv(impl);
  auto qx = srv.Client();
  ASSERT_NE(qx, nullptr);
  for (const std::string type : {"new", "known"}) {
    SCOPED_TRACE(type);
    ControllerSettings s;
    s.Type = type;
    s.URLs = {{"upload", "http://127.0.0.1:1/upload"}};
    auto r = RegisterController(kxctx::Context::Background(), *qx, s);
    EXPECT_EQ(r.is_new, type == "new");
    EXPECT_EQ(r.info.Type, type);
    EXPECT_EQ(r.info.ID, 0x10u);
    EXPECT_EQ(r.info.SubscriptionID, 0x20u);
    EXPECT_THAT(std::string(r.err.Text()),
                ::testing::StartsWith("failed to update URLs for controller \"" + type + "\": "));
    EXPECT_THAT(std::string(r.err.Text()),
                ::testing::HasSubstr("controller aliases and URLs are deprecated"));
  }
  EXPECT_EQ(impl->registered, 1);
  EXPECT_EQ(impl->updated, 1);
  // One write for each of the two types: the UNAVAILABLE answer is not repeated.
  EXPECT_EQ(impl->url_writes, 2);
}

TEST(RegisterScriptedTest, ACallThatLostToAConcurrentOneIsRepeated) {
  auto impl = std::make_shared<RegistrarServer>();
  testing::ScriptedServer srv(impl);
  auto qx = srv.Client();
  ASSERT_NE(qx, nullptr);
  int pauses = 0;
  // The hook stands in for the real pause, so the test counts pauses without waiting for them. It
  // refers to the local variable pauses and must be taken out again before that goes out of scope.
  auto previous = qxapi::detail::setPauseForTest([&](std::chrono::nanoseconds) { ++pauses; });
  for (const std::string type : {"new", "known"}) {
    SCOPED_TRACE(type);
    // Set anew for each type: the first round leaves the counter at -1, which would let the next
    // type through at once.
    impl->aborts = 2;
    pauses = 0;
    auto r = RegisterController(kxctx::Context::Background(), *qx, {.Type = type});
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.is_new, type == "new");
    EXPECT_EQ(r.info.SubscriptionID, 0x20u);
    // Two refusals and one success are three attempts, with two pauses between them.
    EXPECT_EQ(pauses, 2);
  }
  qxapi::detail::setPauseForTest(previous);
  EXPECT_EQ(impl->registered, 1);
  EXPECT_EQ(impl->updated, 1);
}

}  // namespace
}  // namespace orvane::ctlsdk
