// Fixed example values of the model for the tests of its users: resource
// types of the structural, value and root kinds in several versions, and
// dynamic field names. Built once at start-up; every type is validated then,
// so a bad example stops the process before any test runs.
#pragma once

#include <array>
#include <string>

#include "platform/model/ids.h"

namespace orvane::model::modeltest {

// "<kind>_type_0" and "<kind>_type_1" in version "0", then "<kind>_type_2" in
// versions "1" and "2".
extern const std::array<ResourceType, 4> StructTypes;
extern const std::array<ResourceType, 4> ValTypes;
extern const std::array<ResourceType, 4> RootTypes;

// "dynamic_1" to "dynamic_6".
extern const std::array<std::string, 6> DynamicFields;

}  // namespace orvane::model::modeltest
