// JSON of ordinary records through nlohmann::ordered_json, in the system's
// encoder form (fields in declaration order, strings escaped as canonical.h
// says), and StringOr, a value that is either a JSON string or a record.
// Includes the full JSON library: include it only where records are coded.
// Plain values and pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/kxerr/kxerr.h"
#include "util/kxjson/canonical.h"
#include "util/kxjson/values.h"

namespace orvane::kxjson {

using Json = nlohmann::ordered_json;

// Encode writes j without blanks: members in their order, integers as
// integers, other numbers and strings as AppendNumber/AppendString do.
std::string Encode(const Json& j);

// ParseJson reads one JSON document; the library's failure becomes an error.
kx::Result<Json> ParseJson(std::string_view data);

// Decode reads data as a T through its from_json; every failure (syntax,
// types, a text that does not read) is returned, never thrown.
template <class T>
kx::Result<T> Decode(std::string_view data) {
  auto j = ParseJson(data);
  if (!j) return kx::Err(j.error());
  try {
    return j->template get<T>();
  } catch (const TextError& e) {
    return kx::Err(e.error());
  } catch (const nlohmann::json::exception& e) {
    return kx::Err(kxerr::New(e.what()));
  }
}

// StringOr<T> is either a string or a T, and keeps its JSON form.
template <class T>
class StringOr {
 public:
  StringOr() = default;
  static StringOr Str(std::string s) {
    StringOr v;
    v.is_str_ = true;
    v.str_ = std::move(s);
    return v;
  }
  static StringOr Val(T v) {
    StringOr r;
    r.v_ = std::move(v);
    return r;
  }

  bool IsStr() const noexcept { return is_str_; }
  const std::string& S() const noexcept { return str_; }
  const T& V() const noexcept { return v_; }

  kx::Result<std::string> MarshalJSON() const {
    if (is_str_) {
      std::string out;
      AppendString(out, str_);
      return out;
    }
    try {
      return Encode(Json(v_));
    } catch (const nlohmann::json::exception& e) {
      return kx::Err(kxerr::New(e.what()));
    }
  }

  // A document starting with a double quote is the string; anything else is
  // read as a T, leaving IsStr as it was.
  [[nodiscard]] kxerr::Error UnmarshalJSON(std::string_view data) {
    if (!data.empty() && data.front() == '"') {
      auto s = Decode<std::string>(data);
      if (!s) return s.error();
      is_str_ = true;
      str_ = std::move(*s);
      return {};
    }
    auto v = Decode<T>(data);
    if (!v) return v.error();
    v_ = std::move(*v);
    return {};
  }

 private:
  bool is_str_ = false;
  std::string str_;
  T v_{};
};

}  // namespace orvane::kxjson
