// YAML reading and writing of the shared controller settings and of the
// `controllers.common` section. Keys marked "left out when empty" are not
// written for an empty or zero value; an absent key keeps the record's
// value; keys a record does not know are ignored. Durations are written as
// "1m30s" and read in that form or as a bare number of nanoseconds; the
// strict readers (DecodeTimeouts, DecodeRetry with strict set) refuse a bare
// number, for sections where one would be a forgotten unit. Kept
// apart from common.h so that the records do not pull in the YAML library.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <optional>
#include <string>

#include "configuration/tls_codec.h"
#include "controllers/shared/ctlconfig/common.h"
#include "util/kxtime/duration.h"

namespace orvane::ctlconfig::detail {

// Throws the YAML library's exception, as every other conversion does.
// A strict reading takes only text with units: "5" fails as ParseDuration
// fails it ("time: missing unit in duration ...").
inline std::chrono::nanoseconds DecodeDuration(const YAML::Node& node, bool strict = false) {
  long long ns = 0;
  if (!strict && YAML::convert<long long>::decode(node, ns)) return std::chrono::nanoseconds(ns);
  auto d = kxtime::ParseDuration(node.as<std::string>());
  if (!d) throw YAML::RepresentationException(node.Mark(), std::string(d.error().Text()));
  return *d;
}

template <class T>
void Read(const YAML::Node& node, const char* key, T& out, bool strict = false) {
  const YAML::Node v = node[key];
  if (!v || v.IsNull()) return;
  if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    out = DecodeDuration(v, strict);
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    out = v.as<bool>();
  } else {
    out = v.as<T>();
  }
}

template <class T>
void WriteIfSet(YAML::Node& node, const char* key, const T& v) {
  if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    if (v.count() != 0) node[key] = kxtime::FormatDuration(v);
  } else {
    if (v != T{}) node[key] = v;
  }
}

// Writes v under key whatever its value, so that a written section shows
// every setting; an absent optional is left out, as its reader would find
// it. Durations take the form the readers read ("1m30s").
template <class T>
void Write(YAML::Node& node, const char* key, const T& v) {
  if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    node[key] = kxtime::FormatDuration(v);
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (v) Write(node, key, *v);
  } else {
    node[key] = v;
  }
}

// Writes the list of items under key, each item as write gives it.
template <class List, class F>
void WriteEach(YAML::Node& node, const char* key, const List& items, F&& write) {
  YAML::Node list(YAML::NodeType::Sequence);
  for (const auto& item : items) list.push_back(write(item));
  node[key] = list;
}

// The two records' readings, strict or not about bare-number durations;
// false for a node that is no mapping.
inline bool DecodeTimeouts(const YAML::Node& node, TimeoutSettings& t, bool strict) {
  if (!node.IsMap()) return false;
  Read(node, "init", t.Init, strict);
  Read(node, "stop", t.Stop, strict);
  Read(node, "request", t.Request, strict);
  return true;
}
inline bool DecodeRetry(const YAML::Node& node, RetrySettings& r, bool strict) {
  if (!node.IsMap()) return false;
  Read(node, "limit", r.Limit);
  Read(node, "delay", r.Delay, strict);
  Read(node, "jitter", r.Jitter);
  return true;
}

}  // namespace orvane::ctlconfig::detail

template <>
struct YAML::convert<orvane::ctlconfig::TimeoutSettings> {
  static Node encode(const orvane::ctlconfig::TimeoutSettings& t) {
    using orvane::ctlconfig::detail::WriteIfSet;
    Node n(NodeType::Map);
    WriteIfSet(n, "init", t.Init);
    WriteIfSet(n, "stop", t.Stop);
    WriteIfSet(n, "request", t.Request);
    return n;
  }
  static bool decode(const Node& node, orvane::ctlconfig::TimeoutSettings& t) {
    return orvane::ctlconfig::detail::DecodeTimeouts(node, t, false);
  }
};

