/*
 * Compiles a small expression language into a tree and evaluates that tree against named JSON
 * values. Lexer turns the text into tokens, Parser turns the tokens into Nodes, and Program keeps
 * the root for Evaluator to walk. Each stage stops at its first error and hands it back through
 * kx::Result. kMaxNesting bounds both the parser's recursion and the depth of the finished tree,
 * and with it the recursion of Eval. Evaluation changes neither tree nor variables, so one Program
 * can be run again with other variables.
 */
#include "util/kxexpr/kxexpr.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::kxexpr {

// Children stand in source order: one for kNot, kNeg, kPlus and kMember, two for kIndex and the
// binary operators, three for kTernary (condition, then, else).
enum class Op {
  kLiteral,
  kName,
  kMember,  // children[0].name
  kIndex,   // children[0][children[1]]
  kNot,
  kNeg,
  kPlus,
  kOr,
  kAnd,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kTernary,
};

// Each node is the sole owner of its children, so dropping the root frees the tree through nested
// destructors, as deep as the tree itself.
struct Node {
  Op op = Op::kLiteral;
  Json literal;      // kLiteral
  std::string name;  // kName, kMember
  std::vector<std::unique_ptr<Node>> children;
  // A leaf is 1 and any other node is one more than its deepest child, so a.b.c has depth 3.
  int depth = 1;
};

namespace {

using NodePtr = std::unique_ptr<Node>;

// Spells an operator for error texts only; parsing does not use it. kLiteral and kName have no
// spelling and give an empty view.
std::string_view OpText(Op op) {
  switch (op) {
    case Op::kNot: return "!";
    case Op::kNeg: return "-";
    case Op::kPlus: return "+";
    case Op::kOr: return "||";
    case Op::kAnd: return "&&";
    case Op::kEq: return "==";
    case Op::kNe: return "!=";
    case Op::kLt: return "<";
    case Op::kLe: return "<=";
    case Op::kGt: return ">";
    case Op::kGe: return ">=";
    case Op::kAdd: return "+";
    case Op::kSub: return "-";
    case Op::kMul: return "*";
    case Op::kDiv: return "/";
    case Op::kMod: return "%";
    case Op::kTernary: return "?:";
    case Op::kMember: return ".";
    case Op::kIndex: return "[]";
    default: return "";
  }
}

enum class Tok { kEnd, kNumber, kString, kIdent, kPunct };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // punctuation or identifier; the decoded text of a string
  Json number;
  // Byte offset into the source, quoted in syntax errors. For kEnd it is the length of the text.
  size_t pos = 0;
};

