// The well-known errors of the engine package itself: the "not supported by
// this Orvane instance" answers of operations whose module the server runs
// without, and the refusals callers test for with kxerr::Is.
#pragma once

#include "platform/model/ids.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::transaction {

inline const kxerr::Error ErrControllerExists = kxerr::New("controller already is registered");
inline const kxerr::Error ErrControllerURLsNotEnabled =
    kxerr::New("controller URLs are not supported by this Orvane instance");
inline const kxerr::Error ErrResourceMetadataNotEnabled =
    kxerr::New("resource metadata is not supported by this Orvane instance");
inline const kxerr::Error ErrMetadataDisabledForResource =
    kxerr::New("metadata is disabled for resource");
inline const kxerr::Error ErrResourceAPIFeaturesNotEnabled =
    kxerr::New("resource API features are not supported by this Orvane instance");
inline const kxerr::Error ErrResourceSchemasNotEnabled =
    kxerr::New("resource schemas are not supported by this Orvane instance");
inline const kxerr::Error ErrNotificationsNotEnabled =
    kxerr::New("notifications are not supported by this Orvane instance");

}  // namespace orvane::core::transaction