template <>
struct YAML::convert<orvane::ctlconfig::RetrySettings> {
  static Node encode(const orvane::ctlconfig::RetrySettings& r) {
    using orvane::ctlconfig::detail::WriteIfSet;
    Node n(NodeType::Map);
    WriteIfSet(n, "limit", r.Limit);
    WriteIfSet(n, "delay", r.Delay);
    WriteIfSet(n, "jitter", r.Jitter);
    return n;
  }
  static bool decode(const Node& node, orvane::ctlconfig::RetrySettings& r) {
    return orvane::ctlconfig::detail::DecodeRetry(node, r, false);
  }
};

// The `common` record of a controller section: "orvaneAddr" (left out
// when empty), "timeouts" and "retry" (each left out when absent).
template <>
struct YAML::convert<orvane::ctlconfig::Common> {
  static Node encode(const orvane::ctlconfig::Common& c) {
    using orvane::ctlconfig::detail::WriteIfSet;
    Node n(NodeType::Map);
    WriteIfSet(n, "orvaneAddr", c.OrvaneAddr);
    if (c.Timeouts) n["timeouts"] = *c.Timeouts;
    if (c.Retry) n["retry"] = *c.Retry;
    return n;
  }
  static bool decode(const Node& node, orvane::ctlconfig::Common& c) {
    if (node.IsNull()) return true;
    if (!node.IsMap()) return false;
    orvane::ctlconfig::detail::Read(node, "orvaneAddr", c.OrvaneAddr);
    if (node["timeouts"] && !node["timeouts"].IsNull()) {
      c.Timeouts = node["timeouts"].as<orvane::ctlconfig::TimeoutSettings>();
    }
    if (node["retry"] && !node["retry"].IsNull()) c.Retry = node["retry"].as<orvane::ctlconfig::RetrySettings>();
    return true;
  }
};

template <>
struct YAML::convert<orvane::ctlconfig::GRPCSettings> {
  static Node encode(const orvane::ctlconfig::GRPCSettings& g) {
    using orvane::ctlconfig::detail::WriteIfSet;
    Node n(NodeType::Map);
    WriteIfSet(n, "orvaneAddr", g.client.OrvaneAddr);
    if (!g.client.TLS.IsEmpty()) n["clientTls"] = g.client.TLS;
    n["listen"] = g.server.Listen;
    if (g.server.TLSEnabled) n["tlsEnabled"] = *g.server.TLSEnabled;
    n["tls"] = g.server.TLS;
    n["publicAddr"] = g.server.PublicAddr;
    n["stopTimeout"] = orvane::kxtime::FormatDuration(g.server.StopTimeout);
    return n;
  }
  static bool decode(const Node& node, orvane::ctlconfig::GRPCSettings& g) {
    if (node.IsNull()) return true;
    if (!node.IsMap()) return false;
    using orvane::ctlconfig::detail::Read;
    Read(node, "orvaneAddr", g.client.OrvaneAddr);
    Read(node, "clientTls", g.client.TLS);
    Read(node, "listen", g.server.Listen);
    Read(node, "tlsEnabled", g.server.TLSEnabled);
    Read(node, "tls", g.server.TLS);
    Read(node, "publicAddr", g.server.PublicAddr);
    Read(node, "stopTimeout", g.server.StopTimeout);
    return true;
  }
};

template <>
struct YAML::convert<orvane::ctlconfig::CommonSection> {
  static Node encode(const orvane::ctlconfig::CommonSection& s) {
    Node n(NodeType::Map);
    n["grpc"] = s.grpc;
    if (s.timeouts) n["timeouts"] = *s.timeouts;
    if (s.retry) n["retry"] = *s.retry;
    return n;
  }
  static bool decode(const Node& node, orvane::ctlconfig::CommonSection& s) {
    if (node.IsNull()) return true;
    if (!node.IsMap()) return false;
    if (node["grpc"]) s.grpc = node["grpc"].as<orvane::ctlconfig::GRPCSettings>();
    if (node["timeouts"] && !node["timeouts"].IsNull()) {
      s.timeouts = node["timeouts"].as<orvane::ctlconfig::TimeoutSettings>();
    }
    if (node["retry"] && !node["retry"].IsNull())
      s.retry = node["retry"].as<orvane::ctlconfig::RetrySettings>();
    return true;
  }
};
