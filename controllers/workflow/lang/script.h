// Template scripts: what a template may import and the limits it runs under
// (CreateScriptV1), its compilation (CompileScriptV1), and the re-binding of
// a compiled template to the runtime of a later evaluation (WithRuntimeV1),
// through which the controller's cache skips parsing and compiling.
//
// Thread safety: a ScriptV1 belongs to the evaluation that builds it. A
// CompiledScriptV1 kept in a cache is only cloned, from any number of threads
// at once (a clone waits while a run of the same program holds it); the
// copies WithRuntimeV1 gives belong to their evaluation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/workflow/lang/runtime.h"
#include "util/kxerr/kxerr.h"
#include "util/kxhash/kxhash.h"
#include "virla/module_map.h"
#include "virla/script.h"

namespace orvane::workflow::lang {

// Every template script gets these; they bound what one run may cost.
inline constexpr int64_t kScriptMaxAllocs = 10'000'000;
// The byte budget of one run: the budget counts what the run's values take
// from the allocator, so with maxConcurrency evaluations at once the
// controller's runs hold at most that many times this.
inline constexpr int64_t kScriptMaxBytes = int64_t{1} << 30;
inline constexpr int64_t kScriptMaxConstObjects = 10'000'000;
// What one operation that a run stages in its transaction is charged to the
// run's byte budget besides its texts: what the server holds for it until
// the commit and the events after it are done (the core's own charge of an
// operation to its staging limits), so that a run's transaction holds no
// more than its budget, however small its values.
inline constexpr int64_t kTxOperationBytes = 4096;

using LibHashes = std::map<std::string, kxhash::Hash128Value>;

// The standard modules offered to templates, in a new map; never "os".
std::unique_ptr<virla::ModuleMap> StandardModulesV1();
// The same modules in one map made once for the process and never changed,
// which every compile of the interpreter reads.
const virla::ModuleMap& SharedStandardModulesV1();

// A library hash as messages write it: 32 upper-case hexadecimal digits, or
// "NotSet" when every byte is zero.
std::string libHashText(const kxhash::Hash128Value& hash);

// The description of a template: its leading comment, at most maxLines
// lines of it, comment marks and indentation kept; empty without one.
std::string getTemplateHeader(std::string_view code, int maxLines);

struct ScriptV1 {
  std::shared_ptr<RuntimeV1> runtime;
  LibHashes libHashes;
  std::string Header;
  std::string Code;
  // What the core script imports from; it must outlive the compilation.
  std::shared_ptr<const virla::ModuleMap> modules;
  // The runtime's modules among them.
  SharedModuleSet runtime_modules;
  virla::Script script;
};

class CompiledScriptV1 {
 public:
  // modules: the runtime modules compiled's constants hold.
  CompiledScriptV1(std::string header, std::shared_ptr<RuntimeV1> runtime, LibHashes libHashes,
                   std::shared_ptr<virla::Compiled> compiled, SharedModuleSet modules)
      : Header(std::move(header)),
        runtime_(std::move(runtime)),
        lib_hashes_(std::move(libHashes)),
        compiled_(std::move(compiled)),
        modules_(std::move(modules)) {}

  // A copy bound to runtime, or the incompatibility error. A runtime already
  // in use is a broken contract: it raises a kxerr::Fault.
  kx::Result<std::shared_ptr<CompiledScriptV1>> WithRuntimeV1(
      std::shared_ptr<RuntimeV1> runtime) const;
  // No error when the compiled libraries are the runtime's.
  kxerr::Error runtimeCompatibilityCheck(const RuntimeV1& runtime) const;
  // The program's weight, as a cache counts it.
  int64_t Size() const { return compiled_->Size(); }

  const std::shared_ptr<RuntimeV1>& Runtime() const { return runtime_; }
  const std::shared_ptr<virla::Compiled>& Compiled() const { return compiled_; }
  const LibHashes& Libs() const { return lib_hashes_; }

  std::string Header;

 private:
  std::shared_ptr<RuntimeV1> runtime_;
  LibHashes lib_hashes_;
  std::shared_ptr<virla::Compiled> compiled_;
  SharedModuleSet modules_;
};

// A script for runtime over code, importing everything in modules plus the
// runtime's modules and its libraries (a later name replaces an earlier one).
ScriptV1 CreateScriptV1(const virla::ModuleMap& modules, std::shared_ptr<RuntimeV1> runtime,
                        std::string code);
// Compiles script; the time it took becomes the runtime's TimeCompile,
// whatever the outcome. The core's compile error comes back unchanged.
kx::Result<std::shared_ptr<CompiledScriptV1>> CompileScriptV1(const ScriptV1& script);

// The library texts of old-style templates, and the three libraries such a
// template's dependencies get ("kx", "kxstd", "kxstat"; version "1.0.0", no
// hash), in that order.
const std::string& Kx();
const std::string& KxStd();
const std::string& KxStat();
std::vector<LibInfo> LegacyLibs();

}  // namespace orvane::workflow::lang
