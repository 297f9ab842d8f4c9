/*
 * Turns the JSON of a context's spec field into an in-memory value, tells whether a context holds
 * everything it waits for, and prints values for assertion messages. Text passes through the
 * JsonFields tables into a BObjectSpec, which GetBlockContextValue pairs with field names cut by
 * FieldNameBase. The completeness checks compare map sizes with stored totals, so whoever fills a
 * BContextV1 must keep maps and totals in step.
 */
#include "qxapi/kinds/blocks.h"

#include <fmt/format.h>

#include "qxapi/kinds/helpers.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {

// The unnamed pointer serves just to select the overload by type. "name" has no omitempty, so a
// default AxisSpec still encodes as {"name":""}.
inline qxapi::JsonFieldList<AxisSpec> JsonFields(const AxisSpec*) {
  return qxapi::JsonFieldsOf<AxisSpec>(
      qxapi::JsonField(&AxisSpec::Annotations, "annotations,omitempty"),
      qxapi::JsonField(&AxisSpec::Domain, "domain,omitempty"),
      qxapi::JsonField(&AxisSpec::Name, "name"),
      qxapi::JsonField(&AxisSpec::Type, "type,omitempty"));
}

inline qxapi::JsonFieldList<BObjectSpec> JsonFields(const BObjectSpec*) {
  // Entry order is member order in the encoded text, so moving a line changes the bytes that
  // MarshalBObjectSpec yields.
  return qxapi::JsonFieldsOf<BObjectSpec>(
      qxapi::JsonField(&BObjectSpec::Name, "name,omitempty"),
      qxapi::JsonField(&BObjectSpec::ValueType, "valueType,omitempty"),
      qxapi::JsonField(&BObjectSpec::Annotations, "annotations,omitempty"),
      qxapi::JsonField(&BObjectSpec::Domain, "domain,omitempty"),
      qxapi::JsonField(&BObjectSpec::AxesSpec, "axesSpec,omitempty"));
}

namespace {

std::string describeStringMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[string]string{";
  bool first = true;
  // std::map iterates in key order, so equal maps print the same text however they were filled.
  for (const auto& [k, v] : m) {
    if (!first) out.append(", ");
    first = false;
    out.append(kxfmt::Quote(k)).append(":").append(kxfmt::Quote(v));
  }
  return out + "}";
}

std::string describeFieldID(const qxapi::FieldID& f) {
  return fmt::format("qxapi.FieldID{{Name:{}, Resource:0x{:x}}}", kxfmt::Quote(f.Name),
                     f.Resource.Uint64());
}

std::string describeSpec(const BObjectSpec& s) {
  std::string axes = "[]kinds.AxisSpec{";
  for (size_t i = 0; i < s.AxesSpec.size(); ++i) {
    const AxisSpec& a = s.AxesSpec[i];
    if (i > 0) axes.append(", ");
    axes.append(fmt::format("kinds.AxisSpec{{Annotations:{}, Domain:{}, Name:{}, Type:{}}}",
                            describeStringMap(a.Annotations), describeStringMap(a.Domain),
                            kxfmt::Quote(a.Name), kxfmt::Quote(a.Type)));
  }
  axes.append("}");
  return fmt::format(
      "&kinds.BObjectSpec{{Name:{}, ValueType:{}, Annotations:{}, Domain:{}, AxesSpec:{}}}",
      kxfmt::Quote(s.Name), kxfmt::Quote(s.ValueType), describeStringMap(s.Annotations),
      describeStringMap(s.Domain), axes);
}

}  // namespace

std::string MarshalBObjectSpec(const BObjectSpec& spec) {
  // Strings, maps and lists of strings only: the encoding cannot fail.
  return kxerr::MustV(marshalJSON(spec));
}

kxerr::Error BContextValue::Validate() const {
  if (!Spec)
    return kxerr::Wrap(kxerr::New("spec must not be nil"), "cannot validate BContextValue");
  return {};
}

bool BContextV1::AreAllSpecsSet() const {
  if (!AreInputsLocked) return false;
  for (const auto& [name, v] : Values) {
    // Runs before the count below, so a value without Spec raises the fault even when the totals
    // would not match.
    if (auto err = v.Validate()) {
      kxerr::Assertf(false, "one of b.Values is not right: {}: {}", DescribeBContextValue(v),
                     kxfmt::Quote(err.Text()));
    }
  }
  return static_cast<int64_t>(Values.size()) == NSpecFieldsTotal;
}

bool BContextV1::AreAllParentsSet() const {
  if (!AreInputsLocked) return false;
  return static_cast<int64_t>(NameToParentID.size()) == NParentFieldsTotal;
}

std::string FieldNameBase(std::string_view prefixToTrim, std::string_view fieldName) {
  // Both suffixes are five bytes long, so a name this short cannot carry one.
  if (fieldName.size() <= 4) return std::string(fieldName);
  for (std::string_view suffix : {kBContextDataSuffix, kBContextSpecSuffix}) {
    if (fieldName.ends_with(suffix)) {
      std::string trimmed = qxapi::TrimPrefix(fieldName, prefixToTrim);
      // A removed prefix ends in a slash and the suffix has none, so the suffix is still whole
      // here and the subtraction cannot go below zero. ".spec" gives 5 - 5 = 0, an empty base.
      trimmed.resize(trimmed.size() - suffix.size());
      return trimmed;
    }
  }
  return std::string(fieldName);
}

kx::Result<BContextValue> GetBlockContextValue(const qxapi::FieldID& specFID,
                                               std::string_view data) {
  BObjectSpec spec;
  if (auto err = unmarshalJSON(data, spec)) {
    return kx::Err(
        kxerr::Wrap(kxerr::Wrapf(err, "cannot unmarshal spec resource {}", kxfmt::Quote(data)),
                    "cannot get block context value"));
  }
  BContextValue v;
  v.Spec = std::move(spec);
  v.BaseName = FieldNameBase(kBContextValuesPrefix, specFID.Name);
  v.SpecFID = specFID;
  // The empty prefix keeps "values/" in place: "values/a/b.spec" becomes "values/a/b" and then
  // "values/a/b.data", while BaseName is just "a/b".
  v.DataFID = qxapi::FieldID{FieldNameBase("", specFID.Name) + std::string(kBContextDataSuffix),
                             specFID.Resource};
  if (auto err = v.Validate()) return kx::Err(kxerr::Wrap(err, "cannot get block context value"));
  return v;
}

std::string DescribeBContextValue(const BContextValue& v) {
  // Spec is tested before use because AreAllSpecsSet calls this for exactly the values that lack
  // one.
  return fmt::format("kinds.BContextValue{{Spec:{}, BaseName:{}, SpecFID:{}, DataFID:{}}}",
                     v.Spec ? describeSpec(*v.Spec) : std::string("(*kinds.BObjectSpec)(nil)"),
                     kxfmt::Quote(v.BaseName), describeFieldID(v.SpecFID),
                     describeFieldID(v.DataFID));
}

}  // namespace orvane::kinds
