// The list-by-type request.
// Not served yet: each answers as a kind without a handler does.
#include "platform/core/apiserver/handlers.h"

namespace orvane::core::apiserver {

ORVANE_TX_MULTI_HANDLER_STUB(resource_list_by_type, ResourceListByType, handleResourceListByType)

}  // namespace orvane::core::apiserver
