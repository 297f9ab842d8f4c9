/*
 * Keeps the in-memory subscription registry in step with stored subscription and filter resources.
 * During a transaction the handlers only stage what changed, after loading and checking it through
 * the driver. Flush then locks the registry if something is staged, and either OnCommit applies
 * the staged sets and unlocks, or OnDiscard just unlocks. Staging must be finished before Flush,
 * because OnCommit writes on the strength of the lock taken there. RestoreState fills a registry
 * directly from storage, using the same decoding helpers.
 */
#include "platform/modules/notify/subs_controller.h"

#include <shared_mutex>

#include "platform/modules/modhandlers/modhandlers.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::modules::notify {

namespace {

// Matches every staging failure that client data alone can cause: values of
// the wrong type or deleted in a filter field, filters without data or that
// do not decode, broken filter fields.
const kxerr::Error errClientData = kxerr::New("client data");

// Adds the mark that tolerate looks for. An error returned without it makes the handler fail in
// every kind of transaction.
kxerr::Error clientData(kxerr::Error err) { return kxerr::Mixin(err, errClientData); }

// The resource id of the expected type, live; the instance name goes into
// the failure texts.
kx::Result<model::ResourceInfo> loadResource(Driver& d, model::ResourceID id, std::string_view instance,
                                             const model::ResourceType& expected) {
  auto info = d.GetResourceInfo(id);
  // A failed lookup goes back unmarked: it comes from the driver, not from what the client wrote,
  // so tolerate must not swallow it.
  if (!info) return info;
  // The type is checked before the deleted state, so a deleted resource of the wrong type is
  // reported as an unsupported type.
  if (info->Type() == expected) {
    if (info->IsDeleted()) {
      return kx::Err(clientData(
          kxerr::Newf("broken subscriptions module: attempt to create {} for deleted resource", instance)));
    }
    return info;
  }
  return kx::Err(clientData(kxerr::Newf("broken subscriptions module: attempt to create {} with unsupported resource type {}",
                                        instance, kxfmt::Q{info->Type().String()})));
}

// Shared by loadFilter and RestoreState. Both failures carry the client data mark, since the
// content of the resource is what is at fault.
kx::Result<model::NotificationFilter> readFilter(const model::ResourceInfo& info) {
  const db::Bytes* data = info.Data();
  if (!data) {
    return kx::Err(
        clientData(kxerr::Newf("notification filter resource {} has no data", kxfmt::Q{info.ID().String()})));
  }
  auto f = DecodeFilter(*data);
  if (!f) return kx::Err(clientData(f.error()));
  return f;
}

// Checks type and liveness before decoding, so bytes of some other resource type are never parsed
// as a filter.
kx::Result<model::NotificationFilter> loadFilter(Driver& d, model::ResourceID id) {
  auto info = loadResource(d, id, "notification filter", notifyread::NotificationFilterType);
  if (!info) return kx::Err(info.error());
  return readFilter(*info);
}

// Follows the subscription's "settings" field to a separate resource and returns the blocking flag
// stored there. Of the checks made here, only those inside loadResource mark an error as client
// data; a missing value, a field that is not one-time writable, absent data and undecodable data
// are returned unmarked.
kx::Result<bool> loadSubscriptionSettings(Driver& d, model::ResourceID sub) {
  auto field = d.GetFieldInfo(sub.Field("settings"));
  if (!field) return kx::Err(kxerr::Wrapf(field.error(), "can't get subscription settings from field {}", kxfmt::Q{"settings"}));
  if (!field->HasValue()) return kx::Err(kxerr::Newf("field {} must have value", kxfmt::Q{field->ID().String()}));
  if (!field->FieldType().IsOTW()) {
    return kx::Err(kxerr::Newf("field {} must be one-time writable", kxfmt::Q{field->ID().String()}));
  }
  auto info =
      loadResource(d, field->Value(), "subscriptionSettings", notifyread::SubscriptionSettingsType);
  if (!info) return kx::Err(kxerr::Wrap(info.error(), "failed to get subscription settings"));
  const db::Bytes* data = info->Data();
  if (!data) {
    // "subscritpion" is the text the operators' tooling matches.
    return kx::Err(kxerr::Newf("subscritpion settings resource {} has no data", kxfmt::Q{info->ID().String()}));
  }
  return DecodeSubscriptionBlocking(*data);
}

// The loaded info serves only as a check that the ID is a live subscription; the result comes from
// the settings resource.
kx::Result<bool> loadSubscription(Driver& d, model::ResourceID sub) {
  auto info = loadResource(d, sub, "subscription", notifyread::SubscriptionType);
  if (!info) return kx::Err(info.error());
  return loadSubscriptionSettings(d, sub);
}

// The model's form of the API message: a resource type gives a by-type
// filter; anything else a by-identifier one (resource 0 when the message
// names none, which matches nothing). The payload's values only mark the
// filter; the reader loads them.
model::NotificationFilter filterToModel(const Velmorin::QX::RTypes::NotificationFilter& m) {
  model::EventFilter e;
  // Without an event filter in the message, e keeps its default flags.
  if (m.has_event_filter()) {
    const auto& f = m.event_filter();
    e.All = f.all();
    e.ResourceCreated = f.resource_created();
    e.ResourceDeleted = f.resource_deleted();
    e.ResourceReady = f.resource_ready();
    e.ResourceDuplicate = f.resource_duplicate();
    e.ResourceError = f.resource_error();
    e.InputsLocked = f.inputs_locked();
    e.OutputsLocked = f.outputs_locked();
    e.FieldCreated = f.field_created();
    e.FieldGotError = f.field_got_error();
    e.InputSet = f.input_set();
    e.AllInputsSet = f.all_inputs_set();
    e.OutputSet = f.output_set();
    e.AllOutputsSet = f.all_outputs_set();
    e.GenericOTWSet = f.generic_otw_set();
    e.DynamicChanged = f.dynamic_changed();
  }
  model::ResourceFilter r;
  // The type takes precedence: if a message carries both a type and a resource ID, the ID is
  // ignored.
  if (m.has_resource_type()) {
    r = model::NewResourceTypeFilter(m.resource_type().name(), m.resource_type().version());
  } else {
    r = model::ResourceFilterOf(model::ResourceID(m.resource_id()));
  }
  // A payload that is present but lists no values does not count as a request for payload.
  return model::NewNotificationFilter(r, e, m.has_payload() && m.payload().values_size() > 0);
}

}  // namespace

