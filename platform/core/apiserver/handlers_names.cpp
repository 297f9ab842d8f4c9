// Resource names, the resource tree and its size.
// Not served yet: each answers as a kind without a handler does.
#include "platform/core/apiserver/handlers.h"

namespace orvane::core::apiserver {

ORVANE_TX_HANDLER_STUB(resource_name_set, ResourceNameSet, handleResourceNameSet)
ORVANE_TX_HANDLER_STUB(resource_name_get, ResourceNameGet, handleResourceNameGet)
ORVANE_TX_HANDLER_STUB(resource_name_exists, ResourceNameExists, handleResourceNameExists)
ORVANE_TX_HANDLER_STUB(resource_name_delete, ResourceNameDelete, handleResourceNameDelete)
ORVANE_TX_HANDLER_STUB(resource_tree_size, ResourceTreeSize, handleResourceTreeSize)
ORVANE_TX_MULTI_HANDLER_STUB(resource_tree, ResourceTree, handleResourceTree)

}  // namespace orvane::core::apiserver
