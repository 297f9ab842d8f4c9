// The fixed JSON form of the records that typed resources keep as data and
// metadata, so that equal records give equal bytes from build to build. A
// record opts in with one function found by argument-dependent lookup in its
// own namespace, listing its fields in declaration order:
//
//   inline qxapi::JsonFieldList<Rec> JsonFields(const Rec*) {
//     return qxapi::JsonFieldsOf<Rec>(qxapi::JsonField(&Rec::Name, "name"),
//                                     qxapi::JsonField(&Rec::Size, "size,omitempty"),
//                                     qxapi::JsonEmbed<Rec, Base>());
//   }
//
// A record that writes its own form instead has `MarshalJSON() const`
// (returning std::string or kx::Result<std::string>) and
// `kxerr::Error UnmarshalJSON(std::string_view)`. Byte strings are
// std::vector<uint8_t> (Base64 in JSON); an absent list or map is an empty
// std::optional of it (null in JSON).
//
// Includes the JSON library: only code that codes typed records includes it.
// Thread safety: pure functions; a field list is built once per record type.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qxapi/qxapi/ids.h"
#include "util/kxerr/kxerr.h"
#include "util/kxjson/json.h"

namespace orvane::qxapi {

namespace detail {

// Collects the first decoding error and keeps going, so that one member of
// the wrong type does not stop the others from being decoded.
class JsonDecoder {
 public:
  void TypeError(std::string_view jsonType, std::string_view target);
  void Fail(kxerr::Error err) {
    if (!first_) first_ = std::move(err);
  }
  // The dotted member path of the value being decoded, for error texts.
  void Push(std::string_view name) { path_.emplace_back(name); }
  void Pop() { path_.pop_back(); }
  const kxerr::Error& First() const { return first_; }

 private:
  std::vector<std::string> path_;
  kxerr::Error first_;
};

std::string_view jsonTypeName(const kxjson::Json& j);
void appendBase64(std::string& out, const uint8_t* data, size_t n);
kx::Result<std::vector<uint8_t>> decodeBase64(std::string_view text);
kxerr::Error unsupportedFloat(double f);
bool equalFoldASCII(std::string_view a, std::string_view b);
// Keeps, for every name, the member of the shallowest embedding; names that
// two members of the same depth share are dropped, as neither wins.
std::vector<size_t> dominantMembers(const std::vector<std::pair<std::string, int>>& namesAndDepths);

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class E>
struct IsSmartPtr<std::shared_ptr<E>> : std::true_type {};
template <class E, class D>
struct IsSmartPtr<std::unique_ptr<E, D>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
inline constexpr bool isBytes = std::is_same_v<T, std::vector<uint8_t>>;

template <class T>
concept ownJsonEncoder = requires(const T& v) { v.MarshalJSON(); };
template <class T>
concept ownJsonDecoder = requires(T& v, std::string_view s) {
  { v.UnmarshalJSON(s) } -> std::same_as<kxerr::Error>;
};

}  // namespace detail

// One member of a record's JSON object.
template <class R>
struct JsonMember {
  std::string name;
  bool omit_empty = false;
  int depth = 0;  // 0 for the record's own fields, n for fields embedded n deep
  std::function<bool(const R&)> is_empty;
  std::function<kxerr::Error(std::string&, const R&)> encode;
  std::function<void(R&, const kxjson::Json&, detail::JsonDecoder&)> decode;
};
template <class R>
using JsonFieldList = std::vector<JsonMember<R>>;

template <class T>
concept JsonRecord = requires(const T* p) {
  { JsonFields(p) } -> std::same_as<JsonFieldList<T>>;
};

template <class T>
[[nodiscard]] kxerr::Error EncodeJsonValue(std::string& out, const T& v);
template <class T>
void DecodeJsonValue(const kxjson::Json& j, T& v, detail::JsonDecoder& d);

// The record's members once, with the embedding rules applied.
template <JsonRecord R>
const JsonFieldList<R>& JsonMembersOf() {
  static const JsonFieldList<R> kMembers = [] {
    JsonFieldList<R> all = JsonFields(static_cast<const R*>(nullptr));
    std::vector<std::pair<std::string, int>> names;
    for (const auto& m : all) names.emplace_back(m.name, m.depth);
    JsonFieldList<R> kept;
    for (size_t i : detail::dominantMembers(names)) kept.push_back(all[i]);
    return kept;
  }();
  return kMembers;
}

namespace detail {

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, ResourceID>) {
    return v.IsEmpty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, kxjson::SizeUnit>) {
    return v.Int64() == 0;  // a size of 0 is empty, as a number 0 is
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    return !v;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

template <class K>
kx::Result<std::string> keyText(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(k));
  } else if constexpr (std::is_integral_v<K>) {
    return std::to_string(k);
  } else if constexpr (kxjson::TextValue<K>) {
    return std::string(k.MarshalText());
  } else {
    static_assert(sizeof(K) == 0, "JSON object keys are strings, integers or text values");
  }
}

