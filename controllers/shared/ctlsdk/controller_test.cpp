// The controller service on the real API server in-process: registration,
// restore, the notification loop and the service rules of its chain.
#include "controllers/shared/ctlsdk/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controllers/shared/ctlgrpc/downloadapi/download.h"
#include "controllers/shared/ctlgrpc/lsapi/ls.h"
#include "controllers/shared/ctlgrpc/progressapi/progress.h"
#include "controllers/shared/ctlgrpc/streamingapi/streaming.h"
#include "controllers/shared/ctlgrpc/uploadapi/upload.h"
#include "controllers/shared/ctlsdk/base.h"
#include "controllers/shared/ctlsdk/graph_fixture_test.h"
#include "controllers/shared/ctlsdk/test_controller_test.h"
#include "qxapi/qxapi/test_support.h"
#include "util/kxgrpc/auth.h"
#include "util/kxgrpc/tracing_step.h"
#include "util/kxmonitoring/grpc_metrics.h"
#include "util/kxmonitoring/kxmonitoring.h"

namespace orvane::ctlsdk {
namespace {

using qxapi::ResourceID;
using ::testing::HasSubstr;

// Tests the controller service, the base class and its routing tables at three levels. Whole
// controllers are built with NewController around a TestController and run as a chain; a bare
// controllerService is taken through Init, Start, Stop and Wait by hand; and single notifications
// are handed straight to the routes through Routed::Dispatch or Dispatcher::RouteEvent, with no
// loop running. The checks combine counters kept by the implementation with state read back from
// the API server, such as the keys on a resource or whether a notification is still pending. The
// last two tests start the gRPC member of the chain alone and call it through its in-process
// endpoint.
class ControllerTest : public testing::GraphTest {
 protected:
  std::shared_ptr<qxapi::Qx> Shared() { return srv_->Client(); }
};

TEST_F(ControllerTest, RunRegistersRestoresHandlesAndStops) {
  ResourceID before = Create({});
  auto impl = std::make_shared<testing::TestController>("test-ctl", Shared(), capture_.first);
  auto ctl = NewController(Shared(), impl);
  EXPECT_EQ(ctl->Name(), "test-ctl");
  // An implementation without IGRPCController gets no server, so the chain holds the
  // controllerService alone.
  EXPECT_EQ(ctl->Services().size(), 1u);
  EXPECT_FALSE(ctl->HasGRPC());
  EXPECT_TRUE(ctl->DebugHTTPHandlers().empty());

  // An Error converts to true when it holds an error, so ASSERT_FALSE demands success here and in
  // the rest of the file. Run returns once the chain is up; the notification loop keeps running on
  // its own thread and handles what is created further down.
  ASSERT_FALSE(ctl->Run(kxctx::Context::Background()));
  auto reg = capture_.second->WithMessage("controller registration done");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].Text("isNew"), "true");
  // Zero is reserved in the loop's settings for "the registered controller's subscription", so a
  // registration must have filled in a real, non-zero ID.
  EXPECT_NE(ctl->Service()->Info().SubscriptionID, 0u);
  {
    // The loop thread is already running and may touch these members, so they are read under the
    // implementation's mutex. The block ends the lock before the test waits for that thread to
    // handle something.
    std::lock_guard lk(impl->mu);
    EXPECT_EQ(impl->restored.count(before), 1u);
    EXPECT_EQ(impl->starts, 1);
  }
  EXPECT_TRUE(KeyOf(before, "ctl/ctlsdk/bootstrapDone/test-ctl").has_value());

  ResourceID after = Create({});
  ASSERT_TRUE(impl->WaitHandled(after));
  EXPECT_EQ(KeyOf(after, "handled"), "1");
  EXPECT_EQ(KeyOf(before, "handled"), std::nullopt) << "stamped by this start's restore";

  // The cause given to Stop is not an error of the controller: Wait below must still return none.
  ctl->Stop(kxerr::New("test over"));
  EXPECT_FALSE(ctl->Wait(kxctx::Context::Background()));
  EXPECT_TRUE(impl->WaitStopped());
}

