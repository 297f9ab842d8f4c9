/*
 * Turns the client library's schemas, resource types and field types into model values, and model
 * field ids into client ones. A resource schema is converted field by field, each field converting
 * its type first, and the first failure ends the work and travels up as the returned error.
 */
#include "platform/model/convert/client.h"

#include <fmt/format.h>

#include "util/kxfmt/kxfmt.h"

namespace orvane::model::convert {

// Compares with named constants instead of casting the number, because two kinds are numbered
// differently: client 3 becomes model 4, and client 4 becomes model 3.
kx::Result<FieldType> FieldTypeQxAPIToModel(qxapi::FieldType ft) {
  if (ft == qxapi::FieldTypeInput) return FieldTypeInput;
  if (ft == qxapi::FieldTypeOutput) return FieldTypeOutput;
  if (ft == qxapi::FieldTypeOneTimeWritable) return FieldTypeGenericOTW;
  if (ft == qxapi::FieldTypeDynamic) return FieldTypeDynamic;
  if (ft == qxapi::FieldTypeService) return FieldTypeService;
  return kx::Err(kxerr::Newf("cannot convert qxapi field type {} to model", kxfmt::Q{ft.String()}));
}

kx::Result<FieldSchema> FieldSchemaQxAPIToModel(const qxapi::FieldSchema& schema) {
  auto ft = FieldTypeQxAPIToModel(schema.Type);
  if (!ft) return kx::Err(ft.error());
  return NewFieldSchema(*ft, schema.Name);
}

// Keeps the order of the fields. A failing field discards those already converted, so no partial
// schema is returned.
kx::Result<ResourceSchema> ResourceSchemaQxAPIToModel(const qxapi::ResourceSchema& schema) {
  std::vector<FieldSchema> fields;
  fields.reserve(schema.Fields.size());
  for (const qxapi::FieldSchema& f : schema.Fields) {
    auto fs = FieldSchemaQxAPIToModel(f);
    if (!fs) {
      // The form in which the failing record is named is that of a printed
      // reference to it.
      return kx::Err(kxerr::Wrapf(fs.error(), "cannot parse field schema for &{{{} {}}}",
                                  kxfmt::Q{f.Name}, kxfmt::Q{f.Type.String()}));
    }
    fields.push_back(std::move(*fs));
  }
  return ResourceSchema(std::move(fields));
}

ResourceType ResourceTypeQxAPIToModel(const qxapi::ResourceType& resourceType) {
  return ResourceType(resourceType.Name, resourceType.Version);
}

qxapi::FieldID FieldIDModelToQxAPI(const FieldID& id) {
  return qxapi::FieldID{id.Name(), qxapi::ResourceID(id.ResourceID().Uint64())};
}

}  // namespace orvane::model::convert
