// Controller key-value and feature requests.
// Not served yet: each answers as a kind without a handler does.
#include "platform/core/apiserver/handlers.h"

namespace orvane::core::apiserver {

ORVANE_TX_HANDLER_STUB(controller_key_value_set, ControllerKeyValueSet, handleControllerKeyValueSet)
ORVANE_TX_HANDLER_STUB(controller_key_value_get, ControllerKeyValueGet, handleControllerKeyValueGet)
ORVANE_TX_HANDLER_STUB(controller_key_value_get_if_exists, ControllerKeyValueGetIfExists, handleControllerKeyValueGetIfExists)
ORVANE_TX_HANDLER_STUB(controller_features_set, ControllerFeaturesSet, handleControllerFeaturesSet)
ORVANE_TX_HANDLER_STUB(controller_features_clear, ControllerFeaturesClear, handleControllerFeaturesClear)

}  // namespace orvane::core::apiserver
