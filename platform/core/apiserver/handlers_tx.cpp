// Commit and discard of the stream's transaction.
// Not served yet: each answers as a kind without a handler does.
#include "platform/core/apiserver/handlers.h"

namespace orvane::core::apiserver {

ORVANE_TX_HANDLER_STUB(tx_commit, TxCommit, handleTxCommit)
ORVANE_TX_HANDLER_STUB(tx_discard, TxDiscard, handleTxDiscard)

}  // namespace orvane::core::apiserver
