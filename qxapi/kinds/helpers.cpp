/*
 * Holds the shared field readers and the JSON text of empty settings. The readers get a field
 * through a getter over a resource already read, and use the transaction only to fetch a stored
 * error. getFieldValue builds on getFieldValueOptional and differs from it only when there is no
 * value.
 */
#include "qxapi/kinds/helpers.h"

namespace orvane::kinds {

// Must stay above emptyValueBinary, which encodes it: objects in one source file are initialised
// in the order they are defined.
const std::map<std::string, std::string> emptyValue;
// Singletons without settings are found by this text: it must never vary.
const std::string emptyValueBinary = kxerr::MustV(marshalJSON(emptyValue));

qxapi::DataMarshaler MarshalStringV1(std::string v) {
  return qxapi::DefaultMarshaler(std::move(v));
}

kx::Result<std::string> UnmarshalStringV1(std::string_view data) {
  return qxapi::DefaultUnmarshaler<std::string>(data);
}

kx::Result<qxapi::StructuralResource> loadResourceFields(
    qxapi::IResourceRead& tx, qxapi::ResourceID id,
    const std::optional<qxapi::StructuralResource>& r) {
  // When the view is complete it is returned and id is not looked at; a view with fields still
  // missing is dropped and the resource read by id.
  if (r && r->AllFieldsLoaded()) return *r;
  return tx.GetStruct(id, true);
}

kx::Result<qxapi::ResourceID> getFieldValueOptional(qxapi::IResourceRead& tx,
                                                    const FieldGetter& getter,
                                                    std::string_view name) {
  auto field = getter(name);
  if (!field) {
    if (kxerr::Is(field.error(), qxapi::ErrFieldNotExists)) return qxapi::ResourceID();
    return kx::Err(kxerr::Wrapf(field.error(), "failed to read field {}", kxfmt::Quote(name)));
  }
  // Checked before the value is returned, so that a failed field is not mistaken for an empty one.
  if ((*field)->HasError()) {
    auto stored = tx.GetError((*field)->Error);
    return kx::Err(
        qxapi::NewPermanentError(kxerr::Wrapf(stored, "field {} has error", kxfmt::Quote(name))));
  }
  return (*field)->Value;
}

kx::Result<qxapi::ResourceID> getFieldValue(qxapi::IResourceRead& tx, const FieldGetter& getter,
                                            std::string_view name) {
  auto id = getFieldValueOptional(tx, getter, name);
  if (!id) return id;
  // A missing field and an existing field without a value both arrive here as the empty id, so
  // they give the same error.
  if (id->IsEmpty()) {
    return kx::Err(
        kxerr::Mixin(kxerr::Newf("field {} is empty", kxfmt::Quote(name)), qxapi::ErrFieldIsEmpty));
  }
  return id;
}

kx::Result<bool> isFieldSet(const FieldGetter& getter, std::string_view name) {
  auto field = getter(name);
  if (!field) {
    if (kxerr::Is(field.error(), qxapi::ErrFieldNotExists)) return false;
    return kx::Err(field.error());
  }
  return (*field)->IsSet();
}

}  // namespace orvane::kinds
