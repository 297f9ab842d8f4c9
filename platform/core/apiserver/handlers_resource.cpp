// Resource requests: create, read, lock, remove and mark resources.
// Not served yet: each answers as a kind without a handler does.
#include "platform/core/apiserver/handlers.h"

namespace orvane::core::apiserver {

ORVANE_TX_HANDLER_STUB(resource_create_struct, ResourceCreateStruct, handleResourceCreateStruct)
ORVANE_TX_HANDLER_STUB(resource_create_value, ResourceCreateValue, handleResourceCreateValue)
ORVANE_TX_HANDLER_STUB(resource_lock_inputs, ResourceLockInputs, handleResourceLockInputs)
ORVANE_TX_HANDLER_STUB(resource_exists, ResourceExists, handleResourceExists)
ORVANE_TX_HANDLER_STUB(resource_get, ResourceGet, handleResourceGet)
ORVANE_TX_HANDLER_STUB(resource_lock_outputs, ResourceLockOutputs, handleResourceLockOutputs)
ORVANE_TX_HANDLER_STUB(resource_remove, ResourceRemove, handleRemoveResource)
ORVANE_TX_HANDLER_STUB(resource_create_root, ResourceCreateRoot, handleRootCreate)
ORVANE_TX_HANDLER_STUB(resource_set_error, ResourceSetError, handleResourceSetError)
ORVANE_TX_HANDLER_STUB(resource_create_ephemeral, ResourceCreateEphemeral, handleResourceCreateEphemeral)
ORVANE_TX_HANDLER_STUB(resource_get_value_id, ResourceGetValueId, handleResourceGetValueID)
ORVANE_TX_HANDLER_STUB(resource_create_singleton, ResourceCreateSingleton, handleResourceCreateSingleton)
ORVANE_TX_HANDLER_STUB(resource_get_singleton, ResourceGetSingleton, handleResourceGetSingleton)

}  // namespace orvane::core::apiserver