template <class K>
bool parseKey(const std::string& text, K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    k = text;
    return true;
  } else if constexpr (std::is_integral_v<K> && std::is_signed_v<K>) {
    auto n = kxjson::detail::ParseInt64(text);
    if (!n || *n < std::numeric_limits<K>::min() || *n > std::numeric_limits<K>::max()) return false;
    k = static_cast<K>(*n);
    return true;
  } else if constexpr (std::is_integral_v<K>) {
    auto n = kxjson::detail::ParseUint64(text);
    if (!n || *n > std::numeric_limits<K>::max()) return false;
    k = static_cast<K>(*n);
    return true;
  } else {
    return !k.UnmarshalText(text);
  }
}

template <class T>
std::string targetName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (isBytes<T>) {
    return "bytes";
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else if constexpr (IsMap<T>::value) {
    return "map";
  } else {
    return "object";
  }
}

}  // namespace detail

// The member name of a record field with its options ("name,omitempty").
template <class R, class M>
JsonMember<R> JsonField(M R::*field, std::string_view tag) {
  JsonMember<R> m;
  const size_t comma = tag.find(',');
  m.name = std::string(tag.substr(0, comma));
  m.omit_empty = comma != std::string_view::npos && tag.substr(comma + 1).find("omitempty") != std::string_view::npos;
  m.is_empty = [field](const R& r) { return detail::isEmptyValue(r.*field); };
  m.encode = [field](std::string& out, const R& r) { return EncodeJsonValue(out, r.*field); };
  m.decode = [field](R& r, const kxjson::Json& j, detail::JsonDecoder& d) { DecodeJsonValue(j, r.*field, d); };
  return m;
}

// The members of base class B of R, written as members of R's object.
template <class R, JsonRecord B>
  requires std::derived_from<R, B>
JsonFieldList<R> JsonEmbed() {
  JsonFieldList<R> out;
  for (const JsonMember<B>& b : JsonFields(static_cast<const B*>(nullptr))) {
    JsonMember<R> m;
    m.name = b.name;
    m.omit_empty = b.omit_empty;
    m.depth = b.depth + 1;
    m.is_empty = [f = b.is_empty](const R& r) { return f(static_cast<const B&>(r)); };
    m.encode = [f = b.encode](std::string& o, const R& r) { return f(o, static_cast<const B&>(r)); };
    m.decode = [f = b.decode](R& r, const kxjson::Json& j, detail::JsonDecoder& d) { f(static_cast<B&>(r), j, d); };
    out.push_back(std::move(m));
  }
  return out;
}

// The list of members and embedded lists, in order.
template <class R, class... Parts>
JsonFieldList<R> JsonFieldsOf(Parts&&... parts) {
  JsonFieldList<R> out;
  auto add = [&out](auto&& part) {
    if constexpr (std::is_same_v<std::decay_t<decltype(part)>, JsonMember<R>>) {
      out.push_back(std::forward<decltype(part)>(part));
    } else {
      for (auto& m : part) out.push_back(m);
    }
  };
  (add(std::forward<Parts>(parts)), ...);
  return out;
}

