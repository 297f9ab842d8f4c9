#include "virla/symbol_table.h"

namespace orvane::virla {

std::shared_ptr<SymbolTable> NewSymbolTable() {
  return std::shared_ptr<SymbolTable>(new SymbolTable(nullptr, false));
}

std::shared_ptr<SymbolTable> SymbolTable::Fork(bool block) {
  return std::shared_ptr<SymbolTable>(new SymbolTable(shared_from_this(), block));
}

std::shared_ptr<SymbolTable> SymbolTable::Parent(bool skip_blocks) const {
  // Walked in a loop: chains of blocks (long else-if chains) can be deep.
  const SymbolTable* t = this;
  if (skip_blocks) {
    while (t->block_) t = t->parent_.get();
  }
  return t->parent_;
}

bool SymbolTable::AtGlobalLevel() const {
  const SymbolTable* t = this;
  while (t->block_) t = t->parent_.get();
  return t->parent_ == nullptr;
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
  int index = 0;
  const SymbolTable* t = this;
  for (; t->block_; t = t->parent_.get()) index += t->num_definition_;
  return index + t->num_definition_;
}

void SymbolTable::UpdateMaxDefs(int count) {
  for (SymbolTable* t = this;; t = t->parent_.get()) {
    if (count > t->max_definition_) t->max_definition_ = count;
    if (!t->block_) return;
  }
}

SymbolPtr SymbolTable::Define(const std::string& name) {
  auto symbol = std::make_shared<Symbol>();
  symbol->Name = name;
  symbol->Index = NextIndex();
  ++num_definition_;
  if (AtGlobalLevel()) {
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

void SymbolTable::FallBackTo(const SymbolTable* builtins) {
  SymbolTable* root = Root();
  root->fallback_ = builtins;
  for (auto& [name, symbol] : root->store_) {
    if (auto it = builtins->store_.find(name); it != builtins->store_.end()) symbol = it->second;
  }
}

const std::vector<SymbolPtr>& SymbolTable::BuiltinSymbols() const {
  const SymbolTable* root = Root();
  return root->fallback_ ? root->fallback_->builtin_symbols_ : root->builtin_symbols_;
}

int SymbolTable::NumGlobals() const { return Root()->num_definition_; }

Resolved SymbolTable::Resolve(const std::string& name, bool level) {
  // The lookup climbs in a loop and then captures on the way back down, in
  // every function table between the use and the definition, outermost
  // first.
  SymbolPtr found;
  int depth = 0;
  for (SymbolTable* t = this; t != nullptr; t = t->parent_.get(), level = true) {
    // Most block tables bind nothing: no hash of the name for them.
    auto it = t->store_.empty() ? t->store_.end() : t->store_.find(name);
    if (it != t->store_.end()) {
      const SymbolPtr& s = it->second;
      if (s->Scope != ScopeLocal || s->LocalAssigned || level) {
        found = s;
        break;
      }
    }
    if (t->fallback_) {
      auto b = t->fallback_->store_.find(name);
      if (b != t->fallback_->store_.end()) {
        found = b->second;
        break;
      }
    }
    ++depth;
  }
  if (!found) return {};
  Resolved r{found, depth, true};
  // Globals and builtins are reached from anywhere; only a local is
  // captured, which most lookups never need the path for.
  if (found->Scope == ScopeGlobal || found->Scope == ScopeBuiltin) return r;
  std::vector<SymbolTable*> path;
  path.reserve(static_cast<size_t>(depth));
  for (SymbolTable* t = this; static_cast<int>(path.size()) < depth; t = t->parent_.get()) {
    path.push_back(t);
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!(*it)->block_) r.symbol = (*it)->DefineFree(r.symbol);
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
