/*
 * Looks controllers up by resource name and keeps names, schemas and URLs in step with the
 * resources. NewTxModule hooks two handlers into the transaction's registry: one reads the type
 * out of a new controller's settings and names the resource after it, the other reacts to a
 * collected settings value and removes what was stored for its type. The lookups start from that
 * name, so they find nothing until the first handler has run. Errors go back to the caller wrapped
 * with the controller or resource concerned; unreadable bytes in a collected value are logged
 * instead.
 */
#include "platform/modules/controllers/controllers.h"

#include <string>

#include "platform/model/filters.h"
#include "qxapiproto/base_types.pb.h"
#include "qxapiproto/resource_types.pb.h"
#include "qxapi/qxapiproto/types.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::modules::controllers {

using model::ControllerType;
using model::ResourceID;

namespace {

model::ResourceType typeOf(const ::Velmorin::QX::Base::ResourceType& t) { return model::ResourceType(t.name(), t.version()); }

model::NotificationFilter byType(const ::Velmorin::QX::Base::ResourceType& t, model::EventFilter events) {
  return model::NewNotificationFilter(model::NewResourceTypeFilter(t.name(), t.version()), events, false);
}

// The two failures of reading a settings value's own bytes, as opposed to
// failures of the storage under it.
inline const kxerr::Error errUnreadableSettings = kxerr::New("unreadable controller settings");

}  // namespace

// Mixin marks both failures with errUnreadableSettings, so that onSettingsDeleted can tell them
// from storage errors with kxerr::Is while the text stays the detailed message. A message that
// decodes with an empty type is no failure here: the result is then an empty string, which
// onControllerCreated leaves to Validate.
kx::Result<std::string> readControllerSettings(const model::ResourceInfo& info) {
  const db::Bytes* data = info.Data();
  if (!data) {
    return kx::Err(kxerr::Mixin(
        kxerr::Newf("can't load controller settings from resource {}: resource has no data", kxfmt::Q{info.ID().String()}),
        errUnreadableSettings));
  }
  ::Velmorin::QX::RTypes::ControllerSettings msg;
  if (!msg.ParseFromArray(data->data(), static_cast<int>(data->size()))) {
    return kx::Err(kxerr::Mixin(kxerr::Newf("can't load controller settings from resource {}: cannot decode the settings message", kxfmt::Q{info.ID().String()}), errUnreadableSettings));
  }
  return msg.type();
}

std::unique_ptr<TxModule> Module::NewTxModule(driver& d, resourceschema::Store* schemas) const {
  return controllers::NewTxModule(d, urls_, schemas, logger_);
}

// Both field schemas are built before AddSchema is called, so a failure leaves the registry as it
// was.
kxerr::Error Module::Bootstrap(resourceschema::Registry& schemas) const {
  auto settings = model::NewFieldSchema(model::FieldTypeGenericOTW, "settings");
  if (!settings) return settings.error();
  auto subscription = model::NewFieldSchema(model::FieldTypeGenericOTW, "subscription");
  if (!subscription) return subscription.error();
  schemas.AddSchema(typeOf(qxapiproto::ControllerV1()), {*settings, *subscription});
  return {};
}

// The handlers capture a raw pointer to the new module, so the module must stay alive for as long
// as d.Handlers() may run them. Returning the unique_ptr does not move the object, so the pointer
// stays good.
std::unique_ptr<TxModule> NewTxModule(driver& d, std::shared_ptr<const controllerurls::Registry> urls,
                                      resourceschema::Store* schemas, kxlog::Logger logger) {
  auto m = std::make_unique<TxModule>(d, std::move(urls), schemas, std::move(logger));
  TxModule* self = m.get();
  // Every transaction registers the same filters: they are built once.
  static const model::NotificationFilter kCreated = [] {
    // Just this one event is switched on, so later changes to a controller do not name it again.
    model::EventFilter created;
    created.ResourceCreated = true;
    return byType(qxapiproto::ControllerV1(), created);
  }();
  static const model::NotificationFilter kDeleted = [] {
    model::EventFilter deleted;
    deleted.ResourceDeleted = true;
    return byType(qxapiproto::ControllerSettingsV1(), deleted);
  }();
  // The registry is given the filter's address; being static, the filter outlives the transaction.
  d.Handlers().Register([self](const model::ResourceChangeSummary& c) { return self->onControllerCreated(c); },
                        &kCreated);
  d.Handlers().Register([self](const model::ResourceChangeSummary& c) { return self->onSettingsDeleted(c); },
                        &kDeleted);
  return m;
}

kx::Result<std::string> TxModule::loadControllerSettings(ResourceID rid) {
  auto info = driver_->GetResourceInfo(rid, itx::GetResourceInfoOptions{});
  if (!info) return kx::Err(info.error());
  return readControllerSettings(*info);
}

kx::Result<std::string> TxModule::loadSettingsFromField(const model::FieldID& fid) {
  auto field = driver_->GetFieldInfo(fid);
  if (!field) return kx::Err(field.error());
  // A field can exist without a value, and then there is no resource ID to follow.
  if (!field->Value().IsSet()) {
    return kx::Err(
        kxerr::Newf("can't load controller settings from field {}: field has no value", kxfmt::Q{fid.String()}));
  }
  return loadControllerSettings(field->Value());
}

// Follows the "settings" field to its value resource, reads the type there and sets the name
// derived from it. For type "ctl" the name is "sys/controller/ctl". An error from here is meant
// for the commit that runs the handler.
kxerr::Error TxModule::onControllerCreated(const model::ResourceChangeSummary& c) {
  auto wrap = [&](kxerr::Error err) {
    return kxerr::Wrapf(err, "failed to create controller {}", kxfmt::Q{c.ResourceID.String()});
  };
  auto type = loadSettingsFromField(c.ResourceID.Field("settings"));
  if (!type) return wrap(type.error());
  ControllerType t(*type);
  // Checked before the name is set, so an empty type never yields a name.
  if (auto err = t.Validate()) return wrap(err);
  if (auto err = driver_->ResourceNameSet(c.ResourceID, t.ResourceName())) return wrap(err);
  return {};
}

