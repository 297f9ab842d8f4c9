// The YAML writing of the section: the keys its reader reads, every setting
// written whatever its value, the values of the secrets' maps as "***".
// Kept apart from config.h so that the records do not pull in the YAML
// library.
#pragma once

#include <yaml-cpp/yaml.h>

#include "controllers/runner/cfg/config.h"

namespace orvane::runner::cfg {

// The section's own mapping (what stands under "runner").
YAML::Node EncodeConfig(const Config& c);

}  // namespace orvane::runner::cfg
