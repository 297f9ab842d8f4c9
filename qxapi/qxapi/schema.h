// The resource schemas a controller declares for the resource types it
// serves: the fields every resource of a type has. Controllers hand them to
// the server when they register; the server turns them into its own records.
//
// Thread safety: plain values.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qxapi/qxapi/ids.h"

namespace orvane::qxapi {

struct FieldSchema {
  std::string Name;
  FieldType Type;  // in the wire numbering

  friend bool operator==(const FieldSchema&, const FieldSchema&) = default;
};

struct ResourceSchema {
  ResourceType Type;
  std::vector<FieldSchema> Fields;  // in declaration order

  friend bool operator==(const ResourceSchema&, const ResourceSchema&) = default;
};

inline FieldSchema NewFieldSchema(FieldType type, std::string name) {
  return {std::move(name), type};
}
inline ResourceSchema NewResourceSchema(ResourceType type, std::vector<FieldSchema> fields) {
  return {std::move(type), std::move(fields)};
}

}  // namespace orvane::qxapi