// The error is returned without the client data mark; readFilter adds it, which leaves other
// callers free to classify it themselves.
kx::Result<model::NotificationFilter> DecodeFilter(const db::Bytes& data) {
  Velmorin::QX::RTypes::NotificationFilter msg;
  if (!msg.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return kx::Err(kxerr::New("proto: cannot parse invalid wire-format data"));
  }
  return filterToModel(msg);
}

kx::Result<bool> DecodeSubscriptionBlocking(const db::Bytes& data) {
  Velmorin::QX::RTypes::SubscriptionSettings msg;
  if (!msg.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return kx::Err(kxerr::New("proto: cannot parse invalid wire-format data"));
  }
  return msg.blocking();
}

// The prefix decides which fields of a subscription are attachments, and what follows it is the
// attachment's name. With a prefix of "f/", the field "f/a" is the attachment "a", while
// "settings" is passed over.
SubsController::SubsController(notifyread::Registry& registry, Driver& driver,
                               std::string fieldNamePrefix, const kxlog::Logger& logger)
    : registry_(registry),
      driver_(driver),
      field_name_prefix_(std::move(fieldNamePrefix)),
      logger_(logger) {}

// The handlers capture this, so the controller must outlive every call made through the given
// registry.
void SubsController::RegisterHandlers(modhandlers::Registry& handlers) {
  // Every transaction registers the same filters: they are built once.
  auto filter = [](const model::ResourceType& type, bool model::ResourceEvents::*event) {
    model::EventFilter e;
    e.*event = true;
    return model::NewNotificationFilter(model::ResourceFilterOf(type), e, false);
  };
  using E = model::ResourceEvents;
  // These are handed over by address. Being function statics they keep that address until the
  // process ends, and C++ guarantees that concurrent first calls initialise them once.
  static const model::NotificationFilter kCreated = filter(notifyread::SubscriptionType, &E::ResourceCreated);
  static const model::NotificationFilter kChanged = filter(notifyread::SubscriptionType, &E::DynamicChanged);
  static const model::NotificationFilter kDeleted = filter(notifyread::SubscriptionType, &E::ResourceDeleted);
  static const model::NotificationFilter kFilterDeleted =
      filter(notifyread::NotificationFilterType, &E::ResourceDeleted);
  handlers.Register([this](const auto& c) { return HandleSubscriptionCreate(c); }, &kCreated);
  handlers.Register([this](const auto& c) { return HandleSubscriptionUpdate(c); }, &kChanged);
  handlers.Register([this](const auto& c) { return HandleSubscriptionDelete(c); }, &kDeleted);
  handlers.Register([this](const auto& c) { return HandleFilterDelete(c); }, &kFilterDeleted);
}

