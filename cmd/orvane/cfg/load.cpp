// Reading the configuration file. The file and QX_CONFIG_VALUE are merged as
// YAML trees before decoding, so that the variable can change one key of a
// section without restating the rest, and an explicit null can clear a
// value (the section decoders keep a value on a null, so the key is dropped
// from the tree instead).
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "cmd/orvane/cfg/config.h"
#include "controllers/shared/ctlconfig/common_codec.h"
#include "controllers/shared/ctlconfig/compute_codec.h"
#include "controllers/shared/ctlconfig/load.h"
#include "controllers/shared/ctlconfig/read_error.h"
#include "platform/pkg/cfg/core_codec.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/yaml_codec.h"
#include "util/kxyaml/document.h"

namespace orvane::server::cfg {

namespace {

// A problem met while decoding, carrying the error to report.
using DecodeFailure = ctlconfig::ReadError;

// A key that is missing and a key written as null look the same to callers, so both leave the
// default in place. The definedness test comes first because yaml-cpp throws when IsNull is asked
// of the invalid node that a missing key yields.
bool Has(const YAML::Node& n, const char* key) { return n[key] && !n[key].IsNull(); }

// Leaves out untouched when the key is absent or null, which is how the defaults set by the config
// structs survive decoding. A value of the wrong type makes as<T> throw, and DecodeTree turns that
// into an error.
template <class T>
void Read(const YAML::Node& n, const char* key, T& out) {
  if (Has(n, key)) out = n[key].as<T>();
}

std::chrono::nanoseconds Duration(const YAML::Node& n) { return ctlconfig::detail::DecodeDuration(n, true); }

void ReadDuration(const YAML::Node& n, const char* key, std::chrono::nanoseconds& out) {
  if (Has(n, key)) out = Duration(n[key]);
}

// Called before keys are looked up, since yaml-cpp throws a less helpful subscript error on a
// scalar. The node's mark goes into the exception so the message can point at the place in the
// text.
void RequireMap(const YAML::Node& n, const char* what) {
  if (!n.IsMap()) {
    throw YAML::RepresentationException(n.Mark(), std::string("cannot decode ") + what + ": a mapping is expected");
  }
}

LogRotation DecodeRotationRecord(const YAML::Node& n) {
  RequireMap(n, "rotation");
  LogRotation r;
  Read(n, "maxSize", r.maxSize);
  Read(n, "maxAge", r.maxAge);
  Read(n, "maxBackups", r.maxBackups);
  if (Has(n, "compress")) r.compress = n["compress"].as<bool>();
  return r;
}

// Rotation is written either as a mapping of limits or as a plain boolean. One of record and flag
// is set and the other stays empty; EncodeRotation looks at record first and falls back to flag.
RotationSetting DecodeRotation(const YAML::Node& n) {
  RotationSetting r;
  if (n.IsMap()) {
    r.record = DecodeRotationRecord(n);
  } else {
    r.flag = n.as<bool>();
  }
  return r;
}

LogDestination DecodeDestination(const YAML::Node& n) {
  RequireMap(n, "log destination");
  LogDestination d;
  Read(n, "type", d.type);
  // Path and rotation are held in locals until the type is known, because the type decides whether
  // they belong to d.dir or d.file.
  std::string path;
  Read(n, "path", path);
  std::optional<RotationSetting> rotation;
  if (Has(n, "rotation")) rotation = DecodeRotation(n["rotation"]);
  // Anything other than "dir" lands in d.file, including a missing or unknown type. A "stream"
  // destination takes its name below, and EncodeDestination ignores d.file for it.
  if (d.type == "dir") {
    d.dir.path = path;
    if (rotation) d.dir.rotation = *rotation;
  } else {
    d.file.path = path;
    if (rotation) d.file.rotation = *rotation;
  }
  Read(n, "name", d.stream.name);
  return d;
}

Logging DecodeLogging(const YAML::Node& n) {
  Logging l;
  if (n.IsNull()) return l;
  RequireMap(n, "logging");
  if (Has(n, "level")) l.level = ::orvane::pkg::cfg::detail::DecodeLevel(n["level"]);
  // A present key engages the optional even when its value is null, so "destinations:" in the file
  // means an empty list, while a missing key leaves it unset. In QX_CONFIG_VALUE the same null
  // removes the key during the merge and so gives the unset case.
  if (n["destinations"]) {
    l.destinations.emplace();
    const YAML::Node& list = n["destinations"];
    if (!list.IsNull()) {
      if (!list.IsSequence()) throw YAML::RepresentationException(list.Mark(), "'destinations' must be a list");
      for (const auto& item : list) l.destinations->push_back(DecodeDestination(item));
    }
  }
  return l;
}

// A null section still returns a Monitoring with its defaults, so writing the bare key engages the
// optional in Config; leaving the key out does not.
Monitoring DecodeMonitoring(const YAML::Node& n) {
  Monitoring m;
  if (n.IsNull()) return m;
  RequireMap(n, "monitoring");
  if (Has(n, "enabled")) m.enabled = n["enabled"].as<bool>();
  Read(n, "listen", m.listen);
  Read(n, "dumpTo", m.exporter.dumpTo);
  ReadDuration(n, "dumpInterval", m.exporter.dumpInterval);
  ReadDuration(n, "dumpRetention", m.exporter.dumpRetention);
  return m;
}

Debug DecodeDebug(const YAML::Node& n) {
  Debug d;
  if (n.IsNull()) return d;
  RequireMap(n, "debug");
  if (Has(n, "enabled")) d.enabled = n["enabled"].as<bool>();
  Read(n, "listen", d.listen);
  return d;
}

// The node may be undefined, as callers pass n["common"] unchecked, so that test precedes IsNull.
// The optionals are engaged just for keys that hold a value, which keeps "not written" distinct
// from "written with defaults".
void DecodeCommon(const YAML::Node& n, std::string& addr, std::optional<ctlconfig::TimeoutSettings>& timeouts,
                  std::optional<ctlconfig::RetrySettings>& retry) {
  if (!n || n.IsNull()) return;
  RequireMap(n, "common");
  Read(n, "orvaneAddr", addr);
  if (Has(n, "timeouts")) {
    timeouts.emplace();
    // When the shared decoder returns false, RequireMap raises the error for a value that is not a
    // mapping.
    if (!ctlconfig::detail::DecodeTimeouts(n["timeouts"], *timeouts, true)) RequireMap(n["timeouts"], "timeouts");
  }
  if (Has(n, "retry")) {
    retry.emplace();
    if (!ctlconfig::detail::DecodeRetry(n["retry"], *retry, true)) RequireMap(n["retry"], "retry");
  }
}

// The runner and package sections are dumped back to text for their own package's parser, then the
// keys the server itself needs are read from the same node. A null section returns before that
// parser runs, leaving the settings as constructed.
template <class S>
ControllerCfg<S> DecodeController(const YAML::Node& n, const char* key) {
  ControllerCfg<S> c;
  if (n.IsNull()) return c;
  RequireMap(n, key);
  DecodeCommon(n["common"], c.common.OrvaneAddr, c.common.Timeouts, c.common.Retry);
  S& s = c.settings;
  if constexpr (std::is_same_v<S, RunnerSettings>) {
    auto section = runner::cfg::ParseConfig(YAML::Dump(n));
    if (!section) throw DecodeFailure{section.error()};
    s.section = *std::move(section);
    Read(n, "storageRoot", s.storageRoot);
    Read(n, "packagesRoot", s.packagesRoot);
    Read(n, "noLocalRunner", s.noLocalRunner);
    if (Has(n, "local") && Has(n["local"], "resources")) {
      s.local_resources = n["local"]["resources"].as<ctlconfig::ComputeResources>();
    }
    // Presence is recorded whatever the shape of the value, while the type is looked up just in a
    // mapping, since subscripting a scalar would throw.
    s.has_batch = Has(n, "batch");
    if (s.has_batch && n["batch"].IsMap()) Read(n["batch"], "type", s.batch_type);
  } else if constexpr (std::is_same_v<S, PackageSettings>) {
    auto section = packagectl::cfg::ParseConfig(YAML::Dump(n));
    if (!section) throw DecodeFailure{section.error()};
    s.section = *std::move(section);
    Read(n, "packagesRoot", s.packagesRoot);
  } else {
    // The workflow section is kept as text and parsed later by WorkflowControllerConfig, after
    // defaults may have added registries. Each registry is kept as its own YAML text so that
    // LoadDefaults can append to the list.
    s.section = YAML::Dump(n);
    if (Has(n, "registries")) {
      for (const auto& r : n["registries"]) s.registries.push_back(YAML::Dump(r));
    }
    Read(n, "runners", s.runners);
    Read(n, "compiledTemplatesCacheSize", s.compiledTemplatesCacheSize);
    Read(n, "useGA", s.useGA);
  }
  return c;
}

// A null section is parsed as an empty mapping, so ParseService still runs on it, unlike the null
// case in DecodeController.
datactl::cfg::Service DecodeData(const YAML::Node& n) {
  auto parsed = datactl::cfg::ParseService(n.IsNull() ? std::string("{}") : YAML::Dump(n));
  if (!parsed) throw DecodeFailure{parsed.error()};
  return *std::move(parsed);
}

// Sections under the former names, file and templates, are stored apart from data and workflows.
// Folding them together here would hide from the defaults step that both names were given.
Controllers DecodeControllers(const YAML::Node& n) {
  Controllers c;
  if (n.IsNull()) return c;
  RequireMap(n, "controllers");
  if (n["common"]) c.common = n["common"].as<CtlCommon>();
  if (n["data"]) c.data = DecodeData(n["data"]);
  if (n["file"]) c.file = DecodeData(n["file"]);
  if (n["runner"]) c.runner = DecodeController<RunnerSettings>(n["runner"], "runner");
  if (n["packageLoader"]) c.packageLoader = DecodeController<PackageSettings>(n["packageLoader"], "packageLoader");
  if (n["workflows"]) c.workflows = DecodeController<WorkflowSettings>(n["workflows"], "workflows");
  if (n["templates"]) c.templates = DecodeController<WorkflowSettings>(n["templates"], "templates");
  return c;
}

// Exceptions thrown by the section decoders come back as an error. Fields are assigned one by one,
// so after a failure out may be partly filled: a bad core section leaves logging already set. Load
// therefore tries trees on a throwaway Config first.
kxerr::Error DecodeTree(const YAML::Node& root, Config& out) {
  return ctlconfig::CatchReadErrors([&] {
    if (root.IsNull()) return;
    RequireMap(root, "configuration");
    if (root["logging"]) out.logging = DecodeLogging(root["logging"]);
    if (root["monitoring"]) out.monitoring = DecodeMonitoring(root["monitoring"]);
    if (root["debug"]) out.debug = DecodeDebug(root["debug"]);
    if (root["core"]) {
      out.core = root["core"].as<::orvane::pkg::cfg::Service>();
      // Taken right after decoding, so it keeps what the tree gave whatever later happens to
      // out.core.
      out.core_auth_enabled_written = out.core->auth_enabled;
    }
    if (root["controllers"]) out.controllers = DecodeControllers(root["controllers"]);
    Read(root, "serviceAction", out.serviceAction);
    if (Has(root, "descriptorReserve")) out.descriptorReserve = root["descriptorReserve"].as<int64_t>();
  });
}

// The first document of text; "EOF" when it holds none.
kx::Result<YAML::Node> ParseDocument(const std::string& text) { return kxyaml::LoadDocument(text); }

// over merged into base: mappings key by key, anything else replaced, an
// explicit null removing the key.
YAML::Node Merge(const YAML::Node& base, const YAML::Node& over) {
  // With base {logging: {level: info}, debug: {enabled: true}} and over {logging: {level: warn},
  // debug: null}, the result is {logging: {level: warn}}. Lists are replaced whole, not appended
  // to. A null over at the top replaces the entire tree.
  if (!base.IsMap() || !over.IsMap()) return YAML::Clone(over);
  // yaml-cpp nodes are handles to shared data, so without the clone the edits below would change
  // base, which Load still needs if the merged tree is rejected.
  YAML::Node out = YAML::Clone(base);
  for (const auto& kv : over) {
    const std::string key = kv.first.as<std::string>();
    if (kv.second.IsNull()) {
      out.remove(key);
    } else if (out[key]) {
      out[key] = Merge(out[key], kv.second);
    } else {
      // Nulls nested inside a newly added value are copied as they are; the decoders then deal
      // with them.
      out[key] = YAML::Clone(kv.second);
    }
  }
  return out;
}

kxerr::Error ReadFile(const std::string& path, std::string& text) {
  auto read = kxfs::ReadRegularFile(path);
  if (!read) {
    const kxerr::Error& err = read.error();
    if (kxerr::Is(err, kxfs::ErrNotExist)) return kxerr::New("no such file or directory");
    if (kxerr::Is(err, kxfs::ErrPermission)) return kxerr::New("permission denied");
    return err;
  }
  text = std::move(*read);
  return {};
}

// The record as ctlconfig::Load sees it: our defaults step can fail (a
// section under both names), and that failure is reported in place of
// the checks.
struct Loaded {
  Config config;
  kxerr::Error defaults_err;

