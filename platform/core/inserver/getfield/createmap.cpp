// The json/createMap kind: a "std/map" that mirrors the target's fields of
// one prefix and type, completed when the target's side is locked.
#include <utility>

#include "platform/core/inserver/getfield/controller.h"
#include "platform/core/inserver/modulesdk/die.h"
#include "platform/core/inserver/modulesdk/own_subscription.h"
#include "platform/model/convert/convert.h"
#include "qxapi/qxapiproto/types.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::core::inserver::getfield {

// Deletion is tested first, so a notification that reports both a deletion and a set input takes
// only the deletion path.
kxerr::Error Controller::processCreateMapNotification(const kxctx::Context& ctx,
                                                      const kxlog::Logger& logger,
                                                      const model::Notification& n) {
  if (n.Summary()->ResourceDeleted) return processCreateMapDeleted(ctx, logger, n);
  if (n.Summary()->InputSet)
    return processCreateMapResourceSet(ctx, logger, n.Summary()->ResourceID, &n);
  return unexpectedEvent(logger, n);
}

// Does the first pass for a createMap: validates its settings, mirrors the fields the target has
// now, publishes the map as the result, and leaves locking or watching to
// startWatchingCreateMapTarget. All of it happens in one transaction. n may be null, in which case
// the check for a changed "resource" field is skipped.
kxerr::Error Controller::processCreateMapResourceSet(const kxctx::Context& ctx,
                                                     const kxlog::Logger& logger,
                                                     model::ResourceID createMapID,
                                                     const model::Notification* n) {
  auto tx = newTx(ctx, "CreateMap.ResourceSet");
  if (!tx) return tx.error();
  DiscardOnExit guard{**tx};
  // Successful commits are returned through wrap as well, so this relies on Wrap keeping an empty
  // error empty.
  auto wrap = [](const kxerr::Error& err) {
    return kxerr::Wrap(err, "failed to process CreateMap resource set");
  };
  // Inputs other than "resource" do not matter here, but their notification must still be
  // acknowledged.
  if (n != nullptr && !isValueOfFieldChanged(kResourceField, n)) return wrap(ackAndCommit(**tx, n));
  auto cm = getCreateMap(**tx, createMapID);
  if (!cm) {
    logger.Error("failed to load CreateMap from Platform", kxlog::Err(cm.error()));
    // The failure is handed to the createMap itself and the notification is acknowledged with it,
    // so what returns from here is the outcome of reporting, not the load error.
    return wrap(sendErrorMessage(**tx, logger, createMapID, cm.error().String(), n));
  }
  if (cm->is_deleted) return wrap(ackAndCommit(**tx, n));
  // Both must be present to count as already served. With only one of them the work goes on, and
  // the later steps reuse whichever exists.
  if (cm->subscription.HasValue() && cm->result.IsSet()) {
    logger.Info("create-map already has subscription and watches its target",
                kxlog::String("resultField", cm->result.String()),
                kxlog::String("subscriptionField", cm->subscription.String()));
    return wrap(ackAndCommit(**tx, n));
  }
  const WatchPrefixSettings& s = cm->watch_settings;
  // The settings are checked before the target is read and before a map is created, so a bad
  // request leaves no map behind.
  if (!isWatchableType(s.field_type)) {
    logger.Error("CreateMap does not support given field type",
                 kxlog::String("fieldType", s.field_type.String()));
    return wrap(sendErrorMessage(**tx, logger, createMapID, unwatchableMessage(s.field_type), n));
  }
  if (std::string tooLong = nameTooLongMessage("prefix", s.prefix_name); !tooLong.empty()) {
    return wrap(sendErrorMessage(**tx, logger, createMapID, tooLong, n));
  }
  if (cm->watch.HasError()) return wrap(ackAndCommit(**tx, n));

  const model::ResourceID target = cm->watch.Value();
  const kxlog::Logger l = logger.With(kxlog::String("watchedResourceID", target.String()));
  // Covers the fields that exist now; fields created later arrive through the watch filter in
  // processCreateMapWatchedResource.
  auto fields = (*tx)->GetFields(target);
  if (!fields) {
    l.Error("failed to load fields of target resource", kxlog::Err(fields.error()));
    return wrap(sendErrorMessage(**tx, l, createMapID, fields.error().String(), n));
  }
  // A result that is already set is filled further instead of being replaced by a second map.
  model::ResourceID mapID = cm->result.Value();
  if (!mapID.IsSet()) {
    auto created =
        (*tx)->CreateStructResource(model::convert::ResourceTypeToModel(&qxapiproto::MapV1()), {});
    if (!created) {
      l.Error("failed to create result map", kxlog::Err(created.error()));
      return wrap(sendErrorMessage(**tx, l, createMapID, created.error().String(), n));
    }
    mapID = *created;
  }
  // Every field is passed on, since mirrorFieldToMap itself skips those of another prefix or type.
  for (const model::FieldInfo& f : *fields) {
    if (kxerr::Error err = mirrorFieldToMap(**tx, l, f.ID(), f.FieldType(), mapID, s)) {
      l.Error("failed to fill map with fields", kxlog::Err(err));
      return wrap(sendErrorMessage(**tx, l, createMapID, err.String(), n));
    }
  }
  // Must come before the watch is set up: processCreateMapWatchedResource treats a createMap
  // without a result value as a broken invariant and dies.
  if (kxerr::Error err =
          (*tx)->AssignFieldResourceRef(createMapID.Field(std::string(kResultField)), mapID)) {
    l.Error("failed to assign map resource to result field", kxlog::Err(err));
    return wrap(sendErrorMessage(**tx, l, createMapID, err.String(), n));
  }
  // The view cm was read before the result was assigned, so its result may still be empty; that is
  // why mapID is passed separately.
  return wrap(startWatchingCreateMapTarget(ctx, l, **tx, mapID, n, *cm));
}

