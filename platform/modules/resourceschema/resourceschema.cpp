/*
 * Keeps one schema per resource type in a map; writers take mu_ alone, readers share it.
 */
#include "platform/modules/resourceschema/resourceschema.h"

#include <mutex>

namespace orvane::modules::resourceschema {

Registry::Registry(const kxlog::Logger& logger) : logger_(logger.Named("resourceSchema")) {}

void Registry::AddSchema(const model::ResourceType& rType, std::vector<model::FieldSchema> fields) {
  std::unique_lock lk(mu_);
  // An empty list still makes an entry, so the type counts in Len().
  type_to_schema_[rType] = std::move(fields);
}

std::optional<std::vector<model::FieldSchema>> Registry::GetSchema(const model::ResourceType& rType) const {
  std::shared_lock lk(mu_);
  auto it = type_to_schema_.find(rType);
  if (it == type_to_schema_.end()) return std::nullopt;
  // The copy is made before lk is released, so the caller needs no lock to walk it.
  return it->second;
}

size_t Registry::Len() const {
  std::shared_lock lk(mu_);
  return type_to_schema_.size();
}

}  // namespace orvane::modules::resourceschema
