// The State and Info objects of the tree dumps: every field of a stored or
// derived record under its in-memory name, identifiers as their text forms,
// non-empty bytes as text, times as RFC 3339 in the local zone, durations in
// nanoseconds, field types by name and other enumerations as numbers.
// Internal to the driver.
#pragma once

#include "platform/model/field_state.h"
#include "platform/model/resource_info.h"
#include "platform/model/resource_state.h"
#include "util/kxjson/json.h"

namespace orvane::modeldb::detail {

// With dropData the member "data" is left out (truncation keeps data from
// appearing twice); the body gains "kind", the kind's name.
kxjson::Json PublishResourceState(const model::ResourceState& s, bool dropData);
kxjson::Json PublishResourceInfo(const model::ResourceInfo& info, bool dropData);
kxjson::Json PublishFieldState(const model::FieldState& s);
kxjson::Json PublishFieldInfo(const model::FieldInfo& info);

}  // namespace orvane::modeldb::detail
