// Text forms that the system's messages share with their original format
// conventions: double-quoted texts with backslash escapes (the "%q" form) and
// the default text form of maps ("map[k:v k2:v2]", keys sorted).
// Every function here is pure and safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::kxfmt {

// Quote returns s in double quotes: \a \b \f \n \r \t \v \\ \" escaped,
// printable characters kept, other characters as \xNN, \uNNNN or \UNNNNNNNN,
// and every byte that is not valid UTF-8 as \xNN.
std::string Quote(std::string_view s);
// QuoteWith is Quote with another quote character (the one escaped besides
// the backslash) and, when ascii_only, every non-ASCII character escaped.
std::string QuoteWith(std::string_view s, char quote, bool ascii_only);
// IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(int32_t r);

// Q wraps a text so that fmt prints it quoted: fmt::format("{}", Q(name)).
struct Q {
  std::string_view s;
};

// FormatMap prints a map as "map[k1:v1 k2:v2]" with the keys in ascending
// order of their text form, each key and value printed by fmt's "{}".
template <class Map>
std::string FormatMap(const Map& m) {
  std::vector<std::pair<std::string, std::string>> items;
  items.reserve(m.size());
  for (const auto& [k, v] : m) items.emplace_back(fmt::format("{}", k), fmt::format("{}", v));
  std::sort(items.begin(), items.end());
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : items) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(k).push_back(':');
    out.append(v);
  }
  out.push_back(']');
  return out;
}

}  // namespace orvane::kxfmt

template <>
struct fmt::formatter<orvane::kxfmt::Q> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvane::kxfmt::Q& q, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane::kxfmt::Quote(q.s), ctx);
  }
};