// Ends the first pass in one of three ways: the map is locked because the target can gain no more
// matching fields, an existing subscription is kept, or a new one is made and listened to.
kxerr::Error Controller::startWatchingCreateMapTarget(const kxctx::Context& ctx,
                                                      const kxlog::Logger& logger, itx::Tx& tx,
                                                      model::ResourceID mapID,
                                                      const model::Notification* n,
                                                      const CreateMap& cm) {
  const model::ResourceID target = cm.watch.Value();
  const WatchPrefixSettings& s = cm.watch_settings;
  auto info = tx.GetResourceInfo(target, {});
  if (!info) {
    logger.Error("failed to read target resource info", kxlog::Err(info.error()));
    return sendErrorMessage(tx, logger, mapID, info.error().String(), n);
  }
  // Only the side that matters for the type is considered: for Output fields, locked outputs
  // finish the map even while the target's inputs are open. No subscription is needed then.
  if (!canStillGetField(info->IsInputsLocked(), info->IsOutputsLocked(), s.field_type)) {
    if (kxerr::Error err = tx.LockInputs(mapID)) {
      logger.Error("failed to lock map after all fields are mirrored", kxlog::Err(err));
      return err;
    }
    return ackAndCommit(tx, n);
  }
  // processCreateMapResourceSet gets here with a subscription only if the result was still unset.
  // The field's value alone is not enough: the subscription must also be the one recorded as made
  // by the controller for this createMap.
  if (cm.subscription.HasValue()) {
    const model::SubscriptionID sub(cm.subscription.Value().Uint64());
    auto own = modulesdk::IsOwnSubscription(tx, kOwnSubscriptionKey, cm.id, sub);
    if (!own) return own.error();
    if (!*own) return refuseForeignSubscription(tx, logger, cm.id, sub, n);
    logger.Debug("createMap already has subscription and watches target resource changes",
                 kxlog::String("createMapID", cm.id.String()),
                 kxlog::String("watchedResourceID", target.String()),
                 kxlog::String("subscriptionID", cm.subscription.Value().String()));
    return ackAndCommit(tx, n);
  }
  WatchPrefixPayload p;
  // Copies just the settings part of the payload; the createMap's ID is added next. The watch
  // handler later takes prefix and type from here, not from the createMap.
  static_cast<WatchPrefixSettings&>(p) = s;
  p.create_map_id = cm.id.Uint64();
  auto json = encodeWatchPrefixPayload(p);
  if (!json)
    return kxerr::Wrap(json.error(), "failed to encode watch settings for notification payload");
  model::FilterPayload payload;
  payload.Set(kCreateMapPayloadKey, db::Bytes(json->begin(), json->end()));
  // A payload that no filter can hold would fail the subscription, which
  // the kit takes for a broken invariant: the createMap hears of it instead.
  if (kxerr::Error err = payload.Validate()) {
    return sendErrorMessage(tx, logger, cm.id,
                            kxerr::Wrap(err, "cannot watch target resource").String(), n);
  }
  // The filter name ends in the createMap's ID, so several createMaps watching one target get
  // different filter names.
  auto sub = subscribeForFieldChanges(
      tx, cm.id, target, std::string(kCreateMapWatchFilterPrefix) + "/" + cm.id.String(), payload,
      n);
  if (!sub) return sub.error();
  // Reached only with a subscription in hand; a failed one returns above and starts no listener.
  listenWatchSubscription(ctx, "createMapID", cm.id, *sub);
  return {};
}