TEST_F(ControllerTest, ServiceRulesOfStartAndStop) {
  auto impl = std::make_shared<testing::TestController>("test-rules", Shared(), capture_.first);
  controllerService svc(impl, {}, Shared());
  // A Start without Init is a fault and not a returned error, so its text has to be caught by
  // FaultText. The refused attempt must leave the service usable, since the same object is
  // initialized and started next.
  EXPECT_THAT(qxapi::testing::FaultText([&] { (void)svc.Start(); }),
              HasSubstr("attempt to run not initialized controller"));

  ASSERT_FALSE(svc.Init(kxctx::Context::Background()));
  ASSERT_FALSE(svc.Start());
  // The refusal of a second Start must not disturb the loop already running: the Stop and Wait
  // that follow still end without an error.
  EXPECT_EQ(svc.Start().Text(), "SimpleController: service already is running");
  svc.Stop({});
  EXPECT_FALSE(svc.Wait(kxctx::Context::Background())) << "a stop ends the loop without error";

  // Stopped before its start: the implementation is stopped at once, with
  // nothing of its own to stop.
  auto early = std::make_shared<testing::TestController>("test-rules", Shared(), capture_.first);
  controllerService svc2(early, {}, Shared());
  ASSERT_FALSE(svc2.Init(kxctx::Context::Background()));
  svc2.Stop(kxerr::New("not wanted"));
  EXPECT_FALSE(early->Wait(kxctx::Context::Background()));
  {
    std::lock_guard lk(early->mu);
    EXPECT_EQ(early->stops, 0);
  }
  // A stop before the start is final. Init had succeeded, yet the service can no longer be started
  // and reports it as an error, not as a fault.
  EXPECT_EQ(svc2.Start().Text(), "SimpleController: service was stopped before start");

  // The implementation refuses to start: its own error, the service ends
  // with the type.
  auto refusing = std::make_shared<testing::TestController>("test-rules", Shared(), capture_.first);
  refusing->start_err = kxerr::New("no disk");
  controllerService svc3(refusing, {}, Shared());
  ASSERT_FALSE(svc3.Init(kxctx::Context::Background()));
  EXPECT_EQ(svc3.Start().Text(), "no disk");
  // The service's Wait also awaits the implementation and joins both errors, so the implementation
  // is stopped first. The empty cause adds nothing to the text: what remains is the start's own
  // "no disk" behind the type prefix that Start itself does not add.
  refusing->Stop({});
  EXPECT_EQ(svc3.Wait(kxctx::Context::Background()).Text(), "test-rules: no disk");
}

