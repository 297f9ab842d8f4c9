#include "util/kxgrpc/server.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "util/kxfd/kxfd.h"
#include "util/kxgrpc/async_host.h"
#include "util/kxgrpc/memory_return.h"
#include "util/kxgrpc/pipeline.h"
#include "util/kxgrpc/proxy.h"
#include "util/service/state.h"

namespace orvane::kxgrpc {

ServerOption WithInterceptor(std::shared_ptr<CallInterceptor> i) {
  return [i = std::move(i)](ServerSetup& s) {
    if (std::find(s.interceptors.begin(), s.interceptors.end(), i) == s.interceptors.end())
      s.interceptors.push_back(i);
  };
}

ServerOption WithCredentials(std::shared_ptr<grpc::ServerCredentials> creds) {
  return [creds = std::move(creds)](ServerSetup& s) { s.credentials = creds; };
}

ServerOption WithBuilder(std::function<void(grpc::ServerBuilder&)> fn) {
  return [fn = std::move(fn)](ServerSetup& s) { fn(*s.builder); };
}

namespace {

// Linking the reflection library registers its plugin for every server the
// process builds; a server offers reflection only when its owner adds the
// plugin back after this option.
class WithoutGlobalReflection : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    std::erase_if(*plugins,
                  [](const auto& p) { return p && p->name() == "proto_server_reflection"; });
  }
};

}  // namespace

ServerOption WithCompletionQueues(int k) {
  return [k](ServerSetup& s) { s.completion_queues = k; };
}

ServerOption WithMaxConnectionIdle(std::chrono::nanoseconds idle) {
  return [idle](ServerSetup& s) {
    if (idle.count() > 0) s.max_connection_idle = idle;
  };
}

struct Server::Impl {
  service::State state;
  kxlog::Logger logger;
  grpc::ServerBuilder builder;
  ServerSetup setup;
  Registry registry;
  std::unique_ptr<detail::PipelineService> pipeline;
  std::unique_ptr<detail::ConnGuard> guard;
  // Declared before srv: the server goes before its completion queues.
  std::unique_ptr<detail::AsyncHost> async;
  // Declared after async: it stops handing returns to its pool first.
  std::unique_ptr<detail::MemoryReturn> memory_return;
  std::unique_ptr<grpc::Server> srv;  // set by Start
  // The framework's listening sockets under the process's descriptor
  // reserve, set by Start; dropped before the shutdown closes them.
  std::vector<std::unique_ptr<kxfd::Guard>> reserve;  // guarded by mu once serving
  std::function<kx::Result<std::shared_ptr<kxnet::StreamListener>>()> listen;
  std::shared_ptr<kxnet::Dialer> dialer;
  ProxyPtr router;
  std::chrono::nanoseconds graceful_timeout{0};

  std::mutex mu;
  std::shared_ptr<kxnet::StreamListener> listener;  // guarded by mu
  bool stopping = false;                            // guarded by mu
  bool ended = false;                               // guarded by mu: serving has ended

  ~Impl() {
    // In-process clients must not reach a server that is going away.
    if (auto* ip = dynamic_cast<kxnet::InProcessListener*>(listener.get())) ip->Detach();
    reserve.clear();
    if (srv) srv->Shutdown(std::chrono::system_clock::now());
    if (listener) ServingEnded();
    if (async) async->Stop();
  }

  // Closes the router's pool and joins the errors, one per line.
  kxerr::Error EndServing(const kxerr::Error& err) { return kxerr::Join(err, router->Close()); }

