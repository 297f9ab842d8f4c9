#include "util/kxstrings/kxstrings.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <unordered_map>

#include "util/kxerr/kxerr.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kxstrings {
namespace {

// Byte width of the character at the start of s (1 for a byte that does not
// start valid UTF-8, 0 at the end), so that empty matches step by characters.
size_t CharWidth(std::string_view s) {
  if (s.empty()) return 0;
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c < 0 ? 1 : static_cast<size_t>(i);
}

void AppendUtf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, c);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::pair<std::string, bool> SubstPairs(std::string_view input,
                                        std::span<const std::string_view> fromTo) {
  if (fromTo.empty()) return {std::string(input), false};
  if (fromTo.size() % 2 != 0) {
    kxerr::Raise(kxerr::New("kxstrings.SubstPairs: the number of <fromTo> items must be even"));
  }
  std::unordered_map<std::string_view, std::string_view> table;
  std::vector<std::string_view> froms;
  for (size_t i = 0; i < fromTo.size(); i += 2) {
    froms.push_back(fromTo[i]);
    table[fromTo[i]] = fromTo[i + 1];
  }

  // One pass over an alternation of the from-texts in the given order plus
  // an empty alternative, with the usual rules for empty matches: one that
  // abuts the previous match is not replaced, and the scan then steps one
  // character.
  std::string out;
  out.reserve(input.size());
  bool had = false;
  size_t last_end = 0, pos = 0;
  while (pos <= input.size()) {
    size_t match_len = 0;
    bool listed = false;
    for (std::string_view f : froms) {
      if (input.substr(pos).starts_with(f)) {
        match_len = f.size();
        listed = true;
        break;
      }
    }
    const size_t start = pos, end = pos + match_len;
    out.append(input.substr(last_end, start - last_end));
    if (end > last_end || start == 0) {
      if (listed) {
        out.append(table[input.substr(start, match_len)]);
        had = true;
      }
    }
    last_end = end;
    const size_t width = CharWidth(input.substr(pos));
    if (pos + width > end) {
      pos += width;
    } else if (pos + 1 > end) {
      pos++;
    } else {
      pos = end;
    }
  }
  out.append(input.substr(std::min(last_end, input.size())));
  return {std::move(out), had};
}

std::vector<std::string> Q(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(kxfmt::Quote(s));
  return out;
}

std::string CapFirst(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  bool first = true;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // A byte that is not valid UTF-8 becomes the replacement character, as
    // the case mapping of every other character would produce.
    if (c < 0) c = 0xFFFD;
    AppendUtf8(out, first ? u_toupper(c) : u_tolower(c));
    first = false;
  }
  return out;
}

std::string Indent2(std::string_view str, std::string_view indent) {
  std::string out;
  out.reserve(str.size());
  for (size_t i = 0; i < str.size(); ++i) {
    out.push_back(str[i]);
    if (str[i] == '\n' && i + 1 < str.size()) out.append(indent);
  }
  return out;
}

std::string Indent(std::string_view str, std::string_view indent) {
  return std::string(indent) + Indent2(str, indent);
}

std::string Truncate(std::string_view s, size_t maxLen) {
  if (s.size() <= maxLen) return std::string(s);
  std::string out(s.substr(0, maxLen));
  const size_t dots = std::min<size_t>(3, maxLen);
  out.replace(maxLen - dots, dots, dots, '.');
  return out;
}

}  // namespace orvane::kxstrings
