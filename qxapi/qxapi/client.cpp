/*
 * Dials the platform service, opens transaction streams and makes unary calls over one gRPC
 * channel. The handle shares a detail::Conn with its transactions, and that object's mutex guards
 * the closed flag, the set of live call contexts and the transaction counter. Unary methods fill a
 * request, hand a stub method to detail::unary and, in some cases, wrap the error with their own
 * text. Closing sets the flag and cancels the registered contexts, after which new registrations
 * are refused. The connecting functions build on each other: dialer, then tracer check and dial,
 * then handle.
 */
#include "qxapi/qxapi/client.h"

#include <grpc/grpc.h>
#include <google/protobuf/duration.pb.h>

#include <mutex>

#include "qxapi/qxapi/conn.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/status.h"
#include "util/kxlog/core.h"
#include "util/kxmonitoring/grpc_metrics.h"

namespace orvane::qxapi {

namespace api = qxapiproto::api;

namespace detail {

// The closed check and the insert share one lock, so a call is either in the set before Close
// walks it or is refused. The set keeps raw pointers: a registered context must be untracked
// before it is destroyed.
bool Conn::track(grpc::ClientContext* cc) {
  std::lock_guard lk(mu);
  if (closed) return false;
  live.insert(cc);
  return true;
}

// Waits while Close is cancelling, because Close holds the same lock throughout its loop. Erasing
// a context that was refused by track does nothing.
void Conn::untrack(grpc::ClientContext* cc) {
  std::lock_guard lk(mu);
  live.erase(cc);
}

kxerr::Error unaryErr(const grpc::Status& st, Resend resend) {
  // ABORTED is the server's answer to a conflict it could not resolve
  // itself: trying again can succeed.
  StatusMixins retryable{{grpc::StatusCode::ABORTED, ErrRetryable}};
  // UNAVAILABLE leaves open whether the server ran the request. A Ping that ends so matches
  // ErrRetryable, while a LeaseResource with the same status does not.
  if (resend == Resend::IfUnavailable) {
    retryable.emplace(grpc::StatusCode::UNAVAILABLE, ErrRetryable);
  }
  return statusErr(kxgrpc::FromStatus(st), retryable);
}

// gRPC requires a completion queue to be shut down and drained before it is destroyed. Next
// returns false only when the queue is shut down and empty, which ends the loop.
UnpolledQueue::~UnpolledQueue() {
  Shutdown();
  void* tag;
  bool ok;
  while (Next(&tag, &ok)) {
  }
}

// Takes at most one event off the queue and drops its tag and ok flag, so the outcome must be read
// from the call itself.
void UnpolledQueue::Await() {
  void* tag;
  bool ok;
  // Only the wake-up: a shut-down queue and a delivered event both end the wait.
  (void)Next(&tag, &ok);
}

// Concurrent callers get distinct numbers. A number is used up even if its transaction then fails
// to start, so gaps are normal.
uint64_t Conn::newTxNumber() {
  std::lock_guard lk(mu);
  return ++current_local_tx;
}

// Uses the same code that NewTx gives for a cancelled context.
kxerr::Error errConnClosing() {
  return kxgrpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
}

CallScope::CallScope(const kxctx::Context& ctx) {
  const bool hasDeadline = ctx.Deadline().has_value();
  // The context's deadline is on its own clock, so the time left is added to the system clock:
  // with 5 s left the call gets now + 5 s. A deadline already passed gives a time in the past.
  if (hasDeadline) cc_.set_deadline(std::chrono::system_clock::now() + (*ctx.Deadline() - kxctx::Clock::now()));
  // A deadline is left to the call itself, so that it ends DEADLINE_EXCEEDED
  // as callers classify it; only a cancellation is carried over.
  reg_ = ctx.OnDone([this, hasDeadline, ctx] {
    // A call without its own deadline must be cancelled whatever ended the context, or nothing
    // would stop it.
    if (!hasDeadline || !kxerr::Is(ctx.Err(), kxctx::DeadlineExceeded)) cc_.TryCancel();
  });
}

// The cast truncates toward zero, so both parts have the same sign, as protobuf's Duration
// requires: 1.5 s becomes 1 and 500000000, -1.5 s becomes -1 and -500000000. The remainder is
// below one second and fits int32_t.
void setDuration(google::protobuf::Duration* d, std::chrono::nanoseconds t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t);
  d->set_seconds(secs.count());
  d->set_nanos(static_cast<int32_t>((t - secs).count()));
}

namespace {

// The new logger is built from the core alone, so the name has to be put back; an empty name is
// left off.
kxlog::Logger raiseLevel(const kxlog::Logger& logger, kxlog::Level level) {
  auto core = kxlog::Filtered(logger.GetCore(), [level](const kxlog::Entry& e, std::span<const kxlog::Field>) {
    return e.level >= level;
  });
  kxlog::Logger out(core);
  return logger.Name().empty() ? out : out.Named(logger.Name());
}

}  // namespace
}  // namespace detail

