#include "virla/symbol_table.h"

namespace orvane::virla {

std::shared_ptr<SymbolTable> NewSymbolTable() {
  return std::shared_ptr<SymbolTable>(new SymbolTable(nullptr, false));
}

std::shared_ptr<SymbolTable> SymbolTable::Fork(bool block) {
  return std::shared_ptr<SymbolTable>(new SymbolTable(shared_from_this(), block));
}

std::shared_ptr<SymbolTable> SymbolTable::Parent(bool skip_blocks) const {
  if (skip_blocks && block_) return parent_->Parent(true);
  return parent_;
}

SymbolTable* SymbolTable::Root() {
  SymbolTable* t = this;
  while (t->parent_) t = t->parent_.get();
  return t;
}

const SymbolTable* SymbolTable::Root() const {
  const SymbolTable* t = this;
  while (t->parent_) t = t->parent_.get();
  return t;
}

int SymbolTable::NextIndex() const {
  if (block_) return parent_->NextIndex() + num_definition_;
  return num_definition_;
}

void SymbolTable::UpdateMaxDefs(int count) {
  if (count > max_definition_) max_definition_ = count;
  if (block_) parent_->UpdateMaxDefs(count);
}

SymbolPtr SymbolTable::Define(const std::string& name) {
  auto symbol = std::make_shared<Symbol>();
  symbol->Name = name;
  symbol->Index = NextIndex();
  ++num_definition_;
  if (Parent(true) == nullptr) {
    symbol->Scope = ScopeGlobal;
    // A block at the global level numbers its names in the root, which keeps
    // counting after the block: globals are never reused.
    if (parent_) {
      --num_definition_;
      ++Root()->num_definition_;
    }
  } else {
    symbol->Scope = ScopeLocal;
  }
  store_[name] = symbol;
  UpdateMaxDefs(symbol->Index + 1);
  return symbol;
}

SymbolPtr SymbolTable::DefineBuiltin(int index, const std::string& name) {
  SymbolTable* root = Root();
  auto symbol = std::make_shared<Symbol>();
  symbol->Name = name;
  symbol->Scope = ScopeBuiltin;
  symbol->Index = index;
  root->store_[name] = symbol;
  root->builtin_symbols_.push_back(symbol);
  return symbol;
}

const std::vector<SymbolPtr>& SymbolTable::BuiltinSymbols() const { return Root()->builtin_symbols_; }

int SymbolTable::NumGlobals() const { return Root()->num_definition_; }

Resolved SymbolTable::Resolve(const std::string& name, bool level) {
  auto it = store_.find(name);
  if (it != store_.end()) {
    const SymbolPtr& s = it->second;
    if (s->Scope != ScopeLocal || s->LocalAssigned || level) return {s, 0, true};
  }
  if (!parent_) return {};
  Resolved r = parent_->Resolve(name, true);
  if (!r.found) return {};
  r.depth++;
  if (!block_ && r.depth > 0 && r.symbol->Scope != ScopeGlobal && r.symbol->Scope != ScopeBuiltin) {
    r.symbol = DefineFree(r.symbol);
  }
  return r;
}

SymbolPtr SymbolTable::DefineFree(const SymbolPtr& original) {
  free_symbols_.push_back(original);
  auto symbol = std::make_shared<Symbol>();
  symbol->Name = original->Name;
  symbol->Scope = ScopeFree;
  symbol->Index = static_cast<int>(free_symbols_.size()) - 1;
  store_[original->Name] = symbol;
  return symbol;
}

std::vector<std::string> SymbolTable::Names() const {
  std::vector<std::string> names;
  names.reserve(store_.size());
  for (const auto& [name, _] : store_) names.push_back(name);
  return names;
}

}  // namespace orvane::virla
