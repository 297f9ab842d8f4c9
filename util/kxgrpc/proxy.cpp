/*
 * Routes calls by service name and a route ID taken from the request metadata, and forwards them
 * to a backend over pooled connections. ServiceHandler installs a fallback that makes a Forwarder
 * for a call; its OnStart asks Direct for a channel and starts a Backend on it. Client messages
 * then flow from Forwarder to Backend, and answers flow back through a Link, whose mutex decides
 * whether the server stream may still be touched. The Register and Deregister methods change the
 * route table that Direct reads under the same lock.
 */
#include "util/kxgrpc/proxy.h"

#include <mutex>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/client_interceptor.h>

#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/callback_queue.h"
#include "util/kxgrpc/status.h"
#include "util/kxgrpc/write_queue.h"

namespace orvane::kxgrpc {

DialOption Insecure() {
  return [](DialSettings& s) { s.credentials = grpc::InsecureChannelCredentials(); };
}

DialOption WithDialer(std::shared_ptr<kxnet::Dialer> dialer) {
  return [dialer = std::move(dialer)](DialSettings& s) { s.dialer = dialer; };
}

// Options run in order, so a later one overwrites what an earlier one set. With a dialer set,
// target is not used. The framework connects a channel lazily, so a channel made from target says
// nothing yet about whether the backend can be reached.
kx::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& target,
                                                const std::vector<DialOption>& opts) {
  DialSettings s;
  for (const auto& o : opts) o(s);
  if (!s.credentials) s.credentials = grpc::InsecureChannelCredentials();
  kxnet::InterceptorCreators creators;
  // The creators are made anew for each dial, because the channel takes ownership of them.
  for (const auto& make : s.interceptors) creators.push_back(make());
  if (s.dialer) return s.dialer->Channel(s.credentials, s.args, &creators);
  if (!creators.empty()) {
    return grpc::experimental::CreateCustomChannelWithInterceptors(target, s.credentials, s.args,
                                                                   std::move(creators));
  }
  return grpc::CreateCustomChannel(target, s.credentials, s.args);
}

Endpoint DialerEndpoint(const std::shared_ptr<kxnet::Dialer>& dialer,
                        std::vector<DialOption> opts) {
  auto addr = dialer->Addr();
  kxerr::Assert(addr.has_value(), "DialerEndpoint: the dialer has no address");
  // Added last, so it wins over a dialer already named in opts.
  opts.push_back(WithDialer(dialer));
  return Endpoint{addr->addr, std::move(opts)};
}

// Gives the form "/name/", in which a service name is a prefix of its full method names.
// "pkg.Echo" becomes "/pkg.Echo/", which matches "/pkg.Echo/Unary" but, thanks to the closing
// slash, not "/pkg.EchoTwo/Unary". An empty name becomes "/".
std::string CanonicalServiceName(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  if (out.back() != '/') out.push_back('/');
  return out;
}

namespace {

// An empty name would be a prefix of every method: such names route nothing.
bool ValidServiceName(std::string_view name) { return CanonicalServiceName(name).size() > 2; }

// Keys the framework sets itself on every call; a forwarder cannot copy them.
bool Reserved(const std::string& key) {
  return key.empty() || key[0] == ':' || key.rfind("grpc-", 0) == 0 || key == "user-agent" ||
         key == "content-type" || key == "te";
}

// The cast to unsigned char is needed: tolower is undefined for the negative values a plain char
// can hold.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The server stream of a forwarded call as seen from its backend call: gone
// once the server side is done.
struct Link {
  // Held for the whole of each use of stream, so that the Forwarder's destructor, which clears the
  // pointer under it, waits for a write or finish in progress.
  std::mutex mu;
  ServerStream* stream = nullptr;  // guarded by mu
};

// The backend call of one forwarded call: copies the server stream's
// messages to the backend and the backend's answers back. It keeps itself
// alive until the framework is done with it.
class Backend final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  static std::shared_ptr<Backend> Start(std::shared_ptr<Link> link, const ServerCall& call,
                                        const std::shared_ptr<grpc::Channel>& channel) {
    // The forwarded call is a callback-API client: the shared queue of
    // those stays for the process (callback_queue.h).
    KeepCallbackQueue();
    auto b = std::shared_ptr<Backend>(new Backend(std::move(link), channel));
    // Set before StartCall, since the reactor must outlive the call even if the Forwarder drops
    // its reference. OnDone breaks the cycle.
    b->self_ = b;
    if (const Metadata* md = IncomingMetadata(call.ctx)) {
      for (const auto& [key, values] : *md) {
        if (Reserved(key)) continue;
        for (const auto& v : values) b->cctx_.AddMetadata(key, v);
      }
    }
    // The backend call ends no later than the client is willing to wait.
    if (call.server_context) b->cctx_.set_deadline(call.server_context->deadline());
    b->stub_.PrepareBidiStreamingCall(&b->cctx_, call.full_method, grpc::StubOptions(), b.get());
    // The hold keeps the call open while the client may still send.
    b->AddHold();
    // The framework keeps an operation started before StartCall and issues it with the call.
    b->StartRead(&b->in_);
    b->StartCall();
    return b;
  }

