// Resource key-value requests.
// Not served yet: each answers as a kind without a handler does.
#include "platform/core/apiserver/handlers.h"

namespace orvane::core::apiserver {

ORVANE_TX_HANDLER_STUB(resource_key_value_set, ResourceKeyValueSet, handleResourceKeyValueSet)
ORVANE_TX_HANDLER_STUB(resource_key_value_get, ResourceKeyValueGet, handleResourceKeyValueGet)
ORVANE_TX_HANDLER_STUB(resource_key_value_get_if_exists, ResourceKeyValueGetIfExists, handleResourceKeyValueGetIfExists)
ORVANE_TX_HANDLER_STUB(resource_key_value_set_flag, ResourceKeyValueSetFlag, handleResourceKeyValueSetFlag)
ORVANE_TX_HANDLER_STUB(resource_key_value_get_flag, ResourceKeyValueGetFlag, handleResourceKeyValueGetFlag)
ORVANE_TX_HANDLER_STUB(resource_key_value_get_flag_if_exists, ResourceKeyValueGetFlagIfExists, handleResourceKeyValueGetFlagIfExists)
ORVANE_TX_HANDLER_STUB(resource_key_value_delete, ResourceKeyValueDelete, handleResourceKeyValueDelete)
ORVANE_TX_MULTI_HANDLER_STUB(resource_key_value_list, ResourceKeyValueList, handleResourceKeyValueList)

}  // namespace orvane::core::apiserver
