// The resource operations of a stream's transaction handle.
#include <fmt/format.h>

#include "platform/core/apiserver/errors.h"
#include "platform/core/apiserver/guards.h"
#include "platform/core/apiserver/sync_tx.h"
#include "platform/core/transaction/error_resources.h"
#include "platform/model/convert/convert.h"
#include "qxapiproto/api_types.pb.h"

namespace orvane::core::apiserver {

namespace {

namespace pb = ::Velmorin::QX;

// Creates, reads, locks and removes resources on behalf of client requests. Each creation runs
// through the create template, which checks the local identifier, converts the type, calls the
// engine and records the mapping that later calls resolve. Reads of a whole resource end in toAPI,
// which adds the fields through getFieldsByRID when asked; error traces leave getResource by a
// path of their own. Removal drops the mapping again.
kx::Result<model::ResourceType> modelType(const pb::Base::ResourceType& t) {
  model::ResourceType rt(t.name(), t.version());
  if (auto err = rt.Validate()) return kx::Err(kxerr::Newf("cannot convert resource type: {}", err));
  return rt;
}

// The forms of identifier each creation accepts.
enum class LocalForm { root, nonRoot, any };

kxerr::Error checkLocal(model::ResourceID id, LocalForm form) {
  // Accepts root and non-root identifiers alike, and refuses only a persistent one.
  if (form == LocalForm::any) {
    if (!id.IsLocal()) return kxerr::Newf("local id {:?} is not local", id.String());
    return {};
  }
  // Tested before the root conditions, so those are applied only to local identifiers.
  if (!id.IsLocal()) return kxerr::Newf("{}: {:?} is not local", ErrWrongLocalResourceID, id.String());
  if (form == LocalForm::root && !id.IsRoot()) {
    return kxerr::Newf("{}: {:?} is not root", ErrWrongLocalResourceID, id.String());
  }
  if (form == LocalForm::nonRoot && id.IsRoot()) {
    return kxerr::Newf("{}: {:?} is root ID. Use another method", ErrWrongLocalResourceID, id.String());
  }
  return {};
}

}  // namespace

namespace {

// create returns the engine's error as it is, so each creation names its own kind of resource
// through this.
kx::Result<model::ResourceID> withContext(kx::Result<model::ResourceID> r, std::string_view context) {
  if (!r) return kx::Err(kxerr::Wrap(r.error(), context));
  return r;
}

// The steps every creation shares: the identifier's form, the type, the
// engine's call, then the mapping of the local identifier.
template <class Create>
kx::Result<model::ResourceID> create(localResourceIds& lids, model::ResourceID local,
                                     LocalForm form, const pb::Base::ResourceType& type,
                                     Create&& engineCreate) {
  // The form and the type are checked before the engine is called, so a refused request creates
  // nothing.
  if (auto err = checkLocal(local, form)) return kx::Err(err);
  auto rt = modelType(type);
  if (!rt) return kx::Err(rt.error());
  // Called at most once, which is what lets the callers' lambdas move their data into it.
  auto global = engineCreate(*rt);
  if (!global) return kx::Err(global.error());
  // Comes last because it needs the engine's identifier; after a failed creation the local one
  // stays unmapped. Values and singletons may return an existing resource, so two local
  // identifiers can lead to the same persistent one.
  if (auto err = lids.Set(local, *global)) {
    return kx::Err(kxerr::Newf("cannot set local to global resource id mapping: {:?}, {:?}, {}", local.String(),
                               global->String(), err));
  }
  return *global;
}

}  // namespace

kx::Result<model::ResourceID> syncTx::createRoot(model::ResourceID local, const pb::Base::ResourceType& type) {
  // Capturing by reference is enough here and below, since create runs the lambda before it
  // returns.
  return create(lids, local, LocalForm::root, type, [&](const model::ResourceType& rt) {
    return withContext(t->CreateRoot(rt), "cannot create root resource");
  });
}

kx::Result<model::ResourceID> syncTx::createStruct(model::ResourceID local, const pb::Base::ResourceType& type,
                                                   std::optional<db::Bytes> data) {
  return create(lids, local, LocalForm::nonRoot, type, [&](const model::ResourceType& rt) {
    return withContext(t->CreateStructResource(rt, {.Data = std::move(data)}), "cannot create struct resource");
  });
}

kx::Result<model::ResourceID> syncTx::createEphemeral(model::ResourceID local, const pb::Base::ResourceType& type,
                                                      std::optional<db::Bytes> data) {
  return create(lids, local, LocalForm::nonRoot, type, [&](const model::ResourceType& rt) {
    return withContext(t->CreateEphemeralResource(rt, {.Data = std::move(data)}), "cannot create ephemeral resource");
  });
}

kx::Result<model::ResourceID> syncTx::createValue(model::ResourceID local, const pb::Base::ResourceType& type,
                                                  bool errorIfExists, db::Bytes data) {
  // With errorIfExists false this may map the local identifier to a resource that was there
  // before.
  return create(lids, local, LocalForm::any, type, [&](const model::ResourceType& rt) {
    return withContext(t->CreateValueResource(rt, {.ErrorIfExists = errorIfExists, .Data = std::move(data)}),
                       "cannot create value resource");
  });
}

kx::Result<model::ResourceID> syncTx::createSingleton(model::ResourceID local, const pb::Base::ResourceType& type,
                                                      bool errorIfExists, db::Bytes data) {
  return create(lids, local, LocalForm::any, type, [&](const model::ResourceType& rt) {
    return withContext(t->CreateSingletonResource(rt, {.ErrorIfExists = errorIfExists, .Data = std::move(data)}),
                       "cannot create singleton resource");
  });
}

// Takes no client identifier and so leaves the map alone; the engine finds the value by type and
// data.
kx::Result<model::ResourceID> syncTx::getValueID(const pb::Base::ResourceType& type, const db::Bytes& data) {
  auto rt = modelType(type);
  if (!rt) return kx::Err(rt.error());
  return t->GetValueID(*rt, data);
}

kx::Result<pb::API::Resource> syncTx::getSingleton(const pb::Base::ResourceType& type, const db::Bytes& data,
                                                   bool loadFields) {
  auto rt = modelType(type);
  if (!rt) return kx::Err(rt.error());
  auto info = t->GetSingletonResource(*rt, data);
  if (!info) return kx::Err(info.error());
  return toAPI(*info, loadFields);
}

kx::Result<pb::API::Resource> syncTx::getResource(model::ResourceID id, bool resolveDuplicates, bool loadFields) {
  auto rid = lids.Get(id);
  if (!rid) return kx::Err(rid.error());
  auto info = t->GetResourceInfo(*rid, {.ResolveDuplicates = resolveDuplicates});
  if (!info) {
    return kx::Err(kxerr::Newf("cannot get type and data of structural resource: {:?} {}", rid->String(),
                               info.error()));
  }
  // The type is known only after the read. This path skips toAPI, so loadFields has no effect on
  // an error trace.
  if (info->Type() == transaction::ErrorTraceType) {
    auto state = t->ConvertTraceToValueResourceState(*rid);
    if (!state) return kx::Err(kxerr::Newf("cannot get state of error trace: {}", state.error()));
    return model::convert::ResourceInfoToAPI(*state);
  }
  return toAPI(*info, loadFields);
}

kx::Result<pb::API::Resource> syncTx::toAPI(const model::ResourceInfo& info, bool loadFields) {
  pb::API::Resource res = model::convert::ResourceInfoToAPI(info);
  // An unknown kind is reported through this value and becomes an error here. The number is
  // printed in hexadecimal: a kind of 26 would read 0x1A.
  if (res.kind() == pb::API::Resource::KIND_INVALID) {
    return kx::Err(kxerr::Newf("unknown resource kind '0x{:X}'", unsigned(info.Kind().Value())));
  }
  if (!loadFields) return res;
  // Uses the identifier in info, not the requested one: when duplicates were resolved, the two can
  // differ, and fields must match the resource being described.
  auto fields = getFieldsByRID(info.ID());
  if (!fields) return kx::Err(kxerr::Newf("cannot get fields: {}", fields.error()));
  for (auto& f : fields->first) *res.add_fields() = std::move(f);
  // Derived from the loaded fields, so it is not set here when loadFields is false.
  if (fields->second) res.set_has_errors(true);
  return res;
}

kx::Result<std::pair<std::vector<pb::API::Field>, bool>> syncTx::getFieldsByRID(model::ResourceID rid) {
  auto fields = t->GetFields(rid);
  if (!fields) return kx::Err(fields.error());
  std::pair<std::vector<pb::API::Field>, bool> out{{}, false};
  out.first.reserve(fields->size());
  for (const model::FieldInfo& f : *fields) {
    // Guards against a listing that strays into another resource, whose fields would otherwise be
    // shown as this one's.
    kxerr::Assertf(f.ID().ResourceID() == rid, "found field from wrong resource. Requested RID: {:?}, field RID: {:?}",
                   rid.String(), f.ID().ResourceID().String());
    auto api = model::convert::FieldInfoToAPI(f);
    if (!api) return kx::Err(kxerr::Newf("cannot get the state of the field: {:?} {}", f.ID().String(), api.error()));
    // The error is a resource identifier, where 0 means none. One field with an error is enough to
    // set the flag for the whole list.
    if (api->error() != 0) out.second = true;
    out.first.push_back(std::move(*api));
  }
  return out;
}

kx::Result<bool> syncTx::resourceExists(model::ResourceID id) {
  auto rid = lids.Get(id);
  // Any failure of the lookup counts as "does not exist", whereas fieldExists returns it as an
  // error.
  if (!rid) return false;
  return t->ResourceExists(*rid);
}

kxerr::Error syncTx::removeResource(model::ResourceID id) {
  auto rid = lids.Get(id);
  if (!rid) return rid.error();
  // Compares the persistent identifier, so a local name for a protected subscription is refused
  // too.
  if (auto err = checkNotServerSubscription(*rid, serverSubscriptions())) return err;
  if (auto err = t->DeleteResource(*rid)) return kxerr::Newf("cannot delete resource {:?}: {}", rid->String(), err);
  // Only after the engine has deleted the resource: after a failure the client can still use its
  // local identifier.
  if (id.IsLocal()) lids.Delete(id);
  return {};
}

kxerr::Error syncTx::setResourceError(model::ResourceID id, model::ResourceID errorID) {
  // Gathers three possible failures so that one Wrap gives them the same context; Wrap passes
  // success through.
  const auto set = [&]() -> kxerr::Error {
    auto rid = lids.Get(id);
    if (!rid) return rid.error();
    auto eid = lids.Get(errorID);
    if (!eid) return eid.error();
    if (auto err = t->SetResourceError(*rid, *eid)) return kxerr::Newf("{:?} {}", rid->String(), err);
    return {};
  };
  return kxerr::Wrap(set(), "cannot set error to resource");
}

kxerr::Error syncTx::lockInputs(model::ResourceID id) {
  auto rid = lids.Get(id);
  if (!rid) return rid.error();
  // Wrapf returns success unchanged, so only a failed lock gets the message. An unresolved
  // identifier has already returned without it.
  return kxerr::Wrapf(t->LockInputs(*rid), "cannot lock inputs of resource {:?}", rid->String());
}

kxerr::Error syncTx::lockOutputs(model::ResourceID id) {
  auto rid = lids.Get(id);
  if (!rid) return rid.error();
  return kxerr::Wrapf(t->LockOutputs(*rid), "cannot lock outputs of resource {:?}", rid->String());
}

}  // namespace orvane::core::apiserver
