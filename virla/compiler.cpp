#include "virla/compiler.h"

#include <algorithm>

#include <fmt/format.h>

#include "virla/builtins.h"
#include "virla/containers.h"
#include "virla/errors.h"
#include "virla/instructions.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

using token::Token;

// The room the main stream is made with (see the constructor).
constexpr size_t kMainStreamBytes = 128;
constexpr size_t kMainStreamInstructions = 32;

// The limit each operand width allows, and what a program that passes it
// has too many of.
const char* OverflowText(Opcode op, size_t operand) {
  using namespace parser;
  switch (op) {
    case OpConstant:
      return "too many constants";
    case OpClosure:
      return operand == 0 ? "too many constants" : "too many captured variables";
    case OpGetGlobal:
    case OpSetGlobal:
      return "too many global variables";
    case OpSetSelGlobal:
    case OpSetSelLocal:
    case OpSetSelFree:
      if (operand == 1) return "too many selectors in assignment";
      return op == OpSetSelGlobal  ? "too many global variables"
             : op == OpSetSelLocal ? "too many local variables"
                                   : "too many free variables";
    case OpGetLocal:
    case OpSetLocal:
    case OpDefineLocal:
    case OpGetLocalPtr:
      return "too many local variables";
    case OpGetFree:
    case OpSetFree:
    case OpGetFreePtr:
      return "too many free variables";
    case OpCall:
      return "too many arguments in call";
    case OpArray:
      return "too many elements in array literal";
    case OpMap:
      return "too many entries in map literal";
    default:
      return "instruction operand out of range";
  }
}

std::shared_ptr<parser::SourceFileSet> ShareSet(parser::SourceFileSet* set) {
  if (auto owned = set->weak_from_this().lock()) return owned;
  // A set not made by NewFileSet: the caller keeps it alive.
  return std::shared_ptr<parser::SourceFileSet>(std::shared_ptr<void>(), set);
}

// The builtin functions' symbols, by index: made once for the process and
// never freed, since compiles on any thread may read them until it ends.
const SymbolTable& BuiltinSymbolTable() {
  static const std::shared_ptr<SymbolTable>* const table = [] {
    auto* made = new std::shared_ptr<SymbolTable>(NewSymbolTable());
    const auto& builtins = builtinFuncs();
    for (size_t i = 0; i < builtins.size(); ++i) {
      (*made)->DefineBuiltin(static_cast<int>(i), builtins[i]->Name());
    }
    return made;
  }();
  return **table;
}

}  // namespace

CompilerError::CompilerError(std::shared_ptr<parser::SourceFileSet> file_set,
                             const parser::Node* node, kxerr::Error err)
    : FileSet(std::move(file_set)),
      Node(node),
      Err(std::move(err)),
      Pos(node ? node->Pos() : token::kNoPos) {
  text_ = fmt::format("Compile Error: {}\n\tat {}", Err.Text(), FileSet->Position(Pos).String());
}

std::unique_ptr<Compiler> NewCompiler(parser::SourceFile* file, std::shared_ptr<SymbolTable> table,
                                      std::vector<Obj> constants, const ModuleGetter* modules) {
  return std::unique_ptr<Compiler>(
      new Compiler(file, std::move(table), std::move(constants), modules));
}

Compiler::Compiler(parser::SourceFile* file, std::shared_ptr<SymbolTable> table,
                   std::vector<Obj> constants, const ModuleGetter* modules)
    : file_(file),
      file_set_(ShareSet(file->Set())),
      constants_(std::move(constants)),
      symbol_table_(table ? std::move(table) : NewSymbolTable()),
      scopes_(1),
      modules_(modules) {
  // A template's main stream is some tens of instructions: made room for
  // at once rather than grown from nothing one doubling at a time.
  scopes_.back().instructions.reserve(kMainStreamBytes);
  scopes_.back().source_map.reserve(kMainStreamInstructions);
  symbol_table_->FallBackTo(&BuiltinSymbolTable());
  if (!modules_) {
    own_modules_ = NewModuleMap();
    modules_ = own_modules_.get();
  }
}

Compiler::~Compiler() = default;