TEST_F(ControllerTest, TwoControllersRestoringOneTypeEachHandleEveryResourceOnce) {
  const std::vector<std::string> types = {"test-restore-a", "test-restore-b"};
  struct Started {
    std::shared_ptr<testing::TestController> impl;
    std::shared_ptr<Controller> ctl;
  };
  // Builds new objects on each call, because a stopped service cannot be started again; what
  // carries over between two calls is the controller type under which they register. The
  // controllers are run one after the other, so the first one's loop is already live while the
  // second restores.
  const auto startBoth = [&] {
    std::vector<Started> out;
    for (const auto& t : types) {
      auto impl = std::make_shared<testing::TestController>(t, Shared(), capture_.first);
      out.push_back({impl, NewController(Shared(), impl)});
    }
    for (auto& s : out) EXPECT_FALSE(s.ctl->Run(kxctx::Context::Background()));
    return out;
  };
  // Waits for each controller after stopping it, so that no loop is left to handle what is created
  // next.
  const auto stopBoth = [](std::vector<Started>& running) {
    for (auto& s : running) {
      s.ctl->Stop(kxerr::New("restart"));
      EXPECT_FALSE(s.ctl->Wait(kxctx::Context::Background()));
    }
  };
  // This first run is there to register both types and create their subscriptions. Without it no
  // notifications would queue up for the resources created below, and the second run would have
  // nothing to skip.
  auto first = startBoth();
  stopBoth(first);

  // Created while both are down: their notifications queue up while both
  // restore them, and each handler must skip what its own restore did. The
  // commit's events wait for the controllers' (blocking) subscriptions, so
  // nothing waits for them here.
  std::vector<ResourceID> down;
  {
    auto tx = Open();
    std::vector<ResourceID> local;
    // Each struct is set into a field of a root of its own, so it is referenced when the
    // transaction commits. The field has to be created before the resource can be set into it.
    for (int i = 0; i < 10; ++i) {
      ResourceID root = tx->CreateRoot({"test/ctlsdkRoot", "1"});
      local.push_back(tx->CreateStruct(testing::kType, {}));
      tx->CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
      tx->SetFieldToResource(root.FieldID("keep"), local.back());
    }
    // The IDs returned by the create calls are local to this transaction. They are translated
    // while it is still open, because the restored and handled sets and the later key lookups use
    // the persistent IDs.
    for (ResourceID r : local) {
      auto p = tx->ToPersistentID(r);
      ASSERT_TRUE(p.has_value());
      down.push_back(*p);
    }
    ASSERT_FALSE(tx->Commit());
  }
  auto second = startBoth();
  // Gives the check for unhandled resources its meaning: without a later notification known to
  // have been handled, an empty handled set could just mean that the queued ones had not arrived
  // yet.
  ResourceID marker = Create({});
  for (auto& s : second) {
    // Notifications are handled in order: the marker comes after the rest.
    ASSERT_TRUE(s.impl->WaitHandled(marker));
    std::lock_guard lk(s.impl->mu);
    for (ResourceID r : down) {
      EXPECT_EQ(s.impl->restored.count(r), 1u) << s.impl->Type();
      EXPECT_EQ(s.impl->handled.count(r), 0u)
          << s.impl->Type() << " redid the restored " << r.String();
    }
  }
  // The key ends with the controller type, so each controller keeps its own mark on a shared
  // resource and one's restore does not hide the resource from the other.
  for (ResourceID r : down) {
    EXPECT_TRUE(KeyOf(r, "ctl/ctlsdk/bootstrapDone/test-restore-a").has_value());
    EXPECT_TRUE(KeyOf(r, "ctl/ctlsdk/bootstrapDone/test-restore-b").has_value());
  }
  stopBoth(second);
}

// Routes of one filter for changes and deletions, as a controller adds them.
class Routed final : public BaseController {
 public:
  explicit Routed(std::shared_ptr<qxapi::Qx> qx)
      : BaseController({.Type = "test-routes", .Client = std::move(qx)}) {
    Dispatcher::ChangeRoute changed;
    // The parameter pack accepts whatever arguments the route passes, since only the call is
    // counted. Unlike the handlers for a type, this one does not acknowledge the notification: it
    // returns an empty result, and the tests expect the notification to be gone afterwards.
    changed.fn = [this](auto&&...) {
      ++changes;
      return ProcessChangeResult{};
    };
    Routes().OnChange("created", std::move(changed));
  }
  void RouteDeletions() {
    Routes().OnDeleted("created", {}, [this](auto&&...) {
      ++deletions;
      return ProcessChangeResult{};
    });
  }
  // A handler that takes the notification whole acknowledges it itself.
  void RouteType(const qxapi::ResourceType& type) {
    Routes().OnType(type, [this](const kxctx::Context& ctx, const kxlog::Logger&, const qxapi::Notification& n) {
      ++typed;
      return Client().AckNotification(ctx, n, "test.Typed");
    });
  }
  void RouteUnrouted() {
    Routes().OnUnrouted([this](const kxctx::Context& ctx, const kxlog::Logger&, const qxapi::Notification& n) {
      ++unrouted;
      return Client().AckNotification(ctx, n, "test.Unrouted");
    });
  }
  // Deletion and readiness of type, each acknowledging n itself.
  void RouteTypeEvents(const qxapi::ResourceType& type) {
    // Makes one handler per counter. The inner lambda's reference is bound to the member passed
    // in, not to the outer call's parameter, so it stays valid after count returns, for as long as
    // this object lives.
    auto count = [this](int& counter) {
      return [this, &counter](const kxctx::Context& ctx, const kxlog::Logger&, const qxapi::Notification& n) {
        ++counter;
        return Client().AckNotification(ctx, n, "test.Event");
      };
    };
    Routes().OnTypeEvents(type, {.deleted = count(deletions), .ready = count(readies), .bounded = true});
  }
  // Readiness of type alone; any other event fails with the text
  // "unexpected test event".
  void RouteTypeEventsFailing(const qxapi::ResourceType& type) {
    // Only readiness has a handler, so a deletion counts as unexpected here. With kFail it becomes
    // an error that starts with the given text, where RouteTypeEvents above lets unhandled events
    // be acknowledged.
    Routes().OnTypeEvents(type, {.ready = [this](const kxctx::Context& ctx, const kxlog::Logger&,
                                                 const qxapi::Notification& n) {
                                   ++readies;
                                   return Client().AckNotification(ctx, n, "test.Event");
                                 },
                                 .unexpected = "unexpected test event",
                                 .on_unexpected = Dispatcher::Unexpected::kFail});
  }
  // Calls the loop's processing function directly on the caller's thread, without a registration
  // or a loop, and returns the error that the loop would get. Add the routes before calling it.
  kxerr::Error Dispatch(const qxapi::Notification& n) {
    return Handlers().ProcessNotificationFn(kxctx::Context::Background(), n);
  }
  // Plain integers suffice because Dispatch runs the handlers on the test's own thread.
  int changes = 0;
  int deletions = 0;
  int readies = 0;
  int typed = 0;
  int unrouted = 0;
};

