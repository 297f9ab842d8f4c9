/*
 * Turns template source into a program and ties that program to runtimes. CreateScriptV1 collects
 * the imports, the limits and the header; CompileScriptV1 compiles the result and makes the
 * script's runtime the program's host; WithRuntimeV1 then gives a clone of a compiled program to
 * another runtime. The library hashes recorded at creation travel with the program, because the
 * clone still contains the compiled library code and may only serve a runtime whose libraries have
 * the same names and hashes.
 */
#include "controllers/workflow/lang/script.h"

#include <utility>

#include "virla/stdlib/modules.h"

namespace orvane::workflow::lang {

// Builds a new map on each call, owned by the caller; SharedStandardModulesV1 is the one to use
// for reading only.
std::unique_ptr<virla::ModuleMap> StandardModulesV1() {
  // "os" stays out: a template must not reach the controller's host.
  return virla::stdlib::GetModuleMap(
      {"json", "rand", "text", "base64", "fmt", "times", "enum", "math", "hex"});
}

const virla::ModuleMap& SharedStandardModulesV1() {
  // Never destroyed: compiles on other threads may read it while the
  // process ends.
  static const virla::ModuleMap* const kModules = StandardModulesV1().release();
  return *kModules;
}

// Writes 32 uppercase digits, high half of each byte first: 0xAB gives 'A' (10) and then 'B' (11).
// An unset hash gives "NotSet" instead.
std::string libHashText(const kxhash::Hash128Value& hash) {
  if (!hash.IsSet()) return "NotSet";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * kxhash::Hash128Value::kSize);
  for (uint8_t b : hash.Array()) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  // Blank input must leave here, since substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

// Returns up to maxLines lines of the leading comment, untrimmed and joined by newlines. Blank
// lines before or between "//" lines are skipped, and the first line of code ends the search.
std::string getTemplateHeader(std::string_view code, int maxLines) {
  // Only the first lines can hold the description: cut no further.
  std::vector<std::string_view> pieces;
  // Counts the uncut remainder as a piece: with maxLines 1 the limit is 11, so at most ten lines
  // are cut off and the rest follows whole.
  const size_t maxPieces = static_cast<size_t>(std::max(maxLines, 0)) + 10;
  while (pieces.size() + 1 < maxPieces) {
    const size_t nl = code.find('\n');
    if (nl == std::string_view::npos) break;
    pieces.push_back(code.substr(0, nl));
    code.remove_prefix(nl + 1);
  }
  pieces.push_back(code);

  std::vector<std::string_view> lines;
  bool inBlock = false;
  for (std::string_view piece : pieces) {
    if (static_cast<int>(lines.size()) >= maxLines) break;
    const std::string_view t = Trim(piece);
    if (!inBlock) {
      if (t.empty()) continue;
      if (t.starts_with("/*")) {
        inBlock = true;
        if (t == "/*" || t == "/**") continue;
      } else {
        // Tests the untrimmed line, so an indented "//" ends the header.
        if (!piece.starts_with("//")) break;
        lines.push_back(piece);
        continue;
      }
    }
    if (t == "*/" || t == "**/") break;
    lines.push_back(piece);
    if (t.ends_with("*/")) break;
  }

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

ScriptV1 CreateScriptV1(const virla::ModuleMap& modules, std::shared_ptr<RuntimeV1> runtime,
                        std::string code) {
  auto moduleMap = std::make_shared<virla::ModuleMap>();
  moduleMap->AddMap(modules);
  SharedModuleSet runtimeModules = runtime->sharedModules();
  for (const SharedModule& m : runtimeModules) moduleMap->Add(m.name, m.importable);
  LibHashes hashes;
  for (const auto& lib : runtime->Deps().Libs) {
    // The source is copied into a string of its own, so the module does not depend on the
    // runtime's dependency list staying alive.
    moduleMap->AddSourceModule(lib.Name, std::make_shared<std::string>(lib.SourceCode));
    hashes[lib.Name] = lib.Hash;
  }

  virla::Script script = virla::NewScript(code);
  script.SetImports(moduleMap);
  script.SetMaxAllocs(kScriptMaxAllocs);
  script.SetMaxBytes(kScriptMaxBytes);
  script.SetMaxConstObjects(kScriptMaxConstObjects);
  script.EnableFileImport(false);

  // Must come before the return, which moves the code away.
  std::string header = getTemplateHeader(code, 1);
  return ScriptV1{std::move(runtime), std::move(hashes),    std::move(header),
                  std::move(code),    std::move(moduleMap), std::move(runtimeModules),
                  std::move(script)};
}

kx::Result<std::shared_ptr<CompiledScriptV1>> CompileScriptV1(const ScriptV1& script) {
  auto elapsed = timer();
  auto compiled = script.script.Compile();
  // Stored before the result is looked at, so a failed compile leaves its time in the statistics
  // too.
  script.runtime->LazyState().stats.TimeCompile = elapsed();
  if (!compiled) return kx::Err(std::move(compiled.error()));
  (*compiled)->SetHost(script.runtime);
  return std::make_shared<CompiledScriptV1>(script.Header, script.runtime, script.libHashes,
                                            std::move(*compiled), script.runtime_modules);
}

kx::Result<std::shared_ptr<CompiledScriptV1>> CompiledScriptV1::WithRuntimeV1(
    std::shared_ptr<RuntimeV1> runtime) const {
  // A runtime already in use is a caller's mistake and raises a fault, while differing libraries
  // come back as an ordinary error.
  if (runtime->InUse())
    kxerr::Raise(kxerr::New("cannot use the same runtime for several virla scripts"));
  SharedModuleSet modules = runtime->sharedModules();
  auto result =
      std::make_shared<CompiledScriptV1>(Header, runtime, lib_hashes_, compiled_->Clone(), modules);
  if (auto err = result->runtimeCompatibilityCheck(*runtime)) return kx::Err(std::move(err));
  result->compiled_->SetHost(runtime);
  // Only a qxapi module of other facts differs; the clone copies the
  // constants at its first replacement, so the cached program keeps the
  // modules it was compiled with.
  for (size_t i = 0; i < modules.size(); ++i) {
    // Both arrays hold tx, qxapi and log in the same order, so equal positions name the same
    // module. Runtimes with equal facts share the same maps and need no replacement.
    if (modules[i].map != modules_[i].map)
      result->compiled_->ReplaceBuiltinModule(modules[i].name, modules[i].map);
  }
  return result;
}

// Compares counts first, then looks up each runtime library by name, so the order of the libraries
// does not matter. On a mismatch the error lists both sides with their hashes.
kxerr::Error CompiledScriptV1::runtimeCompatibilityCheck(const RuntimeV1& runtime) const {
  const auto& libs = runtime.Deps().Libs;
  bool compatible = libs.size() == lib_hashes_.size();
  for (size_t i = 0; compatible && i < libs.size(); ++i) {
    // A library the program was not compiled with never matches, even when
    // neither side has a hash: the program holds the other library's code.
    auto it = lib_hashes_.find(libs[i].Name);
    compatible = it != lib_hashes_.end() && it->second == libs[i].Hash;
  }
  if (compatible) return {};

  std::string text = "compiled script is not compatible with the runtime: runtime libraries: ";
  for (size_t i = 0; i < libs.size(); ++i) {
    if (i > 0) text += ", ";
    text += libs[i].Name + ": " + libHashText(libs[i].Hash);
  }
  text += "\ncompiled libraries: ";
  bool first = true;
  for (const auto& [name, hash] : lib_hashes_) {
    if (!first) text += ", ";
    first = false;
    text += name + ": " + libHashText(hash);
  }
  return kxerr::New(std::move(text));
}

}  // namespace orvane::workflow::lang
