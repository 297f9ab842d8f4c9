/*
 * Turns a format string and a list of script values into text. Each call borrows a Printer from a
 * shared pool, and its Run walks the format, parsing flags, argument index, width, precision and
 * verb into the Formatter's fields before PrintArg picks a routine by the value's kind. The
 * Formatter lays out digits, quotes and padding and appends them to the Printer's one FmtBuf.
 * Passing a size limit throws from the buffer and becomes an error value in DoFormat, with the
 * partial text kept. Flags must be cleared before each directive, and a Printer must be reset
 * before use, because both carry state over.
 */
#include "virla/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "util/kxfmt/kxfmt.h"
#include "virla/conversions.h"
#include "virla/utf8.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

// Index 16 holds the prefix letter, so digits[16] gives the x of 0x in the same case as the
// digits.
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
constexpr size_t kPoolBufferMax = 65536;
// Bound, in either direction, for widths, precisions and argument indexes. It keeps them well
// inside int, so the sums made from them later do not overflow.
constexpr int64_t kNumberLimit = 1000000;

// Raised by a write that would pass the length limit; doFormat turns it into
// ErrStringLimit.
struct StringLimitReached {};
// Raised by a write that would take the buffer past the run's byte budget;
// doFormat turns it into ErrMemoryLimit.
struct MemoryLimitReached {};

class FmtBuf {
 public:
  // Clearing keeps the string's storage in practice, so a pooled printer can format again without
  // allocating.
  void Reset(int64_t limit) {
    s.clear();
    limit_ = limit;
  }
  // Runs before the append, so a refused write leaves the buffer as it was. Exactly reaching the
  // limit passes: with limit 10 and 8 bytes held, 2 more fit and 3 throw. The byte budget is asked
  // about only when the string must grow, which keeps small writes cheap.
  void Check(size_t n) const {
    if (static_cast<int64_t>(s.size() + n) > limit_) throw StringLimitReached{};
    // The buffer, then the result copied out of it.
    if (s.size() + n > s.capacity() && CheckBytes(2 * static_cast<int64_t>(s.size() + n))) {
      throw MemoryLimitReached{};
    }
  }
  void Write(std::string_view b) {
    Check(b.size());
    s.append(b);
  }
  void WriteSingleByte(char c) {
    Check(1);
    s.push_back(c);
  }
  // Encodes the character first, so the limit accepts or refuses it whole and never leaves half a
  // sequence behind.
  void WriteRune(char32_t r) {
    std::string tmp;
    utf8::Append(tmp, r);
    Write(tmp);
  }
  // Appended without the limit check (hex digits of %x).
  void Unchecked(char c) { s.push_back(c); }

  std::string s;

 private:
  int64_t limit_ = MaxStringLen;
};

struct FmtFlags {
  bool widPresent = false;
  // Kept apart from the number because a precision of 0 is not the same as none: %.0f prints no
  // decimals, while %f prints six.
  bool precPresent = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plusV = false;
  bool sharpV = false;
  bool inDetail = false;
  bool needNewline = false;
  bool needColon = false;
};

bool TooLarge(int64_t x) { return x > kNumberLimit || x < -kNumberLimit; }

// Decimal digits and the point position of a float: value = 0.digits * 10^dp;
// zero has no digits.
struct Decimal {
  // For example, 123.45 is "12345" with dp 3, and 0.00012 is "12" with dp -3.
  std::string d;
  int dp = 0;
};

// From scientific text "d.ddde±x": the digits without trailing zeros.
Decimal FromScientific(std::string_view sci) {
  Decimal out;
  const size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') out.d.push_back(c);
  }
  int exp = 0;
  // std::from_chars accepts a minus but not a plus, so a '+' has to be stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // The scientific form has one digit before the point and this form has none, hence the extra 1:
  // 1.5e+02 becomes "15" with dp 3.
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// prec counts the digits after the point; missing ones are filled with zeros. "15" with dp 3 and
// prec 3 gives 1.500e+02. Digits past prec are cut, not rounded, so the caller must pass digits
// already rounded to length.
void FmtE(std::string& dst, const Decimal& d, int prec, char fmt) {
  dst.push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    dst.push_back('.');
    int i = 1;
    const int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      dst.append(d.d, i, m - i);
      i = m;
    }
    for (; i <= prec; i++) dst.push_back('0');
  }
  dst.push_back(fmt);
  int exp = d.d.empty() ? 0 : d.dp - 1;
  dst.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  // The exponent has at least two digits, as in e+06.
  if (exp < 10) dst.push_back('0');
  dst += std::to_string(exp);
}

