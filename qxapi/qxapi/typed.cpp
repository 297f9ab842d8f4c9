/*
 * Implements the non-template part of the typed helpers: reads that verify a resource's type
 * before handing it on, and the error and text building shared by the header's templates. The
 * reads nest, GetCheckStructural calling GetCheck and that calling CheckType, so a wrong type is
 * reported before the resource's kind is looked at. No state is kept between calls.
 */
#include "qxapi/qxapi/typed.h"

#include <fmt/format.h>

namespace orvane::qxapi {

kxerr::Error CheckType(ResourceID rID, const ResourceType& actualType, const ResourceType& desiredType) {
  if (actualType.Name == desiredType.Name && actualType.Version == desiredType.Version) return {};
  // Mixin adds the class that callers match on and leaves the formatted text as it is.
  return kxerr::Mixin(kxerr::Newf("resource {} has wrong resource type {} ({} expected)", kxfmt::Quote(rID.String()),
                                  kxfmt::Quote(actualType.String()), kxfmt::Quote(desiredType.String())),
                      ErrWrongResourceType);
}

kx::Result<ResourceInfo> GetCheck(IResourceRead& tx, ResourceID resourceID,
                                  const ResourceType& resourceType, bool loadFields) {
  auto info = tx.GetResource(resourceID, loadFields);
  if (!info) {
    return kx::Err(kxerr::Wrapf(info.error(), "failed to get {} resource",
                                kxfmt::Quote(resourceType.String())));
  }
  if (kxerr::Error err = CheckType(resourceID, info->Type, resourceType)) return kx::Err(err);
  return info;
}

kx::Result<StructuralResource> GetCheckStructural(IResourceRead& tx, ResourceID resourceID,
                                                  const ResourceType& resourceType, bool loadFields) {
  auto info = GetCheck(tx, resourceID, resourceType, loadFields);
  if (!info) return kx::Err(info.error());
  return NewStructuralResource(*info);
}

namespace detail {

kx::Result<std::string> serialize(const DataMarshaler& marshaler, const char* message, const ResourceType& rType) {
  auto data = marshaler();
  if (!data) {
    // The format arrives as a pointer, so it is checked at run time; it may use one placeholder,
    // the quoted type.
    return kx::Err(NewPermanentError(
        kxerr::Wrap(data.error(), fmt::format(fmt::runtime(message), kxfmt::Quote(rType.String())))));
  }
  return data;
}

void nilErrorFault(std::string_view function, std::string_view target) {
  kxerr::Raise(kxerr::Newf("qxapi.{}(): attempt to set 'nil' error to {}", function, target));
}

std::string fieldIDsText(const std::vector<FieldID>& fieldIDs) {
  std::string out;
  for (const FieldID& f : fieldIDs) {
    // Separates from the second entry on; an empty list gives an empty string.
    if (!out.empty()) out.append(", ");
    out.append(f.String());
  }
  return out;
}

}  // namespace detail
}  // namespace orvane::qxapi
