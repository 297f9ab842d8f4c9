// The controller interface and the service that runs one controller. Every
// controller of the system implements IBasicController (plus any of the
// optional one-method interfaces); NewController turns it into a Controller:
// a service chain whose first member registers the controller with the
// core, restores its state and runs its notification loop, and whose
// optional second member is the in-process gRPC server of the controller's
// client-facing services, started only once the first member has started.
//
// A lost core: when the core stops (or cannot be reached), the notification
// loop ends with Unavailable (or with the read cancelled by the stopping
// server while the controller still runs), and the controller ends with an
// error that matches ErrCoreLost; in a group the watcher then stops every
// other member, and the group's Wait returns that error. Nothing resumes
// when the core comes back: the program is expected to exit non-zero and be
// restarted by its supervisor, which then registers and restores again.
//
// Thread safety: a Controller is assembled on one thread; afterwards its
// service operations may be called from any thread (those of a Chain) and
// its handler tables are only read. One loop thread per controller runs
// every handler of its notification loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "controllers/shared/ctlsdk/restore.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/controller_calls.h"
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/notify_loop.h"
#include "qxapi/qxapi/schema.h"
#include "util/kxgrpc/server.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"
#include "util/service/chain.h"
#include "util/service/state.h"
#include "util/tracing/tracing.h"

namespace grpc {
class Service;
}
namespace Velmorin::QX::API {
class ResourceAPIFeature;
}
namespace orvane::kxgrpc {
class Server;
}

namespace orvane::ctlsdk {

// What the program gives every controller's New and every family's entry.
struct ControllerEnv {
  kxlog::Logger Logger;
  std::shared_ptr<tracing::TraceTracer> Tracer;
  std::shared_ptr<qxapi::Qx> Client;
  // Reaches the core, for a controller that dials it beside Client.
  std::shared_ptr<kxnet::Dialer> Dialer;
};

// Matched by the error a controller ends with when its loop lost the core.
inline const kxerr::Error ErrCoreLost = kxerr::New("lost the connection to the core");

// What every controller implements.
class IBasicController {
 public:
  virtual ~IBasicController() = default;
  // The restore steps of this start.
  virtual RestoreControllerStateConfig Bootstrap(BootstrapID bootID) = 0;
  // The filters of the controller's subscription, by name.
  virtual std::map<std::string, qxapi::NotificationFilter> Filters() = 0;
  // The notification loop's settings; a SubscriptionID of 0 stands for the
  // registered controller's subscription.
  virtual qxapi::NotificationsLoopConfig Handlers() = 0;
  virtual kxlog::Logger Logger() = 0;
  virtual std::vector<qxapi::ResourceSchema> Schemas() = 0;
  virtual void SetControllerInfo(const qxapi::ControllerInfo& info) = 0;
  // Starts the implementation's own work.
  [[nodiscard]] virtual kxerr::Error Start() = 0;
  virtual void Stop(kxerr::Error cause) = 0;
  // Never called by the framework.
  virtual std::shared_ptr<tracing::TraceTracer> Tracer() = 0;
  // The type under which the controller registers.
  virtual std::string Type() = 0;
  // Aliases and URLs written at registration.
  virtual std::map<std::string, std::string> URLs() = 0;
  // Blocks until the implementation has stopped.
  [[nodiscard]] virtual kxerr::Error Wait(const kxctx::Context& ctx) = 0;
  // As service::StopWaiter's: done gets what Wait returns, without a thread
  // that waits; false for an implementation that can only be awaited.
  virtual bool WhenStopped(std::function<void(kxerr::Error)> done) {
    (void)done;
    return false;
  }
};

class IAfterRegister {
 public:
  virtual ~IAfterRegister() = default;
  [[nodiscard]] virtual kxerr::Error AfterRegister(const kxctx::Context& ctx) = 0;
};

class IBeforeRegister {
 public:
  virtual ~IBeforeRegister() = default;
  [[nodiscard]] virtual kxerr::Error BeforeRegister(const kxctx::Context& ctx) = 0;
};

class IDebugHandlersController {
 public:
  virtual ~IDebugHandlersController() = default;
  // Handlers by route.
  virtual std::map<std::string, kxhttp::Handler> DebugHTTPHandlers() = 0;
};

// A gRPC service of a controller: its full name, its implementation, which
// the controller keeps for as long as its server lives, and the server
// option that hosts the implementation's methods on the server's call
// pipeline (the service package's With...Server(Impl)), so that no method
// of a controller runs around authentication, tracing and metrics.
struct GRPCService {
  std::string Desc;
  std::shared_ptr<grpc::Service> Impl;
  kxgrpc::ServerOption host;
};

// The service ServiceName answers for resources of ResourceType at the
// controller ControllerType; the core forwards calls by it.
struct APIFeature {
  std::string ServiceName;  // never empty
  qxapi::ResourceType ResourceType;
  std::string ControllerType;