// Decides whether a failure ends the transaction. Only an error marked as client data, in a
// transaction with event_transaction_ set, is logged and turned into success; all others come back
// unchanged. Callers must therefore treat an empty result as "staged or skipped".
kxerr::Error SubsController::tolerate(kxerr::Error err, model::SubscriptionID sub) {
  if (!err || !event_transaction_ || !kxerr::Is(err, errClientData)) return err;
  logger_.Error("subscription change skipped", kxlog::String("subscriptionID", sub.String()), kxlog::Err(err));
  return {};
}

kxerr::Error SubsController::HandleSubscriptionCreate(const model::ResourceChangeSummary& change) {
  const model::SubscriptionID sub(change.ResourceID.Uint64());
  auto blocking = loadSubscription(driver_, change.ResourceID);
  // If this failure is tolerated, the handler returns before staging anything, so neither the
  // subscription nor its filters reach the registry through this call.
  if (!blocking) return tolerate(kxerr::Wrap(blocking.error(), "failed to get subscription settings"), sub);
  subscriptions_created_[sub] = *blocking;
  auto fields = driver_.GetFields(change.ResourceID);
  // Not passed through tolerate: without the field list there is no telling which filters are
  // missing.
  if (!fields) return kxerr::Wrap(fields.error(), "failed to get list of subscription filters");
  for (const auto& f : *fields) {
    if (!f.ID().Name().starts_with(field_name_prefix_) || !f.Value().IsSet()) continue;
    // Tolerated field by field, so one broken filter costs only its own attachment and the loop
    // goes on with the rest.
    if (auto err = tolerate(filterAttached(sub, f.Value(), f), sub)) return err;
  }
  return {};
}

// Stages a detach for the old value and an attach for the new one. If the field for name "a" goes
// from filter 100 to 101, "a" is staged as detached from 100 and attached to 101. A cleared field
// gives only the detach, a newly set one only the attach.
kxerr::Error SubsController::HandleSubscriptionUpdate(const model::ResourceChangeSummary& change) {
  const model::SubscriptionID sub(change.ResourceID.Uint64());
  if (!change.FieldChanges) return {};
  for (const auto& [fid, fc] : *change.FieldChanges) {
    // Fields can change in ways other than their value; those leave the attachment as it is.
    if (!fid.Name().starts_with(field_name_prefix_) || !fc.IsValueChanged()) continue;
    if (fc.Old && !fc.Old->IsDeleted() && fc.Old->Value().IsSet()) {
      filters_detached_[sub][fid.Name().substr(field_name_prefix_.size())] =
          model::NotificationFilterID(fc.Old->Value());
    }
    if (fc.New && !fc.New->IsDeleted() && fc.New->Value().IsSet()) {
      // The detach above is already staged at this point. When the new filter is skipped as bad
      // client data, the name therefore ends up detached rather than still bound to the old
      // filter.
      if (auto err = tolerate(filterAttached(sub, fc.New->Value(), *fc.New), sub)) return err;
    }
  }
  return {};
}

kxerr::Error SubsController::HandleSubscriptionDelete(const model::ResourceChangeSummary& change) {
  // Only recorded here. OnCommit also consults this set to leave out the subscription's other
  // staged changes.
  subscriptions_deleted_.insert(model::SubscriptionID(change.ResourceID.Uint64()));
  return {};
}

kxerr::Error SubsController::HandleFilterDelete(const model::ResourceChangeSummary& change) {
  filters_deleted_.insert(model::NotificationFilterID(change.ResourceID));
  return {};
}

