/*
 * Compiles templates, through the cache where it can, and runs them for a render resource.
 * evalCode reads the template from the renderer's input and hands its info to compile, which
 * either binds a cached script to a new runtime or loads the dependencies and compiles in full.
 * The run's statistics are read from that same runtime and feed the metrics. All reads go through
 * the transaction in the runtime context, which must therefore be set.
 */
#include <prometheus/counter.h>
#include <array>
#include <nlohmann/json.hpp>

#include "controllers/workflow/metrics/metrics.h"
#include "controllers/workflow/tplctl/operations.h"
#include "qxapi/kinds/packages.h"

namespace orvane::workflow::tplctl {

namespace {

// An absent or null func_name leaves FuncName at its default, and unknown keys are ignored. A JSON
// array fails as "cannot unmarshal array into render template data", and a func_name of 7 fails as
// not a string. Parse exceptions become errors here, so none escapes to evalCode.
kx::Result<RenderTemplateData> decodeRenderTemplateData(const std::string& data) {
  RenderTemplateData d;
  try {
    auto j = nlohmann::json::parse(data);
    if (!j.is_object()) {
      return tl::unexpected(
          kxerr::Newf("cannot unmarshal {} into render template data", j.type_name()));
    }
    if (auto it = j.find("func_name"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) {
        return tl::unexpected(
            kxerr::New("cannot unmarshal func_name of render template data: not a string"));
      }
      d.FuncName = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(kxerr::New(e.what()));
  }
  return d;
}

// Keeps the fraction: 1500 ms gives 1.5.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The twelve counts of a run in the order of the counter lists below.
std::array<double, 12> counts(const lang::EvalStatistics& s) {
  return {static_cast<double>(s.CountResourceReads),
          static_cast<double>(s.CountResourceWrites),
          static_cast<double>(s.SizeResourceReadBytesTotal),
          static_cast<double>(s.SizeResourceWriteBytesTotal),
          static_cast<double>(s.SizeErrorWriteBytesTotal),
          static_cast<double>(s.CountFieldReads),
          static_cast<double>(s.CountFieldWrites),
          static_cast<double>(s.CountFieldCreates),
          static_cast<double>(s.CountMetadataReads),
          static_cast<double>(s.CountMetadataWrites),
          static_cast<double>(s.CountFutureFieldCreates),
          static_cast<double>(s.CountDynamicMapCreates)};
}

// Values and counters are paired by index alone. A counter listed out of order still compiles but
// counts the wrong thing, so a change to counts() must be matched in both counter lists.
void addCounts(const lang::EvalStatistics& s, const std::array<prometheus::Counter*, 12>& to) {
  const auto values = counts(s);
  for (size_t i = 0; i < to.size(); ++i) to[i]->Increment(values[i]);
}

// Called after each run that evalCode makes, failed or not. A template that does not compile never
// gets this far, so its compile time is not observed here.
void countEvalStatsTotal(const lang::EvalStatistics& s) {
  using namespace metrics;
  addCounts(s,
            {&MetricWorkflowResourceReadsTotal, &MetricWorkflowResourceWritesTotal,
             &MetricWorkflowResourceDataReadBytesTotal, &MetricWorkflowResourceDataWriteBytesTotal,
             &MetricWorkflowResourceErrorWriteBytesTotal, &MetricWorkflowFieldReadsTotal,
             &MetricWorkflowFieldWritesTotal, &MetricWorkflowFieldCreatesTotal,
             &MetricWorkflowMetadataReadsTotal, &MetricWorkflowMetadataWritesTotal,
             &MetricWorkflowFutureFieldsCreatedTotal, &MetricWorkflowFutureMapsCreatedTotal});
  MetricWorkflowVirlaTemplateCompilationTimeSeconds->Observe(seconds(s.TimeCompile));
  MetricWorkflowVirlaTemplateEvaluationTimeSeconds->Observe(seconds(s.TimeRun));
  MetricWorkflowVirlaTemplateResourceReadTimeSeconds->Observe(seconds(s.TimeResourceReadTotal));
  MetricWorkflowVirlaTemplateResourceWriteTimeSeconds->Observe(seconds(s.TimeResourceWriteTotal));
  MetricWorkflowVirlaTemplateFieldReadTimeSeconds->Observe(seconds(s.TimeFieldReadTotal));
  MetricWorkflowVirlaTemplateFieldWriteTimeSeconds->Observe(seconds(s.TimeFieldWriteTotal));
  MetricWorkflowVirlaTemplateMetadataReadTimeSeconds->Observe(seconds(s.TimeMetadataReadTotal));
  MetricWorkflowVirlaTemplateMetadataWriteTimeSeconds->Observe(seconds(s.TimeMetadataWriteTotal));
}

}  // namespace

// evalCode adds to the totals only and returns the statistics, so success has to be counted from
// that return value. The timings have no success variant here.
void countEvalStatsSuccess(const lang::EvalStatistics& s) {
  using namespace metrics;
  addCounts(
      s, {&MetricWorkflowResourceReadsSuccess, &MetricWorkflowResourceWritesSuccess,
          &MetricWorkflowResourceDataReadBytesSuccess, &MetricWorkflowResourceDataWriteBytesSuccess,
          &MetricWorkflowResourceErrorWriteBytesSuccess, &MetricWorkflowFieldReadsSuccess,
          &MetricWorkflowFieldWritesSuccess, &MetricWorkflowFieldCreatesSuccess,
          &MetricWorkflowMetadataReadsSuccess, &MetricWorkflowMetadataWritesSuccess,
          &MetricWorkflowFutureFieldsCreatedSuccess, &MetricWorkflowFutureMapsCreatedSuccess});
}

// Drops the compiled script and reports just the error. What lasts is the cache entry, so a later
// evaluation of the same template can skip the compilation.
kxerr::Error TemplateOperationsImpl::compileTemplate(TemplateController& c, qxapi::ResourceID id,
                                                     const qxapi::ResourceInfo* info,
                                                     const lang::RuntimeContext& runtimeCtx) {
  auto compiled = compile(c, id, info, runtimeCtx);
  return compiled ? kxerr::Error() : compiled.error();
}

// info may be null. It is then looked up only if the cache is on, because the canonical identity
// is the cache key. The result pairs the script with the runtime it is bound to, and evalCode
// needs both: one to run, the other for its statistics.
kx::Result<CompiledTemplate> TemplateOperationsImpl::compile(
    TemplateController& c, qxapi::ResourceID id, const qxapi::ResourceInfo* info,
    const lang::RuntimeContext& runtimeCtx) {
  qxapi::ITx& tx = *runtimeCtx.Tx;
  std::optional<qxapi::ResourceInfo> known;
  if (info) known = *info;
  // With caching off, every compilation counts as a miss.
  if (!templates_cache_) {
    metrics::MetricWorkflowVirlaTemplateCacheMisses.Increment();
  } else {
    if (!known) {
      auto r = tx.GetResource(id, false);
      if (!r) {
        return kx::Err(kxerr::Wrap(
            r.error(), "failed to get template resource info to check compilation cache"));
      }
      known = std::move(*r);
    }
    auto [record, found] = templates_cache_->Get(known->CanonicalID);
    // A template with an unset canonical identity also lands here, since the cache finds nothing
    // under such a key.
    if (!found) {
      metrics::MetricWorkflowVirlaTemplateCacheMisses.Increment();
    } else {
      auto runtime = c.Executor().CreateRuntime(c.Logger(), runtimeCtx);
      // On a hit no dependency is read, so the new runtime has to get the recorded ones before the
      // script is bound to it.
      runtime->WithDeps(record->deps);
      auto bound = record->script->WithRuntimeV1(runtime);
      if (bound) {
        metrics::MetricWorkflowVirlaTemplateCacheHits.Increment();
        return CompiledTemplate{runtime, std::move(*bound)};
      }
      // A fault counts as neither hit nor miss. Control falls through to the full compilation,
      // whose result is stored again below.
      metrics::MetricWorkflowVirlaTemplateCacheFaults.Increment();
      c.Logger().Error(
          "failed to set runtime for precompiled template. Falling back to full "
          "compilation",
          kxlog::Err(bound.error()));
    }
  }

  auto read = kinds::GetVirlaTemplateV1(tx, id, known);
  if (!read) return kx::Err(read.error());
  const kinds::VirlaTemplateV1Ptr& tpl = read->record;
  lang::TemplateDeps deps;
  deps.TemplateName = tpl->data.name;
  deps.TemplateVersion = tpl->data.version;
  // Old-style templates run with the fixed legacy libraries; software and sub-templates stay
  // empty.
  if (tpl->IsOldStyle()) {
    deps.Libs = lang::LegacyLibs();
  } else {
    auto libs = loadLibraries(tx, tpl->libs);
    if (!libs) return kx::Err(kxerr::Wrap(libs.error(), "failed to load libs"));
    deps.Libs = std::move(*libs);
    auto soft = loadSoftware(tx, tpl->soft);
    if (!soft) return kx::Err(kxerr::Wrap(soft.error(), "failed to load software"));
    deps.Software = std::move(*soft);
    auto tpls = loadTemplates(tx, tpl->tpls);
    if (!tpls) return kx::Err(kxerr::Wrap(tpls.error(), "failed to load templates"));
    deps.Tpls = std::move(*tpls);
    // The template itself hides a sub-template of its own name.
    deps.Tpls[tpl->data.name] = lang::TemplateInfo{tpl->id, tpl->data.name, tpl->data.version};
  }
  // The dependencies go into the runtime before the script is created and compiled on it.
  auto runtime = c.Executor().CreateRuntime(c.Logger(), runtimeCtx);
  runtime->WithDeps(deps);
  auto script =
      c.Executor().CreateScript(runtime, std::string(tpl->data.code.begin(), tpl->data.code.end()));
  auto compiled = c.Executor().CompileScript(script);
  // Failures are not cached, so a template that does not compile is read and compiled anew on each
  // call.
  if (!compiled) return kx::Err(compiled.error());
  // The record takes a copy of the shared script pointer, which leaves *compiled intact for the
  // return below. deps can be moved, as this is its last use.
  if (templates_cache_) {
    // An old-style template carries no canonical identity: nothing is kept.
    templates_cache_->Add(tpl->cid, std::make_shared<const virlaCacheRecord>(
                                        virlaCacheRecord{std::move(deps), *compiled}));
  }
  return CompiledTemplate{runtime, std::move(*compiled)};
}

// The name under which the template lists a library is dropped: each entry carries the library's
// own name. The first failed read ends the loop, and no partial list is returned.
kx::Result<std::vector<lang::LibInfo>> TemplateOperationsImpl::loadLibraries(
    qxapi::ITx& tx, const kinds::TemplateDeps& libs) {
  std::vector<lang::LibInfo> out;
  for (const auto& [name, id] : libs) {
    auto read = kinds::GetTemplateLibVirlaV1(tx, id, std::nullopt);
    if (!read) return tl::unexpected(read.error());
    const kinds::VirlaLibV1Ptr& lib = read->record;
    out.push_back(lang::LibInfo{lib->data.name, lib->data.version, lib->cid.Hash(),
                                std::string(lib->data.code.begin(), lib->data.code.end())});
  }
  return out;
}

// Keyed by the name the template uses, while Name and Version come from the package itself. The
// two names may differ.
kx::Result<std::unordered_map<std::string, lang::SoftwareInfo>>
TemplateOperationsImpl::loadSoftware(qxapi::ITx& tx, const kinds::TemplateDeps& software) {
  std::unordered_map<std::string, lang::SoftwareInfo> out;
  for (const auto& [name, id] : software) {
    auto got = kinds::GetSoftwareInfoV1(tx, id, std::nullopt);
    if (!got) return tl::unexpected(got.error());
    const kinds::SoftwareInfoV1& sw = got->record;
    lang::SoftwareInfo info;
    info.ID = id;
    info.Name = sw.pkg_name.Name;
    info.Version = sw.pkg_name.Version;
    // Without an attached blob, BlobRef keeps its default.
    if (sw.HasAttachedBlob()) info.BlobRef = sw.SoftwareBlobFieldID();
    info.Descriptor = sw.descriptor;
    out[name] = std::move(info);
  }
  return out;
}

// Goes one level deep: sub-templates are recorded by id, name and version, and their own
// dependencies are not followed. If a template lists "a" for one named "b", the entry is out["a"]
// with the name "b".
kx::Result<std::unordered_map<std::string, lang::TemplateInfo>>
TemplateOperationsImpl::loadTemplates(qxapi::ITx& tx, const kinds::TemplateDeps& tpls) {
  std::unordered_map<std::string, lang::TemplateInfo> out;
  for (const auto& [name, id] : tpls) {
    auto read = kinds::GetVirlaTemplateV1(tx, id, std::nullopt);
    if (!read) return tl::unexpected(read.error());
    const kinds::VirlaTemplateV1Ptr& sub = read->record;
    out[name] = lang::TemplateInfo{id, sub->data.name, sub->data.version};
  }
  return out;
}

// Failures before the run return default statistics; a failed run returns the real ones beside the
// error, so callers can use them either way. runtimeCtx is taken by value, so setting FuncName
// does not touch the caller's copy. Its Renderer must not be null.
std::pair<lang::EvalStatistics, kxerr::Error> TemplateOperationsImpl::evalCode(
    TemplateController& c, const kxctx::Context& ctx, const kxlog::Logger& logger,
    lang::RuntimeContext runtimeCtx) {
  auto fail = [](const kxerr::Error& err, lang::EvalStatistics s = {}) {
    return std::make_pair(s, kxerr::Wrap(err, "cannot eval code"));
  };
  auto stopReadTimer = metrics::WorkflowVirlaTemplateReadTimeSeconds();
  const qxapi::StructuralResource& renderer = *runtimeCtx.Renderer;
  auto input = renderer.GetInput("template");
  if (!input) return fail(kxerr::New("cannot find template code"));
  RenderTemplateData data;
  // A renderer with no data, or with empty data, is valid and leaves FuncName at its default.
  if (renderer.Data() && !renderer.Data()->empty()) {
    auto decoded = decodeRenderTemplateData(*renderer.Data());
    if (!decoded) return fail(decoded.error());
    data = std::move(*decoded);
  }
  // Must be set before compile, which creates the runtime from this context.
  runtimeCtx.FuncName = data.FuncName;
  auto value = qxapi::ReadValue(*input, *runtimeCtx.Tx, true);
  if (!value) return fail(value.error());
  // Passing the info just read spares compile its own lookup for the cache key.
  auto compiled = compile(c, value->ID, &*value, runtimeCtx);
  // Stopped before the error check, so that the read time of a failed compilation is taken too.
  // The span covers the input lookup, the template read and the compilation or cache hit.
  const auto tplReadTime = stopReadTimer();
  if (!compiled) return fail(compiled.error());

  auto runLogger = logger.Named("lang").With(
      kxlog::Stringer("resource_id", renderer.ID()),
      // The identity is copied, not the runtime held: a logger that keeps
      // its records (a capture) would otherwise keep the runtime, and with
      // it the logger itself, alive for good.
      kxlog::ObjectFunc(
          "template",
          [name = compiled->runtime->TemplateName(),
           version = compiled->runtime->TemplateVersion()](kxlog::ObjectEncoder& enc) {
            enc.AddString("name", name);
            enc.AddString("version", version);
            return kxerr::Error();
          }),
      kxlog::String("funcName", runtimeCtx.FuncName));
  kxerr::Error runErr = c.Executor().Run(ctx, *compiled->script);
  // Read only after Run, and before its error is looked at, so a failed run still reports the work
  // it did.
  lang::EvalStatistics stats = compiled->runtime->Stats();
  countEvalStatsTotal(stats);
  if (!runErr) {
    runLogger.Info("template execution done");
    return {stats, {}};
  }
  runLogger.Error("cannot eval template", kxlog::Duration("tplReadTime", tplReadTime),
                  stats.ToLogField(), kxlog::Err(runErr));
  // The text nests from the outside in: "cannot eval code: cannot eval template: " and then the
  // cause.
  return fail(kxerr::Wrap(runErr, "cannot eval template"), stats);
}

}  // namespace orvane::workflow::tplctl
