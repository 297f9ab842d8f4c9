// YAML reading and writing of the `core` section. An absent key keeps the
// record's value; optional values stay absent unless their key is given.
// Kept apart from core.h so that the records do not pull in the YAML library.
#pragma once

#include <yaml-cpp/yaml.h>

#include "platform/pkg/cfg/auth_codec.h"
#include "platform/pkg/cfg/core.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/yaml_codec.h"

namespace orvane::pkg::cfg::detail {

// Reads a level by name. A name ParseLevel does not know throws with the node's mark, so the
// message points at the place in the document and quotes the text; the caller's field is then not
// assigned.
inline kxlog::Level DecodeLevel(const YAML::Node& node) {
  kxlog::Level l{};
  const std::string text = node.as<std::string>();
  if (!orvane::kxlog::ParseLevel(text, &l)) {
    throw YAML::RepresentationException(node.Mark(), "unrecognized level: " + kxfmt::Quote(text));
  }
  return l;
}

// Keeps "not given" apart from a given false or 0: a missing or null key leaves out as it was, and
// any other value engages it. LoadDefaults and Patch depend on that difference.
template <class T>
void DecodeOptional(const YAML::Node& node, const char* key, std::optional<T>& out) {
  // The presence test has to come first, as yaml-cpp throws when IsNull is asked of a node that
  // does not exist. Looking up through a const Node adds no key to the document.
  if (node[key] && !node[key].IsNull()) out = node[key].as<T>();
}

// For durations held as plain values, where a key left out and a key given as zero look the same
// afterwards. A grpc.stopTimeout of 0s therefore still takes the section's stop timeout.
inline void DecodeDurationIf(const YAML::Node& node, const char* key, std::chrono::nanoseconds& out) {
  if (node[key] && !node[key].IsNull()) out = DecodeDuration(node[key]);
}

}  // namespace orvane::pkg::cfg::detail

// yaml-cpp picks these specializations for as<T>() and for assignment to a Node. as<T>() starts
// from a default-constructed record and hands it to decode, so a key left out ends with the
// member's initial value.
template <>
struct YAML::convert<orvane::pkg::cfg::Logging> {
  static Node encode(const orvane::pkg::cfg::Logging& l) {
    using orvane::kxlog::LevelText;
    Node n(NodeType::Map);
    n["defaultLevel"] = LevelText(l.default_level);
    // Optional values are written only when present, so that reading the result back leaves them
    // absent instead of fixing a value.
    if (l.api_level) n["apiLevel"] = LevelText(*l.api_level);
    if (l.db_level) n["dbLevel"] = LevelText(*l.db_level);
    if (l.extended_info) n["extendedInfo"] = *l.extended_info;
    if (l.dump_resource_data) n["dumpResourceData"] = *l.dump_resource_data;
    return n;
  }
  static bool decode(const Node& node, orvane::pkg::cfg::Logging& l) {
    // A null node, such as a key with nothing after it, succeeds and changes nothing. Another kind
    // that is not a map returns false, which as<T>() turns into an exception.
    if (node.IsNull()) return true;
    if (!node.IsMap()) return false;
    using namespace orvane::pkg::cfg::detail;
    if (node["defaultLevel"]) l.default_level = DecodeLevel(node["defaultLevel"]);
    if (node["apiLevel"]) l.api_level = DecodeLevel(node["apiLevel"]);
    if (node["dbLevel"]) l.db_level = DecodeLevel(node["dbLevel"]);
    DecodeOptional(node, "extendedInfo", l.extended_info);
    DecodeOptional(node, "dumpResourceData", l.dump_resource_data);
    return true;
  }
};

template <>
struct YAML::convert<orvane::pkg::cfg::GRPCServer> {
  static Node encode(const orvane::pkg::cfg::GRPCServer& g) {
    Node n(NodeType::Map);
    n["listen"] = g.listen;
    n["compression"] = g.compression;
    n["enableReflection"] = g.enable_reflection;
    n["stopTimeout"] = orvane::kxtime::FormatDuration(g.stop_timeout);
    // Zero means "choose for me" in both of these fields, so they are left out and read back as
    // zero. stopTimeout above is written even when it is zero.
    if (g.completion_queues != 0) n["completionQueues"] = g.completion_queues;
    if (g.max_idle_time.count() != 0) n["maxIdleTime"] = orvane::kxtime::FormatDuration(g.max_idle_time);
    return n;
  }
  static bool decode(const Node& node, orvane::pkg::cfg::GRPCServer& g) {
    if (node.IsNull()) return true;
    if (!node.IsMap()) return false;
    using namespace orvane::pkg::cfg::detail;
    DecodeIf(node, "listen", g.listen);
    DecodeIf(node, "compression", g.compression);
    DecodeIf(node, "enableReflection", g.enable_reflection);
    // Durations go through the helper and not DecodeIf, because their YAML form is text such as
    // 3s.
    DecodeDurationIf(node, "stopTimeout", g.stop_timeout);
    DecodeIf(node, "completionQueues", g.completion_queues);
    DecodeDurationIf(node, "maxIdleTime", g.max_idle_time);
    return true;
  }
};

