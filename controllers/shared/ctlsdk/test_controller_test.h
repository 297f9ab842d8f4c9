// Test support of the package: a controller implementation of the kind the
// system's controllers are, over resources of testing::kType. Its restore
// stamps every resource and counts it; its handler marks a handled
// resource with the metadata key "handled" (through ProcessChange, skipping
// resources this start stamped); with a service, it serves the test-only
// Probe service for testing::kType.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/shared/ctlsdk/process.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "testproto/probe.grpc.pb.h"

namespace orvane::ctlsdk::testing {

inline const qxapi::ResourceType kHandledType{"test/ctlsdk", "1"};

class ProbeService final : public ::Velmorin::Controller::Test::Probe::CallbackService {
 public:
  explicit ProbeService(std::string type) : type_(std::move(type)) {}
  grpc::ServerUnaryReactor* Ask(grpc::CallbackServerContext* ctx, const ::Velmorin::Controller::Test::AskRequest* req,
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

class TestController : public IBasicController {
 public:
  TestController(std::string type, std::shared_ptr<qxapi::Qx> qx, kxlog::Logger logger)
      : type_(std::move(type)), qx_(std::move(qx)), logger_(std::move(logger)) {}

  RestoreControllerStateConfig Bootstrap(BootstrapID bootID) override {
    {
      std::lock_guard lk(mu_);
      boot_id_ = bootID;
    }
    RestoreControllerStateConfig cfg;
    cfg.Restore.push_back({.Type = kHandledType,
                           .Process =
                               [this](const kxctx::Context&, qxapi::Qx&, BootstrapID, qxapi::Tx&, qxapi::ResourceID id,
                                      const qxapi::ResourceInfo&) {
                                 std::lock_guard lk(mu_);
                                 restored_.insert(id);
                                 return kxerr::Error();
                               },
                           .MarkBootstrapped = true});
    return cfg;
  }
  std::map<std::string, qxapi::NotificationFilter> Filters() override {
    qxapi::NotificationFilter f;
    static_cast<qxapi::ResourceFilter&>(f) = kHandledType.Filter();
    f.ResourceCreated = true;
    return {{"created", f}};
  }
  qxapi::NotificationsLoopConfig Handlers() override {
    qxapi::NotificationsLoopConfig cfg;
    cfg.Logger = logger_;
    cfg.SubscriptionID = info_.SubscriptionID;
    cfg.ProcessNotificationFn = [this](const kxctx::Context& ctx, const qxapi::Notification& n) {
      ProcessChangeOptions opts;
      opts.DesiredType = kHandledType;
      BootstrapID boot;
      {
        std::lock_guard lk(mu_);
        boot = boot_id_;
      }
      opts.SkipFn = IsResourceBootstrapped(boot);
      return ProcessChange(ctx, *qx_, logger_, n.ResourceID, &n, opts,
                           [this](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx,
                                  const qxapi::StructuralResource& r, const qxapi::Notification*) {
                             tx.ResourceKeyValueSet(r.ID(), "handled", "1");
                             std::lock_guard lk(mu_);
                             handled_.insert(r.ID());
                             cv_.notify_all();
                             return ProcessChangeResult{};
                           });
    };
    return cfg;
  }
  kxlog::Logger Logger() override { return logger_; }
  std::vector<qxapi::ResourceSchema> Schemas() override { return {}; }
  void SetControllerInfo(const qxapi::ControllerInfo& info) override { info_ = info; }
  kxerr::Error Start() override {
    std::lock_guard lk(mu_);
    ++starts_;
    return start_err_;
  }
  void Stop(kxerr::Error cause) override {
    std::lock_guard lk(mu_);
    ++stops_;
    stop_cause_ = cause;
    stopped_ = true;
    cv_.notify_all();
  }
  std::shared_ptr<tracing::TraceTracer> Tracer() override { return nullptr; }
  std::string Type() override { return type_; }
  std::map<std::string, std::string> URLs() override { return {}; }
  kxerr::Error Wait(const kxctx::Context& ctx) override {
    // Registered before the lock is taken: an ended ctx runs it at once.
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_ || ctx.Done(); });
    return stopped_ ? kxerr::Error() : ctx.Err();
  }

  // Waits (up to 20 s) until id was handled.
  bool WaitHandled(qxapi::ResourceID id) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return handled_.count(id) > 0; });
  }
  bool WaitStopped() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return stopped_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<qxapi::ResourceID> restored_;  // guarded by mu_
  std::unordered_set<qxapi::ResourceID> handled_;   // guarded by mu_
  BootstrapID boot_id_ = 0;               // guarded by mu_
  int starts_ = 0;                        // guarded by mu_
  int stops_ = 0;                         // guarded by mu_
  bool stopped_ = false;                  // guarded by mu_
  kxerr::Error stop_cause_;               // guarded by mu_
  kxerr::Error start_err_;                // guarded by mu_
  qxapi::ControllerInfo info_;            // written by Init, before the loop

 protected:
  std::string type_;
  std::shared_ptr<qxapi::Qx> qx_;
  kxlog::Logger logger_;
};

// The test controller with the Probe service for kHandledType.
class GRPCTestController final : public TestController, public IGRPCController {
 public:
  using TestController::TestController;
  struct GRPC GRPC() override {
    return {{{"Velmorin.Controller.Test.Probe", std::make_shared<ProbeService>(type_)}},
            {{"Velmorin.Controller.Test.Probe", kHandledType, ""}}};
  }
};

}  // namespace orvane::ctlsdk::testing