// Goes from the name to the resource and then to its deletion time, because a name may still be
// there after its controller was deleted. A missing name or a missing resource counts as not live;
// other failures are returned, so the caller does not take a failed read for a dead controller.
kx::Result<bool> TxModule::liveControllerNamed(const ControllerType& t) {
  auto exists = driver_->ResourceNameExists(t.ResourceName());
  if (!exists || !*exists) return exists;
  auto rid = driver_->ResourceNameGet(t.ResourceName());
  if (!rid) return kx::Err(rid.error());
  auto info = driver_->GetResourceInfo(*rid, itx::GetResourceInfoOptions{});
  if (!info) {
    if (kxerr::Is(info.error(), itx::ErrNotExists)) return false;
    return kx::Err(info.error());
  }
  // A deletion time of zero milliseconds counts as not deleted, the same as an unset one.
  return info->DeletedTime().IsUnset() || info->DeletedTime().UnixMilli() == 0;
}

kxerr::Error TxModule::onSettingsDeleted(const model::ResourceChangeSummary& c) {
  // With neither store there is nothing to remove, so the value is not even read.
  if (!schemas_ && !urls_) return {};
  auto wrap = [&](kxerr::Error err) {
    return kxerr::Wrapf(err, "failed to remove controller settings {}", kxfmt::Q{c.ResourceID.String()});
  };
  auto type = loadControllerSettings(c.ResourceID);
  if (!type) {
    // Anyone may create a settings value with any bytes; failing here would
    // fail the collecting event at every start. Only the value's own bytes
    // are forgiven: storage failures still fail the commit, so it reruns.
    if (kxerr::Is(type.error(), errUnreadableSettings)) {
      logger_.Warn("collected controller settings cannot be read; nothing to clean up",
                   kxlog::String("resourceID", c.ResourceID.String()), kxlog::Err(type.error()));
      return {};
    }
    return wrap(type.error());
  }
  ControllerType t(*type);
  // A value with the same type but other bytes is not the live controller's
  // settings: its collection must not strip that controller.
  auto live = liveControllerNamed(t);
  // This must be settled before the removals below, which go by type alone and cannot tell one
  // settings value from another.
  if (!live) return wrap(live.error());
  if (*live) return {};
  if (schemas_) {
    if (auto err = schemas_->RemoveSchemasByControllerType(t)) return wrap(err);
  }
  if (urls_) {
    // The removal is written through the driver's own storage transaction, so it lasts only if
    // that transaction commits.
    if (auto err = urls_->RemoveAliasesAndURLs(driver_->LLTx(), t)) return wrap(err);
  }
  return {};
}

// Walks from the name to the controller, then through its "subscription" field to the subscription
// resource. With controller 1 and subscription 3 the result carries the IDs 1 and 3.
kx::Result<model::ControllerInfo> TxModule::GetController(const ControllerType& t) {
  auto wrap = [&](kxerr::Error err) {
    return kx::Err(kxerr::Wrapf(err, "failed to get controller {} info", kxfmt::Q{t.String()}));
  };
  auto rid = driver_->ResourceNameGet(t.ResourceName());
  if (!rid) return wrap(rid.error());
  model::FieldID fid = rid->Field("subscription");
  auto field = driver_->GetFieldInfo(fid);
  if (!field) return wrap(field.error());
  auto sub = driver_->GetResourceInfo(field->Value(), itx::GetResourceInfoOptions{});
  if (!sub) return wrap(sub.error());
  // The IDs below are built from bare numbers, so this is where a field pointing at some other
  // kind of resource gets caught.
  if (sub->Type() != typeOf(qxapiproto::SubscriptionV1())) {
    return wrap(kxerr::Newf("failed to load controller {} info: field {} has wrong resource {} as value",
                            kxfmt::Q{rid->String()}, kxfmt::Q{fid.String()}, kxfmt::Q{sub->Type().String()}));
  }
  model::ControllerInfo info{t, model::ControllerID(rid->Uint64()), model::SubscriptionID(field->Value().Uint64())};
  if (auto err = info.Validate()) return wrap(err);
  return info;
}

// Answers from the name alone and, unlike liveControllerNamed, does not look at the resource's
// deletion time.
kx::Result<bool> TxModule::ControllerExists(const ControllerType& t) {
  auto r = driver_->ResourceNameExists(t.ResourceName());
  if (!r) return kx::Err(kxerr::Wrapf(r.error(), "failed to check for controller {} existence", kxfmt::Q{t.String()}));
  return r;
}

kx::Result<std::vector<model::ControllerInfo>> TxModule::ListControllers(int64_t) {
  return std::vector<model::ControllerInfo>{};
}

// The storage belongs to the controller's resource, so the name has to resolve first; a type
// without a name fails with the lookup's error.
kx::Result<std::shared_ptr<interfaces::ikv::Storage>> TxModule::ControllerMetadata(const ControllerType& t) {
  auto wrap = [&](kxerr::Error err) {
    return kx::Err(kxerr::Wrapf(err, "failed to get controller {} metadata storage", kxfmt::Q{t.String()}));
  };
  auto rid = driver_->ResourceNameGet(t.ResourceName());
  if (!rid) return wrap(rid.error());
  auto md = driver_->ResourceMetadata(*rid, itx::ResourceMetadataOptions{});
  if (!md) return wrap(md.error());
  return md;
}

}  // namespace orvane::modules::controllers
