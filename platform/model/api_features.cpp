/*
 * Converts resource API features and resource schemas to and from their stored bytes, and checks
 * new field schemas. Encoders and decoders of a type handle the same parts in the same order, so a
 * change to one side needs the same change on the other. Decoders fill locals and assign the
 * members only after every part has been read, so failing input leaves the object as it was.
 */
#include "platform/model/api_features.h"

#include "platform/model/key_codec.h"
#include "platform/model/tables.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::model {

db::MarshalResult ResourceAPIFeatureKey::MarshalTo(db::MutableBytes buf) const {
  constexpr std::string_view kContext = "can't serialize 'ResourceAPIFeatureKey' type";
  db::FieldEncoder enc(buf);
  enc.MarshalField(TableResourceAPIFeatures);
  enc.MarshalField(Type);
  enc.MarshalField(db::String16(Name));
  // The size is returned even beside an error, so a caller must look at the error first.
  return {enc.Size(), kxerr::Wrap(enc.Error(), kContext)};
}

kxerr::Error ResourceAPIFeatureKey::UnmarshalBinary(db::ByteView data) {
  class ResourceType type;
  db::String16 name;
  if (kxerr::Error err = detail::UnmarshalTableKey(data, "can't deserialize 'ResourceAPIFeatureKey' type",
                                                   TableResourceAPIFeatures, type, name)) {
    return err;
  }
  Type = std::move(type);
  Name = std::move(name.value);
  return {};
}

std::string ResourceAPIFeatureKey::String() const { return "ResourceAPIFeature|" + Type.String() + "|" + Name; }

// There is no error result here, so the caller must check dec before using the key.
ResourceAPIFeatureKey UnmarshalResourceAPIFeatureKey(db::FieldEncoder& dec) {
  ResourceAPIFeatureKey k;
  dec.UnmarshalField(k);
  return k;
}

db::MarshalResult ResourceAPIFeatureValue::MarshalTo(db::MutableBytes buf) const {
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::String16(Endpoint));
  enc.MarshalField(Controller);
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'ResourceAPIFeatureValue' type")};
}

kxerr::Error ResourceAPIFeatureValue::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::String16 endpoint;
  ControllerType controller;
  dec.UnmarshalField(endpoint);
  dec.UnmarshalField(controller);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't deserialize 'ResourceAPIFeatureValue' type");
  Endpoint = std::move(endpoint.value);
  Controller = std::move(controller);
  return {};
}

kx::Result<FieldSchema> NewFieldSchema(FieldType fieldType, std::string name) {
  if (!(fieldType == FieldTypeInput || fieldType == FieldTypeOutput || fieldType == FieldTypeGenericOTW ||
        fieldType == FieldTypeDynamic || fieldType == FieldTypeService)) {
    return kx::Err(kxerr::Newf("wrong field type for a field schema: {}, but need Input, Output or OTW",
                               kxfmt::Q{fieldType.String()}));
  }
  // The stored length has 16 bits: a name of 65535 bytes passes and one of 65536 is refused here,
  // before a schema exists that could not be encoded.
  if (kxerr::Error err = db::String16(name).Validate()) {
    return kx::Err(kxerr::Newf("name {}: {}", kxfmt::Q{name}, err));
  }
  return FieldSchema(fieldType, std::move(name));
}

db::MarshalResult FieldSchema::MarshalTo(db::MutableBytes buf) const {
  constexpr std::string_view kContext = "can't serialize 'FieldSchema' type";
  // A field named "in" needs 1 + 2 + 2 = 5 bytes, so a buffer of 4 is refused before anything is
  // written.
  if (buf.size() < Size()) return {0, kxerr::Wrap(db::ErrSmallBuffer, kContext)};
  db::FieldEncoder enc(buf);
  enc.MarshalField(type_);
  enc.MarshalField(db::String16(name_));
  // Also catches a name too long to store: Size() is then only 1, so the buffer check above can
  // pass.
  if (enc.Error()) return {0, kxerr::Wrap(enc.Error(), kContext)};
  return {enc.Size(), {}};
}

kxerr::Error FieldSchema::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  FieldType type;
  db::String16 name;
  dec.UnmarshalField(type);
  dec.UnmarshalField(name);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't deserialize 'FieldSchema' type");
  type_ = type;
  name_ = std::move(name.value);
  return {};
}

// Has the form that UnmarshalSlice32 expects of an element reader; ResourceSchema passes it in for
// its list.
FieldSchema UnmarshalFieldSchema(db::FieldEncoder& dec) {
  FieldSchema f;
  dec.UnmarshalField(f);
  return f;
}

db::MarshalResult ResourceSchema::MarshalTo(db::MutableBytes buf) const {
  return db::Slice32<FieldSchema>(fields_).MarshalTo(buf);
}

kxerr::Error ResourceSchema::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  std::vector<FieldSchema> fields = db::UnmarshalSlice32<FieldSchema>(dec, UnmarshalFieldSchema);
  // One check covers the list's count and its elements, since element failures stay pending in
  // dec.
  if (dec.Error()) return dec.Error();
  fields_ = std::move(fields);
  return {};
}

db::MarshalResult ResourceSchemaKey::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'ResourceSchemaKey' type", TableResourceSchema,
                                 controller_, resource_);
}

kxerr::Error ResourceSchemaKey::UnmarshalBinary(db::ByteView data) {
  // The class keyword is needed because the accessors ControllerType() and ResourceType() hide the
  // types of the same names inside this class.
  class ControllerType controller;
  class ResourceType resource;
  if (kxerr::Error err = detail::UnmarshalTableKey(data, "can't deserialize 'ResourceSchemaKey' type",
                                                   TableResourceSchema, controller, resource)) {
    return err;
  }
  controller_ = std::move(controller);
  resource_ = std::move(resource);
  return {};
}

std::string ResourceSchemaKey::String() const {
  return "ResourceSchemaKey|controller=" + controller_.String() + "|resource=" + resource_.String();
}

// Writes the same leading parts as ResourceSchemaKey, the table and then the controller. The two
// must stay in step, or a scan by this prefix would miss the keys.
db::MarshalResult ResourceSchemaKeyPrefix::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'ResourceSchemaKeyPrefix' type", TableResourceSchema,
                                 controller_);
}

}  // namespace orvane::model