// Positions outside the stored digits print as zeros on both sides. "15" with dp 3 and prec 0
// gives 150; "12" with dp -3 and prec 5 gives 0.00012, where j runs from -3 to 1. Like FmtE it
// does no rounding.
void FmtF(std::string& dst, const Decimal& d, int prec) {
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    dst.append(d.d, 0, m);
    for (; m < d.dp; m++) dst.push_back('0');
  } else {
    dst.push_back('0');
  }
  if (prec > 0) {
    dst.push_back('.');
    for (int i = 1; i <= prec; i++) {
      const int j = d.dp + i - 1;
      dst.push_back(0 <= j && j < nd ? d.d[j] : '0');
    }
  }
}

// Expects v without its sign, which AppendFloat has already written. The mantissa is moved so that
// its leading 1 sits at bit 60, leaving fifteen hex digits of fraction below it.
void FmtHexFloat(std::string& dst, double v, int prec, char fmt) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  // A subnormal has no implicit leading 1 and shares the exponent of the smallest normal numbers.
  // The loop further down then shifts its top bit into place and lowers the exponent to match.
  if (exp == 0) {
    exp++;
  } else {
    mant |= uint64_t{1} << 52;
  }
  exp -= 1023;
  // Zero has no leading bit to align, so its exponent is set directly and it prints as 0x0p+00.
  if (mant == 0) exp = 0;
  mant <<= 60 - 52;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec) * 4;
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even. extra holds the dropped bits, and a tie exceeds the half only if the
    // kept value is odd and adds its low bit. With prec 0, 1.5 keeps 1 and ties, so it rounds up
    // to 2.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    // Rounding up can carry into bit 61. Halving the mantissa and raising the exponent restores
    // the single leading 1, so that 1.5 at prec 0 prints 0x1p+01.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  const std::string_view hex = fmt == 'X' ? kUpperDigits : kLowerDigits;
  dst.push_back('0');
  dst.push_back(fmt);
  dst.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  // Pushes the leading bit out of the word and brings the first fraction digit to the top four
  // bits, where both loops read it.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    dst.push_back('.');
    while (mant != 0) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    dst.push_back('.');
    for (int i = 0; i < prec; i++) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  dst.push_back(fmt == 'X' ? 'P' : 'p');
  dst.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  if (exp < 10) dst.push_back('0');
  dst += std::to_string(exp);
}

// AppendFloat: v in the given form with prec digits (-1: the shortest that
// reads back). Infinities and NaN give "+Inf", "-Inf", "NaN".
std::string AppendFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit, unlike a test for v < 0, also catches negative zero, which therefore prints as -0.
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  char buf[1100];
  auto chars = [&](std::chars_format f, int p) {
    auto r = p < 0 ? std::to_chars(buf, buf + sizeof buf, v, f)
                   : std::to_chars(buf, buf + sizeof buf, v, f, p);
    return std::string(buf, r.ptr);
  };
  switch (fmt) {
    case 'e':
    case 'E': {
      std::string s = chars(std::chars_format::scientific, prec);
      // std::to_chars writes a lower-case e, so the upper-case form is made afterwards.
      if (fmt == 'E') {
        for (char& c : s) {
          if (c == 'e') c = 'E';
        }
      }
      return out + s;
    }
    case 'f': return out + chars(std::chars_format::fixed, prec);
    case 'g':
    case 'G': {
      const bool shortest = prec < 0;
      // For g the precision counts significant digits, and at least one is needed. The scientific
      // conversion below takes digits after the point, hence prec - 1 there.
      if (prec == 0) prec = 1;
      Decimal d = FromScientific(chars(std::chars_format::scientific, shortest ? -1 : prec - 1));
      const int nd = static_cast<int>(d.d.size());
      if (shortest) prec = nd;
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // The shortest form switches to an exponent as if the precision were 6: 123456 stays as it
      // is, while 1234567 becomes 1.234567e+06.
      if (shortest) eprec = 6;
      const int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        FmtE(out, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      // Limits the output to the digits that exist, so that g prints no trailing zeros: 1.5 has nd
      // 2 and dp 1, which leaves one decimal.
      if (prec > d.dp) prec = nd;
      FmtF(out, d, std::max(prec - d.dp, 0));
      return out;
    }
    case 'x':
    case 'X': FmtHexFloat(out, v, prec, fmt); return out;
    case 'b': {
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      int exp = static_cast<int>((bits >> 52) & 0x7FF);
      uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
      if (exp == 0) {
        exp++;
      } else {
        mant |= uint64_t{1} << 52;
      }
      // Removes the exponent bias and a further 52, because the mantissa is printed as a whole
      // number: 1.0 gives 4503599627370496p-52.
      exp += -1023 - 52;
      out += std::to_string(mant);
      out.push_back('p');
      if (exp >= 0) out.push_back('+');
      out += std::to_string(exp);
      return out;
    }
    default: return out;
  }
}