// Writes v compactly: record members in declaration order (omit-empty ones
// left out when empty), byte strings as standard Base64, absent values as
// null, map keys sorted, strings escaped as kxjson::AppendString does.
// Fails on a float that is not finite and on a failing own form.
template <class T>
kxerr::Error EncodeJsonValue(std::string& out, const T& v) {
  if constexpr (detail::ownJsonEncoder<T>) {
    auto text = v.MarshalJSON();
    if constexpr (std::is_convertible_v<decltype(text), std::string_view>) {
      out.append(text);
    } else {
      if (!text) return text.error();
      out.append(*text);
    }
    return {};
  } else if constexpr (std::is_same_v<T, ResourceID>) {
    out.append(std::to_string(v.Uint64()));
    return {};
  } else if constexpr (kxjson::TextValue<T>) {
    kxjson::AppendString(out, v.MarshalText());
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    out.append(std::to_string(v));
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == sizeof(double), "floating-point members are doubles");
    if (!std::isfinite(v)) return detail::unsupportedFloat(v);
    kxjson::AppendNumber(out, v);
    return {};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    kxjson::AppendString(out, std::string_view(v));
    return {};
  } else if constexpr (detail::isBytes<T>) {
    out.push_back('"');
    detail::appendBase64(out, v.data(), v.size());
    out.push_back('"');
    return {};
  } else if constexpr (detail::IsOptional<T>::value || detail::IsSmartPtr<T>::value) {
    if (!v) {
      out.append("null");
      return {};
    }
    return EncodeJsonValue(out, *v);
  } else if constexpr (detail::IsVector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      if (auto err = EncodeJsonValue(out, v[i])) return err;
    }
    out.push_back(']');
    return {};
  } else if constexpr (detail::IsMap<T>::value) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    for (const auto& [k, val] : v) {
      auto key = detail::keyText(k);
      if (!key) return key.error();
      items.emplace_back(std::move(*key), &val);
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out.push_back(',');
      kxjson::AppendString(out, items[i].first);
      out.push_back(':');
      if (auto err = EncodeJsonValue(out, *items[i].second)) return err;
    }
    out.push_back('}');
    return {};
  } else if constexpr (JsonRecord<T>) {
    out.push_back('{');
    bool first = true;
    for (const JsonMember<T>& m : JsonMembersOf<T>()) {
      if (m.omit_empty && m.is_empty(v)) continue;
      if (!first) out.push_back(',');
      first = false;
      kxjson::AppendString(out, m.name);
      out.push_back(':');
      if (auto err = m.encode(out, v)) return err;
    }
    out.push_back('}');
    return {};
  } else {
    // A type with the JSON library's own conversion.
    try {
      out.append(kxjson::Encode(kxjson::Json(v)));
      return {};
    } catch (const std::exception& e) {
      return kxerr::New(e.what());
    }
  }
}

