// The read-only views in which the client library answers every read of a
// resource or a field: ResourceInfo (any resource), StructuralResource,
// ValueResource and RootResource (one info each, with the operations that
// suit the kind), Field and FieldValue. The transaction operations build them
// from the wire records; controllers and the typed helpers read them.
//
// Thread safety: a view never changes after it is built and holds no link to
// the transaction that produced it; any number of threads may read it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qxapi/qxapi/ids.h"
#include "util/kxerr/kxerr.h"

namespace orvane::qxapi {

class IResourceRead;
struct ResourceInfo;

// A point in time (UTC). The epoch stands for "unset": the wire sends unset
// times as 0 seconds and 0 nanoseconds, so it cannot tell the two apart.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
inline bool IsZeroTime(Time t) { return t.time_since_epoch().count() == 0; }

struct ResourceFeatures {
  bool Ephemeral = false;
  friend bool operator==(const ResourceFeatures&, const ResourceFeatures&) = default;
};

// ValueStatus numbers a field's value state one lower than the wire does.
class ValueStatus {
 public:
  constexpr ValueStatus() = default;
  constexpr explicit ValueStatus(int v) : v_(v) {}
  constexpr int Value() const { return v_; }
  constexpr bool IsEmpty() const { return v_ == 0; }
  constexpr bool IsAssigned() const { return v_ == 1; }
  constexpr bool IsResolved() const { return v_ == 2; }
  friend constexpr bool operator==(ValueStatus, ValueStatus) = default;

 private:
  int v_ = 0;
};

inline constexpr ValueStatus ValueStatusEmpty{0};
inline constexpr ValueStatus ValueStatusAssigned{1};
inline constexpr ValueStatus ValueStatusResolved{2};

// FieldValue is what a field points to.
struct FieldValue {
  qxapi::ValueStatus ValueStatus;
  ResourceID Value;  // 0 when none
  ResourceID Error;  // the error resource; 0 when none
  bool IsFinal = false;

  bool HasValue() const { return !Value.IsEmpty(); }
  bool HasError() const { return !Error.IsEmpty(); }
  bool IsSet() const { return HasValue() || HasError(); }
  // "FieldValue:Val=<Value>,Err=<Error>".
  std::string String() const;
  // The resource the field points to: the error resource's error (from
  // tx.GetError) when there is one, else tx.GetResource(Value, loadFields),
  // else ErrFieldIsEmpty.
  kx::Result<ResourceInfo> ReadValue(IResourceRead& tx, bool loadFields) const;

  friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

// One FieldValue object sits in both maps of a resource view that list it.
using FieldValuePtr = std::shared_ptr<const FieldValue>;
using FieldMap = std::unordered_map<std::string, FieldValuePtr>;

// ReadValue of field; "field is nil" for a null one.
kx::Result<ResourceInfo> ReadValue(const FieldValuePtr& field, IResourceRead& tx, bool loadFields);

// Field is one field: its identity, its value, its wire type and features.
struct Field : FieldValue {
  FieldID ID;
  FieldType Type;
  ResourceFeatures Features;

  // "Field:ID=%q,Type=%q,Val=%q,Err=%q" (the type by its wire name).
  std::string String() const;
};

class StructuralResource;
class ValueResource;

// ResourceInfo is the general view of one resource. Every field it carries is
// in Fields and in exactly one of the five maps of its type.
struct ResourceInfo {
  Time CreatedTime{};
  Time DeletedTime{};
  FieldMap Fields;
  FieldMap Inputs;
  FieldMap OneTimeWritables;
  FieldMap DynamicFields;
  FieldMap Outputs;
  FieldMap ServiceFields;
  ResourceType Type;
  ResourceFeatures Features;
  // Absent also when the wire's data is empty.
  std::optional<std::string> Data;
  ResourceID ID;
  ResourceID OriginalResourceID;  // set for a duplicate: the resource it duplicates
  ResourceID ParentResourceID;    // set for a child resource
  qxapi::CanonicalID CanonicalID;
  ResourceKind Kind;  // Structural or Value: roots, ephemerals and singletons arrive as structural
  bool OutputsLocked = false;
  bool InputsLocked = false;
  // The read asked for the fields, so the maps hold all of them; otherwise a
  // missing name is "not loaded", not "missing".
  bool AllFieldsLoaded = false;
  bool ResourceReady = false;
  bool IsFinal = false;
  // The server's flag, also set when a carried field holds an error.
  bool HasErrors = false;

