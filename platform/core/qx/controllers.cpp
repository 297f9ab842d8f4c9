// The controller operations of the core object: registration, update,
// reading and removal of controller types, each in an engine transaction of
// its own. Registration and update are retried on a storage conflict: the
// filters are deduplicated values, so two controller types with an identical
// filter that register at once write the same keys.
#include <fmt/format.h>

#include "platform/core/qx/conflict_retry.h"
#include "platform/core/qx/discard_guard.h"
#include "platform/core/qx/qx.h"
#include "platform/core/transaction/tx.h"
#include "platform/modules/notify/module.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::core::qx {

namespace {

// Creates and attaches the filters one at a time and stops at the first error, leaving the earlier
// ones in the open transaction. Both callers return that error before their commit, so a partly
// attached set is not stored.
kxerr::Error attachFilters(interfaces::itx::Tx& t, model::SubscriptionID sub, const interfaces::iplatform::Filters& filters) {
  for (const auto& [name, filter] : filters) {
    auto id = t.CreateNotificationFilter(filter);
    if (!id) return id.error();
    if (auto err = t.AttachFilter(sub, name, *id)) return err;
  }
  return {};
}

// Shared by registration and update so that both report a taken type in the same words. It is not
// a storage conflict, so retryOnConflict hands it back without another attempt.
kxerr::Error schemaExists(const model::ResourceType& rt) {
  return kxerr::Newf("resource schema {} already exists", kxfmt::Q{rt.String()});
}

}  // namespace

// Puts the controller, its subscription, the filters and the schemas into one transaction, so a
// type is stored with all of them or not at all. Conflicts allow 21 attempts with 20 pauses
// between them, and the pauses block the caller.
kx::Result<interfaces::iplatform::Registration> Qx::RegisterController(const kxctx::Context& ctx,
                                                           const model::ControllerType& controllerType,
                                                           const interfaces::iplatform::Filters& filters,
                                                           const interfaces::iplatform::Schemas& schemas) {
  // The wait for the events after the commit never conflicts: an attempt
  // that got that far is the last.
  auto reg = detail::retryOnConflict([&]() -> kx::Result<interfaces::iplatform::Registration> {
    // Opened inside the lambda so that each attempt starts on a new transaction and repeats every
    // check, instead of reusing the one that lost.
    auto tx = NewTx(ctx, {.name = "RegisterController", .writable = true});
    if (!tx) return kx::Err(tx.error());
    interfaces::itx::Tx& t = **tx;
    // Declared after tx and therefore destroyed before it; the guard is built on a reference into
    // tx and must not outlive it.
    DiscardOnReturn guard{t};
    auto controller = t.CreateController(controllerType);
    if (!controller) return kx::Err(controller.error());
    // This subscription stays with the type: ControllerUpdate looks it up and changes its filters
    // instead of creating another.
    auto sub = t.CreateSubscription({.blocking = true, .gc = true});
    if (!sub) return kx::Err(sub.error());
    if (auto err = attachFilters(t, *sub, filters)) return kx::Err(err);
    if (auto err = t.AttachSubscription(*controller, *sub)) return kx::Err(err);
    for (const auto& [rt, schema] : schemas) {
      auto exists = t.IsResourceSchemaExists(controllerType, rt);
      if (!exists) return kx::Err(exists.error());
      // Nothing is committed yet, so an existing schema also undoes the controller and
      // subscription created above.
      if (*exists) return kx::Err(schemaExists(rt));
      if (auto err = t.CreateResourceSchema(controllerType, rt, schema)) return kx::Err(err);
    }
    if (auto err = t.Commit()) return kx::Err(err);
    // The registration is stored even when the wait fails.
    if (auto err = Sync(ctx, t.ID())) return kx::Err(err);
    return interfaces::iplatform::Registration{*controller, *sub};
  });
  // The prefix is added after the retries have ended, so it appears once however many attempts
  // were made.
  if (!reg) {
    return kx::Err(kxerr::Wrapf(reg.error(), "failed to register new controller of type {}",
                                kxfmt::Q{controllerType.String()}));
  }
  return reg;
}

