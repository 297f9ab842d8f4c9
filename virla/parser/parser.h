// The Virla parser: turns one source file into a syntax tree (ast.h) or a
// sorted list of positioned parse errors. Used by the script interface for the
// main script and by the compiler for modules imported from source.
//
// Thread safety: a parser belongs to one thread and is used for one ParseFile.
// Parsers of different files may run at the same time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "virla/parser/ast.h"
#include "virla/parser/scanner.h"
#include "virla/parser/source_file.h"

namespace orvane::virla::parser {

// Deepest nesting of expressions and statements the parser accepts, counted
// both in its own recursion and in the depth of the tree it builds (left-deep
// chains such as 1+1+... or a[0][0]... are built by loops but walked
// recursively later). Keeps every recursive walk of an accepted tree, by the
// text form, the compiler or the node destructors, well within a thread's
// stack. Else-if chains do not count.
inline constexpr int kMaxNestingDepth = 1000;

// One parse or scan error.
struct Error {
  SourceFilePos Pos;
  std::string Msg;

  // "Parse Error: <msg>\n\tat <pos>" when the position has a file name or a
  // line; otherwise "Parse Error: <msg>".
  std::string Text() const;
};

// ErrorList is the error value ParseFile returns; hosts find it in an error
// with kxerr::As<ErrorList>.
class ErrorList : public kxerr::ErrorNode {
 public:
  void Add(SourceFilePos pos, std::string msg);
  int Len() const noexcept { return static_cast<int>(errors_.size()); }
  void Swap(int i, int j) noexcept { std::swap(errors_[i], errors_[j]); }
  // By file name (byte-wise), line, column, then message; offsets take no part.
  bool Less(int i, int j) const noexcept;
  void Sort();
  const std::vector<std::shared_ptr<const parser::Error>>& Errors() const noexcept {
    return errors_;
  }

  // "no errors"; the only error's text; or "<first> (and N more errors)".
  std::string Message() const;
  // Nothing for an empty list, else a snapshot of the list as an error value.
  kxerr::Error Err() const;

  // The Message() of the snapshot made by Err(); empty for other lists.
  std::string_view Text() const noexcept override { return text_; }

 private:
  std::vector<std::shared_ptr<const parser::Error>> errors_;
  std::string text_;
};

class Parser {
 public:
  // Reads the first token. REQUIRES: src.size() == file->Size (else a
  // kxerr::Fault); src outlives the parser.
  Parser(SourceFile* file, std::string_view src);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The tree of the whole file, or the sorted ErrorList (scanner and parser
  // errors) when there was any error. Call once.
  kx::Result<std::unique_ptr<File>> ParseFile();

 private:
  struct Bailout {};

  // A node in this parse's arena.
  template <class T>
  std::unique_ptr<T> New();
  // An empty list in this parse's arena.
  template <class T>
  NodeList<T> NewList() {
    return NodeList<T>(NodeAllocator<std::unique_ptr<T>>(arena_.get()));
  }
  std::unique_ptr<BadExpr> MakeBadExpr(Pos from, Pos to);
  std::unique_ptr<Ident> MakeIdent(std::string_view name, Pos pos);
  class Nest;
  struct IfHeader;

  void Next();
  void ReportError(Pos pos, const std::string& msg);
  void ErrorExpected(Pos pos, const std::string& what);
  [[noreturn]] void TooDeep(Pos pos);
  void CheckDepth(Node& n, int child_depth);
  Pos Expect(token::Token tok);
  void ExpectSemi();
  bool ExpectComma(token::Token closing, const std::string& what);
  void Advance();
  Pos SafePos(Pos pos) const;

  ExprPtr ParseExpr();
  ExprPtr ParseBinaryExpr(int prec1);
  ExprPtr ParseUnaryExpr();
  ExprPtr ParsePrimaryExpr();
  ExprPtr ParseOperand();
  ExprPtr ParseCall(ExprPtr x);
  ExprPtr ParseIndexOrSlice(ExprPtr x);
  ExprPtr ParseSelector(ExprPtr x);
  template <class Lit, class Convert>
  ExprPtr ParseNumberLit(Convert convert, const char* invalid);
  ExprPtr ParseCharLit();
  ExprPtr ParseStringLit();
  ExprPtr ParseParenExpr();
  ExprPtr ParseArrayLit();
  ExprPtr ParseMapLit();
  std::unique_ptr<MapElementLit> ParseMapElementLit();
  ExprPtr ParseFuncLit();
  std::unique_ptr<IdentList> ParseIdentList();
  std::unique_ptr<BlockStmt> ParseBody();
  ExprPtr ParseErrorOrImmutable();
  ExprPtr ParseImportExpr();
  std::unique_ptr<Ident> ParseIdent();
  NodeList<Expr> ParseExprList();

  NodeList<Stmt> ParseStmtList();
  StmtPtr ParseStmt();
  StmtPtr ParseSimpleStmt(bool for_in);
  StmtPtr ParseForInHeader(NodeList<Expr> list);
  ExprPtr MakeExpr(StmtPtr s, const std::string& want);
  StmtPtr ParseForStmt();
  StmtPtr ParseIfStmt();
  IfHeader ParseIfHeader();
  std::unique_ptr<BlockStmt> ParseBlockStmt();
  StmtPtr ParseReturnStmt();
  StmtPtr ParseExportStmt();
  StmtPtr ParseBranchStmt();

  SourceFile* file_;
  // Handed to the tree when the parse succeeds; freed with the parser, after
  // every node of a failed parse is gone, when it does not.
  std::unique_ptr<NodeArena> arena_ = std::make_unique<NodeArena>();
  ErrorList errors_;
  Scanner scanner_;
  Pos pos_ = kNoPos;
  token::Token tok_ = token::Token::Illegal;
  std::string_view lit_;  // the scanner's text of the current token
  Pos sync_pos_ = kNoPos;
  int sync_count_ = 0;
  int nesting_ = 0;
};

// NewParser: a parser over file and src (see the constructor).
std::unique_ptr<Parser> NewParser(SourceFile* file, std::string_view src);

}  // namespace orvane::virla::parser
