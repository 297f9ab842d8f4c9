// The fixed error values of the request checks of the client API. The server
// answers a failed check with InvalidArgument and the value's text; callers
// match the values with kxerr::Is, never by text. Immutable; any thread.
#pragma once

#include "util/kxerr/kxerr.h"

namespace orvane::qxapiproto {

inline const kxerr::Error ErrResourceNoTypeName = kxerr::New("specify resource type name");
inline const kxerr::Error ErrResourceLongTypeName = kxerr::New("resource type name is too long");
inline const kxerr::Error ErrResourceNoTypeVersion = kxerr::New("specify resource type version");
inline const kxerr::Error ErrResourceLongTypeVersion =
    kxerr::New("resource type version is too long");
inline const kxerr::Error ErrResourceWrongID =
    kxerr::New("resource id must be set and greater than 0");
inline const kxerr::Error ErrFieldNoID = kxerr::New("field ID is required");
inline const kxerr::Error ErrFieldNoName = kxerr::New("field name is required for field ID");
inline const kxerr::Error ErrFieldNoType = kxerr::New("specify field type");
inline const kxerr::Error ErrFieldWrongResourceID =
    kxerr::New("field ID's resource ID does not belong to the resource");
inline const kxerr::Error ErrControllerNoType = kxerr::New("specify controller type");
inline const kxerr::Error ErrControllerLongType = kxerr::New("controller type name is too long");
inline const kxerr::Error ErrWrongReference =
    kxerr::New("reference must have resource_id to be set");
inline const kxerr::Error ErrNoTransactionName = kxerr::New("transaction name is required");
inline const kxerr::Error ErrNoTransactionType = kxerr::New("transaction type is required");
inline const kxerr::Error ErrNotificationFilterNoFlag =
    kxerr::New("specify at least 1 flag in notification filter");

// Names and versions of resource types and controller types pass with at
// most this many bytes.
inline constexpr size_t kMaxTypeLength = 255;

}  // namespace orvane::qxapiproto
