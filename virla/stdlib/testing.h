// Helpers of the standard library's tests: run a script with modules and
// read what it left. Header-only; only test sources include it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "virla/script.h"
#include "virla/stdlib/modules.h"

namespace orvane::virla::stdlib {

// RunScript runs src with the modules; it gives the display form of the
// global "out", or the first line of the run's (or compilation's) error.
inline std::string RunScript(const std::string& src, std::shared_ptr<const ModuleGetter> modules) {
  Script s = NewScript(src);
  s.SetImports(std::move(modules));
  auto [compiled, err] = s.Run();
  if (err) {
    const std::string text(err.Text());
    return text.substr(0, text.find('\n'));
  }
  return compiled->Get("out").Object()->String();
}

// RunWithModules runs src after importing each named standard module into
// a variable of the same name.
inline std::string RunWithModules(const std::vector<std::string>& names, const std::string& src) {
  std::string prelude;
  for (const auto& name : names) prelude += name + " := import(\"" + name + "\")\n";
  return RunScript(prelude + src, std::shared_ptr<const ModuleGetter>(GetModuleMap(names)));
}

// The first line of the run-time error of an argument refused by the member
// of that name.
inline std::string ArgTypeErrorText(const std::string& pos, const std::string& member, const std::string& expected,
                                    const std::string& found) {
  return "Runtime Error: invalid type for argument '" + pos + "' in call to 'user-function:" + member +
         "': expected " + expected + ", found " + found;
}

}  // namespace orvane::virla::stdlib
