// The tool's output forms: one JSON text per record line, and the standard
// Base64 of the raw dump lines.
// Pure functions; any thread.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "platform/db/codec.h"
#include "util/kxerr/kxerr.h"
#include "util/kxjson/json.h"

namespace orvane::qxdbcli::command::shared {

// A value that has a command-line text form (the model's identifiers).
template <class T>
concept HasCLIText = requires(const T& v) {
  { v.MarshalCLI() } -> std::convertible_to<std::string>;
};

// Json of stored bytes: bytes that are valid JSON are written as they are
// (a stored document stays readable), anything else as a JSON string of
// their standard Base64.
std::string Json(db::ByteView bytes);
inline std::string Json(const db::Bytes& bytes) { return Json(db::ByteView(bytes)); }
// Json of a JSON tree: its encoder form.
std::string Json(const kxjson::Json& j);

// Json of a value with a text form writes the text as a JSON string; only
// the value itself, not what it holds, so an identifier inside a record
// keeps the record's own encoding. Anything else takes its JSON tree.
template <class T>
std::string Json(const T& v) {
  if constexpr (HasCLIText<T>) {
    return Json(kxjson::Json(std::string(v.MarshalCLI())));
  } else {
    return Json(kxjson::Json(v));
  }
}

// Standard Base64 with padding.
std::string EncodeBase64(std::string_view data);
// Decodes standard Base64 with padding into out (replaced). Fails with
// "illegal base64 data at input byte %d" at the first byte that does not
// belong.
[[nodiscard]] kxerr::Error DecodeBase64(std::string_view text, std::string& out);

}  // namespace orvane::qxdbcli::command::shared