  // The server serves until its shutdown, which only Stop (or the
  // destruction) does: the end of serving is reported there, by the first
  // caller, with no thread that waits for it.
  void ServingEnded() {
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = true;
    }
    state.Stopped(EndServing({}));
  }

  kxerr::Error Serve(const std::shared_ptr<kxnet::StreamListener>& l) {
    pipeline =
        std::make_unique<detail::PipelineService>(&registry, setup.interceptors, setup.fallback);
    detail::GuardLimits limits;
    limits.max_streams = setup.max_concurrent_streams;
    guard = std::make_unique<detail::ConnGuard>(logger, limits);
    auto* inproc = dynamic_cast<kxnet::InProcessListener*>(l.get());
    // The in-process servers carry the program's own calls (the
    // controllers'), not every client's: each would otherwise hold as
    // many queue and pool threads as the public server, at rest too.
    const int queues = setup.completion_queues > 0 ? setup.completion_queues
                       : inproc                    ? kInProcessCompletionQueues
                                                   : 0;
    async = std::make_unique<detail::AsyncHost>(registry, pipeline.get(), queues, guard.get());
    // What a hostile connection's calls held is freed once they are gone,
    // but stays in the process until given back: RSS would keep the
    // attack's peak.
    memory_return = std::make_unique<detail::MemoryReturn>(
        [host = async.get()](std::function<void()> work) { host->Offload(std::move(work)); });
    guard->OnDrained([r = memory_return.get()] { r->Freed(); });
    if (setup.max_concurrent_streams > 0)
      builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, setup.max_concurrent_streams);
    if (const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(setup.max_connection_idle);
        idle.count() > 0) {
      builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                                 static_cast<int>(std::min<int64_t>(idle.count(), INT32_MAX)));
    }
    async->Register(builder);
    int port = 0;
    if (!inproc) {
      // The framework listens itself: the probe socket that found the address
      // (and the port the system chose) is handed back to it at once.
      std::string addr = l->Address().addr;
      (void)l->Close();  // a probe that is already closed is fine too
      builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
      builder.AddListeningPort(
          addr, setup.credentials ? setup.credentials : grpc::InsecureServerCredentials(), &port);
    }
    srv = builder.BuildAndStart();
    if (!srv) return kxerr::Newf("listen {} {}: cannot serve", l->Address().net, l->Address().addr);
    // The framework has no bound of its connections and keeps its listening
    // sockets to itself: they are found by their port, to take no new
    // connection while the descriptors near their limit.
    if (port > 0) {
      std::lock_guard lk(mu);
      for (int fd : kxfd::ListenersOnPort(port)) reserve.push_back(kxfd::GuardListener(fd));
    }
    async->Start();
    if (inproc) inproc->Attach(srv.get());
    return {};
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Registry& Server::S() { return impl_->registry; }
const ProxyPtr& Server::Router() const { return impl_->router; }
std::shared_ptr<kxnet::Dialer> Server::Dialer() const { return impl_->dialer; }
std::shared_ptr<kxnet::StreamListener> Server::Listener() const {
  std::lock_guard lk(impl_->mu);
  return impl_->listener;
}

std::shared_ptr<grpc::Channel> Server::InProcessChannel() const {
  return impl_->srv->InProcessChannel({});
}

kxerr::Error Server::Start() {
  Impl& m = *impl_;
  if (auto err = m.state.Start()) {
    m.logger.Error("failed to start GRPC server", kxlog::Err(err));
    return kxerr::Wrap(err, "GRPC server");
  }
  m.logger.Debug("starting GRPC server");
  auto l = m.listen();
  kxerr::Error err = l ? m.Serve(*l) : l.error();
  if (err) {
    if (l) (void)(*l)->Close();  // the probe may be closed already
    err = m.EndServing(err);
    m.state.Stopped(err);
    m.logger.Error("GRPC server failed to start", kxlog::Err(err));
    return err;
  }
  {
    std::lock_guard lk(m.mu);
    m.listener = *l;
  }
  auto addr = (*l)->Address();
  m.logger.Debug("GRPC server started", kxlog::String("listenMode", addr.net),
                 kxlog::String("listenAddr", addr.addr));
  return {};
}

