// The controller object, its main notifications and the json/getField kind.
#include "platform/core/inserver/getfield/getfield.h"

#include <utility>

#include "platform/core/inserver/getfield/controller.h"
#include "platform/core/inserver/getfield/watch.h"
#include "platform/core/inserver/modulesdk/die.h"
#include "platform/core/inserver/modulesdk/own_subscription.h"
#include "platform/model/convert/convert.h"
#include "qxapi/qxapiproto/types.h"
#include "qxapiproto/api_types.pb.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxfmt/kxfmt.h"
#include "util/tracing/tracing.h"

namespace orvane::core::inserver::getfield {
namespace {

namespace pb = ::Velmorin::QX;

// Builds one of two filters for the type: either the input-set and deleted events, or the ready
// event alone. The handlers depend on this split, since processGetFieldNotification accepts only
// the first pair and processGetFieldReady only the second, and both answer anything else with
// unexpectedEvent.
pb::RTypes::NotificationFilter typeFilter(const pb::Base::ResourceType& t,
                                          bool inputSetAndDeleted) {
  pb::RTypes::NotificationFilter f = qxapiproto::Filter(t);
  auto* e = f.mutable_event_filter();
  if (inputSetAndDeleted) {
    e->set_input_set(true);
    e->set_resource_deleted(true);
  } else {
    e->set_resource_ready(true);
  }
  return f;
}

}  // namespace

// Shared by the ready handler, startWatchingGetFieldTarget and the watch handler, so a getField
// gets the same text whether the field is ruled out at once or after a wait.
std::string notFoundMessage(model::FieldType t, const std::string& name, model::ResourceID target,
                            const model::ResourceType& targetType) {
  return fmt::format("{} field {} not found in resource {} ({})", t.String(), kxfmt::Quote(name),
                     kxfmt::Quote(target.String()), targetType.String());
}

std::string unwatchableMessage(model::FieldType t) {
  return fmt::format("field type {} cannot be watched", kxfmt::Quote(t.String()));
}

// REQUIRES: n has a summary, as it is read without a check. The result is an error and not an ack;
// both callers in the getField path return it before they open a transaction.
kxerr::Error unexpectedEvent(const kxlog::Logger& logger, const model::Notification& n) {
  logger.Error("unexpected resource event");
  return kxerr::Newf("unexpected event for {}: {}",
                     kxfmt::Quote(n.Summary()->ResourceType.String()), kxfmt::Quote(n.String()));
}

// Runs before the filter name is looked at, so it must cope with any notification: one without a
// summary gets empty resourceType and resourceID fields. The span path ties the log lines to the
// trace of ctx.
kxlog::Logger withNotificationFields(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                     const model::Notification& n) {
  const auto& s = n.Summary();
  return logger.With(kxlog::String("notificationID", n.ID().String()),
                     kxlog::String("resourceType", s ? s->ResourceType.String() : std::string()),
                     kxlog::String("resourceID", s ? s->ResourceID.String() : std::string()),
                     kxlog::String("spanPath", tracing::SpanFromCtx(ctx).Info.Path));
}

std::unique_ptr<modulesdk::ModuleController> New(interfaces::iplatform::Platform& platform,
                                                 Config config) {
  auto c = std::make_shared<Controller>(platform, std::move(config));
  return modulesdk::NewModuleController(std::move(c), platform);
}

Controller::Controller(interfaces::iplatform::Platform& platform, Config config)
    : platform_(platform), config_(std::move(config)), dispatcher_(std::make_shared<Dispatcher>()) {
  // Checks config_ and not config, which the initializer list has already moved from. A missing
  // long poll thus shows when the controller is built, not when the first listener needs it.
  kxerr::Assert(static_cast<bool>(config_.read_async), "get-field: Config.read_async is required");
}

// The body runs before any member is destroyed, so the dispatcher stops while platform_ and
// config_ still exist. Dropping the shared_ptr alone would not stop it as long as another holder
// is left.
Controller::~Controller() { dispatcher_->Stop(); }

// The filter names are the keys by which processMainNotification picks a handler, so a name
// changed here must change there too, or its notifications end as "unknown filter".
interfaces::iplatform::Filters Controller::Filters() {
  interfaces::iplatform::Filters f;
  f.emplace(model::NotificationFilterName("get-field"),
            typeFilter(qxapiproto::GetFieldV1Type(), true));
  // A second filter on the same type, because structural getFields are served when ready and
  // ephemeral ones when their inputs are set. The filter does not tell the kinds apart: an
  // ephemeral getField that becomes ready is notified here too, and processGetFieldReady just acks
  // it.
  f.emplace(model::NotificationFilterName("get-field-ready"),
            typeFilter(qxapiproto::GetFieldV1Type(), false));
  f.emplace(model::NotificationFilterName("create-map"),
            typeFilter(qxapiproto::CreateMapV1Type(), true));
  return f;
}

interfaces::iplatform::Schemas Controller::Schemas() {
  google::protobuf::RepeatedPtrField<pb::API::ResourceSchema> schemas;
  *schemas.Add() = qxapiproto::GetFieldV1Schema();
  *schemas.Add() = qxapiproto::CreateMapV1Schema();
  auto m = model::convert::ResourceSchemasToModel(schemas);
  // The return below dereferences m, so this relies on die not returning.
  if (!m)
    modulesdk::detail::die(config_.logger, "failed to convert get-field resource schemas",
                           kxlog::Err(m.error()));
  return interfaces::iplatform::Schemas(m->begin(), m->end());
}

// Tells the kit what to restore after a start: for both resource types restoreListener is run on
// each resource, and only the key under which its ID is logged differs.
modulesdk::RestoreStateConfig Controller::Bootstrap() {
  // The callbacks outlive this call and keep logKey as a string_view, so step must be given string
  // literals; a temporary string would leave them a dangling view. They also hold this, so the
  // config must not be used after the controller is gone.
  auto step = [this](std::string_view logKey) {
    return
        [this, logKey](const kxctx::Context& ctx, itx::Tx& tx, bool, model::ResourceID id,
                       const model::ResourceInfo&) { return restoreListener(ctx, tx, logKey, id); };
  };
  modulesdk::RestoreStateConfig cfg;
  cfg.restore.push_back(
      {model::convert::ResourceTypeToModel(&qxapiproto::GetFieldV1Type()), {}, step("getFieldID")});
  cfg.restore.push_back({model::convert::ResourceTypeToModel(&qxapiproto::CreateMapV1Type()),
                         {},
                         step("createMapID")});
  return cfg;
}

// Covers the controller's main subscription only. Notifications of the watch subscriptions do not
// come this way; their listeners read them. REQUIRES: ctl_ is set.
modulesdk::ProcessNotificationsConfig Controller::Handlers() {
  return {ctl_->SubscriptionID(),
          [this](const kxctx::Context& ctx, const kxlog::Logger& logger,
                 const model::Notification& n) { return processMainNotification(ctx, logger, n); }};
}

// The migration serves getFields that were already waiting in the database, in batches, and stores
// a cursor after each. 2500 waiting getFields make batches of 1000, 1000 and 500; with the cursor
// on the third of five, only the fourth and fifth are served.
std::vector<modulesdk::ModuleMigration> Controller::Migrations() {
  return {[this](const kxctx::Context& ctx, const kxlog::Logger& logger,
                 const model::ControllerInfo& info) { return migration000(ctx, logger, info); }};
}

// Opens writable transactions only, since each handler at least has an ack to commit. The names
// are more than decoration: the tests count and delay transactions by "GetField.ResourceSet" and
// "GetField.Watch".
kx::Result<std::unique_ptr<itx::Tx>> Controller::newTx(const kxctx::Context& ctx,
                                                       std::string_view name) {
  return platform_.NewTx(ctx, {.name = name, .writable = true});
}

kxerr::Error Controller::processMainNotification(const kxctx::Context& ctx,
                                                 const kxlog::Logger& logger,
                                                 const model::Notification& n) {
  const kxlog::Logger l = withNotificationFields(ctx, logger, n);
  const std::string& name = n.FilterName().String();
  if (name == "get-field") return processGetFieldNotification(ctx, l, n);
  if (name == "get-field-ready") return processGetFieldReady(ctx, l, n.Summary()->ResourceID, &n);
  if (name == "create-map") return processCreateMapNotification(ctx, l, n);
  // Returned without a transaction or an ack, so the notification is not marked as dealt with
  // here.
  return kxerr::Newf("unknown filter: {}", name);
}

kxerr::Error Controller::processGetFieldNotification(const kxctx::Context& ctx,
                                                     const kxlog::Logger& logger,
                                                     const model::Notification& n) {
  // Deletion is tested first: if a summary carries both flags, the listener has to be stopped, not
  // a deleted getField served.
  if (n.Summary()->ResourceDeleted) return processGetFieldDeleted(ctx, logger, n);
  if (n.Summary()->InputSet)
    return processGetFieldResourceSet(ctx, logger, n.Summary()->ResourceID, &n);
  return unexpectedEvent(logger, n);
}

// Serves structural getFields once they are ready. n may be null when there is no notification
// behind the call; the event check is then skipped and the null is handed on to the helpers that
// finish the transaction.
kxerr::Error Controller::processGetFieldReady(const kxctx::Context& ctx,
                                              const kxlog::Logger& logger,
                                              model::ResourceID getFieldID,
                                              const model::Notification* n) {
  if (n != nullptr && !n->Summary()->ResourceReady) return unexpectedEvent(logger, *n);
  auto tx = newTx(ctx, "GetField.ResourceReady");
  if (!tx) return tx.error();
  // Covers each return below, so no error path has to discard the transaction itself.
  DiscardOnExit guard{**tx};
  // Also applied to the outcome of successful calls, so it relies on Wrap leaving an empty error
  // empty.
  auto wrap = [](const kxerr::Error& err) {
    return kxerr::Wrap(err, "failed to process GetField resource Ready notification");
  };
  auto gf = getGetField(**tx, getFieldID);
  if (!gf) {
    logger.Error("failed to load GetField from Platform", kxlog::Err(gf.error()));
    return wrap(sendErrorMessage(**tx, logger, getFieldID, gf.error().String(), n));
  }
  // The getField may have been deleted between the event and this transaction; there is nothing
  // left to serve, but the notification still needs its ack.
  if (gf->is_deleted) {
    logger.Info("get field is already deleted");
    return wrap(ackAndCommit(**tx, n));
  }
  // The counterpart of the kind check in processGetFieldResourceSet. Together they give each of
  // the two kinds one handler; without them an ephemeral getField would be served on both events.
  if (gf->kind != model::ResourceKindStructural) {
    logger.Debug("ignoring ready event of ephemeral getField resource");
    return wrap(ackAndCommit(**tx, n));
  }
  // Makes a repeated call harmless: a getField that already has its result is only acked.
  if (gf->result.IsSet()) {
    logger.Info("result field already is set", kxlog::String("result", gf->result.String()));
    return wrap(ackAndCommit(**tx, n));
  }
  const WatchFieldSettings& s = gf->watch_settings;
  if (!isWatchableType(s.field_type)) {
    logger.Debug("GetField does not support given field type",
                 kxlog::String("fieldType", s.field_type.String()));
    return wrap(sendErrorMessage(**tx, logger, getFieldID, unwatchableMessage(s.field_type), n));
  }
  // An empty message means the name fits. This comes before the name is used to build a field ID
  // for the lookup below.
  if (std::string tooLong = nameTooLongMessage("field", s.field_name); !tooLong.empty()) {
    return wrap(sendErrorMessage(**tx, logger, getFieldID, tooLong, n));
  }
  // Value() below needs a target, and a watch that holds an error has none, so the getField is
  // acked and left alone.
  if (gf->watch.HasError()) return wrap(ackAndCommit(**tx, n));

  const model::ResourceID target = gf->watch.Value();
  // Three outcomes: an existing field is passed to the result at once, without a subscription; a
  // missing one is decided on below; any other error is reported to the getField.
  auto field = (*tx)->GetFieldInfo(target.Field(s.field_name));
  if (field) return wrap(sendGetFieldResult(**tx, logger, getFieldID, s.field_type, n, *field));
  if (!kxerr::Is(field.error(), itx::ErrFieldNotExists)) {
    return wrap(sendErrorMessage(**tx, logger, getFieldID, field.error().String(), n));
  }
  // Of the missing fields only an output is waited for here. For example, a missing "out" of type
  // Output starts a watch, while a missing input gets the not-found message straight away.
  if (s.field_type == model::FieldTypeOutput) {
    return wrap(startWatchingGetFieldTarget(ctx, logger, **tx, getFieldID, n, *gf));
  }
  auto info = (*tx)->GetResourceInfo(target, {});
  if (!info) return wrap(sendErrorMessage(**tx, logger, getFieldID, field.error().String(), n));
  const std::string msg = notFoundMessage(s.field_type, s.field_name, target, info->Type());
  logger.Debug(msg);
  return wrap(sendErrorMessage(**tx, logger, getFieldID, msg, n));
}

// Serves ephemeral getFields, both on input-set events and for the migration, which opens one such
// transaction per getField. With a null n the check for a changed field is skipped.
kxerr::Error Controller::processGetFieldResourceSet(const kxctx::Context& ctx,
                                                    const kxlog::Logger& logger,
                                                    model::ResourceID getFieldID,
                                                    const model::Notification* n) {
  auto tx = newTx(ctx, "GetField.ResourceSet");
  if (!tx) return tx.error();
  DiscardOnExit guard{**tx};
  auto wrap = [](const kxerr::Error& err) {
    return kxerr::Wrap(err, "failed to process GetField resource set");
  };
  // An input-set event may concern another input. Only a change of kResourceField can give the
  // getField a target, so other changes are acked before anything is loaded.
  if (n != nullptr && !isValueOfFieldChanged(kResourceField, n)) return wrap(ackAndCommit(**tx, n));
  auto gf = getGetField(**tx, getFieldID);
  if (!gf) {
    logger.Error("failed to load GetField from Platform", kxlog::Err(gf.error()));
    return wrap(sendErrorMessage(**tx, logger, getFieldID, gf.error().String(), n));
  }
  if (gf->kind == model::ResourceKindStructural) {
    logger.Debug("ignoring non-ready event of structural getField resource");
    return wrap(ackAndCommit(**tx, n));
  }
  if (gf->is_deleted) {
    logger.Info("get field is already deleted");
    return wrap(ackAndCommit(**tx, n));
  }
  // Stricter than the IsSet check of the ready handler: any status other than empty ends the work
  // here.
  if (gf->result.ValueStatus() != model::ValueStatusEmpty) {
    logger.Info("result field already is set", kxlog::String("result", gf->result.String()));
    return wrap(ackAndCommit(**tx, n));
  }
  const WatchFieldSettings& s = gf->watch_settings;
  if (!isWatchableType(s.field_type)) {
    logger.Error("GetField does not support given field type",
                 kxlog::String("fieldType", s.field_type.String()));
    return wrap(sendErrorMessage(**tx, logger, getFieldID, unwatchableMessage(s.field_type), n));
  }
  if (std::string tooLong = nameTooLongMessage("field", s.field_name); !tooLong.empty()) {
    return wrap(sendErrorMessage(**tx, logger, getFieldID, tooLong, n));
  }
  if (gf->watch.HasError()) return wrap(ackAndCommit(**tx, n));

  auto field = (*tx)->GetFieldInfo(gf->watch.Value().Field(s.field_name));
  if (field) return wrap(sendGetFieldResult(**tx, logger, getFieldID, s.field_type, n, *field));
  // Unlike in the ready handler, the error goes back to the caller: nothing is committed, and
  // neither an ack nor an error on the getField is written.
  if (!kxerr::Is(field.error(), itx::ErrFieldNotExists)) return wrap(field.error());
  // Every watchable type may wait here, not only outputs; whether the field can still come is
  // judged from the target's locks.
  return wrap(startWatchingGetFieldTarget(ctx, logger, **tx, getFieldID, n, *gf));
}

// Makes the getField wait for a field its caller did not find in the same tx. The checks come
// first, so that no subscription is made for a field that cannot come. REQUIRES: gf.watch has a
// value.
kxerr::Error Controller::startWatchingGetFieldTarget(const kxctx::Context& ctx,
                                                     const kxlog::Logger& logger, itx::Tx& tx,
                                                     model::ResourceID getFieldID,
                                                     const model::Notification* n,
                                                     const GetField& gf) {
  const model::ResourceID target = gf.watch.Value();
  const WatchFieldSettings& s = gf.watch_settings;
  auto info = tx.GetResourceInfo(target, {});
  if (!info) return info.error();
  if (info->IsValueResource()) {
    return sendErrorMessage(
        tx, logger, getFieldID,
        fmt::format("{} field {} cannot be obtained from value resource {} ({})",
                    s.field_type.String(), kxfmt::Quote(s.field_name),
                    kxfmt::Quote(target.String()), info->Type().String()),
        n);
  }
  auto errID = tx.GetResourceErrorID(target);
  if (!errID) return errID.error();
  // Passes on the target's own error by its ID. This comes before the lock check, so a failed
  // target is reported with its real cause and not as a field not found.
  if (errID->IsSet()) return sendError(tx, logger, getFieldID, *errID, n);
  // Once the target's locks rule the field out, no later change could bring it, and a watch would
  // wait for ever.
  if (!canStillGetField(info->IsInputsLocked(), info->IsOutputsLocked(), s.field_type)) {
    return sendErrorMessage(tx, logger, getFieldID,
                            notFoundMessage(s.field_type, s.field_name, target, info->Type()), n);
  }
  // A getField can be served again while it is waiting, and a second subscription must not be made
  // then. The field refers to the subscription as a resource, so its number is turned back into a
  // SubscriptionID.
  if (gf.subscription.HasValue()) {
    const model::SubscriptionID sub(gf.subscription.Value().Uint64());
    auto own = modulesdk::IsOwnSubscription(tx, kOwnSubscriptionKey, getFieldID, sub);
    if (!own) return own.error();
    // The subscription field alone proves nothing: it may point at the controller's main
    // subscription or at somebody else's. Listening there would take notifications meant for
    // another reader, so such a getField gets an error and no listener.
    if (!*own) return refuseForeignSubscription(tx, logger, getFieldID, sub, n);
    logger.Debug("getField already has subscription and watches target resource changes",
                 kxlog::String("getFieldID", getFieldID.String()),
                 kxlog::String("watchedResourceID", target.String()),
                 kxlog::String("subscriptionID", gf.subscription.Value().String()));
    return ackAndCommit(tx, n);
  }
  // Notifications of the watch name the target and not the getField, so the payload carries the
  // getField's ID together with the wanted name and type. processGetFieldWatchedResource reads
  // them back.
  WatchFieldPayload p;
  // Assigns only the settings part of the payload; get_field_id is no part of it and is set
  // separately.
  static_cast<WatchFieldSettings&>(p) = s;
  p.get_field_id = getFieldID.Uint64();
  auto json = encodeWatchFieldPayload(p);
  if (!json)
    return kxerr::Wrap(json.error(), "failed to encode watch settings for notification payload");
  model::FilterPayload payload;
  payload.Set(kGetFieldPayloadKey, db::Bytes(json->begin(), json->end()));
  // A payload that no filter can hold would fail the subscription, which
  // the kit takes for a broken invariant: the getField hears of it instead.
  if (kxerr::Error err = payload.Validate()) {
    return sendErrorMessage(tx, logger, getFieldID,
                            kxerr::Wrap(err, "cannot watch target resource").String(), n);
  }
  // The getField's ID ends the filter name, so two getFields that watch the same target have
  // different names. The call also gets n and has to ack and commit: nothing after it does, and
  // the caller's guard would discard the subscription.
  auto sub = subscribeForFieldChanges(
      tx, getFieldID, target, std::string(kGetFieldWatchFilterPrefix) + "/" + getFieldID.String(),
      payload, n);
  if (!sub) return sub.error();
  // Only after the subscription succeeded, so that no listener polls one that was never stored.
  listenWatchSubscription(ctx, "getFieldID", getFieldID, *sub);
  return {};
}

// Handles a change of a watched target, read by a listener. All listeners share one dispatcher
// thread, so no two of these transactions overlap. Each call either finishes the wait and detaches
// the filter, or acks and leaves the filter in place for the next change.
kxerr::Error Controller::processGetFieldWatchedResource(const kxctx::Context& ctx,
                                                        const kxlog::Logger& logger,
                                                        const model::Notification& n) {
  auto tx = newTx(ctx, "GetField.Watch");
  if (!tx) return tx.error();
  DiscardOnExit guard{**tx};
  auto wrap = [](const kxerr::Error& err) {
    return kxerr::Wrap(err, "failed to process watched resource");
  };
  const model::ResourceChangeSummary& summary = *n.Summary();
  auto p = getWatchFieldPayload(n.Payload());
  if (!p) {
    logger.Error("failed to read filter payload of watched resource change notification",
                 kxlog::Err(p.error()));
    return wrap(sendErrorMessage(**tx, logger, summary.ResourceID, p.error().String(), &n));
  }
  // The summary's ResourceID is the watched target; the getField to answer is known from the
  // payload alone.
  const model::ResourceID getFieldID(p->get_field_id);
  auto gf = getGetField(**tx, getFieldID);
  if (!gf) {
    logger.Error("failed to read GetField resource",
                 kxlog::String("getFieldID", getFieldID.String()), kxlog::Err(gf.error()));
    return wrap(sendErrorMessage(**tx, logger, getFieldID, gf.error().String(), &n));
  }
  if (gf->is_deleted) {
    logger.Debug("GetField was removed before watched field appeared");
    return wrap(ackAndCommit(**tx, &n));
  }
  // Has to run before the helpers that commit, so that the end of the watch and the getField's
  // answer are stored together. If it fails, the handler returns and the transaction is discarded.
  auto detach = [&]() -> kxerr::Error {
    kxerr::Error err = (*tx)->DetachFilter(n.ID().SubscriptionID(), n.FilterName());
    if (err) logger.Error("failed to detach filter of watched resource", kxlog::Err(err));
    return err;
  };
  // An earlier notification may already have brought the result while this one was queued; all
  // that is left is to end the watch.
  if (gf->result.IsSet()) {
    if (kxerr::Error err = detach()) return wrap(err);
    return wrap(ackAndCommit(**tx, &n));
  }
  if (summary.FieldChanges) {
    // The changes are keyed by the full field ID, so the name from the payload is joined with the
    // target's ID. A change of any other field is not found here and falls through to the lock
    // check.
    auto it = summary.FieldChanges->find(summary.ResourceID.Field(p->field_name));
    // A change without a new state (the field went away) is no field to
    // pass: the getField goes on waiting as for any other change.
    if (it != summary.FieldChanges->end() && it->second.New) {
      if (kxerr::Error err = detach()) return wrap(err);
      return wrap(sendGetFieldResult(**tx, logger, getFieldID, p->field_type, &n, *it->second.New));
    }
  }
  // The filter stays attached on this way out: the change was not the awaited one, but the locks
  // still allow the field to come.
  if (canStillGetField(summary.InputsLocked, summary.OutputsLocked, p->field_type)) {
    return wrap(ackAndCommit(**tx, &n));
  }
  // From here on the field can no longer appear, so the watch ends whatever the getField is told.
  if (kxerr::Error err = detach()) return wrap(err);
  auto errID = (*tx)->GetResourceErrorID(summary.ResourceID);
  if (!errID) {
    logger.Error("failed to check if watched resource has error", kxlog::Err(errID.error()));
    return wrap(errID.error());
  }
  if (errID->IsSet()) return wrap(ackAndCommit(**tx, &n));
  const std::string msg =
      notFoundMessage(p->field_type, p->field_name, summary.ResourceID, summary.ResourceType);
  logger.Debug(msg);
  return wrap(sendErrorMessage(**tx, logger, getFieldID, msg, &n));
}

// Ends the wait by making the result a reference to the watched field, not a copy of its value, so
// the field need not have a value yet. n may be null, as in the handlers.
kxerr::Error Controller::sendGetFieldResult(itx::Tx& tx, const kxlog::Logger& logger,
                                            model::ResourceID getFieldID, model::FieldType desired,
                                            const model::Notification* n,
                                            const model::FieldInfo& watched) {
  auto wrap = [](const kxerr::Error& err) {
    return kxerr::Wrap(err, "failed to pass field to result");
  };
  // The field was found by name only. If Output is wanted and "out" turns out to be an input, the
  // getField gets an error naming both types instead of a reference.
  if (watched.FieldType() != desired) {
    return wrap(sendErrorMessage(
        tx, logger, getFieldID,
        fmt::format("expected field {} to be of type {}, but got {}",
                    kxfmt::Quote(watched.ID().String()), kxfmt::Quote(desired.String()),
                    kxfmt::Quote(watched.FieldType().String())),
        n));
  }
  if (watched.HasError()) return wrap(sendError(tx, logger, getFieldID, watched.Error(), n));
  const model::FieldID result = getFieldID.Field(std::string(kResultField));
  if (kxerr::Error err = tx.AssignFieldFieldRef(result, watched.ID())) {
    logger.Error("failed to create reference from get-field result field to watched field",
                 kxlog::String("getFieldResult", result.String()),
                 kxlog::String("watchedField", watched.ID().String()), kxlog::Err(err));
    // A result that already has a value counts as served, so the notification is still acked. Any
    // other failure is returned with nothing committed.
    if (!kxerr::Is(err, itx::ErrFieldHasValue)) {
      return wrap(kxerr::Wrap(err, "failed to create GetField.result -> watched field reference"));
    }
  }
  return wrap(ackAndCommit(tx, n));
}

kxerr::Error Controller::processGetFieldDeleted(const kxctx::Context& ctx,
                                                const kxlog::Logger& logger,
                                                const model::Notification& n) {
  return processWatcherDeleted(ctx, logger, n, "GetField.Deleted");
}

kxerr::Error Controller::processWatcherDeleted(const kxctx::Context& ctx,
                                               const kxlog::Logger& logger,
                                               const model::Notification& n,
                                               std::string_view txName) {
  auto tx = newTx(ctx, txName);
  if (!tx) {
    logger.Error("failed to process get-field delete notification", kxlog::Err(tx.error()));
    return tx.error();
  }
  DiscardOnExit guard{**tx};
  // Stopped before the ack, which marks the deletion as dealt with. A getField whose field existed
  // from the start never got a listener, so stopListener must cope with finding none.
  stopListener(n.Summary()->ResourceID);
  if (kxerr::Error err = ackAndCommit(**tx, &n)) {
    logger.Error("failed to process get-field delete notification", kxlog::Err(err));
    return err;
  }
  return {};
}

}  // namespace orvane::core::inserver::getfield
