/*
 * Copies server messages into the client's records and a client filter into its wire form. The
 * notification conversions nest: a list converts its notifications, a notification its field
 * changes, and a change its old and new side through the same field conversion that serves single
 * fields. A failure ends the conversion at once, so a caller gets a complete record or an error
 * and never a half-filled one. Levels on the way up may wrap the error with their own text, which
 * is why the inner conversions return short causes. Nothing is kept between calls.
 */
#include "qxapi/qxapi/wire.h"

#include <fmt/format.h>

#include "util/kxfmt/kxfmt.h"

namespace orvane::qxapi {

namespace api = ::Velmorin::QX::API;
namespace base = ::Velmorin::QX::Base;

namespace {

// An enumeration member's wire name; the number in decimal when it has none.
std::string enumText(const std::string& name, int number) {
  // Proto3 enums are open, so a number this build has no name for still arrives, and the generated
  // _Name function gives an empty string for it. An unnamed 42 then reads as "42" in the error
  // instead of as a blank.
  return name.empty() ? std::to_string(number) : name;
}

std::string fieldTypeText(base::FieldType t) { return enumText(base::FieldType_Name(t), t); }

// The view's map for a wire field type; null for the types the client has no
// constant for.
FieldMap* mapOfType(ResourceInfo& info, base::FieldType t) {
  // The pointer leads into the caller's info and must not be used once that object is moved or
  // gone. The cases have to stay in step with isClientFieldType: a type added in just one of the
  // two would be accepted in a resource and refused in a single field, or the reverse.
  switch (t) {
    case base::INPUT:
      return &info.Inputs;
    case base::OUTPUT:
      return &info.Outputs;
    case base::DYNAMIC:
      return &info.DynamicFields;
    case base::ONE_TIME_WRITABLE:
      return &info.OneTimeWritables;
    case base::SERVICE:
      return &info.ServiceFields;
    default:
      return nullptr;
  }
}

// Tests a field that is converted alone, where there is no ResourceInfo for mapOfType to point
// into.
bool isClientFieldType(base::FieldType t) {
  return t == base::INPUT || t == base::OUTPUT || t == base::DYNAMIC ||
         t == base::ONE_TIME_WRITABLE || t == base::SERVICE;
}

kx::Result<ResourceInfo> resourceFromAPI(const api::Resource* r, bool allFieldsLoaded) {
  // The null check guards this one read, and the lines below dereference r freely. That works
  // because id 0 is refused here, so a null resource leaves with an error before r->kind() is
  // reached.
  auto id = NewResourceID(r ? r->id() : 0);
  if (!id) return kx::Err(kxerr::Wrap(id.error(), "wrong resource ID received from platform"));
  auto kind = apiToResourceKind(r->kind());
  if (!kind)
    return kx::Err(
        kxerr::Wrapf(kind.error(), "cannot convert resource kind of {}", kxfmt::Q{id->String()}));
  auto cid = NewCanonicalID(r->canonical_id());
  if (!cid) {
    return kx::Err(kxerr::Wrapf(cid.error(), "cannot receive canonicalID for resource {}: {}",
                                kxfmt::Q{id->String()}, cid.error().Text()));
  }

  ResourceInfo info;
  // The getter of an unset message field returns a default instance, not null. The has_ checks
  // here and at the two times keep an absent message apart from an empty one.
  info.Type = ResourceTypeFromAPI(r->has_type() ? &r->type() : nullptr);
  info.Features.Ephemeral = r->has_features() && r->features().ephemeral();
  if (!r->data().empty()) info.Data = r->data();
  info.ID = *id;
  info.CanonicalID = *cid;
  info.Kind = *kind;
  info.CreatedTime = newTimeFromAPI(r->has_created_time() ? &r->created_time() : nullptr);
  info.DeletedTime = newTimeFromAPI(r->has_deleted_time() ? &r->deleted_time() : nullptr);
  // This is a starting value: the field loop can still raise it to true, and nothing lowers it
  // again.
  info.HasErrors = r->has_errors();
  info.ResourceReady = r->resource_ready();
  info.IsFinal = r->is_final();
  info.InputsLocked = r->inputs_locked();
  info.OutputsLocked = r->outputs_locked();
  // Built directly and not through NewResourceID, so a 0 in the original or parent id is no error,
  // unlike in the resource's own id.
  info.OriginalResourceID = ResourceID(r->original_resource_id());
  info.ParentResourceID = ResourceID(r->parent_resource_id());
  info.AllFieldsLoaded = allFieldsLoaded;

  for (const api::Field& f : r->fields()) {
    auto status = apiToValueStatus(f.value_status());
    if (!status)
      return kx::Err(
          kxerr::Wrapf(status.error(), "cannot convert apiField {}", f.ShortDebugString()));
    // One immutable value is shared by the map of its type and by info.Fields, so the two views of
    // a field cannot drift apart.
    auto fv = std::make_shared<const FieldValue>(
        FieldValue{*status, ResourceID(f.value()), ResourceID(f.error()), f.value_is_final()});
    // A resource sent with has_errors false still ends with HasErrors true when one of its fields
    // carries an error.
    if (fv->HasError()) info.HasErrors = true;
    FieldMap* typed = mapOfType(info, f.type());
    if (typed == nullptr)
      return kx::Err(kxerr::Newf("unknown field type: {}", fieldTypeText(f.type())));
    const std::string& name = f.id().field_name();
    (*typed)[name] = fv;
    // The typed map took a copy of the pointer first, so moving it here is its last use; swapping
    // the two steps would store null in the typed map. If a name comes twice, Fields keeps the
    // later value, while a typed map keeps the last one of its own type.
    info.Fields[name] = std::move(fv);
  }
  return info;
}

}  // namespace

kx::Result<ResourceInfo> newResourceFromAPI(const api::Resource* r, bool allFieldsLoaded) {
  // The inner function has many exits; wrapping its result here gives them the same outer text
  // without repeating it at every return.
  auto info = resourceFromAPI(r, allFieldsLoaded);
  if (!info) return kx::Err(kxerr::Wrap(info.error(), "cannot convert resource proto to qxapi"));
  return info;
}

kx::Result<ResourceKind> apiToResourceKind(api::Resource_Kind kind) {
  switch (kind) {
    case api::Resource_Kind_KIND_STRUCTURAL:
      return ResourceKindStructural;
    case api::Resource_Kind_KIND_VALUE:
      return ResourceKindValue;
    default:
      return kx::Err(kxerr::Newf("wrong resource kind '{}'", static_cast<int>(kind)));
  }
}

kx::Result<ValueStatus> apiToValueStatus(api::Field_ValueStatus status) {
  switch (status) {
    case api::Field_ValueStatus_EMPTY:
    case api::Field_ValueStatus_ASSIGNED:
    case api::Field_ValueStatus_RESOLVED:
      // The three named cases are the range check for this cast. A number outside them goes to the
      // default branch and is never shifted into a ValueStatus.
      return ValueStatus(static_cast<int>(status) - 1);
    default:
      return kx::Err(kxerr::Newf("wrong value status '{}'",
                                 kxfmt::Q{enumText(api::Field_ValueStatus_Name(status), status)}));
  }
}

Time newTimeFromAPI(const ::google::protobuf::Timestamp* ts) {
  // Both parts must be zero to count as unset: 0 seconds with 5 nanoseconds is a real time, 5 ns
  // after the epoch.
  if (ts == nullptr || (ts->seconds() == 0 && ts->nanos() == 0)) return Time{};
  // Adding the parts also holds before the epoch, because a Timestamp's nanoseconds count forward:
  // -1 s and 500000000 ns give -0.5 s.
  return Time(std::chrono::seconds(ts->seconds()) + std::chrono::nanoseconds(ts->nanos()));
}

namespace {

kx::Result<Field> fieldFromAPI(const api::Field& f) {
  // Checked before anything is copied, since the type is later converted to FieldType by its
  // number with no check of its own.
  if (!isClientFieldType(f.type()))
    return kx::Err(kxerr::Newf("unknown field type {}", kxfmt::Q{fieldTypeText(f.type())}));
  auto status = apiToValueStatus(f.value_status());
  if (!status) return kx::Err(status.error());
  // A field without an id message reads as resource id 0, so it is refused here as well.
  auto rid = NewResourceID(f.id().resource_id());
  if (!rid) return kx::Err(kxerr::Wrap(rid.error(), "cannot convert ResourceInfo id"));
  Field out;
  out.ID = FieldID{f.id().field_name(), *rid};
  out.ValueStatus = *status;
  out.Value = ResourceID(f.value());
  out.Error = ResourceID(f.error());
  out.IsFinal = f.value_is_final();
  out.Type = FieldType(f.type());
  out.Features.Ephemeral = f.has_features() && f.features().ephemeral();
  return out;
}

}  // namespace

kx::Result<Field> newFieldFromAPI(const api::Field& f) {
  auto out = fieldFromAPI(f);
  if (!out) return kx::Err(kxerr::Wrap(out.error(), "cannot convert field proto to field qxapi"));
  return out;
}

kx::Result<FieldChange> newFieldChangeFromAPI(const api::Notification::FieldChange& fc) {
  FieldChange out;
  // An absent side is skipped and leaves its member of the change as constructed. It must not be
  // converted: the default instance has resource id 0 and would fail.
  if (fc.has_old()) {
    auto f = newFieldFromAPI(fc.old());
    if (!f) return kx::Err(kxerr::Wrap(f.error(), "failed to parse old field state info"));
    out.Old = std::move(*f);
  }
  // The schema's field is called new, a C++ keyword, so the generated accessors carry a trailing
  // underscore.
  if (fc.has_new_()) {
    auto f = newFieldFromAPI(fc.new_());
    if (!f) return kx::Err(kxerr::Wrap(f.error(), "failed to parse new field state info"));
    out.New = std::move(*f);
  }
  return out;
}

kx::Result<Notification> newNotificationFromAPI(const api::Notification& n) {
  auto rid = NewResourceID(n.resource_id());
  if (!rid) return kx::Err(rid.error());
  Notification out;
  // proto3 maps have no presence of their own: an empty one is an absent one.
  if (!n.field_changes().empty()) {
    // The argument is a number of buckets, not of elements; it spares rehashing while the map
    // fills.
    std::unordered_map<std::string, FieldChange> changes(n.field_changes().size());
    // Protobuf maps iterate in no fixed order, so with several bad changes the one whose error is
    // returned can differ between runs.
    for (const auto& [name, fc] : n.field_changes()) {
      auto c = newFieldChangeFromAPI(fc);
      if (!c) return kx::Err(c.error());
      changes.emplace(name, std::move(*c));
    }
    out.FieldChanges = std::move(changes);
  }
  out.SubscriptionID = n.subscription_id();
  out.EventID = n.event_id();
  out.ResourceID = *rid;
  out.FilterName = n.filter_name();
  out.ResourceType = ResourceTypeFromAPI(n.has_resource_type() ? &n.resource_type() : nullptr);

  // A borrowed reference into n. When the message has no events this is the default instance, and
  // the flags below read as false.
  const api::Notification::Events& e = n.events();
  out.ResourceCreated = e.resource_created();
  out.ResourceDeleted = e.resource_deleted();
  out.ResourceReady = e.resource_ready();
  out.ResourceDuplicate = e.resource_duplicate();
  out.ResourceError = e.resource_error();
  out.InputsLocked = e.inputs_locked();
  out.OutputsLocked = e.outputs_locked();
  out.FieldCreated = e.field_created();
  out.FieldGotError = e.field_got_error();
  out.InputSet = e.input_set();
  out.AllInputsSet = e.all_inputs_set();
  out.OutputSet = e.output_set();
  out.AllOutputsSet = e.all_outputs_set();
  out.GenericOTWSet = e.generic_otw_set();
  out.DynamicChanged = e.dynamic_changed();

  out.Payload = PayloadMap(n.payload().values().begin(), n.payload().values().end());
  if (n.has_tx_span()) {
    // The view strips leading slashes without copying: "//a/b" becomes "a/b", and "/" becomes
    // empty. The text belongs to n, so the result is copied into a string before it is stored.
    std::string_view path = n.tx_span().path();
    while (path.starts_with('/')) path.remove_prefix(1);
    out.TxSpan.Path = std::string(path);
    out.TxSpan.Carrier = {n.tx_span().carrier().begin(), n.tx_span().carrier().end()};
  }
  return out;
}

kx::Result<std::vector<Notification>> notificationsFromAPI(
    const ::google::protobuf::RepeatedPtrField<api::Notification>& ns) {
  std::vector<Notification> out;
  out.reserve(ns.size());
  for (const api::Notification& n : ns) {
    auto c = newNotificationFromAPI(n);
    if (!c) {
      // The error quotes the whole message, since the caller gets none of the converted
      // notifications to compare with.
      return kx::Err(kxerr::Wrapf(c.error(), "cannot convert notification from API, {}", kxfmt::Quote(n.ShortDebugString())));
    }
    out.push_back(std::move(*c));
  }
  return out;
}

::Velmorin::QX::RTypes::NotificationFilter notificationFilterToAPI(const NotificationFilter& f) {
  ::Velmorin::QX::RTypes::NotificationFilter out;
  // Taking the mutable pointer marks the event filter as present, even when no flag is true.
  auto* ef = out.mutable_event_filter();
  ef->set_all(f.All);
  ef->set_resource_created(f.ResourceCreated);
  ef->set_resource_deleted(f.ResourceDeleted);
  ef->set_field_created(f.FieldCreated);
  ef->set_field_got_error(f.FieldGotError);
  ef->set_inputs_locked(f.InputsLocked);
  ef->set_outputs_locked(f.OutputsLocked);
  ef->set_input_set(f.InputSet);
  ef->set_all_inputs_set(f.AllInputsSet);
  ef->set_resource_ready(f.ResourceReady);
  ef->set_resource_duplicate(f.ResourceDuplicate);
  ef->set_resource_error(f.ResourceError);
  ef->set_output_set(f.OutputSet);
  ef->set_all_outputs_set(f.AllOutputsSet);
  ef->set_generic_otw_set(f.GenericOTWSet);
  ef->set_dynamic_changed(f.DynamicChanged);

  out.mutable_payload()->mutable_values()->insert(f.Payload.begin(), f.Payload.end());

  // A filter with id 5 and a type named "t" is sent with the id alone. With neither, both stay
  // unset. A type that has a version but no name counts as no type.
  if (!f.ResourceID().IsEmpty()) {
    out.set_resource_id(f.ResourceID().Uint64());
  } else if (!f.ResourceType().Name.empty()) {
    *out.mutable_resource_type() = f.ResourceType().ToProto();
  }
  return out;
}

}  // namespace orvane::qxapi