// Plain range tests do not depend on the locale and simply fail for a char with a negative value.
// Bytes of non-ASCII letters therefore cannot be part of a name, though they may stand inside a
// string.
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Holds only a view, so the caller's text must live until Run returns. The tokens own copies of
// what they need.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  kx::Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    for (;;) {
      while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                      text_[pos_] == '\r')) {
        ++pos_;
      }
      Token t;
      t.pos = pos_;
      // The end token is pushed here and nowhere else. The parser relies on it: Peek never checks
      // for the end of the vector.
      if (pos_ == text_.size()) {
        out.push_back(std::move(t));
        return out;
      }
      char c = text_[pos_];
      // A dot opens a number only if a digit follows, so .5 is a float while a.b stays a member
      // access. 1.2.3 gives the tokens 1.2 and .3, which the parser then refuses.
      if (IsDigit(c) || (c == '.' && pos_ + 1 < text_.size() && IsDigit(text_[pos_ + 1]))) {
        auto err = Number(t);
        if (err) return kx::Err(err);
      } else if (c == '"' || c == '\'') {
        auto err = String(t);
        if (err) return kx::Err(err);
      } else if (IsIdentStart(c)) {
        size_t start = pos_;
        while (pos_ < text_.size() && (IsIdentStart(text_[pos_]) || IsDigit(text_[pos_]))) ++pos_;
        t.kind = Tok::kIdent;
        t.text = std::string(text_.substr(start, pos_ - start));
      } else {
        // Two-character operators are tried first, or <= would come out as < followed by a stray
        // =. A lone |, & or = is in neither list and is an error.
        static constexpr std::string_view kTwo[] = {"||", "&&", "==", "!=", "<=", ">="};
        t.kind = Tok::kPunct;
        for (std::string_view two : kTwo) {
          if (text_.substr(pos_, 2) == two) t.text = std::string(two);
        }
        if (t.text.empty()) {
          if (std::string_view("()[].?:!<>+-*/%,").find(c) == std::string_view::npos) {
            return kx::Err(kxerr::Newf("unexpected character {:?} at {}", std::string(1, c), pos_));
          }
          t.text = std::string(1, c);
        }
        pos_ += t.text.size();
      }
      out.push_back(std::move(t));
    }
  }

 private:
  // Reads digits, then an optional fraction, then an optional exponent. Either of the last two
  // makes a float, so 2 is an integer while 2.0 and 2e0 are floats.
  kxerr::Error Number(Token& t) {
    size_t start = pos_;
    bool is_float = false;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '.' && pos_ + 1 < text_.size() && IsDigit(text_[pos_ + 1])) {
      is_float = true;
      ++pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      // p looks ahead without moving pos_. If no digit follows, as in 1e or 1e+, pos_ stays on the
      // e and the check below reports the number as malformed.
      size_t p = pos_ + 1;
      if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
      if (p < text_.size() && IsDigit(text_[p])) {
        is_float = true;
        pos_ = p;
        while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      }
    }
    // Keeps 12ab from splitting into the number 12 and the name ab.
    if (pos_ < text_.size() && IsIdentStart(text_[pos_])) {
      return kxerr::Newf("malformed number at {}", start);
    }
    std::string digits(text_.substr(start, pos_ - start));
    t.kind = Tok::kNumber;
    t.text = digits;
    if (is_float) {
      t.number = std::strtod(digits.c_str(), nullptr);
      return {};
    }
    // strtoll signals overflow through errno and does not reset it on success, so an old ERANGE
    // has to be cleared first. A minus sign is a token of its own, so integer literals run from 0
    // to 9223372036854775807.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(digits.c_str(), &end, 10);
    if (errno == ERANGE) return kxerr::Newf("integer literal out of range at {}", start);
    t.number = static_cast<int64_t>(v);
    return {};
  }

  // Decodes while reading, so the token holds the value and not its spelling. Only the opening
  // kind of quote ends the string; the other kind needs no escape inside it.
  kxerr::Error String(Token& t) {
    size_t start = pos_;
    char quote = text_[pos_++];
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      char c = text_[pos_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the very last character leaves the loop here, and the check after the loop
      // reports the string as unterminated.
      if (pos_ == text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '\\':
        case '"':
        case '\'': out.push_back(e); break;
        // pos_ is already past both characters, so minus 2 points at the backslash.
        default: return kxerr::Newf("unknown escape sequence at {}", pos_ - 2);
      }
    }
    if (pos_ >= text_.size()) return kxerr::Newf("unterminated string at {}", start);
    ++pos_;
    t.kind = Tok::kString;
    t.text = std::move(out);
    return {};
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Recursive descent: Ternary calls BinaryFrom, then Unary, Postfix and Primary, and brackets lead
// back to Ternary. On success each of these leaves at_ on the first token it did not use. at_
// moves only past a token known not to be kEnd, which keeps toks_[at_] in range.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

  kx::Result<NodePtr> Run() {
    auto n = Ternary();
    if (!n) return n;
    // An expression can be complete before the text is, as in 1 2; leftover tokens are an error
    // and are not dropped.
    if (Peek().kind != Tok::kEnd) return kx::Err(Unexpected());
    return n;
  }

 private:
  const Token& Peek() const { return toks_[at_]; }
  bool IsPunct(std::string_view p) const { return Peek().kind == Tok::kPunct && Peek().text == p; }

  kxerr::Error Unexpected() const {
    const Token& t = Peek();
    if (t.kind == Tok::kEnd) return kxerr::New("unexpected end of expression");
    if (t.kind == Tok::kString) return kxerr::Newf("unexpected string at {}", t.pos);
    return kxerr::Newf("unexpected {:?} at {}", t.text, t.pos);
  }

  // Checks the depth of every inner node, including those built without recursion: 1+1+1 is read
  // in a loop, yet each + puts the earlier sum one level deeper. Without this check a long flat
  // chain would make Eval and the Node destructor recurse without bound.
  kx::Result<NodePtr> Make(Op op, std::vector<NodePtr> children, size_t pos) {
    auto n = std::make_unique<Node>();
    n->op = op;
    for (const auto& c : children) n->depth = std::max(n->depth, c->depth + 1);
    if (n->depth > kMaxNesting) {
      return kx::Err(kxerr::Newf("expression nesting exceeds {} levels at {}", kMaxNesting, pos));
    }
    n->children = std::move(children);
    return n;
  }

  kx::Result<NodePtr> Binary(Op op, NodePtr a, NodePtr b, size_t pos) {
    std::vector<NodePtr> ch;
    ch.push_back(std::move(a));
    ch.push_back(std::move(b));
    return Make(op, std::move(ch), pos);
  }

  // Guards the parser's own recursion, which grows before any node exists.
  class DepthGuard {
   public:
    explicit DepthGuard(int& d) : d_(d) { ++d_; }
    // Gives the level back on every way out, error returns included, so brackets side by side do
    // not add up: (a)+(b) counts no deeper than (a).
    ~DepthGuard() { --d_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    int& d_;
  };

  // Each call counts as one level, so a bracket or an index costs one. Both branches are read by
  // Ternary again, so a ? b : c ? d : e groups as a ? b : (c ? d : e).
  kx::Result<NodePtr> Ternary() {
    DepthGuard guard(depth_);
    if (depth_ > kMaxNesting) {
      return kx::Err(kxerr::Newf("expression nesting exceeds {} levels at {}", kMaxNesting, Peek().pos));
    }
    auto cond = BinaryFrom(0);
    if (!cond || !IsPunct("?")) return cond;
    size_t pos = Peek().pos;
    ++at_;
    auto a = Ternary();
    if (!a) return a;
    if (!IsPunct(":")) return kx::Err(Unexpected());
    ++at_;
    auto b = Ternary();
    if (!b) return b;
    std::vector<NodePtr> ch;
    ch.push_back(std::move(*cond));
    ch.push_back(std::move(*a));
    ch.push_back(std::move(*b));
    return Make(Op::kTernary, std::move(ch), pos);
  }

  // The binary operators, each at its level, loosest first; every level is
  // left-associative.
  struct BinaryOp {
    std::string_view text;
    Op op;
    int level;
  };
  static constexpr BinaryOp kBinaryOps[] = {
      {"||", Op::kOr, 0}, {"&&", Op::kAnd, 1}, {"==", Op::kEq, 2}, {"!=", Op::kNe, 2},
      {"<", Op::kLt, 3},  {"<=", Op::kLe, 3},  {">", Op::kGt, 3},  {">=", Op::kGe, 3},
      {"+", Op::kAdd, 4}, {"-", Op::kSub, 4},  {"*", Op::kMul, 5}, {"/", Op::kDiv, 5},
      {"%", Op::kMod, 5},
  };

  // The operators of minLevel and tighter over unary operands. One function
  // for all levels rather than one per level: a bracket costs a few frames
  // of the thread's stack, not one per level, so the nesting bound holds
  // well within a small stack. A tighter operand recurses at most once per
  // level.
  kx::Result<NodePtr> BinaryFrom(int minLevel) {
    auto left = Unary();
    if (!left) return left;
    for (;;) {
      const BinaryOp* found = nullptr;
      for (const BinaryOp& b : kBinaryOps) {
        if (IsPunct(b.text)) found = &b;
      }
      if (!found || found->level < minLevel) return left;
      size_t pos = Peek().pos;
      ++at_;
      // Asking for the next tighter level makes equal operators group to the left. In 1 - 2 - 3
      // the right operand stops before the second -, and the loop builds (1 - 2) - 3. In 1 + 2 * 3
      // the * is tighter than +, so the operand takes in 2 * 3.
      auto right = BinaryFrom(found->level + 1);
      if (!right) return right;
      left = Binary(found->op, std::move(*left), std::move(*right), pos);
      if (!left) return left;
    }
  }

  // Counts a level only when there is a prefix operator, since only then does it call itself.
  // Member and index access bind tighter, so -a.b negates the member and not a.
  kx::Result<NodePtr> Unary() {
    Op op;
    if (IsPunct("!")) {
      op = Op::kNot;
    } else if (IsPunct("-")) {
      op = Op::kNeg;
    } else if (IsPunct("+")) {
      op = Op::kPlus;
    } else {
      return Postfix();
    }
    DepthGuard guard(depth_);
    size_t pos = Peek().pos;
    if (depth_ > kMaxNesting) {
      return kx::Err(kxerr::Newf("expression nesting exceeds {} levels at {}", kMaxNesting, pos));
    }
    ++at_;
    auto operand = Unary();
    if (!operand) return operand;
    std::vector<NodePtr> ch;
    ch.push_back(std::move(*operand));
    return Make(op, std::move(ch), pos);
  }

  // Each round wraps what has been read so far, so a.b[0] becomes an index over a member over a
  // name.
  kx::Result<NodePtr> Postfix() {
    auto n = Primary();
    if (!n) return n;
    for (;;) {
      size_t pos = Peek().pos;
      if (IsPunct(".")) {
        ++at_;
        // After a dot every identifier is an ordinary name, even true or null, because only
        // Primary gives those words a meaning.
        if (Peek().kind != Tok::kIdent) return kx::Err(Unexpected());
        std::string name = Peek().text;
        ++at_;
        std::vector<NodePtr> ch;
        ch.push_back(std::move(*n));
        n = Make(Op::kMember, std::move(ch), pos);
        if (!n) return n;
        (*n)->name = std::move(name);
      } else if (IsPunct("[")) {
        ++at_;
        auto index = Ternary();
        if (!index) return index;
        if (!IsPunct("]")) return kx::Err(Unexpected());
        ++at_;
        n = Binary(Op::kIndex, std::move(*n), std::move(*index), pos);
        if (!n) return n;
      } else {
        return n;
      }
    }
  }

  kx::Result<NodePtr> Primary() {
    // The reference stays valid while at_ moves, since toks_ is not changed during parsing.
    const Token& t = Peek();
    auto n = std::make_unique<Node>();
    switch (t.kind) {
      case Tok::kNumber:
        n->literal = t.number;
        break;
      case Tok::kString:
        n->literal = t.text;
        break;
      case Tok::kIdent:
        if (t.text == "true" || t.text == "false") {
          n->literal = t.text == "true";
        } else if (t.text == "null" || t.text == "nil") {
          n->literal = nullptr;
        } else {
          n->op = Op::kName;
          n->name = t.text;
        }
        break;
      case Tok::kPunct:
        if (t.text == "(") {
          ++at_;
          auto inner = Ternary();
          if (!inner) return inner;
          if (!IsPunct(")")) return kx::Err(Unexpected());
          // A bracket leaves no node of its own. The closing one is consumed here, so this path
          // returns without reaching the ++at_ at the end.
          ++at_;
          return inner;
        }
        return kx::Err(Unexpected());
      case Tok::kEnd:
        return kx::Err(Unexpected());
    }
    ++at_;
    return n;
  }

  std::vector<Token> toks_;
  size_t at_ = 0;
  int depth_ = 0;
};

// A value met while evaluating: a view into the variables (members of large
// trees are not copied) or a value of its own.
struct Val {
  // When set, it wins over own. It points into the variables, a literal of the program or the
  // shared null, never into a Val, so moving a Val does not invalidate it.
  const Json* ref = nullptr;
  Json own;

  const Json& Get() const { return ref ? *ref : own; }
  static Val Of(Json j) {
    Val v;
    v.own = std::move(j);
    return v;
  }
};

// Static, so a missing name, member or element can be passed on by reference just like one that
// was found.
const Json& Null() {
  static const Json kNull;
  return kNull;
}

// A number as the language sees it: an integer or a float. Unsigned numbers
// above the 64-bit signed range count as floats.
struct Num {
  bool is_int = false;
  int64_t i = 0;
  double f = 0;
  double F() const { return is_int ? static_cast<double>(i) : f; }
};

// is_number_integer also holds for unsigned values, so those are excluded from the first case. An
// unsigned 5 becomes the integer 5, while 9223372036854775808 becomes a float. For anything but a
// number it returns false and leaves out alone.
bool AsNum(const Json& j, Num& out) {
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = {true, j.get<int64_t>(), 0};
    return true;
  }
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = {true, static_cast<int64_t>(u), 0};
    } else {
      out = {false, 0, static_cast<double>(u)};
    }
    return true;
  }
  if (j.is_number_float()) {
    out = {false, 0, j.get<double>()};
    return true;
  }
  return false;
}

