// The registry of the standard modules that scripts import by name: the
// builtin modules (member maps of host values) and the source modules
// (Virla source texts), and GetModuleMap, which assembles an importable
// module map from a list of names. The registry is built once, on first use,
// before any script compiles with it, and is only read afterwards: any
// number of threads may call these functions at once.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "virla/containers.h"
#include "virla/module_map.h"

namespace orvane::virla::stdlib {

using BuiltinModuleMap = std::unordered_map<std::string, Ref<ObjectMap>>;
using SourceModuleMap = std::unordered_map<std::string, std::string>;

// BuiltinModules maps a module name to its member map. The member maps are
// the modules' own (not copies) and are marked shared between threads; no
// script reaches them, since an import copies every member.
const BuiltinModuleMap& BuiltinModules();
// SourceModules maps a module name to its source text.
const SourceModuleMap& SourceModules();

// GetModuleMap is a new module map with the named modules in order: a
// builtin module by its member map itself, then a source module over its
// text when that is not empty (so a name in both ends as the source module).
// Names in neither map are skipped.
std::unique_ptr<ModuleMap> GetModuleMap(const std::vector<std::string>& names);
// The same over the given maps.
std::unique_ptr<ModuleMap> GetModuleMapFrom(const BuiltinModuleMap& builtins, const SourceModuleMap& sources,
                                            const std::vector<std::string>& names);

}  // namespace orvane::virla::stdlib
