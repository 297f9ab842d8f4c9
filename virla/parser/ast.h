// The Virla syntax tree: the parser's result and the compiler's input. One
// node type per statement and expression form; every node reports where it
// starts (Pos), where it ends (End) and a one-line text form (String).
// Callers tell node types apart by their Kind.
//
// Ownership: a parent owns its children and a File owns the whole tree; the
// File refers to, and does not own, its SourceFile. A tree is built once by
// the parser and only read afterwards, so it may be read from any thread.
// The parser's nodes live in an arena that the File holds (NodeArena); a
// node made with a plain new lives on the heap, and delete frees either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "virla/parser/source_file.h"
#include "virla/token/token.h"

namespace orvane::virla::parser {

// NodeKind names the concrete type of a node, one per class below: the
// compiler dispatches on it, which costs a virtual call where a chain of
// dynamic casts would walk the type hierarchy once per candidate.
enum class NodeKind : uint8_t {
  ArrayLit,
  AssignStmt,
  BadExpr,
  BadStmt,
  BinaryExpr,
  BlockStmt,
  BoolLit,
  BranchStmt,
  CallExpr,
  CharLit,
  CondExpr,
  EmptyStmt,
  ErrorExpr,
  ExportStmt,
  ExprStmt,
  File,
  FloatLit,
  ForInStmt,
  ForStmt,
  FuncLit,
  FuncType,
  Ident,
  IdentList,
  IfStmt,
  ImmutableExpr,
  ImportExpr,
  IncDecStmt,
  IndexExpr,
  IntLit,
  MapElementLit,
  MapLit,
  ParenExpr,
  ReturnStmt,
  SelectorExpr,
  SliceExpr,
  StringLit,
  UnaryExpr,
  UndefinedLit,
};

// NodeArena holds the nodes of one parse in a few blocks, freed together
// after the nodes' destructors have run: a parse made a heap block for every
// node and freed them one by one. A block stays below the size at which the
// allocator first merges all the small free blocks it keeps.
class NodeArena {
 public:
  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena();

  // size bytes aligned to 8, valid for the arena's life.
  void* Allocate(size_t size);

 private:
  struct Block;
  Block* last_ = nullptr;  // each block links to the one made before it
  char* next_ = nullptr;
  size_t left_ = 0;
};

// NodeAllocator places a node's list in its tree's arena, or on the heap
// for a list without one (a tree built by hand). A list moved into another
// takes its allocator along, so the parser's lists stay in the arena.
template <class T>
class NodeAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  NodeAllocator() noexcept = default;
  explicit NodeAllocator(NodeArena* arena) noexcept : arena_(arena) {}
  template <class U>
  NodeAllocator(const NodeAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(size_t n) {
    void* p = arena_ != nullptr ? arena_->Allocate(n * sizeof(T)) : ::operator new(n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept {
    if (arena_ == nullptr) ::operator delete(p);
  }
  NodeArena* arena() const noexcept { return arena_; }
  friend bool operator==(const NodeAllocator& a, const NodeAllocator& b) noexcept {
    return a.arena_ == b.arena_;
  }

 private:
  NodeArena* arena_ = nullptr;
};

template <class T>
using NodeList = std::vector<std::unique_ptr<T>, NodeAllocator<std::unique_ptr<T>>>;

class Node {
 public:
  // A word in front of every node says whether it lives in an arena, where
  // delete leaves its memory to the arena, or on the heap.
  static void* operator new(size_t size);
  static void* operator new(size_t size, NodeArena& arena);
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, NodeArena& arena) noexcept;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node() = default;

  virtual NodeKind Kind() const = 0;
  virtual token::Pos Pos() const = 0;
  virtual token::Pos End() const = 0;
  virtual std::string String() const = 0;

  // Levels of nodes from this one down to its deepest leaf, counted by the
  // parser as it builds the tree (a chain of else-if branches counts as one
  // level, since every walk follows it in a loop). The parser keeps it below
  // a limit so that recursive walks of the tree fit a thread's stack.
  int depth = 1;
};

class Expr : public Node {};
class Stmt : public Node {};

using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;

// --- Expressions ---

class ArrayLit : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::ArrayLit; }
  NodeList<Expr> Elements;
  token::Pos LBrack = kNoPos;
  token::Pos RBrack = kNoPos;
  token::Pos Pos() const override { return LBrack; }
  token::Pos End() const override { return RBrack + 1; }
  std::string String() const override;
};

class BadExpr : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::BadExpr; }
  token::Pos From = kNoPos;
  token::Pos To = kNoPos;
  token::Pos Pos() const override { return From; }
  token::Pos End() const override { return To; }
  std::string String() const override { return "<bad expression>"; }
};

