// Lexical path forms shared by the file helpers: cleaning, joining and
// splitting slash-separated paths without touching the file system.
// Every function is pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvane::kxfs {

// Clean returns the shortest path equivalent to p by purely lexical
// processing: repeated slashes collapse, "." elements go, an inner ".." removes
// the element before it, and ".." right after the root is dropped. The empty
// path cleans to ".".
std::string Clean(std::string_view p);
// Join joins the non-empty elements with "/" and cleans the result; all empty
// gives "".
std::string Join(std::string_view a, std::string_view b);
// Dir is everything before the last element, cleaned ("." when there is none).
std::string Dir(std::string_view p);
// Base is the last element after trailing slashes are removed; "." for the
// empty path and "/" for a path of slashes only.
std::string Base(std::string_view p);
inline bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace orvane::kxfs