Qx::Qx(const kxlog::Logger& logger, const Config& config, std::shared_ptr<grpc::Channel> conn)
    : logger_(logger),
      tx_logger_(detail::raiseLevel(logger, config.TxLogLevel)),
      tracer_(config.Tracer),
      default_timeout_(config.Timeout),
      default_retry_(config.Retry),
      conn_(std::make_shared<detail::Conn>()) {
  // A transaction's stream ends on its queue's thread, which may run after
  // the last channel is gone; were the library shut down then, that thread
  // would run on freed state. So the library stays up for the rest of the
  // process (a client that reconnects drops its last channel and makes the
  // next one at once).
  static std::once_flag grpcKeptUp;
  std::call_once(grpcKeptUp, [] { grpc_init(); });
  // The stub is made first because the next line moves conn away.
  conn_->stub = qxapiproto::NewPlatformClient(conn);
  conn_->channel = std::move(conn);
}

Qx::~Qx() {
  // Closing twice is success; a handle dropped without Close still cancels
  // what it left running.
  (void)Close();
}

std::shared_ptr<grpc::Channel> Qx::RawConnection() const { return conn_->channel; }

kxerr::Error Qx::Close() {
  {
    std::lock_guard lk(conn_->mu);
    if (conn_->closed) return {};
    conn_->closed = true;
    // Cancelling under the lock keeps the pointers valid, as untrack cannot finish meanwhile.
    // TryCancel only asks for the end, so Close returns without waiting for the calls.
    for (auto* cc : conn_->live) cc->TryCancel();
  }
  // Reached only by the first Close, so a destructor that follows an explicit Close logs nothing.
  logger_.Warn("platform API connection is closed");
  return {};
}

kx::Result<std::unique_ptr<Tx>> Qx::NewTx(const kxctx::Context& ctx, const TxOptions& options) {
  const std::string& name = options.name;
  // Failures to open share this path: mixinContextError works on the cause before it is wrapped
  // with the transaction's name.
  auto fail = [&](kxerr::Error cause) {
    mixinContextError(&cause);
    kxerr::Error err = kxerr::Wrapf(cause, "cannot create tx grpc stream for opening tx {}", kxfmt::Quote(name));
    return kx::Err(err);
  };
  // A context that has already ended is reported as a gRPC status, with the code a call would end
  // with, and before a transaction number is taken.
  if (ctx.Done()) {
    return fail(kxgrpc::Status(
        kxerr::Is(ctx.Err(), kxctx::DeadlineExceeded) ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
        std::string(ctx.Err().Text())));
  }
  kxlog::Logger logger = tx_logger_.Named("tx").Named(name);
  TxID id(conn_->newTxNumber());
  std::unique_ptr<Tx> tx(new Tx(ctx, name, id, logger));
  // The stream must be started before open sends on it. On refusal the unique_ptr destroys the
  // unopened transaction.
  if (!tx->start(conn_)) return fail(detail::errConnClosing());
  tx->open(options);
  return tx;
}