// Tells whether the text can stand between backquotes unchanged, where nothing can be escaped.
// Control characters other than tab, DEL, the backquote, U+FEFF and broken UTF-8 rule it out. A
// genuine replacement character takes several bytes and passes through the w > 1 branch.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    const char32_t r = utf8::Decode(s, i, &w);
    i += w;
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == utf8::kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// The number and text formatter of one printer.
class Formatter {
 public:
  explicit Formatter(FmtBuf* buf) : buf_(buf) {}

  void ClearFlags() { f = FmtFlags{}; }

  // Checks the whole run at once before appending, so a padding that would pass the limit adds
  // nothing. Callers that must not pad with zeros clear f.zero around the call.
  void WritePadding(int n) {
    if (n <= 0) return;
    buf_->Check(static_cast<size_t>(n));
    buf_->s.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
  }
  void Pad(std::string_view b) {
    if (!f.widPresent || wid == 0) {
      buf_->Write(b);
      return;
    }
    // Width counts characters, not bytes: a two-byte letter in a field of 5 gets four fill
    // characters.
    const int width = wid - static_cast<int>(utf8::Count(b));
    if (!f.minus) {
      WritePadding(width);
      buf_->Write(b);
    } else {
      buf_->Write(b);
      WritePadding(width);
    }
  }