// The pairs still to compare wait on a heap stack: variables hold callers'
// documents, nested as deep as those are.
bool Equal(const Json& first, const Json& second) {
  std::vector<std::pair<const Json*, const Json*>> pending{{&first, &second}};
  while (!pending.empty()) {
    // Copied, not bound by reference, because pop_back destroys the pair.
    const auto [a, b] = pending.back();
    pending.pop_back();
    // Numbers are compared before types, so 1 equals 1.0 and signed or unsigned storage makes no
    // difference, at any depth.
    Num x, y;
    if (AsNum(*a, x) && AsNum(*b, y)) {
      if ((x.is_int && y.is_int) ? x.i != y.i : x.F() != y.F()) return false;
      continue;
    }
    if (a->type() != b->type()) return false;
    if (a->is_array()) {
      if (a->size() != b->size()) return false;
      for (size_t k = 0; k < a->size(); ++k) pending.emplace_back(&(*a)[k], &(*b)[k]);
      continue;
    }
    if (a->is_object()) {
      // With equal sizes, finding each key of a in b is enough to show that both have the same
      // keys.
      if (a->size() != b->size()) return false;
      for (auto it = a->begin(); it != a->end(); ++it) {
        auto other = b->find(it.key());
        if (other == b->end()) return false;
        pending.emplace_back(&it.value(), &*other);
      }
      continue;
    }
    // Only values without children get here, so the library's own comparison has nothing to
    // descend into.
    if (*a != *b) return false;
  }
  return true;
}

