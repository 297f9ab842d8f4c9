/*
 * Builds the notification module and ties its parts to transactions. New leases event numbers and
 * then creates the registry, the reader over it and the cleanup over the reader, an order fixed by
 * the references each takes. Bootstrap must fill the registry before transactions commit. After
 * that, each transaction gets its own control and bookkeeping, attached as hooks so that they
 * follow its outcome.
 */
#include "platform/modules/notify/module.h"

namespace orvane::modules::notify {

kx::Result<std::unique_ptr<Module>> New(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                        db::LLDb& database, notifyread::NewTxFunc readerTx,
                                        background::NewTxFunc backgroundTx,
                                        std::shared_ptr<tracing::TraceTracer> tracer) {
  // The constructor is private and open to New as a friend, which std::make_unique is not.
  std::unique_ptr<Module> m(new Module(ctx, logger));
  auto seq = model::NewSequence(ctx, "eventID", database, model::EventIDSequenceKey, 1024);
  if (!seq) return kx::Err(seq.error());
  m->event_ids_ = std::move(*seq);
  auto* ids = m->event_ids_.get();
  // Numbers are handed out only once the reader, which keeps them in
  // flight until their commit ends, exists.
  Module* self = m.get();
  m->registry_ = std::make_unique<notify::notifyread::Registry>(logger, [ids, self](const kxctx::Context& c) {
    // reader_ is read when a number is asked for, not when the lambda is made, since it is still
    // null here. The captured pointer stays good when the unique_ptr is returned, because the
    // module itself does not move.
    return self->reader_->Starts().Take([&] { return ids->Next(c); });
  });
  m->reader_ =
      std::make_unique<notify::notifyread::Reader>(ctx, logger, std::move(readerTx), *m->registry_);
  m->background_ = std::make_unique<background::Controller>(logger, std::move(tracer), *m->reader_,
                                                            FilterFieldNamePrefix, std::move(backgroundTx),
                                                            db::BatchSettings{});
  return m;
}

kxerr::Error Module::Bootstrap(Driver& tx, resourceschema::Registry& schemas) {
  if (auto err = RestoreState(tx, *registry_, FilterFieldNamePrefix, logger_.Named("Registry"))) return err;
  auto settings = model::NewFieldSchema(model::FieldTypeGenericOTW, "settings");
  if (!settings) return settings.error();
  schemas.AddSchema(notifyread::SubscriptionType, {*settings});
  return {};
}

std::shared_ptr<NotifyControl> Module::NewNotifyControl(db::LLTx& tx) {
  auto c = std::make_shared<NotifyControl>(tx, *registry_, *reader_);
  tx.AddHook(c);
  return c;
}

std::shared_ptr<SubsController> Module::NewSubscriptionController(Driver& driver, db::LLTx& tx,
                                                                  modhandlers::Registry& handlers) {
  auto c = std::make_shared<SubsController>(*registry_, driver, FilterFieldNamePrefix,
                                            logger_.Named("Registry"));
  c->RegisterHandlers(handlers);
  tx.AddHook(c);
  return c;
}

kxerr::Error Module::Start(const kxctx::Context& ctx) { return background_->Start(ctx); }

void Module::Stop() {
  // The cleanup holds a reference to the reader, so it is stopped first.
  background_->Stop();
  reader_->Stop();
  logger_.Warn("notify module was stopped");
}

}  // namespace orvane::modules::notify
