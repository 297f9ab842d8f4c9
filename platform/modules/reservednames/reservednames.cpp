#include "platform/modules/reservednames/reservednames.h"

#include <utility>

namespace orvane::reservednames {

Registry::Registry(std::set<std::string, std::less<>> fieldNames,
                   std::set<model::ResourceType> resourceTypes)
    : fieldNames_(std::move(fieldNames)), resourceType_(std::move(resourceTypes)) {}

bool Registry::IsFieldNameReserved(std::string_view name) const {
  return fieldNames_.contains(name);
}

bool Registry::IsResourceTypeReserved(const model::ResourceType& type) const {
  return resourceType_.contains(type);
}

Registry NewDefaultRegistry() { return Registry({"resourceError"}, {ErrorTraceResourceType}); }

}  // namespace orvane::reservednames
