// What controllers tell the core about the resource types they serve, kept in
// the database so that it survives restarts: resource API features (a named
// feature of a type served at an endpoint; table 0x7301) and resource schemas
// (the fields a controller declares for a type; table 0x7601). The registries
// that stage and load these records belong to the registry modules.
//
// Thread safety: plain values; every function is pure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/db/codec.h"
#include "platform/db/list_codec.h"
#include "platform/model/controller.h"
#include "platform/model/ids.h"
#include "platform/model/kinds.h"

namespace orvane::model {

// ResourceAPIFeatureKey: table 0x7301, a resource type and a feature name.
class ResourceAPIFeatureKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  ResourceAPIFeatureKey() = default;
  ResourceAPIFeatureKey(ResourceType type, std::string name) : Type(std::move(type)), Name(std::move(name)) {}

  size_t Size() const override { return 2 + Type.Size() + db::String16(Name).Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  // "ResourceAPIFeature|blob:1|upload".
  std::string String() const override;

  ResourceType Type;
  std::string Name;
};

// Reads one key from dec; a failure stays pending in dec.
ResourceAPIFeatureKey UnmarshalResourceAPIFeatureKey(db::FieldEncoder& dec);

// ResourceAPIFeatureValue is what the table stores under the key: the
// endpoint and the serving controller's type.
class ResourceAPIFeatureValue final : public db::DatabaseMarshaler, public db::DatabaseUnmarshaler {
 public:
  ResourceAPIFeatureValue() = default;
  ResourceAPIFeatureValue(std::string endpoint, ControllerType controller)
      : Endpoint(std::move(endpoint)), Controller(std::move(controller)) {}

  size_t Size() const override { return db::String16(Endpoint).Size() + Controller.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;

  std::string Endpoint;
  ControllerType Controller;
};

// ResourceAPIFeature is a feature as clients register it.
struct ResourceAPIFeature {
  std::string Name;
  class ResourceType ResourceType;
  std::string Endpoint;
  ControllerType Controller;

  ResourceAPIFeatureKey Key() const { return ResourceAPIFeatureKey(ResourceType, Name); }
};

// FieldSchema is one declared field: a type and a name.
class FieldSchema {
 public:
  FieldSchema() = default;

  FieldType Type() const { return type_; }
  const std::string& Name() const { return name_; }

  // 3 plus the name's length (1 for a name too long to be stored).
  size_t Size() const { return 1 + db::String16(name_).Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  // The type is taken as stored, without the check of NewFieldSchema.
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);

  friend bool operator==(const FieldSchema&, const FieldSchema&) = default;

 private:
  friend kx::Result<FieldSchema> NewFieldSchema(FieldType fieldType, std::string name);
  FieldSchema(FieldType type, std::string name) : type_(type), name_(std::move(name)) {}

  FieldType type_;
  std::string name_;
};

// NewFieldSchema accepts Input, Output, GenericOTW, Dynamic and Service and a
// name under 65536 bytes (the error then matches db::ErrStringTooLong).
kx::Result<FieldSchema> NewFieldSchema(FieldType fieldType, std::string name);
// Reads one field schema from dec; a failure stays pending in dec.
FieldSchema UnmarshalFieldSchema(db::FieldEncoder& dec);

// ResourceSchema is the fields a controller declares for a resource type, in
// declaration order; stored as a Slice32 of FieldSchema.
class ResourceSchema final : public db::DatabaseMarshaler, public db::DatabaseUnmarshaler {
 public:
  ResourceSchema() = default;
  explicit ResourceSchema(std::vector<FieldSchema> fields) : fields_(std::move(fields)) {}

  const std::vector<FieldSchema>& FieldSchemas() const { return fields_; }

  size_t Size() const override { return db::Slice32<FieldSchema>(fields_).Size(); }
  // The list codec's errors, unwrapped.
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  // Stops at the first error.
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;

 private:
  std::vector<FieldSchema> fields_;
};

// ResourceSchemaKey: table 0x7601, a controller type and a resource type.
class ResourceSchemaKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  ResourceSchemaKey() = default;
  ResourceSchemaKey(class ControllerType controller, class ResourceType resource)
      : controller_(std::move(controller)), resource_(std::move(resource)) {}

  const class ControllerType& ControllerType() const { return controller_; }
  const class ResourceType& ResourceType() const { return resource_; }

  size_t Size() const override { return 2 + controller_.Size() + resource_.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  // "ResourceSchemaKey|controller=c|resource=blob:1".
  std::string String() const override;

 private:
  class ControllerType controller_;
  class ResourceType resource_;
};

// ResourceSchemaKeyPrefix is the prefix of the schema keys of exactly one
// controller type: its length comes first, so a longer type that begins with
// the same letters never matches.
class ResourceSchemaKeyPrefix final : public db::Key {
 public:
  explicit ResourceSchemaKeyPrefix(ControllerType controller) : controller_(std::move(controller)) {}

  size_t Size() const override { return 2 + controller_.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  std::string String() const override { return "ResourceSchemaKeyPrefix|" + controller_.String(); }

 private:
  ControllerType controller_;
};

}  // namespace orvane::model
