#include "virla/token/token.h"

#include <array>
#include <string>
#include <unordered_map>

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

const std::unordered_map<std::string_view, Token>& Keywords() {
  static const auto* keywords = [] {
    auto* m = new std::unordered_map<std::string_view, Token>();
    for (int i = static_cast<int>(Token::KeywordBeg) + 1; i < kTokenCount; ++i) {
      m->emplace(kTokens[i], static_cast<Token>(i));
    }
    return m;
  }();
  return *keywords;
}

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
  const auto& keywords = Keywords();
  auto it = keywords.find(ident);
  return it == keywords.end() ? Token::Ident : it->second;
}

}  // namespace orvane::virla::token
