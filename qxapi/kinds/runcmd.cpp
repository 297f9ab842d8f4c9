#include "qxapi/kinds/runcmd.h"

#include <cctype>
#include <cstdlib>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/readers.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

constexpr std::string_view kDryRunRoot = "/";

std::vector<qxapi::FieldSchema> v1Fields() {
  return {{"options", qxapi::FieldTypeInput}, {"workdirIn", qxapi::FieldTypeInput},
          {"cmd", qxapi::FieldTypeInput},     {"args", qxapi::FieldTypeInput},
          {"refs", qxapi::FieldTypeInput},    {"workdirOut", qxapi::FieldTypeOutput}};
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> splitPath(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t colon = s.find(':', start);
    out.emplace_back(s.substr(start, colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

const ComputeLimitsInfo* ptr(const std::optional<ComputeLimitsInfo>& l) { return l ? &*l : nullptr; }

}  // namespace

qxapi::ResourceType RunCommandRunnerV1Type(std::string_view runnerID) {
  return PerIDType(kRunCommandRunnerBase, runnerID, "1");
}

qxapi::ResourceType RunCommandRunnerV2Type(std::string_view runnerID) {
  return PerIDType(kRunCommandRunnerBase, runnerID, "2");
}

qxapi::ResourceSchema RunCommandRunnerV1Schema(std::string_view runnerID) {
  return qxapi::NewResourceSchema(RunCommandRunnerV1Type(runnerID), v1Fields());
}

qxapi::ResourceSchema RunCommandRunnerV2Schema(std::string_view runnerID) {
  auto fields = v1Fields();
  fields.push_back({"allocation", qxapi::FieldTypeInput});
  return qxapi::NewResourceSchema(RunCommandRunnerV2Type(runnerID), std::move(fields));
}

std::optional<ComputeLimitsInfo> RunCommandRunnerV1or2::ComputeLimits(const ComputeLimitsInfo* defaults) const {
  if (allocation) return allocation->data;
  if (defaults) return *defaults;
  return std::nullopt;
}

kx::Result<std::string> RunCommandRunnerV1or2::render(const RunCommandArgV1& a, std::string_view root,
                                                      const Secrets* secrets, const EnvMap* env,
                                                      const std::optional<ComputeLimitsInfo>& limits) const {
  return a.Render(root, workdir.Paths, refs, options.substitutions, secrets, env, ptr(limits));
}

kx::Result<EnvList> RunCommandRunnerV1or2::renderEnv(const EnvList& defaultEnv, std::string_view root,
                                                     const Secrets* secrets,
                                                     const ComputeLimitsInfo* defaultLimits) const {
  const auto limits = ComputeLimits(defaultLimits);
  // The defaults may be the server's whole environment, which holds storage
  // secrets: the failure names none of the values.
  auto fail = [](const kxerr::Error& err) { return kx::Err(kxerr::Wrap(err, "cannot render envs")); };
  EnvList out = defaultEnv;
  std::vector<std::string> base;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!out[i].starts_with("PATH=")) continue;
    base = splitPath(std::string_view(out[i]).substr(5));
    out[i] = std::move(out.back());
    out.pop_back();
    break;
  }
  std::vector<RunCommandArgV1> extra;
  for (const auto& [name, val] : options.env) {
    if (upper(name) == "PATH") {
      std::string text = val.S();
      if (!val.IsStr()) {
        auto r = render(val.V(), root, nullptr, nullptr, limits);
        if (!r) return fail(kxerr::Wrapf(r.error(), "wrong value of env {}", kxfmt::Quote(name)));
        text = std::move(*r);
      }
      extra.insert(extra.begin(), RunCommandArgV1{argType(std::string(kArgString)), std::move(text), ""});
      continue;
    }
    if (val.IsStr()) {
      out.push_back(name + "=" + val.S());
      continue;
    }
    auto r = render(val.V(), root, secrets, nullptr, limits);
    if (!r) return fail(kxerr::Wrapf(r.error(), "wrong value of env {}", kxfmt::Quote(name)));
    out.push_back(name + "=" + *r);
  }
  extra.insert(extra.end(), options.paths.begin(), options.paths.end());
  std::vector<std::string> path;
  for (size_t i = 0; i < extra.size(); ++i) {
    auto r = render(extra[i], root, secrets, nullptr, limits);
    if (!r) return fail(kxerr::Wrapf(r.error(), "wrong value of additional PATH env value {}", i));
    path.push_back(std::move(*r));
  }
  path.insert(path.end(), base.begin(), base.end());
  if (!path.empty()) {
    std::string entry = "PATH=";
    for (size_t i = 0; i < path.size(); ++i) {
      if (i > 0) entry.push_back(':');
      entry += path[i];
    }
    out.push_back(std::move(entry));
  }
  return out;
}

kxerr::Error RunCommandRunnerV1or2::Validate(const Secrets* secrets, const EnvList& defaultEnv,
                                             const ComputeLimitsInfo* defaultLimits) const {
  if (auto err = options.validate()) return err;
  const auto limits = ComputeLimits(defaultLimits);
  std::vector<kxerr::Error> problems;
  for (const auto& [name, val] : options.env) {
    if (val.IsStr()) continue;
    auto r = render(val.V(), kDryRunRoot, secrets, nullptr, limits);
    if (!r) problems.push_back(kxerr::Wrapf(r.error(), "wrong value of environment variable {}", kxfmt::Quote(name)));
  }
  EnvMap env;
  auto rendered = renderEnv(defaultEnv, kDryRunRoot, secrets, defaultLimits);
  if (rendered) {
    env = EnvsToMap(*rendered);
  } else {
    problems.push_back(kxerr::Wrap(rendered.error(), "wrong env"));
  }
  if (auto r = render(cmd, kDryRunRoot, nullptr, &env, limits); !r) {
    problems.push_back(kxerr::Wrap(r.error(), "wrong cmd name"));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    auto r = render(args[i], kDryRunRoot, nullptr, &env, limits);
    if (!r) problems.push_back(kxerr::Wrapf(r.error(), "wrong argument {}", i));
  }
  for (size_t i = 0; i < options.paths.size(); ++i) {
    auto r = render(options.paths[i], kDryRunRoot, nullptr, &env, limits);
    if (!r) problems.push_back(kxerr::Wrapf(r.error(), "wrong PATH[{}] value in RunCommand.options", i));
  }
  return kxerr::JoinList(problems);
}

kx::Result<EnvList> RunCommandRunnerV1or2::RenderedEnv(const EnvList& defaultEnv, std::string_view root,
                                                       const Secrets* secrets,
                                                       const ComputeLimitsInfo* defaultLimits) {
  auto out = renderEnv(defaultEnv, root, secrets, defaultLimits);
  if (!out) return out;
  rendered_env_ = EnvsToMap(*out);
  rendered_limits_ = ComputeLimits(defaultLimits);
  return out;
}

kx::Result<std::string> RunCommandRunnerV1or2::RenderedCmd(std::string_view root) const {
  auto r = render(cmd, root, nullptr, &rendered_env_, rendered_limits_);
  if (!r) return kx::Err(kxerr::Wrap(r.error(), "wrong cmd name"));
  return r;
}

kx::Result<std::vector<std::string>> RunCommandRunnerV1or2::RenderedArgs(
    std::string_view root, const ComputeLimitsInfo* defaultLimits) const {
  const auto limits = ComputeLimits(defaultLimits);
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    auto r = render(args[i], root, nullptr, &rendered_env_, limits);
    if (!r) return kx::Err(kxerr::Wrapf(r.error(), "wrong cmd argument {}", i));
    out.push_back(std::move(*r));
  }
  return out;
}