kxerr::Error BadOperands(Op op, const Json& a, const Json& b) {
  return kxerr::Newf("invalid operation: {} {} {}", Kind(a), OpText(op), Kind(b));
}

class Evaluator {
 public:
  explicit Evaluator(const Variables& vars) : vars_(vars) {}

  // Operands run left to right and the first error ends the walk. Operators that need one operand,
  // or may skip one, return from inside the switch; the other binary ones fall through to Arith
  // below it.
  kx::Result<Val> Eval(const Node& n) {
    switch (n.op) {
      case Op::kLiteral: {
        Val v;
        v.ref = &n.literal;
        return v;
      }
      case Op::kName: {
        auto it = vars_.find(n.name);
        Val v;
        // An unknown name is null rather than an error, so x == null is also true when x was not
        // supplied.
        v.ref = it == vars_.end() ? &Null() : &it->second;
        return v;
      }
      case Op::kMember: {
        auto base = Eval(*n.children[0]);
        if (!base) return base;
        return Member(std::move(*base), n.name, Op::kMember);
      }
      case Op::kIndex: {
        auto base = Eval(*n.children[0]);
        if (!base) return base;
        auto index = Eval(*n.children[1]);
        if (!index) return index;
        return Index(std::move(*base), index->Get());
      }
      case Op::kNot: {
        auto a = Eval(*n.children[0]);
        if (!a) return a;
        if (!a->Get().is_boolean()) return kx::Err(kxerr::Newf("invalid operation: ! {}", Kind(a->Get())));
        return Val::Of(!a->Get().get<bool>());
      }
      case Op::kNeg:
      case Op::kPlus: {
        auto a = Eval(*n.children[0]);
        if (!a) return a;
        Num x;
        if (!AsNum(a->Get(), x)) {
          return kx::Err(kxerr::Newf("invalid operation: {} {}", OpText(n.op), Kind(a->Get())));
        }
        // Unary plus returns its operand unchanged, but only after the check that it is a number.
        if (n.op == Op::kPlus) return a;
        if (!x.is_int) return Val::Of(-x.f);
        // The smallest integer has no positive counterpart in 64 bits, and negating it would be
        // undefined behaviour.
        if (x.i == std::numeric_limits<int64_t>::min()) return kx::Err(kxerr::New("integer overflow in -"));
        return Val::Of(-x.i);
      }
      case Op::kOr:
      case Op::kAnd:
        return Logic(n);
      case Op::kTernary: {
        auto c = Eval(*n.children[0]);
        if (!c) return c;
        if (!c->Get().is_boolean()) {
          return kx::Err(kxerr::Newf("invalid operation: {} ? : needs a bool condition", Kind(c->Get())));
        }
        // Only the chosen branch is evaluated, so x == 0 ? 0 : 1 / x does not fail for x = 0.
        return Eval(*n.children[c->Get().get<bool>() ? 1 : 2]);
      }
      default:
        break;
    }
    auto a = Eval(*n.children[0]);
    if (!a) return a;
    auto b = Eval(*n.children[1]);
    if (!b) return b;
    return Arith(n.op, a->Get(), b->Get());
  }

