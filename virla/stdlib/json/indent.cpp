/*
 * Lays out JSON text in one pass that lets Scanner classify the bytes, so layout and validation
 * happen together and a syntax error discards what was built. The line break after an opening
 * bracket waits until a later byte shows whether the container is empty. HTMLEscape is separate:
 * it searches raw bytes and uses no scanner.
 */
#include "virla/stdlib/json/json.h"

namespace orvane::virla::stdlib::json {
namespace {

void Newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out.append(prefix);
  for (int i = 0; i < depth; ++i) out.append(indent);
}

}  // namespace

kx::Result<std::string> Indent(std::string_view data, std::string_view prefix, std::string_view indent) {
  std::string out;
  Scanner scan;
  bool need_indent = false;
  int depth = 0;
  for (const char ch : data) {
    const auto c = static_cast<uint8_t>(ch);
    const int v = scan.Feed(c);
    if (v == Scanner::kSkipSpace) continue;
    if (v == Scanner::kError) break;
    if (need_indent && v != Scanner::kEndObject && v != Scanner::kEndArray) {
      need_indent = false;
      ++depth;
      Newline(out, prefix, indent, depth);
    }
    // Bytes of literals go out as they came.
    if (v == Scanner::kContinue) {
      // String contents and the closing quote come through here too, so brackets, commas and
      // colons inside a string do not reach the switch below.
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        // Delayed, so that an empty object or array stays "{}" or "[]".
        need_indent = true;
        out.push_back(ch);
        break;
      case ',':
        out.push_back(ch);
        Newline(out, prefix, indent, depth);
        break;
      case ':':
        out.push_back(ch);
        out.push_back(' ');
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          // Undoes the step taken when the first element arrived: for [1] the depth goes 0, 1, 0,
          // while [] takes the branch above and leaves it alone.
          --depth;
          Newline(out, prefix, indent, depth);
        }
        out.push_back(ch);
        break;
      default: out.push_back(ch);
    }
  }
  if (scan.Eof() == Scanner::kError) return kx::Err(scan.Err());
  return out;
}

std::string HTMLEscape(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size());
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '<' || c == '>' || c == '&') {
      out.append(data.substr(start, i - start));
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      start = i + 1;
    } else if (c == 0xE2 && i + 2 < data.size() && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(data[i + 2]) & 0xFE) == 0xA8) {
      out.append(data.substr(start, i - start));
      out += "\\u202";
      out.push_back(kHex[data[i + 2] & 0xF]);
      i += 2;
      start = i + 1;
    }
  }
  out.append(data.substr(start));
  return out;
}

}  // namespace orvane::virla::stdlib::json
