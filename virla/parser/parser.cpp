/*
 * A recursive-descent parser with one token of lookahead: Next loads tok_, lit_ and pos_, and the
 * Parse methods build nodes in arena_ from them, so whatever a node needs from the current token
 * must be copied before Next runs. A method that meets a wrong token reports it and still returns
 * a node, which lets parsing go on and find more errors. Nest limits the parser's recursion and
 * CheckDepth the height of the tree. ParseFile drives it all, catches the Bailout that ends a
 * hopeless parse, and gives out a tree only when the error list is empty.
 */
#include "virla/parser/parser.h"

#include <fmt/format.h>

#include <algorithm>

#include "virla/parser/numtext.h"

namespace orvane::virla::parser {

using token::Token;

// --- Errors ---

std::string Error::Text() const {
  // A position counts as known when it has a file name or a line; otherwise the message stands
  // alone.
  if (!Pos.Filename.empty() || Pos.Line > 0)
    return "Parse Error: " + Msg + "\n\tat " + Pos.String();
  return "Parse Error: " + Msg;
}

// Errors are stored as shared pointers to const, so the copy that Err takes shares them and nobody
// can alter them through it.
void ErrorList::Add(SourceFilePos pos, std::string msg) {
  errors_.push_back(
      std::make_shared<const parser::Error>(parser::Error{std::move(pos), std::move(msg)}));
}

namespace {
// The message breaks ties, so errors at one position also come out in a fixed order.
bool ErrorLess(const parser::Error& a, const parser::Error& b) {
  if (a.Pos.Filename != b.Pos.Filename) return a.Pos.Filename < b.Pos.Filename;
  if (a.Pos.Line != b.Pos.Line) return a.Pos.Line < b.Pos.Line;
  if (a.Pos.Column != b.Pos.Column) return a.Pos.Column < b.Pos.Column;
  return a.Msg < b.Msg;
}
}  // namespace

// REQUIRES: both indexes are below the number of errors; they are not checked.
bool ErrorList::Less(int i, int j) const noexcept { return ErrorLess(*errors_[i], *errors_[j]); }

void ErrorList::Sort() {
  std::stable_sort(errors_.begin(), errors_.end(),
                   [](const auto& a, const auto& b) { return ErrorLess(*a, *b); });
}

// Quotes the first error in the list's present order, so Sort must run before for that to be the
// earliest in the source. Three errors give the first text followed by "(and 2 more errors)".
std::string ErrorList::Message() const {
  switch (errors_.size()) {
    case 0:
      return "no errors";
    case 1:
      return errors_[0]->Text();
    default:
      return fmt::format("{} (and {} more errors)", errors_[0]->Text(), errors_.size() - 1);
  }
}

// An empty list gives a default Error, which is no error. Otherwise the list is copied and its
// text fixed now, so later calls of Add or Sort do not change an error already handed out.
kxerr::Error ErrorList::Err() const {
  if (errors_.empty()) return {};
  auto snapshot = std::make_shared<ErrorList>();
  snapshot->errors_ = errors_;
  snapshot->text_ = Message();
  return kxerr::Error(std::move(snapshot));
}

// --- Parser state ---

// Counts one level of the parser's own recursion; past the limit parsing
// stops before the stack can run out.
class Parser::Nest {
 public:
  // When TooDeep throws from here the destructor does not run and nesting_ stays one too high.
  // That does no harm, because the recorded error keeps ParseFile from parsing again.
  explicit Nest(Parser* p) : p_(p) {
    if (++p_->nesting_ > kMaxNestingDepth) p_->TooDeep(p_->pos_);
  }
  ~Nest() { --p_->nesting_; }
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;

