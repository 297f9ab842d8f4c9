// The pieces of the runners' debug records and configuration records that
// both runners show alike: durations in nanoseconds, resource types, queue
// settings, the common settings, command environments by their names only.
// Included by the runners' own sources only: it brings the JSON library.
//
// Thread safety: plain functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/runner/cfg/config.h"
#include "qxapi/qxapi/client.h"

namespace orvane::runner::execctl {

using Json = nlohmann::ordered_json;

// In place of the secrets list of a shown configuration.
inline constexpr std::string_view kHiddenSecrets = "SECRETS ARE HIDDEN FROM DEBUG INFO";

qxapi::NotificationFilter filterOf(const qxapi::ResourceType& type, bool ready, bool deleted);
int64_t ns(std::chrono::nanoseconds d);
Json optNs(const std::optional<cfg::Duration>& d);
Json typeJSON(const qxapi::ResourceType& t);
// Names only: a command environment may be the server's whole environment,
// credentials included.
Json envNamesJSON(const std::vector<std::string>& env);
Json queueJSON(const ctlconfig::QueueConfig& q);
Json queuesJSON(const std::vector<ctlconfig::QueueConfig>& qs);
Json commonJSON(const cfg::Common& c);
Json localJSON(const cfg::LocalConfig& l);
// The debug record's encoding: the HTML characters and the two script line
// separators escaped inside strings.
std::string escapeHTML(const std::string& s);
kx::Result<std::string> absPath(const std::string& p);

}  // namespace orvane::runner::execctl
