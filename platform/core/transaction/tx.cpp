#include "platform/core/transaction/tx.h"

#include <exception>
#include <utility>

#include "platform/core/transaction/changes_report.h"
#include "platform/core/transaction/tx_notify.h"
#include "platform/core/transaction/well_known_errors.h"
#include "platform/model/logfield/logfield.h"
#include "platform/modules/modhandlers/modhandlers.h"
#include "platform/modules/notify/module.h"
#include "platform/modules/resourceschema/store.h"
#include "util/kxstrings/kxstrings.h"
#include "util/tracing/tracing.h"

namespace orvane::core::transaction {

size_t FieldIDHash::operator()(const model::FieldID& f) const noexcept {
  size_t h = std::hash<uint64_t>()(f.ResourceID().Uint64());
  return h ^ (std::hash<std::string>()(f.Name()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

kxlog::Field ChangesSummary(const Tx& tx) {
  return changesLogReport(tx, tx.report_sections_, tx.events_handled_);
}

namespace {

// The settings a transaction runs with: a missing logger drops everything, a
// missing clock is the system's.
Settings Completed(Settings s) {
  static const kxlog::Logger kDropAll = kxlog::Nop();
  if (!s.logger) s.logger = kDropAll;
  if (!s.clock) s.clock = RealClock();
  return s;
}

}  // namespace

std::unique_ptr<Tx> New(const kxctx::Context& ctx, uint64_t persistentID, std::string name,
                        std::unique_ptr<db::LLTx> t, Settings settings) {
  return std::unique_ptr<Tx>(new Tx(ctx, persistentID, std::move(name), std::move(t), std::move(settings)));
}

Tx::Tx(const kxctx::Context& ctx, uint64_t persistentID, std::string name,
       std::unique_ptr<db::LLTx> t, Settings settings)
    : ctx_(ctx),
      settings_(Completed(std::move(settings))),
      logger_(*settings_.logger),
      persistent_id_(persistentID),
      name_(std::move(name)),
      t_(std::move(t)) {
  setStage("open");
  // The registry writes no record through its logger: it gets the
  // transaction's own rather than a named child made for every transaction.
  module_handlers_ = std::make_unique<modules::modhandlers::Registry>(*settings_.logger);

  // Resource schemas: the first module object, so that its hook flushes and
  // publishes last.
  if (settings_.resourceSchemas) {
    resource_schemas_ = settings_.resourceSchemas->Store(*t_);
    setReportSection(ReportSection::kResourceSchemaChanges,
                     [store = resource_schemas_.get()](model::logfield::Section& report) {
                       store->UpdateCommitReport(report);
                     });
  }

  // Notifications: the control, then the bookkeeping, so that at commit the
  // registry is updated and unlocked before this transaction's readers wake.
  if (settings_.notify) {
    notify_control_ = settings_.notify->NewNotifyControl(*t_);
    setReportSection(
        ReportSection::kNotificationsGenerated,
        [c = notify_control_](model::logfield::Section& report) { c->UpdateCommitReport(report); });
    notify_view_ = std::make_unique<NotifyTxView>(*this);
    subscription_control_ =
        settings_.notify->NewSubscriptionController(*notify_view_, *t_, *module_handlers_);
    setReportSection(ReportSection::kSubscriptionChanges,
                     [c = subscription_control_](model::logfield::Section& report) {
                       c->UpdateCommitReport(report);
                     });
  }

  // Controllers: the last module object; it registers its handlers.
  if (settings_.controllerFabric) {
    controllers_module_ =
        settings_.controllerFabric->NewTxModule(controllers_driver_, resource_schemas_.get());
  }
}

// A transaction dropped without Commit or Discard still releases its storage
// transaction and tells the hooks.
Tx::~Tx() { Discard(); }

modules::modhandlers::Registry& Tx::Handlers() { return *module_handlers_; }

void Tx::setStage(std::string_view name) {
  stage_ = std::string(name);
  logger_.SetStage(stage_);
}

db::Time Tx::now() const {
  return db::Time::FromUnixMilli(db::Time(settings_.clock->Now()).UnixMilli());
}

kxerr::Error Tx::Commit() {
  std::lock_guard lock(commit_mu_);
  if (discarded_) {
    return kxerr::Newf("attempt to commit transaction '0x{:X}' after discard", persistent_id_);
  }
  if (commit_entered_) {
    return kxerr::Wrapf(db::ErrCommitted, "attempt to commit transaction '0x{:X}' again",
                        persistent_id_);
  }
  commit_entered_ = true;
  if (t_->IsReadOnly()) {
    return kxerr::Wrap(t_->Commit(), "readonly transaction commit failed");
  }
  try {
    return writableCommit();
  } catch (const std::exception& e) {
    // The panic record raises a fault of its own, which carries on
    // unwinding past the released commit lock.
    logger_.Panic("transaction commit panic", ChangesSummary(*this),
                  kxlog::String("panicErr", e.what()));
  }
}

kxerr::Error Tx::writableCommit() {
  logger_.Debug("performing platform transaction commit");
  if (kxerr::Error err = postProcess()) {
    logger_.Error("platform transaction post processing error", ChangesSummary(*this),
                  kxlog::Err(err));
    return kxerr::Newf("cannot handle post processing: {}", err);
  }
  logger_.Debug("running module handlers");
  if (kxerr::Error err = runModuleHandlers()) {
    logger_.Error("module handler error", ChangesSummary(*this), kxlog::Err(err));
    return kxerr::Wrap(err, "module handler error");
  }
  logger_.Debug("persisting tx info in DB");
  auto info = persistTxInfo();
  if (!info) {
    logger_.Error("failed to persist transaction info in DB", ChangesSummary(*this),
                  kxlog::Err(info.error()));
    return kxerr::Newf("cannot persist transaction info in DB: {}", info.error());
  }
  assertStateRightBeforeCommit();
  logger_.Debug("registering transaction in event processor");
  setStage("commit");
  settings_.registerTransaction(persistent_id_, std::move(*info), *t_);
  if (kxerr::Error err = t_->Commit()) {
    if (kxerr::Is(err, db::ErrConflict)) {
      // A conflict is common and its record seldom written: the report of
      // a large transaction takes as much memory as its working set.
      if (logger_.Enabled(kxlog::Level::kInfo)) logger_.Info("Commit conflict", ChangesSummary(*this));
    } else {
      logger_.Error("failed to commit platform transaction", ChangesSummary(*this),
                    kxlog::String("error", err.String()));
    }
    return kxerr::Newf("cannot commit: {}", err);
  }
  // The report costs more than a small transaction's own commit: built only
  // for a record that is written.
  const kxlog::Level level = settings_.extendedInfoLogs ? kxlog::Level::kInfo : kxlog::Level::kDebug;
  if (logger_.Enabled(level)) {
    const kxlog::Field summary[] = {ChangesSummary(*this)};
    logger_.Log(level, "Transaction commit", summary);
  }
  return {};
}

kxerr::Error Tx::postProcess() {
  setStage("post-processing");
  // The stages run in this fixed order and stop at the first error. Each
  // lives in the file named beside it.
  using Stage = kxerr::Error (Tx::*)();
  static const std::vector<Stage> kStages = {
      &Tx::postHandleResourceDelete,           // stage_resource_delete.cpp
      &Tx::postResolveFieldReferences,         // stage_resolve_field_references.cpp
      &Tx::postHandleServiceFieldStateChange,  // stage_field_state_change.cpp
      &Tx::postHandleInputFieldStateChange,    // stage_field_state_change.cpp
      &Tx::postHandleResourceError,            // stage_resource_error.cpp
      &Tx::postHandleResourceStateChange,      // stage_resource_state_change.cpp
      &Tx::postHandleOutputFieldStateChange,   // stage_output_field_state_change.cpp
      &Tx::postHandleAllFieldStateChange,      // stage_field_state_change.cpp
      &Tx::postWriteStates,                    // stage_write_states.cpp
      &Tx::postNotifyDuplicates,               // stage_notify_duplicates.cpp
      &Tx::postNotifySubscribers,              // stage_notify_subscribers.cpp
  };
  for (Stage s : kStages) {
    if (kxerr::Error err = (this->*s)()) return err;
  }
  return {};
}

kxerr::Error Tx::runModuleHandlers() {
  setStage("modules");
  for (auto& [rid, rc] : resource_state_changes_) {
    // A summary no handler takes is not built.
    if (!rc->HasNew() || !module_handlers_->HasHandlersFor(rc->ResourceType())) continue;
    model::ResourceChangeSummary summary = rc->CreateChangeSummary();
    summary.FieldChanges = rc->FieldChangeSummaries();
    if (kxerr::Error err = module_handlers_->Handle(summary)) return err;
  }
  return {};
}

kx::Result<model::TxInfo> Tx::persistTxInfo() {
  setStage("tx-info");
  // No span: nothing reads its context, and ended spans are kept nowhere.
  model::TxInfo info;
  info.FieldsAffected = fields_affected_;
  info.Handled = events_handled_;
  info.Events = generatedEvents();
  if (kxerr::Error err = t_->SetValue(model::TxInfoKey(persistent_id_), info)) return kx::Err(err);
  return info;
}

Tx::ProducerSpan Tx::startProducerSpan(std::string_view name, std::string_view shortName) const {
  static const std::shared_ptr<tracing::TraceTracer> kNopTracer = tracing::NewNop();
  tracing::TraceTracer& tracer = settings_.tracer ? *settings_.tracer : *kNopTracer;
  auto [spanCtx, span] = tracing::Start(
      settings_.span.UpdateCtx(ctx_), tracer, name,
      {tracing::WithSpanKind(tracing::SpanKind::kProducer),
       tracing::WithAttributes({tracing::Attribute{"short.name", std::string(shortName)}})});
  return ProducerSpan(std::move(spanCtx), std::move(span));
}

model::TxEventId Tx::fireEvent(std::shared_ptr<model::SystemEvent> event) {
  model::ImmutableKey key = event->Key();
  if (auto it = events_generated_.find(key); it != events_generated_.end()) {
    it->second.event->MergeFrom(*event);
    return model::TxEventId{persistent_id_, it->second.index};
  }
  uint32_t index = next_event_index_++;
  events_generated_.emplace(std::move(key), eventWithIndex{index, std::move(event)});
  return model::TxEventId{persistent_id_, index};
}

std::vector<model::SystemEventInfo> Tx::generatedEvents() const {
  std::vector<model::SystemEventInfo> events(events_generated_.size());
  for (const auto& [key, e] : events_generated_)
    events[e.index] = model::SystemEventInfo{e.event, persistent_id_};
  return events;
}

void Tx::assertStateRightBeforeCommit() const {
  for (const auto& [rid, rc] : resource_state_changes_) rc->assertState();
}

void Tx::Discard() {
  std::lock_guard lock(commit_mu_);
  if (discarded_) return;
  discarded_ = true;
  t_->Discard();
}

kxerr::Error Tx::checkWritable(std::string_view) const {
  if (t_->IsReadOnly()) return interfaces::itx::ErrReadOnly;
  return {};
}

}  // namespace orvane::core::transaction
