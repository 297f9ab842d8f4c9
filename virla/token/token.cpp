#include "virla/token/token.h"

#include <array>
#include <string>

namespace orvane::virla::token {
namespace {

constexpr int kTokenCount = static_cast<int>(Token::KeywordEnd);

// Indexed by token number; the group markers have no text.
// clang-format off
constexpr std::array<std::string_view, kTokenCount> kTokens = {
    "ILLEGAL", "EOF", "COMMENT",
    "",  // literal group start
    "IDENT", "INT", "FLOAT", "CHAR", "STRING",
    "",  // literal group end
    "",  // operator group start
    "+", "-", "*", "/", "%", "&", "|", "^", "<<", ">>", "&^",
    "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", "&^=",
    "&&", "||", "++", "--", "==", "<", ">", "=", "!", "!=", "<=", ">=", ":=", "...",
    "(", "[", "{", ",", ".", ")", "]", "}", ";", ":", "?",
    "",  // operator group end
    "",  // keyword group start
    "break", "continue", "else", "for", "func", "error", "immutable", "if", "return", "export",
    "true", "false", "in", "undefined", "import",
};
// clang-format on

}  // namespace

std::string String(Token tok) {
  const int n = static_cast<int>(tok);
  if (n >= 0 && n < kTokenCount && !kTokens[n].empty()) return std::string(kTokens[n]);
  return "token(" + std::to_string(n) + ")";
}

int Precedence(Token tok) noexcept {
  switch (tok) {
    case Token::LOr:
      return 1;
    case Token::LAnd:
      return 2;
    case Token::Equal:
    case Token::NotEqual:
    case Token::Less:
    case Token::LessEq:
    case Token::Greater:
    case Token::GreaterEq:
      return 3;
    case Token::Add:
    case Token::Sub:
    case Token::Or:
    case Token::Xor:
      return 4;
    case Token::Mul:
    case Token::Quo:
    case Token::Rem:
    case Token::Shl:
    case Token::Shr:
    case Token::And:
    case Token::AndNot:
      return 5;
    default:
      return kLowestPrec;
  }
}

Token Lookup(std::string_view ident) {
  // Every keyword is 2 to 9 lower-case letters from "b" to "u": most names
  // are told apart by that before any comparison, the rest by a few.
  if (ident.size() < 2 || ident.size() > 9 || ident[0] < 'b' || ident[0] > 'u') return Token::Ident;
  for (int i = static_cast<int>(Token::KeywordBeg) + 1; i < kTokenCount; ++i) {
    if (kTokens[i] == ident) return static_cast<Token>(i);
  }
  return Token::Ident;
}

}  // namespace orvane::virla::token