 private:
  kx::Result<Val> Logic(const Node& n) {
    auto a = Eval(*n.children[0]);
    if (!a) return a;
    if (!a->Get().is_boolean()) {
      return kx::Err(kxerr::Newf("invalid operation: {} {} ...", Kind(a->Get()), OpText(n.op)));
    }
    bool left = a->Get().get<bool>();
    // The left side decides || when true and && when false, and in both cases it is also the
    // result. The right side is then not evaluated or type-checked: true || 1 gives true, while
    // false || 1 is an error.
    if (n.op == Op::kOr ? left : !left) return Val::Of(left);
    auto b = Eval(*n.children[1]);
    if (!b) return b;
    if (!b->Get().is_boolean()) return kx::Err(BadOperands(n.op, a->Get(), b->Get()));
    return Val::Of(b->Get().get<bool>());
  }

  static kx::Result<Val> Member(Val base, const std::string& name, Op op) {
    const Json& j = base.Get();
    // Null passes through, so a.b.c is null when a or a.b is missing, with no test at each step.
    if (j.is_null()) return Val{&Null(), {}};
    if (!j.is_object()) return kx::Err(kxerr::Newf("cannot use {} on {}", OpText(op), Kind(j)));
    auto it = j.find(name);
    const Json* found = it == j.end() ? &Null() : &*it;
    // An element of a referenced value can be referenced too. An element of base.own would die
    // with base on return, so it is copied.
    if (base.ref) return Val{found, {}};
    return Val::Of(*found);
  }

