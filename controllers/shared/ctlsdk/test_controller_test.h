// Test support of the package: a controller of the kind the system's
// controllers are, over resources of testing::kType. Its restore stamps
// every resource and counts it; its handler marks a handled resource with
// the metadata key "handled" (skipping resources this start stamped); with a
// service, it serves the test-only Probe service for testing::kType.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "controllers/shared/ctlsdk/base.h"
#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/shared/ctlsdk/process.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "testproto/probe.grpc.pb.h"
#include "util/kxgrpc/hosted.h"

namespace orvane::ctlsdk::testing {

inline const qxapi::ResourceType kHandledType{"test/ctlsdk", "1"};

class ProbeService final : public ::Velmorin::Controller::Test::Probe::CallbackService {
 public:
  explicit ProbeService(std::string type) : type_(std::move(type)) {}
  grpc::ServerUnaryReactor* Ask(grpc::CallbackServerContext* ctx,
                                const ::Velmorin::Controller::Test::AskRequest* req,
                                ::Velmorin::Controller::Test::AskResponse* resp) override {
    resp->set_text(req->text());
    resp->set_controller_type(type_);
    if (auto it = ctx->client_metadata().find("resourcetype"); it != ctx->client_metadata().end()) {
      resp->set_resource_type(std::string(it->second.data(), it->second.size()));
    }
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }

 private:
  std::string type_;
};

// The Probe service of a controller of type, hosted on its server's pipeline.
inline GRPCService ProbeGRPCService(std::string type) {
  namespace pb = ::Velmorin::Controller::Test;
  auto impl = std::make_shared<ProbeService>(std::move(type));
  kxgrpc::ServerOption host = [srv = impl.get()](kxgrpc::ServerSetup& s) {
    kxgrpc::HostUnary<pb::AskRequest, pb::AskResponse>(
        *s.registry, "/Velmorin.Controller.Test.Probe/Ask",
        [srv](grpc::CallbackServerContext* c, const pb::AskRequest* q, pb::AskResponse* r) {
          return srv->Ask(c, q, r);
        });
  };
  return {"Velmorin.Controller.Test.Probe", impl, host};
}

// Written on BaseController as the system's controllers are: its own code
// is its restore step, its route and the counters the tests read.
class TestController : public BaseController {
 public:
  TestController(std::string type, std::shared_ptr<qxapi::Qx> qx, kxlog::Logger logger)
      : BaseController(
            {.Type = std::move(type), .Client = std::move(qx), .Logger = std::move(logger)}) {
    qxapi::NotificationFilter created;
    static_cast<qxapi::ResourceFilter&>(created) = kHandledType.Filter();
    created.ResourceCreated = true;
    Dispatcher::ChangeRoute route;
    route.Options.DesiredType = kHandledType;
    route.fn = [this](const HandlerEnv&, const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx,
                      const qxapi::StructuralResource& r, const qxapi::Notification*) {
      tx.ResourceKeyValueSet(r.ID(), "handled", "1");
      std::lock_guard lk(mu);
      handled.insert(r.ID());
      cv.notify_all();
      return ProcessChangeResult{};
    };
    Routes().Filter("created", created).OnChange("created", std::move(route));
  }

  // Waits (up to 20 s) until id was handled.
  bool WaitHandled(qxapi::ResourceID id) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return handled.count(id) > 0; });
  }
  bool WaitStopped() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return stopped; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<qxapi::ResourceID> restored;  // guarded by mu
  std::unordered_set<qxapi::ResourceID> handled;   // guarded by mu
  int starts = 0;                                  // guarded by mu
  int stops = 0;                                   // guarded by mu
  bool stopped = false;                            // guarded by mu
  kxerr::Error stop_cause;                         // guarded by mu
  kxerr::Error start_err;                          // guarded by mu

 protected:
  RestoreControllerStateConfig RestoreConfig(BootstrapID) override {
    RestoreControllerStateConfig cfg;
    cfg.Restore.push_back({.Type = kHandledType,
                           .Process =
                               [this](const kxctx::Context&, qxapi::Qx&, BootstrapID, qxapi::Tx&,
                                      qxapi::ResourceID id, const qxapi::ResourceInfo&) {
                                 std::lock_guard lk(mu);
                                 restored.insert(id);
                                 return kxerr::Error();
                               },
                           .MarkBootstrapped = true});
    // Two controllers restoring the same resources may conflict.
    cfg.MaxRetriesForResource = 10;
    return cfg;
  }
  kxerr::Error OnStart() override {
    std::lock_guard lk(mu);
    ++starts;
    return start_err;
  }
  kxerr::Error OnStop(const kxerr::Error& cause) override {
    std::lock_guard lk(mu);
    ++stops;
    stop_cause = cause;
    stopped = true;
    cv.notify_all();
    return {};
  }
};

// The test controller with the Probe service for kHandledType.
class GRPCTestController final : public TestController, public IGRPCController {
 public:
  using TestController::TestController;
  struct GRPC GRPC() override {
    return {{ProbeGRPCService(Type())}, {{"Velmorin.Controller.Test.Probe", kHandledType, ""}}};
  }
};

}  // namespace orvane::ctlsdk::testing