  void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }

  void FmtUnicode(uint64_t u) {
    // At least four digits are shown. The loop takes one off prec for each digit made, and what is
    // left becomes leading zeros: 0x41 leaves 2 and gives U+0041.
    int prec = 4;
    if (f.precPresent && precision > 4) prec = precision;
    std::string digits;
    uint64_t x = u;
    do {
      digits.insert(digits.begin(), kUpperDigits[x & 0xF]);
      x >>= 4;
      prec--;
    } while (x != 0);
    std::string out = "U+";
    out.append(static_cast<size_t>(std::max(prec, 0)), '0');
    out += digits;
    if (f.sharp && u <= 0x10FFFF && kxfmt::IsPrint(static_cast<int32_t>(u))) {
      out += " '";
      utf8::Append(out, static_cast<char32_t>(u));
      out += "'";
    }
    // The fill must be spaces even with the zero flag, since zeros in front of U+ would be
    // misread. The flag is put back for the caller.
    const bool old_zero = f.zero;
    f.zero = false;
    Pad(out);
    f.zero = old_zero;
  }

  // u carries the raw 64 bits; is_signed says whether the top bit means a minus.
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits) {
    const bool negative = is_signed && static_cast<int64_t>(u) < 0;
    // Negating as unsigned is well defined even for the smallest int64, whose magnitude does not
    // fit in a signed value.
    if (negative) u = 0 - u;
    int prec = 0;
    if (f.precPresent) {
      prec = precision;
      // A zero with an explicit precision of 0 prints no digits at all, only the width in spaces.
      if (prec == 0 && u == 0) {
        const bool old_zero = f.zero;
        f.zero = false;
        WritePadding(wid);
        f.zero = old_zero;
        return;
      }
    } else if (f.zero && f.widPresent) {
      // Zero fill is done as a precision so that the zeros land between sign and digits. The sign
      // takes one column: %05d of -42 asks for four digits and gives -0042.
      prec = wid;
      if (negative || f.plus || f.space) prec--;
    }
    // Right to left into the scratch space; a larger one only when width and
    // precision demand it.
    const size_t need = 3 + static_cast<size_t>(std::max(wid, 0)) + static_cast<size_t>(std::max(precision, 0));
    char* buf = intbuf_;
    std::unique_ptr<char[]> big;
    size_t len = sizeof intbuf_;
    if ((f.widPresent || f.precPresent) && need > len) {
      big = std::make_unique<char[]>(need);
      buf = big.get();
      len = need;
    }
    size_t i = len;
    const auto b = static_cast<uint64_t>(base);
    while (u >= b) {
      buf[--i] = digits[u % b];
      u /= b;
    }
    buf[--i] = digits[u];
    while (i > 0 && prec > static_cast<int>(len - i)) buf[--i] = '0';
    if (f.sharp) {
      switch (base) {
        case 2:
          buf[--i] = 'b';
          buf[--i] = '0';
          break;
        case 8:
          // Octal needs only a leading zero, and zeros added for the precision may already supply
          // it.
          if (buf[i] != '0') buf[--i] = '0';
          break;
        case 16:
          buf[--i] = digits[16];
          buf[--i] = '0';
          break;
        default: break;
      }
    }
    if (verb == 'O') {
      buf[--i] = 'o';
      buf[--i] = '0';
    }
    if (negative) {
      buf[--i] = '-';
    } else if (f.plus) {
      buf[--i] = '+';
    } else if (f.space) {
      buf[--i] = ' ';
    }
    const bool old_zero = f.zero;
    // Any zeros wanted are already in the digits, so the remaining width is filled with spaces:
    // %08.3d of 7 gives five spaces and 007.
    f.zero = false;
    Pad(std::string_view(buf + i, len - i));
    f.zero = old_zero;
  }

  // Precision counts whole characters, so a multi-byte one is never split. The result is a view
  // into s and lives only as long as s does.
  std::string_view Truncate(std::string_view s) const {
    if (!f.precPresent) return s;
    int n = precision;
    for (size_t i = 0; i < s.size();) {
      if (n-- <= 0) return s.substr(0, i);
      size_t w;
      utf8::Decode(s, i, &w);
      i += w;
    }
    return s;
  }

  void FmtS(std::string_view s) { Pad(Truncate(s)); }

  void FmtSbx(std::string_view s, std::string_view digits) {
    size_t length = s.size();
    // Here precision counts source bytes, not characters and not hex digits.
    if (f.precPresent && precision < static_cast<int>(length)) length = static_cast<size_t>(precision);
    int width = 2 * static_cast<int>(length);
    if (width > 0) {
      if (f.space) {
        // With both flags each byte has its own prefix, and a space separates the bytes: two bytes
        // print as 0xab 0xcd, so width is 4 doubled plus 1, or 9.
        if (f.sharp) width *= 2;
        width += static_cast<int>(length) - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      if (f.widPresent) WritePadding(wid);
      return;
    }
    if (f.widPresent && wid > width && !f.minus) WritePadding(wid - width);
    if (f.sharp) {
      buf_->Unchecked('0');
      buf_->Unchecked(digits[16]);
    }
    for (size_t i = 0; i < length; i++) {
      if (f.space && i > 0) {
        buf_->Unchecked(' ');
        if (f.sharp) {
          buf_->Unchecked('0');
          buf_->Unchecked(digits[16]);
        }
      }
      const auto c = static_cast<unsigned char>(s[i]);
      buf_->Unchecked(digits[c >> 4]);
      buf_->Unchecked(digits[c & 0xF]);
    }
    if (f.widPresent && wid > width && f.minus) WritePadding(wid - width);
  }

  void FmtQ(std::string_view s) {
    // Cutting before quoting makes the precision apply to the source text, so quotes and escapes
    // do not count.
    s = Truncate(s);
    if (f.sharp && CanBackquote(s)) {
      Pad("`" + std::string(s) + "`");
      return;
    }
    Pad(kxfmt::QuoteWith(s, '"', f.plus));
  }

  void FmtC(uint64_t c) {
    std::string out;
    // Negative script integers arrive here as huge unsigned values, so this one comparison
    // replaces both them and values past the last code point.
    utf8::Append(out, c > 0x10FFFF ? utf8::kRuneError : static_cast<char32_t>(c));
    Pad(out);
  }

  void FmtQc(uint64_t c) {
    std::string r;
    utf8::Append(r, c > 0x10FFFF ? utf8::kRuneError : static_cast<char32_t>(c));
    Pad(kxfmt::QuoteWith(r, '\'', f.plus));
  }

  void FmtFloat(double v, char32_t verb, int prec) {
    if (f.precPresent) prec = precision;
    std::string num = AppendFloat(v, static_cast<char>(verb == 'F' ? 'f' : verb), prec);
    // From here num starts with a sign character, which lets the code below test num[0] for the
    // sign and num[1] for the first digit or letter.
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
      // Infinity and NaN are never filled with zeros, which would make them look like numbers. NaN
      // drops the added plus unless a sign flag was given; +Inf keeps it.
      const bool old_zero = f.zero;
      f.zero = false;
      if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
      Pad(num);
      f.zero = old_zero;
      return;
    }
    // The sharp flag keeps the decimal point and the trailing zeros. digits is the number of
    // significant digits still owed: %#g of 1.5 starts at 6, uses two and appends four zeros,
    // giving 1.50000.
    if (f.sharp && verb != 'b') {
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
        digits = prec;
        if (digits == -1) digits = 6;
      }
      std::string tail;
      bool has_point = false;
      bool saw_nonzero = false;
      for (size_t i = 1; i < num.size(); i++) {
        const char c = num[i];
        if (c == '.') {
          has_point = true;
          continue;
        }
        // The exponent is set aside so that zeros go before it. In the hex forms e is an ordinary
        // digit, so only p ends the mantissa there.
        if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
          tail = num.substr(i);
          num.resize(i);
          break;
        }
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) digits--;
      }
      if (!has_point) {
        // A lone zero never counts as nonzero in the loop, yet it is one of the digits shown, so
        // %#g of 0 gives 0.00000.
        if (num.size() == 2 && num[1] == '0') digits--;
        num.push_back('.');
      }
      while (digits > 0) {
        num.push_back('0');
        digits--;
      }
      num += tail;
    }
    if (f.plus || num[0] != '+') {
      // The sign goes out before the zeros; plain padding would put them in front of it. %08.2f of
      // -3.14159 gives -0003.14.
      if (f.zero && f.widPresent && wid > static_cast<int>(num.size())) {
        buf_->WriteSingleByte(num[0]);
        WritePadding(wid - static_cast<int>(num.size()));
        buf_->Write(std::string_view(num).substr(1));
        return;
      }
      Pad(num);
      return;
    }
    Pad(std::string_view(num).substr(1));
  }

  FmtFlags f;
  int wid = 0;
  int precision = 0;

 private:
  FmtBuf* buf_;
  // Enough for any integer without width or precision: 64 binary digits, a two-character prefix
  // and a sign make 67.
  char intbuf_[68];
};