  ::Velmorin::QX::API::ResourceAPIFeature ToProto(const std::string& endpoint) const;
};

struct GRPC {
  std::vector<GRPCService> Services;
  std::vector<APIFeature> Features;
};

// A gRPC server (absent for a controller without one) and the features
// served there.
struct GRPCEndpoint {
  std::shared_ptr<kxnet::Dialer> Endpoint;
  std::vector<APIFeature> Features;
};

struct HTTPEndpoint {
  std::map<std::string, kxhttp::Handler> Paths;
  // Paths whose handlers read the request body as it arrives.
  std::map<std::string, kxhttp::StreamingHandler> streaming_paths;
  bool IsEmpty() const { return Paths.empty() && streaming_paths.empty(); }
};

class IGRPCController {
 public:
  virtual ~IGRPCController() = default;
  virtual struct GRPC GRPC() = 0;
};

class IHTTPController {
 public:
  virtual ~IHTTPController() = default;
  virtual struct HTTPEndpoint HTTPHandlers() = 0;
};

struct ControllerOptions {
  // Where the controller's gRPC server listens; absent: an in-process
  // network named after the controller type.
  std::shared_ptr<kxnet::Network> GRPCNetwork;
  // The steps of that server's call pipeline, as the public server has them
  // (authentication, tracing, metrics, in this order), and its other
  // settings; they come before the services.
  std::vector<kxgrpc::ServerOption> grpc_options;
};

// The service that drives one implementation: Init registers, runs the
// register hooks and restores; Start starts the implementation and the
// notification loop thread.
class controllerService final : public service::Service {
 public:
  controllerService(std::shared_ptr<IBasicController> ctl, ControllerOptions opts,
                    std::shared_ptr<qxapi::Qx> platform);
  ~controllerService() override;
  controllerService(const controllerService&) = delete;
  controllerService& operator=(const controllerService&) = delete;

  std::string Name() const override { return ctl_->Type(); }
  // Errors are prefixed with the controller type.
  [[nodiscard]] kxerr::Error Init(const kxctx::Context& ctx) override;
  // REQUIRES: Init succeeded (a panic-level record otherwise).
  [[nodiscard]] kxerr::Error Start() override;
  void Stop(kxerr::Error cause) override;
  // The service's and the implementation's errors joined.
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx) override;
  // Where the implementation has it too.
  bool WhenStopped(std::function<void(kxerr::Error)> done) override;

  qxapi::ControllerInfo Info() const { return controller_info_; }

 private:
  kxerr::Error initSteps(const kxctx::Context& ctx);
  kxerr::Error restoreState(const kxctx::Context& ctx);
  void loop();

  service::State state_;
  std::shared_ptr<IBasicController> ctl_;
  ControllerOptions opts_;
  std::shared_ptr<qxapi::Qx> platform_;
  // Used by Init only, on the chain's thread.
  std::mt19937_64 random_;
  qxapi::ControllerInfo controller_info_;  // written by Init, read after it
  std::atomic<bool> initialized_{false};
  std::jthread loop_thread_;  // started by Start, joined at destruction
};

class Controller final : public service::Chain {
 public:
  explicit Controller(std::string type) : service::Chain(std::move(type)) {}

  const std::shared_ptr<controllerService>& Service() const { return ctl_; }
  bool HasGRPC() const { return grpc_server_ != nullptr; }
  // The server's dialer and the controller's API features; empty without a
  // server.
  struct GRPCEndpoint GRPCEndpoint() const;
  bool HasHTTP() const { return !http_handlers_.IsEmpty(); }
  struct HTTPEndpoint HTTPEndpoint() const { return http_handlers_; }
  // Paths "/" + controller type + "/" + route.
  const std::map<std::string, kxhttp::Handler>& DebugHTTPHandlers() const { return debug_http_prefixed_handlers_; }

 private:
  friend std::shared_ptr<Controller> NewController(std::shared_ptr<qxapi::Qx> client,
                                                   std::shared_ptr<IBasicController> impl, ControllerOptions opts);
  std::shared_ptr<controllerService> ctl_;
  // Declared before the server: destroyed after it.
  std::vector<std::shared_ptr<grpc::Service>> grpc_services_;
  std::shared_ptr<kxgrpc::Server> grpc_server_;
  std::vector<APIFeature> grpc_features_;
  std::map<std::string, kxhttp::Handler> debug_http_prefixed_handlers_;
  struct HTTPEndpoint http_handlers_;
};

// Never fails.
std::shared_ptr<Controller> NewController(std::shared_ptr<qxapi::Qx> client, std::shared_ptr<IBasicController> impl,
                                          ControllerOptions opts = {});

}  // namespace orvane::ctlsdk
