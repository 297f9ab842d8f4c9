// Block contexts: the values (an object spec and the value's data)
// that a workflow's blocks publish, the field names a "BContext" resource
// carries, and the records in which the context resolver holds a context and
// its values. Contexts reach the graph through client transactions; nothing
// here writes to the graph.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qxapi/qxapi/ids.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// The field name prefixes of a context resource.
inline constexpr std::string_view kBContextParentPrefix = "parent";
inline constexpr std::string_view kBContextValuesPrefix = "values";
inline constexpr std::string_view kBContextIDField = "id";
inline constexpr std::string_view kBContextSpecSuffix = ".spec";
inline constexpr std::string_view kBContextDataSuffix = ".data";

// One axis of an object spec.
struct AxisSpec {
  std::map<std::string, std::string> Annotations;
  std::map<std::string, std::string> Domain;
  std::string Name;
  std::string Type;
};

// The object spec of one value; unknown keys are dropped when read.
struct BObjectSpec {
  std::string Name;
  std::string ValueType;
  std::map<std::string, std::string> Annotations;
  std::map<std::string, std::string> Domain;
  std::vector<AxisSpec> AxesSpec;
};

// The JSON text of spec: compact, members in declaration order, empty ones
// left out ("name" of an axis always written).
std::string MarshalBObjectSpec(const BObjectSpec& spec);

// One value of a context, held in memory only.
struct BContextValue {
  std::optional<BObjectSpec> Spec;  // never absent in a valid value
  std::string BaseName;             // the key under which the context holds it
  qxapi::FieldID SpecFID;           // values/NAME.spec
  qxapi::FieldID DataFID;           // values/NAME.data of the same resource

  // "cannot validate BContextValue: spec must not be nil" without Spec.
  [[nodiscard]] kxerr::Error Validate() const;
};

// A context as the context resolver holds it.
struct BContextV1 {
  std::map<std::string, BContextValue> Values;              // spec fields with non-empty data
  std::map<std::string, qxapi::ResourceID> NameToParentID;  // parent fields with a value
  std::string BlockID;                                      // empty while "id" is unset
  qxapi::ResourceID ID;
  bool IsLast = false;  // a "BContextEnd"
  bool AreInputsLocked = false;
  int64_t NParentFieldsTotal = 0;  // parent fields, set or not
  int64_t NSpecFieldsTotal = 0;    // values/NAME.spec fields, set or not

  // False while the inputs are not locked; then whether every spec field
  // holds a value. A held value without Spec is a broken invariant: it
  // raises an assertion fault.
  bool AreAllSpecsSet() const;
  // False while the inputs are not locked; then whether every parent field
  // holds a value.
  bool AreAllParentsSet() const;
};

// The base of a value field name: with ".data" or ".spec" at its end,
// prefixToTrim and "/" removed from its front (when there) and the suffix
// from its end; any other name, or one of four bytes or fewer, unchanged.
std::string FieldNameBase(std::string_view prefixToTrim, std::string_view fieldName);

// The value that the values/NAME.spec field specFID describes, its object
// spec read from data.
// Errors are wrapped "cannot get block context value"; a spec that does not
// read is a permanent error "cannot unmarshal spec resource %q".
kx::Result<BContextValue> GetBlockContextValue(const qxapi::FieldID& specFID,
                                               std::string_view data);

// The record with its field names and values, for assertion messages.
std::string DescribeBContextValue(const BContextValue& v);

}  // namespace orvane::kinds
