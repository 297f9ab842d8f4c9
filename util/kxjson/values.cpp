/*
 * Checks and parses the text forms of hexadecimal strings, 64-bit integers and Unix times, and
 * builds the errors that their readers report. Integer text goes through ParseUint64, which
 * ParseInt64 calls once the sign is off; UnixTime in turn reads through BigInt. The Hex and
 * UnixTime readers assign their member only after the checks pass.
 */
#include "util/kxjson/values.h"

#include "util/kxfmt/kxfmt.h"

namespace orvane::kxjson {
namespace {

// ParseInt64 looks for kErrRange inside ParseUint64's error with kxerr::Is, so NumError has to
// wrap these causes rather than copy their text.
const kxerr::Error kErrSyntax = kxerr::New("invalid syntax");
const kxerr::Error kErrRange = kxerr::New("value out of range");
const kxerr::Error kErrHexLength = kxerr::New("hex: odd length hex string");

kxerr::Error NumError(std::string_view s, const kxerr::Error& cause) {
  return kxerr::Wrapf(cause, "parsing {}", kxfmt::Q{s});
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoder's message for a byte that is no digit: the byte as a code
// point, with the character itself when it prints.
kxerr::Error InvalidHexByte(unsigned char b) {
  std::string text = fmt::format("hex: invalid byte: U+{:04X}", b);
  // 0x7f to 0xa0 are control codes and the no-break space, and 0xad is the soft hyphen; these are
  // reported by number alone.
  bool prints = (b >= 0x20 && b < 0x7f) || (b >= 0xa1 && b != 0xad);
  if (prints) {
    std::string ch;
    if (b < 0x80) {
      ch.push_back(static_cast<char>(b));
    } else {
      // Code points from 0x80 to 0xff take two bytes in UTF-8: 0xe9 becomes 0xc3 0xa9.
      ch.push_back(static_cast<char>(0xc0 | (b >> 6)));
      ch.push_back(static_cast<char>(0x80 | (b & 0x3f)));
    }
    text += " '" + ch + "'";
  }
  return kxerr::New(text);
}

// Reports the leftmost bad byte. j is the second index of a pair, so with an odd size the loop
// ends at j == s.size() and s[j - 1] is the unpaired digit. Empty text passes.
kxerr::Error CheckHex(std::string_view s) {
  size_t j = 1;
  for (; j < s.size(); j += 2) {
    if (HexValue(s[j - 1]) < 0) return InvalidHexByte(static_cast<unsigned char>(s[j - 1]));
    if (HexValue(s[j]) < 0) return InvalidHexByte(static_cast<unsigned char>(s[j]));
  }
  if (s.size() % 2 == 1) {
    // A bad last digit is reported before the length.
    if (HexValue(s[j - 1]) < 0) return InvalidHexByte(static_cast<unsigned char>(s[j - 1]));
    return kErrHexLength;
  }
  return {};
}

}  // namespace

namespace detail {

kx::Result<uint64_t> ParseUint64(std::string_view s) {
  if (s.empty()) return kx::Err(NumError(s, kErrSyntax));
  // The smallest n whose tenfold does not fit, 1844674407370955162. One less gives
  // 18446744073709551610, which leaves room for a last digit up to 5.
  constexpr uint64_t kCutoff = std::numeric_limits<uint64_t>::max() / 10 + 1;
  uint64_t n = 0;
  for (char c : s) {
    // Text is judged from left to right: if it overflows before its first bad character, the error
    // is range, not syntax.
    if (c < '0' || c > '9') return kx::Err(NumError(s, kErrSyntax));
    if (n >= kCutoff) return kx::Err(NumError(s, kErrRange));
    n *= 10;
    uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    // Adding 6 to 18446744073709551610 wraps to 0, which is less than n.
    if (n1 < n) return kx::Err(NumError(s, kErrRange));
    n = n1;
  }
  return n;
}

kx::Result<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return kx::Err(NumError(s, kErrSyntax));
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // ParseUint64 takes no sign, so "+-5" and a lone "-" fail as syntax errors.
  auto un = ParseUint64(digits);
  if (!un) {
    // The message names the whole text, sign included.
    return kx::Err(NumError(s, kxerr::Is(un.error(), kErrRange) ? kErrRange : kErrSyntax));
  }
  constexpr uint64_t kBound = uint64_t{1} << 63;
  if (!neg && *un >= kBound) return kx::Err(NumError(s, kErrRange));
  if (neg && *un > kBound) return kx::Err(NumError(s, kErrRange));
  // Negating in unsigned arithmetic cannot overflow: for 2^63 the result is 2^63 again, which
  // casts to the lowest int64_t.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

kxerr::Error BigFailure(const kxerr::Error& parse_err, bool is_signed) {
  auto err = kxerr::Wrap(parse_err, "cannot parse string value as number");
  return kxerr::Wrap(err, is_signed ? "cannot unmarshal 'BigInt' value from JSON"
                                    : "cannot unmarshal 'BigUInt' value from JSON");
}

}  // namespace detail

kxerr::Error Hex::UnmarshalText(std::string_view text) {
  if (auto err = CheckHex(text)) return kxerr::Wrapf(err, "string {} is not a 'Hex' value", kxfmt::Q{text});
  s_ = std::string(text);
  return {};
}

Hex NewHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0x0f]);
  }
  return Hex(std::move(s));
}

Hex NewHex(std::string_view bytes) {
  // The bytes must be unsigned: a negative char shifted right would index outside kDigits.
  return NewHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string UnixTime::MarshalText() const {
  // floor rounds towards the past, so one millisecond before 1970 gives -1 where duration_cast
  // would give 0.
  return std::to_string(std::chrono::floor<std::chrono::seconds>(t_.time_since_epoch()).count());
}

kxerr::Error UnixTime::UnmarshalText(std::string_view text) {
  BigInt<int64_t> secs;
  if (auto err = secs.UnmarshalText(text)) return kxerr::Wrap(err, "cannot unmarshal 'UnixTime' value from JSON");
  // The clock counts nanoseconds in 64 bits: about 292 years around 1970.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs.Value() > kMaxSeconds || secs.Value() < -kMaxSeconds) {
    return kxerr::New("cannot unmarshal 'UnixTime' value from JSON: time is out of range");
  }
  // The check above caps the seconds at 9223372035 either way, so the nanosecond count stays
  // within 64 bits.
  t_ = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs.Value())));
  return {};
}

}  // namespace orvane::kxjson
