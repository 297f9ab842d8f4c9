/*
 * Counts gRPC calls and messages and times the calls, for servers and clients, as Prometheus
 * series. Both sides feed a Collector, which keeps the series of each method and call type: the
 * server side looks them up in Begin and parks the pointer in the call, the client side looks them
 * up when the interceptor of a call is built. Later hooks then only touch counters, and the end of
 * a call adds the status code and the duration. The metric families are shared per side, so a
 * collector only borrows them and they must outlive it.
 */
#include "util/kxmonitoring/grpc_metrics.h"

#include <any>
#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <grpcpp/support/client_interceptor.h>

#include "util/kxgrpc/status.h"
#include "util/kxmonitoring/kxmonitoring.h"

namespace orvane::kxmonitoring {
namespace {

// Upper bounds in seconds, in ascending order as the histogram needs. A call of 0.3s is first
// counted under 0.5; one longer than 3s falls only in the implicit +Inf bucket.
const std::vector<double> kBuckets = {0.0005, 0.005, 0.05, 0.1, 0.25, 0.5, 1, 2, 3};

// The families of one side ("server" or "client") in one registry. Every
// server (client) shares them, told apart by the name label, so that each
// family is exposed once.
struct Families {
  // Registers the five families and keeps plain pointers to them. The registry owns the families,
  // so it must live as long as this object. The side goes into the names: "server" gives
  // "grpc_server_started_total".
  Families(prometheus::Registry& r, const std::string& side) {
    auto counter = [&](const std::string& name, const std::string& help) -> prometheus::Family<prometheus::Counter>& {
      return prometheus::BuildCounter().Name("grpc_" + side + "_" + name).Help(help).Register(r);
    };
    bool server = side == "server";
    started = &counter("started_total", server ? "Total number of RPCs started on the server."
                                               : "Total number of RPCs started on the client.");
    handled = &counter("handled_total", server ? "Total number of RPCs completed on the server, regardless of success or failure."
                                               : "Total number of RPCs completed by the client, regardless of success or failure.");
    received = &counter("msg_received_total", server ? "Total number of RPC stream messages received on the server."
                                                     : "Total number of RPC stream messages received by the client.");
    sent = &counter("msg_sent_total", server ? "Total number of gRPC stream messages sent by the server."
                                             : "Total number of gRPC stream messages sent by the client.");
    handling = &prometheus::BuildHistogram()
                    .Name("grpc_" + side + "_handling_seconds")
                    .Help(server ? "Histogram of response latency (seconds) of gRPC that had been application-level "
                                   "handled by the server."
                                 : "Histogram of response latency (seconds) of the gRPC until it is finished by the "
                                   "application.")
                    .Register(r);
  }
  prometheus::Family<prometheus::Counter>*started, *handled, *received, *sent;
  prometheus::Family<prometheus::Histogram>* handling;
};

// Builds the families of a side on first use. Entries are never removed, so the returned reference
// stays valid after the lock is released.
Families& SharedFamilies(const std::string& side) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<Families>> all;  // guarded by mu
  std::lock_guard lk(mu);
  auto& f = all[side];
  if (!f) f = std::make_unique<Families>(*DefaultRegistry(), side);
  return *f;
}

std::string TypeName(bool client_stream, bool server_stream) {
  // The case of both flags has to come first, or a bidirectional call would be taken for a client
  // stream.
  if (client_stream && server_stream) return "bidi_stream";
  if (client_stream) return "client_stream";
  if (server_stream) return "server_stream";
  return "unary";
}

}  // namespace

// The metrics of one server or client, with the series of each method made
// once and kept, so that a call costs a few atomic increments.
class Collector {
 public:
  Collector(Families& f, std::string name_label, std::string name)
      : f_(f), name_label_(std::move(name_label)), name_(std::move(name)) {}

  struct Method {
    prometheus::Counter *started, *received, *sent;
    prometheus::Histogram* handling;
    prometheus::Labels labels;
    // The handled counter of each status code, made on first use.
    std::array<std::atomic<prometheus::Counter*>, 17> handled{};
  };

