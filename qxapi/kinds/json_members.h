// The declaration through which a kind's header says that its records have a
// fixed JSON form, without bringing in the JSON library: the header declares
// `JsonMembers<Rec> JsonFields(const Rec*)`, its source file defines it with
// qxapi/qxapi/json_record.h, which every coder of the records includes.
//
// Thread safety: declarations only.
#pragma once

#include <vector>

namespace orvane::qxapi {
template <class R>
struct JsonMember;
}  // namespace orvane::qxapi

namespace orvane::kinds {

// The same type as qxapi::JsonFieldList<R>.
template <class R>
using JsonMembers = std::vector<qxapi::JsonMember<R>>;

}  // namespace orvane::kinds
