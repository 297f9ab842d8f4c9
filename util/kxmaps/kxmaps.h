// Small generic operations over hash maps, shared by the locked maps of this
// package and by callers that list, filter or search a map of their own.
// They hold no state and take no locks: a caller that shares a map between
// threads protects it itself.
//
// M is any map type with key_type and mapped_type (std::unordered_map,
// std::map). Lists come out in the map's iteration order, which for hash maps
// is unspecified: callers that need an order sort the result.
#pragma once

#include <utility>
#include <vector>

namespace orvane::kxmaps {

// Keys returns a new list of every key of m; empty for an empty map.
template <class M>
std::vector<typename M::key_type> Keys(const M& m) {
  std::vector<typename M::key_type> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(kv.first);
  return out;
}

// Values returns a new list of every value of m. A Keys list and a Values list
// of the same map do not correspond by position.
template <class M>
std::vector<typename M::mapped_type> Values(const M& m) {
  std::vector<typename M::mapped_type> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(kv.second);
  return out;
}

// SelectKeys returns a new map with the entries of fields whose key checkKey
// accepts; checkKey is called once per entry and fields is left unchanged.
template <class M, class F>
M SelectKeys(const M& fields, F&& checkKey) {
  M out;
  for (const auto& kv : fields) {
    if (checkKey(kv.first)) out.insert(kv);
  }
  return out;
}

// FindVal returns the first value met that checkVal accepts and true, or the
// empty value and false. With several accepted values, which one is found
// depends on the iteration order.
template <class M, class F>
std::pair<typename M::mapped_type, bool> FindVal(const M& fields, F&& checkVal) {
  for (const auto& kv : fields) {
    if (checkVal(kv.second)) return {kv.second, true};
  }
  return {typename M::mapped_type{}, false};
}

// ExistVal reports whether some entry's value equals val.
template <class M>
bool ExistVal(const M& fields, const typename M::mapped_type& val) {
  return FindVal(fields, [&](const typename M::mapped_type& v) { return v == val; }).second;
}

// Same reports whether a and b are the very same map object, not whether
// their entries are equal; two absent maps are not the same.
template <class M>
bool Same(const M* a, const M* b) {
  return a != nullptr && a == b;
}

}  // namespace orvane::kxmaps
