/*
 * Checks the scanner by turning each result into text and comparing it whole. ScanAll is the
 * common path: it puts the source into a fresh file set, scans until EOF and returns the tokens,
 * the errors and the recorded line starts together. Each table test looks at one of these, so a
 * case in the error table says nothing about its tokens. Offsets count from the start of the
 * source, whatever base the file got in its set.
 */
#include "virla/parser/scanner.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::virla::parser {
namespace {

using token::Token;

struct Scanned {
  std::string tokens;               // "IDENT(x)@0 ;(\n)@1 EOF@2"
  std::vector<std::string> errors;  // "line:column: message"
  std::vector<int> lines;
};

// A backslash passes through unchanged, so a real newline and the two characters of a written \n
// look alike in the expected text.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// The file's size must equal src.size(), or the Scanner constructor raises a fault. The file set
// dies on return, so the result holds copies and no pointer into it.
Scanned ScanAll(const std::string& src, unsigned mode = 0) {
  auto set = NewFileSet();
  SourceFile* f = set->AddFile("t", -1, static_cast<int>(src.size()));
  Scanned out;
  Scanner s(
      f, src,
      [&](const SourceFilePos& p, const std::string& msg) {
        out.errors.push_back(std::to_string(p.Line) + ":" + std::to_string(p.Column) + ": " + msg);
      },
      mode);
  // Bounds the loop: a scanner that never reached EOF would give a mismatch after 1000 tokens
  // instead of a hanging test.
  for (int guard = 0; guard < 1000; ++guard) {
    ScannedToken t = s.Scan();
    if (!out.tokens.empty()) out.tokens += ' ';
    out.tokens += token::String(t.tok);
    // A literal equal to the token's own text is left out. This is what tells semicolons apart: a
    // written one prints as ";@1", an inserted one as ";(\n)@3".
    if (!t.literal.empty() && t.literal != token::String(t.tok))
      out.tokens += "(" + Escape(t.literal) + ")";
    out.tokens += "@" + std::to_string(t.pos - f->Base);
    if (t.tok == Token::Eof) break;
  }
  // Read only after the loop, because the line starts are recorded while the source is being
  // scanned.
  out.lines = f->Lines;
  return out;
}

TEST(ScannerTest, TokenStreams) {
  struct Case {
    std::string name;
    std::string src;
    std::string tokens;
  };
  const Case cases[] = {
      {"line end after identifier", "x\n", "IDENT(x)@0 ;(\\n)@1 EOF@2"},
      {"end of source after identifier", "x", "IDENT(x)@0 ;(\\n)@1 EOF@1"},
      {"line comment takes the terminator", "x // c\ny",
       "IDENT(x)@0 ;(\\n)@2 IDENT(y)@7 ;(\\n)@8 EOF@8"},
      {"one-line block comment", "x /* a */ y", "IDENT(x)@0 IDENT(y)@10 ;(\\n)@11 EOF@11"},
      {"block comment with newline", "x /* a\n */ y",
       "IDENT(x)@0 ;(\\n)@2 IDENT(y)@11 ;(\\n)@12 EOF@12"},
      {"block comment then line end", "x /* a */ \ny",
       "IDENT(x)@0 ;(\\n)@2 IDENT(y)@11 ;(\\n)@12 EOF@12"},
      {"block comments then token", "x /* a */ /* b */ y",
       "IDENT(x)@0 IDENT(y)@18 ;(\\n)@19 EOF@19"},
      {"block comment then line comment", "x /* a */ // b\ny",
       "IDENT(x)@0 ;(\\n)@2 IDENT(y)@15 ;(\\n)@16 EOF@16"},
      {"block comment then division", "x /* a */ / y",
       "IDENT(x)@0 /@10 IDENT(y)@12 ;(\\n)@13 EOF@13"},
      {"block comment at end of source", "x /* a */", "IDENT(x)@0 ;(\\n)@2 EOF@9"},
      {"comment without pending terminator", "a = // c\nb",
       "IDENT(a)@0 =@2 IDENT(b)@9 ;(\\n)@10 EOF@10"},
      {"if takes no terminator", "if\n", "if@0 EOF@3"},
      {"return takes one", "return\n", "return@0 ;(\\n)@6 EOF@7"},
      {"keywords that take one", "break\ncontinue\nexport\ntrue\nfalse\nundefined\n",
       "break@0 ;(\\n)@5 continue@6 ;(\\n)@14 export@15 ;(\\n)@21 true@22 ;(\\n)@26 false@27 "
       ";(\\n)@32 "
       "undefined@33 ;(\\n)@42 EOF@43"},
      {"keywords that take none", "else\nfor\nfunc\nerror\nimmutable\nin\nimport\n",
       "else@0 for@5 func@9 error@14 immutable@20 in@30 import@33 EOF@40"},
      {"closing brackets", ")\n]\n}\n", ")@0 ;(\\n)@1 ]@2 ;(\\n)@3 }@4 ;(\\n)@5 EOF@6"},
      {"increment", "a++\n", "IDENT(a)@0 ++@1 ;(\\n)@3 EOF@4"},
      {"operator at line end", "a+\n", "IDENT(a)@0 +@1 EOF@3"},
      {"written semicolon", "a;b", "IDENT(a)@0 ;@1 IDENT(b)@2 ;(\\n)@3 EOF@3"},
      {"dots", "1..2", "FLOAT(1.)@0 FLOAT(.2)@2 ;(\\n)@4 EOF@4"},
      {"binary digits stop", "0b102", "INT(0b10)@0 INT(2)@4 ;(\\n)@5 EOF@5"},
      {"hex float", "0x1p-2", "FLOAT(0x1p-2)@0 ;(\\n)@6 EOF@6"},
      {"number forms", "0x1F 0o17 017 08 1_000 1.5e3 .5 1e+2 0x1.8p1 0b1.1",
       "INT(0x1F)@0 INT(0o17)@5 INT(017)@10 INT(08)@14 INT(1_000)@17 FLOAT(1.5e3)@23 FLOAT(.5)@29 "
       "FLOAT(1e+2)@32 FLOAT(0x1.8p1)@37 INT(0b1)@45 FLOAT(.1)@48 ;(\\n)@50 EOF@50"},
      {"longest operators", "&^= &^ &= && & <<= << <= < >>= >> >= > := : != ! == =",
       "&^=@0 &^@4 &=@7 &&@10 &@13 <<=@15 <<@19 <=@22 <@25 >>=@27 >>@31 >=@34 >@37 :=@39 :@42 "
       "!=@44 !@47 ==@49 =@52 EOF@53"},
      {"more operators", "+= -= *= /= %= |= ^= || -- ? , ( [ {",
       "+=@0 -=@3 *=@6 /=@9 %=@12 |=@15 ^=@18 ||@21 --@24 ?@27 ,@29 (@31 [@33 {@35 EOF@36"},
      {"periods and ellipsis", ".. ...", ".@0 .@1 ...@3 EOF@6"},
      {"strings and chars", "\"a\\n\" 'b' `r`",
       "STRING(\"a\\n\")@0 CHAR('b')@6 STRING(`r`)@10 ;(\\n)@13 EOF@13"},
      {"raw string keeps newline, drops carriage return", "`a\r\nb`",
       "STRING(`a\\nb`)@0 ;(\\n)@6 EOF@6"},
      {"unicode identifiers", "\xc3\xa9t\xc3\xa9 x\xd9\xa3",
       "IDENT(\xc3\xa9t\xc3\xa9)@0 IDENT(x\xd9\xa3)@6 ;(\\n)@9 EOF@9"},
      {"leading byte order mark", "\xef\xbb\xbfx", "IDENT(x)@3 ;(\\n)@4 EOF@4"},
      {"illegal character keeps pending terminator", "x #\n",
       "IDENT(x)@0 ILLEGAL(#)@2 ;(\\n)@3 EOF@4"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message; EXPECT_EQ lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScanAll(c.src).tokens, c.tokens);
  }
}

TEST(ScannerTest, Modes) {
  // The terminator and the comment share offset 2, and the terminator must come first.
  EXPECT_EQ(ScanAll("x // c\ny", ScanComments).tokens,
            "IDENT(x)@0 ;(\\n)@2 COMMENT(// c)@2 IDENT(y)@7 ;(\\n)@8 EOF@8");
  // The carriage return before the newline is dropped, but the one between * and / stays: without
  // it the literal would contain an early end of comment.
  EXPECT_EQ(ScanAll("/* a\r\n*\r/ */", ScanComments).tokens, "COMMENT(/* a\\n*\\r/ */)@0 EOF@12");
  EXPECT_EQ(ScanAll("// a\r\n", ScanComments).tokens, "COMMENT(// a)@0 EOF@6");
  // Neither the newline nor the end of the source yields a terminator in this mode.
  EXPECT_EQ(ScanAll("x\ny", DontInsertSemis).tokens, "IDENT(x)@0 IDENT(y)@2 EOF@3");
}

TEST(ScannerTest, Errors) {
  struct Case {
    std::string name;
    std::string src;
    std::vector<std::string> errors;
  };
  // Columns count bytes from 1. An error about a whole literal points at its opening quote, one
  // about an escape at the character concerned: in "\x4g" the g is column 5. Missing input is
  // reported just past the end, so "1e" gives 1:3. One mistake can give two messages, and their
  // order counts. The NUL source needs its explicit length, since a plain C string would end
  // before the NUL.
  const Case cases[] = {
      {"exponent without digits", "1e", {"1:3: exponent has no digits"}},
      {"two characters in rune", "'ab'", {"1:1: illegal rune literal"}},
      {"empty rune", "''", {"1:1: illegal rune literal"}},
      {"unterminated rune", "'a\n", {"1:1: rune literal not terminated"}},
      {"octal escape too large", "'\\400'", {"1:3: escape sequence is invalid Unicode code point"}},
      {"surrogate escape", "\"\\ud800\"", {"1:3: escape sequence is invalid Unicode code point"}},
      {"unknown escape", "\"\\q\"", {"1:3: unknown escape sequence"}},
      {"short hex escape", "\"\\x4g\"", {"1:5: illegal character U+0067 'g' in escape sequence"}},
      {"escape at end",
       "\"\\",
       {"1:3: escape sequence not terminated", "1:1: string literal not terminated"}},
      {"unterminated string", "\"abc\nx", {"1:1: string literal not terminated"}},
      {"unterminated raw string", "`abc", {"1:1: raw string literal not terminated"}},
      {"unterminated comment", "/* abc", {"1:1: comment not terminated"}},
      {"illegal character", "#", {"1:1: illegal character U+0023 '#'"}},
      {"control character", "\x01", {"1:1: illegal character U+0001"}},
      {"NUL",
       std::string("a\0", 2),
       {"1:2: illegal character NUL", "1:2: illegal character U+0000"}},
      {"bad UTF-8",
       "\xff",
       {"1:1: illegal UTF-8 encoding", "1:1: illegal character U+FFFD '\xef\xbf\xbd'"}},
      {"late byte order mark", "x\xef\xbb\xbf", {"1:2: illegal byte order mark"}},
      {"valid escapes",
       "'\\x41' '\\u00e9' '\\U0001F600' '\\101' '\\'' \"\\\"\\a\\b\\f\\n\\r\\t\\v\\\\\"",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScanAll(c.src).errors, c.errors);
  }
}

TEST(ScannerTest, RecordsLineStarts) {
  // The second newline would start a line at 4, which equals the size, so it is not recorded.
  EXPECT_EQ(ScanAll("a\nb\n").lines, (std::vector<int>{0, 2}));
  // Newlines inside a comment and a raw string count too: those at 7 and 16 give the starts 8 and
  // 17.
  EXPECT_EQ(ScanAll("a\n\n/* x\ny */ b\n`\n`").lines, (std::vector<int>{0, 2, 3, 8, 15, 17}));
}

TEST(ScannerTest, SizeMismatchIsAFault) {
  auto set = NewFileSet();
  // Registers 3 bytes for a source of 2.
  SourceFile* f = set->AddFile("t", -1, 3);
  try {
    // The constructor itself must raise the fault, so no error handler is needed.
    Scanner s(f, "ab", nullptr, 0);
    FAIL() << "no fault";
  } catch (const kxerr::Fault& fault) {
    EXPECT_EQ(fault.error().Text(), "file size (3) does not match src len (2)");
  }
}

}  // namespace
}  // namespace orvane::virla::parser
