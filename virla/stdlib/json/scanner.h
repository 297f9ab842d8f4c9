// The byte-at-a-time JSON state machine of the scripting language's codec: it
// decides what is well-formed JSON and words the syntax errors, for the
// decoder's validation pass and for re-indenting. A Scanner belongs to one
// pass on one thread; the functions here keep no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::virla::stdlib::json {

// SyntaxError is malformed JSON: its text is the message alone; Offset is
// the number of bytes read when the error was found (just past the
// offending byte, or the input length when the input ended early).
class SyntaxError final : public kxerr::ErrorNode {
 public:
  SyntaxError(std::string msg, int64_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string_view Text() const noexcept override { return msg_; }
  int64_t Offset() const noexcept { return offset_; }

 private:
  std::string msg_;
  int64_t offset_;
};

// The deepest nesting of arrays and objects the scanner accepts: the next
// open bracket fails with "exceeded max depth". It bounds the recursion of
// the decoder and of the encoder, so that no document can exhaust a stack.
inline constexpr int kMaxNestingDepth = 10000;

class Scanner {
 public:
  // The answer for each byte.
  enum Op : int {
    kContinue = 0,       // the byte belongs to the literal being read
    kBeginLiteral = 1,   // a string, number, true, false or null begins
    kBeginObject = 2,
    kObjectKey = 3,      // the colon after a key was read
    kObjectValue = 4,    // the comma after a value was read
    kEndObject = 5,
    kBeginArray = 6,
    kArrayValue = 7,     // the comma after an element was read
    kEndArray = 8,
    kSkipSpace = 9,
    kEnd = 10,           // the top-level value has ended
    kError = 11,         // Err() is set
  };

  Scanner() { Reset(); }

  // Back to the start of a document, no bytes counted.
  void Reset();
  // Feed counts one byte and steps with it.
  int Feed(uint8_t c) {
    ++bytes_;
    return step_(*this, c);
  }
  // Step steps with one byte without counting it.
  int Step(uint8_t c) { return step_(*this, c); }
  // Eof is the final answer once the bytes have run out: kEnd for a complete
  // document, else kError with Err() set.
  int Eof();
  // The first syntax error found (a SyntaxError), or none.
  const kxerr::Error& Err() const noexcept { return err_; }
  // True while the scanner is inside a string literal: every byte from 0x20
  // up other than '"' and '\\' then continues the literal.
  bool InString() const noexcept;
  int64_t Bytes() const noexcept { return bytes_; }
  void AddBytes(int64_t n) noexcept { bytes_ += n; }

 private:
  using StepFn = int (*)(Scanner&, uint8_t);

  static int stateBeginValueOrEmpty(Scanner& s, uint8_t c);
  static int stateBeginValue(Scanner& s, uint8_t c);
  static int stateBeginStringOrEmpty(Scanner& s, uint8_t c);
  static int stateBeginString(Scanner& s, uint8_t c);
  static int stateEndValue(Scanner& s, uint8_t c);
  static int stateEndTop(Scanner& s, uint8_t c);
  static int stateInString(Scanner& s, uint8_t c);
  static int stateInStringEsc(Scanner& s, uint8_t c);
  static int stateInStringEscU(Scanner& s, uint8_t c);
  static int stateInStringEscU1(Scanner& s, uint8_t c);
  static int stateInStringEscU12(Scanner& s, uint8_t c);
  static int stateInStringEscU123(Scanner& s, uint8_t c);
  static int stateNeg(Scanner& s, uint8_t c);
  static int state1(Scanner& s, uint8_t c);
  static int state0(Scanner& s, uint8_t c);
  static int stateDot(Scanner& s, uint8_t c);
  static int stateDot0(Scanner& s, uint8_t c);
  static int stateE(Scanner& s, uint8_t c);
  static int stateESign(Scanner& s, uint8_t c);
  static int stateE0(Scanner& s, uint8_t c);
  static int stateT(Scanner& s, uint8_t c);
  static int stateTr(Scanner& s, uint8_t c);
  static int stateTru(Scanner& s, uint8_t c);
  static int stateF(Scanner& s, uint8_t c);
  static int stateFa(Scanner& s, uint8_t c);
  static int stateFal(Scanner& s, uint8_t c);
  static int stateFals(Scanner& s, uint8_t c);
  static int stateN(Scanner& s, uint8_t c);
  static int stateNu(Scanner& s, uint8_t c);
  static int stateNul(Scanner& s, uint8_t c);
  static int stateError(Scanner& s, uint8_t c);

  // The parse-state entries.
  enum : uint8_t { kParseObjectKey = 0, kParseObjectValue = 1, kParseArrayValue = 2 };

  // One digit of a \u escape, then next.
  static int hexDigit(Scanner& s, uint8_t c, StepFn next);
  int push(uint8_t c, uint8_t state, StepFn next, int op);
  int pop(int op);
  int fail(uint8_t c, std::string_view context);

  StepFn step_ = nullptr;
  bool end_top_ = false;
  std::vector<uint8_t> parse_state_;
  kxerr::Error err_;
  int64_t bytes_ = 0;
};

// quoteChar is the byte as the messages show it: between single quotes,
// escaped as a character literal ('\'' for the quote itself, '"' for the
// double quote, '\n', '\x00', '\u0080', 'é' for 0xE9).
std::string quoteChar(uint8_t c);

// checkValid feeds every byte of data to a freshly reset scanner and gives
// the first syntax error, or none.
kxerr::Error checkValid(std::string_view data, Scanner& scan);

}  // namespace orvane::virla::stdlib::json
