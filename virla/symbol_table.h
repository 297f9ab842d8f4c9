// Name binding for the compiler: a chain of tables from the innermost scope
// to one root per compilation decides, for every name, whether it lives in a
// global slot, a local slot of the current function, the builtin list or a
// captured variable of the current closure. The script interface builds the
// root and reads back the globals. A table chain belongs to one compilation
// on one thread; nothing here locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane::virla {

// SymbolScope is where a symbol lives: one of the four texts below.
using SymbolScope = std::string_view;
inline constexpr SymbolScope ScopeGlobal = "GLOBAL";
inline constexpr SymbolScope ScopeLocal = "LOCAL";
inline constexpr SymbolScope ScopeBuiltin = "BUILTIN";
inline constexpr SymbolScope ScopeFree = "FREE";

struct Symbol {
  std::string Name;
  SymbolScope Scope;
  int Index = 0;
  // Set once the local has been given a value.
  bool LocalAssigned = false;
};
using SymbolPtr = std::shared_ptr<Symbol>;

// Resolved is the result of a lookup: the symbol and how many tables up it
// was found, or found false.
struct Resolved {
  SymbolPtr symbol;
  int depth = 0;
  bool found = false;
};

class SymbolTable : public std::enable_shared_from_this<SymbolTable> {
 public:
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;

  // A child table of this one; a block table when block is true.
  std::shared_ptr<SymbolTable> Fork(bool block);
  // The parent; with skip_blocks, the parent of the first non-block table at
  // or above this one (none means the global level).
  std::shared_ptr<SymbolTable> Parent(bool skip_blocks) const;

  // Binds name in this table to the next slot; never fails.
  SymbolPtr Define(const std::string& name);
  // Binds name to builtin index in the root, whatever table this is.
  SymbolPtr DefineBuiltin(int index, const std::string& name);
  // Makes the root find the names it does not bind in builtins (a table of
  // builtin symbols that outlives it and no longer changes), as if they were
  // defined into it now: the root's own names of the same text give way to
  // them, the names it binds later hide them. The table is only read, so
  // one serves every compilation on every thread.
  void FallBackTo(const SymbolTable* builtins);
  // Looks name up from this table outwards; level is true for a lookup that
  // comes from an inner table (callers start with false). Captures an outer
  // function's local in every function table between here and there.
  Resolved Resolve(const std::string& name, bool level);

  // The root's builtin symbols in definition order (its fallback's when it
  // has one).
  const std::vector<SymbolPtr>& BuiltinSymbols() const;
  // The symbols this function table captured, by free index.
  const std::vector<SymbolPtr>& FreeSymbols() const noexcept { return free_symbols_; }
  // The highest slot + 1 defined here or in blocks reporting here.
  int MaxSymbols() const noexcept { return max_definition_; }
  // Every name bound in this table, in no fixed order.
  std::vector<std::string> Names() const;
  bool IsBlock() const noexcept { return block_; }
  // The number of globals defined so far (the root's count).
  int NumGlobals() const;

 private:
  friend std::shared_ptr<SymbolTable> NewSymbolTable();
  SymbolTable(std::shared_ptr<SymbolTable> parent, bool block)
      : parent_(std::move(parent)), block_(block) {}

  int NextIndex() const;
  // Parent(true) == nullptr, without taking a hold on the parent.
  bool AtGlobalLevel() const;
  void UpdateMaxDefs(int count);
  SymbolTable* Root();
  const SymbolTable* Root() const;
  SymbolPtr DefineFree(const SymbolPtr& original);

  const std::shared_ptr<SymbolTable> parent_;
  const bool block_;
  std::unordered_map<std::string, SymbolPtr> store_;
  int num_definition_ = 0;
  int max_definition_ = 0;
  std::vector<SymbolPtr> free_symbols_;
  std::vector<SymbolPtr> builtin_symbols_;
  const SymbolTable* fallback_ = nullptr;
};

// NewSymbolTable: a new root with nothing defined.
std::shared_ptr<SymbolTable> NewSymbolTable();

}  // namespace orvane::virla
