// The YAML writing of the section: the keys its reader reads, every setting
// written whatever its value, the credentials and access tokens of the
// endpoints' URLs as "***". Kept apart from config.h so that the records do
// not pull in the YAML library.
#pragma once

#include <yaml-cpp/yaml.h>

#include "controllers/workflow/cfg/config.h"

namespace orvane::workflow::cfg {

// The section's own mapping (what stands under "workflows").
YAML::Node EncodeConfig(const Config& c);

}  // namespace orvane::workflow::cfg
