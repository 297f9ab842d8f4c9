/*
 * Answers questions about a resource view already in memory: whether its inputs and outputs are
 * complete, which field has a given name, and whether it carries an error. Only ReadValue goes to
 * a transaction, to follow a field's identifier to the error or resource behind it. GetInput and
 * its siblings each hand one field map to lookup, which explains a miss by AllFieldsLoaded.
 * AsValue and AsStruct raise a fault on a wrong kind, while NewValueResource and
 * NewStructuralResource return a permanent error.
 */
#include "qxapi/qxapi/resource_view.h"

#include <fmt/format.h>

#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/tx_read.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::qxapi {

namespace {

// The field in which the server keeps a resource's own error.
constexpr std::string_view kResourceErrorField = "resourceError";

}  // namespace

std::string FieldValue::String() const {
  return fmt::format("FieldValue:Val={},Err={}", Value.String(), Error.String());
}

kx::Result<ResourceInfo> FieldValue::ReadValue(IResourceRead& tx, bool loadFields) const {
  // An error wins over a value: a field that holds both failed.
  if (HasError()) return kx::Err(tx.GetError(Error));
  // The identifier decides, not the status: an assigned field whose Value is 0 ends in
  // ErrFieldIsEmpty without a call to tx.
  if (HasValue()) return tx.GetResource(Value, loadFields);
  return kx::Err(ErrFieldIsEmpty);
}

kx::Result<ResourceInfo> ReadValue(const FieldValuePtr& field, IResourceRead& tx, bool loadFields) {
  if (!field) return kx::Err(kxerr::New("field is nil"));
  return field->ReadValue(tx, loadFields);
}

std::string Field::String() const {
  return fmt::format("Field:ID={},Type={},Val={},Err={}", kxfmt::Q{ID.String()},
                     kxfmt::Q{Type.String()}, kxfmt::Q{Value.String()}, kxfmt::Q{Error.String()});
}

std::string ResourceInfo::StringShort() const {
  return fmt::format("'{}' ({})", ID.String(), Type.String());
}

namespace {

// True for an empty map; stops at the first field that fails. Each pointer is dereferenced
// untested, so the maps must hold no null entries.
template <class Pred>
bool allOf(const FieldMap& m, Pred pred) {
  for (const auto& [name, fv] : m) {
    if (!pred(*fv)) return false;
  }
  return true;
}

}  // namespace

// The flags are needed because an empty map passes allOf: without them a resource read without its
// fields would count as complete.
bool ResourceInfo::AreAllInputsSet() const {
  return AllFieldsLoaded && InputsLocked &&
         allOf(Inputs, [](const FieldValue& f) { return f.IsSet(); });
}

// Looks at Value alone: a field with Value 0 and Error 3 fails, one with Value 1 and Error 5
// passes.
bool ResourceInfo::AreAllInputsValue() const {
  return AllFieldsLoaded && InputsLocked &&
         allOf(Inputs, [](const FieldValue& f) { return f.HasValue(); });
}

bool ResourceInfo::AreAllOutputsSet() const {
  return AllFieldsLoaded && OutputsLocked &&
         allOf(Outputs, [](const FieldValue& f) { return f.IsSet(); });
}

// Assigned status is enough even when Value and Error are both 0. Resolved status does not count
// by itself; such a field passes through its value or error.
bool ResourceInfo::AreAllOutputsAssigned() const {
  return AllFieldsLoaded && OutputsLocked && allOf(Outputs, [](const FieldValue& f) {
           return f.ValueStatus.IsAssigned() || f.IsSet();
         });
}

// The returned view holds its own copy of the whole info, so it may outlive this object.
ValueResource ResourceInfo::AsValue() const {
  if (Kind != ResourceKindValue) {
    kxerr::Raise(kxerr::Newf("resource {} is not a value resource", kxfmt::Q{StringShort()}));
  }
  return ValueResource(*this);
}

StructuralResource ResourceInfo::AsStruct() const {
  if (Kind != ResourceKindStructural) {
    kxerr::Raise(kxerr::Newf("resource {} is not a structural resource", kxfmt::Q{StringShort()}));
  }
  return StructuralResource(*this);
}

