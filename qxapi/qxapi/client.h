// Qx is the handle through which controllers and tools reach the server's
// client API: one gRPC connection to "Velmorin.QX.API.Platform", the defaults
// that transactional actions run with, and the counter of local transaction
// numbers. Transactions are opened from it (NewTx) and retried through it
// (TxWithRetry).
//
// Thread safety: a Qx is used by many threads at once; its only mutable
// state (the transaction counter and the set of live calls) has its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qxapi/qxapi/controller_calls.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/notify_loop.h"
#include "qxapi/qxapi/schema.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxctx/kxctx.h"
#include "util/kxgrpc/proxy.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"
#include "util/tracing/tracing.h"

namespace grpc {
class Channel;
}
namespace Velmorin::QX::API {
class ResourceAPIFeature;
}

namespace orvane::qxapi {

// Connection settings; every field is read once, when the handle is built.
// Nothing is defaulted: a zero Config means no per-attempt timeout, one
// attempt per action, and transaction records from info up.
struct Config {
  std::shared_ptr<tracing::TraceTracer> Tracer;  // required by Connect
  std::string ClientName;                        // logger name and metrics label
  std::chrono::nanoseconds Timeout{0};           // per attempt of TxWithRetry; <= 0: none
  RetryOpts Retry;                               // default retries of TxWithRetry
  std::string Endpoint;                          // the address to dial
  kxlog::Level TxLogLevel = kxlog::Level::kInfo;  // minimum level of transaction records
};

// Settings of one TxWithRetry call; absent values take the client's defaults.
struct ActionOpts {
  std::optional<std::chrono::nanoseconds> Timeout;
  std::optional<RetryOpts> Retry;
  bool ReadOnly = false;
  bool Sync = false;
};

// An action run in a transaction, with the attempt number (from 0).
using TxActionFn = std::function<kxerr::Error(Tx& tx, int attempt)>;

namespace detail {
struct Conn;
}

class Qx {
 public:
  // REQUIRES: conn is not null.
  Qx(const kxlog::Logger& logger, const Config& config, std::shared_ptr<grpc::Channel> conn);
  Qx(const Qx&) = delete;
  Qx& operator=(const Qx&) = delete;
  ~Qx();

  std::shared_ptr<tracing::TraceTracer> Tracer() const { return tracer_; }
  // The channel the handle owns, for the calls it does not wrap (build the
  // Platform stub over it with qxapiproto::NewPlatformClient).
  std::shared_ptr<grpc::Channel> RawConnection() const;

  // Cancels every live call and refuses new ones. A second Close is success.
  [[nodiscard]] kxerr::Error Close();

  // Opens the stream and sends tx_open without waiting for its answer.
  // Errors: "cannot create tx grpc stream for opening tx %q: %w".
  kx::Result<std::unique_ptr<Tx>> NewTx(const kxctx::Context& ctx, const TxOptions& options);

  // Unary calls; each makes one call of the service. ListResourceTypes,
  // Ping, ControllerExists, GetControllerInfo and GetControllerNotifications
  // only read: when the core cannot be reached (UNAVAILABLE) their error also
  // matches ErrRetryable. The other calls' UNAVAILABLE is not retryable, since
  // the request may have reached the core.
  [[nodiscard]] kxerr::Error Sync(const kxctx::Context& ctx, uint64_t txID);
  [[nodiscard]] kxerr::Error SubscriptionAttachFilter(const kxctx::Context& ctx, uint64_t subscriptionID,
                                                      const std::string& filterName, uint64_t filterID);
  [[nodiscard]] kxerr::Error SubscriptionDetachFilter(const kxctx::Context& ctx, uint64_t subscriptionID,
                                                      const std::string& filterName);
  kx::Result<LeaseID> LeaseResource(const kxctx::Context& ctx, ResourceID resourceID,
                                    std::chrono::nanoseconds timeout, const std::string& name);
  [[nodiscard]] kxerr::Error UpdateLease(const kxctx::Context& ctx, ResourceID resourceID, const LeaseID& leaseID,
                                         std::chrono::nanoseconds timeout, const std::string& name);
  [[nodiscard]] kxerr::Error ReleaseLease(const kxctx::Context& ctx, ResourceID resourceID, const LeaseID& leaseID);
  kx::Result<std::vector<ResourceType>> ListResourceTypes(const kxctx::Context& ctx);
  [[nodiscard]] kxerr::Error Ping(const kxctx::Context& ctx);

  // Up to maxCount notifications of a subscription (0: no limit); the call
  // waits on the server until there are some. Errors: ErrSubcriptionDoesNotExist
  // (the server's text dropped); the context's own error when the caller
  // stopped it; "cannot get notifications of subscription '0x%X'"; "cannot
  // convert notification from API, %q". A Canceled or DeadlineExceeded
  // status also matches the context error of its kind.
  kx::Result<std::vector<Notification>> NotificationsGet(const kxctx::Context& ctx, uint64_t subscriptionID,
                                                         int maxCount);
  // One attempt of a write transaction named txName whose only request
  // acknowledges n; no retry.
  [[nodiscard]] kxerr::Error AckNotification(const kxctx::Context& ctx, const Notification& n,
                                             const std::string& txName);

