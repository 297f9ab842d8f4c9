// The canonical byte form of JSON resource data: members sorted by key, no
// blanks, numbers as 64-bit floats in their shortest form, strings escaped the
// one fixed way. The transaction engine stores JSON data in this form, so the
// bytes must not change from build to build. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::kxjson {

// IsJsonLike: a cheap look at the shape (brackets, quotes, literals, short
// integers), not a validation.
bool IsJsonLike(std::string_view data);

// Valid: data is one JSON value, blanks allowed around it.
bool Valid(std::string_view data);

struct CanonizeResult {
  std::string data;
  bool was_remarshaled = false;
};

// CanonizeIfJSON: the canonical form of data that looks like JSON and is
// valid JSON; anything else comes back unchanged with was_remarshaled false.
// A null input (data() == nullptr) passes unchanged. Fails only inside
// Canonize.
kx::Result<CanonizeResult> CanonizeIfJSON(std::string_view data);

// Canonize decodes and encodes data again; for a key that occurs twice the
// later value wins. A null input (data() == nullptr) gives an empty result.
kx::Result<std::string> Canonize(std::string_view data);

// AppendString writes s as a canonical JSON string: " and \ escaped, \b \f \n
// \r \t, other control bytes and < > & as \u00XX, U+2028 and U+2029 escaped,
// every byte that is not valid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);
// AppendNumber writes f in the shortest form that reads back as f, with an
// exponent outside [1e-6, 1e21); NaN and the infinities, which JSON cannot
// hold, as null.
void AppendNumber(std::string& out, double f);

}  // namespace orvane::kxjson