// Stages both the filter's content and its attachment, and only after the load has succeeded, so a
// failure leaves neither behind. The content is staged on every attach because this code does not
// ask whether the registry already has the filter.
kxerr::Error SubsController::filterAttached(model::SubscriptionID sub, model::ResourceID filterID,
                                            const model::FieldInfo& field) {
  if (field.HasError()) {
    return clientData(kxerr::Newf("filter attach error: field {} is broken", kxfmt::Q{field.ID().String()}));
  }
  auto filter = loadFilter(driver_, filterID);
  if (!filter) return filter.error();
  const model::NotificationFilterID id(filterID);
  filters_created_.insert_or_assign(id, *filter);
  // A later attach under the same name in this transaction replaces the earlier one, so each name
  // carries one filter into the commit.
  filters_attached_[sub][field.ID().Name().substr(field_name_prefix_.size())] = id;
  return {};
}

// Evaluated in Flush and again in OnCommit, and the two answers must agree: changes staged in
// between would be applied without the lock. A new staged set has to be added here as well, or its
// changes would be dropped at commit.
bool SubsController::HasChanges() const {
  return !subscriptions_created_.empty() || !subscriptions_deleted_.empty() ||
         !filters_created_.empty() || !filters_deleted_.empty() || !filters_attached_.empty() ||
         !filters_detached_.empty();
}

kxerr::Error SubsController::Flush() {
  // Held across the storage commit: notification generation and queue reads
  // of other transactions wait, so they never see the registry out of step
  // with storage.
  if (HasChanges()) locker_.Lock(registry_);
  return {};
}

void SubsController::OnCommit() {
  if (!HasChanges()) {
    // Flush takes no lock when nothing is staged, so this unlock also runs without a lock held.
    locker_.Unlock();
    return;
  }
  for (auto sub : subscriptions_deleted_) registry_.DeregisterSubscription(sub);
  for (const auto& [sub, blocking] : subscriptions_created_) {
    // Created and deleted in one transaction: nothing remains to index.
    if (subscriptions_deleted_.count(sub)) continue;
    registry_.RegisterSubscription(sub, blocking);
  }
  // The staged attachments of a subscription this transaction deleted must
  // not reach the registry, which no longer holds it.
  for (const auto& [sub, names] : filters_detached_) {
    if (subscriptions_deleted_.count(sub)) continue;
    // Detaching comes before attaching because both work by name. For "a" moving from filter 100
    // to 101, the reverse order would remove the new attachment.
    for (const auto& [name, id] : names) registry_.DetachFilter(sub, name);
  }
  for (auto id : filters_deleted_) registry_.DeregisterFilter(id);
  // Must precede the attachments, since attaching an unregistered filter raises a fault.
  // Registering a filter the registry already holds changes nothing, so restaging a known one does
  // no harm.
  for (const auto& [id, filter] : filters_created_) registry_.RegisterFilter(id, filter);
  for (const auto& [sub, names] : filters_attached_) {
    if (subscriptions_deleted_.count(sub)) continue;
    for (const auto& [name, id] : names) registry_.AttachFilter(sub, name, id);
  }
  locker_.Unlock();
}

// The registry is written only in OnCommit, so a discarded transaction has nothing to undo beyond
// the lock.
void SubsController::OnDiscard() { locker_.Unlock(); }

namespace {

// Per subscription, a section of its names, each holding the filter's text.
void addNames(model::logfield::Section& out, const char* name,
              const std::map<model::SubscriptionID, std::map<model::NotificationFilterName, model::NotificationFilterID>>&
                  bySubscription) {
  // Returning before the section is opened keeps empty headings out of the report.
  if (bySubscription.empty()) return;
  auto section = out.NewSection(name);
  for (const auto& [sub, names] : bySubscription) {
    auto s = section->NewSection(sub.String());
    for (const auto& [n, id] : names) s->AddString(n.String(), id.String());
  }
}

}  // namespace