template <>
struct YAML::convert<orvane::pkg::cfg::HTTPServer> {
  static Node encode(const orvane::pkg::cfg::HTTPServer& h) {
    Node n(NodeType::Map);
    n["listen"] = h.listen;
    n["stopTimeout"] = orvane::kxtime::FormatDuration(h.stop_timeout);
    return n;
  }
  static bool decode(const Node& node, orvane::pkg::cfg::HTTPServer& h) {
    if (node.IsNull()) return true;
    if (!node.IsMap()) return false;
    using namespace orvane::pkg::cfg::detail;
    DecodeIf(node, "listen", h.listen);
    DecodeDurationIf(node, "stopTimeout", h.stop_timeout);
    return true;
  }
};

template <>
struct YAML::convert<orvane::pkg::cfg::DB> {
  static Node encode(const orvane::pkg::cfg::DB& d) {
    Node n(NodeType::Map);
    n["path"] = d.path;
    n["logkeys"] = d.logkeys;
    return n;
  }
  static bool decode(const Node& node, orvane::pkg::cfg::DB& d) {
    if (node.IsNull()) return true;
    if (!node.IsMap()) return false;
    using namespace orvane::pkg::cfg::detail;
    DecodeIf(node, "path", d.path);
    DecodeIf(node, "logkeys", d.logkeys);
    return true;
  }
};

// Must stay below the specializations of the parts: the nested assignments and reads here use
// them, and C++ requires a specialization to be declared before its first use.
template <>
struct YAML::convert<orvane::pkg::cfg::Service> {
  static Node encode(const orvane::pkg::cfg::Service& s) {
    using orvane::kxtime::FormatDuration;
    Node n(NodeType::Map);
    n["logging"] = s.logging;
    // tls_config has no node of its own. Its two members are written beside the other keys here
    // and picked up again one by one in decode.
    if (s.tls_config.tls_enabled) n["tlsEnabled"] = *s.tls_config.tls_enabled;
    n["tls"] = s.tls_config.tls;
    n["grpc"] = s.grpc;
    n["http"] = s.http;
    n["db"] = s.db;
    if (s.auth_enabled) n["authEnabled"] = *s.auth_enabled;
    n["auth"] = s.auth;
    n["transactionStatistics"] = s.transaction_statistics;
    n["expensiveAssertions"] = s.expensive_assertions;
    // Presence is tested, not the value, so a logSyncInterval of 0 is written out. Dropping it
    // would turn "sync every commit" into the 200ms default on the next load.
    if (s.cache_cleanup_interval) n["cacheCleanupInterval"] = FormatDuration(*s.cache_cleanup_interval);
    if (s.log_sync_interval) n["logSyncInterval"] = FormatDuration(*s.log_sync_interval);
    n["stopTimeout"] = FormatDuration(s.stop_timeout);
    // A limit of 0 is written as well, since 0 means no limit while an absent key means the
    // default bound.
    if (s.tx_staged_limit) n["txStagedLimit"] = *s.tx_staged_limit;
    if (s.open_tx_staged_limit) n["openTxStagedLimit"] = *s.open_tx_staged_limit;
    return n;
  }
  static bool decode(const Node& node, orvane::pkg::cfg::Service& s) {
    if (node.IsNull()) return true;
    if (!node.IsMap()) return false;
    using namespace orvane::pkg::cfg::detail;
    DecodeIf(node, "logging", s.logging);
    DecodeOptional(node, "tlsEnabled", s.tls_config.tls_enabled);
    DecodeIf(node, "tls", s.tls_config.tls);
    DecodeIf(node, "grpc", s.grpc);
    DecodeIf(node, "http", s.http);
    DecodeIf(node, "db", s.db);
    DecodeOptional(node, "authEnabled", s.auth_enabled);
    DecodeIf(node, "auth", s.auth);
    DecodeIf(node, "transactionStatistics", s.transaction_statistics);
    DecodeIf(node, "expensiveAssertions", s.expensive_assertions);
    // The two intervals are optional, so DecodeDurationIf, which fills a plain duration, does not
    // fit, and DecodeOptional would bypass DecodeDuration. A given 0s leaves the optional engaged
    // with zero.
    if (node["cacheCleanupInterval"] && !node["cacheCleanupInterval"].IsNull()) {
      s.cache_cleanup_interval = DecodeDuration(node["cacheCleanupInterval"]);
    }
    if (node["logSyncInterval"] && !node["logSyncInterval"].IsNull()) {
      s.log_sync_interval = DecodeDuration(node["logSyncInterval"]);
    }
    DecodeDurationIf(node, "stopTimeout", s.stop_timeout);
    // Sizes carry units: 64MiB becomes 67108864 bytes, and 0 is stored as a present value.
    DecodeOptional(node, "txStagedLimit", s.tx_staged_limit);
    DecodeOptional(node, "openTxStagedLimit", s.open_tx_staged_limit);
    return true;
  }
};
