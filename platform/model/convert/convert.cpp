/*
 * Maps model values to the client API's messages and back. Small converters for enumerations,
 * types, features, hashes and times are combined by the larger ones for fields, resources, schemas
 * and filters. Conversions that can meet an undefined number return a result whose error gains
 * context on its way up, while the others return a plain value. No state is kept between calls, so
 * their order does not matter.
 */
#include "platform/model/convert/convert.h"

#include <fmt/format.h>

#include "util/kxfmt/kxfmt.h"

namespace orvane::model::convert {

namespace api = ::Velmorin::QX::API;
namespace base = ::Velmorin::QX::Base;
namespace rtypes = ::Velmorin::QX::RTypes;

namespace {

// A wire enumeration member in double quotes: its name, or its number in
// decimal when it has none.
std::string quotedWire(const std::string& name, int number) {
  // Number 9, which has no name, becomes "9" in quotes, while 0 becomes "INVALID".
  return kxfmt::Quote(name.empty() ? std::to_string(number) : name);
}

}  // namespace

kx::Result<base::FieldType> FieldTypeToAPI(FieldType ft) {
  // The one-time-writable and the dynamic kinds are numbered the other way
  // round on the wire.
  switch (ft.Value()) {
    case FieldTypeInput.Value():
      return base::INPUT;
    case FieldTypeOutput.Value():
      return base::OUTPUT;
    case FieldTypeGenericOTW.Value():
      return base::ONE_TIME_WRITABLE;
    case FieldTypeDynamic.Value():
      return base::DYNAMIC;
    case FieldTypeGenericMTW.Value():
      return base::MULTIPLE_TIMES_WRITABLE;
    case FieldTypeService.Value():
      return base::SERVICE;
    default:
      // Reached by number 0 and by numbers from 7 up, which have no counterpart on the wire.
      return kx::Err(kxerr::Newf("cannot convert field type {} to API, it's not defined",
                                 kxfmt::Q{ft.String()}));
  }
}

kx::Result<api::Field_ValueStatus> ValueStatusToAPI(ValueStatus valueStatus) {
  switch (valueStatus.Value()) {
    case ValueStatusEmpty.Value():
      return api::Field_ValueStatus_EMPTY;
    case ValueStatusAssigned.Value():
      return api::Field_ValueStatus_ASSIGNED;
    case ValueStatusResolved.Value():
      return api::Field_ValueStatus_RESOLVED;
    default:
      // Number 3, the first one past the known statuses, is reported as "ValueStatus(3)".
      return kx::Err(kxerr::Newf("unknown value status: {}", kxfmt::Q{valueStatus.String()}));
  }
}

// Runs both conversions that can fail before it builds the message, so a failure leaves nothing
// half filled. When type and status are both undefined, the type's error is the one returned.
kx::Result<api::Field> FieldInfoToAPI(const FieldInfo& fInfo) {
  auto ft = FieldTypeToAPI(fInfo.FieldType());
  if (!ft)
    return kx::Err(kxerr::Newf("cannot convert field type {}: {}",
                               kxfmt::Q{fInfo.FieldType().String()}, ft.error()));
  auto status = ValueStatusToAPI(fInfo.ValueStatus());
  if (!status) return kx::Err(status.error());
  api::Field f;
  f.mutable_id()->set_resource_id(fInfo.ID().ResourceID().Uint64());
  f.mutable_id()->set_field_name(fInfo.ID().Name());
  f.set_type(*ft);
  *f.mutable_features() = ResourceFeaturesToAPI(fInfo.Features());
  f.set_value(fInfo.Value().Uint64());
  f.set_value_status(*status);
  f.set_value_is_final(fInfo.IsFinalValue());
  f.set_error(fInfo.Error().Uint64());
  return f;
}

// The old side is converted first, so its error is the one reported when both sides are bad. A
// change with neither side gives an empty message and no error.
kx::Result<api::Notification::FieldChange> FieldChangeToAPI(const FieldChange& fChange) {
  api::Notification::FieldChange out;
  // The side is touched only when present: mutable_old() alone would create the submessage, and
  // the receiver would then see has_old() as true for a field that has just been created.
  if (fChange.Old) {
    auto f = FieldInfoToAPI(*fChange.Old);
    if (!f) return kx::Err(kxerr::Wrapf(f.error(), "failed to parse old field state info"));
    *out.mutable_old() = std::move(*f);
  }
  if (fChange.New) {
    auto f = FieldInfoToAPI(*fChange.New);
    if (!f) return kx::Err(kxerr::Wrapf(f.error(), "failed to parse new field state info"));
    *out.mutable_new_() = std::move(*f);
  }
  return out;
}

// Has no error result, unlike FieldInfoToAPI: a kind that is not defined is sent as KIND_INVALID
// instead of stopping the conversion.
api::Resource ResourceInfoToAPI(const ResourceInfo& rInfo) {
  api::Resource r;
  r.set_id(rInfo.ID().Uint64());
  r.set_canonical_id(HashToApi(rInfo.CanonicalID().Hash()));
  r.set_kind(ResourceKindToAPI(rInfo.Kind()));
  *r.mutable_type() = ResourceTypeToAPI(rInfo.Type());
  // A null pointer means there is no data, and the message's data then stays unset. The copy goes
  // by range and not by C string, so zero bytes inside the data survive.
  if (const db::Bytes* data = rInfo.Data()) r.set_data(std::string(data->begin(), data->end()));
  *r.mutable_features() = ResourceFeaturesToAPI(rInfo.Features());
  r.set_has_errors(rInfo.HasError());
  r.set_resource_ready(rInfo.IsResourceReady());
  r.set_is_final(rInfo.IsFinal());
  r.set_inputs_locked(rInfo.IsInputsLocked());
  r.set_outputs_locked(rInfo.IsOutputsLocked());
  r.set_original_resource_id(rInfo.OriginalResourceID().Uint64());
  r.set_parent_resource_id(rInfo.ParentResourceID().Uint64());
  *r.mutable_created_time() = TimeToAPI(rInfo.CreatedTime());
  *r.mutable_deleted_time() = TimeToAPI(rInfo.DeletedTime());
  return r;
}

base::ResourceType ResourceTypeToAPI(const ResourceType& resourceType) {
  base::ResourceType t;
  t.set_name(resourceType.Name());
  t.set_version(resourceType.Version());
  return t;
}

// Five model kinds share one wire kind, so the original kind can't be recovered from the message.
api::Resource_Kind ResourceKindToAPI(ResourceKind kind) {
  switch (kind.Value()) {
    case ResourceKindValue.Value():
      return api::Resource_Kind_KIND_VALUE;
    case ResourceKindStructural.Value():
    case ResourceKindRoot.Value():
    case ResourceKindEphemeral.Value():
    case ResourceKindService.Value():
    case ResourceKindSingleton.Value():
      return api::Resource_Kind_KIND_STRUCTURAL;
    default:
      return api::Resource_Kind_KIND_INVALID;
  }
}

api::Resource::Features ResourceFeaturesToAPI(ResourceCoreFeatures feats) {
  api::Resource::Features f;
  // The sense is inverted: features with deduplication give ephemeral = false.
  f.set_ephemeral(!feats.Deduplication());
  return f;
}

// The result holds raw bytes, not hexadecimal text, so it may contain zero bytes and must be
// handled by its length.
std::string HashToApi(const kxhash::Hash128Value& h) {
  if (!h.IsSet()) return {};
  const auto& b = h.Array();
  return std::string(b.begin(), b.end());
}

// The flags are copied by hand, so a flag added to ResourceEvents also needs a line here, or it
// would be dropped without an error.
api::Notification::Events NotificationEventsToAPI(const ResourceEvents& events) {
  api::Notification::Events e;
  e.set_resource_created(events.ResourceCreated);
  e.set_resource_deleted(events.ResourceDeleted);
  e.set_resource_ready(events.ResourceReady);
  e.set_resource_duplicate(events.ResourceDuplicate);
  e.set_resource_error(events.ResourceError);
  e.set_inputs_locked(events.InputsLocked);
  e.set_outputs_locked(events.OutputsLocked);
  e.set_field_created(events.FieldCreated);
  e.set_field_got_error(events.FieldGotError);
  e.set_input_set(events.InputSet);
  e.set_all_inputs_set(events.AllInputsSet);
  e.set_output_set(events.OutputSet);
  e.set_all_outputs_set(events.AllOutputsSet);
  e.set_generic_otw_set(events.GenericOTWSet);
  e.set_dynamic_changed(events.DynamicChanged);
  return e;
}

rtypes::NotificationFilter::Payload FilterPayloadToAPI(const FilterPayload& payload) {
  rtypes::NotificationFilter::Payload out;
  // Presence is tested before emptiness, because there may be no map to look into. An absent map
  // and an empty one give the same message, so the difference between them is lost on the wire.
  if (const auto& m = payload.Entries(); m && !m->empty()) {
    auto& values = *out.mutable_values();
    for (const auto& [k, v] : *m) values[k] = std::string(v.begin(), v.end());
  }
  return out;
}

// Raises a fault instead of returning an error, and does so before writing, so out is unchanged
// when the mode is wrong.
void ResourceIDFilterToAPI(const ResourceFilter& rf, rtypes::NotificationFilter* out) {
  // Called only for filters known to select one resource.
  if (!rf.IsIDFilter()) {
    kxerr::Raise(kxerr::Newf("can't convert resource type filter: wrong filter mode {}",
                             kxfmt::Q{rf.Mode().String()}));
  }
  // The resource id is one choice of a oneof, so setting it clears another choice that out held
  // before.
  out->set_resource_id(rf.ResourceID().Uint64());
}

::google::protobuf::Timestamp TimeToAPI(const db::Time& t) {
  ::google::protobuf::Timestamp ts;
  // The unset time returns early with the message's defaults, before its time point is read.
  if (t.IsUnset()) return ts;
  auto sinceEpoch = t.point().time_since_epoch();
  // Rounds down rather than toward zero, because a Timestamp needs nanos from 0 to 999999999 even
  // before 1970. One nanosecond before the epoch gives -1 second and 999999999 nanos; truncation
  // would give 0 seconds and -1 nanos.
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  ts.set_seconds(seconds.count());
  // The remainder is below one second, so its nanosecond count fits into 32 bits.
  ts.set_nanos(static_cast<int32_t>((sinceEpoch - seconds).count()));
  return ts;
}

// Undoes FieldTypeToAPI for the six defined types. The default is needed because a received
// message can carry a number that the enumeration does not name.
kx::Result<FieldType> FieldTypeToModel(base::FieldType ft) {
  switch (ft) {
    case base::INPUT:
      return FieldTypeInput;
    case base::OUTPUT:
      return FieldTypeOutput;
    case base::ONE_TIME_WRITABLE:
      return FieldTypeGenericOTW;
    case base::DYNAMIC:
      return FieldTypeDynamic;
    case base::MULTIPLE_TIMES_WRITABLE:
      return FieldTypeGenericMTW;
    case base::SERVICE:
      return FieldTypeService;
    default:
      return kx::Err(kxerr::Newf("cannot convert API {} to field type, it's not defined",
                                 quotedWire(base::FieldType_Name(ft), ft)));
  }
}

kx::Result<FieldSchema> FieldSchemaToModel(const api::FieldSchema* schema) {
  // A null schema is read as type INVALID, so it ends in the error on the next line and not in an
  // empty field schema.
  auto ft = FieldTypeToModel(schema ? schema->type() : base::INVALID);
  if (!ft) return kx::Err(kxerr::Wrap(ft.error(), "cannot get field type"));
  // NewFieldSchema applies its own rules: MULTIPLE_TIMES_WRITABLE passes the type conversion above
  // and is refused here.
  auto fs = NewFieldSchema(*ft, schema ? schema->name() : std::string());
  if (!fs) return kx::Err(kxerr::Wrap(fs.error(), "cannot parse field schema"));
  return fs;
}

kx::Result<ResourceSchema> ResourceSchemaToModel(const api::ResourceSchema* schema) {
  if (schema == nullptr) return ResourceSchema();
  std::vector<FieldSchema> fields;
  fields.reserve(schema->fields_size());
  for (const api::FieldSchema& f : schema->fields()) {
    auto fs = FieldSchemaToModel(&f);
    if (!fs) {
      // The type is needed just for the error text, so it is converted only on failure. A schema
      // for name "blob" and version "1" is named as "blob:1".
      ResourceType t = ResourceTypeToModel(schema->has_type() ? &schema->type() : nullptr);
      return kx::Err(
          kxerr::Wrapf(fs.error(), "cannot parse resource schema for {}", kxfmt::Q{t.String()}));
    }
    fields.push_back(std::move(*fs));
  }
  return ResourceSchema(std::move(fields));
}

kx::Result<std::map<ResourceType, ResourceSchema>> ResourceSchemasToModel(
    const ::google::protobuf::RepeatedPtrField<api::ResourceSchema>& schemas) {
  std::map<ResourceType, ResourceSchema> out;
  for (const api::ResourceSchema& s : schemas) {
    auto rs = ResourceSchemaToModel(&s);
    if (!rs) return kx::Err(rs.error());
    // insert_or_assign lets a later schema replace an earlier one of the same type; a plain insert
    // would keep the earlier one.
    out.insert_or_assign(ResourceTypeToModel(s.has_type() ? &s.type() : nullptr), std::move(*rs));
  }
  return out;
}

ResourceType ResourceTypeToModel(const base::ResourceType* resourceType) {
  if (resourceType == nullptr) return {};
  return ResourceType(resourceType->name(), resourceType->version());
}

ResourceAPIFeature ResourceAPIFeatureToModel(const api::ResourceAPIFeature* f) {
  if (f == nullptr) return {};
  ResourceAPIFeature out;
  out.Name = f->feature_name();
  // type presence is tested first, so a message without a resource type goes through the null path
  // and gives the default ResourceType.
  out.ResourceType = ResourceTypeToModel(f->has_resource_type() ? &f->resource_type() : nullptr);
  out.Endpoint = f->endpoint();
  out.Controller = ControllerType(f->controller_type());
  return out;
}

EventFilter EventFilterToModel(const rtypes::NotificationFilter::EventFilter* eFilter) {
  EventFilter f;
  // Without a message no flag is set, so the result selects no event; Validate() on a filter built
  // from it reports an error.
  if (eFilter == nullptr) return f;
  // Absent flags read as false.
  f.All = eFilter->all();
  f.ResourceCreated = eFilter->resource_created();
  f.ResourceDeleted = eFilter->resource_deleted();
  f.ResourceReady = eFilter->resource_ready();
  f.ResourceDuplicate = eFilter->resource_duplicate();
  f.ResourceError = eFilter->resource_error();
  f.InputsLocked = eFilter->inputs_locked();
  f.OutputsLocked = eFilter->outputs_locked();
  f.FieldCreated = eFilter->field_created();
  f.FieldGotError = eFilter->field_got_error();
  f.InputSet = eFilter->input_set();
  f.AllInputsSet = eFilter->all_inputs_set();
  f.OutputSet = eFilter->output_set();
  f.AllOutputsSet = eFilter->all_outputs_set();
  f.GenericOTWSet = eFilter->generic_otw_set();
  f.DynamicChanged = eFilter->dynamic_changed();
  return f;
}

// The payload's values are not carried into the result, which holds just a mark that there are
// some; FilterPayloadToModel extracts the values themselves.
NotificationFilter NotificationFilterToModel(const rtypes::NotificationFilter& nf) {
  EventFilter events = EventFilterToModel(nf.has_event_filter() ? &nf.event_filter() : nullptr);
  ResourceFilter resources;
  if (nf.has_resource_type()) {
    resources = ResourceFilterOf(ResourceTypeToModel(&nf.resource_type()));
  } else {
    // When the message names neither a type nor an id, resource_id() reads as 0, and the filter
    // becomes a ByID filter for resource 0.
    resources = ResourceFilterOf(ResourceID(nf.resource_id()));
  }
  // Uses the same rule as FilterPayloadToModel: a payload message without values counts as none.
  // The two must agree, or the mark could announce a payload that converts to an absent one.
  bool hasPayload = nf.has_payload() && !nf.payload().values().empty();
  return NewNotificationFilter(resources, events, hasPayload);
}

FilterPayload FilterPayloadToModel(const rtypes::NotificationFilter::Payload* payload) {
  // A map on the wire has no presence of its own: an empty one is absent.
  if (payload == nullptr || payload->values().empty()) return FilterPayload();
  FilterPayload::Map m;
  // Keys in a wire map are unique, so emplace meets no duplicates. Values are copied as bytes,
  // including zeros.
  for (const auto& [k, v] : payload->values()) m.emplace(k, db::Bytes(v.begin(), v.end()));
  return FilterPayload(std::move(m));
}

}  // namespace orvane::model::convert
