#include "virla/stdlib/modules.h"

#include <memory>

#include "virla/stdlib/members.h"
#include "virla/values.h"

namespace orvane::virla::stdlib {
namespace {

struct Registry {
  BuiltinModuleMap builtins;
  SourceModuleMap sources;
};

// The registry and the member maps live until the process ends and are
// never destroyed: values released during exit would be freed after the
// per-thread lists that releasing uses are gone.
const Registry& TheRegistry() {
  static const Registry& registry = *[] {
    auto* r = new Registry;
    // Each member map is complete before the registry refers to it.
    r->builtins.emplace("base64", base64Module());
    r->builtins.emplace("fmt", fmtModule());
    r->builtins.emplace("hex", hexModule());
    r->builtins.emplace("json", jsonModule());
    r->builtins.emplace("math", mathModule());
    r->builtins.emplace("os", osModule());
    r->builtins.emplace("rand", randModule());
    r->builtins.emplace("text", textModule());
    r->builtins.emplace("times", timesModule());
    r->sources.emplace("enum", enumSource());
    for (const auto& [name, attrs] : r->builtins) MarkShared(Obj(attrs));
    return r;
  }();
  return registry;
}

}  // namespace

const BuiltinModuleMap& BuiltinModules() { return TheRegistry().builtins; }

const SourceModuleMap& SourceModules() { return TheRegistry().sources; }

std::unique_ptr<ModuleMap> GetModuleMap(const std::vector<std::string>& names) {
  const Registry& r = TheRegistry();
  return GetModuleMapFrom(r.builtins, r.sources, names);
}

std::unique_ptr<ModuleMap> GetModuleMapFrom(const BuiltinModuleMap& builtins, const SourceModuleMap& sources,
                                            const std::vector<std::string>& names) {
  auto modules = NewModuleMap();
  for (const auto& name : names) {
    if (auto it = builtins.find(name); it != builtins.end()) modules->AddBuiltinModule(name, it->second);
    if (auto it = sources.find(name); it != sources.end() && !it->second.empty()) {
      modules->AddSourceModule(name, std::make_shared<std::string>(it->second));
    }
  }
  return modules;
}

}  // namespace orvane::virla::stdlib
