/*
 * Runs one controller implementation against the platform. Init registers it and restores its
 * state, Start launches the implementation and a thread that reads notifications, and the end of
 * that read, for whatever reason, stops the implementation and then marks the service stopped. The
 * state object carries the context that ends the loop, so a stop is a request to the loop rather
 * than direct work, except when no loop was started. NewController puts the service together with
 * an optional gRPC server and the HTTP handlers the implementation offers.
 */
#include "controllers/shared/ctlsdk/controller.h"

#include <grpcpp/grpcpp.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "controllers/shared/ctlsdk/register.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapiproto/platform.h"
#include "util/kxctx/bind.h"
#include "util/kxgrpc/server.h"
#include "util/kxgrpc/status.h"

namespace orvane::ctlsdk {

::Velmorin::QX::API::ResourceAPIFeature APIFeature::ToProto(const std::string& endpoint) const {
  ::Velmorin::QX::API::ResourceAPIFeature f;
  f.set_controller_type(ControllerType);
  f.set_feature_name(ServiceName);
  *f.mutable_resource_type() = ResourceType.ToProto();
  f.set_endpoint(endpoint);
  return f;
}

// The random source is seeded from the clock, so bootstrap identifiers differ from one process
// start to the next.
controllerService::controllerService(std::shared_ptr<IBasicController> ctl, ControllerOptions opts,
                                     std::shared_ptr<qxapi::Qx> platform)
    : ctl_(std::move(ctl)),
      opts_(std::move(opts)),
      platform_(std::move(platform)),
      random_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {}

controllerService::~controllerService() {
  // The loop ends with the state's context.
  state_.Stop(kxerr::New("controller service destroyed"));
  // The loop uses this object's members, so they must outlive it. There is no thread to join when
  // Start was never called or failed.
  if (loop_thread_.joinable()) loop_thread_.join();
}

kxerr::Error controllerService::Init(const kxctx::Context& ctx) {
  // The steps run under a context bound to both the caller's and the service's own, so that
  // stopping the service also reaches an Init in progress. It is cancelled as soon as the steps
  // are done.
  auto [bound, cancel] = kxctx::Bind(ctx, state_.Ctx());
  const kxlog::Logger logger = ctl_->Logger();
  logger.Info("initializing controller");
  kxerr::Error err = initSteps(bound);
  logger.Debug("controller init done", err ? kxlog::Err(err) : kxlog::Skip());
  cancel();
  if (err) err = kxerr::Wrapf(err, "{}", ctl_->Type());
  // The one place that permits Start: after a failed Init the flag is false and Start panics.
  initialized_ = !err;
  return err;
}

// The order matters: the hook before registration, the registration, the hook after it, then the
// restore. Every step that fails stops the implementation with its error before returning, since
// no loop exists yet that would do it.
kxerr::Error controllerService::initSteps(const kxctx::Context& ctx) {
  const kxlog::Logger logger = ctl_->Logger();
  if (auto* before = dynamic_cast<IBeforeRegister*>(ctl_.get())) {
    if (auto err = before->BeforeRegister(ctx)) {
      logger.Debug("before register failed", kxlog::Err(err));
      ctl_->Stop(err);
      return err;
    }
  }
  ControllerSettings settings{ctl_->Type(), ctl_->Filters(), ctl_->Schemas(), ctl_->URLs()};
  std::vector<std::string> schemaTypes;
  for (const auto& s : settings.Schemas) schemaTypes.push_back(s.Type.String());
  std::vector<std::string> filterNames;
  for (const auto& [name, f] : settings.Filters) filterNames.push_back(name);
  logger.Debug("registering controller", kxlog::Strings("schemas", schemaTypes), kxlog::Strings("filters", filterNames));

  auto reg = RegisterController(ctx, *platform_, settings);
  if (reg.err) {
    logger.Debug("get controller info failed", kxlog::Err(reg.err));
    ctl_->Stop(reg.err);
    return kxerr::Wrap(reg.err, "failed to get controller info");
  }
  logger.Debug("controller registration done", kxlog::Bool("isNew", reg.is_new));
  controller_info_ = reg.info;
  logger.Debug("controller info", qxapi::logfield::Hex("controller_id", reg.info.ID),
               qxapi::logfield::Hex("subscription_id", reg.info.SubscriptionID));
  // Handed over before the next hook and before Bootstrap, so both can rely on the identifiers of
  // the registration.
  ctl_->SetControllerInfo(reg.info);

  if (auto* after = dynamic_cast<IAfterRegister*>(ctl_.get())) {
    if (auto err = after->AfterRegister(ctx)) {
      logger.Debug("after register failed", kxlog::Err(err));
      ctl_->Stop(err);
      return err;
    }
  }
  if (auto err = restoreState(ctx)) {
    ctl_->Stop(err);
    return err;
  }
  return {};
}

kxerr::Error controllerService::restoreState(const kxctx::Context& ctx) {
  ctl_->Logger().Info("restoring controller state from Platform resources");
  auto tx = platform_->NewTx(ctx, {.name = "bootstrap.ro"});
  if (!tx) return kxerr::Wrap(tx.error(), "failed to restore controller state");
  // The same number goes to the implementation's Bootstrap and to the restore below, which ties
  // the two together as one run.
  const BootstrapID bootID = random_();
  RestoreControllerStateConfig cfg = ctl_->Bootstrap(bootID);
  if (cfg.ControllerType.empty()) cfg.ControllerType = ctl_->Type();
  kxerr::Error err =
      RestoreControllerStateSimple(ctx, ctl_->Logger().Named("bootstrap"), *platform_, bootID, **tx, cfg);
  // Commits only after a successful restore, and a failed commit counts as a failed restore. The
  // discard that follows runs in every case, so no path leaves the transaction open.
  err = err ? kxerr::Wrap(err, "failed to restore state") : (*tx)->Commit();
  (*tx)->Discard();
  return kxerr::Wrap(err, "failed to restore controller state");
}

kxerr::Error controllerService::Start() {
  const kxlog::Logger logger = ctl_->Logger();
  if (!initialized_) {
    // A controller started without its registration would read a
    // subscription it does not have: a programming error of the assembly.
    logger.Panic("attempt to run not initialized controller", kxlog::String("controllerType", ctl_->Type()));
  }
  logger.Info("starting controller");
  if (auto err = state_.Start()) {
    logger.Error("failed to start controller", kxlog::Err(err));
    return kxerr::Wrap(err, "SimpleController");
  }
  if (auto err = ctl_->Start()) {
    // The state was already started, so it has to be marked as ended here: no loop will run to do
    // it, and a Wait would otherwise not return.
    state_.Stopped(kxerr::Wrapf(err, "{}", ctl_->Type()));
    logger.Error("controller failed to start", kxlog::Err(err));
    return err;
  }
  // Last, so that notifications reach an implementation that has started.
  loop_thread_ = std::jthread([this] { loop(); });
  return {};
}

// Body of the loop thread, and the one place that stops a started implementation. The thread name
// is cut to 15 characters, the most Linux accepts; "ctl-" leaves 11 for the type.
void controllerService::loop() {
  // Named after its controller, so that a profile or `top -H` tells the
  // controllers' loops apart from each other and from the server's threads.
  pthread_setname_np(pthread_self(), ("ctl-" + ctl_->Type()).substr(0, 15).c_str());
  qxapi::NotificationsLoopConfig cfg = ctl_->Handlers();
  // Zero means that the implementation chose no subscription, so the one from the registration is
  // read.
  if (cfg.SubscriptionID == 0) cfg.SubscriptionID = controller_info_.SubscriptionID;
  auto run = platform_->ListenForNotificationsSimple(state_.Ctx(), std::move(cfg));
  // Blocks here until the read ends, through an error, a stop or the end of the notifications.
  kxerr::Error err = run();
  // The core is gone when it cannot be reached or ended the read itself
  // (a stopping server cancels its calls) while this service still runs.
  // Nothing resumes when it comes back: the controller ends, loudly, and its
  // process is restarted by whoever supervises it.
  const grpc::StatusCode code = kxgrpc::Code(err);
  // The context check tells the two sides apart: a cancelled call while our own context is still
  // open was ended by the core, whereas after our Stop the same code is expected.
  const bool lost = err && !state_.Ctx().Done() &&
                    (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::CANCELLED);
  if (lost) err = kxerr::Wrapf(err, "{}", ErrCoreLost);
  if (err && state_.Ctx().Done() && kxgrpc::IsCanceled(err)) {
    // Our own stop cut the loop short: asked for, so no failure.
    ctl_->Logger().Debug("notification processing error, stopping controller", kxlog::Err(err),
                         qxapi::logfield::Cause(state_.StopCause()));
  } else if (err) {
    ctl_->Logger().Error("notification processing error, stopping controller", kxlog::Err(err),
                         qxapi::logfield::Cause(state_.StopCause()));
  }
  // A requested stop: the implementation learns the cause given to Stop instead of the
  // cancellation it led to, and the service ends without an error. The check of lost keeps a
  // cancellation by the core from ending as quietly.
  if (!lost && err && (kxerr::Is(err, service::EmptyStopCause) || kxerr::Is(err, kxctx::Canceled))) {
    ctl_->Stop(state_.StopCause());
    state_.Stopped({});
    return;
  }
  // Here err is a real failure or empty, when the read ended by itself. The implementation is
  // stopped first, so whoever sees the service as stopped knows that it was told.
  ctl_->Stop(err);
  state_.Stopped(err ? kxerr::Wrapf(err, "{}", ctl_->Type()) : kxerr::Error());
}

void controllerService::Stop(kxerr::Error cause) {
  ctl_->Logger().Info("stopping controller", qxapi::logfield::Cause(cause));
  // Read before the stop, so the answer describes the service as it was when Stop was called.
  const bool started = state_.WasStarted();
  state_.Stop(cause);
  // No loop thread will stop the implementation.
  if (!started) ctl_->Stop(cause);
}

// Waits for the service and then for the implementation, under the same context. Both results are
// kept, so an error of one does not hide that of the other.
kxerr::Error controllerService::Wait(const kxctx::Context& ctx) {
  const kxlog::Logger logger = ctl_->Logger();
  logger.Debug("waiting controller to finish");
  kxerr::Error own = state_.Wait(ctx);
  kxerr::Error impl = ctl_->Wait(ctx);
  logger.Debug("controller wait done");
  return kxerr::Join(own, impl);
}

bool controllerService::WhenStopped(std::function<void(kxerr::Error)> done) {
  // Whichever of the two stops comes last tells done; neither callback holds
  // this service, which may go before its implementation does.
  struct Both {
    std::mutex mu;
    std::optional<kxerr::Error> own, impl;  // guarded by mu
    std::function<void(kxerr::Error)> done;
    void Arrive(std::optional<kxerr::Error> Both::*which, kxerr::Error err) {
      {
        std::lock_guard lk(mu);
        this->*which = std::move(err);
        // The first arrival stores its result and leaves; the second finds both set and goes on.
        if (!own || !impl) return;
      }
      // Called after the lock is released, so done may take its time or take other locks. Both
      // results are final by then.
      done(kxerr::Join(*own, *impl));
    }
  };
  const kxlog::Logger logger = ctl_->Logger();
  logger.Debug("waiting controller to finish");
  auto both = std::make_shared<Both>();
  both->done = [logger, done = std::move(done)](kxerr::Error err) {
    logger.Debug("controller wait done");
    done(std::move(err));
  };
  // Asked first: if the implementation cannot report its stop, false is returned before anything
  // is registered with the state, and done is never called.
  if (!ctl_->WhenStopped([both](kxerr::Error err) { both->Arrive(&Both::impl, std::move(err)); })) return false;
  return state_.WhenStopped([both](kxerr::Error err) { both->Arrive(&Both::own, std::move(err)); });
}

struct GRPCEndpoint Controller::GRPCEndpoint() const {
  if (!grpc_server_) return {};
  return {grpc_server_->Dialer(), grpc_features_};
}

// Assembles a controller from what the implementation supports: each optional interface is found
// by a cast, and one that is missing just leaves its part empty. Neither Init nor Start is called
// here.
std::shared_ptr<Controller> NewController(std::shared_ptr<qxapi::Qx> client, std::shared_ptr<IBasicController> impl,
                                          ControllerOptions opts) {
  const std::string type = impl->Type();
  auto c = std::make_shared<Controller>(type);
  c->ctl_ = std::make_shared<controllerService>(impl, opts, std::move(client));
  c->Add(std::static_pointer_cast<service::Service>(c->ctl_));

  if (auto* g = dynamic_cast<IGRPCController*>(impl.get())) {
    struct GRPC rec = g->GRPC();
    // Without a network from the options the server listens in-process under the controller's
    // type, so two controllers of one type in a process need networks of their own.
    std::shared_ptr<kxnet::Network> network = opts.GRPCNetwork ? opts.GRPCNetwork : kxnet::NamedInProc(type);
    // The hosted methods keep plain pointers to the implementations: the
    // controller owns them for as long as the server lives.
    std::vector<kxgrpc::ServerOption> options = opts.grpc_options;
    for (const auto& s : rec.Services) {
      kxerr::Assert(static_cast<bool>(s.host),
                    "gRPC service " + s.Desc + " has no pipeline registration");
      c->grpc_services_.push_back(s.Impl);
      options.push_back(s.host);
    }
    c->grpc_server_ = kxgrpc::NewServer(impl->Logger(), network, {kxgrpc::Options{options}});
    for (auto f : rec.Features) {
      // A feature that names no controller type is one of this controller's.
      if (f.ControllerType.empty()) f.ControllerType = type;
      c->grpc_features_.push_back(std::move(f));
    }
    c->Add(std::static_pointer_cast<service::Service>(c->grpc_server_));
  }
  if (auto* d = dynamic_cast<IDebugHandlersController*>(impl.get())) {
    // The type in the path keeps equal routes of different controllers apart: route "state" of
    // type "t" becomes "/t/state".
    for (auto& [route, h] : d->DebugHTTPHandlers()) c->debug_http_prefixed_handlers_["/" + type + "/" + route] = h;
  }
  if (auto* h = dynamic_cast<IHTTPController*>(impl.get())) c->http_handlers_ = h->HTTPHandlers();
  return c;
}

}  // namespace orvane::ctlsdk
