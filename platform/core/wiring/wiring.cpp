/*
 * Builds the engine in stages, each of which relies on the one before. The modules are created
 * first and receive closures that open transactions through the engine; the factory behind those
 * closures is made only after the modules have filled the shared settings. A bootstrap then loads
 * stored state through that factory, and the queue cleanup starts last. Stopping runs the other
 * way: notifications, then the processor, then the factory and the processor are released.
 */
#include "platform/core/wiring/wiring.h"

#include <utility>

#include "platform/core/transaction/metrics.h"
#include "platform/core/transaction/tx_notify.h"
#include "platform/model/tables.h"
#include "platform/modules/controllers/controllers.h"
#include "platform/modules/controllerurls/controllerurls.h"
#include "platform/modules/features/features.h"
#include "platform/modules/kvstore/kvstore.h"
#include "platform/modules/reservednames/reservednames.h"

namespace orvane::core::wiring {

namespace sysevent = modules::sysevent;
namespace notify = modules::notify;

kx::Result<std::unique_ptr<Engine>> Engine::Start(const kxctx::Context& ctx, db::LLDb& database, Options options) {
  auto resourceIDs = model::NewSequence(ctx, "resourceID", database, model::ResourceIdSequenceKey, 1024);
  if (!resourceIDs) return kx::Err(resourceIDs.error());
  auto txIDs = model::NewSequence(ctx, "txID", database, model::TransactionIdSequenceKey, 1024);
  if (!txIDs) return kx::Err(txIDs.error());

  // From here on each early return destroys e, and its destructor stops whatever has been started
  // by then. The constructor is private, so make_unique can't be used.
  std::unique_ptr<Engine> e(new Engine(database, std::move(options)));
  // Read-only: the modules only load what earlier runs stored.
  std::unique_ptr<db::LLTx> init = database.NewTransaction(ctx, "qx.Bootstrap", false);
  kxerr::Error err = e->initModules(ctx, *init, std::move(*resourceIDs));
  // Discarded before err is looked at, so the storage transaction ends on both paths.
  init->Discard();
  if (err) return kx::Err(err);
  // Has to follow initModules, which fills settings_, and precede bootstrap, which opens its
  // transaction through factory_.
  e->factory_ = std::make_unique<transaction::Factory>(e->db_, e->settings_, e->options_.logger,
                                                       std::make_shared<SequenceIDs>(std::move(*txIDs)));
  if (kxerr::Error err = e->bootstrap(ctx)) return kx::Err(err);
  // notify_ is null when notifications are off, so notify_cleanup may keep its default of true in
  // that case.
  if (e->notify_ && e->options_.notify_cleanup) {
    if (kxerr::Error err = e->notify_->Start(ctx)) return kx::Err(err);
  }
  return e;
}

// Stop comes first so that the processor's workers no longer need the factory when it goes. The
// explicit resets also release both before the members declared after them (notify_, schemas_,
// controllers_), which plain reverse member order would destroy first.
Engine::~Engine() {
  Stop();
  factory_.reset();
  processor_.reset();
}

void Engine::Stop() {
  // The destructor calls Stop again after an owner already has; the flag makes that second call a
  // no-op.
  if (stopped_) return;
  stopped_ = true;
  if (notify_) notify_->Stop();
  if (processor_) processor_->Stop();
}

kx::Result<std::unique_ptr<transaction::Tx>> Engine::NewTx(const kxctx::Context& ctx,
                                                           interfaces::itx::TxOptions options) {
  // Usable only once Start has set factory_; before that the pointer is null.
  return factory_->NewTx(ctx, options);
}

transaction::events::NewTxFunc Engine::TxFactory() {
  // Captures this and reads factory_ at call time, not now. That lets the modules take the
  // function before the factory exists, but no copy may be called after the engine is gone.
  return [this](const kxctx::Context& ctx, interfaces::itx::TxOptions options) { return NewTx(ctx, options); };
}

void Engine::StartCacheCleanup(modules::cachecleanup::CacheControl& worker) {
  worker.Start(transaction::events::CacheCleanupNewTx(TxFactory()));
}

kxerr::Error Engine::initModules(const kxctx::Context& ctx, db::LLTx& init,
                                 std::unique_ptr<model::Sequence> resourceIDs) {
  sysevent::NewTxFunc eventTx = transaction::events::SyseventNewTx(TxFactory());
  if (options_.wrap_event_tx) {
    // The capture moves the old function out before the assignment replaces it, so inner is the
    // unwrapped one and the lambda doesn't call itself.
    eventTx = [inner = std::move(eventTx), wrap = options_.wrap_event_tx](
                  const kxctx::Context& c, std::string_view name,
                  bool writable) -> kx::Result<std::unique_ptr<sysevent::Tx>> {
      auto tx = inner(c, name, writable);
      // A failed open is passed on as it is; wrap only ever gets a real transaction.
      if (!tx) return tx;
      return wrap(std::move(*tx));
    };
  }
  sysevent::NewLLTxFunc storageTx = transaction::events::SyseventNewLLTx(db_);
  if (options_.on_storage_tx) {
    storageTx = [inner = std::move(storageTx), hook = options_.on_storage_tx](
                    const kxctx::Context& c, std::string_view name, bool writable) {
      auto t = inner(c, name, writable);
      // The hook borrows the open transaction before the processor receives it.
      hook(name, *t);
      return t;
    };
  }
  // Event transactions go through factory_, which is still null here, so none may be opened until
  // Start has created it. Storage transactions come straight from db_ and don't depend on it.
  processor_ = std::make_unique<sysevent::EventProcessor>(
      ctx, options_.logger.Named("EventProcessor"), options_.tracer, options_.stop_time_limit, std::move(eventTx),
      std::move(storageTx),
      sysevent::Metrics{transaction::MetricSyseventClusteringSizes(), transaction::MetricSyseventStatuses(),
                        transaction::MetricSyseventExecutionTime()});

  // The registration callback refers to *processor_, so the processor must exist first and outlast
  // its use through the settings.
  settings_.SetResourceIDs(std::make_shared<SequenceIDs>(std::move(resourceIDs)))
      .SetRegistrationCallback(transaction::events::RegistrationCallback(*processor_));
  if (options_.tracer) settings_.SetTracer(options_.tracer);
  if (options_.clock) settings_.SetClock(options_.clock);

  if (options_.modules) {
    auto urls = std::make_shared<const modules::controllerurls::Registry>();
    auto controllers = std::make_shared<modules::controllers::Module>(options_.logger);
    // Done through the non-const local, since controllers_ points to const. The controllers module
    // and the settings share this one registry.
    controllers->WithURLs(urls);
    controllers_ = controllers;
    settings_.EnableReservedNames(std::make_shared<const modules::reservednames::Registry>(modules::reservednames::NewDefaultRegistry()))
        .EnableResourceMetadata(
            std::make_shared<const transaction::ResourceMetadataFabric>(model::TableResourceMetadata))
        .EnableControllerURLs(urls)
        .EnableAPIFeatures(std::make_shared<const modules::features::Module>(options_.proxy))
        .EnableControllers(controllers_);
  }
  if (options_.notifications) {
    if (kxerr::Error err = initNotifications(ctx, init)) return err;
  }
  // Runs last so that it can override anything set above, and still before the factory is built
  // from the settings.
  if (options_.adjust_settings) options_.adjust_settings(settings_);
  return {};
}

kxerr::Error Engine::initNotifications(const kxctx::Context& ctx, db::LLTx& init) {
  transaction::events::NewTxFunc newTx = TxFactory();
  notify::background::NewTxFunc cleanupTx = transaction::events::NotifyBackgroundNewTx(newTx);
  if (options_.wrap_cleanup_tx) {
    cleanupTx = [inner = std::move(cleanupTx), wrap = options_.wrap_cleanup_tx](
                    const kxctx::Context& c, std::string_view name,
                    bool writable) -> kx::Result<std::unique_ptr<notify::background::Tx>> {
      auto tx = inner(c, name, writable);
      if (!tx) return tx;
      return wrap(std::move(*tx), name);
    };
  }
  auto m = notify::New(
      ctx, options_.logger.Named("Notify"), db_,
      [newTx](const kxctx::Context& c, std::string_view name,
              bool writable) -> kx::Result<std::unique_ptr<notify::notifyread::ReadTx>> {
        auto tx = newTx(c, {.name = name, .writable = writable});
        // The two Result types differ, so the error is repacked instead of returning tx itself.
        if (!tx) return kx::Err(tx.error());
        return transaction::NewNotifyReadTx(std::move(*tx));
      },
      std::move(cleanupTx), options_.tracer);
  if (!m) return m.error();
  // Set before the schemas load: if that fails, the engine's destructor finds the module here and
  // stops it.
  notify_ = std::move(*m);

  schemas_ = std::make_shared<modules::resourceschema::Registry>(options_.logger.Named("resourceSchema"));
  // Reads through init, which Start keeps open until initModules returns.
  if (kxerr::Error err = schemas_->LoadStateFromDB(init)) {
    return kxerr::Wrap(err, "failed to init resource schemas module");
  }
  settings_.EnableNotifications(notify_).EnableResourceSchemas(schemas_);
  return {};
}

kxerr::Error Engine::bootstrap(const kxctx::Context& ctx) {
  auto boot = factory_->NewTx(ctx, {.name = "PlatformBootstrap"});
  if (!boot) return boot.error();
  auto it = (*boot)->LLTx().PrefixIterator(model::TableTransactionInformation);
  kxerr::Error err = processor_->Bootstrap(*it);
  // Closed before the transaction it iterates over is discarded.
  it->Close();
  // Each step runs only if the earlier ones succeeded, and a failure falls through to the shared
  // Discard. schemas_ is set whenever notify_ is, because initNotifications otherwise fails the
  // start.
  if (!err && notify_) {
    transaction::NotifyTxView view(**boot);
    err = notify_->Bootstrap(view, *schemas_);
  }
  // With modules on but notifications off, schemas_ is null and this step is skipped.
  if (!err && controllers_ && schemas_) err = controllers_->Bootstrap(*schemas_);
  (*boot)->Discard();
  if (err) return kxerr::Wrap(err, "platform modules bootstrap failed");
  // Reached only when every bootstrap step has succeeded.
  processor_->EndBootstrap();
  return {};
}

}  // namespace orvane::core::wiring
