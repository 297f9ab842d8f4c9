// Text forms shared by the encoders: numbers as the log files have always
// carried them, JSON string escaping, Base64. Internal to util/kxlog.
#pragma once

#include <string>
#include <string_view>

namespace orvane::kxlog::detail {

// Plain decimal without exponent, the fewest digits that read back exactly
// at the given width. NaN and the infinities come out as "NaN", "+Inf" and
// "-Inf" without quotes; callers that need quotes add them.
void AppendFloat(std::string& out, double v, int bits);
bool IsSpecialFloat(double v);

// JSON string body: backslash, quote and control bytes escaped; bytes that
// are not valid UTF-8 become \ufffd; HTML characters left as they are.
void AppendJSONEscaped(std::string& out, std::string_view s);
// A quote, s as AppendJSONEscaped writes it, and close (the closing quote and
// what follows it), in one append for a short text that needs no escape:
// most keys and values of a record.
void AppendJSONQuoted(std::string& out, std::string_view s, std::string_view close);
// Whether AppendJSONEscaped writes s as it is.
bool IsPlainJSON(std::string_view s);
// Whether a JSON key or element that follows last needs no comma before it:
// after an opening, a key, a comma or a space, the JSON encoder adds none.
inline bool JSONSeparated(char last) {
  return last == '{' || last == '[' || last == ':' || last == ',' || last == ' ';
}

void AppendBase64(std::string& out, std::string_view s);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// Local time as "YYYY-MM-DD hh:mm:ss" or with a strftime layout.
void AppendLocalTime(std::string& out, int64_t unix_nanos, const char* layout);

}  // namespace orvane::kxlog::detail