Compiler* Compiler::root() {
  Compiler* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

kxerr::Error Compiler::errorf(const parser::Node* node, std::string message) const {
  return error(node, kxerr::New(std::move(message)));
}

kxerr::Error Compiler::error(const parser::Node* node, kxerr::Error err) const {
  return kxerr::Error(std::make_shared<CompilerError>(file_set_, node, std::move(err)));
}

int Compiler::emit(const parser::Node* node, Opcode op, std::initializer_list<int64_t> operands) {
  const auto& widths = parser::OpcodeOperands[op];
  size_t i = 0;
  for (int64_t v : operands) {
    const int64_t limit =
        widths[i] == 4 ? int64_t{0xFFFFFFFF} : (int64_t{1} << (8 * widths[i])) - 1;
    if ((v < 0 || v > limit) && !overflow_) overflow_ = errorf(node, OverflowText(op, i));
    ++i;
  }
  const int pos = streamLength();
  AppendInstruction(currentScope().instructions, op,
                    std::span<const int64_t>(operands.begin(), operands.size()));
  currentScope().source_map.emplace_back(pos, node ? node->Pos() : token::kNoPos);
  return pos;
}

int Compiler::addConstant(Obj value) {
  if (parent_) return parent_->addConstant(std::move(value));
  constants_.push_back(std::move(value));
  return static_cast<int>(constants_.size()) - 1;
}

void Compiler::changeOperand(int pos, std::initializer_list<int64_t> operands) {
  auto& code = currentScope().instructions;
  const std::string replacement = MakeInstruction(static_cast<Opcode>(code[pos]), operands);
  code.replace(static_cast<size_t>(pos), replacement.size(), replacement);
}

void Compiler::enterScope() {
  scopes_.emplace_back();
  ++scope_index_;
  symbol_table_ = symbol_table_->Fork(false);
  outer_loops_.push_back(std::move(loops_));
  loops_.clear();
}

Compiler::Scope Compiler::leaveScope() {
  Scope scope = std::move(scopes_.back());
  scopes_.pop_back();
  --scope_index_;
  symbol_table_ = symbol_table_->Parent(true);
  loops_ = std::move(outer_loops_.back());
  outer_loops_.pop_back();
  return scope;
}

kx::Result<SymbolPtr> Compiler::DefineName(const parser::Node* node, const std::string& name) {
  SymbolPtr symbol = symbol_table_->Define(name);
  // Past this the globals array has no slot for the name.
  if (symbol->Scope == ScopeGlobal && symbol->Index >= kMaxGlobalNames) {
    return kx::Err(
        errorf(node, fmt::format("too many global names (at most {})", kMaxGlobalNames)));
  }
  return symbol;
}

kxerr::Error Compiler::Compile(const parser::Node* node) {
  kxerr::Error err = CompileNode(node);
  if (overflow_) return overflow_;
  return err;
}

kxerr::Error Compiler::CompileNode(const parser::Node* node) {
  using namespace parser;
  switch (node->Kind()) {
    case NodeKind::File:
      for (const auto& stmt : static_cast<const File*>(node)->Stmts) {
        if (auto err = Compile(stmt.get())) return err;
      }
      return {};
    case NodeKind::AssignStmt:
    case NodeKind::BadStmt:
    case NodeKind::BlockStmt:
    case NodeKind::BranchStmt:
    case NodeKind::EmptyStmt:
    case NodeKind::ExportStmt:
    case NodeKind::ExprStmt:
    case NodeKind::ForInStmt:
    case NodeKind::ForStmt:
    case NodeKind::IfStmt:
    case NodeKind::IncDecStmt:
    case NodeKind::ReturnStmt:
      return CompileStmt(static_cast<const Stmt*>(node));
    case NodeKind::FuncType:
    case NodeKind::IdentList:
    case NodeKind::MapElementLit:
      return {};
    default:
      return CompileExpr(static_cast<const Expr*>(node));
  }
}

kxerr::Error Compiler::CompileExpr(const parser::Expr* node) {
  using namespace parser;
  switch (node->Kind()) {
    case NodeKind::IntLit: {
      auto* n = static_cast<const IntLit*>(node);
      emit(n, OpConstant, {addConstant(NewInt(n->Value))});
      break;
    }
    case NodeKind::FloatLit: {
      auto* n = static_cast<const FloatLit*>(node);
      emit(n, OpConstant, {addConstant(NewFloat(n->Value))});
      break;
    }
    case NodeKind::CharLit: {
      auto* n = static_cast<const CharLit*>(node);
      emit(n, OpConstant, {addConstant(NewChar(n->Value))});
      break;
    }
    case NodeKind::StringLit: {
      auto* n = static_cast<const StringLit*>(node);
      if (static_cast<int64_t>(n->Value.size()) > MaxStringLen) return error(n, ErrStringLimit);
      emit(n, OpConstant, {addConstant(NewString(n->Value))});
      break;
    }
    case NodeKind::BoolLit: {
      auto* n = static_cast<const BoolLit*>(node);
      emit(n, n->Value ? OpTrue : OpFalse);
      break;
    }
    case NodeKind::UndefinedLit: {
      auto* n = static_cast<const UndefinedLit*>(node);
      emit(n, OpNull);
      break;
    }
    case NodeKind::ArrayLit: {
      auto* n = static_cast<const ArrayLit*>(node);
      for (const auto& el : n->Elements) {
        if (auto err = Compile(el.get())) return err;
      }
      emit(n, OpArray, {static_cast<int64_t>(n->Elements.size())});
      break;
    }
    case NodeKind::MapLit: {
      auto* n = static_cast<const MapLit*>(node);
      for (const auto& el : n->Elements) {
        if (static_cast<int64_t>(el->Key.size()) > MaxStringLen) return error(n, ErrStringLimit);
        emit(n, OpConstant, {addConstant(NewString(el->Key))});
        if (auto err = Compile(el->Value.get())) return err;
      }
      emit(n, OpMap, {static_cast<int64_t>(n->Elements.size()) * 2});
      break;
    }
    case NodeKind::Ident: {
      auto* n = static_cast<const Ident*>(node);
      Resolved r = symbol_table_->Resolve(n->Name, false);
      if (!r.found) return errorf(n, fmt::format("unresolved reference '{}'", n->Name));
      const SymbolScope scope = r.symbol->Scope;
      const Opcode op = scope == ScopeGlobal    ? OpGetGlobal
                        : scope == ScopeLocal   ? OpGetLocal
                        : scope == ScopeBuiltin ? OpGetBuiltin
                                                : OpGetFree;
      emit(n, op, {r.symbol->Index});
      break;
    }
    case NodeKind::ParenExpr:
      return Compile(static_cast<const ParenExpr*>(node)->Expr.get());
    case NodeKind::UnaryExpr: {
      auto* n = static_cast<const UnaryExpr*>(node);
      if (auto err = Compile(n->Expr.get())) return err;
      switch (n->Token) {
        case Token::Sub:
          emit(n, OpMinus);
          break;
        case Token::Not:
          emit(n, OpLNot);
          break;
        case Token::Xor:
          emit(n, OpBComplement);
          break;
        case Token::Add:
          break;
        default:
          return errorf(n, "invalid unary operator: " + token::String(n->Token));
      }
      break;
    }
    case NodeKind::BinaryExpr: {
      auto* n = static_cast<const BinaryExpr*>(node);
      if (n->Token == Token::LAnd || n->Token == Token::LOr) return CompileLogical(n);
      if (auto err = Compile(n->LHS.get())) return err;
      if (auto err = Compile(n->RHS.get())) return err;
      switch (n->Token) {
        case Token::Equal:
          emit(n, OpEqual);
          break;
        case Token::NotEqual:
          emit(n, OpNotEqual);
          break;
        case Token::Add:
        case Token::Sub:
        case Token::Mul:
        case Token::Quo:
        case Token::Rem:
        case Token::And:
        case Token::Or:
        case Token::Xor:
        case Token::Shl:
        case Token::Shr:
        case Token::AndNot:
        case Token::Less:
        case Token::Greater:
        case Token::LessEq:
        case Token::GreaterEq:
          emit(n, OpBinaryOp, {static_cast<int64_t>(n->Token)});
          break;
        default:
          return errorf(n, "invalid binary operator: " + token::String(n->Token));
      }
      break;
    }
    case NodeKind::CondExpr: {
      auto* n = static_cast<const CondExpr*>(node);
      if (auto err = Compile(n->Cond.get())) return err;
      const int j1 = emit(n, OpJumpFalsy, {0});
      if (auto err = Compile(n->True.get())) return err;
      const int j2 = emit(n, OpJump, {0});
      changeOperand(j1, {streamLength()});
      if (auto err = Compile(n->False.get())) return err;
      changeOperand(j2, {streamLength()});
      break;
    }
    case NodeKind::IndexExpr: {
      auto* n = static_cast<const IndexExpr*>(node);
      if (auto err = Compile(n->Expr.get())) return err;
      if (auto err = Compile(n->Index.get())) return err;
      emit(n, OpIndex);
      break;
    }
    case NodeKind::SelectorExpr: {
      auto* n = static_cast<const SelectorExpr*>(node);
      if (auto err = Compile(n->Expr.get())) return err;
      if (auto err = Compile(n->Sel.get())) return err;
      emit(n, OpIndex);
      break;
    }
    case NodeKind::SliceExpr: {
      auto* n = static_cast<const SliceExpr*>(node);
      if (auto err = Compile(n->Expr.get())) return err;
      for (const Expr* bound : {n->Low.get(), n->High.get()}) {
        if (bound) {
          if (auto err = Compile(bound)) return err;
        } else {
          emit(n, OpNull);
        }
      }
      emit(n, OpSliceIndex);
      break;
    }
    case NodeKind::CallExpr: {
      auto* n = static_cast<const CallExpr*>(node);
      if (auto err = Compile(n->Func.get())) return err;
      for (const auto& arg : n->Args) {
        if (auto err = Compile(arg.get())) return err;
      }
      emit(n, OpCall, {static_cast<int64_t>(n->Args.size()), token::IsValid(n->Ellipsis) ? 1 : 0});
      break;
    }
    case NodeKind::ErrorExpr: {
      auto* n = static_cast<const ErrorExpr*>(node);
      if (auto err = Compile(n->Expr.get())) return err;
      emit(n, OpError);
      break;
    }
    case NodeKind::ImmutableExpr: {
      auto* n = static_cast<const ImmutableExpr*>(node);
      if (auto err = Compile(n->Expr.get())) return err;
      emit(n, OpImmutable);
      break;
    }
    case NodeKind::FuncLit:
      return CompileFuncLit(static_cast<const FuncLit*>(node));
    case NodeKind::ImportExpr:
      return CompileImport(static_cast<const ImportExpr*>(node));
    default:
      break;
  }
  return {};
}

kxerr::Error Compiler::CompileLogical(const parser::BinaryExpr* node) {
  if (auto err = Compile(node->LHS.get())) return err;
  const int jump =
      emit(node, node->Token == Token::LAnd ? parser::OpAndJump : parser::OpOrJump, {0});
  if (auto err = Compile(node->RHS.get())) return err;
  changeOperand(jump, {streamLength()});
  return {};
}

kxerr::Error Compiler::CompileStmt(const parser::Stmt* node) {
  using namespace parser;
  switch (node->Kind()) {
    case NodeKind::ExprStmt: {
      auto* n = static_cast<const ExprStmt*>(node);
      if (auto err = Compile(n->Expr.get())) return err;
      emit(n, OpPop);
      break;
    }
    case NodeKind::BlockStmt:
      return CompileBlock(static_cast<const BlockStmt*>(node));
    case NodeKind::IfStmt:
      return CompileIf(static_cast<const IfStmt*>(node));
    case NodeKind::ForStmt:
      return CompileForStmt(static_cast<const ForStmt*>(node));
    case NodeKind::ForInStmt:
      return CompileForInStmt(static_cast<const ForInStmt*>(node));
    case NodeKind::BranchStmt: {
      auto* n = static_cast<const BranchStmt*>(node);
      Loop* loop = currentLoop();
      if (n->Token == Token::Break) {
        if (!loop) return errorf(n, "break not allowed outside loop");
        loop->breaks.push_back(emit(n, OpJump, {0}));
      } else if (n->Token == Token::Continue) {
        if (!loop) return errorf(n, "continue not allowed outside loop");
        loop->continues.push_back(emit(n, OpJump, {0}));
      } else {
        return errorf(n, "invalid branch statement: " + token::String(n->Token));
      }
      break;
    }
    case NodeKind::ReturnStmt: {
      auto* n = static_cast<const ReturnStmt*>(node);
      if (symbol_table_->Parent(true) == nullptr)
        return errorf(n, "return not allowed outside function");
      if (n->Result) {
        if (auto err = Compile(n->Result.get())) return err;
        emit(n, OpReturn, {1});
      } else {
        emit(n, OpReturn, {0});
      }
      break;
    }
    case NodeKind::ExportStmt: {
      auto* n = static_cast<const ExportStmt*>(node);
      if (scope_index_ != 0) return errorf(n, "export not allowed inside function");
      // The main script exports nothing: its export is not even compiled.
      if (!parent_) return {};
      if (auto err = Compile(n->Result.get())) return err;
      emit(n, OpImmutable);
      emit(n, OpReturn, {1});
      break;
    }
    case NodeKind::AssignStmt: {
      auto* n = static_cast<const AssignStmt*>(node);
      if (n->LHS.size() != 1 || n->RHS.size() != 1)
        return errorf(n, "tuple assignment not allowed");
      return CompileAssign(n, n->LHS[0].get(), n->RHS[0].get(), n->Token);
    }
    case NodeKind::IncDecStmt: {
      auto* n = static_cast<const IncDecStmt*>(node);
      IntLit one;  // no source position: the constant maps to position 0
      one.Value = 1;
      one.Literal = "1";
      return CompileAssign(n, n->Expr.get(), &one,
                           n->Token == Token::Inc ? Token::AddAssign : Token::SubAssign);
      break;
    }
    default:
      break;
  }
  return {};
}

kxerr::Error Compiler::CompileBlock(const parser::BlockStmt* node) {
  if (node->Stmts.empty()) return {};
  symbol_table_ = symbol_table_->Fork(true);
  kxerr::Error err;
  for (const auto& stmt : node->Stmts) {
    if ((err = Compile(stmt.get()))) break;
  }
  symbol_table_ = symbol_table_->Parent(false);
  return err;
}

kxerr::Error Compiler::CompileIf(const parser::IfStmt* node) {
  using namespace parser;
  // An else-if chain is followed in a loop, each link in a block table of
  // its own inside the previous one's, so its length never deepens the
  // recursion.
  int blocks = 0;
  std::vector<int> end_jumps;
  kxerr::Error err;
  for (const IfStmt* n = node; n != nullptr;) {
    // A link without an init statement defines nothing of its own (its
    // body is a block of its own), so its table would change no slot and
    // no lookup: it is left out, and a long chain keeps the table chain
    // short.
    if (n == node || n->Init) {
      symbol_table_ = symbol_table_->Fork(true);
      ++blocks;
    }
    if (n->Init && (err = Compile(n->Init.get()))) break;
    if ((err = Compile(n->Cond.get()))) break;
    const int j1 = emit(n, OpJumpFalsy, {0});
    if ((err = Compile(n->Body.get()))) break;
    if (!n->Else) {
      changeOperand(j1, {streamLength()});
      break;
    }
    end_jumps.push_back(emit(n, OpJump, {0}));
    changeOperand(j1, {streamLength()});
    if (n->Else->Kind() == NodeKind::IfStmt) {
      n = static_cast<const IfStmt*>(n->Else.get());
      continue;
    }
    err = Compile(n->Else.get());
    break;
  }
  if (!err) {
    for (int j : end_jumps) changeOperand(j, {streamLength()});
  }
  while (blocks-- > 0) symbol_table_ = symbol_table_->Parent(false);
  return err;
}

kxerr::Error Compiler::CompileAssign(const parser::Node* node, const parser::Expr* lhs,
                                     const parser::Expr* rhs, token::Token tok) {
  using namespace parser;
  // The target splits into a name and the selectors below it, outermost
  // last: a.b[i] is a with "b" and i.
  std::string name;
  std::vector<const Expr*> selectors;
  for (const Expr* e = lhs; e != nullptr;) {
    if (e->Kind() == NodeKind::Ident) {
      name = static_cast<const Ident*>(e)->Name;
      break;
    }
    if (e->Kind() == NodeKind::SelectorExpr) {
      auto* sel = static_cast<const SelectorExpr*>(e);
      selectors.push_back(sel->Sel.get());
      e = sel->Expr.get();
    } else if (e->Kind() == NodeKind::IndexExpr) {
      auto* idx = static_cast<const IndexExpr*>(e);
      selectors.push_back(idx->Index.get());
      e = idx->Expr.get();
    } else {
      selectors.clear();
      break;
    }
  }
  std::reverse(selectors.begin(), selectors.end());

  const bool define = tok == Token::Define;
  if (define && !selectors.empty()) return errorf(node, "operator ':=' not allowed with selector");
  Resolved r = symbol_table_->Resolve(name, false);
  SymbolPtr symbol = r.symbol;
  const bool func_value = rhs->Kind() == NodeKind::FuncLit;
  if (define) {
    if (r.found && r.depth == 0)
      return errorf(node, fmt::format("'{}' redeclared in this block", name));
    // A function literal sees its own name, so it can call itself.
    if (func_value) {
      auto defined = DefineName(node, name);
      if (!defined) return defined.error();
      symbol = *defined;
    }
  } else if (!r.found) {
    return errorf(node, fmt::format("unresolved reference '{}'", name));
  }

  const bool compound = tok >= Token::AddAssign && tok <= Token::AndNotAssign;
  if (compound) {
    if (auto err = Compile(lhs)) return err;
  }
  if (auto err = Compile(rhs)) return err;
  if (define && !func_value) {
    auto defined = DefineName(node, name);
    if (!defined) return defined.error();
    symbol = *defined;
  }
  if (compound) {
    // "+=" to "&^=" are numbered in the order of "+" to "&^".
    const int plain =
        static_cast<int>(tok) - static_cast<int>(Token::AddAssign) + static_cast<int>(Token::Add);
    emit(node, OpBinaryOp, {plain});
  }
  for (auto it = selectors.rbegin(); it != selectors.rend(); ++it) {
    if (auto err = Compile(*it)) return err;
  }
  const auto n = static_cast<int64_t>(selectors.size());
  if (symbol->Scope == ScopeGlobal) {
    if (n > 0)
      emit(node, OpSetSelGlobal, {symbol->Index, n});
    else
      emit(node, OpSetGlobal, {symbol->Index});
  } else if (symbol->Scope == ScopeLocal) {
    if (n > 0)
      emit(node, OpSetSelLocal, {symbol->Index, n});
    else if (define && !symbol->LocalAssigned)
      emit(node, OpDefineLocal, {symbol->Index});
    else
      emit(node, OpSetLocal, {symbol->Index});
    symbol->LocalAssigned = true;
  } else if (symbol->Scope == ScopeFree) {
    if (n > 0)
      emit(node, OpSetSelFree, {symbol->Index, n});
    else
      emit(node, OpSetFree, {symbol->Index});
  } else {
    return errorf(node, fmt::format("invalid assignment variable scope: {}", symbol->Scope));
  }
  return {};
}

kxerr::Error Compiler::CompileForStmt(const parser::ForStmt* node) {
  symbol_table_ = symbol_table_->Fork(true);
  auto body = [&]() -> kxerr::Error {
    if (node->Init) {
      if (auto err = Compile(node->Init.get())) return err;
    }
    const int pre_cond = streamLength();
    int post_cond = -1;
    if (node->Cond) {
      if (auto err = Compile(node->Cond.get())) return err;
      post_cond = emit(node, parser::OpJumpFalsy, {0});
    }
    loops_.emplace_back();
    kxerr::Error err = Compile(node->Body.get());
    Loop loop = std::move(loops_.back());
    loops_.pop_back();
    if (err) return err;
    const int post_body = streamLength();
    if (node->Post) {
      if (auto err2 = Compile(node->Post.get())) return err2;
    }
    emit(node, parser::OpJump, {pre_cond});
    const int post_stmt = streamLength();
    if (post_cond >= 0) changeOperand(post_cond, {post_stmt});
    for (int pos : loop.breaks) changeOperand(pos, {post_stmt});
    for (int pos : loop.continues) changeOperand(pos, {post_body});
    return {};
  };
  kxerr::Error err = body();
  symbol_table_ = symbol_table_->Parent(false);
  return err;
}

kxerr::Error Compiler::StoreSymbol(const parser::Node* node, const Symbol& symbol, bool define) {
  if (symbol.Scope == ScopeGlobal)
    emit(node, parser::OpSetGlobal, {symbol.Index});
  else
    emit(node, define ? parser::OpDefineLocal : parser::OpSetLocal, {symbol.Index});
  return {};
}

kxerr::Error Compiler::CompileForInStmt(const parser::ForInStmt* node) {
  using namespace parser;
  symbol_table_ = symbol_table_->Fork(true);
  auto body = [&]() -> kxerr::Error {
    auto it = DefineName(node, ":it");
    if (!it) return it.error();
    const SymbolPtr iterator = *it;
    if (auto err = Compile(node->Iterable.get())) return err;
    emit(node, OpIteratorInit);
    // Storing a symbol only emits an instruction and never fails.
    (void)StoreSymbol(node, *iterator, true);
    auto load_iterator = [&] {
      emit(node, iterator->Scope == ScopeGlobal ? OpGetGlobal : OpGetLocal, {iterator->Index});
    };
    const int pre_cond = streamLength();
    load_iterator();
    emit(node, OpIteratorNext);
    const int post_cond = emit(node, OpJumpFalsy, {0});
    loops_.emplace_back();
    auto bind = [&](const Ident* ident, Opcode op) -> kxerr::Error {
      if (!ident || ident->Name == "_") return {};
      auto defined = DefineName(node, ident->Name);
      if (!defined) return defined.error();
      load_iterator();
      emit(node, op);
      if ((*defined)->Scope != ScopeGlobal) (*defined)->LocalAssigned = true;
      return StoreSymbol(node, **defined, true);
    };
    kxerr::Error err = bind(node->Key.get(), OpIteratorKey);
    if (!err) err = bind(node->Value.get(), OpIteratorValue);
    if (!err) err = Compile(node->Body.get());
    Loop loop = std::move(loops_.back());
    loops_.pop_back();
    if (err) return err;
    const int post_body = streamLength();
    emit(node, OpJump, {pre_cond});
    const int post_stmt = streamLength();
    changeOperand(post_cond, {post_stmt});
    for (int pos : loop.breaks) changeOperand(pos, {post_stmt});
    for (int pos : loop.continues) changeOperand(pos, {post_body});
    return {};
  };
  kxerr::Error err = body();
  symbol_table_ = symbol_table_->Parent(false);
  return err;
}

kxerr::Error Compiler::CompileFuncLit(const parser::FuncLit* node) {
  using namespace parser;
  enterScope();
  const IdentList* params = node->Type->Params.get();
  auto body = [&]() -> kxerr::Error {
    if (params) {
      for (const auto& p : params->List) {
        auto defined = DefineName(node, p->Name);
        if (!defined) return defined.error();
        (*defined)->LocalAssigned = true;
      }
    }
    if (auto err = Compile(node->Body.get())) return err;
    return optimizeFunc(node);
  };
  if (auto err = body()) {
    // The enclosing constructs unwind through their own scopes and loops.
    (void)leaveScope();
    return err;
  }
  const std::vector<SymbolPtr> free_symbols = symbol_table_->FreeSymbols();
  const int num_locals = symbol_table_->MaxSymbols();
  Scope scope = leaveScope();

  for (const SymbolPtr& s : free_symbols) {
    if (s->Scope == ScopeFree) {
      emit(node, OpGetFreePtr, {s->Index});
      continue;
    }
    // A captured local gets its slot (holding undefined) before the
    // closure takes a pointer to it.
    if (!s->LocalAssigned) {
      emit(node, OpNull);
      emit(node, OpDefineLocal, {s->Index});
      s->LocalAssigned = true;
    }
    emit(node, OpGetLocalPtr, {s->Index});
  }

  auto fn = MakeRef<CompiledFunction>();
  fn->Instructions = std::move(scope.instructions);
  fn->NumLocals = num_locals;
  fn->NumParameters = NumFields(params);
  fn->VarArgs = params && params->VarArgs;
  fn->SourceMap = SourcePositions(std::move(scope.source_map));
  const int index = addConstant(Obj(fn));
  if (free_symbols.empty()) {
    emit(node, OpConstant, {index});
  } else {
    emit(node, OpClosure, {index, static_cast<int64_t>(free_symbols.size())});
  }
  return {};
}

Bytecode Compiler::Bytecode() {
  emit(nullptr, parser::OpSuspend);
  auto main = MakeRef<CompiledFunction>();
  main->Instructions = std::move(currentScope().instructions);
  main->SourceMap = SourcePositions(std::move(currentScope().source_map));
  return virla::Bytecode{file_set_, std::move(main), std::move(constants_)};
}

}  // namespace orvane::virla
