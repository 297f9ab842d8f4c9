// Writing the configuration in force: the keys its readers read (load.cpp),
// each controller section through its own package's writer.
#include <regex>

#include "cmd/orvane/cfg/config_codec.h"
#include "controllers/datactl/cfg/service_codec.h"
#include "controllers/packagectl/cfg/config_codec.h"
#include "controllers/runner/cfg/config_codec.h"
#include "controllers/shared/ctlconfig/common_codec.h"
#include "controllers/workflow/cfg/config_codec.h"
#include "platform/pkg/cfg/core_codec.h"
#include "util/kxjson/json.h"
#include "util/kxjson/yaml_codec.h"

namespace orvane::server::cfg {

namespace {

using ctlconfig::detail::Write;
using ctlconfig::detail::WriteEach;

YAML::Node EncodeRotation(const RotationSetting& r) {
  if (!r.record) return YAML::Node(r.flag.value_or(false));
  YAML::Node n(YAML::NodeType::Map);
  Write(n, "maxSize", r.record->maxSize);
  Write(n, "maxAge", r.record->maxAge);
  Write(n, "maxBackups", r.record->maxBackups);
  Write(n, "compress", r.record->compress);
  return n;
}

YAML::Node EncodeDestination(const LogDestination& d) {
  YAML::Node n(YAML::NodeType::Map);
  Write(n, "type", d.type);
  if (d.type == "dir") {
    Write(n, "path", d.dir.path);
    n["rotation"] = EncodeRotation(d.dir.rotation);
  } else if (d.type == "stream") {
    Write(n, "name", d.stream.name);
  } else {
    Write(n, "path", d.file.path);
    n["rotation"] = EncodeRotation(d.file.rotation);
  }
  return n;
}

YAML::Node EncodeLogging(const Logging& l) {
  YAML::Node n(YAML::NodeType::Map);
  if (l.level) Write(n, "level", kxlog::LevelText(*l.level));
  if (l.destinations) WriteEach(n, "destinations", *l.destinations, &EncodeDestination);
  return n;
}

YAML::Node EncodeMonitoring(const Monitoring& m) {
  YAML::Node n(YAML::NodeType::Map);
  Write(n, "enabled", m.enabled);
  Write(n, "listen", m.listen);
  Write(n, "dumpTo", m.exporter.dumpTo);
  Write(n, "dumpInterval", m.exporter.dumpInterval);
  Write(n, "dumpRetention", m.exporter.dumpRetention);
  return n;
}

YAML::Node EncodeDebug(const Debug& d) {
  YAML::Node n(YAML::NodeType::Map);
  Write(n, "enabled", d.enabled);
  Write(n, "listen", d.listen);
  return n;
}

YAML::Node EncodeControllers(const Controllers& c) {
  YAML::Node n(YAML::NodeType::Map);
  n["common"] = c.common;
  // After the defaults the former names are moved to the current ones.
  if (const auto& data = c.data ? c.data : c.file) n["data"] = datactl::cfg::EncodeService(*data);
  if (c.runner) n["runner"] = runner::cfg::EncodeConfig(c.runner->settings.section);
  if (c.packageLoader)
    n["packageLoader"] = packagectl::cfg::EncodeConfig(c.packageLoader->settings.section);
  if (const auto& wf = c.workflows ? c.workflows : c.templates) {
    // The section as the workflow controller will read it; a section it
    // cannot read shows only that.
    auto section = WorkflowControllerConfig(*wf);
    n["workflows"] = section ? workflow::cfg::EncodeConfig(*section)
                             : YAML::Node(std::string(section.error().Text()));
  }
  return n;
}

// A written tree as JSON: mappings as objects, lists as arrays; a plain
// scalar that reads as a boolean or a number in JSON's own form is one, any
// other is a string.
void AppendJSON(const YAML::Node& n, kxjson::Json& out) {
  if (n.IsMap()) {
    out = kxjson::Json::object();
    for (const auto& kv : n) AppendJSON(kv.second, out[kv.first.as<std::string>()]);
  } else if (n.IsSequence()) {
    out = kxjson::Json::array();
    for (const auto& item : n) AppendJSON(item, out.emplace_back());
  } else if (n.IsScalar()) {
    static const std::regex kInteger("-?(0|[1-9][0-9]{0,17})");
    static const std::regex kNumber("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][-+]?[0-9]+)?");
    const std::string& text = n.Scalar();
    if (text == "true" || text == "false") {
      out = text == "true";
    } else if (std::regex_match(text, kInteger)) {
      out = std::stoll(text);
    } else if (std::regex_match(text, kNumber)) {
      out = std::stod(text);
    } else {
      out = text;
    }
  } else {
    out = nullptr;
  }
}

}  // namespace

YAML::Node EncodeConfig(const Config& c) {
  YAML::Node n(YAML::NodeType::Map);
  n["logging"] = EncodeLogging(c.logging);
  if (c.monitoring) n["monitoring"] = EncodeMonitoring(*c.monitoring);
  if (c.debug) n["debug"] = EncodeDebug(*c.debug);
  if (c.core) n["core"] = *c.core;
  if (c.controllers) n["controllers"] = EncodeControllers(*c.controllers);
  Write(n, "serviceAction", c.serviceAction);
  Write(n, "descriptorReserve", c.descriptorReserve);
  return n;
}

std::string ShownJSON(const Config& c) {
  kxjson::Json j;
  AppendJSON(EncodeConfig(c), j);
  return kxjson::Encode(j);
}

}  // namespace orvane::server::cfg