  static kx::Result<Val> Index(Val base, const Json& index) {
    const Json& j = base.Get();
    // An object takes only string keys, so o["k"] reads the same member as o.k. Null follows the
    // same rule: a string index gives null, an integer one is an error.
    if (j.is_object() || j.is_null()) {
      if (!index.is_string()) return kx::Err(kxerr::Newf("cannot index {} with {}", Kind(j), Kind(index)));
      return Member(std::move(base), index.get<std::string>(), Op::kIndex);
    }
    if (j.is_array()) {
      Num k;
      // A float is refused even when it is whole. Division yields floats, so list[4 / 2] is an
      // error.
      if (!AsNum(index, k) || !k.is_int) {
        return kx::Err(kxerr::Newf("cannot index {} with {}", Kind(j), Kind(index)));
      }
      // Negative and too large positions give null. The sign is tested first because the cast
      // would turn -1 into a huge unsigned value.
      if (k.i < 0 || static_cast<uint64_t>(k.i) >= j.size()) return Val{&Null(), {}};
      const Json* found = &j[static_cast<size_t>(k.i)];
      if (base.ref) return Val{found, {}};
      return Val::Of(*found);
    }
    return kx::Err(kxerr::Newf("cannot index {} with {}", Kind(j), Kind(index)));
  }

