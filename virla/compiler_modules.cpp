// Imports of source, builtin and file modules, and the dead-code removal
// that every function literal and module body passes through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "util/kxos/kxos.h"
#include "virla/compiler.h"
#include "virla/instructions.h"
#include "virla/parser/parser.h"

namespace orvane::virla {
namespace {

// True for the four opcodes whose first operand is an absolute position in the same stream.
// optimizeFunc moves code and rewrites only these; a jumping opcode missing here would keep its
// old target.
bool IsJump(Opcode op) {
  using namespace parser;
  return op == OpJumpFalsy || op == OpAndJump || op == OpOrJump || op == OpJump;
}

// Reads a whole file; the error reads like the operating system's.
kx::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kx::Err(kxos::PathErrno("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may set errno itself.
      const int e = errno;
      ::close(fd);
      return kx::Err(kxos::PathErrno("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// Rebuilds the innermost scope's stream without the dead code behind returns: it marks the jump
// targets, copies the live instructions while noting where each one went, then turns the targets
// of the copied jumps into new positions. The source map moves along, and a return is added where
// control could run off the end.
kxerr::Error Compiler::optimizeFunc(const parser::Node* node) {
  using namespace parser;
  Scope& scope = currentScope();
  const std::string& old = scope.instructions;
  // Positions index plain vectors: a stream is short, and hash tables of
  // them cost more than the rest of the pass.
  std::vector<char> targets(old.size());
  // Dead jumps mark their targets too, so some unreachable code may stay, but no live target is
  // lost. A target equal to the old size, just past the last instruction, has no slot here and is
  // dealt with below.
  iterateInstructions(old, [&](int, Opcode op, std::span<const int64_t> operands) {
    if (IsJump(op) && operands[0] >= 0 && operands[0] < static_cast<int64_t>(old.size())) {
      targets[static_cast<size_t>(operands[0])] = 1;
    }
    return true;
  });

  std::string code;
  code.reserve(old.size());
  std::vector<int> new_pos(old.size(), -1);
  std::vector<int> jumps;  // new positions of the copied jumps
  bool dead = false;
  Opcode last = OpSuspend;
  bool empty = true;
  iterateInstructions(old, [&](int pos, Opcode op, std::span<const int64_t> operands) {
    // Control can arrive at a target by jump, so it ends a dead stretch. A return that is itself a
    // target starts no new one, and the code behind it is copied.
    if (targets[static_cast<size_t>(pos)]) {
      dead = false;
    } else if (op == OpReturn) {
      if (dead) return true;
      dead = true;
    } else if (dead) {
      return true;
    }
    new_pos[static_cast<size_t>(pos)] = static_cast<int>(code.size());
    if (IsJump(op)) jumps.push_back(static_cast<int>(code.size()));
    AppendInstruction(code, op, operands);
    last = op;
    empty = false;
    return true;
  });

  bool append_return = false;
  for (int at : jumps) {
    const auto* operand = reinterpret_cast<const uint8_t*>(code.data()) + at + 1;
    int64_t target = 0;
    for (int b = 0; b < 4; ++b) target = (target << 8) | operand[b];
    int64_t fixed;
    if (target < static_cast<int64_t>(old.size()) && new_pos[static_cast<size_t>(target)] >= 0) {
      fixed = new_pos[static_cast<size_t>(target)];
    } else if (target == static_cast<int64_t>(old.size())) {
      // The jump led to the end of the body and needs a return to land on, even when the last
      // instruction is one already. In func(a) { if a { return 1 } } the skip to 12, the old end,
      // finds the appended return at 12.
      fixed = static_cast<int64_t>(code.size());
      append_return = true;
    } else {
      return errorf(node, fmt::format("invalid jump position: {}", target));
    }
    // Opcode and width stay the same, so no other position shifts.
    const std::string replacement = MakeInstruction(static_cast<Opcode>(code[at]), {fixed});
    code.replace(static_cast<size_t>(at), replacement.size(), replacement);
  }
  if (empty || last != OpReturn) append_return = true;

  std::vector<std::pair<int, token::Pos>> source_map;
  source_map.reserve(scope.source_map.size());
  for (const auto& [pos, src] : scope.source_map) {
    const int moved =
        static_cast<size_t>(pos) < new_pos.size() ? new_pos[static_cast<size_t>(pos)] : -1;
    if (moved >= 0) source_map.emplace_back(moved, src);
  }
  // old refers to this very string and stops holding the old stream here. The return is emitted
  // only afterwards, since these assignments would overwrite it.
  scope.instructions = std::move(code);
  scope.source_map = std::move(source_map);
  if (append_return) emit(node, OpReturn, {0});
  return {};
}

// Leaves the module's value on the stack. A source or file module becomes a function constant
// called without arguments; a builtin value is pushed as it is, even when source imports are
// refused. The disk is tried only for names the getter does not know.
kxerr::Error Compiler::CompileImport(const parser::ImportExpr* node) {
  using namespace parser;
  const std::string& name = node->ModuleName;
  if (name.empty()) return errorf(node, "empty module name");
  if (auto importable = modules_->Get(name)) {
    auto value = importable->Import(name);
    if (!value) return value.error();
    if (const auto* src = std::get_if<SharedBytes>(&*value)) {
      if (!allow_source_imports_) return refuseSourceImport(node);
      auto fn = compileModule(node, name, *src, false);
      if (!fn) return fn.error();
      emit(node, OpConstant, {addConstant(Obj(*fn))});
      emit(node, OpCall, {0, 0});
      return {};
    }
    const Obj& obj = std::get<Obj>(*value);
    if (!obj) return errorf(node, "invalid import value type: <nil>");
    emit(node, OpConstant, {addConstant(obj)});
    return {};
  }
  if (!allow_file_import_) return errorf(node, fmt::format("module '{}' not found", name));
  if (!allow_source_imports_) return refuseSourceImport(node);
  auto path = getPathModule(name);
  if (!path) return error(node, kxerr::Newf("module file path error: {}", path.error()));
  auto text = ReadWholeFile(*path);
  if (!text) return error(node, kxerr::Newf("module file read error: {}", text.error()));
  auto fn = compileModule(node, *path, std::make_shared<std::string>(std::move(*text)), true);
  if (!fn) return fn.error();
  emit(node, OpConstant, {addConstant(Obj(*fn))});
  emit(node, OpCall, {0, 0});
  return {};
}

// Compilers made by fork keep the default and allow source imports, so the flag is set on the
// outermost one, which the caller holds.
kxerr::Error Compiler::refuseSourceImport(const parser::Node* node) {
  refused_source_import_ = true;
  return errorf(node, "source import refused on a shallow stack");
}

kx::Result<std::string> Compiler::getPathModule(const std::string& module_name) const {
  std::string last;
  for (const std::string& ext : import_file_ext_) {
    std::string file_name = module_name;
    if (!file_name.ends_with(ext)) file_name += ext;
    std::error_code ec;
    auto path = std::filesystem::absolute(std::filesystem::path(import_dir_) / file_name, ec);
    if (ec) continue;
    last = path.lexically_normal().string();
    struct stat st;
    // A failure other than a missing file counts as found, so that opening the file reports the
    // real reason.
    if (::stat(last.c_str(), &st) == 0 || errno != ENOENT) return last;
  }
  return kx::Err(kxerr::New(fmt::format("module '{}' not found at: {}", module_name, last)));
}

kx::Result<Ref<CompiledFunction>> Compiler::compileModule(const parser::Node* node,
                                                          const std::string& module_path,
                                                          const SharedBytes& src, bool is_file) {
  using namespace parser;
  // A module still being compiled is in no cache yet; without this walk up the importers a cycle
  // would recurse without end.
  for (const Compiler* c = this; c != nullptr; c = c->parent_) {
    if (c->module_path_ == module_path) {
      return kx::Err(errorf(node, fmt::format("cyclic module import: {}", module_path)));
    }
  }
  Compiler* top = root();
  if (auto cached = top->compiled_modules_.find(module_path);
      cached != top->compiled_modules_.end()) {
    return cached->second;
  }

  // The root keeps source and tree, because the child compiler is gone when this returns while an
  // error may still point at a node.
  top->module_sources_.push_back(src);
  SourceFile* file = file_set_->AddFile(module_path, -1, static_cast<int>(src->size()));
  Parser p(file, *src);
  auto tree = p.ParseFile();
  if (!tree) return kx::Err(tree.error());
  const File* parsed = tree->get();
  top->module_trees_.push_back(std::move(*tree));

  // A function-level table under a fresh root makes the module's top-level names locals of its
  // function and hides the importer's globals.
  auto module_table = NewSymbolTable()->Fork(false);

  auto child = fork(file, module_path, module_table, is_file);
  if (auto err = child->Compile(parsed)) return kx::Err(err);
  if (auto err = child->optimizeFunc(node)) return kx::Err(err);

  auto fn = MakeRef<CompiledFunction>();
  Scope& scope = child->currentScope();
  // Added after optimizeFunc, which would drop it as dead code behind a final return.
  fn->Instructions = std::move(scope.instructions) + MakeInstruction(OpSuspend);
  fn->SourceMap = SourcePositions(std::move(scope.source_map));
  fn->NumLocals = module_table->MaxSymbols();
  for (Compiler* c = this; c != nullptr; c = c->parent_) c->compiled_modules_[module_path] = fn;
  return fn;
}

std::unique_ptr<Compiler> Compiler::fork(parser::SourceFile* file, const std::string& module_path,
                                         std::shared_ptr<SymbolTable> table, bool is_file) {
  auto child = NewCompiler(file, std::move(table), {}, modules_);
  child->module_path_ = module_path;
  child->parent_ = this;
  child->allow_file_import_ = allow_file_import_;
  child->import_dir_ = import_dir_;
  child->import_file_ext_ = import_file_ext_;
  // A module file resolves its own file imports next to itself.
  if (is_file && !import_dir_.empty()) {
    child->import_dir_ = std::filesystem::path(module_path).parent_path().string();
  }
  return child;
}

}  // namespace orvane::virla