kx::Result<StructuralResource> NewStructuralResource(const ResourceInfo& info) {
  if (info.Kind != ResourceKindStructural) {
    return kx::Err(
        NewPermanentError(kxerr::Newf("wrong resource kind '{}': resource {} is not structural",
                                      info.Kind.String(), info.StringShort())));
  }
  return StructuralResource(info);
}

kx::Result<ValueResource> NewValueResource(const ResourceInfo& info) {
  if (info.Kind != ResourceKindValue) {
    return kx::Err(
        NewPermanentError(kxerr::Newf("wrong resource kind '{}': resource {} is not a value",
                                      info.Kind.String(), info.StringShort())));
  }
  return ValueResource(info);
}

// Without loaded fields the answer is false, not a failure. An error held by a field other than an
// input shows through the flag alone.
bool StructuralResource::HasErrors() const {
  if (info_.HasErrors) return true;
  if (!info_.AllFieldsLoaded) return false;
  return !allOf(info_.Inputs, [](const FieldValue& f) { return !f.HasError(); });
}

kx::Result<FieldValuePtr> StructuralResource::lookup(const FieldMap& m,
                                                     std::string_view name) const {
  // A name that is present is answered even when AllFieldsLoaded is false; the flag only chooses
  // the error for a miss.
  if (auto it = m.find(std::string(name)); it != m.end()) return it->second;
  if (info_.AllFieldsLoaded) {
    return kx::Err(kxerr::WithMessagef(ErrFieldNotExists, "resource {} does not have field {}",
                                       StringShort(), kxfmt::Q{name}));
  }
  return kx::Err(kxerr::WithMessagef(
      ErrFieldsNotLoaded,
      "cannot get field {} value: resource {} fields were not loaded from server", name,
      StringShort()));
}

kx::Result<ResourceID> StructuralResource::GetErrorID() const {
  auto fv = lookup(info_.OneTimeWritables, kResourceErrorField);
  if (!fv) return kx::Err(fv.error());
  return (*fv)->Error;
}

kx::Result<FieldValuePtr> StructuralResource::GetInput(std::string_view name) const {
  return lookup(info_.Inputs, name);
}
kx::Result<FieldValuePtr> StructuralResource::GetOutput(std::string_view name) const {
  return lookup(info_.Outputs, name);
}
kx::Result<FieldValuePtr> StructuralResource::GetServiceField(std::string_view name) const {
  return lookup(info_.ServiceFields, name);
}
kx::Result<FieldValuePtr> StructuralResource::GetDynamicField(std::string_view name) const {
  return lookup(info_.DynamicFields, name);
}
kx::Result<FieldValuePtr> StructuralResource::GetOneTimeWritable(std::string_view name) const {
  return lookup(info_.OneTimeWritables, name);
}
kx::Result<FieldValuePtr> StructuralResource::GetField(std::string_view name) const {
  return lookup(info_.Fields, name);
}

kx::Result<FieldValuePtr> StructuralResource::GetFieldOptional(std::string_view name) const {
  if (auto it = info_.Outputs.find(std::string(name)); it != info_.Outputs.end()) return it->second;
  if (info_.AllFieldsLoaded) return FieldValuePtr();
  // The name is known to be absent here, so this lookup must fail; it is called for its
  // ErrFieldsNotLoaded error.
  return kx::Err(lookup(info_.Outputs, name).error());
}

bool StructuralResource::HasInput(std::string_view name) const {
  if (!info_.AllFieldsLoaded) {
    kxerr::Raise(kxerr::WithMessagef(
        ErrFieldsNotLoaded,
        "cannot check field {} existence: resource {} fields were not loaded from server", name,
        StringShort()));
  }
  return info_.Inputs.contains(std::string(name));
}

kx::Result<std::vector<std::string>> StructuralResource::DynamicsWithPrefix(
    std::string_view prefix) const {
  if (!info_.AllFieldsLoaded) {
    return kx::Err(kxerr::WithMessagef(
        ErrFieldsNotLoaded,
        "cannot get dynamic fields list: resource {} fields were not loaded from server",
        StringShort()));
  }
  std::vector<std::string> names;
  for (const auto& [name, fv] : info_.DynamicFields) {
    // The size test goes first so that the index prefix.size() lies inside the name. With prefix
    // "p", "p/x" is kept, "p" is too short, and "px/y" has an x where the slash must be.
    if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '/')
      names.push_back(name);
  }
  return names;
}

}  // namespace orvane::qxapi
