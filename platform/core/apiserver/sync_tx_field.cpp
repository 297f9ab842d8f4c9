// The field operations of a stream's transaction handle.
#include <fmt/format.h>

#include <limits>

#include "platform/core/apiserver/guards.h"
#include "platform/core/apiserver/sync_tx.h"
#include "platform/model/convert/convert.h"
#include "qxapiproto/api.pb.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::core::apiserver {

namespace {

namespace pb = ::Velmorin::QX;

}  // namespace

// Resolves client field references into persistent field identifiers, applies them to the engine
// transaction and turns the results back into API messages. Operations that only read a field
// resolve it with apiToFieldID or the identifier map; those that change one go through
// writableFieldID, which also refuses the server's own subscriptions and protected fields. Both
// routes share the handle's map, so a local identifier has to be in it before it can be used here.
// Resolution errors return unchanged.
kx::Result<model::FieldID> syncTx::writableFieldID(const pb::Base::FieldRef& ref) {
  auto id = apiToFieldID(lids, ref);
  if (!id) return id;
  // Judges the owning resource, so it runs for each write whatever the field's name is.
  if (auto err = checkNotServerSubscription(id->ResourceID(), serverSubscriptions()))
    return kx::Err(err);
  // The name alone settles this for other fields and spares them the two engine reads below.
  if (!mayBeServerField(id->Name())) return id;
  // What the resource or field is not yet is no reason to refuse: the
  // write itself answers for a missing one.
  std::string typeName;
  // Duplicates are not resolved, so the type is that of the very resource being written. After a
  // failed read typeName stays empty and hasValue false, and the check below still runs with them.
  if (auto info = t->GetResourceInfo(id->ResourceID(), {.ResolveDuplicates = false}))
    typeName = info->Type().Name();
  bool hasValue = false;
  if (auto field = t->GetFieldInfo(*id)) hasValue = field->HasValue();
  if (auto err = checkNotServerField(typeName, id->Name(), hasValue, id->String()))
    return kx::Err(err);
  return id;
}

// Makes no engine call, so a reference to a field that does not exist still resolves; existence is
// left to the caller's own engine call.
kx::Result<model::FieldID> apiToFieldID(localResourceIds& lids, const pb::Base::FieldRef& ref) {
  auto rid = lids.Get(model::ResourceID(ref.resource_id()));
  if (!rid) return kx::Err(rid.error());
  model::FieldID id(ref.field_name(), *rid);
  if (auto err = id.Validate()) return kx::Err(kxerr::Wrap(err, "cannot create field name"));
  return id;
}

kx::Result<pb::Base::FieldRef> syncTx::createField(pb::Base::FieldType type,
                                                   const pb::Base::FieldRef& ref) {
  auto id = writableFieldID(ref);
  if (!id) return kx::Err(id.error());
  auto ft = model::convert::FieldTypeToModel(type);
  if (!ft) {
    // FieldType_Name gives an empty string for a number the enum does not define, so the quoted
    // name can be empty.
    return kx::Err(kxerr::Newf("cannot parse field type {}: {}",
                               kxfmt::Q{pb::Base::FieldType_Name(type)}, ft.error()));
  }
  if (auto err = t->CreateField(*id, *ft))
    return kx::Err(kxerr::Newf("cannot create field: {}", err));
  // Built from the resolved identifier, because ref may still hold the client's local one.
  pb::Base::FieldRef out;
  out.set_resource_id(id->ResourceID().Uint64());
  out.set_field_name(id->Name());
  return out;
}

kx::Result<bool> syncTx::fieldExists(const pb::Base::FieldRef& ref) {
  auto id = apiToFieldID(lids, ref);
  if (!id) return kx::Err(id.error());
  auto r = t->FieldExists(*id);
  // Quotes the reference as the client sent it, whereas the messages of getField and resetField
  // quote the resolved identifier.
  if (!r)
    return kx::Err(kxerr::Wrapf(r.error(), "cannot check if field {} exists",
                                kxfmt::Q{ref.ShortDebugString()}));
  return r;
}

kxerr::Error syncTx::setField(const pb::Base::FieldRef& field, const pb::Base::FieldRef& value) {
  auto id = writableFieldID(field);
  if (!id) return id.error();
  // The name alone picks the kind of value: resource 7 with the name "out" is assigned as a
  // reference to that field, and resource 7 with no name as the resource itself. The value is only
  // referred to, so it needs no writableFieldID.
  if (!value.field_name().empty()) {
    auto ref = apiToFieldID(lids, value);
    if (!ref) return ref.error();
    if (auto err = t->AssignFieldFieldRef(*id, *ref)) {
      return kxerr::Newf("cannot assign field {} to value {}: {}", kxfmt::Q{id->String()},
                         kxfmt::Q{ref->String()}, err);
    }
    return {};
  }
  auto target = lids.Get(model::ResourceID(value.resource_id()));
  if (!target) return target.error();
  if (auto err = t->AssignFieldResourceRef(*id, *target)) {
    return kxerr::Newf("cannot assign field {} to resource {}: {}", kxfmt::Q{id->String()},
                       kxfmt::Q{target->String()}, err);
  }
  return {};
}

kxerr::Error syncTx::setFieldError(const pb::Base::FieldRef& field, model::ResourceID errorID) {
  auto id = writableFieldID(field);
  if (!id) return id.error();
  auto eid = lids.Get(errorID);
  if (!eid) return eid.error();
  if (auto err = t->AssignFieldError(*id, *eid)) {
    return kxerr::Newf("cannot assign field {} to error resource id {}: {}", kxfmt::Q{id->String()},
                       kxfmt::Q{eid->String()}, err);
  }
  return {};
}

kx::Result<pb::API::Field> syncTx::getField(const pb::Base::FieldRef& ref) {
  auto id = apiToFieldID(lids, ref);
  if (!id) return kx::Err(id.error());
  auto info = t->GetFieldInfo(*id);
  if (!info)
    return kx::Err(kxerr::Newf("cannot get field {}: {}", kxfmt::Q{id->String()}, info.error()));
  // The conversion can fail too; its error returns without the "cannot get field" context.
  return model::convert::FieldInfoToAPI(*info);
}

kxerr::Error syncTx::resetField(const pb::Base::FieldRef& ref) {
  auto id = writableFieldID(ref);
  if (!id) return id.error();
  if (auto err = t->ResetField(*id))
    return kxerr::Newf("cannot reset field {} value: {}", kxfmt::Q{id->String()}, err);
  return {};
}

kxerr::Error syncTx::removeField(const pb::Base::FieldRef& ref) {
  auto id = writableFieldID(ref);
  if (!id) return id.error();
  // Wrapf passes success through, so the result needs no test here, unlike the Newf calls above.
  return kxerr::Wrapf(t->DeleteField(*id), "cannot delete field {}", kxfmt::Q{id->String()});
}

kxerr::Error syncTx::setCacheToField(const pb::Base::FieldRef& ref,
                                     std::chrono::nanoseconds period) {
  auto id = writableFieldID(ref);
  if (!id) return id.error();
  return t->SetCachePeriod(*id, period);
}

kx::Result<std::unique_ptr<interfaces::itx::FieldIterator>> syncTx::listFields(
    model::ResourceID id, const std::string& startFrom) {
  auto rid = lids.Get(id);
  if (!rid) return kx::Err(rid.error());
  // startFrom is a position within this resource's fields and need not name a stored one.
  return t->ListFields(*rid, model::FieldID(startFrom, *rid));
}

}  // namespace orvane::core::apiserver
