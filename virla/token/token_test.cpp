/*
 * Pins the token numbers, their texts, their classes and precedences, and keyword lookup. The
 * numbers are written out as literals, so an enumerator inserted in the middle fails here instead
 * of silently renumbering those after it.
 */
#include "virla/token/token.h"

#include <gtest/gtest.h>

namespace orvane::virla::token {
namespace {

TEST(TokenTest, NumbersAreTheCompiledForm) {
  // The binary-operation instruction stores these numbers; a shift breaks
  // every compiled script.
  EXPECT_EQ(static_cast<int>(Token::Add), 11);
  EXPECT_EQ(static_cast<int>(Token::AndNot), 21);
  EXPECT_EQ(static_cast<int>(Token::LAnd), 33);
  EXPECT_EQ(static_cast<int>(Token::GreaterEq), 44);
  EXPECT_EQ(static_cast<int>(Token::Question), 57);
  EXPECT_EQ(static_cast<int>(Token::Break), 60);
  EXPECT_EQ(static_cast<int>(Token::Import), 74);
}

TEST(TokenTest, Texts) {
  struct Case {
    int tok;
    std::string text;
  };
  // 9, 58 and 59 are group markers with empty table entries, while 75 and -1 lie outside the
  // table; both kinds give "token(N)".
  const Case cases[] = {
      {0, "ILLEGAL"},  {1, "EOF"},     {4, "IDENT"},      {8, "STRING"},
      {9, "token(9)"}, {11, "+"},      {21, "&^"},        {32, "&^="},
      {46, "..."},     {57, "?"},      {58, "token(58)"}, {59, "token(59)"},
      {60, "break"},   {74, "import"}, {75, "token(75)"}, {-1, "token(-1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<Token>(c.tok)), c.text) << c.tok;
  }
}

TEST(TokenTest, ClassesAndPrecedences) {
  // Runs one past each end of the numbering. The markers 3, 9, 10, 58, 59 and 75 must fall in no
  // class.
  for (int i = -1; i <= 76; ++i) {
    const auto tok = static_cast<Token>(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(IsLiteral(tok), i >= 4 && i <= 8);
    EXPECT_EQ(IsOperator(tok), i >= 11 && i <= 57);
    EXPECT_EQ(IsKeyword(tok), i >= 60 && i <= 74);
  }
  EXPECT_EQ(Precedence(Token::LOr), 1);
  EXPECT_EQ(Precedence(Token::LAnd), 2);
  EXPECT_EQ(Precedence(Token::LessEq), 3);
  EXPECT_EQ(Precedence(Token::Xor), 4);
  EXPECT_EQ(Precedence(Token::AndNot), 5);
  EXPECT_EQ(Precedence(Token::Assign), kLowestPrec);
  EXPECT_EQ(Precedence(Token::Not), kLowestPrec);
}

TEST(TokenTest, LookupIsCaseSensitive) {
  EXPECT_EQ(Lookup("If"), Token::Ident);
  EXPECT_EQ(Lookup("if"), Token::If);
  EXPECT_EQ(Lookup("in"), Token::In);
  EXPECT_EQ(Lookup("undefined"), Token::Undefined);
  EXPECT_EQ(Lookup("import"), Token::Import);
  EXPECT_EQ(Lookup("x"), Token::Ident);
  // The length test comes first, so the empty name returns before its first letter is read.
  EXPECT_EQ(Lookup(""), Token::Ident);
}

}  // namespace
}  // namespace orvane::virla::token
