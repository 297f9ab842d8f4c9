// The steps that the getters of the request kinds share: read a resource
// with its fields unless the caller already has them, and decode its data,
// each failure wrapped with the kind's name. Used by the kinds' source files
// only.
//
// Thread safety: as the getters: on the thread that owns the transaction.
#pragma once

#include <optional>
#include <string_view>

#include "qxapi/kinds/helpers.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_read.h"
#include "util/kxerr/kxerr.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds::detail {

// rInfo when its fields are loaded, else the resource read with them; a
// failure is wrapped "failed to request <kind> resource from Platform".
kx::Result<qxapi::StructuralResource> requestResource(
    qxapi::IResourceRead& tx, qxapi::ResourceID id,
    const std::optional<qxapi::StructuralResource>& rInfo, std::string_view kind);

// The resource's data decoded into data; a failure is permanent and wrapped
// "failed to parse <kind> resource %q data as JSON".
template <class D>
[[nodiscard]] kxerr::Error parseResourceData(const qxapi::StructuralResource& r, D& data,
                                             std::string_view kind) {
  return kxerr::Wrapf(unmarshalJSON(r.Data().value_or(""), data),
                      "failed to parse {} resource {} data as JSON", kind,
                      kxfmt::Quote(r.ID().String()));
}

// The text of a resource id in messages.
inline std::string quoted(qxapi::ResourceID id) { return kxfmt::Quote(id.String()); }

// The text of a resource type in messages.
inline std::string quotedType(const qxapi::ResourceType& t) { return kxfmt::Quote(t.String()); }

}  // namespace orvane::kinds::detail