class BinaryExpr : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::BinaryExpr; }
  ExprPtr LHS;
  ExprPtr RHS;
  token::Token Token = token::Token::Illegal;
  token::Pos TokenPos = kNoPos;
  token::Pos Pos() const override { return LHS->Pos(); }
  token::Pos End() const override { return RHS->End(); }
  std::string String() const override;
};

class BoolLit : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::BoolLit; }
  bool Value = false;
  token::Pos ValuePos = kNoPos;
  std::string Literal;
  token::Pos Pos() const override { return ValuePos; }
  token::Pos End() const override { return ValuePos + static_cast<int>(Literal.size()); }
  std::string String() const override { return Literal; }
};

class CallExpr : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::CallExpr; }
  ExprPtr Func;
  token::Pos LParen = kNoPos;
  NodeList<Expr> Args;
  token::Pos Ellipsis = kNoPos;
  token::Pos RParen = kNoPos;
  token::Pos Pos() const override { return Func->Pos(); }
  token::Pos End() const override { return RParen + 1; }
  std::string String() const override;
};

class CharLit : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::CharLit; }
  int32_t Value = 0;
  token::Pos ValuePos = kNoPos;
  std::string Literal;
  token::Pos Pos() const override { return ValuePos; }
  token::Pos End() const override { return ValuePos + static_cast<int>(Literal.size()); }
  std::string String() const override { return Literal; }
};

class CondExpr : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::CondExpr; }
  ExprPtr Cond;
  ExprPtr True;
  ExprPtr False;
  token::Pos QuestionPos = kNoPos;
  token::Pos ColonPos = kNoPos;
  token::Pos Pos() const override { return Cond->Pos(); }
  token::Pos End() const override { return False->End(); }
  std::string String() const override;
};

class ErrorExpr : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::ErrorExpr; }
  ExprPtr Expr;
  token::Pos ErrorPos = kNoPos;
  token::Pos LParen = kNoPos;
  token::Pos RParen = kNoPos;
  token::Pos Pos() const override { return ErrorPos; }
  token::Pos End() const override { return RParen; }
  std::string String() const override;
};

class FloatLit : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::FloatLit; }
  double Value = 0;
  token::Pos ValuePos = kNoPos;
  std::string Literal;
  token::Pos Pos() const override { return ValuePos; }
  token::Pos End() const override { return ValuePos + static_cast<int>(Literal.size()); }
  std::string String() const override { return Literal; }
};

class Ident : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::Ident; }
  std::string Name;
  token::Pos NamePos = kNoPos;
  token::Pos Pos() const override { return NamePos; }
  token::Pos End() const override { return NamePos + static_cast<int>(Name.size()); }
  std::string String() const override { return Name; }
};

class IdentList : public Node {
 public:
  NodeKind Kind() const override { return NodeKind::IdentList; }
  token::Pos LParen = kNoPos;
  bool VarArgs = false;
  NodeList<Ident> List;
  token::Pos RParen = kNoPos;
  int NumFields() const noexcept { return static_cast<int>(List.size()); }
  token::Pos Pos() const override;
  token::Pos End() const override;
  std::string String() const override;
};

// NumFields of a possibly absent parameter list: 0 when absent.
inline int NumFields(const IdentList* list) noexcept {
  return list == nullptr ? 0 : list->NumFields();
}

class FuncType : public Node {
 public:
  NodeKind Kind() const override { return NodeKind::FuncType; }
  token::Pos FuncPos = kNoPos;
  std::unique_ptr<IdentList> Params;
  token::Pos Pos() const override { return FuncPos; }
  token::Pos End() const override { return Params->End(); }
  std::string String() const override;
};

class BlockStmt;

class FuncLit : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::FuncLit; }
  std::unique_ptr<FuncType> Type;
  std::unique_ptr<BlockStmt> Body;
  token::Pos Pos() const override { return Type->FuncPos; }
  token::Pos End() const override;
  std::string String() const override;
};

class ImmutableExpr : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::ImmutableExpr; }
  ExprPtr Expr;
  token::Pos ErrorPos = kNoPos;  // of the keyword "immutable"
  token::Pos LParen = kNoPos;
  token::Pos RParen = kNoPos;
  token::Pos Pos() const override { return ErrorPos; }
  token::Pos End() const override { return RParen; }
  std::string String() const override;
};

class ImportExpr : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::ImportExpr; }
  std::string ModuleName;
  token::Token Token = token::Token::Import;
  token::Pos TokenPos = kNoPos;
  token::Pos Pos() const override { return TokenPos; }
  token::Pos End() const override { return TokenPos + static_cast<int>(ModuleName.size()) + 10; }
  std::string String() const override { return "import(\"" + ModuleName + "\")"; }
};