  // "'<id>' (<name>:<version>)".
  std::string StringShort() const;
  bool IsDeleted() const { return !IsZeroTime(DeletedTime); }
  bool IsDuplicate() const { return !OriginalResourceID.IsEmpty(); }
  // The fields are loaded, the inputs locked and every input has a value or
  // an error (an input-less resource passes).
  bool AreAllInputsSet() const;
  // As AreAllInputsSet, but an error does not count as set.
  bool AreAllInputsValue() const;
  bool AreAllOutputsSet() const;
  // As AreAllOutputsSet, but an assigned output also counts.
  bool AreAllOutputsAssigned() const;
  // REQUIRES: Kind is Value (a fault "resource \"<short>\" is not a value
  // resource").
  ValueResource AsValue() const;
  // REQUIRES: Kind is Structural.
  StructuralResource AsStruct() const;
};

// StructuralResource is the view of a structural resource.
class StructuralResource {
 public:
  const ResourceInfo& Info() const { return info_; }
  // REQUIRES: the resource id is not 0.
  struct FieldID FieldID(std::string fName) const {
    return info_.ID.FieldID(std::move(fName));
  }
  ResourceKind Kind() const { return info_.Kind; }
  const ResourceType& Type() const { return info_.Type; }
  ResourceFeatures Features() const { return info_.Features; }
  ResourceID ID() const { return info_.ID; }
  const std::optional<std::string>& Data() const { return info_.Data; }
  bool HasData() const { return info_.Data.has_value(); }
  bool ResourceReady() const { return info_.ResourceReady; }
  bool InputsLocked() const { return info_.InputsLocked; }
  bool OutputsLocked() const { return info_.OutputsLocked; }
  ResourceID OriginalResourceID() const { return info_.OriginalResourceID; }
  ResourceID ParentResourceID() const { return info_.ParentResourceID; }
  Time CreatedTime() const { return info_.CreatedTime; }
  Time DeletedTime() const { return info_.DeletedTime; }
  bool AllFieldsLoaded() const { return info_.AllFieldsLoaded; }
  const FieldMap& Inputs() const { return info_.Inputs; }
  const FieldMap& Outputs() const { return info_.Outputs; }
  const FieldMap& ServiceFields() const { return info_.ServiceFields; }
  const FieldMap& DynamicFields() const { return info_.DynamicFields; }
  const FieldMap& OneTimeWritables() const { return info_.OneTimeWritables; }
  bool IsDuplicate() const { return info_.IsDuplicate(); }
  bool IsDeleted() const { return info_.IsDeleted(); }
  std::string StringShort() const { return info_.StringShort(); }
  bool AreAllInputsSet() const { return info_.AreAllInputsSet(); }
  bool AreAllOutputsSet() const { return info_.AreAllOutputsSet(); }
  bool AreAllOutputsAssigned() const { return info_.AreAllOutputsAssigned(); }

  // The flag; failing that, with loaded fields, whether an input holds an
  // error.
  bool HasErrors() const;
  // The error resource in the one-time-writable field "resourceError" (where
  // the server keeps the resource's own error); 0 when it holds none.
  kx::Result<ResourceID> GetErrorID() const;

  // Lookups by name. A missing name is an error matching ErrFieldNotExists
  // ("resource <short> does not have field \"<name>\"") when the fields were
  // loaded, else one matching ErrFieldsNotLoaded.
  kx::Result<FieldValuePtr> GetInput(std::string_view name) const;
  kx::Result<FieldValuePtr> GetOutput(std::string_view name) const;
  kx::Result<FieldValuePtr> GetServiceField(std::string_view name) const;
  kx::Result<FieldValuePtr> GetDynamicField(std::string_view name) const;
  kx::Result<FieldValuePtr> GetOneTimeWritable(std::string_view name) const;
  // Whatever the field's type.
  kx::Result<FieldValuePtr> GetField(std::string_view name) const;
  // Among the outputs only. A null value when the output is missing: no error
  // when the fields were loaded, the not-loaded error otherwise.
  kx::Result<FieldValuePtr> GetFieldOptional(std::string_view name) const;
  // REQUIRES: the fields were loaded (otherwise a fault matching
  // ErrFieldsNotLoaded).
  bool HasInput(std::string_view name) const;
  // The full names of the dynamic fields named prefix + "/" + something, in
  // no fixed order. Fails matching ErrFieldsNotLoaded without loaded fields.
  kx::Result<std::vector<std::string>> DynamicsWithPrefix(std::string_view prefix) const;

 private:
  friend struct ResourceInfo;
  friend kx::Result<StructuralResource> NewStructuralResource(const ResourceInfo& info);
  explicit StructuralResource(ResourceInfo info) : info_(std::move(info)) {}
  kx::Result<FieldValuePtr> lookup(const FieldMap& m, std::string_view name) const;

  ResourceInfo info_;
};

// ValueResource is the view of a value resource.
class ValueResource {
 public:
  const ResourceInfo& Info() const { return info_; }
  ResourceKind Kind() const { return info_.Kind; }
  const ResourceType& Type() const { return info_.Type; }
  ResourceFeatures Features() const { return info_.Features; }
  ResourceID ID() const { return info_.ID; }
  const qxapi::CanonicalID& CanonicalID() const { return info_.CanonicalID; }
  const std::optional<std::string>& Data() const { return info_.Data; }
  Time CreatedTime() const { return info_.CreatedTime; }
  Time DeletedTime() const { return info_.DeletedTime; }
  bool IsDeleted() const { return info_.IsDeleted(); }
  std::string StringShort() const { return info_.StringShort(); }

 private:
  friend struct ResourceInfo;
  friend kx::Result<ValueResource> NewValueResource(const ResourceInfo& info);
  explicit ValueResource(ResourceInfo info) : info_(std::move(info)) {}

  ResourceInfo info_;
};

// RootResource is the view of a root resource; the read of a root identifier
// makes it without a kind test.
class RootResource {
 public:
  explicit RootResource(ResourceInfo info) : info_(std::move(info)) {}

  ResourceKind Kind() const { return info_.Kind; }
  const ResourceType& Type() const { return info_.Type; }
  ResourceID ID() const { return info_.ID; }
  // The server's flag alone.
  bool HasErrors() const { return info_.HasErrors; }
  Time CreatedTime() const { return info_.CreatedTime; }
  Time DeletedTime() const { return info_.DeletedTime; }
  bool IsDeleted() const { return info_.IsDeleted(); }
  const FieldMap& DynamicFields() const { return info_.DynamicFields; }
  const FieldMap& OneTimeWritables() const { return info_.OneTimeWritables; }

 private:
  ResourceInfo info_;
};

// A view of info when its kind fits; otherwise an error matching
// ErrPermanent: "wrong resource kind '<kind>': resource <short> is not
// structural" (or "... is not a value").
kx::Result<StructuralResource> NewStructuralResource(const ResourceInfo& info);
kx::Result<ValueResource> NewValueResource(const ResourceInfo& info);

}  // namespace orvane::qxapi
