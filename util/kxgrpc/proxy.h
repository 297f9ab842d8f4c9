// The routing proxy: lets one gRPC server answer calls of services it does
// not implement by forwarding them, frame for frame, to another server chosen
// per call by the first value of a request metadata key (the route key),
// with the service's default route (empty route ID) as fallback. Connections
// to the endpoints live in a ClientPool keyed by the endpoint's address.
//
// Thread safety: all operations may be called from any thread. The routing
// table is read by every forwarded call under the proxy's read lock and
// changed under its write lock; Register and Deregister must not be called by
// a holder of Lock (the lock is not reentrant). The pool has its own lock,
// taken only inside the proxy's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <grpcpp/support/channel_arguments.h>

#include "util/kxgrpc/server.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace orvane::kxgrpc {

// How a client connection is made.
struct DialSettings {
  std::shared_ptr<grpc::ChannelCredentials> credentials;  // insecure when unset
  grpc::ChannelArguments args;
  std::shared_ptr<kxnet::Dialer> dialer;  // when set, the target address is ignored
  // Client interceptors, each made anew for every connection.
  std::vector<std::function<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>()>> interceptors;
  // Who added interceptors, so that an owner adds its own once.
  std::vector<const void*> interceptor_owners;
};
using DialOption = std::function<void(DialSettings&)>;

// Connections without transport security.
DialOption Insecure();
// Connections through the given dialer.
DialOption WithDialer(std::shared_ptr<kxnet::Dialer> dialer);
// A client connection to target with opts; it connects in the background.
kx::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& target, const std::vector<DialOption>& opts);

struct Endpoint {
  std::string Addr;  // also the key of the connection in the pool
  std::vector<DialOption> Opts;
};

// An endpoint reached through dialer. REQUIRES: the dialer has an address.
Endpoint DialerEndpoint(const std::shared_ptr<kxnet::Dialer>& dialer, std::vector<DialOption> opts = {});

// Pooled clients, at most one per key.
template <class K, class C>
class ClientPool {
 public:
  using Disconnect = std::function<kxerr::Error()>;
  using Connect = std::function<kxerr::Error(C* client, Disconnect* disconnect)>;

  // The pooled client of key, else the one connect makes (under the write
  // lock, so at most one per key); a failure stores nothing.
  kx::Result<C> Get(const K& key, const Connect& connect) {
    {
      std::shared_lock lk(mu_);
      if (auto it = pool_.find(key); it != pool_.end()) return it->second.client;
    }
    std::unique_lock lk(mu_);
    if (auto it = pool_.find(key); it != pool_.end()) return it->second.client;
    Record r;
    if (auto err = connect(&r.client, &r.disconnect)) return kx::Err(err);
    C c = r.client;
    pool_.emplace(key, std::move(r));
    return c;
  }

  // Removes key and disconnects it; a key that is not pooled is success.
  kxerr::Error Del(const K& key) {
    std::unique_lock lk(mu_);
    auto it = pool_.find(key);
    if (it == pool_.end()) return {};
    Disconnect d = std::move(it->second.disconnect);
    pool_.erase(it);
    return d ? d() : kxerr::Error();
  }

  // Removes every record and disconnects each; the failures joined, one per
  // line. The pool stays usable.
  kxerr::Error Close() {
    std::unique_lock lk(mu_);
    std::vector<kxerr::Error> errs;
    for (auto& [k, r] : pool_) {
      if (r.disconnect) errs.push_back(r.disconnect());
    }
    pool_.clear();
    return kxerr::JoinList(errs);
  }

 private:
  struct Record {
    C client;
    Disconnect disconnect;
  };
  std::shared_mutex mu_;
  std::unordered_map<K, Record> pool_;  // guarded by mu_
};

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  using Channel = std::shared_ptr<grpc::Channel>;

  // Sets the logger (with the field "routeKey"); returns this proxy.
  ProxyPtr WithLogger(const kxlog::Logger& logger);
  void Lock();
  void Unlock();
  // Stores endpoint under routeID, replacing an earlier one; a connection
  // pooled for the same address keeps being used.
  void Register(std::string_view serviceName, const std::string& routeID, Endpoint endpoint);
  void UnsafeRegister(std::string_view serviceName, const std::string& routeID, Endpoint endpoint);
  // Removes the route (the service with its last route) and closes the
  // pooled connection of its address, also when other routes share it.
  kxerr::Error Deregister(std::string_view serviceName, const std::string& routeID);
  kxerr::Error UnsafeDeregister(std::string_view serviceName, const std::string& routeID);
  // The exact route: no fallback to the default route.
  std::optional<Endpoint> Get(std::string_view serviceName, const std::string& routeID);
  // Makes the forwarding handler the server's handler of methods it does not
  // serve itself.
  ServerOption ServiceHandler();
  kxerr::Error Close();

  struct Route {
    Endpoint endpoint;
    Channel channel;
  };
  // Picks the backend of a forwarded call: its connection and the metadata
  // to send. Failures are status errors.
  kx::Result<Route> Direct(const kxctx::Context& ctx, const std::string& fullMethod);

  const std::string& RouteKey() const { return route_key_; }

 private:
  friend ProxyPtr NewProxy(std::string routeKey);
  friend ProxyPtr NopProxy();
  Proxy(std::string routeKey, bool nop) : route_key_(std::move(routeKey)), nop_(nop) {}

  const std::string route_key_;
  const bool nop_;
  std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, Endpoint>> services_;  // guarded by mu_
  kxlog::Logger logger_ = kxlog::Nop();                               // guarded by mu_
  ClientPool<std::string, Channel> pool_;
};

// A proxy with no routes, a logger that drops everything and an empty pool.
ProxyPtr NewProxy(std::string routeKey);
// The absent proxy: every operation does nothing (Get finds nothing, the
// handler option has no effect).
ProxyPtr NopProxy();

// The canonical service name: enclosed in slashes.
std::string CanonicalServiceName(std::string_view name);

}  // namespace orvane::kxgrpc
