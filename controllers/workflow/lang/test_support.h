// Helpers of this package's tests: run a script against a runtime's modules.
// Header-only; only test sources include it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "controllers/workflow/lang/interpreter.h"
#include "controllers/workflow/lang/runtime.h"
#include "controllers/workflow/lang/script.h"
#include "virla/module_map.h"
#include "virla/script.h"
#include "virla/stdlib/adapters.h"
#include "virla/values.h"

namespace orvane::workflow::lang {

struct ScriptRun {
  std::string out;    // the display form of the global "out", when the run succeeded
  std::string error;  // the first line of the compile or run error; empty on success
};

// RunScript imports "log" and "qxapi" of rt into variables of those names,
// adds the given host values as globals and runs src.
inline ScriptRun RunScript(RuntimeV1& rt, const std::string& src,
                           const std::map<std::string, virla::Obj>& globals = {}) {
  auto modules = std::make_shared<virla::ModuleMap>();
  for (auto& [name, attrs] : rt.builtinModules()) modules->AddBuiltinModule(name, attrs);
  virla::Script s = virla::NewScript(
      "log := import(\"log\")\nqxapi := import(\"qxapi\")\nout := undefined\n" + src);
  s.SetImports(modules);
  for (const auto& [name, v] : globals) {
    if (auto err = s.Add(name, virla::HostValue(v))) return {"", std::string(err.Text())};
  }
  auto [compiled, err] = s.Run();
  if (err) {
    const std::string text(err.Text());
    return {"", text.substr(0, text.find('\n'))};
  }
  return {compiled->Get("out").Object()->String(), ""};
}

// A test module "probe" with the two qxapi services the interpreter relies
// on: "exit" stops the script as the exit call does, "context" gives the
// persistent context, loaded on first use and kept for the run.
inline virla::Ref<virla::ObjectMap> ProbeModule(const std::shared_ptr<RuntimeV1>& rt) {
  std::weak_ptr<RuntimeV1> weak = rt;
  auto m = virla::MakeRef<virla::ObjectMap>();
  m->entries.emplace(
      "exit", virla::stdlib::NewMember("", [](std::span<const virla::Obj>) -> virla::ObjResult {
        return kx::Err(errInterruptScript);
      }));
  m->entries.emplace("context", virla::stdlib::NewMember(
                                    "", [weak](std::span<const virla::Obj>) -> virla::ObjResult {
                                      auto self = weak.lock();
                                      auto& lazy = self->LazyState();
                                      if (!lazy.virlaPersistentContext) {
                                        auto loaded = self->GetContextLoader()();
                                        if (!loaded) return kx::Err(loaded.error());
                                        lazy.virlaPersistentContext = *loaded;
                                      }
                                      return lazy.virlaPersistentContext;
                                    }));
  return m;
}

// CompileWithProbe compiles code for rt as the interpreter does, with the
// probe module added.
inline kx::Result<std::shared_ptr<CompiledScriptV1>> CompileWithProbe(
    const std::shared_ptr<RuntimeV1>& rt, std::string code) {
  auto modules = StandardModulesV1();
  modules->AddBuiltinModule("probe", ProbeModule(rt));
  return CompileScriptV1(CreateScriptV1(*modules, rt, std::move(code)));
}

}  // namespace orvane::workflow::lang