// Handles one change of the target. The notification's resource is the target, not the createMap,
// so the createMap is found through the ID in the filter payload. New fields are mirrored first,
// and the map is locked once the target's relevant side is locked.
kxerr::Error Controller::processCreateMapWatchedResource(const kxctx::Context& ctx,
                                                         const kxlog::Logger& logger,
                                                         const model::Notification& n) {
  auto tx = newTx(ctx, "CreateMap.Watch");
  if (!tx) return tx.error();
  DiscardOnExit guard{**tx};
  auto wrap = [](const kxerr::Error& err) {
    return kxerr::Wrap(err, "failed to process watched resource");
  };
  const model::ResourceChangeSummary& summary = *n.Summary();
  auto p = getWatchPrefixPayload(n.Payload());
  if (!p) {
    logger.Error("failed to read filter payload of watched resource change notification",
                 kxlog::Err(p.error()));
    return wrap(sendErrorMessage(**tx, logger, summary.ResourceID, p.error().String(), &n));
  }
  const model::ResourceID createMapID(p->create_map_id);
  kxlog::Logger l = logger.With(kxlog::String("createMapID", createMapID.String()));
  auto cm = getCreateMap(**tx, createMapID);
  if (!cm) {
    l.Error("failed to read CreateMap resource", kxlog::Err(cm.error()));
    return wrap(sendErrorMessage(**tx, l, createMapID, cm.error().String(), &n));
  }
  if (cm->is_deleted) {
    l.Debug("CreateMap was removed before watched field appeared");
    return wrap(ackAndCommit(**tx, &n));
  }
  if (!cm->result.HasValue()) {
    modulesdk::detail::die(l, "CreateMap.result has no value. Platform internal module error");
  }
  const model::ResourceID mapID = cm->result.Value();
  l = l.With(kxlog::String("mapID", mapID.String()));
  if (summary.FieldChanges) {
    for (const auto& [fid, change] : *summary.FieldChanges) {
      // Changes to existing fields are skipped: a map entry refers to the source field, so it is
      // set up once, when the field appears.
      if (!change.IsCreated()) continue;
      if (kxerr::Error err = mirrorFieldToMap(**tx, l, fid, change.New->FieldType(), mapID, *p)) {
        l.Error("failed to mirror field from source resource to map", kxlog::Err(err));
        return wrap(sendErrorMessage(
            **tx, l, mapID,
            fmt::format("failed to mirror field {} from {} to map {}", kxfmt::Quote(fid.Name()),
                        kxfmt::Quote(summary.ResourceID.String()), kxfmt::Quote(mapID.String())),
            &n));
      }
    }
  }
  // Checked after the mirroring, because one notification may bring both the last new fields and
  // the lock; locking the map first would shut those fields out.
  if (canStillGetField(summary.InputsLocked, summary.OutputsLocked, p->field_type)) {
    return wrap(ackAndCommit(**tx, &n));
  }
  // Detaching, locking and acknowledging share one transaction. If either of the first two fails,
  // the guard discards it all and the notification stays unacknowledged.
  if (kxerr::Error err = (*tx)->DetachFilter(n.ID().SubscriptionID(), n.FilterName())) {
    l.Error("failed to detach filter of watched resource", kxlog::Err(err));
    return wrap(err);
  }
  if (kxerr::Error err = (*tx)->LockInputs(mapID)) {
    l.Error("failed to lock map after all fields are mirrored", kxlog::Err(err));
    return wrap(err);
  }
  return wrap(ackAndCommit(**tx, &n));
}

// Adds one source field to the map, or quietly does nothing when the prefix or type differs or the
// entry is already set. Both the first pass and the watch handler use it, so a field may come by
// twice.
kxerr::Error Controller::mirrorFieldToMap(itx::Tx& tx, const kxlog::Logger& logger,
                                          const model::FieldID& source, model::FieldType sourceType,
                                          model::ResourceID mapID,
                                          const WatchPrefixSettings& settings) {
  const kxlog::Logger l = logger.With(kxlog::String("fieldID", source.String()),
                                      kxlog::String("fieldType", sourceType.String()));
  const std::string& name = source.Name();
  if (!name.starts_with(settings.prefix_name)) {
    l.Debug("field was ignored: not in given prefix",
            kxlog::String("watchedPrefix", settings.prefix_name), kxlog::String("fieldName", name));
    return {};
  }
  if (sourceType != settings.field_type) {
    l.Debug("field was ignored: not of given type",
            kxlog::String("watchedType", settings.field_type.String()));
    return {};
  }
  // The prefix is cut from the entry's name: with prefix "data/", the field "data/x" becomes the
  // entry "x". An empty prefix matches every name and leaves it whole.
  const model::FieldID entry = mapID.Field(name.substr(settings.prefix_name.size()));
  if (tx.CreateField(entry, model::FieldTypeInput)) {
    // The cause stays out on purpose: the text names both ends instead.
    return kxerr::Newf("failed to mirror field {} to map {}", kxfmt::Quote(source.String()),
                       kxfmt::Quote(mapID.String()));
  }
  auto info = tx.GetFieldInfo(entry);
  if (!info) return info.error();
  // Keeps an entry that was filled earlier, so meeting the same field again does not assign it a
  // second time.
  if (info->IsSet()) {
    l.Debug("field was ignored: already is set");
    return {};
  }
  // The entry refers to the source field rather than to its present value, so a field can be
  // mirrored before it has one.
  return tx.AssignFieldFieldRef(entry, source);
}

kxerr::Error Controller::processCreateMapDeleted(const kxctx::Context& ctx,
                                                 const kxlog::Logger& logger,
                                                 const model::Notification& n) {
  // The shared routine does the work for both kinds; only the transaction name is specific to
  // createMap.
  return processWatcherDeleted(ctx, logger, n, "CreateMap.Deleted");
}

}  // namespace orvane::core::inserver::getfield
