/*
 * Reads a request resource through loadResourceFields, so a view with all its fields costs no
 * request, and adds the kind's name to a failed read.
 */
#include "qxapi/kinds/kind_reads.h"

namespace orvane::kinds::detail {

kx::Result<qxapi::StructuralResource> requestResource(
    qxapi::IResourceRead& tx, qxapi::ResourceID id,
    const std::optional<qxapi::StructuralResource>& rInfo, std::string_view kind) {
  auto res = loadResourceFields(tx, id, rInfo);
  if (!res)
    return kx::Err(kxerr::Wrapf(res.error(), "failed to request {} resource from Platform", kind));
  return res;
}

}  // namespace orvane::kinds::detail
