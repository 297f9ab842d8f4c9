// The YAML writing of the whole configuration, every section through its
// own writer, secrets masked. Kept apart from config.h so that the records
// do not pull in the YAML library.
#pragma once

#include <yaml-cpp/yaml.h>

#include "cmd/orvane/cfg/config.h"

namespace orvane::server::cfg {

YAML::Node EncodeConfig(const Config& c);

}  // namespace orvane::server::cfg
