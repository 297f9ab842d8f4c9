/*
 * Answers both questions by exact lookup in two sets that the constructor fills and no method
 * changes.
 */
#include "platform/modules/reservednames/reservednames.h"

#include <utility>

namespace orvane::modules::reservednames {

Registry::Registry(std::set<std::string, std::less<>> fieldNames,
                   std::set<model::ResourceType> resourceTypes)
    : field_names_(std::move(fieldNames)), resource_type_(std::move(resourceTypes)) {}

bool Registry::IsFieldNameReserved(std::string_view name) const {
  // std::less<> lets the set compare a string_view with its strings directly, so no temporary
  // std::string is built.
  return field_names_.contains(name);
}

bool Registry::IsResourceTypeReserved(const model::ResourceType& type) const {
  return resource_type_.contains(type);
}

Registry NewDefaultRegistry() { return Registry({"resourceError"}, {ErrorTraceResourceType}); }

}  // namespace orvane::modules::reservednames
