/*
 * Registers modules by name and produces what importing one yields. Host attributes and source
 * bytes are wrapped in a module and stored through Add, where a repeated name replaces the earlier
 * entry. The typed lookups narrow what Get finds.
 */
#include "virla/module_map.h"

namespace orvane::virla {

kx::Result<ImportValue> BuiltinModule::Import(std::string_view module_name) const {
  return ImportValue(Obj(AsImmutableMap(module_name)));
}

Ref<ImmutableMap> BuiltinModule::AsImmutableMap(std::string_view module_name) const {
  ObjectMap::Entries entries;
  if (Attrs) {
    entries.reserve(Attrs->entries.size() + 1);
    // A kind that keeps ObjectImpl's default Copy gives a null Obj here, so its member is imported
    // as null.
    for (const auto& [k, v] : Attrs->entries) entries.emplace(k, v ? v->Copy() : Obj());
  }
  // Written after the members, so an attribute with this key loses to the import name; with null
  // Attrs it is the sole entry.
  entries.insert_or_assign("__module_name__", NewString(std::string(module_name)));
  return MakeRef<ImmutableMap>(std::move(entries));
}

kx::Result<ImportValue> SourceModule::Import(std::string_view) const { return ImportValue(Src); }

void ModuleMap::Add(std::string name, std::shared_ptr<const Importable> module) {
  m_.insert_or_assign(std::move(name), std::move(module));
}

void ModuleMap::AddBuiltinModule(std::string name, Ref<ObjectMap> attrs) {
  Add(std::move(name), std::make_shared<const BuiltinModule>(std::move(attrs)));
}

void ModuleMap::AddSourceModule(std::string name, SharedBytes source) {
  Add(std::move(name), std::make_shared<const SourceModule>(std::move(source)));
}

void ModuleMap::Remove(std::string_view name) {
  auto it = m_.find(std::string(name));
  if (it != m_.end()) m_.erase(it);
}

std::shared_ptr<const Importable> ModuleMap::Get(std::string_view name) const {
  auto it = m_.find(std::string(name));
  return it == m_.end() ? nullptr : it->second;
}

std::shared_ptr<const BuiltinModule> ModuleMap::GetBuiltinModule(std::string_view name) const {
  // Null for an absent name and for a module of another kind alike.
  return std::dynamic_pointer_cast<const BuiltinModule>(Get(name));
}

std::shared_ptr<const SourceModule> ModuleMap::GetSourceModule(std::string_view name) const {
  return std::dynamic_pointer_cast<const SourceModule>(Get(name));
}

std::unique_ptr<ModuleMap> ModuleMap::Copy() const {
  auto out = std::make_unique<ModuleMap>();
  // Later Add or Remove calls on one map don't affect the other, but changes to a builtin's Attrs
  // show through both.
  out->m_ = m_;
  return out;
}

void ModuleMap::AddMap(const ModuleMap& other) {
  for (const auto& [k, v] : other.m_) m_.insert_or_assign(k, v);
}

std::unique_ptr<ModuleMap> NewModuleMap() { return std::make_unique<ModuleMap>(); }

}  // namespace orvane::virla
