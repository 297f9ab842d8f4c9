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

// CompileForTest compiles code for rt as the interpreter does.
inline kx::Result<std::shared_ptr<CompiledScriptV1>> CompileForTest(const std::shared_ptr<RuntimeV1>& rt,
                                                                    std::string code) {
  return CompileScriptV1(CreateScriptV1(*StandardModulesV1(), rt, std::move(code)));
}

}  // namespace orvane::workflow::lang
