// Conversions between the resource graph model and the client API's
// messages: the API server turns resources, fields and notifications into
// messages with them; the engine, the notification module and the registries
// turn filters, schemas, API features and resource types that arrive as
// messages into model values. The enumerations whose numbers differ between
// model and wire (field types, value statuses, resource kinds) are mapped
// here, member by member.
//
// Thread safety: every function is a pure conversion.
#pragma once

#include <map>
#include <string>

#include "google/protobuf/timestamp.pb.h"
#include "platform/db/codec.h"
#include "platform/model/api_features.h"
#include "platform/model/event_kinds.h"
#include "platform/model/field_info.h"
#include "platform/model/filters.h"
#include "platform/model/ids.h"
#include "platform/model/kinds.h"
#include "platform/model/notifications.h"
#include "platform/model/resource_info.h"
#include "qxapiproto/api_types.pb.h"
#include "qxapiproto/base_types.pb.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxerr/kxerr.h"
#include "util/kxhash/kxhash.h"

namespace orvane::model::convert {

// Model to wire.

// Fails with "cannot convert field type \"<model type>\" to API, it's not
// defined" for FieldTypeUnknown and numbers above the table.
kx::Result<::Velmorin::QX::Base::FieldType> FieldTypeToAPI(FieldType ft);
// The model status plus one; "unknown value status: \"<status>\"" above 2.
kx::Result<::Velmorin::QX::API::Field_ValueStatus> ValueStatusToAPI(ValueStatus valueStatus);
// The field's identity, type, features, value, status, final mark and error;
// the child mark, the cache period and the times are not carried.
kx::Result<::Velmorin::QX::API::Field> FieldInfoToAPI(const FieldInfo& fInfo);
// Each present side converted; an absent side stays absent.
kx::Result<::Velmorin::QX::API::Notification::FieldChange> FieldChangeToAPI(
    const FieldChange& fChange);
// Without fields and without the done mark.
::Velmorin::QX::API::Resource ResourceInfoToAPI(const ResourceInfo& rInfo);
::Velmorin::QX::Base::ResourceType ResourceTypeToAPI(const ResourceType& resourceType);
// Value to KIND_VALUE; structural, root, ephemeral, service and singleton to
// KIND_STRUCTURAL; anything else to KIND_INVALID.
::Velmorin::QX::API::Resource_Kind ResourceKindToAPI(ResourceKind kind);
// Ephemeral exactly when the features lack deduplication.
::Velmorin::QX::API::Resource::Features ResourceFeaturesToAPI(ResourceCoreFeatures feats);
// No bytes for the all-zero value, else its 16 bytes.
std::string HashToApi(const kxhash::Hash128Value& h);
// The fifteen events copied one to one (a change summary passes as its
// events).
::Velmorin::QX::API::Notification::Events NotificationEventsToAPI(const ResourceEvents& events);
// Always a payload message; its values are filled only when the payload has
// an entry.
::Velmorin::QX::RTypes::NotificationFilter::Payload FilterPayloadToAPI(
    const FilterPayload& payload);
// Sets the resource_id choice of out to the filter's resource.
// REQUIRES: rf is a ByID filter (otherwise a fault "can't convert resource
// type filter: wrong filter mode \"<mode>\"").
void ResourceIDFilterToAPI(const ResourceFilter& rf,
                           ::Velmorin::QX::RTypes::NotificationFilter* out);
// The unset time gives a present timestamp of 0 seconds and 0 nanoseconds.
::google::protobuf::Timestamp TimeToAPI(const db::Time& t);

// Wire to model. Absent messages (null) are never an error: they convert to
// zero values.

// Fails with "cannot convert API \"<name>\" to field type, it's not defined"
// for INVALID and numbers outside the enumeration. MULTIPLE_TIMES_WRITABLE
// passes here (and fails later in NewFieldSchema).
kx::Result<FieldType> FieldTypeToModel(::Velmorin::QX::Base::FieldType ft);
kx::Result<FieldSchema> FieldSchemaToModel(const ::Velmorin::QX::API::FieldSchema* schema);
kx::Result<ResourceSchema> ResourceSchemaToModel(const ::Velmorin::QX::API::ResourceSchema* schema);
// Keyed by resource type; a later schema of a type replaces an earlier one.
// The first failing schema's error is returned alone.
kx::Result<std::map<ResourceType, ResourceSchema>> ResourceSchemasToModel(
    const ::google::protobuf::RepeatedPtrField<::Velmorin::QX::API::ResourceSchema>& schemas);
ResourceType ResourceTypeToModel(const ::Velmorin::QX::Base::ResourceType* resourceType);
ResourceAPIFeature ResourceAPIFeatureToModel(const ::Velmorin::QX::API::ResourceAPIFeature* f);
// Each of the sixteen flags as sent, false when absent.
EventFilter EventFilterToModel(
    const ::Velmorin::QX::RTypes::NotificationFilter::EventFilter* eFilter);
// A ByType filter when the message names a type; otherwise a ByID filter for
// resource_id (0 when the choice is empty, which matches nothing). The
// payload mark is set when the payload holds a value; the filter is not
// validated.
NotificationFilter NotificationFilterToModel(const ::Velmorin::QX::RTypes::NotificationFilter& nf);
// An absent payload for an absent message or one without values.
FilterPayload FilterPayloadToModel(
    const ::Velmorin::QX::RTypes::NotificationFilter::Payload* payload);

}  // namespace orvane::model::convert
