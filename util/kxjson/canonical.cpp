#include "util/kxjson/canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <vector>

#include <fmt/format.h>

namespace orvane::kxjson {
namespace {

// The nesting limit of a decoded document: deeper ones are refused. Only
// validation goes deeper, as the grammar has no limit. The decoder and the
// writer keep their nesting on heap stacks of their own, so neither depends
// on the stack of the thread they run on.
constexpr size_t kMaxDepth = 10000;

// A decoded document is a flat pool of nodes that name their members by
// index: nothing recurses when a deep document is built, written or freed.
struct Node {
  enum Kind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  double number = 0;
  std::string text;               // a string's content
  std::vector<uint32_t> items;    // array elements or object member values
  std::vector<std::string> keys;  // object member keys, parallel to items
};
using Document = std::vector<Node>;  // the root is node 0

std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  return fmt::format("'\\x{:02x}'", u);
}

// The length of a valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c < 0xc2) return 0;
  if (c < 0xe0) return cont(i + 1) ? 2 : 0;
  if (c < 0xf0) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xe0 && b(i + 1) < 0xa0) return 0;  // overlong
    if (c == 0xed && b(i + 1) >= 0xa0) return 0;  // surrogates
    return 3;
  }
  if (c < 0xf5) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xf0 && b(i + 1) < 0x90) return 0;
    if (c == 0xf4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The UTF-8 bytes of U+FFFD, the replacement character.
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// Decoder over the whole input; the first failure ends it. With a document
// it builds the nodes, up to kMaxDepth levels; without one it only
// validates, at any depth.
class Parser {
 public:
  Parser(std::string_view in, Document* doc) : in_(in), doc_(doc), build_(doc != nullptr) {}

  kxerr::Error Parse() {
    SkipBlanks();
    if (auto err = ParseValues()) return err;
    SkipBlanks();
    if (pos_ < in_.size()) return Invalid("after top-level value");
    return {};
  }

 private:
  // An array or object whose closing bracket is still to come.
  struct Open {
    uint32_t node;  // when building
    bool object;
  };

  kxerr::Error Invalid(std::string_view context) {
    if (pos_ >= in_.size()) return kxerr::New("unexpected end of JSON input");
    return kxerr::New("invalid character " + QuoteChar(in_[pos_]) + " " + std::string(context));
  }

  void SkipBlanks() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool Peek(char c) const { return pos_ < in_.size() && in_[pos_] == c; }

  // The top-level value and everything nested in it. Where a recursive
  // decoder would return to the container it came from, this one goes back
  // to the innermost entry of open_.
  kxerr::Error ParseValues() {
    std::string key;  // the key of the member whose value comes next
    for (;;) {
      if (pos_ >= in_.size()) return Invalid("looking for beginning of value");
      const char c = in_[pos_];
      if (c == '{' || c == '[') {
        if (build_ && open_.size() >= kMaxDepth) return kxerr::New("exceeded max depth");
        const bool object = c == '{';
        open_.push_back({NewNode(object ? Node::kObject : Node::kArray, key), object});
        ++pos_;
        SkipBlanks();
        if (!Peek(object ? '}' : ']')) {
          if (object) {
            if (auto err = ParseKey(key)) return err;
          }
          continue;  // its first member's value
        }
        ++pos_;
        open_.pop_back();
      } else if (auto err = ParseScalar(key)) {
        return err;
      }
      // A value has ended: the containers that end with it close.
      for (;;) {
        if (open_.empty()) return {};
        SkipBlanks();
        const Open o = open_.back();
        if (Peek(',')) {
          ++pos_;
          SkipBlanks();
          if (o.object) {
            if (auto err = ParseKey(key)) return err;
          }
          break;
        }
        if (!Peek(o.object ? '}' : ']'))
          return Invalid(o.object ? "after object key:value pair" : "after array element");
        ++pos_;
        open_.pop_back();
      }
    }
  }

  // A member's key and its colon, up to the start of its value.
  kxerr::Error ParseKey(std::string& key) {
    if (!Peek('"')) return Invalid("looking for beginning of object key string");
    key.clear();
    if (auto err = ParseString(key)) return err;
    SkipBlanks();
    if (!Peek(':')) return Invalid("after object key");
    ++pos_;
    SkipBlanks();
    return {};
  }

  // A new node, a member of the innermost open container (under key when
  // that is an object); its index, 0 when only validating.
  uint32_t NewNode(Node::Kind kind, std::string& key) {
    if (!build_) return 0;
    const auto index = static_cast<uint32_t>(doc_->size());
    doc_->emplace_back().kind = kind;
    if (!open_.empty()) {
      Node& parent = (*doc_)[open_.back().node];
      parent.items.push_back(index);
      if (open_.back().object) parent.keys.push_back(std::move(key));
    }
    return index;
  }

  kxerr::Error ParseScalar(std::string& key) {
    std::string text;
    double number = 0;
    Node::Kind kind;
    kxerr::Error err;
    switch (in_[pos_]) {
      case '"':
        kind = Node::kString;
        err = ParseString(text);
        break;
      case 't':
        kind = Node::kTrue;
        err = Literal("true");
        break;
      case 'f':
        kind = Node::kFalse;
        err = Literal("false");
        break;
      case 'n':
        kind = Node::kNull;
        err = Literal("null");
        break;
      default:
        if (in_[pos_] != '-' && (in_[pos_] < '0' || in_[pos_] > '9'))
          return Invalid("looking for beginning of value");
        kind = Node::kNumber;
        err = ParseNumber(number);
    }
    if (err) return err;
    if (build_) {
      Node& n = (*doc_)[NewNode(kind, key)];
      n.number = number;
      n.text = std::move(text);
    }
    return {};
  }

  kxerr::Error Literal(std::string_view word) {
    ++pos_;
    for (size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (pos_ >= in_.size() || in_[pos_] != word[i]) {
        return Invalid(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[i])));
      }
    }
    return {};
  }

  static int Hex4(std::string_view s) {
    int v = 0;
    for (char c : s) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  static void AppendRune(std::string& out, uint32_t r) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (r >> 6)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    } else if (r < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (r >> 12)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (r >> 18)));
      out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
    }
  }

  // Escapes are decoded; a raw byte that is not UTF-8 becomes the
  // replacement character here, as the writer spells it "\ufffd" and reads
  // it back as that character: keys are then sorted and merged by what a
  // second pass sees, so that the canonical form of a canonical text is
  // itself.
  kxerr::Error ParseString(std::string& out) {
    ++pos_;
    while (true) {
      size_t start = pos_;
      while (pos_ < in_.size()) {
        auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++pos_;
          continue;
        }
        size_t n = Utf8Len(in_, pos_);
        if (n == 0) {
          if (build_) {
            out.append(in_.substr(start, pos_ - start));
            out += kReplacement;
          }
          start = ++pos_;
          continue;
        }
        pos_ += n;
      }
      if (build_) out.append(in_.substr(start, pos_ - start));
      if (pos_ >= in_.size()) return Invalid("");
      char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c != '\\') return Invalid("in string literal");
      ++pos_;
      if (pos_ >= in_.size()) return Invalid("");
      char e = in_[pos_];
      const char* simple = nullptr;
      switch (e) {
        case '"': simple = "\""; break;
        case '\\': simple = "\\"; break;
        case '/': simple = "/"; break;
        case 'b': simple = "\b"; break;
        case 'f': simple = "\f"; break;
        case 'n': simple = "\n"; break;
        case 'r': simple = "\r"; break;
        case 't': simple = "\t"; break;
        case 'u': break;
        default: return Invalid("in string escape code");
      }
      ++pos_;
      if (simple) {
        if (build_) out.append(simple);
        continue;
      }
      uint32_t r = 0;
      if (auto err = ReadHex4(r)) return err;
      if (r >= 0xd800 && r < 0xdc00) {
        // A high surrogate pairs with a following low one; alone it is the
        // replacement character, and what follows is read on its own.
        if (pos_ + 6 <= in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
          int lo = Hex4(in_.substr(pos_ + 2, 4));
          if (lo >= 0xdc00 && lo < 0xe000) {
            pos_ += 6;
            r = 0x10000 + ((r - 0xd800) << 10) + (static_cast<uint32_t>(lo) - 0xdc00);
          } else {
            r = 0xfffd;
          }
        } else {
          r = 0xfffd;
        }
      } else if (r >= 0xdc00 && r < 0xe000) {
        r = 0xfffd;
      }
      if (build_) AppendRune(out, r);
    }
  }

  kxerr::Error ReadHex4(uint32_t& r) {
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= in_.size()) return Invalid("");
      int v = Hex4(in_.substr(pos_, 1));
      if (v < 0) return Invalid("in \\u hexadecimal character escape");
      r = r * 16 + static_cast<uint32_t>(v);
      ++pos_;
    }
    return {};
  }

  kxerr::Error ParseNumber(double& out) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    if (Peek('-')) ++pos_;
    if (Peek('0')) {
      ++pos_;
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      return Invalid("in numeric literal");
    }
    if (Peek('.')) {
      ++pos_;
      if (!digit()) return Invalid("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (Peek('e') || Peek('E')) {
      ++pos_;
      if (Peek('+') || Peek('-')) ++pos_;
      if (!digit()) return Invalid("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    if (!build_) return {};
    std::string_view text = in_.substr(start, pos_ - start);
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc::result_out_of_range) {
      // Too small reads as zero (or a subnormal); too large is refused.
      std::string copy(text);
      double v = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(v)) {
        return kxerr::New("json: cannot unmarshal number " + std::string(text) + " into a 64-bit float");
      }
      out = v;
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      return kxerr::New("json: cannot unmarshal number " + std::string(text) + " into a 64-bit float");
    }
    return {};
  }

  std::string_view in_;
  size_t pos_ = 0;
  Document* doc_;
  const bool build_;
  std::vector<Open> open_;
};

