// Field requests and the cache periods of fields.
// Not served yet: each answers as a kind without a handler does.
#include "platform/core/apiserver/handlers.h"

namespace orvane::core::apiserver {

ORVANE_TX_HANDLER_STUB(field_create, FieldCreate, handleFieldCreate)
ORVANE_TX_HANDLER_STUB(field_set, FieldSet, handleFieldSet)
ORVANE_TX_HANDLER_STUB(field_get, FieldGet, handleFieldGet)
ORVANE_TX_HANDLER_STUB(field_reset, FieldReset, handleFieldReset)
ORVANE_TX_HANDLER_STUB(field_set_error, FieldSetError, handleFieldSetError)
ORVANE_TX_HANDLER_STUB(field_remove, FieldRemove, handleFieldRemove)
ORVANE_TX_HANDLER_STUB(field_exists, FieldExists, handleFieldExists)
ORVANE_TX_HANDLER_STUB(cache_set_to_field, CacheSetToField, handleCacheSetToField)
ORVANE_TX_HANDLER_STUB(cache_delete_expired_records, CacheDeleteExpiredRecords, handleCacheDeleteExpiredRecords)
ORVANE_TX_MULTI_HANDLER_STUB(field_list, FieldList, handleResourceFieldsList)

}  // namespace orvane::core::apiserver