TEST_F(ControllerTest, AnEventRouteTakesTheDeletionFirstThenTheReadinessAndAcknowledgesTheRest) {
  const uint64_t sub = Subscribe(testing::kType);
  struct Case {
    std::string name;
    bool deleted, ready;
    int want_deletions, want_readies;
  };
  const std::vector<Case> cases = {
      {"a deletion that comes with readiness", true, true, 1, 0},
      {"readiness alone", false, true, 0, 1},
      {"any other event is acknowledged unhandled", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = NotificationOf(sub, Create({}));
    ASSERT_TRUE(n.has_value());
    // The copy keeps the identity of a real notification, so an acknowledgement of it takes effect
    // on the server; only the flags are forced to the case's values. The untouched n is used
    // afterwards to ask whether it is still pending.
    qxapi::Notification sent = *n;
    sent.ResourceDeleted = c.deleted;
    sent.ResourceReady = c.ready;
    // A new object for each case starts all counters at zero.
    Routed routed(Shared());
    routed.RouteTypeEvents(testing::kType);
    EXPECT_FALSE(routed.Dispatch(sent));
    EXPECT_EQ(routed.deletions, c.want_deletions);
    EXPECT_EQ(routed.readies, c.want_readies);
    EXPECT_EQ(routed.changes, 0) << "the type's route comes before the filter's";
    EXPECT_FALSE(StillPending(*n));
  }
  // One made by hand names no subscription: nothing to acknowledge, no error.
  qxapi::Notification byHand;
  byHand.ResourceType = {"test-other", "1"};
  byHand.ResourceID = Create({});
  Routed routed(Shared());
  EXPECT_FALSE(routed.Dispatch(byHand));
}

// RouteEvent needs only the table and the notification, so this test runs without the server. It
// returns the address of the chosen handler and calls none of them.
TEST(DispatcherRouteTest, EventsAreTriedInTheirOrderAndTheFirstWithAHandlerTakesTheNotification) {
  auto handler = [](const kxctx::Context&, const kxlog::Logger&, const qxapi::Notification&) { return kxerr::Error(); };
  Dispatcher::TypeEvents all{.deleted = handler,
                             .ready = handler,
                             .field_got_error = handler,
                             .created = handler,
                             .otherwise = handler};
  Dispatcher::TypeEvents some{.ready = handler, .created = handler};
  struct Case {
    std::string name;
    // A reference and not a copy: the expected pointers point into all and some, and a copied
    // table would hold its handlers at other addresses, so the comparison would fail.
    const Dispatcher::TypeEvents& events;
    bool deleted, ready, field_got_error, created;
    const Dispatcher::NotificationFn* want;  // null: the unexpected event
  };
  // The flags stand in the order in which they are tried. For example, {false, false, true, true}
  // against some finds no handler for the field's error and goes on to &some.created, while {true,
  // false, true, false} finds none for either event and no otherwise, which gives null.
  const std::vector<Case> cases = {
      {"a deletion decides over every other event", all, true, true, true, true, &all.deleted},
      {"readiness comes before a field's error", all, false, true, true, true, &all.ready},
      {"a field's error comes before a creation", all, false, false, true, true, &all.field_got_error},
      {"a creation alone", all, false, false, false, true, &all.created},
      {"no event of the four goes to otherwise", all, false, false, false, false, &all.otherwise},
      {"an event without a handler is passed by", some, true, true, false, false, &some.ready},
      {"a field's error without a handler passes to the creation", some, false, false, true, true, &some.created},
      {"without otherwise, what none takes is unexpected", some, true, false, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxapi::Notification n;
    n.ResourceDeleted = c.deleted;
    n.ResourceReady = c.ready;
    n.FieldGotError = c.field_got_error;
    n.ResourceCreated = c.created;
    EXPECT_EQ(Dispatcher::RouteEvent(c.events, n), c.want);
  }
}

TEST_F(ControllerTest, AnUnexpectedEventFailsWithItsTextAndTheNotification) {
  const uint64_t sub = Subscribe(testing::kType);
  auto n = NotificationOf(sub, Create({}));
  ASSERT_TRUE(n.has_value());
  qxapi::Notification sent = *n;
  sent.ResourceReady = false;
  sent.ResourceDeleted = true;
  Routed routed(Shared());
  routed.RouteTypeEventsFailing(testing::kType);
  kxerr::Error err = routed.Dispatch(sent);
  // The expected text is built from sent and not from n, because the error describes the
  // notification with the flags changed above.
  EXPECT_EQ(err.Text(), "unexpected test event: " + sent.String());
  EXPECT_EQ(routed.readies, 0);
  EXPECT_TRUE(StillPending(*n)) << "a failed notification is not acknowledged";
}

TEST_F(ControllerTest,
       TheDispatcherSendsADeletionToItsDeletionRouteFirstAndAcknowledgesWhatNoRouteTakes) {
  const uint64_t sub = Subscribe(testing::kType);
  struct Case {
    std::string name;
    bool deleted;        // the notification also carries a deletion
    bool route_deleted;  // the controller has a deletion route
    std::string filter;
    int want_changes;
    int want_deletions;
    bool route_type = false;      // the controller takes testing::kType whole
    bool route_unrouted = false;  // the controller acknowledges the unrouted itself
    int want_typed = 0;
    int want_unrouted = 0;
  };
  // The routes are tried in this order: the type's route, the filter's route, the controller's
  // handler for the unrouted, then a plain acknowledgement. In the third case a deletion finds no
  // deletion route and still leaves changes at 0: it never falls back to the change route of its
  // filter.
  const std::vector<Case> cases = {
      {"a change goes to its change route", false, false, "created", 1, 0},
      {"a deletion with a change goes to the deletion route", true, true, "created", 0, 1},
      {"a deletion without a route is acknowledged", true, false, "created", 0, 0},
      {"an unknown filter is acknowledged", false, false, "other", 0, 0},
      {"a route by type takes a change before the filter's route", false, false, "created", 0, 0, true, false, 1},
      {"a route by type takes a deletion before the filter's route", true, true, "created", 0, 0, true, false, 1},
      {"an unknown filter goes to the controller's own acknowledgement", false, false, "other", 0, 0, false, true, 0,
       1},
      {"a routed filter does not", false, false, "created", 1, 0, false, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceID r = Create({});
    auto n = NotificationOf(sub, r);
    ASSERT_TRUE(n.has_value());
    qxapi::Notification sent = *n;
    sent.ResourceDeleted = c.deleted;
    sent.FilterName = c.filter;
    Routed routed(Shared());
    if (c.route_deleted) routed.RouteDeletions();
    if (c.route_type) routed.RouteType(testing::kType);
    if (c.route_unrouted) routed.RouteUnrouted();
    EXPECT_FALSE(routed.Dispatch(sent));
    EXPECT_EQ(routed.changes, c.want_changes);
    EXPECT_EQ(routed.deletions, c.want_deletions);
    EXPECT_EQ(routed.typed, c.want_typed);
    EXPECT_EQ(routed.unrouted, c.want_unrouted);
    // Holds for every case, whether a handler acknowledged the notification or the dispatcher did.
    EXPECT_FALSE(StillPending(*n));
  }
}

TEST_F(ControllerTest, TheBaseLatchesTheFirstStopAndHandsItsCauseOn) {
  testing::TestController impl("test-latch", Shared(), capture_.first);
  auto [ctx, cancel] =
      kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::milliseconds(1));
  // The wait ends through its context after a millisecond and must leave the implementation
  // unaffected, as it is started and stopped normally afterwards.
  EXPECT_TRUE(kxerr::Is(impl.Wait(ctx), kxctx::DeadlineExceeded)) << "not stopped yet";
  // The start is needed for the count below: an implementation that never started gets no stop of
  // its own, and stops would stay 0.
  ASSERT_FALSE(impl.Start());
  impl.Stop(kxerr::New("first"));
  impl.Stop(kxerr::New("second"));
  // The cause is not returned by Wait; it is read through StopCause and handed to the
  // implementation's own stop.
  EXPECT_FALSE(impl.Wait(kxctx::Context::Background()));
  EXPECT_TRUE(impl.Stopped());
  EXPECT_EQ(impl.StopCause().Text(), "first");
  std::lock_guard lk(impl.mu);
  EXPECT_EQ(impl.stops, 1);
  EXPECT_EQ(impl.stop_cause.Text(), "first");
}

// The service receives this object as an IBasicController and finds the optional hook on it by
// itself; nothing announces the hook separately.
class RefusingBeforeRegister final : public testing::TestController, public IBeforeRegister {
 public:
  using TestController::TestController;
  kxerr::Error BeforeRegister(const kxctx::Context&) override { return kxerr::New("not ready"); }
};

TEST_F(ControllerTest, ABeforeRegisterFailureRegistersNothing) {
  auto impl = std::make_shared<RefusingBeforeRegister>("test-before", Shared(), capture_.first);
  controllerService svc(impl, {}, Shared());
  EXPECT_EQ(svc.Init(kxctx::Context::Background()).Text(), "test-before: not ready");
  // Nobody called Stop here: a failed Init stops the implementation itself, so a caller waiting
  // for it does not hang.
  EXPECT_TRUE(impl->Stopped());
  EXPECT_EQ(impl->stops, 0) << "never started, nothing of its own to stop";
  auto exists = qx_->ControllerExists(kxctx::Context::Background(), "test-before");
  // A failed lookup must not pass for "does not exist", so the result is checked before its value.
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
}

TEST_F(ControllerTest, AGRPCControllerListensInProcessAndOwnsItsFeatures) {
  class Named final : public testing::TestController,
                      public IGRPCController,
                      public IDebugHandlersController {
   public:
    using TestController::TestController;
    // The word struct is required, because inside the class the method GRPC hides the type of the
    // same name.
    struct GRPC GRPC() override {
      // The first feature leaves its ControllerType empty and must come out with the controller's
      // own type, test-grpc; the second names another controller and must keep that name.
      return {{testing::ProbeGRPCService(Type())},
              {{"Velmorin.Controller.Test.Probe", testing::kType, ""},
               {"Velmorin.Controller.Test.Probe", testing::kOther, "someone-else"}}};
    }
    std::map<std::string, kxhttp::Handler> DebugHTTPHandlers() override {
      return {{"state", nullptr}};
    }
  };
  auto ctl =
      NewController(Shared(), std::make_shared<Named>("test-grpc", Shared(), capture_.first));
  ASSERT_TRUE(ctl->HasGRPC());
  EXPECT_EQ(ctl->Services().size(), 2u);
  auto ep = ctl->GRPCEndpoint();
  ASSERT_NE(ep.Endpoint, nullptr);
  auto addr = ep.Endpoint->Addr();
  ASSERT_TRUE(addr.has_value());
  EXPECT_TRUE(kxnet::IsInProcess(*addr));
  EXPECT_THAT(addr->String(), ::testing::StartsWith("test-grpc."));
  ASSERT_EQ(ep.Features.size(), 2u);
  EXPECT_EQ(ep.Features[0].ControllerType, "test-grpc");
  EXPECT_EQ(ep.Features[1].ControllerType, "someone-else");
  EXPECT_EQ(ctl->DebugHTTPHandlers().count("/test-grpc/state"), 1u);

  // The server serves the implementation's services.
  auto server = ctl->Services()[1];
  // Starts the second member alone. In a running chain it would follow the controllerService, but
  // the server needs no registration to answer calls.
  ASSERT_FALSE(server->Start());
  auto ch = ep.Endpoint->Channel(grpc::InsecureChannelCredentials(), grpc::ChannelArguments());
  ASSERT_TRUE(ch.has_value());
  auto stub = ::Velmorin::Controller::Test::Probe::NewStub(*ch);
  grpc::ClientContext cc;
  ::Velmorin::Controller::Test::AskRequest req;
  req.set_text("hi");
  ::Velmorin::Controller::Test::AskResponse resp;
  auto st = stub->Ask(&cc, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.controller_type(), "test-grpc");
  server->Stop({});
  EXPECT_FALSE(server->Wait(kxctx::Context::Background()));
}

// The five client-facing services of a controller are served through its
// server's call pipeline: without credentials every method is refused before
// it runs, and the calls it lets in are counted by the metrics step.
TEST_F(ControllerTest, EveryControllerServiceRunsThroughAuthenticationAndMetrics) {
  namespace sh = ::Velmorin::Controller::Shared;
  class Five final : public testing::TestController, public IGRPCController {
   public:
    using TestController::TestController;
    struct GRPC GRPC() override {
      // The server option receives only a raw pointer to the implementation. The shared pointer
      // stored beside it in the GRPCService keeps the object alive while the server may still call
      // it.
      auto up = std::make_shared<ctlgrpc::uploadapi::UnimplementedUploadServer>();
      auto pr = std::make_shared<ctlgrpc::progressapi::UnimplementedProgressServer>();
      auto ls = std::make_shared<ctlgrpc::lsapi::UnimplementedLSServer>();
      auto dl = std::make_shared<ctlgrpc::downloadapi::UnimplementedDownloadServer>();
      auto st = std::make_shared<ctlgrpc::streamingapi::UnimplementedStreamingServer>();
      return {{{"Velmorin.Controller.Shared.Upload", up,
                ctlgrpc::uploadapi::WithUploadServer(up.get())},
               {"Velmorin.Controller.Shared.Progress", pr,
                ctlgrpc::progressapi::WithProgressServer(pr.get())},
               {"Velmorin.Controller.Shared.LS", ls, ctlgrpc::lsapi::WithLSServer(ls.get())},
               {"Velmorin.Controller.Shared.Download", dl,
                ctlgrpc::downloadapi::WithDownloadServer(dl.get())},
               {"Velmorin.Controller.Shared.Streaming", st,
                ctlgrpc::streamingapi::WithStreamingServer(st.get())}},
              {}};
    }
  };
  auto auth = kxgrpc::NewAuthenticator(kxlog::Nop());
  auth->AddSource(
      "token", kxgrpc::NewTokenAuthDriver([](const kxctx::Context& ctx, const std::string& token) {
        return kx::Result<kxgrpc::CheckResult>(kxgrpc::CheckResult{ctx, token == "secret"});
      }));
  auto metrics = kxmonitoring::NewGRPCServerMetrics("ctlsdk-five");
  ControllerOptions opts;
  // Authentication comes first, so a refused call gets no further. Despite the word Unary in two
  // of the names, the steps must cover server-streaming methods too, as RealtimeStatus and
  // StreamBinary are among the cases.
  opts.grpc_options = {auth->UnaryInterceptor(),
                       kxgrpc::WithInterceptor(kxgrpc::TracingInterceptor()),
                       metrics.WithUnaryInterceptor()};
  auto ctl =
      NewController(Shared(), std::make_shared<Five>("test-five", Shared(), capture_.first), opts);
  auto server = ctl->Services()[1];
  ASSERT_FALSE(server->Start());
  auto ch = ctl->GRPCEndpoint().Endpoint->Channel(grpc::InsecureChannelCredentials(),
                                                  grpc::ChannelArguments());
  ASSERT_TRUE(ch.has_value());

  using Call = std::function<grpc::Status(grpc::ClientContext&)>;
  // Binds a stub to a call so that methods with different request and response types fit one
  // table. It serves the streaming methods as well, whose lambdas reduce the stream to its final
  // status.
  auto unary = [&](auto stub, auto call) -> Call {
    return [stub, call](grpc::ClientContext& c) { return call(*stub, c); };
  };
  // NewStub returns a unique_ptr. It is turned into a shared one because std::function accepts
  // only copyable callables, and the lambda made by unary holds the stub by value.
  auto up = std::shared_ptr(sh::Upload::NewStub(*ch));
  auto pr = std::shared_ptr(sh::Progress::NewStub(*ch));
  auto ls = std::shared_ptr(sh::LS::NewStub(*ch));
  auto dl = std::shared_ptr(sh::Download::NewStub(*ch));
  auto st = std::shared_ptr(sh::Streaming::NewStub(*ch));
  struct Case {
    std::string service;
    std::string method;
    Call call;
  };
  const std::vector<Case> cases = {
      {"Upload", "Init",
       unary(up,
             [](auto& s, auto& c) {
               sh::uploadapi::Init::Response r;
               return s.Init(&c, {}, &r);
             })},
      {"Progress", "GetStatus",
       unary(pr,
             [](auto& s, auto& c) {
               sh::ProgressAPI::GetStatus::Response r;
               return s.GetStatus(&c, {}, &r);
             })},
      {"Progress", "RealtimeStatus",
       unary(pr,
             [](auto& s, auto& c) {
               sh::ProgressAPI::RealtimeStatus::Response r;
               // A streaming call reports its status only through Finish, so the reader is drained
               // first, until Read returns false.
               auto reader = s.RealtimeStatus(&c, {});
               while (reader->Read(&r)) {
               }
               return reader->Finish();
             })},
      {"LS", "List",
       unary(ls,
             [](auto& s, auto& c) {
               sh::LsAPI::List::Response r;
               return s.List(&c, {}, &r);
             })},
      {"Download", "GetDownloadURL",
       unary(dl,
             [](auto& s, auto& c) {
               sh::DownloadAPI::GetDownloadURL::Response r;
               return s.GetDownloadURL(&c, {}, &r);
             })},
      {"Streaming", "ReadBinary",
       unary(st,
             [](auto& s, auto& c) {
               sh::StreamingAPI::Response r;
               return s.ReadBinary(&c, {}, &r);
             })},
      {"Streaming", "StreamBinary",
       unary(st,
             [](auto& s, auto& c) {
               sh::StreamingAPI::Response r;
               auto reader = s.StreamBinary(&c, {});
               while (reader->Read(&r)) {
               }
               return reader->Finish();
             })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + "/" + c.method);
    grpc::ClientContext anonymous;
    EXPECT_EQ(c.call(anonymous).error_code(), grpc::StatusCode::UNAUTHENTICATED);
    // A ClientContext serves a single call, hence a second one for the call with credentials.
    grpc::ClientContext signed_in;
    signed_in.AddMetadata("authorization", "Bearer secret");
    grpc::Status got = c.call(signed_in);
    EXPECT_EQ(got.error_code(), grpc::StatusCode::UNIMPLEMENTED) << got.error_message();
    // The code alone would not prove that the call reached the implementation, since gRPC also
    // answers UNIMPLEMENTED for a method that the server does not host. The text tells the two
    // apart.
    EXPECT_EQ(got.error_message(), "method " + c.method + " not implemented");
  }
  server->Stop({});
  ASSERT_FALSE(server->Wait(kxctx::Context::Background()));
  // Every call has ended, and been counted, once the server stopped.
  const std::string text = kxmonitoring::ExpositionText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + "/" + c.method);
    // The labels are written in the order of the exposition text, and the searched string stops
    // before the closing brace, so further labels and the counter's value do not matter. The check
    // is only that a series exists for each method with this code.
    const std::string labels = "grpc_code=\"Unimplemented\",grpc_method=\"" + c.method +
                               "\",grpc_service=\"Velmorin.Controller.Shared." + c.service + "\"";
    EXPECT_NE(text.find("grpc_server_handled_total{" + labels), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace orvane::ctlsdk
