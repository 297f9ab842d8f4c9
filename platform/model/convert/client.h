// Conversions between the resource graph model and the value types of the
// client library that the in-server controllers hand to the core: field
// types, field and resource schemas, resource types and field identifiers.
//
// Thread safety: every function is a pure conversion.
#pragma once

#include "platform/model/api_features.h"
#include "platform/model/ids.h"
#include "platform/model/kinds.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/schema.h"
#include "util/kxerr/kxerr.h"

namespace orvane::model::convert {

// Fails with "cannot convert qxapi field type \"<wire name>\" to model" for
// INVALID, MULTIPLE_TIMES_WRITABLE (which controllers may not declare) and
// numbers outside the enumeration.
kx::Result<FieldType> FieldTypeQxAPIToModel(qxapi::FieldType ft);
// The type conversion's or NewFieldSchema's error, unchanged.
kx::Result<FieldSchema> FieldSchemaQxAPIToModel(const qxapi::FieldSchema& schema);
// The first failing field schema is wrapped with "cannot parse field schema
// for &{\"<name>\" \"<type>\"}".
kx::Result<ResourceSchema> ResourceSchemaQxAPIToModel(const qxapi::ResourceSchema& schema);
ResourceType ResourceTypeQxAPIToModel(const qxapi::ResourceType& resourceType);
qxapi::FieldID FieldIDModelToQxAPI(const FieldID& id);

}  // namespace orvane::model::convert
