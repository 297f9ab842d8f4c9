// The member maps of the builtin modules and the texts of the source
// modules, one function per module, each built once on first use and never
// destroyed (see modules.cpp). Only the registry and the modules' tests
// include this header.
#pragma once

#include <string>

#include "virla/containers.h"

namespace orvane::virla::stdlib {

const Ref<ObjectMap>& base64Module();
const Ref<ObjectMap>& fmtModule();
const Ref<ObjectMap>& hexModule();
const Ref<ObjectMap>& jsonModule();
const Ref<ObjectMap>& mathModule();
const Ref<ObjectMap>& osModule();
const Ref<ObjectMap>& randModule();
const Ref<ObjectMap>& textModule();
const Ref<ObjectMap>& timesModule();
// Puts the zone of that tz database name in the place of the times module's
// local zone (still named "Local"); the empty name restores the system's.
// Tests only; throws for an unknown name.
void setTimesLocalZoneForTest(const std::string& name);
// The number, boolean and quoting members and the regular-expression
// members of the text module.
ObjectMap::Entries textNumberMembers();
ObjectMap::Entries textRegexpMembers();
// The source text of the enum module.
const std::string& enumSource();

}  // namespace orvane::virla::stdlib