// Stores a bare controller, without subscription, filters or schemas. Unlike registration it makes
// a single attempt and does not wait for events, so a storage conflict reaches the caller.
kx::Result<model::ControllerID> Qx::ControllerCreate(const kxctx::Context& ctx,
                                                     const model::ControllerType& controllerType) {
  // Called on the spot, so that each early return inside passes through the one wrapping step
  // below.
  auto created = [&]() -> kx::Result<model::ControllerID> {
    auto tx = NewTx(ctx, {.name = "ControllerCreate", .writable = true});
    if (!tx) return kx::Err(tx.error());
    DiscardOnReturn guard{**tx};
    auto id = (*tx)->CreateController(controllerType);
    if (!id) return id;
    if (auto err = (*tx)->Commit()) return kx::Err(err);
    return id;
  }();
  if (!created) {
    return kx::Err(kxerr::Wrapf(created.error(), "failed to create new controller of type {}",
                                kxfmt::Q{controllerType.String()}));
  }
  return created;
}

// Replaces the filters and schemas instead of merging them: whatever the arguments leave out is
// gone afterwards, and empty maps clear both. The controller and its subscription are kept.
kxerr::Error Qx::ControllerUpdate(const kxctx::Context& ctx, const model::ControllerType& controllerType,
                                  const interfaces::iplatform::Filters& filters, const interfaces::iplatform::Schemas& schemas) {
  auto update = detail::retryOnConflict([&]() -> kxerr::Error {
    auto tx = NewTx(ctx, {.name = "UpdateSchemas", .writable = true});
    if (!tx) return tx.error();
    interfaces::itx::Tx& t = **tx;
    DiscardOnReturn guard{t};
    auto info = t.GetController(controllerType);
    if (!info) return info.error();
    // Has to come before the attach, or the new filters would be cleared along with the old.
    if (auto err = t.ClearFilters(info->SubscriptionID)) return err;
    if (auto err = attachFilters(t, info->SubscriptionID, filters)) return err;
    // Has to come before the existence checks below: an update that repeats a schema the type
    // already has would otherwise be refused as a duplicate.
    if (auto err = t.RemoveSchemasByControllerType(controllerType)) {
      return kxerr::Wrap(err, "failed to clear schemas list");
    }
    for (const auto& [rt, schema] : schemas) {
      auto exists = t.IsResourceSchemaExists(controllerType, rt);
      if (!exists) return kxerr::Wrapf(exists.error(), "failed to check schema {} existence", kxfmt::Q{rt.String()});
      if (*exists) return schemaExists(rt);
      if (auto err = t.CreateResourceSchema(controllerType, rt, schema)) {
        return kxerr::Wrapf(err, "failed to register schema for resource {}", kxfmt::Q{rt.String()});
      }
    }
    // Returns as soon as the commit is done; unlike registration, update does not wait for the
    // events.
    return t.Commit();
  });
  // Reached on success too: wrapping an empty error leaves it empty, and the caller sees that as
  // success.
  return kxerr::Wrapf(update, "failed to update controller {} schemas and filters", kxfmt::Q{controllerType.String()});
}

// Makes one attempt, so a conflict goes to the caller. An error from the closing wait does not
// mean that the type is still stored, because the removal was committed before it.
kxerr::Error Qx::DeregisterController(const kxctx::Context& ctx, const model::ControllerType& controllerType) {
  auto tx = NewTx(ctx, {.name = "DeregisterController", .writable = true});
  if (!tx) return tx.error();
  interfaces::itx::Tx& t = **tx;
  DiscardOnReturn guard{t};
  if (auto sub = t.RemoveController(controllerType); !sub) return kxerr::Wrap(sub.error(), "cannot remove controller");
  if (auto err = t.Commit()) return err;
  // Until the deletion's events have run the type still reads as registered.
  return Sync(ctx, t.ID());
}

// Reads without committing. A type that is not registered gives false, not an error.
kx::Result<bool> Qx::ControllerExists(const kxctx::Context& ctx, const model::ControllerType& controllerType) {
  auto tx = NewTx(ctx, {.name = "ControllerExists", .writable = true});
  if (!tx) return kx::Err(tx.error());
  DiscardOnReturn guard{**tx};
  // The result is built before the guard and tx are destroyed, so the read still runs on an open
  // transaction.
  return (*tx)->ControllerExists(controllerType);
}