// Has no separate success branch: it relies on Wrapf leaving an empty error empty.
kxerr::Error Qx::Sync(const kxctx::Context& ctx, uint64_t txID) {
  api::TxAPI::Sync::Request req;
  req.set_tx_id(txID);
  api::TxAPI::Sync::Response resp;
  // Waiting is harmless to repeat, but TxWithRetry answers a retryable sync
  // by running its committed transaction again.
  return kxerr::Wrapf(detail::unary(*conn_, ctx, &api::Platform::Stub::TxSync, req, &resp), "cannot sync");
}

kxerr::Error Qx::SubscriptionAttachFilter(const kxctx::Context& ctx, uint64_t subscriptionID,
                                          const std::string& filterName, uint64_t filterID) {
  api::SubscriptionAPI::AttachFilter::Request req;
  req.set_subscription_id(subscriptionID);
  req.set_filter_name(filterName);
  req.set_filter_id(filterID);
  api::SubscriptionAPI::AttachFilter::Response resp;
  return kxerr::Wrapf(detail::unary(*conn_, ctx, &api::Platform::Stub::SubscriptionAttachFilter, req, &resp),
                      "cannot attach filter {} to subscription {}", kxfmt::Quote(filterName), subscriptionID);
}

// A filter is addressed by its name within the subscription; its id is needed only for attaching.
kxerr::Error Qx::SubscriptionDetachFilter(const kxctx::Context& ctx, uint64_t subscriptionID,
                                          const std::string& filterName) {
  api::SubscriptionAPI::DetachFilter::Request req;
  req.set_subscription_id(subscriptionID);
  req.set_filter_name(filterName);
  api::SubscriptionAPI::DetachFilter::Response resp;
  return kxerr::Wrapf(detail::unary(*conn_, ctx, &api::Platform::Stub::SubscriptionDetachFilter, req, &resp),
                      "cannot detach filter {} from subscription {}", kxfmt::Quote(filterName), subscriptionID);
}

kx::Result<LeaseID> Qx::LeaseResource(const kxctx::Context& ctx, ResourceID resourceID,
                                      std::chrono::nanoseconds timeout, const std::string& name) {
  api::LocksAPI::Lease::Create::Request req;
  req.set_resource_id(resourceID.Uint64());
  detail::setDuration(req.mutable_timeout(), timeout);
  req.set_name(name);
  api::LocksAPI::Lease::Create::Response resp;
  if (auto err = detail::unary(*conn_, ctx, &api::Platform::Stub::LeaseResource, req, &resp)) return kx::Err(err);
  // An id that NewLeaseID refuses is reported as a fault in the answer, apart from errors of the
  // call, which are returned unwrapped.
  auto id = NewLeaseID(resp.lease_id());
  if (!id) return kx::Err(kxerr::Wrapf(id.error(), "unexpected lease ID format in server response"));
  return *id;
}

kxerr::Error Qx::UpdateLease(const kxctx::Context& ctx, ResourceID resourceID, const LeaseID& leaseID,
                             std::chrono::nanoseconds timeout, const std::string& name) {
  api::LocksAPI::Lease::Update::Request req;
  req.set_resource_id(resourceID.Uint64());
  // Built from a range and not from a C string, so zero bytes in the id are kept.
  req.set_lease_id(std::string(leaseID.Bytes().begin(), leaseID.Bytes().end()));
  detail::setDuration(req.mutable_timeout(), timeout);
  req.set_name(name);
  api::LocksAPI::Lease::Update::Response resp;
  return detail::unary(*conn_, ctx, &api::Platform::Stub::UpdateLease, req, &resp);
}