  void LoadDefaults() { defaults_err = config.LoadDefaults(); }
  kxerr::Error Validate() const { return defaults_err ? defaults_err : config.Validate(); }
};

}  // namespace

// Makes sure registries named "orvane-open" and "velmorin" exist. The first must be settled before
// the second, which copies its endpoints: if just "orvane-open" is written with custom endpoints,
// "velmorin" is added with those same ones. A second call finds both names and adds nothing.
void WorkflowSettings::LoadDefaults() {
  bool hasOpen = false, hasVelmorin = false;
  YAML::Node openEndpoints;
  for (const auto& text : registries) {
    YAML::Node r = YAML::Load(text);
    // An entry that is not a mapping, or whose name is not a scalar, counts as unnamed and stays
    // in the list untouched.
    const std::string name = r.IsMap() && r["name"] ? r["name"].as<std::string>("") : std::string();
    if (name == "velmorin") hasVelmorin = true;
    if (name == "orvane-open") hasOpen = true, openEndpoints = r["endpoints"];
  }
  if (!hasOpen) {
    YAML::Node e;
    e["type"] = "url";
    e["url"] = std::string(useGA ? datactl::cfg::kBlockRegistryGAURL : datactl::cfg::kBlockRegistryURL);
    openEndpoints = YAML::Node(YAML::NodeType::Sequence);
    openEndpoints.push_back(e);
    YAML::Node r;
    r["name"] = "orvane-open";
    r["endpoints"] = openEndpoints;
    registries.push_back(YAML::Dump(r));
  }
  if (!hasVelmorin) {
    YAML::Node r;
    r["name"] = "velmorin";
    r["endpoints"] = YAML::Clone(openEndpoints);
    registries.push_back(YAML::Dump(r));
  }
}

// Decodes text alone: QX_CONFIG_VALUE, defaults and validation play no part here.
kxerr::Error DecodeYAML(const std::string& text, Config& out) {
  auto doc = ParseDocument(text);
  if (!doc) return doc.error();
  return DecodeTree(*doc, out);
}

kx::Result<Config> Load(const std::string& path) {
  ctlconfig::Loader<Loaded> loader = [&path](Loaded& rec) -> kxerr::Error {
    YAML::Node tree;
    kxerr::Error fileErr;
    std::string text;
    fileErr = ReadFile(path, text);
    if (!fileErr) {
      if (auto doc = ParseDocument(text)) {
        tree = *doc;
        // The file is decoded by itself first, so that a mistake in it is reported against the
        // file and not against the variable merged over it.
        Config probe;
        fileErr = DecodeTree(tree, probe);
      } else {
        fileErr = doc.error();
      }
    }
    // A file that failed contributes nothing, but the variable is still tried on the empty tree,
    // so problems in both are reported together.
    if (fileErr) tree = YAML::Node();
    // Also reached on success, so it relies on wrapping an empty error giving an empty error.
    fileErr = kxerr::Wrapf(fileErr, "load from file {}", kxfmt::Quote(path));

    kxerr::Error envErr;
    const char* env = std::getenv("QX_CONFIG_VALUE");
    if (env && *env) {
      auto over = ParseDocument(env);
      if (over) {
        // The merged tree replaces the file's tree just when it decodes; otherwise the file's
        // values stay in force and the error is kept in envErr.
        YAML::Node merged = Merge(tree, *over);
        Config probe;
        if (kxerr::Error err = DecodeTree(merged, probe)) {
          envErr = err;
        } else {
          tree = merged;
        }
      } else {
        envErr = over.error();
      }
      envErr = kxerr::Wrap(kxerr::Wrap(envErr, "QX_CONFIG_VALUE"), "load from env");
    }
    // By now tree is either null or has already decoded into a probe, so rec.config is not left
    // half filled by a rejected source.
    kxerr::Error err = DecodeTree(tree, rec.config);
    return kxerr::Join(fileErr, envErr, err);
  };
  auto [loaded, err] = ctlconfig::Load<Loaded>(loader);
  if (err) return kx::Err(err);
  return std::move(loaded.config);
}

// Rebuilds the section for the workflow package's parser from the stored text, overriding
// registries and runners with the values in settings. Without that, registries added by
// LoadDefaults would be lost.
kx::Result<workflow::cfg::Config> WorkflowControllerConfig(const WorkflowCfg& section) {
  YAML::Node n = section.settings.section.empty() ? YAML::Node(YAML::NodeType::Map)
                                                  : YAML::Load(section.settings.section);
  if (!n.IsMap()) n = YAML::Node(YAML::NodeType::Map);
  // The common block was decoded separately, so it is withheld from the parser and set from
  // section.common afterwards.
  n.remove("common");
  YAML::Node registries(YAML::NodeType::Sequence);
  for (const auto& r : section.settings.registries) registries.push_back(YAML::Load(r));
  n["registries"] = registries;
  n["runners"] = section.settings.runners;
  auto parsed = workflow::cfg::ParseConfig(YAML::Dump(n));
  if (!parsed) return parsed;
  parsed->common = section.common;
  return parsed;
}

}  // namespace orvane::server::cfg