kx::Result<model::ControllerInfo> Qx::GetController(const kxctx::Context& ctx,
                                                    const model::ControllerType& controllerType) {
  auto tx = NewTx(ctx, {.name = "GetControllerNotifications", .writable = true});
  if (!tx) return kx::Err(tx.error());
  DiscardOnReturn guard{**tx};
  return (*tx)->GetController(controllerType);
}

// Works in two steps: the lookup's transaction has ended before the read begins, so the type may
// be deregistered in between.
kx::Result<std::vector<model::Notification>> Qx::GetControllerNotifications(
    const kxctx::Context& ctx, const model::ControllerType& controllerType, int max) {
  const auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "failed to read notifications for controller of type {}",
                        kxfmt::Q{controllerType.String()});
  };
  auto info = GetController(ctx, controllerType);
  if (!info) return kx::Err(wrap(info.error()));
  auto read = Notifications().Reader().NotificationsForSubscriber(ctx, info->SubscriptionID, max);
  if (read.err) return kx::Err(wrap(read.err));
  // A member of a local is not moved implicitly on return; without the move the vector would be
  // copied.
  return std::move(read.notifications);
}

// Only the read is asynchronous. The lookup runs on the caller's thread, and when it fails done is
// called before this function returns, so the caller must not hold a lock that done needs.
void Qx::GetControllerNotificationsAsync(const kxctx::Context& ctx,
                                         const model::ControllerType& controllerType, int max,
                                         modules::notify::notifyread::PollOwner owner,
                                         NotificationsDone done) {
  // Copies the type, because the callback may run after this call has returned and the reference
  // is gone. The blocking variant above can capture by reference.
  auto wrap = [controllerType](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "failed to read notifications for controller of type {}",
                        kxfmt::Q{controllerType.String()});
  };
  auto info = GetController(ctx, controllerType);
  if (!info) {
    done(kx::Err(wrap(info.error())));
    return;
  }
  Notifications().Reader().NotificationsForSubscriberAsync(
      ctx, info->SubscriptionID, max, owner,
      [wrap, done = std::move(done)](modules::notify::notifyread::ReadResult r) {
        // On an error done receives the error alone; notifications that came with it are dropped.
        if (r.err) {
          done(kx::Err(wrap(r.err)));
        } else {
          done(std::move(r.notifications));
        }
      });
}

// The whole map goes into one commit, so either every alias is written or none. A commit error,
// conflicts included, is returned without the prefix and without a retry.
kxerr::Error Qx::WriteControllerAliasesAndURLs(
    const kxctx::Context& ctx, const model::ControllerType& controllerType,
    const std::map<model::ControllerAlias, model::ControllerURL>& aliasToURL) {
  auto tx = NewTx(ctx, {.name = "AddControllerAliasesAndURLs", .writable = true});
  if (!tx) return tx.error();
  DiscardOnReturn guard{**tx};
  if (auto err = (*tx)->WriteControllerAliasesAndURLs(controllerType, aliasToURL)) {
    return kxerr::Wrap(err, "cannot add controller aliases and urls");
  }
  return (*tx)->Commit();
}

kx::Result<model::ControllerURL> Qx::GetControllerURL(const kxctx::Context& ctx, const model::ControllerAlias& alias,
                                                      model::ResourceID rid) {
  // Only a failure to open the transaction gets a prefix; an error of the lookup itself is
  // returned as it came.
  auto tx = NewTx(ctx, {.name = "GetControllerURL"});
  if (!tx) return kx::Err(kxerr::Wrap(tx.error(), "cannot create tx for getting controller ULR"));
  DiscardOnReturn guard{**tx};
  return (*tx)->GetControllerURL(alias, rid);
}

// Removes by controller type, so the caller need not know which aliases were written for it.
kxerr::Error Qx::RemoveControllerAliasesAndURLs(const kxctx::Context& ctx,
                                                const model::ControllerType& controllerType) {
  auto tx = NewTx(ctx, {.name = "RemoveControllerAliasesAndURLs", .writable = true});
  if (!tx) return tx.error();
  DiscardOnReturn guard{**tx};
  if (auto err = (*tx)->RemoveControllerAliasesAndURLs(controllerType)) {
    return kxerr::Wrap(err, "cannot remove controller aliases and urls");
  }
  return (*tx)->Commit();
}

}  // namespace orvane::core::qx
