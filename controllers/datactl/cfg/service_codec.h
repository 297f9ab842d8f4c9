// The YAML writing of the section: the keys its reader reads, every setting
// written whatever its value, the S3 key and secret and the proxy's
// credentials as "***". Kept apart from service.h so that the records do not
// pull in the YAML library.
#pragma once

#include <yaml-cpp/yaml.h>

#include "controllers/datactl/cfg/service.h"

namespace orvane::datactl::cfg {

// The section's own mapping (what stands under "data").
YAML::Node EncodeService(const Service& s);

}  // namespace orvane::datactl::cfg
