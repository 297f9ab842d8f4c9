/*
 * Checks messages from the inside out: a resource check calls the type check and then the field
 * checks, and a field check calls those for its type and reference. The first error is returned
 * unchanged through the callers, so the order of the calls decides which error a message with
 * several faults reports.
 */
#include "qxapi/qxapiproto/validate.h"

#include "qxapiproto/api_types.pb.h"
#include "qxapiproto/base_types.pb.h"
#include "qxapiproto/resource_types.pb.h"

namespace orvane::qxapiproto {

// Only emptiness and byte length count, so a version of "*" passes, and a long name hides an empty
// version.
kxerr::Error Validate(const pb::Base::ResourceType& t) {
  if (t.name().empty()) return ErrResourceNoTypeName;
  if (t.name().size() > kMaxTypeLength) return ErrResourceLongTypeName;
  if (t.version().empty()) return ErrResourceNoTypeVersion;
  if (t.version().size() > kMaxTypeLength) return ErrResourceLongTypeVersion;
  return {};
}

kxerr::Error Validate(const pb::Base::FieldRef* ref) {
  if (ref == nullptr) return ErrFieldNoID;
  // Comes before the name check: an empty but present reference reports ErrWrongReference, not
  // ErrFieldNoName.
  if (ref->resource_id() == 0) return ErrWrongReference;
  if (ref->field_name().empty()) return ErrFieldNoName;
  return {};
}

kxerr::Error Validate(pb::Base::FieldType t) {
  if (t == pb::Base::INVALID) return ErrFieldNoType;
  return {};
}

kxerr::Error Validate(const pb::API::Field& f) {
  if (auto err = Validate(f.type())) return err;
  // Presence must be tested here, because id() on a field without one yields a default instance
  // that would report ErrWrongReference instead of ErrFieldNoID.
  return Validate(f.has_id() ? &f.id() : nullptr);
}

kxerr::Error ValidateFields(uint64_t resourceID,
                            const google::protobuf::RepeatedPtrField<pb::API::Field>& fields) {
  for (const auto& f : fields) {
    if (auto err = Validate(f)) return err;
    // Validate has already ensured a present, non-zero owner. With resourceID 0 a non-empty list
    // therefore fails, while an empty list passes for any resourceID.
    if (f.id().resource_id() != resourceID) return ErrFieldWrongResourceID;
  }
  return {};
}

kxerr::Error Validate(const pb::API::Resource& r) {
  if (auto err = Validate(r.type())) return err;
  // Tested before the fields, so id 0 is reported as the resource's own error even when its fields
  // also refer to 0.
  if (r.id() == 0) return ErrResourceWrongID;
  return ValidateFields(r.id(), r.fields());
}

kxerr::Error ValidateResourceSchemas(
    const google::protobuf::RepeatedPtrField<pb::API::ResourceSchema>& schemas) {
  // A repeated message field holds no absent entries once decoded; an entry
  // without a type reads as the empty type.
  for (const auto& s : schemas) {
    if (auto err = Validate(s.type())) return err;
  }
  return {};
}

kxerr::Error Validate(const pb::RTypes::NotificationFilter_EventFilter& f) {
  // The values are read, not their presence: a flag set explicitly to false counts as absent. A
  // new flag must be added to this chain, or a filter with that flag alone is refused.
  const bool any = f.all() || f.resource_created() || f.resource_deleted() || f.resource_ready() ||
                   f.resource_duplicate() || f.resource_error() || f.inputs_locked() ||
                   f.outputs_locked() || f.field_created() || f.field_got_error() ||
                   f.input_set() || f.all_inputs_set() || f.output_set() || f.all_outputs_set() ||
                   f.generic_otw_set() || f.dynamic_changed();
  if (!any) return ErrNotificationFilterNoFlag;
  return {};
}

kxerr::Error Validate(const pb::RTypes::NotificationFilter& f) {
  if (auto err = Validate(f.resource_type())) return err;
  return Validate(f.event_filter());
}

kxerr::Error ValidateControllerType(std::string_view controllerType) {
  if (controllerType.empty()) return ErrControllerNoType;
  if (controllerType.size() > kMaxTypeLength) return ErrControllerLongType;
  return {};
}

}  // namespace orvane::qxapiproto