class Printer {
 public:
  Printer() : fmt_(&buf) {}

  // The limit exceptions end here; buf still holds the text written before the refused write.
  kxerr::Error DoFormat(std::string_view format, std::span<const Obj> a) {
    try {
      Run(format, a);
    } catch (const StringLimitReached&) {
      return ErrStringLimit;
    } catch (const MemoryLimitReached&) {
      return ErrMemoryLimit;
    }
    return {};
  }

  void Reset(int64_t limit) {
    buf.Reset(limit);
    // Lets go of the last argument, so a printer waiting in the pool does not hold on to a script
    // value.
    arg_ = nullptr;
    erroring_ = false;
    fmt_.ClearFlags();
  }

  FmtBuf buf;

 private:
  // arg_num is the next argument to use. A directive consumes one for its verb and one for each
  // '*', and an explicit index moves it. A faulty directive writes a marker and the walk goes on.
  void Run(std::string_view format, std::span<const Obj> a) {
    const size_t end = format.size();
    size_t arg_num = 0;
    bool after_index = false;
    reordered_ = false;
    const size_t nargs = a.size();
    for (size_t i = 0; i < end;) {
      good_arg_num_ = true;
      const size_t lasti = i;
      while (i < end && format[i] != '%') i++;
      if (i > lasti) buf.Write(format.substr(lasti, i - lasti));
      if (i >= end) break;
      i++;
      fmt_.ClearFlags();
      bool fast = false;
      for (; i < end; i++) {
        const char c = format[i];
        if (c == '#') {
          fmt_.f.sharp = true;
        } else if (c == '0') {
          // Zero fill and left alignment exclude each other. A '-' wins whichever comes first:
          // here it blocks a later zero, and below it clears an earlier one.
          fmt_.f.zero = !fmt_.f.minus;
        } else if (c == '+') {
          fmt_.f.plus = true;
        } else if (c == '-') {
          fmt_.f.minus = true;
          fmt_.f.zero = false;
        } else if (c == ' ') {
          fmt_.f.space = true;
        } else {
          // Shortcut for the common case of a lower-case verb right after the flags, with an
          // argument at hand. No index, width or precision can be present, so their parsing is
          // skipped.
          if (c >= 'a' && c <= 'z' && arg_num < nargs) {
            if (c == 'v') MoveVFlags();
            PrintArg(a[arg_num], static_cast<char32_t>(c));
            arg_num++;
            i++;
            fast = true;
          }
          break;
        }
      }
      if (fast) continue;

      ArgNumber(arg_num, format, i, nargs, after_index);
      if (i < end && format[i] == '*') {
        i++;
        fmt_.f.widPresent = IntFromArg(a, arg_num, fmt_.wid);
        if (!fmt_.f.widPresent) buf.Write("%!(BADWIDTH)");
        // A negative width from an argument means left alignment: -5 acts as '-' with width 5.
        if (fmt_.wid < 0) {
          fmt_.wid = -fmt_.wid;
          fmt_.f.minus = true;
          fmt_.f.zero = false;
        }
        after_index = false;
      } else {
        fmt_.f.widPresent = ParseNum(format, i, end, fmt_.wid);
        // An index must stand directly before the '*' or verb that it selects for, so a literal
        // width after it, as in %[3]2d, is marked as a bad index.
        if (after_index && fmt_.f.widPresent) good_arg_num_ = false;
      }
      if (i + 1 < end && format[i] == '.') {
        i++;
        if (after_index) good_arg_num_ = false;
        ArgNumber(arg_num, format, i, nargs, after_index);
        if (i < end && format[i] == '*') {
          i++;
          fmt_.f.precPresent = IntFromArg(a, arg_num, fmt_.precision);
          if (fmt_.precision < 0) {
            fmt_.precision = 0;
            fmt_.f.precPresent = false;
          }
          if (!fmt_.f.precPresent) buf.Write("%!(BADPREC)");
          after_index = false;
        } else {
          fmt_.f.precPresent = ParseNum(format, i, end, fmt_.precision);
          // A point with no digits after it means precision 0, so %.f prints like %.0f.
          if (!fmt_.f.precPresent) {
            fmt_.precision = 0;
            fmt_.f.precPresent = true;
          }
        }
      }
      // An index not yet used up by a '*' may also stand directly before the verb, as in %*[2]d.
      if (!after_index) ArgNumber(arg_num, format, i, nargs, after_index);
      if (i >= end) {
        buf.Write("%!(NOVERB)");
        break;
      }
      size_t size = 1;
      char32_t verb = static_cast<unsigned char>(format[i]);
      if (verb >= 0x80) verb = utf8::Decode(format, i, &size);
      i += size;
      // Tested before the argument checks, because a percent sign needs no argument and consumes
      // none.
      if (verb == '%') {
        buf.WriteSingleByte('%');
      } else if (!good_arg_num_) {
        BadArgNum(verb, "(BADINDEX)");
      } else if (arg_num >= nargs) {
        BadArgNum(verb, "(MISSING)");
      } else {
        if (verb == 'v') MoveVFlags();
        PrintArg(a[arg_num], verb);
        arg_num++;
      }
    }
    // After any explicit index, skipped arguments may be intended, so leftovers are reported only
    // for formats that take them in order.
    if (!reordered_ && arg_num < nargs) {
      fmt_.ClearFlags();
      buf.Write("%!(EXTRA ");
      for (size_t k = arg_num; k < nargs; k++) {
        if (k > arg_num) buf.Write(", ");
        if (!a[k]) {
          buf.Write(UndefinedValue->String());
        } else {
          buf.Write(a[k]->TypeName());
          buf.WriteSingleByte('=');
          PrintArg(a[k], 'v');
        }
      }
      buf.WriteSingleByte(')');
    }
  }

