#include "controllers/runner/execctl/debug_json.h"

#include <filesystem>

#include "controllers/runner/execctl/controller_impl.h"

namespace orvane::runner::execctl {



qxapi::NotificationFilter filterOf(const qxapi::ResourceType& type, bool ready, bool deleted) {
  qxapi::NotificationFilter f;
  static_cast<qxapi::ResourceFilter&>(f) = type.Filter();
  f.ResourceReady = ready;
  f.ResourceDeleted = deleted;
  return f;
}

int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

Json optNs(const std::optional<cfg::Duration>& d) { return d ? Json(ns(*d)) : Json(nullptr); }

Json typeJSON(const qxapi::ResourceType& t) { return Json{{"name", t.Name}, {"version", t.Version}}; }

// Names only: a command environment may be the server's whole environment,
// credentials included.
Json envNamesJSON(const std::vector<std::string>& env) { return Json(EnvNames(env)); }

Json queueJSON(const ctlconfig::QueueConfig& q) {
  return Json{{"Name", q.Name},
              {"Unlimited", q.Unlimited},
              {"Cores", q.Cores},
              {"MaxConcurrency", q.MaxConcurrency},
              {"MaxConcurrencyNoPlanning", q.MaxConcurrencyNoPlanning},
              {"MemorySoftLimit", q.RAMSoftLimit.Int64()},
              {"MemoryHardLimit", q.RAMHardLimit.Int64()}};
}

Json queuesJSON(const std::vector<ctlconfig::QueueConfig>& qs) {
  Json a = Json::array();
  for (const auto& q : qs) a.push_back(queueJSON(q));
  return a;
}

Json commonJSON(const cfg::Common& c) {
  Json j;
  j["OrvaneAddr"] = c.shared.OrvaneAddr;
  if (c.shared.Timeouts) {
    const auto& t = *c.shared.Timeouts;
    j["Timeouts"] = Json{{"Init", ns(t.Init)}, {"Stop", ns(t.Stop)}, {"Request", ns(t.Request)}};
  } else {
    j["Timeouts"] = nullptr;
  }
  if (c.shared.Retry) {
    const auto& r = *c.shared.Retry;
    j["Retry"] = Json{{"Limit", r.Limit}, {"Delay", ns(r.Delay)}, {"Jitter", r.Jitter}};
  } else {
    j["Retry"] = nullptr;
  }
  j["CleanupDelay"] = ns(c.CleanupDelay);
  return j;
}

Json localJSON(const cfg::LocalConfig& l) {
  const auto& env = l.Environments.local;
  Json logging{{"NoWarnUnknownQueue", l.Logging.no_warn_unknown_queue
                                          ? Json(*l.Logging.no_warn_unknown_queue)
                                          : Json(nullptr)}};
  Json local{{"Enabled", env.Enabled ? Json(*env.Enabled) : Json(nullptr)},
             {"CommandEnv", env.CommandEnv ? envNamesJSON(*env.CommandEnv) : Json(nullptr)},
             {"KillDelay", optNs(env.KillDelay)}};
  return Json{{"Logging", logging},
              {"CommandEnv", envNamesJSON(l.CommandEnv)},
              {"LogDir", l.LogDir},
              {"LogFilePerm", static_cast<int64_t>(l.LogFilePerm)},
              {"Queues", queuesJSON(l.Queues)},
              {"DefaultQueueName", l.DefaultQueueName},
              {"Resources", Json{{"CPU", l.Resources.CPU}, {"Memory", l.Resources.RAM.Int64()}}},
              {"Environments", Json{{"Local", local}}}};
}

// The encoder of the debug record escapes the HTML characters, and the two
// line separators that end a script line, as a page that embeds it
// expects; they appear only inside strings.
std::string escapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

kx::Result<std::string> absPath(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  if (ec) return kx::Err(kxerr::New(ec.message()));
  return a.lexically_normal().string();
}

}  // namespace orvane::runner::execctl
