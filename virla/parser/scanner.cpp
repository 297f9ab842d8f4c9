/*
 * Splits one source text into tokens by walking it character by character. Scan skips blanks,
 * picks a routine from the current character and returns the token's kind, position and text.
 * Those routines share a cursor: ch_ is the current character, offset_ its byte offset and
 * read_offset_ the offset just past it, and Next moves the three together while recording line
 * starts. insert_semi_ carries over from one token to the next whether a line end must yield a
 * terminator. Literals are views of the source, or of text_ where the text had to be changed.
 */
#include "virla/parser/scanner.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "util/kxerr/kxerr.h"

namespace orvane::virla::parser {

using token::Token;

namespace {

constexpr char32_t kBom = 0xFEFF;
constexpr char32_t kRuneError = 0xFFFD;

bool IsLetter(int ch) {
  return ('a' <= ch && ch <= 'z') || ('A' <= ch && ch <= 'Z') || ch == '_' ||
         (ch >= 0x80 && u_isalpha(static_cast<UChar32>(ch)));
}

// Beyond ASCII this accepts other scripts' decimal digits, which may continue an identifier. They
// cannot start a number, because Scan tests for that with IsDecimal.
bool IsDigit(int ch) {
  return ('0' <= ch && ch <= '9') ||
         (ch >= 0x80 && u_charType(static_cast<UChar32>(ch)) == U_DECIMAL_DIGIT_NUMBER);
}

bool IsDecimal(int ch) { return '0' <= ch && ch <= '9'; }

// Bytes that runs of are read at once (Scanner::SkipRun). None of them is a
// newline, a NUL or part of a multi-byte character, whose reading by Next
// records a line or an error.
bool IsAsciiWordByte(char ch) {
  return ('a' <= ch && ch <= 'z') || ('A' <= ch && ch <= 'Z') || ('0' <= ch && ch <= '9') ||
         ch == '_';
}

bool IsBlankByte(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

// Leaves out '\r' so that ScanComment sees each one and can count it.
bool IsCommentByte(char ch) {
  return static_cast<unsigned char>(ch) < 0x80 && ch != '\n' && ch != '\r' && ch != '\0';
}

// Stops at the quote and the backslash, the two bytes ScanString has to act on, and at a newline,
// which ends the literal with an error.
bool IsPlainStringByte(char ch) {
  return static_cast<unsigned char>(ch) < 0x80 && ch != '\n' && ch != '\0' && ch != '"' &&
         ch != '\\';
}

// The result 16 for a non-digit is not below any base in use, so one comparison with the base
// rejects both a wrong digit and a non-digit, including the -1 at the end of the source.
int DigitVal(int ch) {
  if ('0' <= ch && ch <= '9') return ch - '0';
  if ('a' <= ch && ch <= 'f') return ch - 'a' + 10;
  if ('A' <= ch && ch <= 'F') return ch - 'A' + 10;
  return 16;
}

// Folds ASCII letters only: 'X' (0x58) becomes 'x' (0x78). The end marker -1 has every bit set and
// stays -1.
int Lower(int ch) { return ch | 0x20; }

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t ch) {
  if (ch == ' ') return true;
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(ch)) & kPrintable) != 0;
}

// "U+0023 '#'": the code point with at least four upper-case hex digits and,
// when printable, the character in single quotes.
std::string CodePointText(char32_t ch) {
  std::string s = fmt::format("U+{:04X}", static_cast<uint32_t>(ch));
  if (IsPrint(ch)) {
    s += " '";
    AppendRune(s, ch);
    s += '\'';
  }
  return s;
}

// Drops carriage returns, except in a block comment one between a "*" and
// the closing "/" (keeping it stops the comment from closing early).
void StripCR(std::string_view b, bool comment, std::string& c) {
  c.clear();
  c.reserve(b.size());
  for (size_t j = 0; j < b.size(); ++j) {
    const char ch = b[j];
    if (ch != '\r' ||
        (comment && c.size() > 2 && c.back() == '*' && j + 1 < b.size() && b[j + 1] == '/')) {
      c.push_back(ch);
    }
  }
}

}  // namespace