// The canonical text of the document. Containers being written wait on a heap
// stack, each with the member it writes next.
void Write(std::string& out, const Document& doc) {
  struct Open {
    const Node* node;
    // An object's members by key, stable so that of equal keys the last one
    // written is last, and only that one kept.
    std::vector<uint32_t> order;
    size_t next = 0;
  };
  std::vector<Open> open;
  auto begin = [&](const Node& n) {
    switch (n.kind) {
      case Node::kNull:
        out += "null";
        return;
      case Node::kFalse:
        out += "false";
        return;
      case Node::kTrue:
        out += "true";
        return;
      case Node::kNumber:
        AppendNumber(out, n.number);
        return;
      case Node::kString:
        AppendString(out, n.text);
        return;
      case Node::kArray:
        out.push_back('[');
        open.push_back({&n, {}, 0});
        return;
      case Node::kObject: {
        std::vector<uint32_t> order(n.keys.size());
        std::iota(order.begin(), order.end(), 0);
        auto less = [&](uint32_t a, uint32_t b) { return n.keys[a] < n.keys[b]; };
        // Most objects have a handful of members: sorting them by insertion
        // is as stable as stable_sort and asks for no buffer.
        if (order.size() <= 16) {
          for (size_t i = 1; i < order.size(); ++i) {
            const uint32_t member = order[i];
            size_t j = i;
            for (; j > 0 && less(member, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = member;
          }
        } else {
          std::stable_sort(order.begin(), order.end(), less);
        }
        size_t kept = 0;
        for (size_t i = 0; i < order.size(); ++i) {
          if (i + 1 < order.size() && n.keys[order[i]] == n.keys[order[i + 1]]) continue;
          order[kept++] = order[i];
        }
        order.resize(kept);
        out.push_back('{');
        open.push_back({&n, std::move(order), 0});
        return;
      }
    }
  };
  begin(doc.front());
  while (!open.empty()) {
    Open& o = open.back();
    const bool object = o.node->kind == Node::kObject;
    const size_t count = object ? o.order.size() : o.node->items.size();
    if (o.next == count) {
      out.push_back(object ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (o.next > 0) out.push_back(',');
    const size_t member = object ? o.order[o.next] : o.next;
    ++o.next;
    if (object) {
      AppendString(out, o.node->keys[member]);
      out.push_back(':');
    }
    begin(doc[o.node->items[member]]);  // may grow open: o is not used after
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
      }
      start = ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // The replacement character is written as the escape that invalid bytes
    // become, so both read back as the same text.
    if (n == 3 && std::string_view(s.data() + i, 3) == kReplacement) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += 3;
      start = i;
      continue;
    }
    // U+2028 and U+2029 end lines in script sources.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out.append(s.substr(start, i - start));
      out += (static_cast<unsigned char>(s[i + 2]) == 0xa8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void AppendNumber(std::string& out, double f) {
  // JSON has no form for these; decoded documents never hold them.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // An integer below 2^53 reads back only as itself, so its shortest digits
  // are its own; zero is left to the general path, which keeps the sign of
  // -0.
  if (f != 0 && std::fabs(f) < 0x1p53 && f == static_cast<double>(static_cast<int64_t>(f))) {
    char ibuf[24];
    auto [iend, iec] = std::to_chars(ibuf, ibuf + sizeof ibuf, static_cast<int64_t>(f));
    (void)iec;  // 24 bytes hold any int64
    out.append(ibuf, iend);
    return;
  }
  // The shortest digits that read back as f, from the scientific form; the
  // fixed form is built from them, so that a large integer ends in zeros
  // rather than in the exact binary value's digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold any double
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    out.append(mant);
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    return;
  }
  bool neg = mant.front() == '-';
  if (neg) {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  if (digits == "0") {
    out.push_back('0');
    return;
  }
  int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

bool IsJsonLike(std::string_view data) {
  if (data.empty()) return false;
  while (!data.empty() && data.back() == '\n') data.remove_suffix(1);
  if (data.empty()) return false;
  char first = data.front(), last = data.back();
  if ((first == '[' && last == ']') || (first == '{' && last == '}') || (first == '"' && last == '"')) return true;
  if (data == "true" || data == "false" || data == "null") return true;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (data.size() == 1) return digit(first);
  if (data.size() > 20) return false;
  if (first != '+' && first != '-' && !digit(first)) return false;
  return std::all_of(data.begin() + 1, data.end(), digit);
}

bool Valid(std::string_view data) { return !Parser(data, nullptr).Parse(); }

kx::Result<std::string> Canonize(std::string_view data) {
  if (data.data() == nullptr) return std::string();
  Document doc;
  if (auto err = Parser(data, &doc).Parse()) {
    return kx::Err(kxerr::Wrap(err, "cannot unmarshal data for canonization"));
  }
  std::string out;
  out.reserve(data.size());
  Write(out, doc);
  return out;
}

kx::Result<CanonizeResult> CanonizeIfJSON(std::string_view data) {
  if (data.data() == nullptr) return CanonizeResult{};
  if (!IsJsonLike(data) || !Valid(data)) return CanonizeResult{std::string(data), false};
  auto c = Canonize(data);
  if (!c) return kx::Err(kxerr::Wrap(c.error(), "failed to canonized JSON"));
  return CanonizeResult{std::move(*c), true};
}

}  // namespace orvane::kxjson