EnvList MergeWithOSEnvs(const EnvList& envs) {
  EnvList out;
  out.reserve(envs.size());
  for (const std::string& e : envs) {
    const char* v = e.find('=') == std::string::npos ? std::getenv(e.c_str()) : nullptr;
    out.push_back(v ? e + "=" + v : e);
  }
  return out;
}

EnvMap EnvsToMap(const EnvList& envs) {
  EnvMap out;
  for (const std::string& e : envs) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) {
      out[e] = "";
    } else {
      out[e.substr(0, eq)] = e.substr(eq + 1);
    }
  }
  return out;
}

kx::Result<RecordView<RunCommandRunnerV1or2, qxapi::StructuralResource>> GetRunCommandRunnerV1or2(
    qxapi::IResourceOps& tx, qxapi::ResourceID id, const std::optional<qxapi::StructuralResource>& info) {
  RunCommandRunnerV1or2 out;
  auto full = loadResourceFields(tx, id, info);
  std::optional<qxapi::StructuralResource> loaded = full ? std::move(*full) : info;
  kxerr::Error lerr = full ? kxerr::Error() : full.error();
  std::optional<qxapi::StructuralResource> r = std::move(loaded);
  if (lerr) return kx::Err(kxerr::Wrap(lerr, "failed to get RunCommand resource"));
  auto result = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to read command from resource {}", r->StringShort()));
  };
  auto execID = IDFromTypeName(r->Type().Name, kRunCommandRunnerBase);
  if (!execID) {
    return result(qxapi::NewPermanentError(kxerr::New("unexpected RunCommand resource type: probably not a RunCommand")));
  }
  out.id = r->ID();
  out.v = r->Type().Version;
  out.exec_id = *execID;

  const qxapi::StructuralResource& view = *r;
  FieldGetter inputs = [&view](std::string_view name) { return view.GetInput(name); };
  auto fieldWrap = [](const kxerr::Error& err, std::string_view name) {
    return kxerr::Wrapf(err, "failed to read {} field value", kxfmt::Quote(name));
  };
  // Reads the required input name and decodes it as a T of rType.
  auto readValue = [&]<class T>(std::string_view name, const qxapi::ResourceType& rType, T& into) -> kxerr::Error {
    auto vid = getFieldValue(tx, inputs, name);
    if (!vid) return vid.error();
    auto v = qxapi::GetCheckParse(tx, *vid, rType, false, qxapi::DefaultUnmarshaler<T>);
    if (!v) return fieldWrap(v.error(), name);
    into = std::move(v->record);  // only the decoded value is kept
    return {};
  };

  if (auto err = readValue("options", RunCommandOptionsV1Type, out.options)) return result(err);
  {
    auto vid = getFieldValue(tx, inputs, "workdirIn");
    if (!vid) return result(vid.error());
    auto wd = GetWorkdirV1(tx, *vid);
    if (!wd) return result(fieldWrap(wd.error(), "workdirIn"));
    out.workdir = std::move(wd->record);
  }
  {
    auto vid = getFieldValue(tx, inputs, "refs");
    if (!vid) return result(vid.error());
    auto refs = GetRunCommandRefsV1(tx, *vid, std::nullopt);
    if (!refs) return result(fieldWrap(refs.error(), "refs"));
    out.refs = std::move(refs->record);  // the map's view is not handed on
  }
  if (auto err = readValue("cmd", RunCommandCmdV1Type, out.cmd)) return result(err);
  if (auto err = readValue("args", RunCommandArgsV1Type, out.args)) return result(err);
  if (out.v == "2") {
    auto vid = getFieldValue(tx, inputs, "allocation");
    if (!vid) return result(vid.error());
    auto alloc = GetComputeAllocationV1(tx, out.exec_id, *vid, std::nullopt);
    if (!alloc) return result(alloc.error());
    out.allocation = std::move(alloc->record);  // the allocation's view is not handed on
  }
  return RecordView<RunCommandRunnerV1or2, qxapi::StructuralResource>{std::move(out), std::move(r)};
}

}  // namespace orvane::kinds
