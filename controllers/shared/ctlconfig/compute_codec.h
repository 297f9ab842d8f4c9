// YAML reading and writing of the compute settings under their keys
// ("cpu", "memory"; "name", "unlimited", "cores", "maxConcurrency",
// "maxConcurrencyNoPlanning", "memorySoftLimit", "memoryHardLimit"). Every
// key is left out when its value is empty or zero, and an absent key keeps
// the value. Kept apart from compute.h so that the records do not pull in
// the YAML library.
#pragma once

#include <yaml-cpp/yaml.h>

#include <type_traits>

#include "controllers/shared/ctlconfig/compute.h"
#include "util/kxjson/yaml_codec.h"

namespace orvane::ctlconfig::detail {

// Every key of a record with its value, in the order they are written.
template <class R, class F>
void VisitKeys(R& r, F&& f) {
  if constexpr (std::is_same_v<std::remove_const_t<R>, ComputeResources>) {
    f("cpu", r.CPU);
    f("memory", r.RAM);
  } else {
    f("name", r.Name);
    f("unlimited", r.Unlimited);
    f("cores", r.Cores);
    f("maxConcurrency", r.MaxConcurrency);
    f("maxConcurrencyNoPlanning", r.MaxConcurrencyNoPlanning);
    f("memorySoftLimit", r.RAMSoftLimit);
    f("memoryHardLimit", r.RAMHardLimit);
  }
}

template <class R>
struct KeysYaml {
  static YAML::Node encode(const R& r) {
    YAML::Node n(YAML::NodeType::Map);
    VisitKeys(r, [&n]<class T>(const char* key, const T& v) {
      if (v != T{}) n[key] = v;
    });
    return n;
  }
  static bool decode(const YAML::Node& node, R& r) {
    if (!node.IsMap()) return false;
    VisitKeys(r, [&node]<class T>(const char* key, T& v) {
      if (node[key]) v = node[key].template as<T>();
    });
    return true;
  }
};

}  // namespace orvane::ctlconfig::detail

template <>
struct YAML::convert<orvane::ctlconfig::ComputeResources>
    : orvane::ctlconfig::detail::KeysYaml<orvane::ctlconfig::ComputeResources> {};
template <>
struct YAML::convert<orvane::ctlconfig::QueueConfig>
    : orvane::ctlconfig::detail::KeysYaml<orvane::ctlconfig::QueueConfig> {};
