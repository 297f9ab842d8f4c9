// The text module: comparing, searching, splitting, joining, trimming, case
// mapping, padding, replacing, number and boolean conversions, quoting and
// regular expressions (text_regexp.cpp). The members keep no state; any
// number of runs on any threads may call them at once.
#include "virla/stdlib/adapters.h"
#include "virla/stdlib/members.h"

namespace orvane::virla::stdlib {

const Ref<ObjectMap>& textModule() {
  static const Ref<ObjectMap>& members = *new Ref<ObjectMap>([] {
    ObjectMap::Entries entries = textRegexpMembers();
    return MakeRef<ObjectMap>(std::move(entries));
  }());
  return members;
}

}  // namespace orvane::virla::stdlib