 private:
  Parser* p_;
};

// What stands between "if" and its block. init is null when there is none; cond is set on every
// path of ParseIfHeader, to a BadExpr if need be.
struct Parser::IfHeader {
  StmtPtr init;
  ExprPtr cond;
};

namespace {

// An absent part, such as the Low of x[:2], counts as depth 0.
int DepthOf(const Node* n) { return n == nullptr ? 0 : n->depth; }

// REQUIRES: no null elements; unlike the overload for a single node, this one does not test for
// them.
template <class T>
int DepthOf(const NodeList<T>& nodes) {
  int d = 0;
  for (const auto& n : nodes) d = std::max(d, n->depth);
  return d;
}

template <class... Ts>
int MaxDepth(const Ts&... parts) {
  int d = 0;
  ((d = std::max(d, DepthOf(parts))), ...);
  return d;
}

// Keywords that open a statement, and so the places where Advance can take up parsing again after
// an error.
bool IsStmtStart(Token tok) {
  switch (tok) {
    case Token::Break:
    case Token::Continue:
    case Token::For:
    case Token::If:
    case Token::Return:
    case Token::Export:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The node's memory comes from arena_, so the arena must outlive the tree; ParseFile therefore
// moves both into the File.
template <class T>
std::unique_ptr<T> Parser::New() {
  static_assert(alignof(T) <= 8, "a node's arena place is aligned to 8");
  return std::unique_ptr<T>(new (*arena_) T());
}

std::unique_ptr<BadExpr> Parser::MakeBadExpr(Pos from, Pos to) {
  auto b = New<BadExpr>();
  b->From = from;
  b->To = to;
  return b;
}

std::unique_ptr<Ident> Parser::MakeIdent(std::string_view name, Pos pos) {
  auto id = New<Ident>();
  id->Name = name;
  id->NamePos = pos;
  return id;
}

// The callback captures this, so the parser must stay at one address while the scanner is in use.
// Scanner errors go straight into errors_, past the limits of ReportError. The Next at the end
// loads the first token, which means errors_ may already hold something before ParseFile is
// called.
Parser::Parser(SourceFile* file, std::string_view src)
    : file_(file),
      scanner_(
          file, src,
          [this](const SourceFilePos& pos, const std::string& msg) { errors_.Add(pos, msg); }, 0) {
  Next();
}

std::unique_ptr<Parser> NewParser(SourceFile* file, std::string_view src) {
  return std::make_unique<Parser>(file, src);
}

void Parser::Next() {
  ScannedToken t = scanner_.Scan();
  tok_ = t.tok;
  lit_ = t.literal;
  pos_ = t.pos;
}

void Parser::ReportError(Pos pos, const std::string& msg) {
  SourceFilePos p = file_->Position(pos);
  const int n = errors_.Len();
  // At most one parser error per line, counted against the latest error.
  if (n > 0 && errors_.Errors().back()->Pos.Line == p.Line) return;
  // With 10 errors in the list an eleventh is still added; the next one, met with 11, is dropped
  // and ends the parse. The list is not empty at that point, so ParseFile has an error to return.
  if (n > 10) throw Bailout{};
  errors_.Add(std::move(p), msg);
}

void Parser::ErrorExpected(Pos pos, const std::string& what) {
  std::string msg = "expected " + what;
  // What was found is known only when the error is at the current token; for an earlier position
  // tok_ would name the wrong thing.
  if (pos == pos_) {
    // A semicolon whose text is a line feed stands for the end of a line, so the message says
    // newline and not ';'.
    if (tok_ == Token::Semicolon && lit_ == "\n") {
      msg += ", found newline";
    } else if (token::IsLiteral(tok_)) {
      msg += ", found ";
      msg += lit_;
    } else {
      msg += ", found '" + token::String(tok_) + "'";
    }
  }
  ReportError(pos, msg);
}

// Throws even when ReportError drops the message because its line already has one; the list then
// holds that earlier error, so the parse still fails.
void Parser::TooDeep(Pos pos) {
  ReportError(SafePos(pos),
              fmt::format("nesting too deep (more than {} levels)", kMaxNestingDepth));
  throw Bailout{};
}

// Call this once the children are in place, since it derives the node's depth from theirs. Nest
// does not cover this case: a.b.c.d is built by a loop, without deeper recursion, yet each
// selector adds a level to the tree.
void Parser::CheckDepth(Node& n, int child_depth) {
  n.depth = child_depth + 1;
  if (n.depth > kMaxNestingDepth) TooDeep(pos_);
}

// Consumes the current token even when it is the wrong one, and returns the position it had.
// Callers depend on that to move forward after an error.
Pos Parser::Expect(Token tok) {
  const Pos pos = pos_;
  if (tok_ != tok) ErrorExpected(pos, "'" + token::String(tok) + "'");
  Next();
  return pos;
}

void Parser::ExpectSemi() {
  switch (tok_) {
    // The bracket is left in place, for the caller that opened it has yet to match it.
    case Token::RParen:
    case Token::RBrace:
      return;  // a statement may end right before a closing bracket
    // A comma is taken for a mistyped semicolon: only that token is skipped, and the next
    // statement is parsed normally.
    case Token::Comma:
      ErrorExpected(pos_, "';'");
      Next();
      return;
    case Token::Semicolon:
      Next();
      return;
    default:
      ErrorExpected(pos_, "';'");
      Advance();
      return;
  }
}

// True means another element must follow. After a comma the closing bracket is an error, so [1,
// 2,] reports a missing array element. Any other token gives false and is left for the caller's
// Expect of the closing bracket, which reports it: [1 2] ends in "expected ']', found 2".
bool Parser::ExpectComma(Token closing, const std::string& what) {
  if (tok_ == Token::Comma) {
    Next();
    if (tok_ == closing) {
      ErrorExpected(pos_, what);
      return false;
    }
    return true;
  }
  // A line end after the last element is skipped, so the closing bracket may stand on a line of
  // its own.
  if (tok_ == Token::Semicolon && lit_ == "\n") {
    Next();
    return false;
  }
  return false;
}

// Skips to the next statement keyword or the end of the text. A stop at a new place sets the count
// to 0 and ten more stops are allowed there; after that the loop steps over the keyword, so that
// callers which consume nothing cannot spin forever.
void Parser::Advance() {
  for (; tok_ != Token::Eof; Next()) {
    if (!IsStmtStart(tok_)) continue;
    // Stop here unless recovery has already stopped at this token too often:
    // that would loop without consuming anything.
    if (pos_ == sync_pos_ && sync_count_ < 10) {
      ++sync_count_;
      return;
    }
    if (pos_ > sync_pos_) {
      sync_pos_ = pos_;
      sync_count_ = 0;
      return;
    }
  }
}

// Brings a position outside the file to its end, since nodes built after an error may carry one
// that ReportError could not place.
Pos Parser::SafePos(Pos pos) const {
  if (pos < file_->Base || pos > file_->Base + file_->Size) return file_->Base + file_->Size;
  return pos;
}

// A parser serves for one file: success moves arena_ out, and after a failure the errors stay and
// a further call only returns them.
kx::Result<std::unique_ptr<File>> Parser::ParseFile() {
  std::unique_ptr<File> file;
  try {
    // The constructor has already scanned one token, and an error in it makes parsing pointless.
    if (errors_.Len() == 0) {
      NodeList<Stmt> stmts = ParseStmtList();
      // ParseStmtList also stops at a closing brace, so this is what reports a stray one at the
      // top level.
      Expect(Token::Eof);
      if (errors_.Len() == 0) {
        file = std::make_unique<File>();
        file->InputFile = file_;
        file->Nodes = std::move(arena_);
        file->Stmts = std::move(stmts);
      }
    }
  } catch (const Bailout&) {
    // Too many errors or too deep: the list says why.
  }
  errors_.Sort();
  if (errors_.Len() > 0) return kx::Err(errors_.Err());
  return file;
}

// --- Expressions ---

ExprPtr Parser::ParseExpr() {
  Nest nest(this);
  ExprPtr x = ParseBinaryExpr(token::kLowestPrec + 1);
  if (tok_ != Token::Question) return x;
  auto c = New<CondExpr>();
  c->Cond = std::move(x);
  c->QuestionPos = Expect(Token::Question);
  c->True = ParseExpr();
  c->ColonPos = Expect(Token::Colon);
  c->False = ParseExpr();
  CheckDepth(*c, MaxDepth(c->Cond.get(), c->True.get(), c->False.get()));
  return c;
}

// Precedence climbing: takes operators of at least prec1 and returns at the first weaker one. The
// right side asks for one level more, so equal operators group to the left and a - b - c is (a -
// b) - c. The recursion needs no Nest of its own, because each level raises prec1 and there are
// only so many precedences.
ExprPtr Parser::ParseBinaryExpr(int prec1) {
  ExprPtr x = ParseUnaryExpr();
  for (;;) {
    const Token op = tok_;
    const int oprec = token::Precedence(op);
    if (oprec < prec1) return x;
    auto b = New<BinaryExpr>();
    b->TokenPos = Expect(op);
    b->Token = op;
    b->LHS = std::move(x);
    b->RHS = ParseBinaryExpr(oprec + 1);
    CheckDepth(*b, MaxDepth(b->LHS.get(), b->RHS.get()));
    x = std::move(b);
  }
}

ExprPtr Parser::ParseUnaryExpr() {
  switch (tok_) {
    case Token::Add:
    case Token::Sub:
    case Token::Not:
    case Token::Xor: {
      auto u = New<UnaryExpr>();
      u->Token = tok_;
      u->TokenPos = pos_;
      Next();
      // A run such as - - - x recurses here without passing through ParseExpr, so it has to be
      // counted separately.
      Nest nest(this);
      u->Expr = ParseUnaryExpr();
      CheckDepth(*u, MaxDepth(u->Expr.get()));
      return u;
    }
    default:
      return ParsePrimaryExpr();
  }
}

// Applies selectors, indexes and calls in a loop, each wrapping the expression read so far:
// a.b[0](c) is a call of an index of a selector. Since the operand of a unary operator is read
// here, -a.b negates a.b.
ExprPtr Parser::ParsePrimaryExpr() {
  ExprPtr x = ParseOperand();
  for (;;) {
    switch (tok_) {
      case Token::Period:
        Next();
        if (tok_ != Token::Ident) {
          const Pos pos = pos_;
          // The expression read so far is given up and a BadExpr returned, covering what Advance
          // skipped.
          ErrorExpected(pos, "selector");
          Advance();
          return MakeBadExpr(pos, pos_);
        }
        x = ParseSelector(std::move(x));
        break;
      case Token::LBrack:
        x = ParseIndexOrSlice(std::move(x));
        break;
      case Token::LParen:
        x = ParseCall(std::move(x));
        break;
      default:
        return x;
    }
  }
}

ExprPtr Parser::ParseCall(ExprPtr x) {
  auto c = New<CallExpr>();
  c->Args = NewList<Expr>();
  c->Func = std::move(x);
  c->LParen = Expect(Token::LParen);
  // A valid Ellipsis ends the loop, so the spread argument has to be the last: in f(a..., b) the
  // comma is consumed and the Expect below reports b.
  while (tok_ != Token::RParen && tok_ != Token::Eof && !token::IsValid(c->Ellipsis)) {
    c->Args.push_back(ParseExpr());
    if (tok_ == Token::Ellipsis) {
      c->Ellipsis = pos_;
      Next();
    }
    if (!ExpectComma(Token::RParen, "call argument")) break;
  }
  c->RParen = Expect(Token::RParen);
  CheckDepth(*c, std::max(DepthOf(c->Func.get()), DepthOf(c->Args)));
  return c;
}

// Whether this is an index or a slice shows only at the colon, so the parts wait in locals. In
// x[:], x[1:] and x[:2] the missing bounds stay null, while x[] reaches ParseExpr and is reported
// as a missing operand.
ExprPtr Parser::ParseIndexOrSlice(ExprPtr x) {
  const Pos lbrack = Expect(Token::LBrack);
  ExprPtr low;
  ExprPtr high;
  if (tok_ != Token::Colon) low = ParseExpr();
  bool slice = false;
  if (tok_ == Token::Colon) {
    slice = true;
    Next();
    if (tok_ != Token::RBrack && tok_ != Token::Eof) high = ParseExpr();
  }
  const Pos rbrack = Expect(Token::RBrack);
  if (slice) {
    auto s = New<SliceExpr>();
    s->Expr = std::move(x);
    s->LBrack = lbrack;
    s->Low = std::move(low);
    s->High = std::move(high);
    s->RBrack = rbrack;
    CheckDepth(*s, MaxDepth(s->Expr.get(), s->Low.get(), s->High.get()));
    return s;
  }
  auto i = New<IndexExpr>();
  i->Expr = std::move(x);
  i->LBrack = lbrack;
  i->Index = std::move(low);
  i->RBrack = rbrack;
  CheckDepth(*i, MaxDepth(i->Expr.get(), i->Index.get()));
  return i;
}

// REQUIRES: the current token is the identifier after the period. The name becomes a string
// literal node, so a.b carries the key "b"; its Literal has no quotes, unlike one from
// ParseStringLit.
ExprPtr Parser::ParseSelector(ExprPtr x) {
  auto sel = New<StringLit>();
  sel->Value = lit_;
  sel->Literal = lit_;
  sel->ValuePos = pos_;
  Next();
  auto s = New<SelectorExpr>();
  s->Expr = std::move(x);
  s->Sel = std::move(sel);
  CheckDepth(*s, MaxDepth(s->Expr.get(), s->Sel.get()));
  return s;
}

// convert runs before Next, which replaces lit_. After a failure the node is still returned, with
// Value as New left it; the reported error keeps such a tree from leaving ParseFile.
template <class Lit, class Convert>
ExprPtr Parser::ParseNumberLit(Convert convert, const char* invalid) {
  auto n = New<Lit>();
  n->ValuePos = pos_;
  n->Literal = lit_;
  auto value = convert(lit_);
  if (value) {
    n->Value = *value;
  } else {
    ReportError(pos_, kxerr::Is(value.error(), ErrLiteralRange) ? "number out of range" : invalid);
  }
  Next();
  return n;
}

ExprPtr Parser::ParseCharLit() {
  const Pos pos = pos_;
  // Two quotes and at least one byte between them; a shorter text would leave UnquoteChar with
  // empty input, which it does not allow.
  if (lit_.size() >= 3) {
    std::string_view inner = std::string_view(lit_).substr(1, lit_.size() - 2);
    QuotedChar u;
    if (UnquoteChar(&inner, '\'', &u)) {
      auto c = New<CharLit>();
      c->Value = static_cast<int32_t>(u.value);
      c->ValuePos = pos;
      c->Literal = lit_;
      Next();
      return c;
    }
  }
  ReportError(pos, "illegal char literal");
  // Worked out before Next, while lit_ is still the text of the bad literal.
  const Pos to = pos + static_cast<int>(lit_.size());
  Next();
  return MakeBadExpr(pos, to);
}

ExprPtr Parser::ParseStringLit() {
  auto s = New<StringLit>();
  s->ValuePos = pos_;
  s->Literal = lit_;
  // An undecodable literal follows a scanner error already recorded.
  if (auto v = Unquote(lit_)) s->Value = std::move(*v);
  Next();
  return s;
}

ExprPtr Parser::ParseParenExpr() {
  auto p = New<ParenExpr>();
  p->LParen = pos_;
  Next();
  p->Expr = ParseExpr();
  p->RParen = Expect(Token::RParen);
  CheckDepth(*p, MaxDepth(p->Expr.get()));
  return p;
}

ExprPtr Parser::ParseArrayLit() {
  auto a = New<ArrayLit>();
  a->Elements = NewList<Expr>();
  a->LBrack = Expect(Token::LBrack);
  while (tok_ != Token::RBrack && tok_ != Token::Eof) {
    a->Elements.push_back(ParseExpr());
    if (!ExpectComma(Token::RBrack, "array element")) break;
  }
  a->RBrack = Expect(Token::RBrack);
  CheckDepth(*a, DepthOf(a->Elements));
  return a;
}

ExprPtr Parser::ParseMapLit() {
  auto m = New<MapLit>();
  m->Elements = NewList<MapElementLit>();
  m->LBrace = Expect(Token::LBrace);
  while (tok_ != Token::RBrace && tok_ != Token::Eof) {
    m->Elements.push_back(ParseMapElementLit());
    if (!ExpectComma(Token::RBrace, "map element")) break;
  }
  m->RBrace = Expect(Token::RBrace);
  CheckDepth(*m, DepthOf(m->Elements));
  return m;
}

// A key is a bare name or a quoted string, so {a: 1, "b c": 2} has the keys a and b c. Anything
// else is reported, skipped and replaced by the key "_" so that the value can still be read.
std::unique_ptr<MapElementLit> Parser::ParseMapElementLit() {
  auto e = New<MapElementLit>();
  e->KeyPos = pos_;
  e->Key = "_";
  if (tok_ == Token::Ident) {
    e->Key = lit_;
  } else if (tok_ == Token::String) {
    auto key = Unquote(lit_);
    e->Key = key ? std::move(*key) : std::string();
  } else {
    ErrorExpected(pos_, "map key");
  }
  Next();
  e->ColonPos = Expect(Token::Colon);
  e->Value = ParseExpr();
  CheckDepth(*e, MaxDepth(e->Value.get()));
  return e;
}

ExprPtr Parser::ParseFuncLit() {
  auto type = New<FuncType>();
  type->FuncPos = Expect(Token::Func);
  type->Params = ParseIdentList();
  CheckDepth(*type, MaxDepth(type->Params.get()));
  auto f = New<FuncLit>();
  f->Type = std::move(type);
  f->Body = ParseBody();
  CheckDepth(*f, MaxDepth(f->Type.get(), f->Body.get()));
  return f;
}

// Once "..." is seen exactly one more name is read, so only the last parameter can be variadic: in
// (a, ...rest, b) the second comma is reported.
std::unique_ptr<IdentList> Parser::ParseIdentList() {
  auto l = New<IdentList>();
  l->List = NewList<Ident>();
  l->LParen = Expect(Token::LParen);
  if (tok_ != Token::RParen) {
    if (tok_ == Token::Ellipsis) {
      l->VarArgs = true;
      Next();
    }
    l->List.push_back(ParseIdent());
    while (!l->VarArgs && tok_ == Token::Comma) {
      Next();
      if (tok_ == Token::Ellipsis) {
        l->VarArgs = true;
        Next();
      }
      l->List.push_back(ParseIdent());
    }
  }
  l->RParen = Expect(Token::RParen);
  CheckDepth(*l, DepthOf(l->List));
  return l;
}

std::unique_ptr<BlockStmt> Parser::ParseBody() { return ParseBlockStmt(); }

ExprPtr Parser::ParseErrorOrImmutable() {
  const Token kw = tok_;
  const Pos pos = pos_;
  Next();
  const Pos lparen = Expect(Token::LParen);
  ExprPtr x = ParseExpr();
  const Pos rparen = Expect(Token::RParen);
  // Both node types have the same fields, so one generic lambda fills either. It moves x out and
  // may therefore run only once.
  auto fill = [&](auto node) -> ExprPtr {
    node->ErrorPos = pos;
    node->LParen = lparen;
    node->RParen = rparen;
    node->Expr = std::move(x);
    CheckDepth(*node, MaxDepth(node->Expr.get()));
    return node;
  };
  if (kw == Token::Error) return fill(New<ErrorExpr>());
  return fill(New<ImmutableExpr>());
}

// The module name has to be a string literal, not an expression, so it is known without running
// the script.
ExprPtr Parser::ParseImportExpr() {
  const Pos pos = pos_;
  Next();
  Expect(Token::LParen);
  if (tok_ != Token::String) {
    ErrorExpected(pos_, "module name");
    Advance();
    return MakeBadExpr(pos, pos_);
  }
  auto x = New<ImportExpr>();
  if (auto v = Unquote(lit_)) x->ModuleName = std::move(*v);
  x->Token = Token::Import;
  x->TokenPos = pos;
  Next();
  Expect(Token::RParen);
  return x;
}

ExprPtr Parser::ParseOperand() {
  switch (tok_) {
    case Token::Ident:
      return ParseIdent();
    case Token::Int:
      // Base 0 lets the literal choose its base by prefix and allows underscores, so 0x1f and
      // 1_000 are both read.
      return ParseNumberLit<IntLit>([](std::string_view s) { return ParseIntLiteral(s, 0, 64); },
                                    "invalid integer");
    case Token::Float:
      return ParseNumberLit<FloatLit>([](std::string_view s) { return ParseFloatLiteral(s, 64); },
                                      "invalid float");
    case Token::Char:
      return ParseCharLit();
    case Token::String:
      return ParseStringLit();
    case Token::LParen:
      return ParseParenExpr();
    case Token::LBrack:
      return ParseArrayLit();
    case Token::LBrace:
      return ParseMapLit();
    case Token::Func:
      return ParseFuncLit();
    case Token::Error:
    case Token::Immutable:
      return ParseErrorOrImmutable();
    case Token::True:
    case Token::False: {
      auto b = New<BoolLit>();
      b->Value = tok_ == Token::True;
      b->ValuePos = pos_;
      b->Literal = lit_;
      Next();
      return b;
    }
    case Token::Undefined: {
      auto u = New<UndefinedLit>();
      u->TokenPos = pos_;
      Next();
      return u;
    }
    case Token::Import:
      return ParseImportExpr();
    default: {
      const Pos pos = pos_;
      ErrorExpected(pos, "operand");
      Advance();
      return MakeBadExpr(pos, pos_);
    }
  }
}

// On a wrong token Expect reports and skips it, and the name "_" takes its place, so callers need
// no null check.
std::unique_ptr<Ident> Parser::ParseIdent() {
  const Pos pos = pos_;
  if (tok_ == Token::Ident) {
    auto id = MakeIdent(lit_, pos);
    Next();
    return id;
  }
  Expect(Token::Ident);
  return MakeIdent("_", pos);
}

// The list has at least one element, which ParseSimpleStmt relies on when it reads x[0].
NodeList<Expr> Parser::ParseExprList() {
  NodeList<Expr> list = NewList<Expr>();
  list.push_back(ParseExpr());
  while (tok_ == Token::Comma) {
    Next();
    list.push_back(ParseExpr());
  }
  return list;
}

// --- Statements ---

NodeList<Stmt> Parser::ParseStmtList() {
  NodeList<Stmt> list = NewList<Stmt>();
  while (tok_ != Token::RBrace && tok_ != Token::Eof) list.push_back(ParseStmt());
  return list;
}

StmtPtr Parser::ParseStmt() {
  Nest nest(this);
  switch (tok_) {
    case Token::Ident:
    case Token::Int:
    case Token::Float:
    case Token::Char:
    case Token::String:
    case Token::Func:
    case Token::Error:
    case Token::Immutable:
    case Token::True:
    case Token::False:
    case Token::Undefined:
    case Token::Import:
    case Token::LParen:
    // A brace at the start of a statement opens a map literal, not a block.
    case Token::LBrace:
    case Token::LBrack:
    case Token::Add:
    case Token::Sub:
    case Token::Mul:
    case Token::And:
    case Token::Xor:
    case Token::Not: {
      StmtPtr s = ParseSimpleStmt(false);
      ExpectSemi();
      return s;
    }
    case Token::For:
      return ParseForStmt();
    case Token::If:
      return ParseIfStmt();
    case Token::Return:
      return ParseReturnStmt();
    case Token::Export:
      return ParseExportStmt();
    case Token::Break:
    case Token::Continue:
      return ParseBranchStmt();
    case Token::Semicolon: {
      auto e = New<EmptyStmt>();
      e->Semicolon = pos_;
      e->Implicit = lit_ == "\n";
      Next();
      return e;
    }
    case Token::RBrace: {
      auto e = New<EmptyStmt>();
      e->Semicolon = pos_;
      e->Implicit = true;
      return e;
    }
    default: {
      const Pos pos = pos_;
      ErrorExpected(pos, "statement");
      Advance();
      auto b = New<BadStmt>();
      b->From = pos;
      b->To = pos_;
      return b;
    }
  }
}

// Reads the expressions first and lets the token after them decide the kind of statement. Only =
// and := take several on each side; for the other forms more than one is reported and the first is
// used. for_in is true only for the first part of a for header, so "in" anywhere else is left for
// the caller to report.
StmtPtr Parser::ParseSimpleStmt(bool for_in) {
  NodeList<Expr> x = ParseExprList();
  switch (tok_) {
    case Token::Assign:
    case Token::Define: {
      auto a = New<AssignStmt>();
      a->Token = tok_;
      a->TokenPos = pos_;
      Next();
      a->LHS = std::move(x);
      a->RHS = ParseExprList();
      CheckDepth(*a, std::max(DepthOf(a->LHS), DepthOf(a->RHS)));
      return a;
    }
    case Token::In:
      if (for_in) return ParseForInHeader(std::move(x));
      break;
    default:
      break;
  }
  if (x.size() > 1) ErrorExpected(x[0]->Pos(), "1 expression");
  ExprPtr first = std::move(x[0]);
  switch (tok_) {
    case Token::AddAssign:
    case Token::SubAssign:
    case Token::MulAssign:
    case Token::QuoAssign:
    case Token::RemAssign:
    case Token::AndAssign:
    case Token::OrAssign:
    case Token::XorAssign:
    case Token::ShlAssign:
    case Token::ShrAssign:
    case Token::AndNotAssign: {
      auto a = New<AssignStmt>();
      a->Token = tok_;
      a->TokenPos = pos_;
      Next();
      a->LHS = NewList<Expr>();
      a->LHS.push_back(std::move(first));
      a->RHS = NewList<Expr>();
      a->RHS.push_back(ParseExpr());
      CheckDepth(*a, std::max(DepthOf(a->LHS), DepthOf(a->RHS)));
      return a;
    }
    case Token::Inc:
    case Token::Dec: {
      auto s = New<IncDecStmt>();
      s->Token = tok_;
      s->TokenPos = pos_;
      Next();
      s->Expr = std::move(first);
      CheckDepth(*s, MaxDepth(s->Expr.get()));
      return s;
    }
    default: {
      auto s = New<ExprStmt>();
      s->Expr = std::move(first);
      CheckDepth(*s, MaxDepth(s->Expr.get()));
      return s;
    }
  }
}

// Fills only the variables and the iterable; ParseForStmt adds the position and body and then
// checks the depth. The list is not empty.
StmtPtr Parser::ParseForInHeader(NodeList<Expr> list) {
  Next();  // "in"
  auto f = New<ForInStmt>();
  auto as_ident = [this](ExprPtr e) -> std::unique_ptr<Ident> {
    // The cast is checked before release(), so an expression that is not an identifier stays owned
    // by e and its position can still be read.
    if (dynamic_cast<Ident*>(e.get()) != nullptr)
      return std::unique_ptr<Ident>(static_cast<Ident*>(e.release()));
    ErrorExpected(e->Pos(), "identifier");
    return MakeIdent("_", e->Pos());
  };
  if (list.size() > 2) {
    // A loop names at most a key and a value.
    ReportError(list[2]->Pos(), "too many variables in for-in statement (at most 2)");
  }
  // A single variable is the value, not the key: "for v in x" leaves the key as "_".
  if (list.size() == 1) {
    f->Key = MakeIdent("_", list[0]->Pos());
    f->Value = as_ident(std::move(list[0]));
  } else {
    f->Key = as_ident(std::move(list[0]));
    f->Value = as_ident(std::move(list[1]));
  }
  f->Iterable = ParseExpr();
  return f;
}

// Takes the expression out of an expression statement, and passes null through so that a missing
// condition stays missing. Anything else is reported, as in "if a = 1 {": expected boolean
// expression, found assignment.
ExprPtr Parser::MakeExpr(StmtPtr s, const std::string& want) {
  if (!s) return nullptr;
  if (auto* es = dynamic_cast<ExprStmt*>(s.get())) return std::move(es->Expr);
  const char* found =
      dynamic_cast<AssignStmt*>(s.get()) != nullptr ? "assignment" : "simple statement";
  ReportError(s->Pos(), "expected " + want + ", found " + found);
  return MakeBadExpr(s->Pos(), SafePos(s->End()));
}

StmtPtr Parser::ParseForStmt() {
  const Pos pos = Expect(Token::For);
  if (tok_ == Token::LBrace) {
    auto f = New<ForStmt>();
    f->ForPos = pos;
    f->Body = ParseBlockStmt();
    ExpectSemi();
    CheckDepth(*f, MaxDepth(f->Body.get()));
    return f;
  }
  StmtPtr s1;
  StmtPtr s2;
  StmtPtr s3;
  // The first part goes to s2 because "for cond {" is complete with it. If a semicolon follows, it
  // was the init after all and moves to s1, which leaves s2 null for the condition still to come.
  if (tok_ != Token::Semicolon) s2 = ParseSimpleStmt(true);
  // s2 is null when the header starts with a semicolon; a dynamic_cast of null gives null and the
  // branch is skipped.
  if (auto* fi = dynamic_cast<ForInStmt*>(s2.get())) {
    fi->ForPos = pos;
    fi->Body = ParseBlockStmt();
    ExpectSemi();
    CheckDepth(*fi, MaxDepth(fi->Key.get(), fi->Value.get(), fi->Iterable.get(), fi->Body.get()));
    return s2;
  }
  if (tok_ == Token::Semicolon) {
    Next();
    s1 = std::move(s2);
    if (tok_ != Token::Semicolon) s2 = ParseSimpleStmt(false);
    Expect(Token::Semicolon);
    if (tok_ != Token::LBrace) s3 = ParseSimpleStmt(false);
  }
  auto f = New<ForStmt>();
  f->ForPos = pos;
  f->Body = ParseBlockStmt();
  ExpectSemi();
  f->Init = std::move(s1);
  f->Cond = MakeExpr(std::move(s2), "condition expression");
  f->Post = std::move(s3);
  CheckDepth(*f, MaxDepth(f->Init.get(), f->Cond.get(), f->Post.get(), f->Body.get()));
  return f;
}

Parser::IfHeader Parser::ParseIfHeader() {
  IfHeader h;
  if (tok_ == Token::LBrace) {
    ReportError(pos_, "missing condition in if statement");
    // The brace is not consumed, so ParseIfStmt still reads the body in the usual way.
    h.cond = MakeBadExpr(pos_, pos_);
    return h;
  }
  if (tok_ == Token::Semicolon) {
    ReportError(pos_, "missing init in if statement");
    h.cond = MakeBadExpr(pos_, pos_);
    return h;
  }
  StmtPtr cond_stmt;
  h.init = ParseSimpleStmt(false);
  if (tok_ == Token::LBrace) {
    // The first statement was the condition itself, as the block follows directly; moving it
    // leaves init null.
    cond_stmt = std::move(h.init);
  } else if (tok_ == Token::Semicolon) {
    Next();
    cond_stmt = ParseSimpleStmt(false);
  } else {
    ReportError(pos_, "missing condition in if statement");
  }
  if (cond_stmt) h.cond = MakeExpr(std::move(cond_stmt), "boolean expression");
  if (!h.cond) h.cond = MakeBadExpr(pos_, pos_);
  return h;
}

StmtPtr Parser::ParseIfStmt() {
  // An else-if chain is parsed in a loop, not by recursion, so that chains of
  // any length neither nest nor exhaust the stack.
  StmtPtr head;
  // Plain pointers into the chain, from first to last. Moving a unique_ptr does not move its node,
  // so they stay valid while head owns them all.
  std::vector<IfStmt*> chain;
  for (;;) {
    auto s = New<IfStmt>();
    s->IfPos = Expect(Token::If);
    IfHeader h = ParseIfHeader();
    s->Init = std::move(h.init);
    s->Cond = std::move(h.cond);
    s->Body = ParseBlockStmt();
    IfStmt* node = s.get();
    if (chain.empty()) {
      head = std::move(s);
    } else {
      chain.back()->Else = std::move(s);
    }
    chain.push_back(node);
    if (tok_ != Token::Else) {
      ExpectSemi();
      break;
    }
    Next();
    // The "if" is left in place, for the next turn starts by expecting it.
    if (tok_ == Token::If) continue;
    if (tok_ == Token::LBrace) {
      node->Else = ParseBlockStmt();
      ExpectSemi();
    } else {
      ErrorExpected(pos_, "if or {");
      auto b = New<BadStmt>();
      b->From = pos_;
      b->To = pos_;
      node->Else = std::move(b);
    }
    break;
  }
  // Depths from the last branch up: a branch is as deep as its own parts or
  // the rest of the chain.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    IfStmt* s = *it;
    int d = MaxDepth(s->Init.get(), s->Cond.get(), s->Body.get());
    if (s->Else) {
      const bool branch = dynamic_cast<IfStmt*>(s->Else.get()) != nullptr;
      // One is taken off for a chained branch so that a link adds no level. With three branches
      // whose bodies have depth 2, the last gets 2 + 1 = 3, the one before it max(2, 3 - 1) + 1 =
      // 3, and the first 3 as well. A plain else block counts in full.
      d = std::max(d, branch ? s->Else->depth - 1 : s->Else->depth);
    }
    CheckDepth(*s, d);
  }
  return head;
}

std::unique_ptr<BlockStmt> Parser::ParseBlockStmt() {
  auto b = New<BlockStmt>();
  b->LBrace = Expect(Token::LBrace);
  b->Stmts = ParseStmtList();
  b->RBrace = Expect(Token::RBrace);
  CheckDepth(*b, DepthOf(b->Stmts));
  return b;
}

StmtPtr Parser::ParseReturnStmt() {
  auto r = New<ReturnStmt>();
  r->ReturnPos = pos_;
  Expect(Token::Return);
  // A bare return leaves Result null, which DepthOf counts as 0.
  if (tok_ != Token::Semicolon && tok_ != Token::RBrace) r->Result = ParseExpr();
  ExpectSemi();
  CheckDepth(*r, MaxDepth(r->Result.get()));
  return r;
}

StmtPtr Parser::ParseExportStmt() {
  auto e = New<ExportStmt>();
  e->ExportPos = pos_;
  Expect(Token::Export);
  // Unlike return, export has no bare form: without an expression ParseExpr reports a missing
  // operand.
  e->Result = ParseExpr();
  ExpectSemi();
  CheckDepth(*e, MaxDepth(e->Result.get()));
  return e;
}

StmtPtr Parser::ParseBranchStmt() {
  auto b = New<BranchStmt>();
  // Must precede the Expect, which moves tok_ on to the next token. Whether the label names an
  // enclosing loop is not looked at here.
  b->Token = tok_;
  b->TokenPos = Expect(tok_);
  if (tok_ == Token::Ident) b->Label = ParseIdent();
  ExpectSemi();
  return b;
}

}  // namespace orvane::virla::parser