  // Returns the series of a method, building them on the first call. Known methods need only the
  // shared lock. The second look-up under the exclusive lock is needed because another thread may
  // have added the entry between the two locks. The reference may be kept without the lock, since
  // rehashing does not move the elements and none is erased.
  Method& ForMethod(const std::string& type, const std::string& full_method) {
    std::string key = type + " " + full_method;
    {
      std::shared_lock lk(mu_);
      if (auto it = methods_.find(key); it != methods_.end()) return it->second;
    }
    std::unique_lock lk(mu_);
    if (auto it = methods_.find(key); it != methods_.end()) return it->second;
    prometheus::Labels l{{"grpc_type", type},
                         {"grpc_service", kxgrpc::FullServiceName(full_method)},
                         {"grpc_method", kxgrpc::MethodName(full_method)},
                         {name_label_, name_}};
    // Built in place from the key alone: the atomics in Method make it neither copyable nor
    // movable.
    auto [it, added] = methods_.try_emplace(key);
    Method& m = it->second;
    m.started = &f_.started->Add(l);
    m.received = &f_.received->Add(l);
    m.sent = &f_.sent->Add(l);
    m.handling = &f_.handling->Add(l, prometheus::Histogram::BucketBoundaries(kBuckets));
    // Moved last, because the Add calls above still read l. Handled reads these labels without a
    // lock, which works because they do not change after this.
    m.labels = std::move(l);
    return m;
  }

  // Counts a finished call under its code and records its duration. Two threads may both find the
  // slot empty; they then get the same counter and store the same pointer. The release store pairs
  // with the acquire load, so a thread that sees the pointer also sees the finished counter. A
  // code outside the array, such as a negative one that the cast turns into a huge index, is
  // looked up in the family every time.
  void Handled(Method& m, grpc::StatusCode code, std::chrono::steady_clock::duration took) {
    auto n = static_cast<size_t>(code);
    prometheus::Counter* c = n < m.handled.size() ? m.handled[n].load(std::memory_order_acquire) : nullptr;
    if (!c) {
      prometheus::Labels l = m.labels;
      l["grpc_code"] = kxgrpc::CodeName(code);
      c = &f_.handled->Add(l);  // the family returns the same counter for the same labels
      if (n < m.handled.size()) m.handled[n].store(c, std::memory_order_release);
    }
    c->Increment();
    // Converted to seconds as a floating-point number, the unit of the buckets: 250ms is observed
    // as 0.25.
    m.handling->Observe(std::chrono::duration<double>(took).count());
  }

 private:
  Families& f_;
  const std::string name_label_, name_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, Method> methods_;  // guarded by mu_; elements never move
};

class ServerCollector : public kxgrpc::CallInterceptor, public std::enable_shared_from_this<ServerCollector> {
 public:
  ServerCollector(Families& f, std::string name) : c_(f, "server_name", std::move(name)) {}

  grpc::Status Begin(kxgrpc::ServerCall& call) override {
    auto& m = c_.ForMethod(TypeName(call.is_client_stream, call.is_server_stream), call.full_method);
    m.started->Increment();
    // Keyed by this collector's address, so several collectors can each keep their own entry in
    // one call.
    call.slots[this] = &m;
    return grpc::Status::OK;
  }
  void Received(kxgrpc::ServerCall& call) override { Of(call)->received->Increment(); }
  void Sent(kxgrpc::ServerCall& call) override { Of(call)->sent->Increment(); }
  void End(kxgrpc::ServerCall& call, const grpc::Status& st) override {
    c_.Handled(*Of(call), st.error_code(), std::chrono::steady_clock::now() - call.start);
  }

  kxgrpc::ServerOption Option() { return kxgrpc::WithInterceptor(shared_from_this()); }

 private:
  // REQUIRES: Begin has run for this call; any_cast throws when the slot does not hold the
  // pointer.
  Collector::Method* Of(kxgrpc::ServerCall& call) { return std::any_cast<Collector::Method*>(call.slots[this]); }
  Collector c_;
};

namespace {

class ClientInterceptor : public grpc::experimental::Interceptor {
 public:
  ClientInterceptor(Collector& c, grpc::experimental::ClientRpcInfo* info) : c_(c) {
    // A bidirectional call sets both flags, which is how TypeName recognises it.
    bool cs = info->type() == grpc::experimental::ClientRpcInfo::Type::CLIENT_STREAMING ||
              info->type() == grpc::experimental::ClientRpcInfo::Type::BIDI_STREAMING;
    bool ss = info->type() == grpc::experimental::ClientRpcInfo::Type::SERVER_STREAMING ||
              info->type() == grpc::experimental::ClientRpcInfo::Type::BIDI_STREAMING;
    m_ = &c_.ForMethod(TypeName(cs, ss), info->method());
  }

