// Module maps: the registry through which the compiler finds the modules a
// script imports. The host fills a ModuleMap before compiling; it has no lock
// and must not change while a compilation reads it. Modules are shared by
// copies of a map, never copied.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "virla/containers.h"
#include "virla/object.h"
#include "virla/values.h"

namespace orvane::virla {

// What an import gives: a source module's text or a builtin module's
// immutable member map.
using ImportValue = std::variant<SharedBytes, Obj>;

class Importable {
 public:
  virtual ~Importable() = default;
  virtual kx::Result<ImportValue> Import(std::string_view module_name) const = 0;
};

class ModuleGetter {
 public:
  // The module of that name, or nullptr.
  virtual std::shared_ptr<const Importable> Get(std::string_view name) const = 0;

 protected:
  ~ModuleGetter() = default;
};

// BuiltinModule is a module made by the host: its members by name.
class BuiltinModule final : public Importable {
 public:
  explicit BuiltinModule(Ref<ObjectMap> attrs) noexcept : Attrs(std::move(attrs)) {}
  // AsImmutableMap of the name.
  kx::Result<ImportValue> Import(std::string_view module_name) const override;
  // A new ImmutableMap holding a Copy of every member and "__module_name__".
  Ref<ImmutableMap> AsImmutableMap(std::string_view module_name) const;

  Ref<ObjectMap> Attrs;
};

// SourceModule is a module written in Virla.
class SourceModule final : public Importable {
 public:
  explicit SourceModule(SharedBytes src) noexcept : Src(std::move(src)) {}
  // The source text, whatever the name.
  kx::Result<ImportValue> Import(std::string_view module_name) const override;

  SharedBytes Src;
};

class ModuleMap final : public ModuleGetter {
 public:
  void Add(std::string name, std::shared_ptr<const Importable> module);
  // Stores a BuiltinModule over attrs itself (not a copy).
  void AddBuiltinModule(std::string name, Ref<ObjectMap> attrs);
  // Stores a SourceModule over source itself (not a copy).
  void AddSourceModule(std::string name, SharedBytes source);
  void Remove(std::string_view name);
  std::shared_ptr<const Importable> Get(std::string_view name) const override;
  std::shared_ptr<const BuiltinModule> GetBuiltinModule(std::string_view name) const;
  std::shared_ptr<const SourceModule> GetSourceModule(std::string_view name) const;
  // A new map with the same (shared) modules.
  std::unique_ptr<ModuleMap> Copy() const;
  size_t Len() const noexcept { return m_.size(); }
  // Stores every entry of other, replacing same names.
  void AddMap(const ModuleMap& other);

 private:
  std::unordered_map<std::string, std::shared_ptr<const Importable>> m_;
};

std::unique_ptr<ModuleMap> NewModuleMap();

}  // namespace orvane::virla
