// The YAML writing of the section: the keys its reader reads, every setting
// written whatever its value, the signature keys and the credentials and
// access tokens of the endpoints' URLs as "***". Kept apart from config.h so
// that the records do not pull in the YAML library.
#pragma once

#include <yaml-cpp/yaml.h>

#include "controllers/packagectl/cfg/config.h"

namespace orvane::packagectl::cfg {

// The section's own mapping (what stands under "packageLoader").
YAML::Node EncodeConfig(const PackageCfg& c);

}  // namespace orvane::packagectl::cfg