class IndexExpr : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::IndexExpr; }
  ExprPtr Expr;
  token::Pos LBrack = kNoPos;
  ExprPtr Index;
  token::Pos RBrack = kNoPos;
  token::Pos Pos() const override { return Expr->Pos(); }
  token::Pos End() const override { return RBrack + 1; }
  std::string String() const override;
};

class IntLit : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::IntLit; }
  int64_t Value = 0;
  token::Pos ValuePos = kNoPos;
  std::string Literal;
  token::Pos Pos() const override { return ValuePos; }
  token::Pos End() const override { return ValuePos + static_cast<int>(Literal.size()); }
  std::string String() const override { return Literal; }
};

class MapElementLit : public Node {
 public:
  NodeKind Kind() const override { return NodeKind::MapElementLit; }
  std::string Key;
  token::Pos KeyPos = kNoPos;
  token::Pos ColonPos = kNoPos;
  ExprPtr Value;
  token::Pos Pos() const override { return KeyPos; }
  token::Pos End() const override { return Value->End(); }
  std::string String() const override;
};

class MapLit : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::MapLit; }
  token::Pos LBrace = kNoPos;
  NodeList<MapElementLit> Elements;
  token::Pos RBrace = kNoPos;
  token::Pos Pos() const override { return LBrace; }
  token::Pos End() const override { return RBrace + 1; }
  std::string String() const override;
};

class ParenExpr : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::ParenExpr; }
  ExprPtr Expr;
  token::Pos LParen = kNoPos;
  token::Pos RParen = kNoPos;
  token::Pos Pos() const override { return LParen; }
  token::Pos End() const override { return RParen + 1; }
  std::string String() const override;
};

class SelectorExpr : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::SelectorExpr; }
  ExprPtr Expr;
  ExprPtr Sel;  // always a StringLit holding the selected name
  token::Pos Pos() const override { return Expr->Pos(); }
  token::Pos End() const override { return Sel->End(); }
  std::string String() const override;
};

class SliceExpr : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::SliceExpr; }
  ExprPtr Expr;
  token::Pos LBrack = kNoPos;
  ExprPtr Low;
  ExprPtr High;
  token::Pos RBrack = kNoPos;
  token::Pos Pos() const override { return Expr->Pos(); }
  token::Pos End() const override { return RBrack + 1; }
  std::string String() const override;
};

class StringLit : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::StringLit; }
  std::string Value;
  token::Pos ValuePos = kNoPos;
  std::string Literal;
  token::Pos Pos() const override { return ValuePos; }
  token::Pos End() const override { return ValuePos + static_cast<int>(Literal.size()); }
  std::string String() const override { return Literal; }
};

class UnaryExpr : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::UnaryExpr; }
  ExprPtr Expr;
  token::Token Token = token::Token::Illegal;
  token::Pos TokenPos = kNoPos;
  // The operand's position, not the operator's: what the compiled form
  // records for a unary operation.
  token::Pos Pos() const override { return Expr->Pos(); }
  token::Pos End() const override { return Expr->End(); }
  std::string String() const override;
};

class UndefinedLit : public Expr {
 public:
  NodeKind Kind() const override { return NodeKind::UndefinedLit; }
  token::Pos TokenPos = kNoPos;
  token::Pos Pos() const override { return TokenPos; }
  token::Pos End() const override { return TokenPos + 9; }
  std::string String() const override { return "undefined"; }
};

// --- Statements ---

class AssignStmt : public Stmt {
 public:
  NodeKind Kind() const override { return NodeKind::AssignStmt; }
  NodeList<Expr> LHS;
  NodeList<Expr> RHS;
  token::Token Token = token::Token::Illegal;
  token::Pos TokenPos = kNoPos;
  token::Pos Pos() const override { return LHS.front()->Pos(); }
  token::Pos End() const override { return RHS.back()->End(); }
  std::string String() const override;
};

class BadStmt : public Stmt {
 public:
  NodeKind Kind() const override { return NodeKind::BadStmt; }
  token::Pos From = kNoPos;
  token::Pos To = kNoPos;
  token::Pos Pos() const override { return From; }
  token::Pos End() const override { return To; }
  std::string String() const override { return "<bad statement>"; }
};

class BlockStmt : public Stmt {
 public:
  NodeKind Kind() const override { return NodeKind::BlockStmt; }
  NodeList<Stmt> Stmts;
  token::Pos LBrace = kNoPos;
  token::Pos RBrace = kNoPos;
  token::Pos Pos() const override { return LBrace; }
  token::Pos End() const override { return RBrace + 1; }
  std::string String() const override;
};

