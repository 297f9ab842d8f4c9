/*
 * Carries a template from its source to a saved result. The interpreter's settings are applied to
 * a runtime, the script is compiled against that runtime, and Run executes it under a time limit.
 * The runtime holds the state of one evaluation: Run gives it a context loader if it has none, the
 * script may load its persistent context through that loader, and after a run without error the
 * context is read back from the same runtime and stored. Compile and run failures go to the
 * interpreter's own logger, not to the one given to the runtime.
 */
#include "controllers/workflow/lang/interpreter.h"

#include <utility>

#include "controllers/workflow/lang/strict_map.h"
#include "virla/containers.h"

namespace orvane::workflow::lang {

// A second call changes nothing, so settings that a caller has already filled pass through the
// constructor unaltered.
void Settings::LoadDefaults() {
  if (!Logger) Logger = kxlog::Nop();
  if (CoreVersion.empty()) CoreVersion = "0.0.0";
  if (MaxExecutionTime.count() == 0) MaxExecutionTime = kDefaultMaxExecutionTime;
}

Interpreter::Interpreter(Settings settings) : settings_(std::move(settings)) {
  settings_.LoadDefaults();
}

std::shared_ptr<RuntimeV1> Interpreter::CreateRuntime(std::optional<kxlog::Logger> logger,
                                                      RuntimeContext runtimeCtx) const {
  // The interpreter's logger is not a fallback here: without a logger of its own the runtime
  // discards what the template prints.
  auto rt = RuntimeV1::Create(logger ? std::move(*logger) : kxlog::Nop(), std::move(runtimeCtx));
  rt->WithCoreVersion(settings_.CoreVersion);
  if (settings_.FeatureFlags) rt->WithFeatureFlags(*settings_.FeatureFlags);
  rt->WithRunners(settings_.Runners);
  rt->WithExpensiveAssertions(settings_.EnableExpensiveAssertions);
  return rt;
}

ScriptV1 Interpreter::CreateScript(const std::shared_ptr<RuntimeV1>& runtime,
                                   std::string code) const {
  // Settings that are absent or off leave the runtime's options as they are. In particular a false
  // assertion setting does not switch off assertions that the runtime already has.
  if (!settings_.CoreVersion.empty()) runtime->WithCoreVersion(settings_.CoreVersion);
  if (settings_.FeatureFlags) runtime->WithFeatureFlags(*settings_.FeatureFlags);
  if (settings_.EnableExpensiveAssertions) runtime->WithExpensiveAssertions(true);
  return CreateScriptV1(SharedStandardModulesV1(), runtime, std::move(code));
}

void Interpreter::logCompileError(const RuntimeV1& runtime, const kxerr::Error& err,
                                  const std::string& code) const {
  settings_.Logger->Error("cannot compile script", runtime.Deps().ToLogField(), kxlog::Err(err),
                          kxlog::String("template", code));
}

kx::Result<std::shared_ptr<CompiledScriptV1>> Interpreter::CompileScript(
    const ScriptV1& script) const {
  auto compiled = CompileScriptV1(script);
  if (!compiled) logCompileError(*script.runtime, compiled.error(), script.Code);
  return compiled;
}

namespace {

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would match forever.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

kxerr::Error richErrStacktrace(const RuntimeV1& runtime, const std::string& header,
                               const kxerr::Error& err) {
  const std::string& name = runtime.TemplateName();
  if (!name.empty()) {
    std::string text(err.Text());
    // For a template named "tpl", "\tat (main):2:1" becomes "\tat tpl:2:1"; a library position
    // such as "\tat mylib:2:5" does not match and stays.
    ReplaceAll(text, "\tat (main):", "\tat " + name + ":");
    return kxerr::Newf("template: {}@{}\n\t{}", name, runtime.TemplateVersion(),
                       kxerr::WithMessage(err, std::move(text)));
  }
  if (!header.empty()) return kxerr::Newf("template description:\n{}\nerror: {}", header, err);
  return err;
}

kxerr::Error Interpreter::Run(const kxctx::Context& ctx, const CompiledScriptV1& script) const {
  // Points either at the caller's context or into deadline, which therefore has to live until the
  // program has returned.
  const kxctx::Context* runCtx = &ctx;
  std::optional<std::pair<kxctx::Context, kxctx::CancelFunc>> deadline;
  if (settings_.MaxExecutionTime.count() > 0) {
    deadline.emplace(kxctx::WithTimeout(
        ctx, std::chrono::duration_cast<kxctx::Clock::duration>(settings_.MaxExecutionTime)));
    runCtx = &deadline->first;
  }
  // Cancels the timeout on every way out of Run. It is declared after deadline, so it is destroyed
  // first, while the cancel function still exists.
  struct Release {
    std::optional<std::pair<kxctx::Context, kxctx::CancelFunc>>& d;
    ~Release() {
      if (d) d->second();
    }
  } release{deadline};

  RuntimeV1& rt = *script.Runtime();
  // A loader set beforehand wins. Without a transaction none is installed, and a script that asks
  // for its persistent context gets an error.
  if (!rt.GetContextLoader() && rt.Context().Tx != nullptr)
    rt.WithContextLoader(virlaContextLoader(rt.Context()));

  auto elapsed = timer();
  rt.MarkInUse();
  kxerr::Error err = script.Compiled()->RunContext(*runCtx);
  // Recorded before the error is looked at, so that the statistics logged for an expired deadline
  // already contain the run time.
  rt.LazyState().stats.TimeRun = elapsed();

  // Clearing the error lets control reach the save below, so context changes made before the exit
  // call are kept.
  if (err && kxerr::Is(err, errInterruptScript)) {
    settings_.Logger->Info("script was interrupted by .exit() call");
    err = {};
  }
  if (err) {
    kxerr::Error rich = richErrStacktrace(rt, script.Header, err);
    if (kxerr::Is(rich, kxctx::DeadlineExceeded)) {
      settings_.Logger->Error("cannot run script", rt.Deps().ToLogField(), kxlog::Err(rich),
                              rt.Stats().ToLogField());
    } else {
      settings_.Logger->Error("cannot run script", rt.Deps().ToLogField(), kxlog::Err(rich));
    }
    return rich;
  }
  return saveVirlaContext(rt);
}

kxerr::Error Interpreter::Eval(const kxctx::Context& ctx, const std::shared_ptr<RuntimeV1>& runtime,
                               std::string tmpl) const {
  // The clock starts before compilation: if compiling takes 5 s of a 60 s limit, about 55 s remain
  // for the run.
  std::optional<std::pair<kxctx::Context, kxctx::CancelFunc>> deadline;
  if (settings_.MaxExecutionTime.count() > 0) {
    deadline.emplace(kxctx::WithTimeout(
        ctx, std::chrono::duration_cast<kxctx::Clock::duration>(settings_.MaxExecutionTime)));
  }
  // Bypasses CreateScript, so the runtime's options are used as they stand and are not overwritten
  // from the settings.
  ScriptV1 script = CreateScriptV1(SharedStandardModulesV1(), runtime, std::move(tmpl));
  auto compiled = CompileScriptV1(script);
  if (!compiled) {
    logCompileError(*runtime, compiled.error(), script.Code);
    if (deadline) deadline->second();
    return compiled.error();
  }
  kxerr::Error err = Run(deadline ? deadline->first : ctx, **compiled);
  if (deadline) deadline->second();
  return err;
}

namespace {

qxapi::ResourceID RendererID(const RuntimeContext& rc) {
  return rc.Renderer ? rc.Renderer->ID() : qxapi::ResourceID();
}

}  // namespace

ContextLoader Interpreter::virlaContextLoader(const RuntimeContext& runtimeCtx) const {
  qxapi::ITx* tx = runtimeCtx.Tx;
  const qxapi::ResourceID renderID = RendererID(runtimeCtx);
  const std::string key = settings_.ScriptContextMetadataKey;
  // Captures the transaction pointer and copies of the ID and key, so the loader depends on
  // neither the interpreter nor runtimeCtx. The transaction must outlive it.
  return [tx, renderID, key]() -> kx::Result<virla::Obj> {
    auto load = [&]() -> kx::Result<virla::Obj> {
      auto sm = newStrictMap();
      auto entry = tx->ResourceKeyValueGetIfExists(renderID, key);
      if (!entry) return kx::Err(std::move(entry.error()));
      // A key with nothing stored is no error: the map is then handed out unfilled.
      if (entry->has_value()) {
        if (auto err = sm->UnmarshalJSON(**entry))
          return kx::Err(kxerr::Wrapf(err, "cannot unmarshal script ctx"));
      }
      return virla::Obj(virla::MakeRef<virla::Map>(sm->Store()));
    };
    auto got = load();
    if (!got)
      return kx::Err(kxerr::Wrapf(got.error(), "cannot load script context of \"{}\" from orvane",
                                  renderID.String()));
    return got;
  };
}

kxerr::Error Interpreter::saveVirlaContext(RuntimeV1& runtime) const {
  const virla::Obj& ctxMap = runtime.VirlaContext();
  qxapi::ITx* tx = runtime.Context().Tx;
  // A run without a context object or without a transaction has nothing to store, which counts as
  // success.
  if (!ctxMap || tx == nullptr) return {};
  const qxapi::ResourceID renderID = RendererID(runtime.Context());
  auto save = [&]() -> kxerr::Error {
    virla::Ref<virla::ObjectMap> store;
    if (const auto* map = virla::As<virla::Map>(ctxMap)) store = map->Store();
    if (const auto* strict = AsStrictMap(ctxMap)) store = strict->Store();
    if (!store) return kxerr::Newf("cannot marshal ctx: not a map but {}", ctxMap->TypeName());
    // Both accepted map kinds are reduced to their store and wrapped anew, so they share one
    // encoding path.
    auto json = newStrictMap(store)->MarshalJSON();
    if (!json) return kxerr::Wrapf(json.error(), "cannot marshal ctx");
    tx->ResourceKeyValueSet(renderID, settings_.ScriptContextMetadataKey, *json);
    return {};
  };
  return kxerr::Wrapf(save(), "cannot save script context of \"{}\"", renderID.String());
}

}  // namespace orvane::workflow::lang
