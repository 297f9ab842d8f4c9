#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "virla/containers.h"
#include "virla/stdlib/json/json.h"
#include "virla/utf8.h"
#include "virla/values.h"

namespace orvane::virla::stdlib::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// getu4 reads the \uXXXX escape at s, or gives -1.
int32_t getu4(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int32_t r = 0;
  for (size_t i = 2; i < 6; ++i) {
    const int h = HexValue(s[i]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

// unquoteBytes unescapes the content of a validated string literal (without
// its quotes), replacing each byte that does not begin valid UTF-8 by U+FFFD.
kx::Result<std::string> unquoteBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (i + 1 >= s.size()) return kx::Err(ErrOutOfSync);
      switch (s[i + 1]) {
        case '"': case '\\': case '/': out.push_back(s[i + 1]); i += 2; continue;
        case 'b': out.push_back('\b'); i += 2; continue;
        case 'f': out.push_back('\f'); i += 2; continue;
        case 'n': out.push_back('\n'); i += 2; continue;
        case 'r': out.push_back('\r'); i += 2; continue;
        case 't': out.push_back('\t'); i += 2; continue;
        case 'u': break;
        default: return kx::Err(ErrOutOfSync);
      }
      int32_t r = getu4(s.substr(i));
      if (r < 0) return kx::Err(ErrOutOfSync);
      i += 6;
      if (r >= 0xD800 && r <= 0xDFFF) {
        const int32_t r2 = getu4(s.substr(i));
        if (r < 0xDC00 && r2 >= 0xDC00 && r2 <= 0xDFFF) {
          r = 0x10000 + (((r - 0xD800) << 10) | (r2 - 0xDC00));
          i += 6;
        } else {
          r = utf8::kRuneError;
        }
      }
      utf8::Append(out, static_cast<char32_t>(r));
      continue;
    }
    if (c == '"' || c < 0x20) return kx::Err(ErrOutOfSync);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t size = 0;
    const char32_t r = utf8::Decode(s, i, &size);
    if (r == utf8::kRuneError && size == 1) {
      utf8::Append(out, utf8::kRuneError);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

// A number literal that does not fit a double: an infinity when its
// magnitude is huge, a zero when it is tiny, with its sign.
double OutOfRangeFloat(std::string_view lit) {
  const bool neg = !lit.empty() && lit.front() == '-';
  // The place of the first significant digit: its count of integer digits,
  // or minus the zeros between the point and it.
  int64_t int_digits = 0;
  int64_t frac_zeros = 0;
  bool seen_digit = false;
  bool after_point = false;
  size_t i = neg ? 1 : 0;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    const char c = lit[i];
    if (c == '.') {
      after_point = true;
    } else if (!after_point) {
      if (seen_digit || c != '0') {
        seen_digit = true;
        ++int_digits;
      }
    } else if (!seen_digit) {
      if (c == '0') {
        ++frac_zeros;
      } else {
        seen_digit = true;
      }
    }
  }
  const int64_t lead = int_digits > 0 ? int_digits : -frac_zeros;
  int64_t exp = 0;
  if (i < lit.size()) {
    ++i;
    bool exp_neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) exp_neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      if (exp < int64_t{1} << 40) exp = exp * 10 + (lit[i] - '0');
    }
    if (exp_neg) exp = -exp;
  }
  const bool huge = seen_digit && lead + exp > 0;
  const double mag = huge ? std::numeric_limits<double>::infinity() : 0.0;
  return neg ? -mag : mag;
}

Obj NumberValue(std::string_view lit, bool is_float) {
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  if (!is_float) {
    int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec == std::errc::result_out_of_range) {
      v = lit.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    (void)ptr;  // the literal is validated: it is read whole
    return NewInt(v);
  }
  double f = 0;
  const auto [ptr, ec] = std::from_chars(first, last, f);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) f = OutOfRangeFloat(lit);
  return NewFloat(f);
}

