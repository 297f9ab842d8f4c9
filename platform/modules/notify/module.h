// The notification module: the one object through which the server core owns
// everything about subscriptions and notifications: the subscription
// registry, the queue reader with its long poll and the persistent sequence
// that numbers notifications. It restores the registry and declares the
// subscription resource's schema at bootstrap, and makes the two objects that
// every engine transaction carries: the notification control and the
// subscription bookkeeping. It also owns the background cleanup of queues.
//
// Thread safety: every method may be called from any thread once New
// returned; Bootstrap runs once, before any transaction commits.
#pragma once

#include <memory>
#include <string>

#include "platform/db/storage.h"
#include "platform/model/sequence.h"
#include "platform/modules/notify/background/controller.h"
#include "platform/modules/notify/notify_control.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "platform/modules/notify/notifyread/registry.h"
#include "platform/modules/notify/subs_controller.h"
#include "platform/modules/resourceschema/resourceschema.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/tracing/tracing.h"

namespace orvane::modules::notify {

// The prefix of the subscription fields that attach filters: "filter/"
// followed by the filter's name within the subscription.
inline const std::string FilterFieldNamePrefix = "filter/";

class Module {
 public:
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Rebuilds the registry from the stored resources (errors unchanged), then
  // declares the subscription type's schema: one GenericOTW field "settings".
  [[nodiscard]] kxerr::Error Bootstrap(Driver& tx, resourceschema::Registry& schemas);

  // A control added as a hook of tx. REQUIRES: the module outlives tx.
  std::shared_ptr<NotifyControl> NewNotifyControl(db::LLTx& tx);
  // The bookkeeping of one transaction: its handlers go into handlers, and
  // it is added as a hook of tx.
  // REQUIRES: the module, driver and handlers outlive tx.
  std::shared_ptr<SubsController> NewSubscriptionController(Driver& driver, db::LLTx& tx,
                                                            modhandlers::Registry& handlers);

  // Starts the background cleanup; its error is returned. REQUIRES: New was
  // given the cleanup's transaction factory.
  [[nodiscard]] kxerr::Error Start(const kxctx::Context& ctx);
  // Stops the background cleanup, then ends every waiting long poll with
  // ErrReaderStopped; transactions may still generate and store
  // notifications.
  void Stop();

  notify::notifyread::Registry& Registry() { return *registry_; }
  notify::notifyread::Reader& Reader() { return *reader_; }
  background::Controller& Background() { return *background_; }

 private:
  friend kx::Result<std::unique_ptr<Module>> New(const kxctx::Context& ctx,
                                                 const kxlog::Logger& logger, db::LLDb& database,
                                                 notifyread::NewTxFunc readerTx,
                                                 background::NewTxFunc backgroundTx,
                                                 std::shared_ptr<tracing::TraceTracer> tracer);
  Module(const kxctx::Context& ctx, const kxlog::Logger& logger)
      : ctx_(ctx), logger_(logger) {}

  kxctx::Context ctx_;
  kxlog::Logger logger_;
  std::unique_ptr<model::Sequence> event_ids_;
  std::unique_ptr<notify::notifyread::Registry> registry_;
  std::unique_ptr<notify::notifyread::Reader> reader_;
  std::unique_ptr<background::Controller> background_;
};

// The module over database: leases the first block of the "eventID"
// sequence (1024 numbers) in a transaction of its own (its error is
// returned), then builds the registry, the reader and the background
// cleanup (stopped, with the batch runner's default sizes; its spans go to
// tracer). The reader's long polls end with ctx. logger is the module's (the
// core names it "Notify").
kx::Result<std::unique_ptr<Module>> New(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                        db::LLDb& database, notifyread::NewTxFunc readerTx,
                                        background::NewTxFunc backgroundTx = {},
                                        std::shared_ptr<tracing::TraceTracer> tracer = {});

}  // namespace orvane::modules::notify