// Reads the staged sets and not the registry. OnCommit does not clear them, so the report comes
// out the same before and after it.
void SubsController::UpdateCommitReport(model::logfield::Section& report) const {
  // Most commits change no subscription: they build nothing.
  if (subscriptions_created_.empty() && subscriptions_deleted_.empty() && filters_created_.empty() &&
      filters_attached_.empty() && filters_detached_.empty()) {
    return;
  }
  auto section = model::logfield::NewSection();
  if (!subscriptions_created_.empty()) {
    auto created = section->NewSection("SubscriptionsCreated");
    for (const auto& [sub, blocking] : subscriptions_created_) {
      auto s = created->NewSection(sub.String());
      s->AddString("subscriptionID", sub.String());
      s->AddBool("isBlocking", blocking);
    }
  }
  if (!subscriptions_deleted_.empty()) {
    // A deleted subscription has nothing to show but its ID, so the IDs form one list field
    // instead of a section each.
    std::vector<std::string> deleted;
    for (auto sub : subscriptions_deleted_) deleted.push_back(sub.String());
    section->AddField(kxlog::Strings("SubscriptionsDeleted", std::move(deleted)));
  }
  if (!filters_created_.empty()) {
    auto created = section->NewSection("FiltersCreated");
    for (const auto& [id, filter] : filters_created_) {
      auto s = created->NewSection(id.String());
      s->AddString("filterID", id.String());
      s->AddString("settings", filter.String());
    }
  }
  addNames(*section, "FiltersAttached", filters_attached_);
  addNames(*section, "FiltersDetached", filters_detached_);
  if (section->Len() > 0) report.AddObject("SubscriptionChanges", section);
}

kxerr::Error RestoreState(Driver& tx, notifyread::Registry& registry, const std::string& prefix,
                          const kxlog::Logger& logger) {
  // Held through both listings, so other users of the lock see the registry either before the
  // restore or after it, never with filters but no subscriptions.
  std::lock_guard lk(registry);
  kxerr::Error failed;
  // Filters are loaded first because attaching needs them registered. In both listings, returning
  // false from the callback ends the walk and failed carries the reason out; returning true moves
  // on to the next resource.
  tx.ListResourcesByType(notifyread::NotificationFilterType, [&](const model::ResourceInfo& info,
                                                                 const kxerr::Error& err) {
    if (err) {
      failed = err;
      return false;
    }
    if (info.IsDeleted()) return true;
    auto filter = readFilter(info);
    if (!filter) {
      logger.Error("notification filter skipped", kxlog::String("filterID", info.ID().String()),
                   kxlog::Err(filter.error()));
      // One unreadable filter does not stop the restore. It stays unregistered, and the second
      // pass then skips the attachments that point to it.
      return true;
    }
    registry.RegisterFilter(model::NotificationFilterID(info.ID()), *filter);
    return true;
  });
  if (failed) return failed;
  tx.ListResourcesByType(notifyread::SubscriptionType, [&](const model::ResourceInfo& info,
                                                           const kxerr::Error& err) {
    if (err) {
      failed = err;
      return false;
    }
    if (info.IsDeleted()) return true;
    auto blocking = loadSubscriptionSettings(tx, info.ID());
    if (!blocking) {
      // Unlike a bad filter, unreadable settings end the restore with an error. Whatever was
      // registered up to then stays in the registry.
      failed = blocking.error();
      return false;
    }
    const model::SubscriptionID sub(info.ID().Uint64());
    registry.RegisterSubscription(sub, *blocking);
    auto fields = tx.GetFields(info.ID());
    if (!fields) {
      failed = fields.error();
      return false;
    }
    for (const auto& f : *fields) {
      const auto& name = f.ID().Name();
      // A field named exactly like the prefix would give an empty attachment name, so it is passed
      // over along with unset fields.
      if (!name.starts_with(prefix) || name.size() == prefix.size() || !f.Value().IsSet()) continue;
      const model::NotificationFilterID id(f.Value());
      // AttachFilter raises a fault for an unknown filter, so the check turns a stale or wrong
      // reference into a log entry and the other attachments are still restored.
      if (!registry.FilterExists(id)) {
        logger.Error("filter attachment skipped: value is not a notification filter",
                     kxlog::String("subscriptionID", sub.String()), kxlog::String("fieldID", f.ID().String()));
        continue;
      }
      registry.AttachFilter(sub, name.substr(prefix.size()), id);
    }
    return true;
  });
  return failed;
}

}  // namespace orvane::modules::notify
