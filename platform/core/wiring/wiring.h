// The engine wired to the modules it runs with over one open database, in
// the order the core starts them: the "resourceID" and "txID" sequences, the
// modules (event processor, reserved names, resource metadata, controller
// URLs, API features, controllers, notifications and the resource schema
// registry loaded in the read-only storage transaction "qx.Bootstrap"), the
// shared engine settings and the transaction factory, the bootstrap in the
// read-only engine transaction "PlatformBootstrap", and the notification
// queue cleanup. The core object is built on one of these; the engine's test
// harness uses the same wiring, with its hooks.
//
// Thread safety: NewTx and the accessors from any thread once Start
// returned; Stop and the destructor from the owner's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/core/transaction/events/adapters.h"
#include "platform/core/transaction/factory.h"
#include "platform/core/transaction/settings.h"
#include "platform/core/transaction/tx.h"
#include "platform/db/storage.h"
#include "platform/model/sequence.h"
#include "platform/modules/cachecleanup/cachecleanup.h"
#include "platform/modules/notify/module.h"
#include "platform/modules/resourceschema/resourceschema.h"
#include "platform/modules/sysevent/processor.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/tracing/tracing.h"

namespace orvane::kxgrpc {
class Proxy;
}

namespace orvane::core::wiring {

using namespace std::chrono_literals;

// A sequence of the database as the engine's number source.
class SequenceIDs final : public transaction::IDGenerator {
 public:
  explicit SequenceIDs(std::unique_ptr<model::Sequence> s) : sequence_(std::move(s)) {}
  kx::Result<uint64_t> Next(const kxctx::Context& ctx) override { return sequence_->Next(ctx); }

 private:
  std::unique_ptr<model::Sequence> sequence_;
};

using EventTxWrap =
    std::function<std::unique_ptr<modules::sysevent::Tx>(std::unique_ptr<modules::sysevent::Tx>)>;
using CleanupTxWrap = std::function<std::unique_ptr<modules::notify::background::Tx>(
    std::unique_ptr<modules::notify::background::Tx>, std::string_view name)>;
// Sees every storage transaction the event processor opens for itself.
using StorageTxHook = std::function<void(std::string_view name, db::LLTx& tx)>;

struct Options {
  // Default Nop. The engine's modules log under named children of it.
  kxlog::Logger logger = kxlog::Nop();
  // Absent: a tracer that records nothing.
  std::shared_ptr<tracing::TraceTracer> tracer;
  // Absent: RealClock.
  std::shared_ptr<const transaction::Clock> clock;
  // Bounds the event processor's stop once its running events are done.
  std::chrono::nanoseconds stop_time_limit = 60s;
  // Handed to the API features module.
  std::shared_ptr<kxgrpc::Proxy> proxy;
  // The notifications module together with the resource schema registry
  // (the subscription type's schema makes a subscription's "settings").
  bool notifications = true;
  // Starts the notification queue cleanup. REQUIRES: notifications.
  bool notify_cleanup = true;
  // Reserved names, resource metadata, controller URLs, API features and
  // the controllers module (whose schema the bootstrap declares).
  bool modules = true;
  // Applied to the shared settings once the wiring has filled them.
  std::function<void(transaction::Settings&)> adjust_settings;
  // Test hooks; absent means none. Wraps each event transaction.
  EventTxWrap wrap_event_tx;
  // Sees each storage transaction the event processor opens for itself.
  StorageTxHook on_storage_tx;
  // Wraps each transaction of the notification queue cleanup.
  CleanupTxWrap wrap_cleanup_tx;
};

class Engine {
 public:
  // Builds and starts everything the header lists, in that order, on ctx,
  // which must outlive the engine. Errors: the sequences' and the
  // notifications module's unchanged; "failed to init resource schemas
  // module: %w"; the bootstrap transaction's unchanged; "platform modules
  // bootstrap failed: %w"; the queue cleanup's unchanged. On a failure what
  // was started is stopped before Start returns; the database stays open.
  static kx::Result<std::unique_ptr<Engine>> Start(const kxctx::Context& ctx, db::LLDb& database,
                                                   Options options);

  // Stop, then release.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The notifications module (its queue cleanup stops and every long poll
  // ends), then the event processor (it waits for its running events).
  // Later calls do nothing.
  void Stop();

  // A writable transaction takes the next "txID" number (its failure is
  // returned and nothing is opened); a read-only one has number 0.
  kx::Result<std::unique_ptr<transaction::Tx>> NewTx(const kxctx::Context& ctx,
                                                     interfaces::itx::TxOptions options);
  // The same function, as the factories of the modules take it.
  transaction::events::NewTxFunc TxFactory();

  // Starts worker with this engine's transactions. REQUIRES: the worker
  // is stopped before the engine.
  void StartCacheCleanup(modules::cachecleanup::CacheControl& worker);

  db::LLDb& Database() { return db_; }
  modules::sysevent::EventProcessor& Processor() { return *processor_; }
  // Null without notifications.
  const std::shared_ptr<modules::notify::Module>& Notifications() { return notify_; }
  // Null without notifications.
  const std::shared_ptr<modules::resourceschema::Registry>& ResourceSchemas() { return schemas_; }

 private:
  Engine(db::LLDb& database, Options options) : db_(database), options_(std::move(options)) {}

  [[nodiscard]] kxerr::Error initModules(const kxctx::Context& ctx, db::LLTx& init,
                                         std::unique_ptr<model::Sequence> resourceIDs);
  [[nodiscard]] kxerr::Error initNotifications(const kxctx::Context& ctx, db::LLTx& init);
  [[nodiscard]] kxerr::Error bootstrap(const kxctx::Context& ctx);

  db::LLDb& db_;
  const Options options_;
  bool stopped_ = false;
  transaction::Settings settings_ = transaction::NewSettings();
  // Destroyed in reverse: the factory's settings call into the processor,
  // whose workers call the factory.
  std::unique_ptr<modules::sysevent::EventProcessor> processor_;
  std::unique_ptr<transaction::Factory> factory_;
  std::shared_ptr<modules::notify::Module> notify_;
  std::shared_ptr<modules::resourceschema::Registry> schemas_;
  // Null without modules.
  std::shared_ptr<const modules::controllers::Module> controllers_;
};

}  // namespace orvane::core::wiring