  void Send(grpc::ByteBuffer msg) {
    {
      std::lock_guard lk(mu_);
      // Push reports whether the caller has to start the write. If one is in flight the message
      // waits, and OnWriteDone sends it, as the framework allows one write at a time.
      if (released_ || !writes_.Push(std::move(msg))) return;
    }
    StartWrite(writes_.Current());
  }

  void CloseSend() {
    {
      std::lock_guard lk(mu_);
      if (released_) return;
      if (writes_.Writing()) {
        // The half-close must follow the queued messages, so OnWriteDone makes it once the queue
        // has nothing more to send.
        close_pending_ = true;
        return;
      }
      // Whoever sets released_ under mu_ removes the hold, which must happen exactly once for the
      // one AddHold in Start.
      released_ = true;
    }
    StartWritesDone();
    RemoveHold();
  }

  // Cancelling alone does not end the call: the framework holds OnDone back until the hold is
  // removed too.
  void Cancel() {
    cctx_.TryCancel();
    Release();
  }

  void OnWriteDone(bool ok) override {
    bool next = false, close = false;
    {
      std::lock_guard lk(mu_);
      next = writes_.Next(ok && !released_);
      // Also reached when the write failed with a close pending, so the hold does not stay behind.
      // Without a pending close, a failed write leaves the release to OnReadDone or Cancel.
      if (!next && close_pending_ && !released_) close = released_ = true;
    }
    if (next) {
      StartWrite(writes_.Current());
    } else if (close) {
      StartWritesDone();
      RemoveHold();
    }
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The backend has answered: nothing more goes to it.
      Release();
      return;
    }
    grpc::ByteBuffer msg;
    // Takes the message out and leaves in_ empty for the next read.
    msg.Swap(&in_);
    {
      std::lock_guard lk(link_->mu);
      // Without a stream the message is dropped, but reading goes on until the backend call ends.
      if (link_->stream) link_->stream->Write(std::move(msg));
    }
    StartRead(&in_);
  }

  void OnDone(const grpc::Status& st) override {
    {
      std::lock_guard lk(link_->mu);
      if (ServerStream* s = link_->stream) {
        if (auto* sctx = s->Call().server_context) {
          // Trailing metadata goes out with the status, so it has to be added before Finish.
          // Reserved keys are left out because the framework writes its own.
          for (const auto& [k, v] : cctx_.GetServerTrailingMetadata()) {
            std::string key(k.data(), k.size());
            if (!Reserved(key)) sctx->AddTrailingMetadata(key, std::string(v.data(), v.size()));
          }
        }
        s->Finish(st);
      }
    }
    // The local reference keeps the object alive to the end of this method, even when the
    // Forwarder has already let go of it.
    auto self = std::move(self_);  // may delete this on return
  }

 private:
  Backend(std::shared_ptr<Link> link, const std::shared_ptr<grpc::Channel>& channel)
      : link_(std::move(link)), stub_(channel) {}

  // Gives up sending without a half-close. Later calls find released_ set and do nothing, so
  // several endings of one call may meet here.
  void Release() {
    {
      std::lock_guard lk(mu_);
      if (released_) return;
      released_ = true;
    }
    RemoveHold();
  }

  std::shared_ptr<Link> link_;
  grpc::ClientContext cctx_;
  grpc::GenericStub stub_;
  grpc::ByteBuffer in_;
  // A deliberate cycle, from Start until OnDone.
  std::shared_ptr<Backend> self_;

  std::mutex mu_;
  detail::WriteQueue writes_;   // guarded by mu_
  bool close_pending_ = false;  // guarded by mu_
  bool released_ = false;       // guarded by mu_: the hold is removed
};

