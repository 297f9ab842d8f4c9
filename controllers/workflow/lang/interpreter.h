// The template interpreter: the entry point through which the workflow
// controller evaluates templates. It holds settings only; per evaluation it
// makes the runtime, builds and compiles the script, runs it under the time
// limit, turns an exit call into success, names the template in a failure,
// and saves the script's persistent context after a success.
//
// Thread safety: immutable after construction; any number of evaluations
// share one. A run's module functions and its context loader run on the
// program's own thread while Run waits for it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "controllers/workflow/lang/runtime.h"
#include "controllers/workflow/lang/script.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::workflow::lang {

// What the exit function stops a script with; a run that ends on it is a
// success.
inline const kxerr::Error errInterruptScript = kxerr::New("interrupt script");

inline constexpr std::chrono::nanoseconds kDefaultMaxExecutionTime = std::chrono::seconds(60);

struct Settings {
  std::optional<kxlog::Logger> Logger;  // absent: one that discards everything
  std::string CoreVersion;              // empty: "0.0.0"
  std::optional<std::unordered_map<std::string, bool>> FeatureFlags;
  std::vector<std::string> Runners;
  // Zero: kDefaultMaxExecutionTime; negative: no limit.
  std::chrono::nanoseconds MaxExecutionTime{0};
  std::string ScriptContextMetadataKey;
  bool EnableExpensiveAssertions = false;

  void LoadDefaults();
};

class Interpreter {
 public:
  explicit Interpreter(Settings settings);

  const Settings& GetSettings() const { return settings_; }

  // A fresh runtime bound to runtimeCtx with the interpreter's options.
  std::shared_ptr<RuntimeV1> CreateRuntime(std::optional<kxlog::Logger> logger,
                                           RuntimeContext runtimeCtx) const;
  ScriptV1 CreateScript(const std::shared_ptr<RuntimeV1>& runtime, std::string code) const;
  // The compile error is logged and returned unchanged.
  kx::Result<std::shared_ptr<CompiledScriptV1>> CompileScript(const ScriptV1& script) const;
  [[nodiscard]] kxerr::Error Run(const kxctx::Context& ctx, const CompiledScriptV1& script) const;
  // Builds, compiles and runs template for runtime in one call.
  [[nodiscard]] kxerr::Error Eval(const kxctx::Context& ctx,
                                  const std::shared_ptr<RuntimeV1>& runtime,
                                  std::string tmpl) const;

  // Reads the persistent context of runtimeCtx's render resource anew at
  // every call.
  ContextLoader virlaContextLoader(const RuntimeContext& runtimeCtx) const;

 private:
  void logCompileError(const RuntimeV1& runtime, const kxerr::Error& err,
                       const std::string& code) const;
  kxerr::Error saveVirlaContext(RuntimeV1& runtime) const;

  Settings settings_;
};

inline Interpreter NewInterpreter(Settings settings) { return Interpreter(std::move(settings)); }

// A run error with the template's identity: its name and version (every
// trace position of the main source naming the template), else its
// description, else the error itself. The run error stays the cause.
kxerr::Error richErrStacktrace(const RuntimeV1& runtime, const std::string& header,
                               const kxerr::Error& err);

}  // namespace orvane::workflow::lang
