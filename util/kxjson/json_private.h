// JsonPrivate: a JSON tree of a record that includes its private fields, for
// the database dumps of the debug interface. C++ has no reflection, so a
// record opts in with two functions found by argument-dependent lookup in
// its own namespace:
//
//   kxjson::JsonPrivateType JsonPrivateTypeOf(const Record*);  // package path, name
//   void JsonPrivateFields(const Record& r, kxjson::FieldSink& sink);
//
// where JsonPrivateFields calls sink.Field for every field in declaration
// order (exported or not, with its "json" tag text). Pure; any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "util/kxjson/json.h"
#include "util/kxreflect/kxreflect.h"

namespace orvane::kxjson {

struct JsonPrivateSettings {
  std::vector<std::string> Packages;       // package paths; an entry ending in "/" matches every path below it
  std::vector<std::string> StringerTypes;  // type names dumped as their String()
  bool BytesAsString = false;              // non-empty byte lists as text
  bool DumpAnonymousStructs = false;       // records without a package path expanded too
};

struct JsonPrivateType {
  std::string_view package;  // empty for a record without a package path
  std::string_view name;
};

class FieldSink;

template <class T>
concept JsonPrivateRecordInfo = requires(const T* p) {
  { JsonPrivateTypeOf(p) } -> std::convertible_to<JsonPrivateType>;
};
template <class T>
concept JsonPrivateRecord = JsonPrivateRecordInfo<T> && requires(const T& r, FieldSink& s) { JsonPrivateFields(r, s); };

template <class T>
Json JsonPrivate(const T& x, const JsonPrivateSettings& settings);

namespace detail {

bool PackageListed(std::string_view package, const JsonPrivateSettings& s);
bool IsStringerType(std::string_view name, const JsonPrivateSettings& s);
[[noreturn]] void NoTextForm(std::string_view name);
// Members in the order the encoder writes a map: by key.
Json SortedObject(std::map<std::string, Json> members);

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsPointer : std::is_pointer<T> {};
template <class E>
struct IsPointer<std::shared_ptr<E>> : std::true_type {};
template <class E, class D>
struct IsPointer<std::unique_ptr<E, D>> : std::true_type {};
template <class E>
struct IsPointer<std::optional<E>> : std::true_type {};

template <class T>
bool IsZero(const T& v) {
  if constexpr (IsPointer<T>::value) {
    return !v;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::is_default_constructible_v<T> && std::equality_comparable<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <class K>
std::string KeyText(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(k));
  } else if constexpr (requires { k.String(); }) {
    return std::string(k.String());
  } else if constexpr (std::is_arithmetic_v<K>) {
    return std::to_string(k);
  } else {
    return fmt::format("{}", k);
  }
}

// A value left to the encoder as it is.
template <class T>
Json Unchanged(const T& x) {
  if constexpr (std::is_constructible_v<Json, const T&>) {
    return Json(x);
  } else {
    return Json();
  }
}

template <class T>
Json Fields(const T& x, const JsonPrivateSettings& s);

template <class T>
Json Value(const T& x, const JsonPrivateSettings& s) {
  std::string_view package;
  if constexpr (JsonPrivateRecordInfo<T>) package = JsonPrivateType(JsonPrivateTypeOf(&x)).package;
  if (!PackageListed(package, s) && !package.empty()) return Unchanged(x);
  if constexpr (JsonPrivateRecordInfo<T>) {
    JsonPrivateType info = JsonPrivateTypeOf(&x);
    if (IsStringerType(info.name, s)) {
      if constexpr (requires { x.String(); }) {
        return Json(std::string(x.String()));
      } else {
        NoTextForm(info.name);
      }
    }
  }
  if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, uint8_t>) {
      if (s.BytesAsString && !x.empty()) return Json(std::string(x.begin(), x.end()));
    }
    Json out = Json::array();
    for (const auto& e : x) out.push_back(JsonPrivate(e, s));
    return out;
  } else if constexpr (IsMap<T>::value) {
    std::map<std::string, Json> members;
    for (const auto& [k, v] : x) members[KeyText(k)] = JsonPrivate(v, s);
    return SortedObject(std::move(members));
  } else if constexpr (JsonPrivateRecord<T>) {
    if (!package.empty() || s.DumpAnonymousStructs) return Fields(x, s);
    return Unchanged(x);
  } else {
    return Unchanged(x);
  }
}

}  // namespace detail

// FieldSink collects a record's fields for JsonPrivate.
class FieldSink {
 public:
  FieldSink(const JsonPrivateSettings& s, std::map<std::string, Json>& out) : s_(s), out_(out) {}

  // exported: whether the record exports the field; tag: its "json" tag text.
  template <class V>
  void Field(std::string_view name, const V& value, bool exported, std::string_view tag = "") {
    std::string_view tag_name = tag.substr(0, tag.find(','));
    if (tag_name == "-" && tag.find(',') == std::string_view::npos) return;
    if (tag.find(',') != std::string_view::npos && HasOption(tag.substr(tag.find(',') + 1), "omitempty") &&
        detail::IsZero(value)) {
      return;
    }
    kxreflect::FieldValue field(&value, exported);
    if (!field.CanRead()) field = kxreflect::AccessPrivateField(field);
    out_[std::string(tag_name.empty() ? name : tag_name)] = JsonPrivate(*field.Get<V>(), s_);
  }

 private:
  static bool HasOption(std::string_view opts, std::string_view want) {
    while (!opts.empty()) {
      size_t comma = opts.find(',');
      if (opts.substr(0, comma) == want) return true;
      if (comma == std::string_view::npos) break;
      opts.remove_prefix(comma + 1);
    }
    return false;
  }

  const JsonPrivateSettings& s_;
  std::map<std::string, Json>& out_;
};

namespace detail {
template <class T>
Json Fields(const T& x, const JsonPrivateSettings& s) {
  std::map<std::string, Json> members;
  FieldSink sink(s, members);
  JsonPrivateFields(x, sink);
  return SortedObject(std::move(members));
}
}  // namespace detail

// JsonPrivate: a pointer is looked through once (null gives null); records of
// listed packages become objects of all their fields, private ones included;
// lists and maps are walked; everything else is left to the encoder as it is.
template <class T>
Json JsonPrivate(const T& x, const JsonPrivateSettings& settings) {
  if constexpr (detail::IsPointer<T>::value) {
    if (!x) return Json();
    return detail::Value(*x, settings);
  } else {
    return detail::Value(x, settings);
  }
}

}  // namespace orvane::kxjson