// The server side of a forwarded call. Its reactions only start the
// backend's operations, which never wait (a write queues behind the one in
// flight), so they run on the queue's thread that heard of the message: a
// hand-off to the pool and back cost two wake-ups for each message the
// client sent. Only the start, which may dial the backend, runs on the pool.
class Forwarder final : public StreamHandler {
 public:
  explicit Forwarder(ProxyPtr proxy) : proxy_(std::move(proxy)), link_(std::make_shared<Link>()) {}
  ~Forwarder() override {
    {
      std::lock_guard lk(link_->mu);
      // Cleared before the cancel below, so that the OnDone it leads to finds no stream to finish.
      link_->stream = nullptr;
    }
    if (backend_) backend_->Cancel();
  }

  void OnStart(ServerStream& stream) override {
    auto route = proxy_->Direct(stream.Call().ctx, stream.Call().full_method);
    if (!route) {
      // backend_ stays null on this path, which is why the other reactions test it.
      stream.Finish(ToStatus(route.error()));
      return;
    }
    {
      std::lock_guard lk(link_->mu);
      // Set before the backend starts, since its first answer may come before Start returns.
      link_->stream = &stream;
    }
    backend_ = Backend::Start(link_, stream.Call(), route->channel);
  }
  void OnMessage(ServerStream&, grpc::ByteBuffer msg) override {
    if (backend_) backend_->Send(std::move(msg));
  }
  void OnReadsDone(ServerStream&) override {
    if (backend_) backend_->CloseSend();
  }
  void OnCancel() override {
    if (backend_) backend_->Cancel();
  }
  bool ReactsInline() const override { return true; }

 private:
  ProxyPtr proxy_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<Backend> backend_;
};

}  // namespace

ProxyPtr NewProxy(std::string routeKey) { return ProxyPtr(new Proxy(std::move(routeKey), false)); }

// One instance shared by the whole process. Its table stays empty and its ServiceHandler installs
// no fallback.
ProxyPtr NopProxy() {
  static const ProxyPtr kNop(new Proxy("", true));
  return kNop;
}

// Changes this proxy in place and returns it, not a copy. It takes mu_, so it must not be called
// between Lock and Unlock.
ProxyPtr Proxy::WithLogger(const kxlog::Logger& logger) {
  if (nop_) return shared_from_this();
  std::unique_lock lk(mu_);
  logger_ = logger.With(kxlog::String("routeKey", route_key_));
  return shared_from_this();
}

// Lets a caller make several Unsafe changes as one step, which Direct sees whole or not at all.
// Register, Deregister and Get take mu_ themselves and would block inside.
void Proxy::Lock() {
  if (!nop_) mu_.lock();
}
void Proxy::Unlock() {
  if (!nop_) mu_.unlock();
}

void Proxy::Register(std::string_view serviceName, const std::string& routeID, Endpoint endpoint) {
  if (nop_) return;
  std::unique_lock lk(mu_);
  UnsafeRegister(serviceName, routeID, std::move(endpoint));
}

// REQUIRES: mu_ held, through Lock or Register. Registering the same service and route ID again
// replaces the endpoint. A name that routes nothing is logged and then ignored.
void Proxy::UnsafeRegister(std::string_view serviceName, const std::string& routeID,
                           Endpoint endpoint) {
  if (nop_) return;
  logger_.Info("new endpoint", kxlog::String("service", std::string(serviceName)),
               kxlog::String("routeID", routeID), kxlog::String("endpoint", endpoint.Addr));
  if (!ValidServiceName(serviceName)) return;
  services_[CanonicalServiceName(serviceName)][routeID] = std::move(endpoint);
}

kxerr::Error Proxy::Deregister(std::string_view serviceName, const std::string& routeID) {
  if (nop_) return {};
  std::unique_lock lk(mu_);
  return UnsafeDeregister(serviceName, routeID);
}

// REQUIRES: mu_ held. An unknown service or route is not an error. When the pool fails to delete
// the address, that error is returned but the route is already gone.
kxerr::Error Proxy::UnsafeDeregister(std::string_view serviceName, const std::string& routeID) {
  if (nop_ || !ValidServiceName(serviceName)) return {};
  std::string name = CanonicalServiceName(serviceName);
  auto svc = services_.find(name);
  if (svc == services_.end()) return {};
  auto route = svc->second.find(routeID);
  if (route == svc->second.end()) return {};
  // Copied, because the erase destroys the endpoint and the log and the pool still need its
  // address.
  std::string addr = route->second.Addr;
  svc->second.erase(route);
  if (svc->second.empty()) services_.erase(svc);
  logger_.Info("endpoint delete", kxlog::String("service", name), kxlog::String("routeID", routeID),
               kxlog::String("endpoint", addr));
  if (auto err = pool_.Del(addr)) {
    logger_.Error("failed to delete endpoint from connection pool", kxlog::Err(err));
    return err;
  }
  return {};
}