  // Controller calls: one unary call each with ctx, no retry of their own.
  // Errors are the call's error wrapped with the call's text (its status stays testable).
  // "cannot register controller".
  kx::Result<ControllerRegistration> ControllerRegister(const kxctx::Context& ctx, const std::string& controllerType,
                                                        const std::map<std::string, NotificationFilter>& filters,
                                                        const std::vector<ResourceSchema>& schemas);
  // The new controller's id. "cannot create controller".
  kx::Result<uint64_t> ControllerCreate(const kxctx::Context& ctx, const std::string& controllerType);
  // "cannot check controller existence".
  kx::Result<bool> ControllerExists(const kxctx::Context& ctx, const std::string& controllerType);
  // "cannot update controller filters and schemas".
  [[nodiscard]] kxerr::Error ControllerUpdate(const kxctx::Context& ctx, const std::string& controllerType,
                                              const std::map<std::string, NotificationFilter>& filters,
                                              const std::vector<ResourceSchema>& schemas);
  // "cannot deregister controller".
  [[nodiscard]] kxerr::Error ControllerDeregister(const kxctx::Context& ctx, const std::string& controllerType);
  // Empty type and zero ids when the answer holds no controller. "cannot
  // get controller %q info".
  kx::Result<ControllerInfo> GetControllerInfo(const kxctx::Context& ctx, const std::string& controllerType);
  // The call's error unchanged.
  [[nodiscard]] kxerr::Error ControllerSetFeatures(const kxctx::Context& ctx,
                                                   const std::vector<::Velmorin::QX::API::ResourceAPIFeature>& features);
  // The call's error unchanged.
  [[nodiscard]] kxerr::Error ControllerClearFeatures(const kxctx::Context& ctx, const std::string& controllerType);
  // A call cancelled while ctx has ended gives an empty list; every other
  // error is wrapped "cannot get controller notifications".
  kx::Result<std::vector<Notification>> GetControllerNotifications(const kxctx::Context& ctx,
                                                                   const std::string& controllerType,
                                                                   uint32_t maxCount);
  // "cannot write controller aliases and URLs".
  [[nodiscard]] kxerr::Error WriteControllerAliasesAndURLs(const kxctx::Context& ctx, const std::string& controllerType,
                                                           const std::map<std::string, std::string>& aliasesToURLs);
  // "cannot remove controller aliases and URLs".
  [[nodiscard]] kxerr::Error RemoveControllerAliasesAndURLs(const kxctx::Context& ctx,
                                                            const std::string& controllerType);
  // NotFound becomes "cannot get ResourceInfo %q" wrapping
  // ErrResourceDoesNotExist; every error is wrapped "cannot get controller
  // url for ResourceInfo %q by alias %q".
  kx::Result<std::string> GetControllerURL(const kxctx::Context& ctx, const std::string& controllerAlias,
                                           ResourceID resourceID);

  // The notification loop (notify_loop.h) over ctx: nothing happens until
  // the returned function is run; it runs the loop in the caller's thread
  // and returns its end result.
  std::function<kxerr::Error()> ListenForNotificationsSimple(const kxctx::Context& ctx, NotificationsLoopConfig cfg);

  // One attempt of action in its own transaction: open, act, commit; the
  // server's transaction number after a successful commit. Errors are
  // wrapped "attempt '%d' failed".
  kx::Result<uint64_t> TxAction(const kxctx::Context& ctx, int attempt, const TxOptions& options,
                                const TxActionFn& action);
  // Repeats TxAction on retryable errors with the handle's (or opts')
  // settings. Errors are wrapped "cannot run tx %q with max retries '%d'".
  [[nodiscard]] kxerr::Error TxWithRetry(const kxctx::Context& ctx, const std::string& name,
                                         const TxActionFn& action, std::optional<ActionOpts> opts = std::nullopt);

 private:
  friend kx::Result<std::unique_ptr<Qx>> ConnectDialer(const kxlog::Logger& logger, const Config& config,
                                                       std::shared_ptr<kxnet::Dialer> dialer);

  kxlog::Logger logger_;
  kxlog::Logger tx_logger_;
  std::shared_ptr<tracing::TraceTracer> tracer_;
  std::chrono::nanoseconds default_timeout_;
  RetryOpts default_retry_;
  std::shared_ptr<detail::Conn> conn_;
};

// Dials endpoint without building a handle (metrics interceptors, no TLS,
// then opts). Errors: "cannot dial gRPC service at %q: %w".
kx::Result<std::shared_ptr<grpc::Channel>> NewConnection(const kxlog::Logger& logger, const std::string& clientName,
                                                         const std::string& endpoint,
                                                         const std::vector<kxgrpc::DialOption>& opts = {});
// The normal constructor. Errors: "don't forget to init tracer"; NewConnection's.
kx::Result<std::unique_ptr<Qx>> Connect(const kxlog::Logger& logger, const Config& config,
                                        const std::vector<kxgrpc::DialOption>& opts = {});
// Connect whose connections are all made through dialer.
kx::Result<std::unique_ptr<Qx>> ConnectDialer(const kxlog::Logger& logger, const Config& config,
                                              std::shared_ptr<kxnet::Dialer> dialer);
std::unique_ptr<Qx> NewQx(const kxlog::Logger& logger, const Config& config, std::shared_ptr<grpc::Channel> conn);

}  // namespace orvane::qxapi
