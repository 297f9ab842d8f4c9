// The Virla scanner: turns the bytes of one source file into tokens for the
// parser, records the file's line starts, inserts statement terminators at
// line ends and reports lexical errors through a handler. It never stops on
// an error: every call returns a token.
//
// Thread safety: a scanner belongs to one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "virla/parser/source_file.h"
#include "virla/token/token.h"

namespace orvane::virla::parser {

// Receives every lexical error with its position and message.
using ScannerErrorHandler = std::function<void(const SourceFilePos& pos, const std::string& msg)>;

// ScanMode bits.
enum ScanMode : unsigned {
  ScanComments = 1,     // return comments as Comment tokens instead of skipping them
  DontInsertSemis = 2,  // no automatic terminators
};

struct ScannedToken {
  token::Token tok = token::Token::Illegal;
  // Identifier or keyword text; the exact source text of a literal (raw
  // strings without carriage returns); the comment; ";" or "\n" (inserted)
  // for a terminator; the character of an Illegal token; otherwise empty.
  // Valid until the scanner's next Scan: most texts are views of the source,
  // the few that differ from it live in the scanner.
  std::string_view literal;
  Pos pos = kNoPos;
};

class Scanner {
 public:
  // REQUIRES (else a kxerr::Fault): src.size() == file->Size. src must outlive
  // the scanner; the scanner records the file's line starts.
  Scanner(SourceFile* file, std::string_view src, ScannerErrorHandler error_handler, unsigned mode);
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The next token; Eof for ever once the source is exhausted.
  ScannedToken Scan();

 private:
  void Next();
  void NextSlow();
  unsigned char Peek() const;
  void ReportError(int offset, const std::string& msg);
  // Makes the last of the run of bytes after the current character for which
  // in_run holds the current character, so that Next goes on after the run.
  // REQUIRES: the current character is no newline.
  void SkipRun(bool (*in_run)(char));
  void SkipWhitespace();
  bool FindLineEnd();
  std::string_view ScanComment();
  std::string_view ScanIdentifier();
  token::Token ScanNumber();
  void ScanDigits(int base);
  bool ScanEscape(char32_t quote);
  void ScanRune();
  void ScanString();
  std::string_view ScanRawString();
  token::Token Switch2(token::Token tok0, token::Token tok1);
  token::Token Switch3(token::Token tok0, token::Token tok1, char32_t ch2, token::Token tok2);
  token::Token Switch4(token::Token tok0, token::Token tok1, char32_t ch2, token::Token tok2,
                       token::Token tok3);

  SourceFile* file_;
  std::string_view src_;
  ScannerErrorHandler error_handler_;
  unsigned mode_;
  bool silent_ = false;  // set while looking ahead: those characters are read again later

  int ch_ = ' ';  // current character; -1 at the end
  int offset_ = 0;
  int read_offset_ = 0;
  bool insert_semi_ = false;
  // The text of the last token when it is not a piece of the source.
  std::string text_;
};

// NewScanner: a scanner over file and src (see the constructor).
std::unique_ptr<Scanner> NewScanner(SourceFile* file, std::string_view src,
                                    ScannerErrorHandler error_handler, unsigned mode);

// Decodes one UTF-8 sequence at the start of s: the code point and its width;
// {U+FFFD, 1} for an invalid or truncated sequence, {U+FFFD, 0} for an empty s.
struct DecodedRune {
  char32_t rune;
  int width;
};
DecodedRune DecodeRune(std::string_view s) noexcept;
// Appends the UTF-8 encoding of r (U+FFFD for an invalid code point).
void AppendRune(std::string& out, char32_t r);

}  // namespace orvane::virla::parser