// Looks for exactly this route ID, without the fall back to the "" route that Direct makes.
std::optional<Endpoint> Proxy::Get(std::string_view serviceName, const std::string& routeID) {
  if (nop_ || !ValidServiceName(serviceName)) return std::nullopt;
  std::unique_lock lk(mu_);
  auto svc = services_.find(CanonicalServiceName(serviceName));
  if (svc == services_.end()) return std::nullopt;
  auto route = svc->second.find(routeID);
  if (route == svc->second.end()) return std::nullopt;
  return route->second;
}

ServerOption Proxy::ServiceHandler() {
  if (nop_) return [](ServerSetup&) {};
  // Weak, so that a server's setup does not keep the proxy alive. A Forwarder holds it strongly
  // for as long as its call lasts.
  std::weak_ptr<Proxy> weak = shared_from_this();
  return [weak](ServerSetup& s) {
    s.fallback = [weak](ServerCall&) -> std::unique_ptr<StreamHandler> {
      auto p = weak.lock();
      if (!p) return nullptr;
      return std::make_unique<Forwarder>(std::move(p));
    };
  };
}

// Closes the connection pool only; the registered routes stay in the table.
kxerr::Error Proxy::Close() {
  if (nop_) return {};
  return pool_.Close();
}

// For "/pkg.Echo/Unary" with route ID "n7" it finds the service "/pkg.Echo/", then its route "n7",
// then its route "" as the default. A call without the route key has the ID "" and goes straight
// to the default.
kx::Result<Proxy::Route> Proxy::Direct(const kxctx::Context& ctx, const std::string& fullMethod) {
  kxlog::Logger log;
  {
    std::shared_lock lk(mu_);
    log = logger_.With(kxlog::String("method", fullMethod));
  }
  const Metadata* md = IncomingMetadata(ctx);
  if (!md) {
    log.Error("routing failed: broken request metadata");
    return kx::Err(Status(grpc::StatusCode::INTERNAL, "gRPC routing: broken request metadata"));
  }
  std::string route_id;
  // Metadata keys arrive in lower case, so the configured key is lowered to match. Of several
  // values the first counts.
  if (auto it = md->find(Lower(route_key_)); it != md->end() && !it->second.empty())
    route_id = it->second.front();
  log = log.With(kxlog::String("routeID", route_id));
  auto fail = [&](grpc::StatusCode code, std::string_view reason) {
    return Statusf(code, "gRPC routing: {}={}, method {}: {}", route_key_, kxfmt::Quote(route_id),
                   kxfmt::Quote(fullMethod), reason);
  };

  // Held to the end, dialing included, because endpoint points into services_. A registration
  // waits meanwhile.
  std::shared_lock lk(mu_);
  const Endpoint* endpoint = nullptr;
  for (const auto& [name, routes] : services_) {
    if (fullMethod.rfind(name, 0) != 0) continue;
    auto it = routes.find(route_id);
    if (it == routes.end()) it = routes.find("");
    if (it != routes.end()) endpoint = &it->second;
    break;
  }
  if (!endpoint) {
    log.Error("routing failed: no route found");
    return kx::Err(fail(grpc::StatusCode::UNIMPLEMENTED, "no route found"));
  }
  log = log.With(kxlog::String("endpoint", endpoint->Addr));
  auto channel =
      pool_.Get(endpoint->Addr, [&](Channel* c, std::function<kxerr::Error()>* disconnect) {
        auto ch = Dial(endpoint->Addr, endpoint->Opts);
        if (!ch) return ch.error();
        *c = *ch;
        // Dropping the pool's reference closes the connection once the calls
        // still running on it are done.
        *disconnect = [] { return kxerr::Error(); };
        return kxerr::Error();
      });
  if (!channel) {
    log.Error("routing failed: connection error", kxlog::Err(channel.error()));
    return kx::Err(fail(grpc::StatusCode::INTERNAL, channel.error().Text()));
  }
  log.Debug("new request was routed");
  // Copies the endpoint, as the pointer is good only under the lock.
  return Route{*endpoint, *channel};
}

}  // namespace orvane::kxgrpc