// Decoder reads a validated document. It keeps the open arrays and objects
// on a stack of its own, so the depth of a document costs no call stack.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  ObjResult Value() {
    // An open array or object: the elements so far and, for an object, the
    // key of the value being read.
    struct Open {
      bool is_object = false;
      std::vector<Obj> items;
      ObjectMap::Entries entries;
      std::string key;
    };
    std::vector<Open> open;
    while (true) {
      SkipSpace();
      if (p_ == end_) return kx::Err(ErrOutOfSync);
      Obj value;
      if (*p_ == '[' || *p_ == '{') {
        const bool is_object = *p_ == '{';
        ++p_;
        SkipSpace();
        if (p_ != end_ && *p_ == (is_object ? '}' : ']')) {
          ++p_;
          value = is_object ? Obj(MakeRef<Map>()) : Obj(MakeRef<Array>());
        } else {
          open.emplace_back();
          open.back().is_object = is_object;
          if (is_object) {
            if (auto err = ReadKey(open.back().key)) return kx::Err(err);
          }
          continue;
        }
      } else {
        auto scalar = ReadScalar();
        if (!scalar) return scalar;
        value = std::move(*scalar);
      }
      // Hand the value to the innermost open container, closing those that
      // end after it.
      while (true) {
        if (open.empty()) return value;
        Open& top = open.back();
        if (top.is_object) {
          top.entries.insert_or_assign(std::move(top.key), std::move(value));
        } else {
          top.items.push_back(std::move(value));
        }
        SkipSpace();
        if (p_ == end_) return kx::Err(ErrOutOfSync);
        const char c = *p_++;
        if (c == ',') {
          if (top.is_object) {
            top.key.clear();
            if (auto err = ReadKey(top.key)) return kx::Err(err);
          }
          break;
        }
        if (c != (top.is_object ? '}' : ']')) return kx::Err(ErrOutOfSync);
        value = top.is_object ? Obj(MakeRef<Map>(std::move(top.entries))) : Obj(MakeRef<Array>(std::move(top.items)));
        open.pop_back();
      }
    }
  }

  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }
  bool AtEnd() const { return p_ == end_; }

 private:
  ObjResult ReadScalar() {
    switch (*p_) {
      case '"': {
        auto s = ReadString();
        if (!s) return kx::Err(s.error());
        return NewString(std::move(*s));
      }
      case 't': return ReadLiteral("true", TrueValue);
      case 'f': return ReadLiteral("false", FalseValue);
      case 'n': return ReadLiteral("null", UndefinedValue);
      default: return ReadNumber();
    }
  }

  // ReadKey reads an object key and its colon.
  kxerr::Error ReadKey(std::string& key) {
    SkipSpace();
    if (p_ == end_ || *p_ != '"') return ErrOutOfSync;
    auto s = ReadString();
    if (!s) return s.error();
    key = std::move(*s);
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return ErrOutOfSync;
    ++p_;
    return {};
  }

  ObjResult ReadLiteral(std::string_view word, const Obj& value) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return kx::Err(ErrOutOfSync);
    }
    p_ += word.size();
    return value;
  }

  ObjResult ReadNumber() {
    const char* start = p_;
    bool is_float = false;
    for (; p_ != end_; ++p_) {
      const char c = *p_;
      if (c == '.' || c == 'e' || c == 'E') {
        is_float = true;
      } else if (!(c >= '0' && c <= '9') && c != '-' && c != '+') {
        break;
      }
    }
    if (p_ == start) return kx::Err(ErrOutOfSync);
    return NumberValue(std::string_view(start, static_cast<size_t>(p_ - start)), is_float);
  }

  // ReadString reads the literal at p_, quotes included.
  kx::Result<std::string> ReadString() {
    const char* start = ++p_;
    bool plain = true;
    while (p_ != end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '\\') {
        plain = false;
        if (++p_ == end_) break;
      } else if (c >= 0x80) {
        plain = false;
      }
      ++p_;
    }
    if (p_ == end_) return kx::Err(ErrOutOfSync);
    const std::string_view content(start, static_cast<size_t>(p_ - start));
    ++p_;
    if (plain) return std::string(content);
    return unquoteBytes(content);
  }

  const char* p_;
  const char* end_;
};

}  // namespace

ObjResult Decode(std::string_view data) {
  // Validation first, so that nothing is built for malformed input and the
  // nesting the decoder recurses over is bounded.
  Scanner scan;
  if (auto err = checkValid(data, scan)) return kx::Err(err);
  Decoder d(data);
  auto value = d.Value();
  if (!value) return value;
  d.SkipSpace();
  if (!d.AtEnd()) return kx::Err(ErrOutOfSync);
  return value;
}

}  // namespace orvane::virla::stdlib::json