  void MoveVFlags() {
    fmt_.f.sharpV = fmt_.f.sharp;
    fmt_.f.sharp = false;
    fmt_.f.plusV = fmt_.f.plus;
    fmt_.f.plus = false;
  }

  // Reads a number at s[i]; refuses one that grows past the limit and jumps
  // to the end of the format.
  static bool ParseNum(std::string_view s, size_t& i, size_t end, int& num) {
    num = 0;
    if (i >= end) return false;
    bool isnum = false;
    int64_t n = 0;
    for (; i < end && s[i] >= '0' && s[i] <= '9'; i++) {
      // Tested before each new digit is added, so the result can pass the limit by one digit, up
      // to 10000009, which still fits in int.
      if (TooLarge(n)) {
        num = 0;
        i = end;
        return false;
      }
      n = n * 10 + (s[i] - '0');
      isnum = true;
    }
    num = static_cast<int>(n);
    return isnum;
  }

  bool IntFromArg(std::span<const Obj> a, size_t& arg_num, int& out) {
    out = 0;
    if (arg_num >= a.size()) return false;
    auto n = ToInt64(a[arg_num]);
    // The argument counts as used even if it does not convert, so later directives stay in step
    // with theirs.
    arg_num++;
    if (!n || TooLarge(*n)) return false;
    out = static_cast<int>(*n);
    return true;
  }

