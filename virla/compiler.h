// The Virla compiler: turns the syntax tree of one source file into bytecode
// in a single pass, binding names through a symbol table, appending
// constants to one list, compiling imported source modules with child
// compilers and removing dead code from every function. The script
// interface makes one Compiler per compilation. A compiler, its tables and
// its child compilers belong to one thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "virla/bytecode.h"
#include "virla/errors.h"
#include "virla/instructions.h"
#include "virla/module_map.h"
#include "virla/parser/ast.h"
#include "virla/parser/source_file.h"
#include "virla/symbol_table.h"

namespace orvane::virla {

// CompilerError is the error of a failed compilation: "Compile Error: <err>"
// and, on the next line after a tab, "at <position of the node>". Found with
// kxerr::As<CompilerError>; it wraps Err.
class CompilerError final : public kxerr::ErrorNode {
 public:
  CompilerError(std::shared_ptr<parser::SourceFileSet> file_set, const parser::Node* node,
                kxerr::Error err);
  std::string_view Text() const noexcept override { return text_; }
  std::span<const kxerr::Error> Unwrap() const noexcept override { return {&Err, 1}; }

  std::shared_ptr<parser::SourceFileSet> FileSet;
  // The offending node; valid only while the compiled trees live.
  const parser::Node* Node;
  kxerr::Error Err;
  // Where Node starts.
  token::Pos Pos;

 private:
  std::string text_;
};

// The most global names a program may have (host variables, top-level
// definitions and hidden loop iterators): the globals array has one slot
// more than this.
inline constexpr int kMaxGlobalNames = GlobalsSize - 1;

class Compiler {
 public:
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;
  ~Compiler();

  void EnableFileImport(bool enable) noexcept { allow_file_import_ = enable; }
  void SetImportDir(std::string dir) { import_dir_ = std::move(dir); }
  // An imported source (a source module, a module file) is parsed and
  // compiled inside this compile, its nesting on top of the importer's, so a
  // compile on a shallow stack refuses them: the first one ends it, and
  // RefusedSourceImport tells its caller to compile again on a deep stack.
  // Default: allowed.
  void AllowSourceImports(bool allow) noexcept { allow_source_imports_ = allow; }
  bool RefusedSourceImport() const noexcept { return refused_source_import_; }

  // Compile emits the code of node and everything below it. The first error
  // (a CompilerError, or a module's own parse or compile error) ends the
  // compilation; the compiler is then only fit to be dropped.
  [[nodiscard]] kxerr::Error Compile(const parser::Node* node);

  // Bytecode appends OpSuspend to the main stream and returns the program.
  // REQUIRES: a successful Compile of the file; call once.
  virla::Bytecode Bytecode();

 private:
  friend std::unique_ptr<Compiler> NewCompiler(parser::SourceFile*, std::shared_ptr<SymbolTable>,
                                               std::vector<Obj>, const ModuleGetter*);
  struct Scope {
    std::string instructions;
    // Each instruction's source position, in the order emitted (so by
    // rising position): the function's SourcePositions once it is done.
    std::vector<std::pair<int, token::Pos>> source_map;
  };
  struct Loop {
    std::vector<int> continues;
    std::vector<int> breaks;
  };
  using Result = kxerr::Error;

  Compiler(parser::SourceFile* file, std::shared_ptr<SymbolTable> table, std::vector<Obj> constants,
           const ModuleGetter* modules);

  Result CompileNode(const parser::Node* node);
  Result CompileExpr(const parser::Expr* node);
  Result CompileStmt(const parser::Stmt* node);
  Result CompileBlock(const parser::BlockStmt* node);
  Result CompileIf(const parser::IfStmt* node);
  Result CompileAssign(const parser::Node* node, const parser::Expr* lhs, const parser::Expr* rhs,
                       token::Token tok);
  Result CompileForStmt(const parser::ForStmt* node);
  Result CompileForInStmt(const parser::ForInStmt* node);
  Result CompileFuncLit(const parser::FuncLit* node);
  Result CompileLogical(const parser::BinaryExpr* node);
  Result CompileImport(const parser::ImportExpr* node);
  kx::Result<Ref<CompiledFunction>> compileModule(const parser::Node* node,
                                                  const std::string& module_path,
                                                  const SharedBytes& src, bool is_file);
  kx::Result<std::string> getPathModule(const std::string& module_name) const;
  // Records the refusal of a source import and ends the compile with it.
  kxerr::Error refuseSourceImport(const parser::Node* node);
  std::unique_ptr<Compiler> fork(parser::SourceFile* file, const std::string& module_path,
                                 std::shared_ptr<SymbolTable> table, bool is_file);
  Result optimizeFunc(const parser::Node* node);

  // Defines name in the innermost table; refuses a global past
  // kMaxGlobalNames.
  kx::Result<SymbolPtr> DefineName(const parser::Node* node, const std::string& name);
  Result StoreSymbol(const parser::Node* node, const Symbol& symbol, bool define);
  int emit(const parser::Node* node, Opcode op, std::initializer_list<int64_t> operands = {});
  int addConstant(Obj value);
  void changeOperand(int pos, std::initializer_list<int64_t> operands);
  Scope& currentScope() { return scopes_.back(); }
  int streamLength() { return static_cast<int>(currentScope().instructions.size()); }
  Loop* currentLoop() { return loops_.empty() ? nullptr : &loops_.back(); }
  void enterScope();
  Scope leaveScope();
  Result errorf(const parser::Node* node, std::string message) const;
  Result error(const parser::Node* node, kxerr::Error err) const;
  Compiler* root();

  parser::SourceFile* file_;
  std::shared_ptr<parser::SourceFileSet> file_set_;
  Compiler* parent_ = nullptr;
  std::string module_path_;
  std::string import_dir_;
  std::vector<std::string> import_file_ext_{".virla"};
  std::vector<Obj> constants_;
  std::shared_ptr<SymbolTable> symbol_table_;
  std::vector<Scope> scopes_;
  int scope_index_ = 0;
  const ModuleGetter* modules_;
  std::unique_ptr<ModuleMap> own_modules_;
  std::unordered_map<std::string, Ref<CompiledFunction>> compiled_modules_;
  bool allow_file_import_ = false;
  bool allow_source_imports_ = true;
  bool refused_source_import_ = false;
  std::vector<Loop> loops_;
  // The loops of the enclosing functions, set aside while a function
  // literal compiles: break and continue never reach out of a function.
  std::vector<std::vector<Loop>> outer_loops_;
  // The first operand that did not fit its width, found by emit.
  kxerr::Error overflow_;
  // The trees of imported modules: nodes named by errors point into them.
  std::vector<std::unique_ptr<parser::File>> module_trees_;
  std::vector<SharedBytes> module_sources_;
};

// NewCompiler makes a compiler for file. table: the root to define names in
// (a new one when null); constants: the start of the constant list;
// modules: where imports are looked up (none when null; it must outlive the
// compiler). The table's root finds the builtin functions by index; file
// imports are off and the import directory is empty.
std::unique_ptr<Compiler> NewCompiler(parser::SourceFile* file,
                                      std::shared_ptr<SymbolTable> table = nullptr,
                                      std::vector<Obj> constants = {},
                                      const ModuleGetter* modules = nullptr);

}  // namespace orvane::virla