// Decodes j into v. Null leaves a value alone and clears an optional, a
// pointer, a list or a map. A value of the wrong JSON type records a type
// error in d and leaves v alone; the members after it are still decoded.
// Record keys match exactly, else without regard to ASCII letter case;
// unknown keys are skipped.
template <class T>
void DecodeJsonValue(const kxjson::Json& j, T& v, detail::JsonDecoder& d) {
  if (j.is_null()) {
    if constexpr (detail::IsOptional<T>::value || detail::IsSmartPtr<T>::value) {
      v.reset();
    } else if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) {
      v.clear();
    }
    return;
  }
  if constexpr (detail::ownJsonDecoder<T>) {
    if (auto err = v.UnmarshalJSON(kxjson::Encode(j))) d.Fail(err);
  } else if constexpr (std::is_same_v<T, ResourceID>) {
    if (j.is_number_unsigned()) {
      v = ResourceID(j.get<uint64_t>());
    } else if (j.is_number_integer() && j.get<int64_t>() >= 0) {
      v = ResourceID(static_cast<uint64_t>(j.get<int64_t>()));
    } else {
      d.TypeError(detail::jsonTypeName(j), "uint64");
    }
  } else if constexpr (kxjson::TextValue<T>) {
    if (!j.is_string()) return d.TypeError(detail::jsonTypeName(j), "string");
    if (auto err = v.UnmarshalText(j.get_ref<const std::string&>())) d.Fail(err);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return d.TypeError(detail::jsonTypeName(j), "bool");
    v = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      v = static_cast<T>(j.get<uint64_t>());
    } else if (j.is_number_integer() && !j.is_number_unsigned() && j.get<int64_t>() < 0 && std::is_signed_v<T> &&
               j.get<int64_t>() >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
      v = static_cast<T>(j.get<int64_t>());
    } else {
      d.TypeError(detail::jsonTypeName(j), detail::targetName<T>());
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return d.TypeError(detail::jsonTypeName(j), detail::targetName<T>());
    v = j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return d.TypeError(detail::jsonTypeName(j), "string");
    v = j.get<std::string>();
  } else if constexpr (detail::isBytes<T>) {
    if (!j.is_string()) return d.TypeError(detail::jsonTypeName(j), "bytes");
    auto bytes = detail::decodeBase64(j.get_ref<const std::string&>());
    if (!bytes) return d.Fail(bytes.error());
    v = std::move(*bytes);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) v.emplace();
    DecodeJsonValue(j, *v, d);
  } else if constexpr (detail::IsSmartPtr<T>::value) {
    using E = typename T::element_type;
    if (!v) v = T(new E());
    DecodeJsonValue(j, *v, d);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!j.is_array()) return d.TypeError(detail::jsonTypeName(j), "array");
    v.clear();
    for (const auto& e : j) {
      v.emplace_back();
      DecodeJsonValue(e, v.back(), d);
    }
  } else if constexpr (detail::IsMap<T>::value) {
    if (!j.is_object()) return d.TypeError(detail::jsonTypeName(j), "map");
    for (const auto& [k, e] : j.items()) {
      typename T::key_type key{};
      if (!detail::parseKey(k, key)) {
        d.TypeError("string " + kxjson::Encode(kxjson::Json(k)), "map key");
        continue;
      }
      d.Push(k);
      DecodeJsonValue(e, v[key], d);
      d.Pop();
    }
  } else if constexpr (JsonRecord<T>) {
    if (!j.is_object()) return d.TypeError(detail::jsonTypeName(j), "object");
    const JsonFieldList<T>& members = JsonMembersOf<T>();
    for (const auto& [k, e] : j.items()) {
      const JsonMember<T>* match = nullptr;
      for (const auto& m : members) {
        if (m.name == k) {
          match = &m;
          break;
        }
      }
      if (match == nullptr) {
        for (const auto& m : members) {
          if (detail::equalFoldASCII(m.name, k)) {
            match = &m;
            break;
          }
        }
      }
      if (match == nullptr) continue;
      d.Push(match->name);
      match->decode(v, e, d);
      d.Pop();
    }
  } else {
    try {
      v = j.template get<T>();
    } catch (const std::exception& e) {
      d.Fail(kxerr::New(e.what()));
    }
  }
}

// The whole document data decoded into v; malformed input, empty data
// included, fails before anything is decoded. The error is the first
// decoding failure.
template <class T>
[[nodiscard]] kxerr::Error DecodeJson(std::string_view data, T& v) {
  if (data.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return kxerr::New("unexpected end of JSON input");
  }
  auto j = kxjson::ParseJson(data);
  if (!j) return j.error();
  detail::JsonDecoder d;
  DecodeJsonValue(*j, v, d);
  return d.First();
}

}  // namespace orvane::qxapi
