#include "virla/parser/ast.h"

namespace orvane::virla::parser {
namespace {

std::string TextOf(const Node* n) { return n == nullptr ? std::string() : n->String(); }

template <class Ptr>
std::string Join(const std::vector<Ptr>& nodes, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) s += sep;
    s += nodes[i]->String();
  }
  return s;
}

}  // namespace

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
