/*
 * Checks JSON syntax one byte at a time with a state machine: step_ points to the function that
 * judges the next byte, and the returned code says what that byte meant. parse_state_ holds one
 * entry per open container, so nesting costs no recursion. The first error is stored in err_ and
 * later bytes do not replace it. After the last byte Eof must be called, because a number has no
 * closing byte and an open container shows no error by itself.
 */
#include "virla/stdlib/json/scanner.h"

#include <fmt/format.h>

#include <memory>

#include "util/kxfmt/kxfmt.h"
#include "virla/utf8.h"

namespace orvane::virla::stdlib::json {
namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool IsHex(uint8_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

kxerr::Error NewSyntaxError(std::string msg, int64_t offset) {
  return kxerr::Error(std::make_shared<SyntaxError>(std::move(msg), offset));
}

}  // namespace

// Keeps error texts valid UTF-8 even if the input is not: the byte E9 is shown as the character
// U+00E9, stored as C3 A9.
std::string quoteChar(uint8_t c) {
  // The byte read as the character of the same number, quoted as a
  // character literal.
  std::string ch;
  utf8::Append(ch, static_cast<char32_t>(c));
  return kxfmt::QuoteWith(ch, '\'', false);
}

// Clears end_top_ as well, since a leftover true would make Eof accept an unfinished text.
void Scanner::Reset() {
  step_ = &stateBeginValue;
  parse_state_.clear();
  err_ = kxerr::Error();
  end_top_ = false;
  bytes_ = 0;
}

bool Scanner::InString() const noexcept { return step_ == &stateInString; }

int Scanner::Eof() {
  // Tested before end_top_: after "1 2" both are set, and the error has to win.
  if (err_) return kError;
  if (end_top_) return kEnd;
  // The space ends a pending number, so "12" becomes complete here. Calling step_ directly leaves
  // bytes_ unchanged, and offsets stay within the input.
  step_(*this, ' ');
  if (end_top_) return kEnd;
  if (!err_) err_ = NewSyntaxError("unexpected end of JSON input", bytes_);
  return kError;
}

int Scanner::push(uint8_t c, uint8_t state, StepFn next, int op) {
  parse_state_.push_back(state);
  // The entry is already on the stack, so exactly kMaxNestingDepth levels pass and the next one
  // fails.
  if (parse_state_.size() > static_cast<size_t>(kMaxNestingDepth)) return fail(c, "exceeded max depth");
  step_ = next;
  return op;
}

int Scanner::pop(int op) {
  parse_state_.pop_back();
  if (parse_state_.empty()) {
    step_ = &stateEndTop;
    end_top_ = true;
  } else {
    // To the container around it, the one just closed is a finished value, so a comma or closing
    // bracket must follow.
    step_ = &stateEndValue;
  }
  return op;
}

int Scanner::fail(uint8_t c, std::string_view context) {
  step_ = &stateError;
  err_ = NewSyntaxError(fmt::format("invalid character {} {}", quoteChar(c), context), bytes_);
  return kError;
}

// Used just after an opening bracket. After a comma stateBeginValue takes over, which is why []
// passes and [1,] fails.
int Scanner::stateBeginValueOrEmpty(Scanner& s, uint8_t c) {
  if (IsSpace(c)) return kSkipSpace;
  if (c == ']') return stateEndValue(s, c);
  return stateBeginValue(s, c);
}

int Scanner::stateBeginValue(Scanner& s, uint8_t c) {
  if (IsSpace(c)) return kSkipSpace;
  switch (c) {
    case '{': return s.push(c, kParseObjectKey, &stateBeginStringOrEmpty, kBeginObject);
    case '[': return s.push(c, kParseArrayValue, &stateBeginValueOrEmpty, kBeginArray);
    case '"': s.step_ = &stateInString; return kBeginLiteral;
    case '-': s.step_ = &stateNeg; return kBeginLiteral;
    // Zero has its own state because no digit may follow it, unlike 1 to 9.
    case '0': s.step_ = &state0; return kBeginLiteral;
    case 't': s.step_ = &stateT; return kBeginLiteral;
    case 'f': s.step_ = &stateF; return kBeginLiteral;
    case 'n': s.step_ = &stateN; return kBeginLiteral;
    default: break;
  }
  if (c >= '1' && c <= '9') {
    s.step_ = &state1;
    return kBeginLiteral;
  }
  return s.fail(c, "looking for beginning of value");
}

int Scanner::stateBeginStringOrEmpty(Scanner& s, uint8_t c) {
  if (IsSpace(c)) return kSkipSpace;
  if (c == '}') {
    // A closing brace is an error while a key is expected, so the entry is switched first and
    // stateEndValue then closes the object as usual.
    s.parse_state_.back() = kParseObjectValue;
    return stateEndValue(s, c);
  }
  return stateBeginString(s, c);
}

int Scanner::stateBeginString(Scanner& s, uint8_t c) {
  if (IsSpace(c)) return kSkipSpace;
  if (c == '"') {
    s.step_ = &stateInString;
    return kBeginLiteral;
  }
  return s.fail(c, "looking for beginning of object key string");
}

// Judges the byte after a value or key. Number states call it with the byte that ended the number,
// while strings and words set it as the next step.
int Scanner::stateEndValue(Scanner& s, uint8_t c) {
  if (s.parse_state_.empty()) {
    s.step_ = &stateEndTop;
    s.end_top_ = true;
    return stateEndTop(s, c);
  }
  if (IsSpace(c)) {
    // Needed when a number state called in: in [1 2] the step would otherwise still be state1, and
    // the 2 would pass as another digit.
    s.step_ = &stateEndValue;
    return kSkipSpace;
  }
  switch (s.parse_state_.back()) {
    case kParseObjectKey:
      if (c == ':') {
        // Key and value share one stack entry that flips between the two, so the members of an
        // object add no depth.
        s.parse_state_.back() = kParseObjectValue;
        s.step_ = &stateBeginValue;
        return kObjectKey;
      }
      return s.fail(c, "after object key");
    case kParseObjectValue:
      if (c == ',') {
        s.parse_state_.back() = kParseObjectKey;
        s.step_ = &stateBeginString;
        return kObjectValue;
      }
      if (c == '}') return s.pop(kEndObject);
      return s.fail(c, "after object key:value pair");
    default:
      if (c == ',') {
        s.step_ = &stateBeginValue;
        return kArrayValue;
      }
      if (c == ']') return s.pop(kEndArray);
      return s.fail(c, "after array element");
  }
}

int Scanner::stateEndTop(Scanner& s, uint8_t c) {
  if (!IsSpace(c)) {
    // The error is kept for the next byte or the end of input to report.
    s.fail(c, "after top-level value");
  }
  // Returned for a bad byte too. In "1 x" the x gives kEnd, and stateError or Eof then reports the
  // stored error with offset 3.
  return kEnd;
}

int Scanner::stateInString(Scanner& s, uint8_t c) {
  if (c == '"') {
    s.step_ = &stateEndValue;
    return kContinue;
  }
  if (c == '\\') {
    s.step_ = &stateInStringEsc;
    return kContinue;
  }
  // Bytes from 0x80 up pass unchecked, so invalid UTF-8 is not a syntax error.
  if (c < 0x20) return s.fail(c, "in string literal");
  return kContinue;
}

int Scanner::stateInStringEsc(Scanner& s, uint8_t c) {
  switch (c) {
    case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
      s.step_ = &stateInString;
      return kContinue;
    case 'u':
      s.step_ = &stateInStringEscU;
      return kContinue;
    default: return s.fail(c, "in string escape code");
  }
}

int Scanner::hexDigit(Scanner& s, uint8_t c, StepFn next) {
  if (!IsHex(c)) return s.fail(c, "in \\u hexadecimal character escape");
  s.step_ = next;
  return kContinue;
}

// The suffix tells which digits are already read; the fourth digit leads back to stateInString.
int Scanner::stateInStringEscU(Scanner& s, uint8_t c) { return hexDigit(s, c, &stateInStringEscU1); }
int Scanner::stateInStringEscU1(Scanner& s, uint8_t c) { return hexDigit(s, c, &stateInStringEscU12); }
int Scanner::stateInStringEscU12(Scanner& s, uint8_t c) { return hexDigit(s, c, &stateInStringEscU123); }
int Scanner::stateInStringEscU123(Scanner& s, uint8_t c) { return hexDigit(s, c, &stateInString); }

int Scanner::stateNeg(Scanner& s, uint8_t c) {
  if (c == '0') {
    s.step_ = &state0;
    return kContinue;
  }
  if (c >= '1' && c <= '9') {
    s.step_ = &state1;
    return kContinue;
  }
  return s.fail(c, "in numeric literal");
}

int Scanner::state1(Scanner& s, uint8_t c) {
  if (IsDigit(c)) return kContinue;
  // A byte that is not a digit follows the same rules after 12 as after 0.
  return state0(s, c);
}

int Scanner::state0(Scanner& s, uint8_t c) {
  if (c == '.') {
    s.step_ = &stateDot;
    return kContinue;
  }
  if (c == 'e' || c == 'E') {
    s.step_ = &stateE;
    return kContinue;
  }
  // In "01" the 1 arrives here as the byte after a finished value, so the message speaks of a
  // top-level value and not of the number.
  return stateEndValue(s, c);
}

int Scanner::stateDot(Scanner& s, uint8_t c) {
  if (IsDigit(c)) {
    s.step_ = &stateDot0;
    return kContinue;
  }
  return s.fail(c, "after decimal point in numeric literal");
}

int Scanner::stateDot0(Scanner& s, uint8_t c) {
  if (IsDigit(c)) return kContinue;
  if (c == 'e' || c == 'E') {
    s.step_ = &stateE;
    return kContinue;
  }
  return stateEndValue(s, c);
}

int Scanner::stateE(Scanner& s, uint8_t c) {
  if (c == '+' || c == '-') {
    s.step_ = &stateESign;
    return kContinue;
  }
  // The sign is optional, but at least one digit is not: 1e5 passes straight through, while 1e+
  // still fails.
  return stateESign(s, c);
}

int Scanner::stateESign(Scanner& s, uint8_t c) {
  if (IsDigit(c)) {
    s.step_ = &stateE0;
    return kContinue;
  }
  return s.fail(c, "in exponent of numeric literal");
}

int Scanner::stateE0(Scanner& s, uint8_t c) {
  if (IsDigit(c)) return kContinue;
  return stateEndValue(s, c);
}

// The letters of true, false and null, one state each.
#define ORVANE_JSON_LETTER(state, letter, next, context) \
  int Scanner::state(Scanner& s, uint8_t c) {            \
    if (c == (letter)) {                                 \
      s.step_ = (next);                                  \
      return kContinue;                                  \
    }                                                    \
    return s.fail(c, context);                           \
  }

// The last letter of each word leads to stateEndValue, so in "truex" the x fails as a byte after
// the value.
ORVANE_JSON_LETTER(stateT, 'r', &stateTr, "in literal true (expecting 'r')")
ORVANE_JSON_LETTER(stateTr, 'u', &stateTru, "in literal true (expecting 'u')")
ORVANE_JSON_LETTER(stateTru, 'e', &stateEndValue, "in literal true (expecting 'e')")
ORVANE_JSON_LETTER(stateF, 'a', &stateFa, "in literal false (expecting 'a')")
ORVANE_JSON_LETTER(stateFa, 'l', &stateFal, "in literal false (expecting 'l')")
ORVANE_JSON_LETTER(stateFal, 's', &stateFals, "in literal false (expecting 's')")
ORVANE_JSON_LETTER(stateFals, 'e', &stateEndValue, "in literal false (expecting 'e')")
ORVANE_JSON_LETTER(stateN, 'u', &stateNu, "in literal null (expecting 'u')")
ORVANE_JSON_LETTER(stateNu, 'l', &stateNul, "in literal null (expecting 'l')")
ORVANE_JSON_LETTER(stateNul, 'l', &stateEndValue, "in literal null (expecting 'l')")

#undef ORVANE_JSON_LETTER

int Scanner::stateError(Scanner& /*s*/, uint8_t /*c*/) { return kError; }

kxerr::Error checkValid(std::string_view data, Scanner& scan) {
  scan.Reset();
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  for (size_t i = 0; i < n; ++i) {
    if (scan.InString()) {
      // Plain string bytes leave the state as it is: run over them at once.
      size_t j = i;
      while (j < n && p[j] >= 0x20 && p[j] != '"' && p[j] != '\\') ++j;
      // Skipped bytes still count for error offsets: in a string with a line break after one
      // letter, the quote and the letter make 2 and the break is reported at 3.
      scan.AddBytes(static_cast<int64_t>(j - i));
      i = j;
      // The text ended inside the string, so there is no byte left to feed and Eof reports the
      // error.
      if (i == n) break;
    }
    if (scan.Feed(p[i]) == Scanner::kError) return scan.Err();
  }
  if (scan.Eof() == Scanner::kError) return scan.Err();
  return kxerr::Error();
}

}  // namespace orvane::virla::stdlib::json
