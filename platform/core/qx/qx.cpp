/*
 * Assembles the core object over an open database and takes it down again. NewQx starts the
 * engine, then makes, initialises and starts the embedded controllers, and last starts the cache
 * cleanup; Close stops them in the reverse order. Between the two, the methods mostly pass
 * requests on to the engine: opening transactions, listing resource types and waiting for the
 * events of a transaction. Sync and SyncAsync share the creation and logging of the request and
 * differ in how they wait.
 */
#include "platform/core/qx/qx.h"

#include <utility>

#include "platform/core/qx/embedded.h"
#include "platform/core/transaction/tx.h"
#include "platform/core/wiring/wiring.h"
#include "platform/modeldb/driver.h"
#include "platform/modules/cachecleanup/cachecleanup.h"
#include "platform/modules/notify/module.h"
#include "platform/modules/resourceschema/resourceschema.h"
#include "platform/modules/sysevent/processor.h"
#include "util/kxgrpc/proxy.h"
#include "util/kxstrings/kxstrings.h"
#include "util/tracing/tracing.h"

namespace orvane::core::qx {

// The defaults make the object usable before any option is applied; NewQx replaces the tracer and
// the clock only when the options supply one.
Qx::Qx(db::LLDb& database)
    : db_(database), logger_(kxlog::Nop()), tracer_(tracing::NewNop()), clock_(transaction::RealClock()) {}

// Close does nothing the second time, so an owner may call it early and still let the destructor
// run.
Qx::~Qx() { Close(); }

kx::Result<std::unique_ptr<Qx>> NewQx(const kxctx::Context& ctx, db::LLDb& database, Options options) {
  std::unique_ptr<Qx> q(new Qx(database));
  q->logger_ = std::move(options.logger);
  if (options.tracer) q->tracer_ = std::move(options.tracer);
  if (options.clock) q->clock_ = std::move(options.clock);
  q->proxy_ = std::move(options.grpc_proxy);
  q->expensive_assertions_ = options.expensive_assertions;
  if (options.cache_cleanup) {
    q->cache_control_ =
        modules::cachecleanup::NewCacheCleanup(options.cache_cleanup->logger, options.cache_cleanup->interval);
  }
  // Feature-changing commits update routes in place: a core assembled
  // without a shared route table keeps one of its own, which nothing serves.
  if (!q->proxy_) q->proxy_ = kxgrpc::NewProxy("resourceType");

  auto [initCtx, span] = tracing::Start(ctx, *q->tracer_, "qx.initQx");
  // Ends the span on every return below, the failed ones included.
  struct SpanEnd {
    tracing::Span& span;
    ~SpanEnd() { span.End(); }
  } spanEnd{span};

  wiring::Options o;
  o.logger = q->logger_;
  o.tracer = q->tracer_;
  o.clock = q->clock_;
  o.proxy = q->proxy_;
  // The flags are captured by value, so the function does not depend on options still existing
  // when the engine calls it.
  o.adjust_settings = [statistics = options.transaction_statistics, assertions = options.expensive_assertions,
                       infoLogs = options.extended_info_logs,
                       dataDumps = options.resource_data_dumps](transaction::Settings& t) {
    t.SetCollectStatistics(statistics)
        .SetExpensiveAssertions(assertions)
        .SetExtendedInfoLogs(infoLogs)
        .SetResourceDataDumps(dataDumps);
  };
  // Whatever fails below, the destructor of q stops and joins what was
  // started; the database stays open.
  auto engine = wiring::Engine::Start(initCtx, database, std::move(o));
  if (!engine) return kx::Err(engine.error());
  // Stored before the controllers are made: their factories receive *q and may already open
  // transactions through it, which needs engine_.
  q->engine_ = std::move(*engine);

  // A cancellable context of their own lets the controllers be stopped while the engine is still
  // running.
  auto [base, stopControllers] = kxctx::WithCancel(initCtx);
  std::vector<std::unique_ptr<interfaces::iplatform::ModuleController>> controllers;
  for (const EmbeddedControllerFactory& make : options.embedded_controllers) {
    controllers.push_back(make(*q, base, q->logger_));
  }
  q->controllers_ = std::make_unique<EmbeddedControllers>(base, stopControllers, std::move(controllers));
  // An early return destroys q, whose Close then stops the controllers and the engine. Start is
  // reached only when every Init has succeeded.
  if (kxerr::Error err = q->controllers_->Init()) return kx::Err(err);
  q->controllers_->Start();

  if (q->cache_control_) q->engine_->StartCacheCleanup(*q->cache_control_);
  return q;
}

// Stops the users before what they use: cleanup and controllers work on the engine, so it goes
// last. Each part is checked for null because a failed NewQx gets here with only some of them
// built. A controller error is logged and does not keep the engine from being stopped.
void Qx::Close() {
  if (closed_) return;
  closed_ = true;
  // A worker that was never started stops at once.
  if (cache_control_) cache_control_->Stop();
  if (controllers_) {
    if (kxerr::Error err = controllers_->Stop()) {
      logger_.Error("failed to stop embedded controllers", kxlog::NamedErr("error", err));
    }
  }
  if (engine_) engine_->Stop();
}

// Works directly on the database, without an engine transaction.
modeldb::Driver Qx::ModelDB() { return modeldb::New(db_); }

kx::Result<std::vector<model::ResourceType>> Qx::ListResourceTypes(const kxctx::Context&) {
  return engine_->ResourceSchemas()->ListTypes();
}

// The same transaction as from NewEngineTx, handed out as its interface type; ownership moves to
// the caller.
kx::Result<std::unique_ptr<interfaces::itx::Tx>> Qx::NewTx(const kxctx::Context& ctx,
                                                            interfaces::itx::TxOptions options) {
  auto tx = NewEngineTx(ctx, options);
  if (!tx) return kx::Err(tx.error());
  return std::unique_ptr<interfaces::itx::Tx>(std::move(*tx));
}

kx::Result<std::unique_ptr<transaction::Tx>> Qx::NewEngineTx(const kxctx::Context& ctx,
                                                             interfaces::itx::TxOptions options) {
  return engine_->NewTx(ctx, options);
}

namespace {

void logSyncFinished(const kxlog::Logger& logger, const kxerr::Error& err) {
  // Logged at debug level only, since the error also goes to the caller.
  if (err) {
    logger.Debug("sync request awaiting finished", kxlog::NamedErr("error", err));
  } else {
    logger.Debug("sync request awaiting finished");
  }
}

}  // namespace

// Fills *logger as well as returning the request, so the pointer must not be null. The logger
// carries the span path and the transaction number in hex, which ties the messages of one wait
// together.
std::shared_ptr<modules::sysevent::SyncRequest> Qx::newSyncRequest(const kxctx::Context& ctx, uint64_t txID,
                                                                   kxlog::Logger* logger) {
  *logger = logger_.With(kxlog::String("spanPath", tracing::SpanFromCtx(ctx).Info.Path),
                         kxlog::String("txID", kxstrings::Hex(txID)));
  logger->Debug("sync request creation started");
  auto request = engine_->Processor().NewSyncRequest(ctx, txID);
  logger->Debug("sync request awaiting started");
  return request;
}

kxerr::Error Qx::Sync(const kxctx::Context& ctx, uint64_t txID) {
  kxlog::Logger logger;
  auto request = newSyncRequest(ctx, txID, &logger);
  // Blocks the calling thread until the request completes or fails; SyncAsync is the form that
  // does not wait.
  kxerr::Error err = request->Wait(logger);
  logSyncFinished(logger, err);
  return err;
}

// Returns without waiting; the outcome goes to done, after it has been logged. The logger is
// captured by value because the local one is gone by the time the callback may run.
void Qx::SyncAsync(const kxctx::Context& ctx, uint64_t txID, std::function<void(kxerr::Error)> done) {
  kxlog::Logger logger;
  auto request = newSyncRequest(ctx, txID, &logger);
  // The callback keeps the request until it has fired.
  request->OnComplete(logger, [logger, done = std::move(done), request](kxerr::Error err) {
    logSyncFinished(logger, err);
    done(std::move(err));
  });
}

// The reference belongs to the engine: it may be used only after NewQx has stored engine_ and not
// beyond the life of this object.
modules::notify::Module& Qx::Notifications() { return *engine_->Notifications(); }

}  // namespace orvane::core::qx
