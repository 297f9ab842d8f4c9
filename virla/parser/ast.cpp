#include "virla/parser/ast.h"

#include <algorithm>
#include <new>

namespace orvane::virla::parser {
namespace {

// The word in front of a node: where its memory came from.
enum class NodeHome : uintptr_t { Heap, Arena };
constexpr size_t kHomeSize = 8;
constexpr size_t kNodeAlign = 8;
// Under the allocator's large-request size (1,008 bytes of payload on 64-bit
// systems); a parse past the first few blocks takes larger ones.
constexpr size_t kSmallBlock = 1000;
constexpr size_t kLargeBlock = size_t{32} << 10;
constexpr int kSmallBlocks = 8;

size_t RoundUp(size_t n) { return (n + kNodeAlign - 1) & ~(kNodeAlign - 1); }

void* PlaceNode(void* where, NodeHome home) {
  *static_cast<NodeHome*>(where) = home;
  return static_cast<char*>(where) + kHomeSize;
}

std::string TextOf(const Node* n) { return n == nullptr ? std::string() : n->String(); }

template <class List>
std::string Join(const List& nodes, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) s += sep;
    s += nodes[i]->String();
  }
  return s;
}

}  // namespace

struct NodeArena::Block {
  Block* prev;
  int index;  // blocks before this one
};

NodeArena::~NodeArena() {
  while (last_ != nullptr) {
    Block* prev = last_->prev;
    ::operator delete(last_);
    last_ = prev;
  }
}

void* NodeArena::Allocate(size_t size) {
  size = RoundUp(size);
  if (size > left_) {
    const int index = last_ == nullptr ? 0 : last_->index + 1;
    const size_t header = RoundUp(sizeof(Block));
    const size_t want = index < kSmallBlocks ? kSmallBlock : kLargeBlock;
    const size_t bytes = std::max(want, header + size);
    auto* block = static_cast<Block*>(::operator new(bytes));
    block->prev = last_;
    block->index = index;
    last_ = block;
    next_ = reinterpret_cast<char*>(block) + header;
    left_ = bytes - header;
  }
  void* p = next_;
  next_ += size;
  left_ -= size;
  return p;
}

static_assert(alignof(std::max_align_t) % kNodeAlign == 0);

void* Node::operator new(size_t size) {
  return PlaceNode(::operator new(kHomeSize + size), NodeHome::Heap);
}

void* Node::operator new(size_t size, NodeArena& arena) {
  return PlaceNode(arena.Allocate(kHomeSize + size), NodeHome::Arena);
}

void Node::operator delete(void* p) noexcept {
  if (p == nullptr) return;
  void* start = static_cast<char*>(p) - kHomeSize;
  if (*static_cast<NodeHome*>(start) == NodeHome::Heap) ::operator delete(start);
}

void Node::operator delete(void*, NodeArena&) noexcept {}

std::string ArrayLit::String() const { return "[" + Join(Elements, ", ") + "]"; }

std::string BinaryExpr::String() const {
  return "(" + LHS->String() + " " + token::String(Token) + " " + RHS->String() + ")";
}

std::string CallExpr::String() const {
  std::string s = Func->String() + "(" + Join(Args, ", ");
  if (token::IsValid(Ellipsis) && !Args.empty()) s += "...";
  return s + ")";
}

std::string CondExpr::String() const {
  return "(" + Cond->String() + " ? " + True->String() + " : " + False->String() + ")";
}

std::string ErrorExpr::String() const { return "error(" + Expr->String() + ")"; }

std::string ImmutableExpr::String() const { return "immutable(" + Expr->String() + ")"; }

token::Pos IdentList::Pos() const {
  if (token::IsValid(LParen) || List.empty()) return LParen;
  return List.front()->Pos();
}

token::Pos IdentList::End() const {
  if (token::IsValid(RParen)) return RParen + 1;
  if (!List.empty()) return List.back()->End();
  return kNoPos;
}

std::string IdentList::String() const {
  std::string s = "(";
  for (size_t i = 0; i < List.size(); ++i) {
    if (i > 0) s += ", ";
    if (VarArgs && i + 1 == List.size()) s += "...";
    s += List[i]->String();
  }
  return s + ")";
}

std::string FuncType::String() const { return "func" + TextOf(Params.get()); }

token::Pos FuncLit::End() const { return Body->RBrace + 1; }

std::string FuncLit::String() const {
  return "func" + TextOf(Type->Params.get()) + " " + Body->String();
}

std::string IndexExpr::String() const { return Expr->String() + "[" + TextOf(Index.get()) + "]"; }

std::string MapElementLit::String() const { return Key + ": " + Value->String(); }

std::string MapLit::String() const { return "{" + Join(Elements, ", ") + "}"; }

std::string ParenExpr::String() const { return "(" + Expr->String() + ")"; }

std::string SelectorExpr::String() const { return Expr->String() + "." + Sel->String(); }

std::string SliceExpr::String() const {
  return Expr->String() + "[" + TextOf(Low.get()) + ":" + TextOf(High.get()) + "]";
}

std::string UnaryExpr::String() const { return "(" + token::String(Token) + Expr->String() + ")"; }

std::string AssignStmt::String() const {
  return Join(LHS, ", ") + " " + token::String(Token) + " " + Join(RHS, ", ");
}

std::string BlockStmt::String() const { return "{" + Join(Stmts, "; ") + "}"; }

token::Pos BranchStmt::End() const {
  if (Label) return Label->End();
  return TokenPos + static_cast<int>(token::String(Token).size());
}

std::string BranchStmt::String() const {
  std::string s = token::String(Token);
  if (Label) s += " " + Label->Name;
  return s;
}

std::string ForInStmt::String() const {
  std::string s = "for " + (Key ? Key->String() : std::string("<null>"));
  if (Value) s += ", " + Value->Name;
  return s + " in " + Iterable->String() + " " + Body->String();
}

std::string ForStmt::String() const {
  const std::string c = Cond ? Cond->String() + " " : std::string();
  const std::string i = TextOf(Init.get());
  const std::string p = TextOf(Post.get());
  if (i.empty() && p.empty()) return "for " + c + Body->String();
  return "for " + i + " ; " + c + " ; " + p + Body->String();
}

IfStmt::~IfStmt() {
  // Unlink the chain one branch at a time: a recursive destruction of a long
  // else-if chain would exhaust the stack.
  StmtPtr next = std::move(Else);
  while (auto* branch = dynamic_cast<IfStmt*>(next.get())) {
    StmtPtr after = std::move(branch->Else);
    next = std::move(after);
  }
}

token::Pos IfStmt::End() const {
  const IfStmt* n = this;
  while (auto* branch = dynamic_cast<const IfStmt*>(n->Else.get())) n = branch;
  return n->Else ? n->Else->End() : n->Body->RBrace + 1;
}

std::string IfStmt::String() const {
  std::string s;
  for (const IfStmt* n = this;;) {
    s += "if ";
    if (n->Init) s += n->Init->String() + "; ";
    s += TextOf(n->Cond.get()) + " " + n->Body->String();
    if (!n->Else) break;
    s += " else ";
    if (auto* branch = dynamic_cast<const IfStmt*>(n->Else.get())) {
      n = branch;
      continue;
    }
    s += n->Else->String();
    break;
  }
  return s;
}

std::string File::String() const { return Join(Stmts, "; "); }

}  // namespace orvane::virla::parser