  // One batch can pass several hook points at once, so each is tested on its own rather than as
  // alternatives. The start time is set before the status can arrive, and Handled measures from
  // it. Proceed must be reached on every path, or the call would stall.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using H = grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(H::PRE_SEND_INITIAL_METADATA)) {
      start_ = std::chrono::steady_clock::now();
      m_->started->Increment();
    }
    if (methods->QueryInterceptionHookPoint(H::PRE_SEND_MESSAGE)) m_->sent->Increment();
    if (methods->QueryInterceptionHookPoint(H::POST_RECV_MESSAGE)) m_->received->Increment();
    if (methods->QueryInterceptionHookPoint(H::POST_RECV_STATUS)) {
      c_.Handled(*m_, methods->GetRecvStatus()->error_code(), std::chrono::steady_clock::now() - start_);
    }
    methods->Proceed();
  }

 private:
  Collector& c_;
  Collector::Method* m_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

class ClientCollector : public std::enable_shared_from_this<ClientCollector> {
 public:
  ClientCollector(Families& f, std::string name) : c_(f, "client_name", std::move(name)) {}

  class Factory : public grpc::experimental::ClientInterceptorFactoryInterface {
   public:
    explicit Factory(std::shared_ptr<ClientCollector> c) : c_(std::move(c)) {}
    grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
      // gRPC takes ownership of the interceptor, which only borrows the collector; the factory's
      // shared pointer keeps that alive.
      return new ClientInterceptor(c_->c_, info);
    }

   private:
    std::shared_ptr<ClientCollector> c_;
  };

  // Installs the interceptor at most once per settings object. The unary and stream options of a
  // client both come from here, so applying both would otherwise count every call twice.
  kxgrpc::DialOption Option() {
    return [self = shared_from_this()](kxgrpc::DialSettings& s) {
      if (std::find(s.interceptor_owners.begin(), s.interceptor_owners.end(), self.get()) != s.interceptor_owners.end()) {
        return;
      }
      s.interceptor_owners.push_back(self.get());
      // A function and not a finished factory, so that each use gets a factory of its own to hand
      // over.
      s.interceptors.push_back([self] { return std::make_unique<Factory>(self); });
    };
  }

 private:
  Collector c_;
};

kxgrpc::ServerOption GRPCServerMetrics::WithUnaryInterceptor() const { return ServerMetrics->Option(); }
kxgrpc::ServerOption GRPCServerMetrics::WithStreamInterceptor() const { return ServerMetrics->Option(); }
kxgrpc::DialOption GRPCClientMetrics::WithUnaryInterceptor() const { return ClientMetrics->Option(); }
kxgrpc::DialOption GRPCClientMetrics::WithStreamInterceptor() const { return ClientMetrics->Option(); }

GRPCServerMetrics NewGRPCServerMetrics(std::string_view serverName) {
  std::string name = appropriateName(serverName);
  // The prefix keeps server and client names apart, so one of each may share a name.
  if (!detail::Claim("grpc_server/" + name)) {
    kxerr::Raise(kxerr::New("duplicate metrics collector registration attempted"));
  }
  return {std::make_shared<ServerCollector>(SharedFamilies("server"), name)};
}

// Unlike the server variant, a name already taken is logged and not raised, and the caller still
// gets a usable option.
GRPCClientMetrics NewGRPCClientMetrics(const kxlog::Logger& logger, std::string_view clientName) {
  std::string name = appropriateName(clientName);
  if (!detail::Claim("grpc_client/" + name)) {
    auto err = kxerr::New("duplicate metrics collector registration attempted");
    logger.Error("metrics are already registered", kxlog::Err(err), kxlog::String("clientName", std::string(clientName)));
    // Its own registry, never exposed: the client works, its calls go uncounted.
    static auto unexposed = std::make_shared<prometheus::Registry>();
    // Static like its registry, because the collectors made here refer to it for as long as they
    // live.
    static Families families(*unexposed, "client");
    return {std::make_shared<ClientCollector>(families, name)};
  }
  return {std::make_shared<ClientCollector>(SharedFamilies("client"), name)};
}

}  // namespace orvane::kxmonitoring