  // Reads an optional [n] at format[i], counting from 1: [2] sets arg_num to 1 and moves i by
  // three. found tells the caller that an index was just read. A bad index leaves arg_num alone
  // and clears good_arg_num_, so the verb prints BADINDEX.
  void ArgNumber(size_t& arg_num, std::string_view format, size_t& i, size_t nargs, bool& found) {
    if (format.size() <= i || format[i] != '[') {
      found = false;
      return;
    }
    reordered_ = true;
    // '[' digits ']'
    std::string_view rest = format.substr(i);
    int index = 0;
    // Without a closing bracket only the '[' is skipped; otherwise the whole bracket is, even when
    // its content is wrong.
    size_t wid = 1;
    bool ok = false;
    if (rest.size() >= 3) {
      for (size_t k = 1; k < rest.size(); k++) {
        if (rest[k] == ']') {
          size_t j = 1;
          int w = 0;
          const bool isnum = ParseNum(rest, j, k, w);
          // j must stop at the bracket, which rejects trailing characters as in [2x].
          if (!isnum || j != k) {
            wid = k + 1;
            ok = false;
          } else {
            index = w - 1;
            wid = k + 1;
            ok = true;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<size_t>(index) < nargs) {
      arg_num = static_cast<size_t>(index);
      i += wid;
      found = true;
      return;
    }
    good_arg_num_ = false;
    i += wid;
    found = ok;
  }

  void BadArgNum(char32_t verb, std::string_view what) {
    buf.Write("%!");
    buf.WriteRune(verb);
    buf.Write(what);
  }

  void BadVerb(char32_t verb) {
    erroring_ = true;
    buf.Write("%!");
    buf.WriteRune(verb);
    buf.WriteSingleByte('(');
    if (arg_) {
      buf.Write(arg_->String());
      buf.WriteSingleByte('=');
      // PrintArg returns early for 'v' and cannot come back here, so this recursion is one level
      // deep.
      PrintArg(arg_, 'v');
    } else {
      buf.Write(UndefinedValue->String());
    }
    buf.WriteSingleByte(')');
    erroring_ = false;
  }

  void PrintArg(const Obj& given, char32_t verb) {
    // Keeps the value as given, possibly null, for BadVerb. The lines below use the undefined
    // object in place of null, so they can call its methods.
    arg_ = given;
    const Obj& arg = given ? given : UndefinedValue;
    if (verb == 'T') {
      fmt_.FmtS(arg->TypeName());
      return;
    }
    if (verb == 'v') {
      fmt_.FmtS(arg->String());
      return;
    }
    switch (arg->kind()) {
      case Kind::kBool:
        if (verb == 't') {
          fmt_.FmtBoolean(!arg->IsFalsy());
        } else {
          BadVerb(verb);
        }
        return;
      case Kind::kFloat: FmtFloat(As<Float>(arg)->Value(), verb); return;
      case Kind::kInt: FmtInteger(static_cast<uint64_t>(As<Int>(arg)->Value()), verb); return;
      case Kind::kString: FmtString(As<Str>(arg)->Value(), verb); return;
      case Kind::kBytes: FmtBytes(As<Bytes>(arg)->Value(), verb); return;
      // Kinds without a case of their own are formatted through their text form and accept the
      // string verbs.
      default: FmtString(arg->String(), verb); return;
    }
  }

  void FmtInteger(uint64_t v, char32_t verb) {
    switch (verb) {
      case 'd': fmt_.FmtInteger(v, 10, true, verb, kLowerDigits); return;
      case 'b': fmt_.FmtInteger(v, 2, true, verb, kLowerDigits); return;
      case 'o':
      case 'O': fmt_.FmtInteger(v, 8, true, verb, kLowerDigits); return;
      case 'x': fmt_.FmtInteger(v, 16, true, verb, kLowerDigits); return;
      case 'X': fmt_.FmtInteger(v, 16, true, verb, kUpperDigits); return;
      case 'c': fmt_.FmtC(v); return;
      case 'q':
        // The value is unsigned here, so negative integers fail this test too and are reported as
        // a bad verb.
        if (v <= 0x10FFFF) {
          fmt_.FmtQc(v);
        } else {
          BadVerb(verb);
        }
        return;
      case 'U': fmt_.FmtUnicode(v); return;
      default: BadVerb(verb); return;
    }
  }

  // Supplies the default precision: -1 for the shortest text that reads back, or 6 digits. An
  // explicit precision replaces it in the Formatter.
  void FmtFloat(double v, char32_t verb) {
    switch (verb) {
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X': fmt_.FmtFloat(v, verb, -1); return;
      case 'f':
      case 'e':
      case 'E':
      case 'F': fmt_.FmtFloat(v, verb, 6); return;
      default: BadVerb(verb); return;
    }
  }

  void FmtString(std::string_view v, char32_t verb) {
    switch (verb) {
      case 's': fmt_.FmtS(v); return;
      case 'x': fmt_.FmtSbx(v, kLowerDigits); return;
      case 'X': fmt_.FmtSbx(v, kUpperDigits); return;
      case 'q': fmt_.FmtQ(v); return;
      default: BadVerb(verb); return;
    }
  }

  void FmtBytes(std::string_view v, char32_t verb) {
    switch (verb) {
      case 'd':
        buf.WriteSingleByte('[');
        for (size_t i = 0; i < v.size(); i++) {
          if (i > 0) buf.WriteSingleByte(' ');
          // Each byte is formatted by itself, so width and flags apply per element. It is read as
          // unsigned: bytes 1 and 255 give [1 255].
          fmt_.FmtInteger(static_cast<unsigned char>(v[i]), 10, false, verb, kLowerDigits);
        }
        buf.WriteSingleByte(']');
        return;
      case 's': fmt_.FmtS(v); return;
      case 'x': fmt_.FmtSbx(v, kLowerDigits); return;
      case 'X': fmt_.FmtSbx(v, kUpperDigits); return;
      case 'q': fmt_.FmtQ(v); return;
      default: return;  // nothing, for any other verb
    }
  }

  Obj arg_;
  Formatter fmt_;
  bool reordered_ = false;
  bool good_arg_num_ = true;
  bool erroring_ = false;
};

class PrinterPool {
 public:
  // The lock covers only the list; a new printer is built after it is released.
  std::unique_ptr<Printer> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return std::make_unique<Printer>();
  }
  void Put(std::unique_ptr<Printer> p) {
    // A large buffer is dropped so one large result does not stay alive.
    if (p->buf.s.capacity() > kPoolBufferMax) return;
    // Done before the printer is shared again and outside the lock, since dropping the held
    // argument may run its cleanup.
    p->Reset(MaxStringLen);
    std::lock_guard lock(mu_);
    free_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Printer>> free_;  // guarded by mu_
};

PrinterPool& Pool() {
  // Never deleted, so formatting still works while other static objects are being destroyed at
  // exit.
  static auto* pool = new PrinterPool();
  return *pool;
}

}  // namespace

Formatted FormatLimited(std::string_view format, std::span<const Obj> args, int64_t limit) {
  // The printer belongs to this call alone until Put, so formatting needs no lock. If some other
  // exception escapes, the printer is freed instead of going back to the pool.
  auto p = Pool().Get();
  p->Reset(limit);
  Formatted out;
  out.err = p->DoFormat(format, args);
  // Copied, not moved, so the buffer's storage stays with the printer for the next call. This is
  // done even after an error, to hand back the partial text.
  out.text = p->buf.s;
  Pool().Put(std::move(p));
  return out;
}

Formatted Format(std::string_view format, std::span<const Obj> args) {
  return FormatLimited(format, args, MaxStringLen);
}

}  // namespace orvane::virla
