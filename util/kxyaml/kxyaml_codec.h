// YAML reading and writing of BoolOr: a node that resolves to the core
// schema's boolean tag fills the boolean, any other node the value.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

#include "util/kxerr/kxerr.h"
#include "util/kxjson/values.h"
#include "util/kxyaml/kxyaml.h"

namespace orvane::kxyaml {

namespace detail {
// The core schema resolves a plain scalar to a boolean only for these
// spellings; an explicit tag says so itself.
inline bool ResolvesToBool(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  const std::string& tag = node.Tag();
  if (tag == "tag:yaml.org,2002:bool" || tag == "!!bool") return true;
  // "?" marks a plain scalar that was read, "" one built in memory; quoted
  // or otherwise tagged scalars are texts.
  if (!tag.empty() && tag != "?") return false;
  const std::string& s = node.Scalar();
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}
}  // namespace detail

template <class U>
class BoolOrAccess {
 public:
  static void SetBool(BoolOr<U>& v, bool b) {
    v.is_bool_ = true;
    v.b_ = b;
  }
  static void SetValue(BoolOr<U>& v, U value) {
    v.is_bool_ = false;
    v.v_ = std::move(value);
  }
};

// Reads node into out; a node that does not decode as its kind fails with the
// YAML library's text, a text value that does not read with its own error.
template <class T>
kxerr::Error UnmarshalYAML(const YAML::Node& node, BoolOr<T>& out);

// The boolean when IsBool, else the value.
template <class T>
YAML::Node MarshalYAML(const BoolOr<T>& v) {
  return v.IsBool() ? YAML::Node(v.B()) : YAML::Node(v.V());
}

}  // namespace orvane::kxyaml

template <class T>
struct YAML::convert<orvane::kxyaml::BoolOr<T>> {
  static Node encode(const orvane::kxyaml::BoolOr<T>& v) { return orvane::kxyaml::MarshalYAML(v); }
  // Throws the YAML library's exception, as every other conversion does.
  static bool decode(const Node& node, orvane::kxyaml::BoolOr<T>& out) {
    if (orvane::kxyaml::detail::ResolvesToBool(node)) {
      orvane::kxyaml::BoolOrAccess<T>::SetBool(out, node.as<bool>());
    } else {
      orvane::kxyaml::BoolOrAccess<T>::SetValue(out, node.as<T>());
    }
    return true;
  }
};

template <class T>
orvane::kxerr::Error orvane::kxyaml::UnmarshalYAML(const YAML::Node& node, BoolOr<T>& out) {
  try {
    YAML::convert<BoolOr<T>>::decode(node, out);
  } catch (const YAML::Exception& e) {
    return kxerr::New(e.what());
  } catch (const kxjson::TextError& e) {
    // Values with a text form (sizes, times) throw their own reading error
    // out of the YAML conversion.
    return e.error();
  }
  return {};
}
