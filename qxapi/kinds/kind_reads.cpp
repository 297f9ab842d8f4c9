#include "qxapi/kinds/kind_reads.h"

namespace orvane::kinds::detail {

kx::Result<qxapi::StructuralResource> requestResource(
    qxapi::IResourceRead& tx, qxapi::ResourceID id,
    const std::optional<qxapi::StructuralResource>& rInfo, std::string_view kind) {
  auto [res, err] = loadResourceFields(tx, id, rInfo);
  if (err) return kx::Err(kxerr::Wrapf(err, "failed to request {} resource from Platform", kind));
  return std::move(*res);
}

}  // namespace orvane::kinds::detail