class BranchStmt : public Stmt {
 public:
  NodeKind Kind() const override { return NodeKind::BranchStmt; }
  token::Token Token = token::Token::Break;  // Break or Continue
  token::Pos TokenPos = kNoPos;
  std::unique_ptr<Ident> Label;  // optional
  token::Pos Pos() const override { return TokenPos; }
  token::Pos End() const override;
  std::string String() const override;
};

class EmptyStmt : public Stmt {
 public:
  NodeKind Kind() const override { return NodeKind::EmptyStmt; }
  token::Pos Semicolon = kNoPos;
  bool Implicit = false;  // inserted at a line end, or before "}"
  token::Pos Pos() const override { return Semicolon; }
  token::Pos End() const override { return Implicit ? Semicolon : Semicolon + 1; }
  std::string String() const override { return ";"; }
};

class ExportStmt : public Stmt {
 public:
  NodeKind Kind() const override { return NodeKind::ExportStmt; }
  token::Pos ExportPos = kNoPos;
  ExprPtr Result;
  token::Pos Pos() const override { return ExportPos; }
  token::Pos End() const override { return Result->End(); }
  std::string String() const override { return "export " + Result->String(); }
};

class ExprStmt : public Stmt {
 public:
  NodeKind Kind() const override { return NodeKind::ExprStmt; }
  ExprPtr Expr;
  token::Pos Pos() const override { return Expr->Pos(); }
  token::Pos End() const override { return Expr->End(); }
  std::string String() const override { return Expr->String(); }
};

class ForInStmt : public Stmt {
 public:
  NodeKind Kind() const override { return NodeKind::ForInStmt; }
  token::Pos ForPos = kNoPos;
  std::unique_ptr<Ident> Key;
  std::unique_ptr<Ident> Value;  // optional
  ExprPtr Iterable;
  std::unique_ptr<BlockStmt> Body;
  token::Pos Pos() const override { return ForPos; }
  token::Pos End() const override { return Body->RBrace + 1; }
  std::string String() const override;
};

class ForStmt : public Stmt {
 public:
  NodeKind Kind() const override { return NodeKind::ForStmt; }
  token::Pos ForPos = kNoPos;
  StmtPtr Init;  // optional
  ExprPtr Cond;  // optional
  StmtPtr Post;  // optional
  std::unique_ptr<BlockStmt> Body;
  token::Pos Pos() const override { return ForPos; }
  token::Pos End() const override { return Body->RBrace + 1; }
  std::string String() const override;
};

// An else-if chain is a chain of IfStmt through Else; the text form, End and
// the destructor follow it in a loop, so chains of any length are safe.
class IfStmt : public Stmt {
 public:
  NodeKind Kind() const override { return NodeKind::IfStmt; }
  ~IfStmt() override;
  token::Pos IfPos = kNoPos;
  StmtPtr Init;  // optional
  ExprPtr Cond;
  std::unique_ptr<BlockStmt> Body;
  StmtPtr Else;  // optional: a BlockStmt, an IfStmt or (in a bad tree) a BadStmt
  token::Pos Pos() const override { return IfPos; }
  token::Pos End() const override;
  std::string String() const override;
};

class IncDecStmt : public Stmt {
 public:
  NodeKind Kind() const override { return NodeKind::IncDecStmt; }
  ExprPtr Expr;
  token::Token Token = token::Token::Inc;  // Inc or Dec
  token::Pos TokenPos = kNoPos;
  token::Pos Pos() const override { return Expr->Pos(); }
  token::Pos End() const override { return TokenPos + 2; }
  std::string String() const override { return Expr->String() + token::String(Token); }
};

class ReturnStmt : public Stmt {
 public:
  NodeKind Kind() const override { return NodeKind::ReturnStmt; }
  token::Pos ReturnPos = kNoPos;
  ExprPtr Result;  // optional
  token::Pos Pos() const override { return ReturnPos; }
  token::Pos End() const override { return Result ? Result->End() : ReturnPos + 6; }
  std::string String() const override { return Result ? "return " + Result->String() : "return"; }
};

// --- Root ---

class File : public Node {
 public:
  NodeKind Kind() const override { return NodeKind::File; }
  SourceFile* InputFile = nullptr;
  // Declared before the statements, so that it outlives their destruction.
  std::unique_ptr<NodeArena> Nodes;
  NodeList<Stmt> Stmts;
  token::Pos Pos() const override { return InputFile->Base; }
  token::Pos End() const override { return InputFile->Base + InputFile->Size; }
  std::string String() const override;
};

}  // namespace orvane::virla::parser
