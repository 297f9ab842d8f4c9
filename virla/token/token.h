// Token kinds of Virla with their texts, classes and binary precedences.
// Shared by the scanner, parser, compiler and value objects: the number of a
// binary operator is the operand of the compiled binary-operation instruction,
// so the numbering is part of the compiled form and must never change.
// Every function here is pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvane::virla::token {

enum class Token : int {
  Illegal = 0,
  Eof = 1,
  Comment = 2,

  LiteralBeg = 3,
  Ident = 4,
  Int = 5,
  Float = 6,
  Char = 7,
  String = 8,
  LiteralEnd = 9,

  OperatorBeg = 10,
  Add = 11,
  Sub = 12,
  Mul = 13,
  Quo = 14,
  Rem = 15,
  And = 16,
  Or = 17,
  Xor = 18,
  Shl = 19,
  Shr = 20,
  AndNot = 21,
  AddAssign = 22,
  SubAssign = 23,
  MulAssign = 24,
  QuoAssign = 25,
  RemAssign = 26,
  AndAssign = 27,
  OrAssign = 28,
  XorAssign = 29,
  ShlAssign = 30,
  ShrAssign = 31,
  AndNotAssign = 32,
  LAnd = 33,
  LOr = 34,
  Inc = 35,
  Dec = 36,
  Equal = 37,
  Less = 38,
  Greater = 39,
  Assign = 40,
  Not = 41,
  NotEqual = 42,
  LessEq = 43,
  GreaterEq = 44,
  Define = 45,
  Ellipsis = 46,
  LParen = 47,
  LBrack = 48,
  LBrace = 49,
  Comma = 50,
  Period = 51,
  RParen = 52,
  RBrack = 53,
  RBrace = 54,
  Semicolon = 55,
  Colon = 56,
  Question = 57,
  OperatorEnd = 58,

  KeywordBeg = 59,
  Break = 60,
  Continue = 61,
  Else = 62,
  For = 63,
  Func = 64,
  Error = 65,
  Immutable = 66,
  If = 67,
  Return = 68,
  Export = 69,
  True = 70,
  False = 71,
  In = 72,
  Undefined = 73,
  Import = 74,
  KeywordEnd = 75,
};

// Precedence of every token that is no binary operator.
inline constexpr int kLowestPrec = 0;

// String: the kind's text ("+", "break", "IDENT"); "token(N)" for a marker or
// a number outside the table.
std::string String(Token tok);

// Precedence: the binary precedence, 1 ("||") to 5 (the multiplicative
// group); kLowestPrec for every other token.
int Precedence(Token tok) noexcept;

constexpr bool IsLiteral(Token tok) noexcept {
  return tok > Token::LiteralBeg && tok < Token::LiteralEnd;
}
constexpr bool IsOperator(Token tok) noexcept {
  return tok > Token::OperatorBeg && tok < Token::OperatorEnd;
}
constexpr bool IsKeyword(Token tok) noexcept {
  return tok > Token::KeywordBeg && tok < Token::KeywordEnd;
}

// Lookup: the keyword spelled exactly as ident (case-sensitive), else Ident.
Token Lookup(std::string_view ident);

}  // namespace orvane::virla::token