  static kx::Result<Val> Arith(Op op, const Json& a, const Json& b) {
    // Equality is settled before any check of kinds, so any two values can be compared: "1" == 1
    // is false and not an error.
    switch (op) {
      case Op::kEq: return Val::Of(Equal(a, b));
      case Op::kNe: return Val::Of(!Equal(a, b));
      default: break;
    }
    if (a.is_string() && b.is_string()) {
      const auto& x = a.get_ref<const std::string&>();
      const auto& y = b.get_ref<const std::string&>();
      switch (op) {
        case Op::kAdd: return Val::Of(x + y);
        case Op::kLt: return Val::Of(x < y);
        case Op::kLe: return Val::Of(x <= y);
        case Op::kGt: return Val::Of(x > y);
        case Op::kGe: return Val::Of(x >= y);
        default: return kx::Err(BadOperands(op, a, b));
      }
    }
    // A string paired with a number ends up here and is refused; nothing is converted to text for
    // +.
    Num x, y;
    if (!AsNum(a, x) || !AsNum(b, y)) return kx::Err(BadOperands(op, a, b));
    switch (op) {
      // Two integers are compared as integers, since doubles cannot tell 9007199254740993 from
      // 9007199254740992. A mixed pair is compared as doubles.
      case Op::kLt: return Val::Of(x.is_int && y.is_int ? x.i < y.i : x.F() < y.F());
      case Op::kLe: return Val::Of(x.is_int && y.is_int ? x.i <= y.i : x.F() <= y.F());
      case Op::kGt: return Val::Of(x.is_int && y.is_int ? x.i > y.i : x.F() > y.F());
      case Op::kGe: return Val::Of(x.is_int && y.is_int ? x.i >= y.i : x.F() >= y.F());
      case Op::kDiv:
        if (y.F() == 0) return kx::Err(kxerr::New("division by zero"));
        // Division gives a float even for two integers: 7 / 2 is 3.5 and 6 / 3 is 2.0.
        return Val::Of(x.F() / y.F());
      case Op::kMod:
        if (!x.is_int || !y.is_int) return kx::Err(BadOperands(op, a, b));
        if (y.i == 0) return kx::Err(kxerr::New("division by zero"));
        // The remainder is 0 for every x, and computing it for the smallest integer would overflow
        // in C++. Otherwise the sign follows the left operand: -7 % 2 is -1.
        if (y.i == -1) return Val::Of(int64_t{0});
        return Val::Of(x.i % y.i);
      default: break;
    }
    // Only +, - and * are left by now, which is why the last arm of each choice can stand for *.
    // An integer result out of range is an error; it neither wraps nor turns into a float.
    if (x.is_int && y.is_int) {
      int64_t r = 0;
      bool overflow = op == Op::kAdd   ? __builtin_add_overflow(x.i, y.i, &r)
                      : op == Op::kSub ? __builtin_sub_overflow(x.i, y.i, &r)
                                       : __builtin_mul_overflow(x.i, y.i, &r);
      if (overflow) return kx::Err(kxerr::Newf("integer overflow in {}", OpText(op)));
      return Val::Of(r);
    }
    double r = op == Op::kAdd ? x.F() + y.F() : op == Op::kSub ? x.F() - y.F() : x.F() * y.F();
    return Val::Of(r);
  }

  const Variables& vars_;
};

}  // namespace

kx::Result<Program> Compile(std::string_view text) {
  auto toks = Lexer(text).Run();
  if (!toks) return kx::Err(toks.error());
  auto root = Parser(std::move(*toks)).Run();
  if (!root) return kx::Err(root.error());
  Program p;
  p.text_ = std::string(text);
  // The tree becomes shared and const here, so copies of a Program use the same nodes.
  p.root_ = std::shared_ptr<const Node>(std::move(*root));
  return p;
}

kx::Result<Json> Evaluate(const Program& program, const Variables& variables) {
  if (!program.root_) return kx::Err(kxerr::New("empty program"));
  auto v = Evaluator(variables).Eval(*program.root_);
  if (!v) return kx::Err(v.error());
  // Copies the value out, so the result does not depend on the variables or the program staying
  // alive.
  if (v->ref) return *v->ref;
  return std::move(v->own);
}

// Names a value's kind in the language's own words for error texts. Both integer storage forms
// read as int, since expressions do not tell them apart by storage.
std::string_view Kind(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "bytes";
  }
  return "null";
}

}  // namespace orvane::kxexpr
