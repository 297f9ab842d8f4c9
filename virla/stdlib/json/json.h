// The scripting language's own JSON codec: Decode turns JSON text into script
// values and Encode turns a script value into JSON text, with this codec's
// mapping and byte forms (not those of the platform's JSON library); Indent
// and HTMLEscape serve the json module. Callers: the json module and the
// template runtime's exit. No state outlives a call; every function may run
// on any number of threads at once, provided no other thread changes a value
// while it is encoded.
#pragma once

#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"
#include "virla/object.h"
#include "virla/stdlib/json/scanner.h"

namespace orvane::virla::stdlib::json {

inline const kxerr::Error ErrUnsupportedFloat = kxerr::New("unsupported float value");
// Encode met an array or map nested deeper than kMaxNestingDepth, or one
// that holds itself.
inline const kxerr::Error ErrMaxDepth = kxerr::New("exceeded max depth");
// A fault of the decoder: validated input that it cannot follow.
inline const kxerr::Error ErrOutOfSync = kxerr::New("JSON decoder out of sync - data changing underfoot?");

// Decode reads data as one JSON value with optional whitespace around it. A
// syntax error (a SyntaxError; nesting deeper than kMaxNestingDepth is one)
// is found by a full validation before anything is built. Numbers without
// ".", "e" or "E" become Ints (clamped to 64 bits), the others Floats; null
// becomes undefined; objects become Maps (a later duplicate key wins).
ObjResult Decode(std::string_view data);

// Encode writes value without whitespace. Fails with ErrUnsupportedFloat for
// a NaN or infinite Float, ErrMaxDepth, or the time errors of a Time without
// an RFC 3339 form, and then gives no output. A value of a kind without a
// JSON form fails at the top level with "unsupported type: <its type name>"
// and gives null inside an array or map.
kx::Result<std::string> Encode(const Obj& value);

// Indent re-indents JSON text: a line break, prefix and one indent per level
// after each opening bracket and comma, ": " after keys, "{}" and "[]" for
// empty containers, whitespace after the value kept. A syntax error gives no
// output.
kx::Result<std::string> Indent(std::string_view data, std::string_view prefix, std::string_view indent);

// HTMLEscape writes <, >, & and U+2028, U+2029 as \u escapes, everything else
// unchanged; the input is not parsed.
std::string HTMLEscape(std::string_view data);

}  // namespace orvane::virla::stdlib::json