// The lead byte fixes the length and the smallest code point allowed for it; continuation bytes
// then add six bits each. For C3 A9, r starts as 3 and becomes (3 << 6) | 0x29 = 0xE9, with width
// 2. Malformed input gives width 1, so a caller moves on by a single byte and tries again there.
DecodedRune DecodeRune(std::string_view s) noexcept {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t r;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // Checked before the loop, which can then index the continuation bytes without passing the end
  // of s.
  if (s.size() < static_cast<size_t>(need) + 1) return {kRuneError, 1};
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. E0 80 80, for example,
  // decodes to 0, below the minimum of 0x800 for three bytes.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

// The lead byte takes the top bits and each further byte six more. U+20AC becomes E2 82 AC: 0x20AC
// >> 12 is 2, the middle six bits are 2 and the low six are 0x2C.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The common step, an ASCII character after anything but a newline, is
// made inline; everything else goes through NextSlow.
inline void Scanner::Next() {
  // A newline as the current character needs the slow path, since stepping off it is what records
  // the next line's start.
  if (static_cast<size_t>(read_offset_) < src_.size() && ch_ != '\n') {
    const auto b = static_cast<unsigned char>(src_[read_offset_]);
    if (b != 0 && b < 0x80) {
      offset_ = read_offset_++;
      ch_ = b;
      return;
    }
  }
  NextSlow();
}

// Handles what the inline step leaves out: stepping off a newline, NUL, multi-byte characters and
// the end of the source. Calling it again at the end changes nothing, because ch_ is then -1 and
// offset_ already equals the source size.
void Scanner::NextSlow() {
  if (static_cast<size_t>(read_offset_) < src_.size()) {
    offset_ = read_offset_;
    // offset_ has already moved to the character after the newline, which is the line start to
    // record.
    if (ch_ == '\n') file_->AddLine(offset_);
    int r = static_cast<unsigned char>(src_[read_offset_]);
    int w = 1;
    if (r == 0) {
      ReportError(offset_, "illegal character NUL");
    } else if (r >= 0x80) {
      const DecodedRune d = DecodeRune(src_.substr(read_offset_));
      r = static_cast<int>(d.rune);
      w = d.width;
      // The width tells a decoding failure from a genuine U+FFFD in the source, which is three
      // bytes long.
      if (d.rune == kRuneError && w == 1) {
        ReportError(offset_, "illegal UTF-8 encoding");
      } else if (d.rune == kBom && offset_ > 0) {
        ReportError(offset_, "illegal byte order mark");
      }
    }
    read_offset_ += w;
    ch_ = r;
  } else {
    offset_ = static_cast<int>(src_.size());
    // A source that ends in a newline has a last, empty line starting at its size: "a\n" records
    // offset 2.
    if (ch_ == '\n') file_->AddLine(offset_);
    ch_ = -1;
  }
}

Scanner::Scanner(SourceFile* file, std::string_view src, ScannerErrorHandler error_handler,
                 unsigned mode)
    : file_(file), src_(src), error_handler_(std::move(error_handler)), mode_(mode) {
  // Offsets into src are later turned into positions in file, so the two sizes have to agree
  // before anything is read.
  if (static_cast<size_t>(file->Size) != src.size()) {
    kxerr::Raise(kxerr::Newf("file size ({}) does not match src len ({})", file->Size, src.size()));
  }
  // The line table at its final size at once, not grown line by line.
  file->Lines.reserve(file->Lines.size() +
                      static_cast<size_t>(std::count(src.begin(), src.end(), '\n')));
  // Loads the first character, as Scan expects ch_ to be current on entry. The initial blank in
  // ch_ keeps this step from recording a line.
  Next();
  if (ch_ == static_cast<int>(kBom)) Next();  // a leading byte order mark is no token
}

std::unique_ptr<Scanner> NewScanner(SourceFile* file, std::string_view src,
                                    ScannerErrorHandler error_handler, unsigned mode) {
  return std::make_unique<Scanner>(file, src, std::move(error_handler), mode);
}

// Without a handler errors are dropped. They are also held back while FindLineEnd looks ahead,
// because the same characters are read again and would be reported twice.
void Scanner::ReportError(int offset, const std::string& msg) {
  if (error_handler_ && !silent_) error_handler_(file_->Position(file_->FileSetPos(offset)), msg);
}

// Looks at the byte after the current character without moving; 0 stands for the end of the
// source.
unsigned char Scanner::Peek() const {
  return static_cast<size_t>(read_offset_) < src_.size()
             ? static_cast<unsigned char>(src_[read_offset_])
             : 0;
}

// With "abc+" and 'a' current, end becomes 3, offset_ 2 and ch_ 'c', so the following Next reads
// '+'. Skipped bytes bypass Next, so in_run must refuse newlines, NUL and non-ASCII bytes, or
// their lines and errors would be lost.
void Scanner::SkipRun(bool (*in_run)(char)) {
  size_t end = static_cast<size_t>(read_offset_);
  while (end < src_.size() && in_run(src_[end])) ++end;
  // An empty run must leave ch_ alone: after a multi-byte character, the byte before end is only
  // that character's last byte.
  if (end == static_cast<size_t>(read_offset_)) return;
  offset_ = static_cast<int>(end) - 1;
  read_offset_ = static_cast<int>(end);
  ch_ = static_cast<unsigned char>(src_[end - 1]);
}

// A newline is a blank only while no terminator is pending; otherwise the loop stops on it and
// Scan turns it into one.
void Scanner::SkipWhitespace() {
  while (ch_ == ' ' || ch_ == '\t' || (ch_ == '\n' && !insert_semi_) || ch_ == '\r') {
    if (ch_ != '\n') SkipRun(IsBlankByte);
    Next();
  }
}

// Whether the comment starting here (its first "/" consumed) reaches the end
// of the line, so that a pending terminator goes before it. Leaves the
// scanner where it was.
bool Scanner::FindLineEnd() {
  const int start = offset_ - 1;
  silent_ = true;
  bool found = false;
  while (ch_ == '/' || ch_ == '*') {
    if (ch_ == '/') {
      found = true;  // a line comment always reaches the line end
      break;
    }
    Next();
    bool closed = false;
    while (ch_ >= 0) {
      const int ch = ch_;
      if (ch == '\n') {
        found = true;
        break;
      }
      Next();
      if (ch == '*' && ch_ == '/') {
        Next();
        closed = true;
        break;
      }
    }
    if (found) break;
    (void)closed;  // an unterminated comment ends at the end of the source
    SkipWhitespace();
    // Also covers an unterminated comment, where ch_ is already -1.
    if (ch_ < 0 || ch_ == '\n') {
      found = true;
      break;
    }
    if (ch_ != '/') break;  // another token follows on this line
    Next();
  }
  silent_ = false;
  // ch_ may be a newline at this point; overwriting it first keeps the Next below from recording a
  // line start at the wrong offset. That Next brings back the comment's second character.
  ch_ = '/';
  offset_ = start;
  read_offset_ = start + 1;
  Next();
  return found;
}

std::string_view Scanner::ScanComment() {
  // The first "/" is consumed; ch_ is "/" or "*".
  const int offs = offset_ - 1;
  // Carriage returns are counted so that a comment without them can be returned as a view of the
  // source, with no copy.
  int num_cr = 0;
  if (ch_ == '/') {
    Next();
    while (ch_ != '\n' && ch_ >= 0) {
      if (ch_ == '\r') {
        ++num_cr;
      } else {
        SkipRun(IsCommentByte);
      }
      Next();
    }
  } else {
    Next();
    bool terminated = false;
    while (ch_ >= 0) {
      const int ch = ch_;
      if (ch == '\r') ++num_cr;
      Next();
      if (ch == '*' && ch_ == '/') {
        Next();
        terminated = true;
        break;
      }
    }
    if (!terminated) ReportError(offs, "comment not terminated");
  }
  std::string_view lit = src_.substr(offs, offset_ - offs);
  // In a line comment the last '\r' belongs to a "\r\n" line end. Trimming it from the view avoids
  // the copy when it is the only one.
  if (num_cr > 0 && lit.size() >= 2 && lit[1] == '/' && lit.back() == '\r') {
    lit.remove_suffix(1);
    --num_cr;
  }
  if (num_cr == 0) return lit;
  StripCR(lit, lit[1] == '*', text_);
  return text_;
}

// Expects the current character to be a letter. The ASCII run is jumped over at once, so the loop
// repeats only when a non-ASCII letter or digit follows, as in "aéb".
std::string_view Scanner::ScanIdentifier() {
  const int offs = offset_;
  do {
    SkipRun(IsAsciiWordByte);
    Next();
  } while (IsLetter(ch_) || IsDigit(ch_));
  return src_.substr(offs, offset_ - offs);
}

void Scanner::ScanDigits(int base) {
  while (ch_ == '_' || DigitVal(ch_) < base) Next();
}

// Int turns into Float on a fraction or an exponent. "0x1p-2" takes 16 as its base, stops at 'p',
// then reads the sign and decimal exponent digits. In base 16 an 'e' is consumed as a digit and
// does not start an exponent.
Token Scanner::ScanNumber() {
  int base = 10;
  Token tok = Token::Int;
  if (ch_ != '.') {
    if (ch_ == '0') {
      Next();
      switch (Lower(ch_)) {
        case 'x':
          Next();
          base = 16;
          break;
        case 'o':
          Next();
          base = 8;
          break;
        case 'b':
          Next();
          base = 2;
          break;
        default:
          break;
      }
    }
    ScanDigits(base);
  }
  // Base 8 and base 2 literals take no fraction, so a dot after them is left for the next token.
  if (ch_ == '.' && (base == 10 || base == 16)) {
    Next();
    tok = Token::Float;
    ScanDigits(base);
  }
  if (ch_ == 'e' || ch_ == 'E' || ch_ == 'p' || ch_ == 'P') {
    Next();
    tok = Token::Float;
    if (ch_ == '+' || ch_ == '-') Next();
    if (DigitVal(ch_) < 10) {
      ScanDigits(10);
    } else {
      ReportError(offset_, "exponent has no digits");
    }
  }
  return tok;
}

// Called with the backslash consumed. On an unknown escape or a bad digit the offending character
// stays current, so the caller's loop can still see a closing quote or a newline there.
bool Scanner::ScanEscape(char32_t quote) {
  const int offs = offset_;
  int n;
  uint32_t base;
  uint32_t max;
  switch (ch_) {
    case 'a':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'v':
    case '\\':
      Next();
      return true;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      n = 3, base = 8, max = 255;
      break;
    case 'x':
      Next();
      n = 2, base = 16, max = 255;
      break;
    case 'u':
      Next();
      n = 4, base = 16, max = 0x10FFFF;
      break;
    case 'U':
      Next();
      n = 8, base = 16, max = 0x10FFFF;
      break;
    default:
      // Only the quote of the enclosing literal may be escaped: \' is valid in a rune literal and
      // unknown in a string.
      if (ch_ == static_cast<int>(quote)) {
        Next();
        return true;
      }
      ReportError(offs, ch_ < 0 ? "escape sequence not terminated" : "unknown escape sequence");
      return false;
  }
  // Eight hex digits at most fill 32 bits, so x cannot overflow before the range check.
  uint32_t x = 0;
  for (; n > 0; --n) {
    const auto d = static_cast<uint32_t>(DigitVal(ch_));
    if (d >= base) {
      ReportError(offset_, ch_ < 0
                               ? std::string("escape sequence not terminated")
                               : "illegal character " + CodePointText(static_cast<char32_t>(ch_)) +
                                     " in escape sequence");
      return false;
    }
    x = x * base + d;
    Next();
  }
  if (x > max || (x >= 0xD800 && x < 0xE000)) {
    ReportError(offs, "escape sequence is invalid Unicode code point");
    return false;
  }
  return true;
}

void Scanner::ScanRune() {
  const int offs = offset_ - 1;
  bool valid = true;
  int n = 0;
  for (;;) {
    const int ch = ch_;
    // The newline is not consumed, so the scan resumes at the line end and a terminator can still
    // be inserted there.
    if (ch == '\n' || ch < 0) {
      ReportError(offs, "rune literal not terminated");
      valid = false;
      break;
    }
    Next();
    if (ch == '\'') break;
    // An escape counts as one character, because ScanEscape consumes the rest of it. '' ends with
    // n at 0 and 'ab' with 2, and both are reported.
    ++n;
    if (ch == '\\' && !ScanEscape('\'')) valid = false;
  }
  if (valid && n != 1) ReportError(offs, "illegal rune literal");
}

void Scanner::ScanString() {
  const int offs = offset_ - 1;
  for (;;) {
    const int ch = ch_;
    if (ch == '\n' || ch < 0) {
      ReportError(offs, "string literal not terminated");
      break;
    }
    // ch keeps the character from before the jump, so the tests below still judge that one and not
    // the end of the run.
    if (IsPlainStringByte(static_cast<char>(ch))) SkipRun(IsPlainStringByte);
    Next();
    if (ch == '"') break;
    if (ch == '\\') (void)ScanEscape('"');  // reported inside; the literal goes on
  }
}

// Backslashes and newlines are ordinary content here. Each character goes through Next, so lines
// inside the literal are recorded.
std::string_view Scanner::ScanRawString() {
  const int offs = offset_ - 1;
  bool has_cr = false;
  for (;;) {
    const int ch = ch_;
    if (ch < 0) {
      ReportError(offs, "raw string literal not terminated");
      break;
    }
    Next();
    if (ch == '`') break;
    if (ch == '\r') has_cr = true;
  }
  std::string_view lit = src_.substr(offs, offset_ - offs);
  if (!has_cr) return lit;
  StripCR(lit, false, text_);
  return text_;
}

Token Scanner::Switch2(Token tok0, Token tok1) {
  if (ch_ == '=') {
    Next();
    return tok1;
  }
  return tok0;
}

Token Scanner::Switch3(Token tok0, Token tok1, char32_t ch2, Token tok2) {
  if (ch_ == '=') {
    Next();
    return tok1;
  }
  if (ch_ == static_cast<int>(ch2)) {
    Next();
    return tok2;
  }
  return tok0;
}

// Takes the longest match. With the first '<' consumed, "<=" gives tok1, "<<" tok2 and "<<=" tok3.
Token Scanner::Switch4(Token tok0, Token tok1, char32_t ch2, Token tok2, Token tok3) {
  if (ch_ == '=') {
    Next();
    return tok1;
  }
  if (ch_ == static_cast<int>(ch2)) {
    Next();
    if (ch_ == '=') {
      Next();
      return tok3;
    }
    return tok2;
  }
  return tok0;
}

// Each pass reads one token; the loop repeats only after a skipped comment. Apart from identifiers
// and numbers, the first character is consumed before the switch, so the helpers see the second
// one in ch_.
ScannedToken Scanner::Scan() {
  for (;;) {
    SkipWhitespace();
    ScannedToken t;
    t.pos = file_->FileSetPos(offset_);
    // Whether this token may end a statement. It stays false for tokens such as operators and
    // opening brackets, so "a +" carries on to the next line without a terminator.
    bool insert_semi = false;
    const int start = offset_;

    if (IsLetter(ch_)) {
      t.literal = ScanIdentifier();
      t.tok = token::Lookup(t.literal);
      switch (t.tok) {
        case Token::Ident:
        case Token::Break:
        case Token::Continue:
        case Token::Return:
        case Token::Export:
        case Token::True:
        case Token::False:
        case Token::Undefined:
          insert_semi = true;
          break;
        default:
          break;
      }
    } else if (IsDecimal(ch_) || (ch_ == '.' && IsDecimal(Peek()))) {
      insert_semi = true;
      t.tok = ScanNumber();
      t.literal = src_.substr(start, offset_ - start);
    } else {
      const int ch = ch_;
      Next();
      switch (ch) {
        case -1:
          // A last line without a newline still gets its terminator: "x" gives Ident, Semicolon,
          // then Eof.
          if (insert_semi_) {
            insert_semi_ = false;
            return {Token::Semicolon, "\n", t.pos};
          }
          t.tok = Token::Eof;
          break;
        case '\n':
          // Reached only while a terminator is pending.
          insert_semi_ = false;
          return {Token::Semicolon, "\n", t.pos};
        case '"':
          insert_semi = true;
          t.tok = Token::String;
          ScanString();
          t.literal = src_.substr(start, offset_ - start);
          break;
        case '\'':
          insert_semi = true;
          t.tok = Token::Char;
          ScanRune();
          t.literal = src_.substr(start, offset_ - start);
          break;
        case '`':
          insert_semi = true;
          t.tok = Token::String;
          t.literal = ScanRawString();
          break;
        case ':':
          t.tok = Switch2(Token::Colon, Token::Define);
          break;
        case '.':
          t.tok = Token::Period;
          // Needs both further dots in view before consuming either, so ".." comes out as two
          // Period tokens.
          if (ch_ == '.' && Peek() == '.') {
            Next();
            Next();
            t.tok = Token::Ellipsis;
          }
          break;
        case ',':
          t.tok = Token::Comma;
          break;
        case '?':
          t.tok = Token::Question;
          break;
        case ';':
          t.tok = Token::Semicolon;
          t.literal = ";";
          break;
        case '(':
          t.tok = Token::LParen;
          break;
        case ')':
          insert_semi = true;
          t.tok = Token::RParen;
          break;
        case '[':
          t.tok = Token::LBrack;
          break;
        case ']':
          insert_semi = true;
          t.tok = Token::RBrack;
          break;
        case '{':
          t.tok = Token::LBrace;
          break;
        case '}':
          insert_semi = true;
          t.tok = Token::RBrace;
          break;
        case '+':
          t.tok = Switch3(Token::Add, Token::AddAssign, '+', Token::Inc);
          insert_semi = t.tok == Token::Inc;
          break;
        case '-':
          t.tok = Switch3(Token::Sub, Token::SubAssign, '-', Token::Dec);
          insert_semi = t.tok == Token::Dec;
          break;
        case '*':
          t.tok = Switch2(Token::Mul, Token::MulAssign);
          break;
        case '/':
          if (ch_ == '/' || ch_ == '*') {
            // "x // c" thus gives Ident, then Semicolon at the position of the comment, then the
            // comment if it is wanted.
            if (insert_semi_ && FindLineEnd()) {
              // The terminator goes first; the comment is scanned next time.
              ch_ = '/';
              offset_ = start;
              read_offset_ = start + 1;
              // Cleared so that scanning the comment next time does not produce a second
              // terminator.
              insert_semi_ = false;
              return {Token::Semicolon, "\n", t.pos};
            }
            std::string_view comment = ScanComment();
            if ((mode_ & ScanComments) == 0) {
              // If a terminator was pending, FindLineEnd has found another token after the comment
              // on the same line, so none is due.
              insert_semi_ = false;
              continue;
            }
            t.tok = Token::Comment;
            t.literal = comment;
          } else {
            t.tok = Switch2(Token::Quo, Token::QuoAssign);
          }
          break;
        case '%':
          t.tok = Switch2(Token::Rem, Token::RemAssign);
          break;
        case '^':
          t.tok = Switch2(Token::Xor, Token::XorAssign);
          break;
        case '<':
          t.tok = Switch4(Token::Less, Token::LessEq, '<', Token::Shl, Token::ShlAssign);
          break;
        case '>':
          t.tok = Switch4(Token::Greater, Token::GreaterEq, '>', Token::Shr, Token::ShrAssign);
          break;
        case '=':
          t.tok = Switch2(Token::Assign, Token::Equal);
          break;
        case '!':
          t.tok = Switch2(Token::Not, Token::NotEqual);
          break;
        case '&':
          if (ch_ == '^') {
            Next();
            t.tok = Switch2(Token::AndNot, Token::AndNotAssign);
          } else {
            t.tok = Switch3(Token::And, Token::AndAssign, '&', Token::LAnd);
          }
          break;
        case '|':
          t.tok = Switch3(Token::Or, Token::OrAssign, '|', Token::LOr);
          break;
        default:
          // A byte order mark gets no second report, since NextSlow reported it when it was read.
          if (ch != static_cast<int>(kBom)) {
            ReportError(start, "illegal character " + CodePointText(static_cast<char32_t>(ch)));
          }
          insert_semi = insert_semi_;  // an illegal character leaves the pending terminator alone
          t.tok = Token::Illegal;
          text_.clear();
          AppendRune(text_, static_cast<char32_t>(ch));
          t.literal = text_;
          break;
      }
    }
    // With DontInsertSemis set, insert_semi_ keeps its initial false, so newlines are plain blanks
    // throughout.
    if ((mode_ & DontInsertSemis) == 0) insert_semi_ = insert_semi;
    return t;
  }
}

}  // namespace orvane::virla::parser