void Server::Stop(kxerr::Error cause) {
  Impl& m = *impl_;
  kxlog::Logger log = cause ? m.logger.With(kxlog::NamedErr("cause", cause)) : m.logger;
  std::shared_ptr<kxnet::StreamListener> l;
  bool serving;
  {
    std::lock_guard lk(m.mu);
    m.stopping = true;
    l = m.listener;
    serving = m.listener != nullptr;
  }
  if (serving) {
    {
      std::lock_guard lk(m.mu);
      m.reserve.clear();
    }
    // In-process clients are refused from now on; TCP listeners are the
    // framework's and close with the shutdown.
    if (auto* ip = dynamic_cast<kxnet::InProcessListener*>(l.get())) (void)ip->Close();
    for (const auto& hook : m.registry.StopHooks()) hook();
    if (m.graceful_timeout.count() != 0) {
      log.Info("stopping GRPC server (graceful stop)");
      // New calls are refused while the running ones get the grace period;
      // the ones still running after it are cancelled by the shutdown.
      auto deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::max(m.graceful_timeout, std::chrono::nanoseconds(0)));
      bool drained = m.graceful_timeout.count() > 0 && m.pipeline->Drain(deadline);
      if (!drained) log.Error("forced GRPC server stop after grace timeout");
      m.srv->Shutdown(std::chrono::system_clock::now());
    } else {
      log.Info("stopping GRPC server (no grace period)");
      m.srv->Shutdown(std::chrono::system_clock::now());
    }
    m.ServingEnded();
    // Every call has ended or been cancelled: the completion queues drain.
    m.async->Stop();
    log.Info("GRPC server stopped");
  }
  m.state.Stop(cause);
}

kxerr::Error Server::Wait(const kxctx::Context& ctx) {
  Impl& m = *impl_;
  m.logger.Debug("waiting for GRPC server to finish");
  kxerr::Error err = m.state.Wait(ctx);
  if (err) m.logger.Error("GRPC server wait error", kxlog::Err(err));
  m.logger.Debug("GRPC server wait done");
  return err;
}

bool Server::WhenStopped(std::function<void(kxerr::Error)> done) {
  Impl& m = *impl_;
  m.logger.Debug("waiting for GRPC server to finish");
  return m.state.WhenStopped([logger = m.logger, done = std::move(done)](kxerr::Error err) {
    if (err) logger.Error("GRPC server wait error", kxlog::Err(err));
    logger.Debug("GRPC server wait done");
    done(std::move(err));
  });
}

std::shared_ptr<Server> NewRoutedServer(const kxlog::Logger& logger,
                                        std::shared_ptr<kxnet::Network> network, ProxyPtr router,
                                        std::vector<Options> options) {
  if (options.size() > 1) {
    kxerr::Raise(
        kxerr::New("kxgrpc.Server incorrect usage: at most one option is supported by constructor. "
                   "The '...' is used only to "
                   "allow 'optional' parameter to the caller."));
  }
  auto impl = std::make_unique<Server::Impl>();
  if (!router) router = NopProxy();
  impl->logger = logger.Named("GRPC").Named(network->Type());
  router->WithLogger(impl->logger.Named("router"));
  impl->router = router;
  impl->setup.builder = &impl->builder;
  impl->setup.registry = &impl->registry;
  router->ServiceHandler()(impl->setup);
  impl->builder.SetOption(std::make_unique<WithoutGlobalReflection>());
  if (!options.empty()) {
    for (const auto& opt : options[0].GRPC) opt(impl->setup);
    impl->graceful_timeout = options[0].StopTimeout;
  }
  impl->dialer = network->Dialer();
  impl->listen = [l = network->Listener()] { return l->Listen(); };
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

std::shared_ptr<Server> NewServer(const kxlog::Logger& logger,
                                  std::shared_ptr<kxnet::Network> network,
                                  std::vector<Options> options) {
  return NewRoutedServer(logger, std::move(network), NopProxy(), std::move(options));
}

}  // namespace orvane::kxgrpc
