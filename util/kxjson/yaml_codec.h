// YAML forms of the text values of values.h: a scalar holding MarshalText.
// Include only where YAML documents are decoded (it pulls in yaml-cpp).
// Decoding a scalar that does not read throws TextError with the value's own
// error, so that a settings loader can report the exact text; a node that is
// not a scalar decodes as false, as yaml-cpp expects.
#pragma once

#include <yaml-cpp/yaml.h>

#include "util/kxjson/values.h"

namespace orvane::kxjson::detail {

template <class T>
struct TextYaml {
  static YAML::Node encode(const T& v) { return YAML::Node(v.MarshalText()); }
  static bool decode(const YAML::Node& node, T& v) {
    if (!node.IsScalar()) return false;
    if (auto err = v.UnmarshalText(node.Scalar())) throw TextError(err);
    return true;
  }
};

}  // namespace orvane::kxjson::detail

namespace YAML {

template <>
struct convert<orvane::kxjson::SizeUnit> : orvane::kxjson::detail::TextYaml<orvane::kxjson::SizeUnit> {};
template <>
struct convert<orvane::kxjson::Hex> : orvane::kxjson::detail::TextYaml<orvane::kxjson::Hex> {};
template <>
struct convert<orvane::kxjson::UnixTime> : orvane::kxjson::detail::TextYaml<orvane::kxjson::UnixTime> {};
template <class T>
struct convert<orvane::kxjson::BigInt<T>> : orvane::kxjson::detail::TextYaml<orvane::kxjson::BigInt<T>> {};
template <class T>
struct convert<orvane::kxjson::BigUInt<T>> : orvane::kxjson::detail::TextYaml<orvane::kxjson::BigUInt<T>> {};

}  // namespace YAML