kxerr::Error Qx::ReleaseLease(const kxctx::Context& ctx, ResourceID resourceID, const LeaseID& leaseID) {
  api::LocksAPI::Lease::Release::Request req;
  req.set_resource_id(resourceID.Uint64());
  req.set_lease_id(std::string(leaseID.Bytes().begin(), leaseID.Bytes().end()));
  api::LocksAPI::Lease::Release::Response resp;
  return detail::unary(*conn_, ctx, &api::Platform::Stub::ReleaseLease, req, &resp);
}

kx::Result<std::vector<ResourceType>> Qx::ListResourceTypes(const kxctx::Context& ctx) {
  api::MiscAPI::ListResourceTypes::Request req;
  api::MiscAPI::ListResourceTypes::Response resp;
  if (auto err = detail::unary(*conn_, ctx, &api::Platform::Stub::ListResourceTypes, req, &resp,
                               detail::Resend::IfUnavailable)) {
    return kx::Err(err);
  }
  std::vector<ResourceType> out;
  // Keeps the server's order and any duplicates.
  for (const auto& t : resp.types()) out.push_back(ResourceTypeFromAPI(&t));
  return out;
}

kxerr::Error Qx::Ping(const kxctx::Context& ctx) {
  api::MaintenanceAPI::Ping::Request req;
  api::MaintenanceAPI::Ping::Response resp;
  return detail::unary(*conn_, ctx, &api::Platform::Stub::Ping, req, &resp,
                       detail::Resend::IfUnavailable);
}

kx::Result<std::shared_ptr<grpc::Channel>> NewConnection(const kxlog::Logger& logger, const std::string& clientName,
                                                         const std::string& endpoint,
                                                         const std::vector<kxgrpc::DialOption>& opts) {
  auto metrics = kxmonitoring::NewGRPCClientMetrics(logger, clientName);
  std::vector<kxgrpc::DialOption> all{metrics.WithUnaryInterceptor(), metrics.WithStreamInterceptor(),
                                      kxgrpc::Insecure()};
  // The caller's options follow the metrics interceptors and Insecure; ConnectDialer passes its
  // dialer this way.
  all.insert(all.end(), opts.begin(), opts.end());
  auto conn = kxgrpc::Dial(endpoint, all);
  if (!conn) {
    logger.Error("cannot dial gRPC service", kxlog::String("endpoint", endpoint), kxlog::Err(conn.error()));
    return kx::Err(kxerr::Wrapf(conn.error(), "cannot dial gRPC service at {}", kxfmt::Quote(endpoint)));
  }
  return *conn;
}

// Makes no tracer check, unlike Connect.
std::unique_ptr<Qx> NewQx(const kxlog::Logger& logger, const Config& config, std::shared_ptr<grpc::Channel> conn) {
  return std::make_unique<Qx>(logger, config, std::move(conn));
}

kx::Result<std::unique_ptr<Qx>> Connect(const kxlog::Logger& logger, const Config& config,
                                        const std::vector<kxgrpc::DialOption>& opts) {
  kxlog::Logger child = logger.Named("Qx(" + config.ClientName + ")");
  // Checked before dialing, so no channel is made for a configuration that is refused.
  if (!config.Tracer) return kx::Err(kxerr::New("don't forget to init tracer"));
  auto conn = NewConnection(child, config.ClientName, config.Endpoint, opts);
  if (!conn) return kx::Err(conn.error());
  return NewQx(child, config, *conn);
}

kx::Result<std::unique_ptr<Qx>> ConnectDialer(const kxlog::Logger& logger, const Config& config,
                                              std::shared_ptr<kxnet::Dialer> dialer) {
  // Read before the dialer is moved into the options below. The dialer must not be null.
  const std::optional<kxnet::Addr> addr = dialer->Addr();
  auto q = Connect(logger, config, {kxgrpc::WithDialer(std::move(dialer))});
  // Set before the handle is returned, so no other thread can be using the handle yet.
  if (q && addr && kxnet::IsInProcess(*addr)) (*q)->conn_->in_process = true;
  return q;
}

}  // namespace orvane::qxapi
